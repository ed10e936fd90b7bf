#!/usr/bin/env bash
# Installs what is missing, builds Kestrin and runs the example: two
# processes share a store, one writes and the other reads.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
"${KESTRIN_BUILD_DIR:-build}"/examples/kestrin-share kestrin-demo
