#!/usr/bin/env bash
# Demonstration on simulated chips: builds the Linux library and tools, then
# prodstation burns one device in full (showing each progress event and what
# the chip then holds) and a gang of four with one device scripted to fail,
# and shows the production log it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --linux-only
cmake --preset linux >/dev/null
cmake --build --preset linux --target production chipsim prodstation
exec bash tools/prodstation/demo.sh build/linux
