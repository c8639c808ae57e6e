#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need:
# Debian packages by name (no pins: Debian 12 and 13 both work) and the
# Python tools of requirements-dev.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential pkg-config
  zlib1g-dev libdeflate-dev libicu-dev libfmt-dev libssl-dev
  libcairo2-dev libharfbuzz-dev fonts-crosextra-carlito
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  nodejs node-yjs
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  # libclang-rt-dev is versioned on some releases; fall back to clang's own runtime package.
  if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    rest=()
    for p in "${missing[@]}"; do [ "$p" = libclang-rt-dev ] || rest+=("$p"); done
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${rest[@]}"
  fi
fi
python3 -m pip install -q -r requirements-dev.txt
