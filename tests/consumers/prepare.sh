#!/usr/bin/env bash
# Installs one build tree into a fresh prefix and builds the consumer hosts
# against the installed files only:
#   linux: WORK/hosts/cmake_host (find_package) and pkgconfig_host (pkg-config)
#   win64, win32: WORK/prefix/bin/dll_a_host.exe (libproduction.dll.a) and
#     lib_host.exe (production.lib), next to the installed DLL
#   prepare.sh TARGET BUILD_TREE WORK SOURCE_DIR
set -euo pipefail
target=$1 tree=$2 work=$3 src=$4
rm -rf "$work"
cmake --install "$tree" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
case $target in
  linux)
    mkdir -p "$work/hosts"
    cmake -S "$src/cmake_host" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$work/hosts" >/dev/null
    cmake --build "$work/cmake-build" >/dev/null
    pc=$(find "$prefix" -name production.pc)
    export PKG_CONFIG_PATH=${pc%/production.pc}
    libdir=$(pkg-config --variable=libdir production)
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror "$src/consumer.c" $(pkg-config --cflags --libs production) \
      -Wl,-rpath,"$libdir" -o "$work/hosts/pkgconfig_host"
    hosts=("$work/hosts/cmake_host" "$work/hosts/pkgconfig_host")
    for h in "${hosts[@]}"; do
      if ! readelf -d "$h" | grep -q 'NEEDED.*\[libproduction\.so\.1\]'; then
        echo "$h does not link libproduction.so.1"; exit 1
      fi
    done
    ;;
  win64|win32)
    [[ $target == win64 ]] && triple=x86_64-w64-mingw32 || triple=i686-w64-mingw32
    for lib in libproduction.dll.a production.lib; do
      [[ $lib == production.lib ]] && exe=lib_host.exe || exe=dll_a_host.exe
      "$triple-gcc" -std=c11 -Wall -Wextra -Werror -static-libgcc "$src/consumer.c" -I"$prefix/include" \
        "$prefix/lib/$lib" -o "$prefix/bin/$exe"
      # It calls all five, so it imports all five, by the DLL's undecorated names.
      imported=$("$triple-objdump" -p "$prefix/bin/$exe" | awk '/DLL Name:/ {listing = ($3 == "production.dll"); next}
                                                             listing && /vma:/ {next}
                                                             listing && NF == 0 {listing = 0; next}
                                                             listing && NF >= 3 {print $3}' | sort | tr '\n' ' ')
      if [[ $imported != "production_burn_process production_deinit production_init production_read_chip_sn sign_chip_sn " ]]; then
        echo "$exe imports from production.dll: '$imported'"; exit 1
      fi
    done
    ;;
  *) echo "unknown target $target"; exit 2 ;;
esac
echo "$target installed into $prefix; consumer hosts built"
