#!/usr/bin/env bash
# Builds the libFuzzer programs with clang 14 (AddressSanitizer and UndefinedBehaviorSanitizer)
# and fuzzes one target: scripts/fuzz.sh TARGET [RUNS] [extra libFuzzer flags...]
#   TARGET  one of tests/fuzz/corpus/*, e.g. base64
#   RUNS    executions to run (default 10000000)
# New inputs go to build/fuzz/corpus/TARGET; the seeds in tests/fuzz/corpus/TARGET are read only.
# A crash or broken invariant leaves its input as build/fuzz/artifacts/TARGET/crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/fuzz.sh TARGET [RUNS] [libFuzzer flags...]
Builds the libFuzzer programs with clang 14 and fuzzes TARGET, one of:
$(cd tests/fuzz/corpus && printf '  %s\n' *)
RUNS executions (default 10000000)."
source scripts/usage.sh
case ${1:-} in
  -h | --help) print_usage ;;
  "") refuse "needs a TARGET" ;;
  -*) refuse "unknown option $1" ;;
esac
target=$1
[ -d "tests/fuzz/corpus/$target" ] && [[ $target != */* && $target != . && $target != .. ]] ||
  refuse "unknown target $target"
runs=${2-10000000}
[ -n "$runs" ] || refuse "RUNS must be a number of executions, not \"\""
[[ $runs =~ ^[0-9]+$ ]] || refuse "RUNS must be a number of executions, not $runs"
# libFuzzer reads -runs as an int: a larger count would wrap around to another one.
digits=${runs#"${runs%%[!0]*}"}
((${#digits} <= 10 && 10#${digits:-0} <= 2147483647)) ||
  refuse "RUNS must be at most 2147483647 executions, not $runs"
shift $(( $# < 2 ? $# : 2 ))
# libFuzzer takes its flags as -NAME=VALUE; it would take any other word for a corpus folder,
# and a flag it does not know it only warns about, once the build is done.
for flag in "$@"; do
  [[ $flag =~ ^-[a-z_]+=.*$ ]] || refuse "libFuzzer flags are -NAME=VALUE, not $flag"
done

arguments_checked
# clang and its runtime libraries (libFuzzer, the sanitizers) come only with this preset.
packages=(clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
scripts/install-deps.sh

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${TAMREL_BUILD_JOBS:-3}" --target "${target}_fuzz"

work=build/fuzz/corpus/$target
artifacts=build/fuzz/artifacts/$target
mkdir -p "$work" "$artifacts"
flags=(-runs="$runs" -artifact_prefix="$artifacts/" -print_final_stats=1)
[ -f "tests/fuzz/$target.dict" ] && flags+=(-dict="tests/fuzz/$target.dict")
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "build/fuzz/tests/fuzz/${target}_fuzz" "${flags[@]}" "$@" "$work" "tests/fuzz/corpus/$target"
