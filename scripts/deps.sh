#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need.
# Under CI, or when a package is missing, runs apt-get (as root, or via sudo).
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev lld pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libmsgpack-dev
  libpcre3-dev libssl-dev libgcrypt20-dev
  libsystemd-dev python3-dbusmock dbus
  qtbase5-dev xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [[ "${CI:-}" != "true" && ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${packages[@]}"
