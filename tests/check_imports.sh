#!/usr/bin/env bash
# Checks that a Windows program or DLL imports only functions that a list file
# names as present in the system DLLs of the oldest Windows it must run on.
# An import not on the list fails and is named, with its DLL.
#   check_imports.sh OBJDUMP BINARY LIST WINDOWS   (WINDOWS: "Windows XP", for the messages)
# The list: one "DLL function [x64|x86]" a line, # for comments; a tag limits
# the entry to that architecture.
set -euo pipefail
objdump=$1
binary=$2
list=$3
windows=$4
name=$(basename "$binary")
status=0

case $("$objdump" -f "$binary" | sed -n 's/.*file format //p') in
  pei-x86-64) arch=x64 ;;
  pei-i386) arch=x86 ;;
  *) echo "$name: unknown architecture"; exit 1 ;;
esac
declare -A provided
while read -r lib function only _; do
  [[ -z "$lib" || "$lib" == \#* ]] && continue
  [[ -n "$only" && "$only" != "$arch" ]] && continue
  provided["${lib,,} $function"]=1
done < "$list"
imports=0
while read -r lib function; do
  imports=$((imports + 1))
  if [[ -z "${provided["${lib,,} $function"]:-}" ]]; then
    echo "$name imports $function from $lib, which is not listed as present on $windows ($arch) in $list"
    status=1
  fi
done < <("$objdump" -p "$binary" | awk '/DLL Name:/ {dll = $3; listing = 1; next}
                                         listing && /vma:/ {next}
                                         listing && NF == 0 {listing = 0; next}
                                         listing && NF >= 3 {print dll, $3}')
if (( imports == 0 )); then
  echo "$name: no imports read"
  status=1
fi
[[ $status == 0 ]] && echo "$name: $imports imports, all present on $windows ($arch)"
exit $status
