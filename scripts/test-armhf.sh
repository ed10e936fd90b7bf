#!/usr/bin/env bash
# Cross-builds Kestrin for 32-bit ARM Linux (armhf) and runs the whole test
# suite under qemu-arm; prints the layout figures of the armhf build; then
# checks that a dump written by the native tool loads into the armhf tool and
# dumps back byte for byte, and the other way round.
#
# Usage: scripts/test-armhf.sh [NATIVE_BUILD_DIR]
#   NATIVE_BUILD_DIR (or KESTRIN_NATIVE_BUILD): a native build holding
#     tools/kestrin; without one, the script builds the native tool itself.
#   KESTRIN_ARMHF_BUILD: the armhf build directory (default build-armhf),
#     reused from run to run.
#   KESTRIN_TEST_TIME_SCALE: factor for the tests' time bounds (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh g++-arm-linux-gnueabihf qemu-user googletest

build=${KESTRIN_ARMHF_BUILD:-build-armhf}
mkdir -p "$build"
build=$(cd "$build" && pwd)
prefix=$build/armhf-prefix
scale=${KESTRIN_TEST_TIME_SCALE:-5}
native=${1:-${KESTRIN_NATIVE_BUILD:-}}
sysroot=/usr/arm-linux-gnueabihf
emulate=(qemu-arm -L "$sysroot")
jobs=$(nproc)
toolchain=$root/cmake/toolchain-armhf.cmake

step() { echo "== armhf: $*"; }

# GoogleTest, built from Debian's sources with the cross compiler, once per
# release of those sources and of the toolchain file.
stamp="$(dpkg-query -W -f='${Version}' googletest) $(sha1sum <"$toolchain" | cut -d' ' -f1)"
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] || [ "$(cat "$prefix/.stamp" 2>/dev/null)" != "$stamp" ]; then
  step "building GoogleTest"
  rm -rf "$build/googletest" "$prefix/lib/cmake/GTest"
  if ! {
    cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DKESTRIN_ARMHF_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_GMOCK=OFF &&
      cmake --build "$build/googletest" -j "$jobs" &&
      cmake --install "$build/googletest"
  } >"$build/googletest.log" 2>&1; then
    cat "$build/googletest.log" >&2
    exit 1
  fi
  echo "$stamp" >"$prefix/.stamp"
fi

step "building the library, the tests and the tool"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTRIN_ARMHF_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_TEST_TIME_SCALE="$scale" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs"

failed=()

step "running the test suite under qemu-arm (time bounds x$scale)"
ctest --test-dir "$build" -j "$jobs" --output-on-failure || failed+=("test suite")

step "layout figures"
if ! "${emulate[@]}" "$build/tests/kestrin-tests" --gtest_filter='LayoutTest.*' >"$build/layout.log" 2>&1; then
  failed+=("layout figures")
fi
grep -F '[  LAYOUT  ]' "$build/layout.log" || cat "$build/layout.log"

# Stores of the cross check, one per step, removed however the script ends.
tag=kestrin-armhf-check-$$
from_native=$tag-native to_armhf=$tag-armhf back=$tag-back
dir='' native_tool='' armhf_tool=''
cleanup() {
  [ -n "$dir" ] || return 0
  "$native_tool" remove "$from_native" >/dev/null 2>&1 || true
  "${emulate[@]}" "$armhf_tool" remove "$to_armhf" >/dev/null 2>&1 || true
  "$native_tool" remove "$back" >/dev/null 2>&1 || true
  for s in "$from_native" "$to_armhf" "$back"; do rm -f "/dev/shm/$s" "/dev/shm/sem.$s"; done
  rm -rf "$dir"
}

# A dump made by one architecture's tool, loaded by the other's and dumped
# again, comes back with the same bytes.
cross_check() {
  armhf_tool=$build/tools/kestrin
  if [ ! -x "$armhf_tool" ]; then
    echo "skipped: the tree has no command-line tool yet ($armhf_tool was not built)"
    return 0
  fi
  if [ -n "$native" ]; then
    native_tool=$native/tools/kestrin
    [ -x "$native_tool" ] || { echo "no native tool at $native_tool" >&2; return 1; }
  else
    if ! {
      cmake -S . -B "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_BUILD_TESTS=OFF \
        -DKESTRIN_BUILD_EXAMPLES=OFF && cmake --build "$build/native" -j "$jobs" --target kestrin-tool
    } >"$build/native.log" 2>&1; then
      cat "$build/native.log" >&2
      return 1
    fi
    native_tool=$build/native/tools/kestrin
  fi

  dir=$(mktemp -d)
  trap cleanup EXIT
  local n=$native_tool
  "$n" set --create "$from_native" plain "a text value" &&
    printf 'from standard input' | "$n" set "$from_native" stdin &&
    printf 'nul\0inside\0\0and at the end\0' | "$n" set "$from_native" "binary value" &&
    printf '\xff\xfe\x80\x7f\x01\r\n' | "$n" set "$from_native" $'key\twith\nbytes\x01\x7f\x80\xc3\xa9\xff' &&
    head -c 6000 /dev/zero | tr '\0' '\253' | "$n" set "$from_native" long &&
    printf '' | "$n" set "$from_native" empty &&
    "$n" dump "$from_native" >"$dir/native.dump" || return 1

  "${emulate[@]}" "$armhf_tool" load --create "$to_armhf" <"$dir/native.dump" &&
    "${emulate[@]}" "$armhf_tool" dump "$to_armhf" >"$dir/armhf.dump" || return 1
  "$n" load --create "$back" <"$dir/armhf.dump" && "$n" dump "$back" >"$dir/back.dump" || return 1

  [ -s "$dir/native.dump" ] || { echo "the native dump is empty" >&2; return 1; }
  cmp "$dir/native.dump" "$dir/armhf.dump" || { echo "the armhf tool dumped other bytes than it loaded" >&2; return 1; }
  cmp "$dir/native.dump" "$dir/back.dump" || { echo "the armhf dump loaded natively dumps other bytes" >&2; return 1; }
  echo "ok: a $(wc -c <"$dir/native.dump")-byte dump of 6 entries crosses native -> armhf -> native unchanged"
}

step "cross-architecture dump check"
cross_check || failed+=("cross-architecture dump check")

if [ ${#failed[@]} -ne 0 ]; then
  echo "armhf: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "armhf: all passed"
