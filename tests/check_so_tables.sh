#!/usr/bin/env bash
# libproduction.so exports exactly the five functions and holds no GNU-unique
# symbols, which would keep dlclose from unloading it (and closing the port).
set -euo pipefail
so=$1
exports=$(nm -D --defined-only "$so" | awk '$2 == "T" || $2 == "D" || $2 == "B" || $2 == "u" {print $3}' | sort | tr '\n' ' ')
expected="production_burn_process production_deinit production_init production_read_chip_sn sign_chip_sn "
status=0
if [[ "$exports" != "$expected" ]]; then
  echo "libproduction.so exports: '$exports'; expected: '$expected'"
  status=1
fi
if readelf --dyn-syms -W "$so" | grep -q UNIQUE; then
  echo "libproduction.so holds GNU-unique symbols:"
  readelf --dyn-syms -W "$so" | grep UNIQUE
  status=1
fi
[[ $status == 0 ]] && echo "exports as expected, no unique symbols: $exports"
exit $status
