#!/usr/bin/env bash
# Installs what is missing, then configures and builds one preset (default, asan, tsan or release),
# optionally only the given targets: scripts/build.sh PRESET [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
usage='usage: scripts/build.sh [PRESET [TARGET...]]
Installs what is missing, then configures and builds one preset: default (when none is given),
asan, tsan or release; with TARGETs, only those.'
source scripts/usage.sh
for argument in "$@"; do
  case $argument in
    -h | --help) print_usage ;;
    -*) refuse "unknown option $argument" ;;
  esac
done
preset=${1:-default}
case $preset in
  default | asan | tsan | release) ;;
  *) refuse "unknown preset $preset" ;;
esac
shift || true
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
