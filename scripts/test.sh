#!/usr/bin/env bash
# Builds every configuration and runs every test: the Linux library, the
# same under AddressSanitizer and UBSan, and both DLLs under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# SQLite, OpenSSL and libpq for the Windows trees; nothing to do once cached.
scripts/windows-deps.sh

for preset in linux win64 win32 linux-asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

status=0
for preset in linux win64 win32 linux-asan; do
  echo "== ctest --preset $preset"
  ctest --preset "$preset" || status=1
  # The next preset's Wine must not meet this one's server on its way out.
  if [[ -d build/linux/wine/prefix ]]; then
    WINEPREFIX="$PWD/build/linux/wine/prefix" wineserver -w 2>/dev/null || true
  fi
done
exit $status
