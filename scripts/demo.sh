#!/usr/bin/env bash
# The main job: builds the project, starts the loopback doubles and runs every deliverable
# against them, printing what happened.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== building the default preset (the first build takes several minutes)"
scripts/build.sh default tamrel-demo
exec build/default/hosts/demo/tamrel-demo --pictures docs/pictures "$@"
