#!/usr/bin/env bash
# The test suite: builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then builds the tests labelled threads with ThreadSanitizer and runs them. Arguments go to the
# first ctest run (e.g. -R name); they are checked first, before anything is installed or built
# (its regular expressions, by ctest itself: on a machine without ctest yet, once it is installed).
set -euo pipefail
cd "$(dirname "$0")/.."
usage='usage: scripts/test.sh [CTEST-OPTION...]
The test suite: installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
and runs every test, then builds the tests labelled threads with ThreadSanitizer and runs them. The
options go to the first ctest run: those of ctest (3.25) that choose, repeat, show or time the tests,
e.g. -R NAME, -E REGEX, -L LABEL, -j N, -N, -V, --output-on-failure, --repeat until-fail:N,
--schedule-random, --timeout SECONDS, --stop-on-failure, -I START,END, --rerun-failed.'
source scripts/usage.sh

# ctest's own options, each with the value it takes, checked as ctest would read it: ctest 3.25
# takes a value it cannot use silently (an unknown "--option=value", a regular expression that
# does not compile, a log it cannot write, a number past its int) or refuses it only once the
# whole suite is built. Its modes that are not this run of the tests (dashboards, scripts,
# build-and-test, another preset or test folder, its help) and anything else are refused here,
# before any work.
arguments=("$@")
value=
repeat=
takes() { # takes OPTION WHAT: the next argument is the value of OPTION
  ((i + 1 < ${#arguments[@]})) || refuse "$1 needs a value ($2)"
  ((i += 1))
  value=${arguments[i]}
}
whole() { # whole OPTION VALUE LEAST MOST: a whole number from LEAST to MOST
  local digits=${2#"${2%%[!0]*}"}
  [[ $2 =~ ^[0-9]+$ ]] && ((${#digits} <= 10)) && ((10#${digits:-0} >= $3 && 10#${digits:-0} <= $4)) ||
    refuse "$1 needs a whole number from $3 to $4, not \"$2\""
}
largest=2147483647 # ctest reads its counts as an int
# The regular expressions, OPTION and VALUE in turn, for ctest itself to compile: its dialect is
# not the shell's ("a**" and "a++" are the shell's but not ctest's, "a{2" is ctest's alone).
expressions=()
regex() { # regex OPTION VALUE: a regular expression, compiled later by check_expressions
  # An empty expression chooses nothing: ctest would run every test.
  [ -n "$2" ] || refuse "$1 needs a regular expression, not \"\""
  expressions+=("$1" "$2")
}
# Each expression is given to ctest with its option in a folder without tests: ctest lists
# nothing and exits 0 either way, and says "RegularExpression::compile()" with its cause when
# one does not compile (which the run of the suite would then drop, choosing all tests or none).
check_expressions() {
  local empty said cause j
  ((${#expressions[@]})) || return 0
  empty=$(mktemp -d)
  for ((j = 0; j < ${#expressions[@]}; j += 2)); do
    said=$(ctest -N --test-dir "$empty" "${expressions[j]}" "${expressions[j + 1]}" 2>&1) || true
    [[ $said == *"RegularExpression::compile()"* ]] || continue
    rm -rf "$empty"
    cause=${said#*RegularExpression::compile()*: }
    cause=${cause%%$'\n'*}
    refuse "${expressions[j]} needs a regular expression, not \"${expressions[j + 1]}\", which ctest cannot compile: ${cause%.}"
  done
  rm -rf "$empty"
}
once_repeat() { # ctest takes one way of repeating the tests
  [ -z "$repeat" ] || refuse "$1 and $repeat do not go together: ctest repeats the tests one way"
  repeat=$1
}
# The options that take a value: ctest 3.25 reads it from the next argument only.
valued=(-R --tests-regex -E --exclude-regex -L --label-regex -LE --label-exclude -FA
  --fixture-exclude-any -FS --fixture-exclude-setup -FC --fixture-exclude-cleanup -C
  --build-config -O --output-log --output-junit --resource-spec-file -I --tests-information
  --stop-time -j --parallel --repeat-until-fail --max-width --test-output-size-passed
  --test-output-size-failed --timeout --test-load --repeat --test-output-truncation
  --interactive-debug-mode)
for ((i = 0; i < ${#arguments[@]}; i++)); do
  argument=${arguments[i]}
  if [[ $argument == -?*=* ]] && listed "${argument%%=*}" "${valued[@]}"; then
    refuse "${argument%%=*} takes its value as the next argument (${argument%%=*} ${argument#*=}): ctest ignores $argument"
  fi
  case $argument in
    -h | --help) print_usage ;;
    -V | --verbose | -VV | --extra-verbose | --debug | -Q | --quiet | --progress | \
      --output-on-failure | --stop-on-failure | -F | -U | --union | --rerun-failed | \
      --schedule-random | --no-label-summary | --no-subproject-summary | --print-labels | \
      --force-new-ctest-process | -N | --show-only | --show-only=human | --show-only=json-v1 | \
      --no-tests=error | --no-tests=ignore) ;;
    --show-only=*) refuse "--show-only= needs human or json-v1, not \"${argument#*=}\"" ;;
    --no-tests=*) refuse "--no-tests= needs error or ignore, not \"${argument#*=}\"" ;;
    -R | --tests-regex | -E | --exclude-regex | -L | --label-regex | -LE | --label-exclude | \
      -FA | --fixture-exclude-any | -FS | --fixture-exclude-setup | -FC | --fixture-exclude-cleanup)
      takes "$argument" "a regular expression"
      regex "$argument" "$value" ;;
    -C | --build-config)
      # The suite is built in one configuration; ctest would run it whatever -C names.
      takes "$argument" "a configuration"
      [[ ${value,,} == debug ]] ||
        refuse "$argument needs Debug, the configuration the suite is built in, not \"$value\"" ;;
    -O | --output-log | --resource-spec-file | --output-junit)
      takes "$argument" "a file"
      [ -n "$value" ] || refuse "$argument needs a file, not \"\""
      case $argument in
        --resource-spec-file)
          cause=$(path_problem "$value")
          [ -z "$cause" ] || refuse "$argument $value: cannot be read: $cause"
          [ -f "$value" ] || refuse "$argument $value: is not a regular file"
          [ -r "$value" ] || refuse "$argument $value: cannot be read: Permission denied"
          [[ $(tr -d ' \t\r\n' <"$value" | head -c 1) == "{" ]] ||
            refuse "$argument $value: does not hold a JSON object" ;;
        # ctest writes a relative JUnit file into the build folder, which the build makes.
        --output-junit)
          if [[ $value == /* ]]; then
            check_file_to_write "$argument" "$value"
          elif [[ $value == */* ]] || [ -d build/asan ]; then
            check_file_to_write "$argument" "build/asan/$value" "$value (in build/asan)"
          fi ;;
        *) check_file_to_write "$argument" "$value" ;;
      esac ;;
    -I | --tests-information)
      # START,END,STRIDE,TEST... (a part may be left empty), or a file that holds them.
      takes "$argument" "START,END,STRIDE,TEST... or a file"
      if ! [[ $value =~ ^[0-9]*(,[0-9]*(,[0-9]*(,[0-9]+)*)?)?$ && $value =~ [0-9] ]] &&
        ! { [ -f "$value" ] && [ -r "$value" ]; }; then
        refuse "$argument needs START,END,STRIDE,TEST... or a file that can be read, not \"$value\""
      fi ;;
    --stop-time)
      takes "$argument" "a time of day"
      [[ $value =~ ^([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?( [+-][0-9]{4}| UTC| GMT)?$ ]] ||
        refuse "--stop-time needs a time of day, HH:MM[:SS] [+HHMM|-HHMM|UTC], not \"$value\"" ;;
    -j | --parallel)
      takes "$argument" "a number of jobs"
      whole "$argument" "$value" 1 "$largest" ;;
    -j*) whole -j "${argument#-j}" 1 "$largest" ;;
    --repeat-until-fail)
      once_repeat "$argument"
      takes "$argument" "a number of runs"
      whole "$argument" "$value" 1 "$largest" ;;
    --max-width)
      # ctest pads its lines to this width: one past any terminal's only costs memory.
      takes "$argument" "a number"
      whole "$argument" "$value" 0 10000 ;;
    --test-output-size-passed | --test-output-size-failed)
      takes "$argument" "a number"
      whole "$argument" "$value" 0 "$largest" ;;
    --timeout | --test-load)
      takes "$argument" "a number"
      [[ $value =~ ^[0-9]{1,9}(\.[0-9]+)?$ ]] ||
        refuse "$argument needs a number from 0 to 999999999, not \"$value\"" ;;
    --repeat)
      once_repeat "$argument"
      takes "$argument" "until-fail:N, until-pass:N or after-timeout:N"
      [[ $value =~ ^(until-fail|until-pass|after-timeout):([1-9][0-9]*)$ ]] &&
        ((${#BASH_REMATCH[2]} <= 10 && 10#${BASH_REMATCH[2]} <= largest)) ||
        refuse "--repeat needs until-fail:N, until-pass:N or after-timeout:N with N from 1 to $largest, not \"$value\"" ;;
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
# ctest comes with the packages install-deps.sh installs: on a machine without them yet, the
# expressions are checked once they are installed, still before the build.
ctest_there=
if command -v ctest >/dev/null; then
  ctest_there=1
  check_expressions
fi
arguments_checked

if [ -z "$ctest_there" ]; then
  scripts/install-deps.sh
  check_expressions
fi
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
