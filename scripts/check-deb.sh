#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 (bookworm) made by
# debootstrap in a temporary directory, with apt-get as a user would, and
# checks it there: the tool, its man page and completion, the Python module,
# and programs built against it with find_package, pkg-config and C.
#
# Usage: scripts/check-deb.sh [PATH.deb]   (default: build it with package.sh)
#   KESTRIN_CHROOT_CACHE: a tarball of the bare debootstrap result, made on
#   the first run and reused (default /var/cache/kestrin/bookworm-minbase.tar).
# Needs root (debootstrap, chroot, mounts in a private mount namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "check-deb: needs root" >&2; exit 2; }
scripts/setup.sh debootstrap
deb=${1:-$(scripts/package.sh | tail -1)}
cache=${KESTRIN_CHROOT_CACHE:-/var/cache/kestrin/bookworm-minbase.tar}

root=$(mktemp -d)
trap 'rm -rf "$root" "$root.log"' EXIT
chmod 755 "$root" # apt's download user reads below it
if [ -f "$cache" ]; then
  tar -xf "$cache" -C "$root"
else
  debootstrap --variant=minbase bookworm "$root" >"$root.log" 2>&1 || { cat "$root.log" >&2; exit 1; }
  rm -f "$root.log"
  mkdir -p "$(dirname "$cache")"
  tar -cf "$cache.part" -C "$root" . && mv "$cache.part" "$cache"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

work=$root/tmp/check
mkdir -p "$work"
cp "$deb" "$work/"
cp -r examples/consumer "$work/consumer"
cp tests/c_api_test.c "$work/"
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd /tmp/check
quietly() { "$@" >apt.log 2>&1 || { cat apt.log >&2; return 1; }; }
quietly apt-get update
quietly apt-get install -y ./kestrin_*.deb
quietly apt-get install -y --no-install-recommends cmake make
echo "installed: $(dpkg-query -W -f='${Package} ${Version}' kestrin), needing $(dpkg-query -W -f='${Depends}' kestrin)"

kestrin --version
kestrin set --create deb-check key value
[ "$(kestrin get deb-check key)" = value ]
kestrin list | grep -q "^deb-check	"
kestrin remove deb-check
test -s /usr/share/man/man1/kestrin.1
bash -c 'source /usr/share/bash-completion/completions/kestrin
  COMP_WORDS=(kestrin re); COMP_CWORD=1; _kestrin
  [ "${COMPREPLY[*]}" = "remove release" ]'
python3 -c "
import kestrin
with kestrin.Store('deb-check-python') as store:
    store['k'] = b'v'
    assert store['k'] == b'v'
    store.remove()"

cmake -S consumer -B consumer-build >/dev/null
cmake --build consumer-build >/dev/null
consumer-build/consumer deb-check-cmake
g++ consumer/main.cpp -o consumer-pc $(pkg-config --cflags --libs kestrin)
./consumer-pc deb-check-pkgconfig
gcc -std=c99 -Wall -Wextra -Werror c_api_test.c -o c-api $(pkg-config --cflags --libs kestrin)
./c-api
echo "deb: installed on a fresh Debian 12 with apt-get; tool, man page, completion, Python, CMake, pkg-config and C work"
INSIDE
unshare --mount --propagation private sh -c '
  mount -t proc proc "$1/proc" && mount -t tmpfs tmpfs "$1/dev/shm" &&
  chroot "$1" /bin/bash /tmp/check/inside.sh' sh "$root"
