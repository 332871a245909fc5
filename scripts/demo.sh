#!/usr/bin/env bash
# The main job: builds the project, starts the loopback doubles and runs every deliverable
# against them, printing what happened.
set -euo pipefail
cd "$(dirname "$0")/.."
usage='usage: scripts/demo.sh [--pictures DIR]
The main job: installs what is missing, builds the default preset, then runs every deliverable
against the loopback doubles and writes their pictures to DIR (default docs/pictures).'
source scripts/usage.sh
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; i++)); do
  case ${arguments[i]} in
    -h | --help) print_usage ;;
    --pictures)
      ((i + 1 < ${#arguments[@]})) || refuse "--pictures needs a value"
      ((i += 1))
      # Where the demo writes its pictures, checked now rather than once the build is done.
      check_folder --pictures "${arguments[i]}" ;;
    -*) refuse "unknown option ${arguments[i]}" ;;
    *) refuse "unexpected argument ${arguments[i]}" ;;
  esac
done
arguments_checked
echo "== building the default preset (the first build takes several minutes)"
scripts/build.sh default tamrel-demo
exec build/default/hosts/demo/tamrel-demo --pictures docs/pictures "$@"
