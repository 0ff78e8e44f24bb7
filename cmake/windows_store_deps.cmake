# Stand-in for the Windows dependencies' own module until it lands: SQLite
# and libpq, already built, under PRODUCTION_WINDOWS_DEPS_DIR/<triplet>/
# {include,lib}.
set(PRODUCTION_WINDOWS_DEPS_DIR "" CACHE PATH "SQLite and libpq built for MinGW, one folder per triplet")
if(NOT PRODUCTION_WINDOWS_DEPS_DIR)
  message(FATAL_ERROR "the station's store needs SQLite and libpq for Windows: set PRODUCTION_WINDOWS_DEPS_DIR")
endif()
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(deps ${PRODUCTION_WINDOWS_DEPS_DIR}/x86_64-w64-mingw32)
else()
  set(deps ${PRODUCTION_WINDOWS_DEPS_DIR}/i686-w64-mingw32)
endif()
if(NOT TARGET production_windows_sqlite)
  add_library(production_windows_sqlite STATIC IMPORTED)
  set_target_properties(production_windows_sqlite PROPERTIES IMPORTED_LOCATION ${deps}/lib/libsqlite3.a
    INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)
  add_library(production_windows_libpq STATIC IMPORTED)
  set_target_properties(production_windows_libpq PROPERTIES IMPORTED_LOCATION ${deps}/lib/libpq.a
    INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
    INTERFACE_LINK_LIBRARIES "${deps}/lib/libpgcommon_shlib.a;${deps}/lib/libpgport_shlib.a;ws2_32;secur32;shell32")
endif()
