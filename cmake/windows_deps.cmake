# The Windows station's libraries, built from Debian's source packages by
# scripts/windows-deps.sh (the versions pinned in scripts/windows-deps.pins)
# into a cache outside the build trees, one prefix per package, version and
# architecture.  Included by a MinGW-w64 tree; it defines, for the tree's
# architecture, the imported targets that CMake's own find modules give on
# Linux, so a target links the same names on both systems:
#   SQLite::SQLite3          SQLite (thread-safe, no loadable extensions)
#   OpenSSL::Crypto          OpenSSL's libcrypto
#   OpenSSL::SSL             OpenSSL's libssl (brings OpenSSL::Crypto)
#   PostgreSQL::PostgreSQL   libpq with TLS (brings OpenSSL::SSL)
#   production_httplib       cpp-httplib, its single header (on Linux the
#                            library, PkgConfig::HTTPLIB), on Winsock, with
#                            OpenSSL (brings OpenSSL::SSL)
# All are static, each with the Windows system libraries it needs, so a
# program linked with -static needs nothing beside itself.  Linking them
# statically is allowed by their licences: SQLite is in the public domain,
# OpenSSL 3 is under the Apache License 2.0, libpq under the PostgreSQL
# Licence (a notice in the documentation is all it asks), cpp-httplib under
# the MIT licence (its notice too).
#
# PRODUCTION_WINDOWS_DEPS_DIR names the cache (what `windows-deps.sh
# --print-dir` prints; by default the same folder the script uses).
# PRODUCTION_WINDOWS_DEPS_FOUND says whether every prefix is built; when it is
# not, no target is defined and the message says how to build them.
include_guard(GLOBAL)

function(production_windows_deps_default out)
  if(DEFINED ENV{PRODUCTION_CACHE_DIR} AND NOT "$ENV{PRODUCTION_CACHE_DIR}" STREQUAL "")
    set(base "$ENV{PRODUCTION_CACHE_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(base "$ENV{XDG_CACHE_HOME}/production")
  else()
    set(base "$ENV{HOME}/.cache/production")
  endif()
  set(${out} "${base}/windows-deps" PARENT_SCOPE)
endfunction()

production_windows_deps_default(production_windows_deps_default_dir)
set(PRODUCTION_WINDOWS_DEPS_DIR "${production_windows_deps_default_dir}" CACHE PATH
  "Cache of the Windows libraries that scripts/windows-deps.sh builds")

# package -> version, from the pins the script builds.
set(production_windows_deps_pins "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps.pins")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${production_windows_deps_pins}")
file(STRINGS "${production_windows_deps_pins}" production_windows_deps_lines REGEX "^[a-z]")
foreach(line IN LISTS production_windows_deps_lines)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 package)
  list(GET fields 1 version)
  set(production_windows_deps_version_${package} "${version}")
endforeach()

set(production_windows_deps_triplet "${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32")
set(PRODUCTION_WINDOWS_DEPS_FOUND TRUE)
set(production_windows_deps_missing "")
foreach(package sqlite3 openssl postgresql-15 cpp-httplib)
  set(prefix "${PRODUCTION_WINDOWS_DEPS_DIR}/${package}-${production_windows_deps_version_${package}}/${production_windows_deps_triplet}")
  set(production_windows_deps_prefix_${package} "${prefix}")
  # The script writes the stamp last: without it the prefix is half-built.
  if(NOT EXISTS "${prefix}/stamp")
    set(PRODUCTION_WINDOWS_DEPS_FOUND FALSE)
    list(APPEND production_windows_deps_missing "${prefix}")
  endif()
endforeach()

if(NOT PRODUCTION_WINDOWS_DEPS_FOUND)
  list(JOIN production_windows_deps_missing "\n  " missing)
  message(WARNING "The Windows libraries (SQLite, OpenSSL, libpq, cpp-httplib) are not built for ${production_windows_deps_triplet}:"
    "\n  ${missing}\nBuild them with scripts/windows-deps.sh, then configure again.")
  return()
endif()

# name target prefix library [system libraries...] [LINK other targets...]
function(production_windows_dep target prefix library)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "SYSTEM;LINK")
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${prefix}/lib/${library}"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
    INTERFACE_LINK_LIBRARIES "${arg_LINK};${arg_SYSTEM}")
endfunction()

set(ssl "${production_windows_deps_prefix_openssl}")
set(pq "${production_windows_deps_prefix_postgresql-15}")
production_windows_dep(SQLite::SQLite3 "${production_windows_deps_prefix_sqlite3}" libsqlite3.a)
production_windows_dep(OpenSSL::Crypto "${ssl}" libcrypto.a SYSTEM ws2_32 advapi32 user32)
production_windows_dep(OpenSSL::SSL "${ssl}" libssl.a LINK OpenSSL::Crypto)
# libpq's helpers (libpgcommon, libpgport) come after it on the link line.
production_windows_dep(production_windows_pgcommon "${pq}" libpgcommon.a)
production_windows_dep(production_windows_pgport "${pq}" libpgport.a)
production_windows_dep(PostgreSQL::PostgreSQL "${pq}" libpq.a
  LINK production_windows_pgcommon production_windows_pgport OpenSSL::SSL SYSTEM ws2_32 secur32 shell32 advapi32)
# With OpenSSL, as Debian builds it for Linux: the same header, and HTTPS.
add_library(production_httplib INTERFACE IMPORTED GLOBAL)
set_target_properties(production_httplib PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${production_windows_deps_prefix_cpp-httplib}/include"
  INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32")
unset(ssl)
unset(pq)
