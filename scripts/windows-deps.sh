#!/usr/bin/env bash
# Builds the libraries that the Windows station links statically (SQLite,
# OpenSSL, libpq; and cpp-httplib's single header) from Debian's own source
# packages, for MinGW-w64 x64 and x86, into a cache outside the build trees:
#   $PRODUCTION_CACHE_DIR (else $XDG_CACHE_HOME/production, else
#   ~/.cache/production) /windows-deps/<package>-<version>/<triplet>/{include,lib}
# Each prefix gets its stamp last, so a tree left half-built is never taken as
# done; a second run finds the stamps and does nothing.
#
# Usage: windows-deps.sh [--jobs N] [--print-dir]
#   --jobs N     parallel make (default: every core)
#   --print-dir  print the cache folder (what PRODUCTION_WINDOWS_DEPS_DIR
#                names for CMake) and exit
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pins_file="$here/windows-deps.pins"
jobs="$(nproc)"
triplets=(x86_64-w64-mingw32 i686-w64-mingw32)

cache="${PRODUCTION_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/production}/windows-deps"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --print-dir) echo "$cache"; exit 0 ;;
    *) echo "windows-deps: unknown argument '$1' (usage: windows-deps.sh [--jobs N] [--print-dir])" >&2; exit 2 ;;
  esac
done

fail() { echo "windows-deps: $*" >&2; exit 1; }

# ---------------------------------------------------------------- pins
release=""
declare -A version digest
while read -r name value sum _; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  if [[ "$name" == release ]]; then release="$value"; continue; fi
  [[ "$sum" =~ ^[0-9a-f]{64}$ ]] || fail "$pins_file: '$name' needs a version and a SHA-256 of its .dsc"
  version[$name]="$value"
  digest[$name]="$sum"
done < "$pins_file"
[[ -n "$release" ]] || fail "$pins_file names no release"
for p in sqlite3 openssl postgresql-15 cpp-httplib; do
  [[ -n "${version[$p]:-}" ]] || fail "$pins_file has no pin for $p"
done

# What each build is made with: a stamp holding other words is rebuilt.
sqlite_defines="-DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION"
# The station needs Windows 7 or later; no engines, modules or loadable
# objects, so that everything lands in the two static libraries.
openssl_options="no-shared no-module no-dso no-engine no-tests no-ssl3 no-comp -D_WIN32_WINNT=0x0601"
# Debian's pic patch makes OpenSSL's 32-bit x86 assembly ELF-only (GOT
# relocations that COFF cannot hold): x86 uses the C code.
openssl_options_for() { [[ "$1" == i686-* ]] && echo "$openssl_options no-asm" || echo "$openssl_options"; }
# What a static OpenSSL needs from Windows (cmake/windows_deps.cmake names
# the same for OpenSSL::Crypto).
openssl_system_libraries="-lws2_32 -ladvapi32 -luser32"
libpq_options="--without-readline --without-zlib --without-icu --with-ssl=openssl"

prefix_of() { echo "$cache/$1-${version[$1]}/$2"; }
stamp_words() {
  case "$1" in
    sqlite3) echo "sqlite3 ${version[sqlite3]} $2 $sqlite_defines" ;;
    openssl) echo "openssl ${version[openssl]} $2 $(openssl_options_for "$2")" ;;
    postgresql-15) echo "postgresql-15 ${version[postgresql-15]} $2 $libpq_options openssl ${version[openssl]} pq_pthread" ;;
    cpp-httplib) echo "cpp-httplib ${version[cpp-httplib]} $2 header" ;;
  esac
}
is_built() { [[ -f "$(prefix_of "$1" "$2")/stamp" && "$(cat "$(prefix_of "$1" "$2")/stamp")" == "$(stamp_words "$1" "$2")" ]]; }

todo=()
for p in sqlite3 openssl postgresql-15 cpp-httplib; do
  for t in "${triplets[@]}"; do is_built "$p" "$t" || todo+=("$p/$t"); done
