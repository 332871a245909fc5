#!/usr/bin/env bash
# Installs what is missing, then configures and builds one preset (default, asan or release).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
