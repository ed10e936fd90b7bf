#!/usr/bin/env bash
# Installs what is missing, builds Kestrin and shows it at work: processes
# share a store, then the kestrin tool writes, reads, lists, reports, and
# restores a dump into a second store.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
build=${KESTRIN_BUILD_DIR:-build}
kestrin=$build/tools/kestrin
store=kestrin-demo
copy=kestrin-demo-copy
work=$(mktemp -d)
cleanup() {
  "$kestrin" remove "$store" 2>/dev/null || true
  "$kestrin" remove "$copy" 2>/dev/null || true
  rm -f "/dev/shm/sem.$store" "/dev/shm/sem.$copy"
  rm -rf "$work"
}
trap cleanup EXIT
cleanup 2>/dev/null
mkdir -p "$work"

echo "== a parent process writes, a forked child reads (examples/share.cpp)"
"$build/examples/kestrin-share" "$store"

echo "== one process writes"
"$kestrin" set --size 1M --verbose "$store" colour blue
printf 'line one\nline two\n' | "$kestrin" set "$store" notes
printf 'nul\0inside' | "$kestrin" set "$store" binary
"$kestrin" set "$store" empty ""

echo "== another process reads"
echo "colour = $("$kestrin" get "$store" colour)"
"$kestrin" get "$store" missing || echo "(exit status $? for an absent key)"

echo "== the listing, in name order, with values"
"$kestrin" ls --values "$store"

echo "== the store's figures"
"$kestrin" stat "$store"

echo "== a dump, restored into a second store and compared"
"$kestrin" dump "$store" >"$work/first.dump"
"$kestrin" load --create "$copy" <"$work/first.dump"
"$kestrin" dump "$copy" >"$work/second.dump"
if cmp -s "$work/first.dump" "$work/second.dump"; then
  echo "the copy dumps the same $(wc -c <"$work/first.dump") bytes as the original"
else
  echo "the copy differs from the original" >&2
  exit 1
fi
