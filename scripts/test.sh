#!/usr/bin/env bash
# Installs what is missing, builds Kestrin and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --test-dir "${KESTRIN_BUILD_DIR:-build}" -j "$(nproc)" --output-on-failure
