#!/usr/bin/env bash
# The test suite: builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then builds the tests labelled threads with ThreadSanitizer and runs them. Arguments go to the
# first ctest run (e.g. -R name).
set -euo pipefail
cd "$(dirname "$0")/.."
usage='usage: scripts/test.sh [CTEST-OPTION...]
The test suite: installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
and runs every test, then builds the tests labelled threads with ThreadSanitizer and runs them. The
options go to the first ctest run (e.g. -R NAME).'
source scripts/usage.sh
for argument in "$@"; do
  case $argument in
    -h | --help) print_usage ;;
  esac
done
scripts/build.sh asan
ctest --preset asan -j "$(nproc)" "$@"

# The tsan build preset builds only the programs that the entries labelled threads run.
scripts/build.sh tsan
reports=build/tsan/reports
rm -rf "$reports"
mkdir -p "$reports"
# ThreadSanitizer of GCC 12 expects the address layout of at most 28 random bits of mmap; a
# kernel that randomises more makes every instrumented program stop with "unexpected memory
# mapping". Such machines run the tests without address randomisation.
run=()
probe=$(build/tsan/tests/tests_platform --gtest_list_tests 2>&1 >/dev/null || true)
if [[ $probe == *"unexpected memory mapping"* ]]; then
  run=(setarch "$(uname -m)" --addr-no-randomize)
fi
status=0
"${run[@]}" ctest --preset tsan -j "$(nproc)" || status=$?
# Every process writes its reports to a file of its own (the preset's TSAN_OPTIONS), so reports
# of child processes, whose output a test may not show, count as well.
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/*
  echo "ThreadSanitizer reported in $(ls "$reports" | wc -l) process(es); see $reports" >&2
  exit 1
fi
exit "$status"
