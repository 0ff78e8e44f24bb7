#!/usr/bin/env bash
# Demonstration on simulated chips: builds the Linux library and tools, then
# runs a short production line: a master key made in a SoftHSM token, a
# recipe whose key 1 is derived from it per chip, a serial-number pool, a simulated
# fixture of four slots and the continuous station with its screen and
# dashboard, then the line's report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --linux-only
cmake --preset linux >/dev/null
cmake --build --preset linux --target production chipsim prodstation
exec bash tools/prodstation/demo.sh build/linux
