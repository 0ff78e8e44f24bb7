#!/usr/bin/env bash
# Builds the packages of one build tree with CPack and checks what they hold.
# Linux: each .deb's files and fields, stripped programs with their debug
# files in the -dbgsym, lintian, and the set installed into a scratch root,
# run from there (prodstation, the Python module, the wheel under another
# Python).  Windows: the zip and the installer, and that production.lib
# imports exactly the five functions from production.dll.
#   check_packages.sh TARGET BUILD_TREE WORK
set -euo pipefail
target=$1 tree=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cpack --config "$tree/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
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
    shopt -s nullglob  # a package missing is reported once, below
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$tree/CPackConfig.cmake")
    arch=$(dpkg --print-architecture)
    multiarch_lib=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    libdir=usr/$multiarch_lib
    python_src=$(cd "$(dirname "$0")/../../python" && pwd)
    wheel=production-$version-py3-none-any.whl
    modules=$(cd "$python_src" && ls production/*.py | sed 's|^|./usr/lib/python3/dist-packages/|')

    # Each package: its section, architecture, the files it holds (directories
    # aside), and dependencies it must name: exact for ours, by name for the
    # ones dpkg-shlibdeps computes.
    packages=(libproduction1 libproduction-dev prodstation chipsim python3-production)
    declare -A section=([libproduction1]=libs [libproduction-dev]=libdevel [prodstation]=electronics
                        [chipsim]=electronics [python3-production]=python)
    declare -A files=(
      [libproduction1]="./$libdir/libproduction.so.1 -> libproduction.so.1.0.0
./$libdir/libproduction.so.1.0.0"
      [libproduction-dev]="./$libdir/cmake/production/production-config-version.cmake
./$libdir/cmake/production/production-config.cmake
./$libdir/cmake/production/production-targets-relwithdebinfo.cmake
./$libdir/cmake/production/production-targets.cmake
./$libdir/libproduction.so -> libproduction.so.1
./$libdir/pkgconfig/production.pc
./usr/include/production.h"
      [prodstation]="./usr/bin/prodstation
./usr/share/man/man1/prodstation.1.gz"
      [chipsim]="./usr/bin/chipsim
./usr/share/man/man1/chipsim.1.gz"
      [python3-production]="$modules
./usr/share/production/$wheel")
    declare -A depends=(
      [libproduction1]="libc6 (|libstdc++6 ("
      [libproduction-dev]="libproduction1 (= $version)"
      [prodstation]="libproduction1 (= $version)|libc6 (|libsqlite3-0 (|libpq5 ("
      [chipsim]="libc6 ("
      [python3-production]="python3:any|libproduction1 (= $version)")
    # The programs and the library, stripped, each with its debug file in <package>-dbgsym.
    declare -A elf=([libproduction1]=$libdir/libproduction.so.1.0.0 [prodstation]=usr/bin/prodstation
                    [chipsim]=usr/bin/chipsim)

    expected_files=$(for p in "${packages[@]}"; do
                       [[ ${section[$p]} == python ]] && a=all || a=$arch
                       echo "${p}_${version}_$a.deb"
                       [[ -n ${elf[$p]:-} ]] && echo "$p-dbgsym_${version}_$arch.ddeb"
                     done; echo "production-$version-linux-$(uname -m).tar.gz")
    made=$(cd "$work" && ls -- *.deb *.ddeb *.tar.gz 2>/dev/null || true)
    if [[ $(sort <<<"$made") != $(sort <<<"$expected_files") ]]; then
      echo "packages made:"; echo "$made"; echo "expected:"; echo "$expected_files"
      status=1
    fi

    field_is() {  # field_is PACKAGE_FILE FIELD VALUE
      local got
      got=$(dpkg-deb -f "$1" "$2")
      if [[ $got != "$3" ]]; then echo "$(basename "$1"): $2 is '$got', expected '$3'"; status=1; fi
    }
    # has_depends PACKAGE_FILE ITEM...: an exact item ("x (= 1.0.0)", "python3:any"), or "name (" for any version.
    has_depends() {
      local deb=$1 item dep
      local -a items
      shift
      IFS=',' read -ra items <<<"$(dpkg-deb -f "$deb" Depends)"
      for item in "$@"; do
        local found=0
        for dep in "${items[@]}"; do
          dep=${dep# }
          if [[ $dep == "$item" || ( $item == *' (' && $dep == "$item"* ) ]]; then found=1; fi
        done
        if [[ $found == 0 ]]; then echo "$(basename "$deb"): Depends '$(dpkg-deb -f "$deb" Depends)' lacks '$item'"; status=1; fi
      done
    }
    check_fields() {  # check_fields PACKAGE_FILE PACKAGE ARCHITECTURE SECTION
      field_is "$1" Package "$2"
      field_is "$1" Version "$version"
      field_is "$1" Architecture "$3"
      field_is "$1" Section "$4"
      field_is "$1" Priority optional
      if [[ $(dpkg-deb -f "$1" Maintainer) != *'<'*@*'>' ]]; then
        echo "$(basename "$1"): Maintainer '$(dpkg-deb -f "$1" Maintainer)' names no address"; status=1
      fi
    }

    for p in "${packages[@]}"; do
      [[ ${section[$p]} == python ]] && a=all || a=$arch
      deb=$work/${p}_${version}_$a.deb
      [[ -f $deb ]] || continue
      check_fields "$deb" "$p" "$a" "${section[$p]}"
      description=$(dpkg-deb -f "$deb" Description)
      if [[ $(wc -l <<<"$description") -lt 2 ]]; then echo "$p: no long description: '$description'"; status=1; fi
      IFS='|' read -ra wanted <<<"${depends[$p]}"
      has_depends "$deb" "${wanted[@]}"
      # dpkg-deb -c: permissions, owner, size, date, time, path [-> target]
      listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort)
      if [[ $listing != "$(sort <<<"${files[$p]}")" ]]; then
        echo "$p holds:"; echo "$listing"; echo "expected:"; sort <<<"${files[$p]}"; status=1
      fi
      if [[ -n ${elf[$p]:-} ]]; then
        ddeb=$work/$p-dbgsym_${version}_$arch.ddeb
        [[ -f $ddeb ]] || continue
        check_fields "$ddeb" "$p-dbgsym" "$arch" debug
        has_depends "$ddeb" "$p (= $version)"
      fi
    done
    control=$(dpkg-deb --ctrl-tarfile "$work/libproduction1_${version}_$arch.deb" | tar -xO ./shlibs ./triggers 2>&1 || true)
    if [[ $control != "libproduction 1 libproduction1 (>= $version)"$'\n'"activate-noawait ldconfig" ]]; then
      echo "libproduction1's shlibs and triggers: '$control'"; status=1
    fi
    symbols=$(dpkg-deb --ctrl-tarfile "$work/libproduction1_${version}_$arch.deb" | tar -xO ./symbols 2>&1 || true)

    # Installed together into a scratch root whose dpkg database is a copy of
    # this machine's: the unpack finds files two packages both claim, the
    # dry-run configure every dependency nothing satisfies.  No maintainer
    # script runs.
    root=$work/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
    cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
    touch "$root/var/lib/dpkg/available"
    # Its own log, not this machine's /var/log/dpkg.log.
    dpkg_options=(--log="$work/dpkg-actions.log")
    [[ $(id -u) == 0 ]] || dpkg_options+=(--force-not-root)
    debug_packages=()
    for p in "${!elf[@]}"; do debug_packages+=("$p-dbgsym"); done
    # (dpkg warns of every package of the copied database it has no file list for)
    if ! dpkg --root="$root" "${dpkg_options[@]}" --unpack "$work"/*.deb "$work"/*.ddeb >"$work/dpkg.log" 2>&1 ||
       ! dpkg --root="$root" "${dpkg_options[@]}" --configure --dry-run "${packages[@]}" "${debug_packages[@]}" \
         >>"$work/dpkg.log" 2>&1; then
      grep -v 'files list file for package' "$work/dpkg.log"; status=1
    fi

    for p in "${!elf[@]}"; do
      file=$root/${elf[$p]}
      [[ -f $file ]] || { echo "$p: ${elf[$p]} not installed"; status=1; continue; }
      sections=$(readelf -S --wide "$file")
      if grep -qE '\.debug_info|\.symtab' <<<"$sections" || ! grep -q '\.gnu_debuglink' <<<"$sections"; then
        echo "${elf[$p]} is not stripped, or names no debug file"; status=1
      fi
      id=$(readelf -n "$file" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
      debug=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
      # (Read whole before grep: with pipefail, grep -q leaving early fails readelf's next write.)
      debug_sections=$(readelf -S --wide "$debug" 2>/dev/null || true)
      if [[ -z $id || ! -f $debug ]] || ! grep -q '\.debug_info' <<<"$debug_sections"; then
        echo "${elf[$p]} (build id '$id'): no debug file with its symbols in $p-dbgsym"; status=1
      fi
    done
    soname=$(readelf -d "$root/$libdir/libproduction.so.1.0.0" 2>&1 | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [[ $soname != libproduction.so.1 ]]; then
      echo "SONAME of the packaged library: '$soname'"; status=1
    fi
    # The symbols file names exactly what the library exports.
    exported=$(nm -D --defined-only "$root/$libdir/libproduction.so.1.0.0" 2>&1 | awk '$2 == "T" {print $3 "@Base"}' | sort)
    if [[ $(head -1 <<<"$symbols") != "libproduction.so.1 libproduction1 #MINVER#" ||
          $(tail -n +2 <<<"$symbols" | awk '{print $1}' | sort) != "$exported" ]]; then
      echo "libproduction1's symbols file:"; echo "$symbols"; echo "the library exports:"; echo "$exported"; status=1
    fi

    # The installed station loads the installed library.
    out=$("$root/usr/bin/prodstation" --version 2>&1 || true)
    if [[ $out != "prodstation $version"$'\n'"library $root/$libdir/libproduction.so.$version: version $version"* ]]; then
      echo "installed prodstation --version: '$out'"; status=1
    fi

    # The module signs through the installed library: from Debian's python3
    # as installed, and from another Python 3 through the wheel and its pip.
    probe='import hashlib, production; d = b"\x01\x02\x03\x04"; assert production.sign(d) == d + hashlib.sha256(d).digest(); print(production.__file__)'
    # (PRODUCTION_LIBRARY would name another library)
    unset PRODUCTION_LIBRARY
    if ! out=$(PYTHONPATH=$root/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$root/$libdir PYTHONNOUSERSITE=1 \
               PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c "$probe" 2>&1) ||
       [[ $out != "$root/usr/lib/python3/dist-packages/production/"* ]]; then
      echo "Debian's python3 with python3-production: $out"; status=1
    fi
    expected_wheel=$( (cd "$python_src" && ls production/*.py
                       for f in METADATA WHEEL RECORD; do echo "production-$version.dist-info/$f"; done) | sort)
    if [[ $(unzip -Z1 "$root/usr/share/production/$wheel" | sort) != "$expected_wheel" ]]; then
      echo "$wheel holds:"; unzip -Z1 "$root/usr/share/production/$wheel"; status=1
    fi
    other=${PRODUCTION_OTHER_PYTHON:-}
    if [[ -z $other ]]; then
      # The newest pyenv Python 3 that has pip.
      while read -r candidate; do
        [[ -x $candidate ]] && "$candidate" -m pip --version >/dev/null 2>&1 && other=$candidate
      done < <(ls -d "$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/3.*/bin/python3 2>/dev/null | sort -V)
    fi
    if [[ -z $other ]]; then
      echo "skipped: the wheel under a Python other than Debian's (none with pip here; PRODUCTION_OTHER_PYTHON names one)"
    else
      rm -rf "$work/site"
      if ! PIP_DISABLE_PIP_VERSION_CHECK=1 "$other" -m pip install --quiet --no-index --no-deps --target "$work/site" \
           "$root/usr/share/production/$wheel" >"$work/pip.log" 2>&1; then
        echo "$other could not install $wheel:"; cat "$work/pip.log"; status=1
      elif ! out=$(cd "$work" && PYTHONPATH=$work/site LD_LIBRARY_PATH=$root/$libdir PYTHONNOUSERSITE=1 \
                   PYTHONDONTWRITEBYTECODE=1 "$other" -c "$probe" 2>&1) || [[ $out != "$work/site/production/"* ]]; then
        echo "$other with $wheel: $out"; status=1
      else
        echo "$wheel installed and signed with $("$other" --version 2>&1)"
      fi
    fi

    if command -v lintian >/dev/null; then
      # No licence is stated yet and the history is the repository's, so no
      # copyright or changelog file; the Maintainer address is the packager's
      # to set (PRODUCTION_PACKAGE_MAINTAINER).
      if ! lintian --fail-on error --suppress-tags no-copyright-file,no-changelog,bogus-mail-host \
           "$work"/*.deb "$work"/*.ddeb >"$work/lintian.log" 2>&1; then
        status=1
      fi
      grep -v 'running with root privileges' "$work/lintian.log" || true
    else
      echo "skipped: lintian is not installed"
    fi

    tgz=$work/production-$version-linux-$(uname -m).tar.gz
    top=$(basename "$tgz" .tar.gz)
    l=$top/$multiarch_lib
    expect "$(tar tzf "$tgz")" "$l/libproduction.so.1.0.0" "$l/libproduction.so.1" "$l/libproduction.so" \
      "$top/include/production.h" "$top/bin/prodstation" "$top/bin/chipsim" "$l/pkgconfig/production.pc" \
      "$l/cmake/production/production-config.cmake" "$l/cmake/production/production-targets.cmake" \
      "$top/share/production/$wheel"
    mkdir -p "$work/tgz"
    tar xzf "$tgz" -C "$work/tgz" "$top/bin" "$l/libproduction.so.1.0.0"
    for f in "$work/tgz/$top/bin/prodstation" "$work/tgz/$top/bin/chipsim" "$work/tgz/$l/libproduction.so.1.0.0"; do
      if grep -qE '\.debug_info|\.symtab' <<<"$(readelf -S --wide "$f")"; then echo "${f#"$work/tgz/"} is not stripped"; status=1; fi
    done
    ;;
  win64|win32)
    if [[ $target == win64 ]]; then triple=x86_64-w64-mingw32 underscore=; else triple=i686-w64-mingw32 underscore=_; fi
    zip=$(echo "$work"/*.zip)
    top=$(basename "$zip" .zip)
    # The installer, named as the zip (consumer_test installs it under Wine).
    if [[ ! -f $work/$top.exe ]]; then
      echo "no installer $top.exe beside $top.zip"
      status=1
    fi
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
[[ $status == 0 ]] && echo "$target packages hold what they should: $(cd "$work" && ls -- *.deb *.ddeb *.tar.gz *.zip *.exe 2>/dev/null | tr '\n' ' ')"
exit $status
