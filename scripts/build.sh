#!/usr/bin/env bash
# Installs what is missing, then configures and builds one preset (default, asan, tsan or release),
# optionally only the given targets: scripts/build.sh PRESET [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
usage='usage: scripts/build.sh [PRESET [TARGET...]]
Installs what is missing, then configures and builds one preset: default (when none is given),
asan, tsan or release; with TARGETs (programs, libraries, tests_AREA, all, clean), only those.'
source scripts/usage.sh
for argument in "$@"; do
  case $argument in
    -h | --help) print_usage ;;
    -*) refuse "unknown option $argument" ;;
  esac
done
# An empty PRESET names none: it is refused rather than taken for the default.
preset=${1-default}
case $preset in
  default | asan | tsan | release) ;;
  "") refuse "unknown preset \"\"" ;;
  *) refuse "unknown preset $preset" ;;
esac
shift || true
# The targets the CMake files declare (the programs and libraries, each area's test program, the
# fuzz targets' replay programs) and ninja's all and clean: a TARGET ninja would not know is
# refused now, not once the packages are installed and the preset configured.
known_targets() {
  find . -path ./build -prune -o -name CMakeLists.txt -print0 | xargs -0 sed -n -E \
    -e 's/^[[:space:]]*(add_executable|add_library|tamrel_library|tamrel_bench)\(([A-Za-z0-9_.+-]+)([[:space:])].*)?$/\2/p' \
    -e 's/^[[:space:]]*tamrel_fuzz_target\(([A-Za-z0-9_]+).*/\1_replay\n\1_fuzz_target/p'
  sed -n -E 's/^ *foreach\(area (.*)\)$/\1/p' CMakeLists.txt | head -1 | tr ' ' '\n' | sed 's/^/tests_/'
  printf '%s\n' all clean
}
if [ $# -gt 0 ]; then
  # asan and tsan build no benchmarks; release builds no tests.
  case $preset in
    asan | tsan) left_out='^bench-' ;;
    release) left_out='^tests_|_replay$|_fuzz_target$|^tamrel_test_main$|^tamrel_fuzz_replay_main$' ;;
    *) left_out='^$' ;;
  esac
  targets=$(known_targets | grep -Ev -- "$left_out")
  for target in "$@"; do
    grep -qxF -- "$target" <<<"$targets" || refuse "unknown target $target for the $preset preset"
  done
fi
arguments_checked
scripts/install-deps.sh
# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake --preset "$preset" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
