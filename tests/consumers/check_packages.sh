#!/usr/bin/env bash
# Builds the packages of one build tree with CPack and checks what they hold;
# for Windows also that production.lib imports exactly the five functions
# from production.dll.
#   check_packages.sh TARGET BUILD_TREE WORK
set -euo pipefail
target=$1 tree=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cpack --config "$tree/CPackConfig.cmake" -B "$work" >"$work/cpack.log" || { cat "$work/cpack.log"; exit 1; }
status=0

# expect LISTING NAME...: each name is a line of the listing (a path, or "link -> target").
expect() {
  local listing=$1; shift
  for entry in "$@"; do
    if ! grep -qxF -- "$entry" <<<"$listing"; then
      echo "missing: $entry"
      status=1
    fi
  done
}

case $target in
  linux)
    deb=$(echo "$work"/*.deb) tgz=$(echo "$work"/*.tar.gz)
    m=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)  # the multiarch library folder
    # dpkg-deb -c: permissions, owner, size, date, time, path [-> target]
    listing=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
    expect "$listing" ./usr/$m/libproduction.so.1.0.0 "./usr/$m/libproduction.so.1 -> libproduction.so.1.0.0" \
      "./usr/$m/libproduction.so -> libproduction.so.1" ./usr/include/production.h ./usr/bin/prodstation \
      ./usr/bin/chipsim ./usr/$m/pkgconfig/production.pc ./usr/$m/cmake/production/production-config.cmake \
      ./usr/$m/cmake/production/production-config-version.cmake ./usr/$m/cmake/production/production-targets.cmake
    dpkg-deb -x "$deb" "$work/deb"
    soname=$(readelf -d "$work/deb/usr/$m/libproduction.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [[ $soname != libproduction.so.1 ]]; then
      echo "SONAME of the packaged library: '$soname'"
      status=1
    fi
    if ! dpkg-deb -f "$deb" Depends | grep -q libc6; then
      echo "the .deb names no dependencies: $(dpkg-deb -f "$deb" Depends)"
      status=1
    fi
    top=$(basename "$tgz" .tar.gz)
    expect "$(tar tzf "$tgz")" "$top/$m/libproduction.so.1.0.0" "$top/$m/libproduction.so.1" "$top/$m/libproduction.so" \
      "$top/include/production.h" "$top/bin/prodstation" "$top/bin/chipsim" "$top/$m/pkgconfig/production.pc" \
      "$top/$m/cmake/production/production-config.cmake" "$top/$m/cmake/production/production-targets.cmake"
    ;;
  win64|win32)
    if [[ $target == win64 ]]; then triple=x86_64-w64-mingw32 underscore=; else triple=i686-w64-mingw32 underscore=_; fi
    zip=$(echo "$work"/*.zip)
    top=$(basename "$zip" .zip)
    listing=$(unzip -Z1 "$zip")
    unzip -l "$zip"
    expect "$listing" "$top/bin/production.dll" "$top/bin/prodstation.exe" "$top/include/production.h" \
      "$top/lib/production.def" "$top/lib/libproduction.dll.a" "$top/lib/production.lib" "$top/README.txt"
    unzip -q "$zip" "$top/lib/production.lib" "$top/bin/production.dll" -d "$work"
    # The DLL's version resource: its strings are UTF-16, each value after its key.
    [[ $target == win64 ]] && arch=x64 || arch=x86
    resource=$(strings -el "$work/$top/bin/production.dll" | grep -A1 -xE 'FileDescription|FileVersion|ProductVersion' | grep -v -- -- | paste -sd' ')
    version=${top#production-}
    version=${version%%-*}
    if [[ $resource != *"FileDescription Production-line device-burning library ($arch)"*"FileVersion $version.0"*"ProductVersion $version"* ]]; then
      echo "production.dll's version resource: '$resource'"
      status=1
    fi
    lib=$work/$top/lib/production.lib
    dll=$("$triple-dlltool" --identify "$lib")
    if [[ $dll != production.dll ]]; then
      echo "production.lib imports from '$dll'"
      status=1
    fi
    # The functions a linker resolves, and their import pointers (cdecl: one underscore on x86).
    names=$("$triple-nm" "$lib" | awk '$2 == "T" || $2 == "I" {print $3}' | grep -v '_iname$\|^_*head_' | sort | tr '\n' ' ')
    expected=""
    for f in production_burn_process production_deinit production_init production_read_chip_sn sign_chip_sn; do
      expected+="__imp_$underscore$f $underscore$f "
    done
    expected=$(tr ' ' '\n' <<<"$expected" | grep . | sort | tr '\n' ' ')
    if [[ $names != "$expected" ]]; then
      echo "production.lib symbols: '$names'; expected: '$expected'"
      status=1
    fi
    ;;
  *) echo "unknown target $target"; exit 2 ;;
esac
[[ $status == 0 ]] && echo "$target packages hold what they should: $(cd "$work" && ls -- *.deb *.tar.gz *.zip 2>/dev/null | tr '\n' ' ')"
exit $status