done
if [[ ${#todo[@]} == 0 ]]; then
  echo "windows-deps: up to date in $cache"
  exit 0
fi

for tool in apt-get dpkg-source make perl flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs what the build needs)"
done
mkdir -p "$cache"
# One builder at a time: worktrees and test runs share the cache.
exec 9>"$cache/.lock"
flock 9

# ---------------------------------------------------------------- sources
sources="$cache/sources"
apt_dir="$cache/apt"
apt_options=()
apt_updated=""

apt_prepare() {
  [[ -n "$apt_updated" ]] && return
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [[ -r "$keyring" ]] || fail "$keyring is missing (Debian package debian-archive-keyring)"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : > "$apt_dir/sources.list"
  # The machine's own Debian mirrors for the release, as deb-src entries in a
  # private configuration: its own sources and lists stay as they are.
  local entries
  entries="$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(REPO_URI) $(RELEASE)' |
    awk -v r="$release" '$1 == "deb" && $3 ~ ("^" r "(-updates|-security)?$") { print $2, $3 }' | sort -u)"
  [[ -n "$entries" ]] || fail "apt knows no Debian $release source (a deb entry for $release, $release-updates or $release-security); the sources are fetched from the same mirror"
  : > "$apt_dir/sources.list.d/debian-src.sources"
  while read -r uri suite; do
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n\n' \
      "$uri" "$suite" "$keyring" >> "$apt_dir/sources.list.d/debian-src.sources"
  done <<< "$entries"
  apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1)
  # apt's download user cannot reach a cache in root's home; what it fetches
  # is checked against the signed index and the pins either way.
  [[ $(id -u) == 0 ]] && apt_options+=(-o APT::Sandbox::User=root)
  apt-get "${apt_options[@]}" -qq update || fail "apt-get update of the private source lists ($apt_dir) failed"
  apt_updated=yes
}

dsc_of() { echo "$sources/${1}_${version[$1]#*:}.dsc"; }

# Fetches the source package unless its .dsc is here with the pinned digest.
fetch() {
  local p="$1" dsc
  dsc="$(dsc_of "$p")"
  mkdir -p "$sources"
  if [[ ! -f "$dsc" ]]; then
    apt_prepare
    echo "windows-deps: fetching $p ${version[$p]}"
    (cd "$sources" && apt-get "${apt_options[@]}" -q source --download-only "$p=${version[$p]}") >"$sources/fetch-$p.log" 2>&1 ||
      { tail -n 20 "$sources/fetch-$p.log" >&2
        fail "cannot fetch $p ${version[$p]} (no longer served? then update $pins_file); log: $sources/fetch-$p.log"; }
  fi
  local actual
  actual="$(sha256sum "$dsc" | cut -d' ' -f1)"
  if [[ "$actual" != "${digest[$p]}" ]]; then
    rm -f "$dsc"
    fail "digest mismatch: $dsc has SHA-256 $actual, $pins_file pins ${digest[$p]} (file removed)"
  fi
}

# Sets tree to the unpacked sources, Debian's patches applied; dpkg-source
# checks the tarballs against the .dsc.
unpack() {
  local p="$1"
  tree="$cache/src/$1-${version[$1]}"
  if [[ ! -f "$tree/.unpacked" ]]; then
    fetch "$p"
    mkdir -p "$cache/src"
    rm -rf "$tree" "$tree.partial"
    dpkg-source --no-copy -x "$(dsc_of "$p")" "$tree.partial" >"$cache/src/unpack-$p.log" 2>&1 ||
      { tail -n 20 "$cache/src/unpack-$p.log" >&2; fail "dpkg-source -x $(dsc_of "$p") failed"; }
    mv "$tree.partial" "$tree"
    touch "$tree/.unpacked"
  fi
}

# ---------------------------------------------------------------- builds
log=""
run() {  # run COMMAND...: into the build's log; on failure its end and where it is
  if ! "$@" >>"$log" 2>&1; then
    tail -n 30 "$log" | cut -c1-300 >&2
    fail "'$*' failed in $(pwd); whole log: $log"
  fi
}

# Starts a build of package p for triplet t: empty build folder and prefix.
begin() {
  local p="$1" t="$2"
  build="$cache/build/$p-${version[$p]}/$t"
  prefix="$(prefix_of "$p" "$t")"
  rm -rf "$build" "$prefix"
  mkdir -p "$build" "$prefix/include" "$prefix/lib"
  log="$build/build.log"
  started=$SECONDS
  echo "windows-deps: building $p ${version[$p]} for $t"
}
finish() {
  local p="$1" t="$2"
  cp "$log" "$prefix/build.log"
  cd "$cache"
  rm -rf "$build"
  stamp_words "$p" "$t" > "$prefix/stamp"
  echo "windows-deps: $p for $t built in $((SECONDS - started)) s"
}

