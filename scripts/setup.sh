#!/usr/bin/env bash
# Installs the Debian packages that building Kestrin needs, when missing.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail

packages=(g++ make cmake libboost-dev libgtest-dev libcli11-dev libbenchmark-dev zlib1g-dev gdb pybind11-dev
  python3-dev python3-pytest redis-server redis-tools bash-completion "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "kestrin: missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 2
fi
echo "kestrin: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
  { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
