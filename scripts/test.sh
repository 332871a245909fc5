#!/usr/bin/env bash
# The test suite: builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then builds the tests labelled threads with ThreadSanitizer and runs them. Arguments go to the
# first ctest run (e.g. -R name); they are checked first, before anything is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."
usage='usage: scripts/test.sh [CTEST-OPTION...]
The test suite: installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
and runs every test, then builds the tests labelled threads with ThreadSanitizer and runs them. The
options go to the first ctest run: those of ctest (3.25) that choose, repeat, show or time the tests,
e.g. -R NAME, -E REGEX, -L LABEL, -j N, -N, -V, --output-on-failure, --repeat until-fail:N,
--schedule-random, --timeout SECONDS, --stop-on-failure, -I START,END, --rerun-failed.'
source scripts/usage.sh

# ctest's own options, each with the value it takes; its modes that are not this run of the tests
# (dashboards, scripts, build-and-test, another preset or test folder, its help) and anything else
# are refused here, before any work.
arguments=("$@")
value=
takes() { # takes OPTION WHAT: the next argument is the value of OPTION
  ((i + 1 < ${#arguments[@]})) || refuse "$1 needs a value ($2)"
  ((i += 1))
  value=${arguments[i]}
}
whole() { # whole OPTION VALUE LEAST: a whole number of LEAST or more
  [[ $2 =~ ^[0-9]+$ ]] && ((10#$2 >= $3)) ||
    refuse "$1 needs a whole number of $3 or more, not \"$2\""
}
for ((i = 0; i < ${#arguments[@]}; i++)); do
  argument=${arguments[i]}
  case $argument in
    -h | --help) print_usage ;;
    -V | --verbose | -VV | --extra-verbose | --debug | -Q | --quiet | --progress | \
      --output-on-failure | --stop-on-failure | -F | -U | --union | --rerun-failed | \
      --schedule-random | --no-label-summary | --no-subproject-summary | --print-labels | \
      --force-new-ctest-process | -N | --show-only | --show-only=human | --show-only=json-v1 | \
      --no-tests=error | --no-tests=ignore) ;;
    -R | --tests-regex | -E | --exclude-regex | -L | --label-regex | -LE | --label-exclude | \
      -FA | --fixture-exclude-any | -FS | --fixture-exclude-setup | -FC | --fixture-exclude-cleanup)
      takes "$argument" "a regular expression" ;;
    -C | --build-config) takes "$argument" "a configuration" ;;
    -O | --output-log | --output-junit | --resource-spec-file) takes "$argument" "a file" ;;
    -I | --tests-information) takes "$argument" "START,END,STRIDE,TEST... or a file" ;;
    --stop-time) takes "$argument" "a time of day" ;;
    -j | --parallel)
      takes "$argument" "a number of jobs"
      whole "$argument" "$value" 1 ;;
    -j*) whole -j "${argument#-j}" 1 ;;
    --repeat-until-fail)
      takes "$argument" "a number of runs"
      whole "$argument" "$value" 1 ;;
    --max-width | --test-output-size-passed | --test-output-size-failed)
      takes "$argument" "a number"
      whole "$argument" "$value" 0 ;;
    --timeout | --test-load)
      takes "$argument" "a number"
      [[ $value =~ ^[0-9]+(\.[0-9]+)?$ ]] || refuse "$argument needs a number, not \"$value\"" ;;
    --repeat)
      takes "$argument" "until-fail:N, until-pass:N or after-timeout:N"
      [[ $value =~ ^(until-fail|until-pass|after-timeout):[1-9][0-9]*$ ]] ||
        refuse "--repeat needs until-fail:N, until-pass:N or after-timeout:N, not \"$value\"" ;;
    --test-output-truncation)
      takes "$argument" "tail, middle or head"
      [[ $value =~ ^(tail|middle|head)$ ]] ||
        refuse "--test-output-truncation needs tail, middle or head, not \"$value\"" ;;
    --interactive-debug-mode)
      takes "$argument" "0 or 1"
      [[ $value =~ ^[01]$ ]] || refuse "--interactive-debug-mode needs 0 or 1, not \"$value\"" ;;
    --preset | --preset=* | --list-presets | --test-dir | -D | --dashboard | -M | --test-model | \
      -T | --test-action | -S | --script | -SP | --script-new-process | --build-and-test | \
      --build-* | --test-command | --test-timeout | --group | -A | --add-notes | --extra-submit | \
      --submit-index | --http1.0 | --no-compress-output | --tomorrow-tag | --overwrite | \
      --version | -version | --help-* | -help | -usage | -H)
      refuse "ctest's $argument is not for a run of the test suite" ;;
    -*) refuse "unknown option $argument" ;;
    *) refuse "unexpected argument $argument" ;;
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