build_sqlite3() {
  local t="$1" amalgamation="$cache/build/sqlite3-${version[sqlite3]}/amalgamation"
  unpack sqlite3
  begin sqlite3 "$t"
  # The amalgamation (one sqlite3.c) is the same for every target: made once
  # with the host's compiler and tclsh.
  if [[ ! -f "$amalgamation/.done" ]]; then
    command -v tclsh >/dev/null || fail "tclsh is missing (Debian package tcl; scripts/install-deps.sh installs it)"
    rm -rf "$amalgamation" && mkdir -p "$amalgamation"
    (cd "$amalgamation" && run "$tree/configure" --disable-tcl && run make "-j$jobs" sqlite3.c)
    touch "$amalgamation/.done"
  fi
  cd "$build"
  # shellcheck disable=SC2086
  run "$t-gcc" -O2 $sqlite_defines -c "$amalgamation/sqlite3.c" -o sqlite3.o
  run "$t-ar" crs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp "$amalgamation/sqlite3.h" "$amalgamation/sqlite3ext.h" "$prefix/include/"
  finish sqlite3 "$t"
}

build_openssl() {
  local t="$1" target
  unpack openssl
  [[ "$t" == x86_64-* ]] && target=mingw64 || target=mingw
  begin openssl "$t"
  cd "$build"
  # shellcheck disable=SC2086
  run perl "$tree/Configure" "$target" "--cross-compile-prefix=$t-" "--prefix=$prefix" --libdir=lib $(openssl_options_for "$t")
  run make "-j$jobs" build_libs
  run make install_dev
  rm -rf "$prefix/lib/pkgconfig" "$prefix/bin"
  finish openssl "$t"
}

build_libpq() {
  local t="$1" ssl
  unpack postgresql-15
  ssl="$(prefix_of openssl "$t")"
  begin postgresql-15 "$t"
  cd "$build"
  # shellcheck disable=SC2086
  # configure's link checks meet the static OpenSSL: it needs these.
  run "$tree/configure" "--host=$t" $libpq_options "--with-includes=$ssl/include" "--with-libraries=$ssl/lib" \
    LIBS="$openssl_system_libraries"
  for dir in src/include src/common src/port src/interfaces/libpq; do run make "-j$jobs" -C "$dir"; done
  # PostgreSQL makes only a DLL for Windows; the static library is its objects.
  local objects=()
  for o in src/interfaces/libpq/*.o; do [[ "$o" == */win32ver.o ]] || objects+=("$o"); done
  run "$t-ar" crs "$prefix/lib/libpq.a" "${objects[@]}"
  # libpq brings its own small pthread_* for Windows, which would clash with
  # winpthreads in a program linked with -static (the posix-model station):
  # its names get a pq_ prefix, definitions and callers alike.
  local renames="$build/pthread-renames"
  "$t-nm" -g --defined-only src/interfaces/libpq/pthread-win32.o | awk '$3 ~ /^_?pthread_/ { print $3 }' |
    sed -E 's/^(_?)(.*)$/\1\2 \1pq_\2/' > "$renames"
  [[ -s "$renames" ]] || fail "no pthread_ names in libpq's pthread-win32.o: the rename needs a look"
  run "$t-objcopy" "--redefine-syms=$renames" "$prefix/lib/libpq.a"
  cp src/common/libpgcommon.a src/port/libpgport.a "$prefix/lib/"
  cp "$tree/src/interfaces/libpq/libpq-fe.h" "$tree/src/interfaces/libpq/libpq-events.h" \
    "$tree/src/include/postgres_ext.h" src/include/pg_config_ext.h "$prefix/include/"
  finish postgresql-15 "$t"
}

# A header-only library: the header is the build (the same for every triplet;
# a prefix each, as every package has).
build_httplib() {
  local t="$1"
  unpack cpp-httplib
  begin cpp-httplib "$t"
  [[ -f "$tree/httplib.h" ]] || fail "no httplib.h in $tree"
  cp "$tree/httplib.h" "$prefix/include/"
  echo "httplib.h from $tree" > "$log"
  finish cpp-httplib "$t"
}

total=$SECONDS
for t in "${triplets[@]}"; do
  command -v "$t-gcc" >/dev/null || fail "$t-gcc is missing (scripts/install-deps.sh installs MinGW-w64)"
  is_built sqlite3 "$t" || build_sqlite3 "$t"
  is_built openssl "$t" || build_openssl "$t"
  # libpq is built against this OpenSSL: a new OpenSSL pin rebuilds it.
  is_built postgresql-15 "$t" || build_libpq "$t"
  is_built cpp-httplib "$t" || build_httplib "$t"
done
# The unpacked trees are remade from the fetched sources in seconds.
rm -rf "$cache/build" "$cache/src"
echo "windows-deps: done in $((SECONDS - total)) s; prefixes under $cache"
