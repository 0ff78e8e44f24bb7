#!/usr/bin/env bash
# Checks what a Windows loader sees in production.dll: exactly the five
# exports under undecorated names, imports from system DLLs only (no MinGW
# runtime DLLs such as libgcc_s, libstdc++ or libwinpthread), and only
# functions that Windows XP's system DLLs provide (the list file, checked by
# check_imports.sh).
#   check_dll_tables.sh OBJDUMP BIN_DIR XP_IMPORT_LIST
set -euo pipefail
objdump=$1
dir=$2
xp_list=$3
dll=$dir/production.dll
system_dlls='^(KERNEL32|USER32|msvcrt|ADVAPI32|WS2_32|VERSION|ntdll|Secur32|SHELL32|CRYPT32)\.dll$'
status=0

exports=$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
expected="production_burn_process production_deinit production_init production_read_chip_sn sign_chip_sn "
if [[ "$exports" != "$expected" ]]; then
  echo "production.dll exports: '$exports'; expected: '$expected'"
  status=1
fi

shopt -s nullglob
for binary in "$dll" "$dir"/*.exe; do
  while read -r name; do
    if [[ ! "$name" =~ $system_dlls ]]; then
      echo "$(basename "$binary") imports $name, which is not a system DLL"
      status=1
    fi
  done < <("$objdump" -p "$binary" | awk '/DLL Name:/ {print $3}')
done
imported=$(bash "$(dirname "$0")/check_imports.sh" "$objdump" "$dll" "$xp_list" "Windows XP") || status=1
echo "$imported"
[[ $status == 0 ]] && echo "exports and imports as expected: $exports"
exit $status
