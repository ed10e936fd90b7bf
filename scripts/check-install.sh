#!/usr/bin/env bash
# Checks the install as a user meets it. The built tree is installed into a
# temporary prefix, which is then moved (an install is relocatable), and in
# the moved prefix, with LD_LIBRARY_PATH unset:
#  - the installed kestrin tool and Python module run, through run paths
#    relative to themselves;
#  - a program built through find_package(Kestrin) runs, and so does one
#    built through pkg-config with the run path the README gives, and the C
#    interface's test program, compiled as C99;
#  - a C++20 program compiles as C++20 with pkg-config's flags;
# then Kestrin as a subproject (FetchContent) builds the library alone, with
# GoogleTest and CLI11 out of reach.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTRIN_BUILD_DIR:-build}
scripts/setup.sh pkg-config
work=$(mktemp -d)
store=kestrin-install-$$
cleanup() {
  rm -f "/dev/shm/$store"-* "/dev/shm/sem.$store"-*
  rm -rf "$work"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH
cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved

runpath=$(readelf -d "$prefix/bin/kestrin" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = "\$ORIGIN/../lib" ] || { echo "install: the tool's run path is \"$runpath\"" >&2; exit 1; }
"$prefix/bin/kestrin" set --create "$store-tool" checked yes
[ "$("$prefix/bin/kestrin" get "$store-tool" checked)" = yes ]
"$prefix/bin/kestrin" remove "$store-tool"

package=$(echo "$prefix"/lib/python3*/dist-packages)
if [ -d "$package" ]; then
  PYTHONPATH=$package /usr/bin/python3 -c "
import kestrin, sys
with kestrin.Store(sys.argv[1]) as s:
    s['checked'] = b'yes'
    assert s['checked'] == b'yes'
    s.remove()
print('python: ok')" "$store-python"
  "$prefix/bin/kestrin" remove "$store-python" >/dev/null # the semaphore, which the library leaves
fi

cmake -S examples/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$store-cmake"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
g++ examples/consumer/main.cpp -o "$work/consumer-pc" $(pkg-config --cflags --libs kestrin) \
  -Wl,-rpath,"$(pkg-config --variable=libdir kestrin)"
"$work/consumer-pc" "$store-pkgconfig"

# The C interface's own test program, built as a C user builds against the install.
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror tests/c_api_test.c -o "$work/c-api" $(pkg-config --cflags --libs kestrin) \
  -Wl,-rpath,"$(pkg-config --variable=libdir kestrin)"
"$work/c-api"

printf '#include <kestrin.hpp>\nstatic_assert(__cplusplus >= 202002L, "not C++20");\n' >"$work/cxx20.cpp"
# shellcheck disable=SC2046
g++ -std=c++20 $(pkg-config --cflags kestrin) -c "$work/cxx20.cpp" -o "$work/cxx20.o"

left=$(find /dev/shm -maxdepth 1 -name "*$store*")
[ -z "$left" ] || { echo "install: the programs left $left behind" >&2; exit 1; }

cmake -S examples/subproject -B "$work/subproject" -DKESTRIN_SOURCE_DIR="$PWD" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON --no-warn-unused-cli >/dev/null
cmake --build "$work/subproject" -j "$(nproc)" >/dev/null
"$work/subproject/app" "$store-subproject"
if [ -e "$work/subproject/_deps/kestrin-build/tools" ] || [ -e "$work/subproject/_deps/kestrin-build/tests" ]; then
  echo "install: as a subproject Kestrin built its tool or tests" >&2
  exit 1
fi
echo "install: relocatable; tool, find_package, pkg-config (C99 and C++20 too) and subproject all work"
