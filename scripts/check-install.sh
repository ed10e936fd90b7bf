#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds a program
# against it twice: through find_package(Kestrin) and through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTRIN_BUILD_DIR:-build}
scripts/setup.sh pkg-config
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S examples/consumer -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer/consumer" "kestrin-install-cmake"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
g++ examples/consumer/main.cpp -o "$prefix/consumer-pc" $(pkg-config --cflags --libs kestrin)
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer-pc" "kestrin-install-pkgconfig"
rm -f /dev/shm/sem.kestrin-install-cmake /dev/shm/sem.kestrin-install-pkgconfig
echo "install: find_package(Kestrin) and pkg-config both work"
