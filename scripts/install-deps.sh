#!/usr/bin/env bash
# Installs what the build and the tests need on Debian, skipping what is
# already there.  Runs apt-get as root, or through sudo.
set -euo pipefail

# Usage: install-deps.sh [--linux-only]   (--linux-only: no MinGW-w64, no Wine)
packages=(
  cmake ninja-build g++ pkg-config dpkg-dev unzip
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libmbedtls-dev
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev
  libsqlite3-dev libpq-dev postgresql
  python3-pytest libcpp-httplib-dev chromium tmux lintian help2man
  # Keys derived in a PKCS#11 token: p11-kit's header, and SoftHSM as the
  # token of the tests and the demo.
  libp11-kit-dev softhsm2
)
if [[ "${1:-}" != --linux-only ]]; then
  packages+=(
    g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
    wine wine64 wine32:i386
    # scripts/windows-deps.sh: Debian's sources of SQLite, OpenSSL and libpq
    # built for MinGW-w64 (tclsh makes SQLite's amalgamation).
    make perl bzip2 xz-utils tcl debian-archive-keyring
    # The Windows installers (CPack's NSIS generator).
    nsis
  )
fi

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} == 0 ]]; then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
# 32-bit Wine runs the x86 DLL's host; it needs the i386 architecture.
if [[ " ${missing[*]} " == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
as_root apt-get update -qq
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
