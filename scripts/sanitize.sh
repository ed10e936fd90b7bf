#!/usr/bin/env bash
# Builds Kestrin with sanitizers, each in a build directory of its own, and
# runs the test suite under them (the stress run among its tests):
#   address  AddressSanitizer with UndefinedBehaviorSanitizer (build-asan)
#   thread   ThreadSanitizer (build-tsan)
# Any report ends the reporting program with an error, so the run fails.
# Usage: scripts/sanitize.sh [address|thread ...]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

run() {
  local kind=$1 build=$2 sanitize=$3 skip=$4
  echo "== sanitize: $kind ($sanitize) in $build"
  # Instrumented programs run several times slower (TSan most, and forks
  # are slow under it), so the tests' time bounds are scaled.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_SANITIZE="$sanitize" \
    -DKESTRIN_BUILD_EXAMPLES=OFF -DKESTRIN_TEST_TIME_SCALE=3 >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure -E "$skip"
}

# Left out, each for a stated reason (the plain suite runs them all):
# - Python: the module is loaded by the uninstrumented interpreter, and the
#   sanitizers' runtimes must be the first library of the process.
# - Under TSan only, the test that kills processes at any moment while they
#   wait for the store lock: a waiter killed inside the lock's internal mutex
#   leaves it held (the residual window the header's caveats name), and
#   TSan's interceptors around that mutex widen the window from nanoseconds
#   to one that a SIGKILL hits now and then. ASan and the plain suite run it;
#   it tests deaths, not races.
# The two tests of the longest keys under back-references skip themselves
# under either sanitizer, saying why: the library does not use its private
# deep stack there (see src/deep_stack.cpp).
asan_skip='^(Python)$'
tsan_skip='^(HoldersTest\.WaitersKilledAnywhereNeverWedgeTheLock|Python)$'

# A report stops the program at once (halt_on_error) with a stack trace;
# a test that forks or execs passes the options on to its children.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

kinds=("$@")
[ ${#kinds[@]} -ne 0 ] || kinds=(address thread)
for kind in "${kinds[@]}"; do
  case $kind in
  address) run address "${KESTRIN_ASAN_BUILD:-build-asan}" address,undefined "$asan_skip" ;;
  thread) run thread "${KESTRIN_TSAN_BUILD:-build-tsan}" thread "$tsan_skip" ;;
  *)
    echo "usage: scripts/sanitize.sh [address|thread ...]" >&2
    exit 2
    ;;
  esac
done
