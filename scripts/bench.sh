#!/usr/bin/env bash
# Benchmarks Kestrin against its peers (LMDB, Redis, SQLite) and the bare
# segment, and writes docs/benchmarks.md and its chart docs/benchmarks-gets.svg.
# Installs the peers when missing, builds in Release (in build-bench/ or
# $KESTRIN_BENCH_BUILD), starts a Redis server of its own on a Unix socket in
# a temporary directory and stops exactly that server at the end.
#
#   KESTRIN_BENCH_REPETITIONS  runs of each benchmark (default 5)
#   KESTRIN_BENCH_MIN_TIME     seconds each run lasts at least (default 0.2)
#   KESTRIN_BENCH_FILTER       a regular expression of benchmarks to run
#
# Takes about 15 minutes; the machine should be otherwise idle.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh libbenchmark-dev pkg-config liblmdb-dev redis-server libhiredis-dev libsqlite3-dev gnuplot-nox \
  python3

build=${KESTRIN_BENCH_BUILD:-build-bench}
echo "kestrin bench: building in $build (Release)" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BUILD_BENCH=ON -DKESTRIN_BUILD_TESTS=OFF \
  -DKESTRIN_BUILD_TOOLS=OFF -DKESTRIN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestrin-bench >/dev/null

work=$(mktemp -d /tmp/kestrin-bench.XXXXXX)
redis_pid=
stop() {
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT

socket=$work/redis.sock
redis-server --port 0 --unixsocket "$socket" --unixsocketperm 700 --dir "$work" --save "" --appendonly no \
  --databases 16 --daemonize no --loglevel warning >"$work/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  sleep 0.1
done
if [ ! -S "$socket" ]; then
  echo "kestrin bench: redis-server did not start:" >&2
  cat "$work/redis.log" >&2
  exit 2
fi

echo "kestrin bench: running (progress below, one line per benchmark)" >&2
KESTRIN_BENCH_REDIS=$socket "$build/bench/kestrin-bench" \
  --benchmark_repetitions="${KESTRIN_BENCH_REPETITIONS:-5}" \
  --benchmark_min_time="${KESTRIN_BENCH_MIN_TIME:-0.2}" \
  --benchmark_filter="${KESTRIN_BENCH_FILTER:-.}" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/results.json" --benchmark_out_format=json
cp "$work/results.json" "$build/results.json"

mkdir -p docs
python3 scripts/bench_report.py "$work/results.json" docs/benchmarks.md docs/benchmarks-gets.svg
echo "kestrin bench: wrote docs/benchmarks.md and docs/benchmarks-gets.svg (raw figures: $build/results.json)" >&2
