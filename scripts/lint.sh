#!/usr/bin/env bash
# Checks that the tree is formatted by .clang-format and that clang-tidy runs
# clean on the library.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-format clang-tidy
build=${KESTRIN_BUILD_DIR:-build}

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files clean"

cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
if ! out=$(printf '%s\n' src/*.cpp | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>&1); then
  echo "$out" | grep -v 'warnings generated' >&2
  exit 1
fi
echo "clang-tidy: src clean"
