#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program in bench/, each to its end even when
# one fails, then prints the goal rows that the programs measured (the "ROW" lines of
# bench/goal_rows.hpp) as one table, names the rows that no program printed and the programs
# that failed, and exits non-zero when any failed.
#
#   scripts/bench.sh [PROGRAM...] [-- OPTION...]
#
# PROGRAM (e.g. bench-api) runs only those programs; OPTIONs after "--" go to every program run:
# Google Benchmark's flags (e.g. --benchmark_repetitions=5), which the memory programs do not
# take, so OPTIONs go with PROGRAMs that take them.
set -uo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/bench.sh [PROGRAM...] [-- OPTION...]
Builds the release preset and runs every benchmark program, or only the PROGRAMs named, with the
OPTIONs after -- (Google Benchmark's --benchmark_NAME=VALUE flags, for the programs that take
them); then prints the goal rows they measured as one table. The programs:
$(sed -n 's/^tamrel_bench(\([^ ]*\).*/\1/p' bench/*/CMakeLists.txt | sort | xargs | fold -s -w 94 |
  sed 's/^/  /; s/ *$//')"
source scripts/usage.sh

selected=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case $1 in
    -h | --help) print_usage ;;
    -*) refuse "unknown option $1" ;;
  esac
  grep -qsF "tamrel_bench($1 " bench/*/CMakeLists.txt || refuse "unknown program $1"
  selected+=("$1")
  shift
done
[ $# -gt 0 ] && shift
options=("$@")
# The OPTIONs go to every program run, which would refuse one it does not take only once the
# release build is done: Google Benchmark's flags (libbenchmark 1.7), to programs that take them.
gbench_flags=(color context counters_tabular display_aggregates_only enable_random_interleaving
  filter format list_tests min_time min_warmup_time out out_format perf_counters repetitions
  report_aggregates_only time_unit)
for option in "${options[@]}"; do
  name=${option%%=*}
  [[ $name == --benchmark_* ]] && listed "${name#--benchmark_}" "${gbench_flags[@]}" ||
    refuse "the programs take Google Benchmark's flags (--benchmark_NAME=VALUE), not $option"
done
if [ ${#options[@]} -gt 0 ]; then
  # A program that takes no flags: its source reads none.
  while read -r program source folder; do
    if grep -q takeNoArguments "$folder/$source" &&
      { [ ${#selected[@]} -eq 0 ] || printf '%s\n' "${selected[@]}" | grep -qx -- "$program"; }; then
      refuse "$program takes no OPTION: name the programs to run with ${options[0]}"
    fi
  done < <(for list in bench/*/CMakeLists.txt; do
    sed -n "s|^tamrel_bench(\([^ ]*\) SOURCES \([^ )]*\).*|\1 \2 ${list%/CMakeLists.txt}|p" "$list"
  done)
fi

arguments_checked
scripts/build.sh release || { echo "bench.sh: the release build failed" >&2; exit 1; }

outputs=$(mktemp -d)
trap 'rm -rf "$outputs"' EXIT
failed=()
ran=0
for b in build/release/bench/*/bench-*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ ${#selected[@]} -gt 0 ] && ! printf '%s\n' "${selected[@]}" | grep -qx -- "$name"; then
    continue
  fi
  ran=$((ran + 1))
  echo "== $name"
  # The program's own status, not tee's; its output is shown as it comes and kept for the table.
  "$b" "${options[@]}" 2>&1 | tee "$outputs/$name.out"
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    failed+=("$name (exit status $status)")
    echo "== $name failed with exit status $status"
  fi
done

echo
echo "== Goals"
rows=$(cat "$outputs"/*.out 2>/dev/null | grep -a '^ROW ' | sed 's/^ROW //')
if [ -n "$rows" ]; then
  printf '%s\n' "$rows" | awk -F': ' '{
    name = $1; rest = substr($0, length($1) + 3)
    printf "  %-56s %s\n", name, rest
  }'
fi
met=$(printf '%s\n' "$rows" | grep -c ') met' || true)
unmet=$(printf '%s\n' "$rows" | grep -c ') not met' || true)
# The rows of bench/goal_rows.hpp that no program printed (only among the programs run).
missing=0
while IFS='|' read -r row program; do
  [ -n "$row" ] || continue
  if [ ${#selected[@]} -gt 0 ] && ! printf '%s\n' "${selected[@]}" | grep -qx -- "$program"; then
    continue
  fi
  if ! printf '%s\n' "$rows" | grep -qF -- "$row: "; then
    printf '  %-56s no figure (expected from %s)\n' "$row" "$program"
    missing=$((missing + 1))
  fi
done < <(sed -n 's/^ *X([A-Za-z0-9]*, *"\([^"]*\)", *"\([^"]*\)").*/\1|\2/p' bench/goal_rows.hpp)
echo "  $met met, $unmet not met, $missing without a figure; $ran programs run"

if [ ${#failed[@]} -gt 0 ]; then
  echo
  echo "== Failed"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
