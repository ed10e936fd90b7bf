#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ (or $KESTRIN_FUZZ_BUILD) and runs
# each for SECONDS (default 45), starting from the seeds in fuzz/corpus/.
# What a run finds is kept in the build directory's artifacts/; its corpus in
# corpus/, reused by the next run.
# Usage: scripts/fuzz.sh [SECONDS [TARGET ...]]   (targets: ops dump)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang libclang-rt-14-dev zlib1g-dev
seconds=${1:-45}
shift || true
targets=("$@")
[ ${#targets[@]} -ne 0 ] || targets=(ops dump)
build=${KESTRIN_FUZZ_BUILD:-build-fuzz}

CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_BUILD_FUZZ=ON \
  -DKESTRIN_SANITIZE=address,undefined,fuzzer-no-link -DKESTRIN_BUILD_TESTS=OFF -DKESTRIN_BUILD_TOOLS=OFF \
  -DKESTRIN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus" "$build/artifacts"
  echo "== fuzz: $target for $seconds s"
  # One input may take at most 30 s. ASan slows the pattern matcher about
  # tenfold: an input of long keys and nested patterns that runs in 0.9 s
  # uninstrumented takes 9.5 s here.
  if ! "$build/fuzz/kestrin-fuzz-$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$corpus" "fuzz/corpus/$target" \
    >"$build/$target.log" 2>&1; then
    tail -n 60 "$build/$target.log" >&2
    failed+=("$target")
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$build/$target.log" | tail -n 4
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: no finding"
