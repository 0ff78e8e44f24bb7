#!/usr/bin/env bash
# Checks what a Windows loader sees in production.dll: exactly the five
# exports under undecorated names, imports from system DLLs only (no MinGW
# runtime DLLs such as libgcc_s, libstdc++ or libwinpthread), and only
# functions that Windows XP's system DLLs provide (the list file).
#   check_dll_tables.sh OBJDUMP BIN_DIR XP_IMPORT_LIST
set -euo pipefail
objdump=$1
dir=$2
xp_list=$3
dll=$dir/production.dll
system_dlls='^(KERNEL32|USER32|msvcrt|ADVAPI32|WS2_32|VERSION|ntdll|Secur32|SHELL32)\.dll$'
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
case $("$objdump" -f "$dll" | sed -n 's/.*file format //p') in
  pei-x86-64) arch=x64 ;;
  pei-i386) arch=x86 ;;
  *) echo "production.dll: unknown architecture"; exit 1 ;;
esac
declare -A provided
while read -r lib name only _; do
  [[ -z "$lib" || "$lib" == \#* ]] && continue
  [[ -n "$only" && "$only" != "$arch" ]] && continue
  provided["${lib,,} $name"]=1
done < "$xp_list"
imports=0
while read -r lib name; do
  imports=$((imports + 1))
  if [[ -z "${provided["${lib,,} $name"]:-}" ]]; then
    echo "production.dll imports $name from $lib, which is not listed as present on Windows XP ($arch) in $xp_list"
    status=1
  fi
done < <("$objdump" -p "$dll" | awk '/DLL Name:/ {dll = $3; listing = 1; next}
                                      listing && /vma:/ {next}
                                      listing && NF == 0 {listing = 0; next}
                                      listing && NF >= 3 {print dll, $3}')
if (( imports == 0 )); then
  echo "production.dll: no imports read"
  status=1
fi
[[ $status == 0 ]] && echo "exports and imports as expected: $exports; $imports imports, all present on Windows XP ($arch)"
exit $status
