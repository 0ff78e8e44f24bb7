# prodstation.exe for Windows, built in a tree of its own inside this one.
# The station needs std::thread and std::mutex (the dashboard, the database
# thread), which MinGW's GCC has only with its posix thread model; the library
# must stay on the win32 model, whose DLL imports nothing Windows XP lacks.
# The inner tree builds the same sources with the posix compilers, linked
# statically, and its prodstation.exe is copied next to production.dll.
include(ExternalProject)
set(PRODUCTION_STATION_DIR ${CMAKE_BINARY_DIR}/station)
set(station_args
  -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-${CMAKE_SYSTEM_PROCESSOR}-posix.cmake
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DPRODUCTION_STATION_TREE=ON
  -DBUILD_TESTING=OFF)
# What the station's dependencies need from the outer tree's configuration.
foreach(forwarded PRODUCTION_WINDOWS_DEPS_DIR)
  if(DEFINED ${forwarded})
    list(APPEND station_args -D${forwarded}=${${forwarded}})
  endif()
endforeach()
ExternalProject_Add(windows_station
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PRODUCTION_STATION_DIR}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS ${station_args}
  # The inner build decides itself what changed.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PRODUCTION_STATION_DIR}/bin/prodstation.exe
    ${CMAKE_BINARY_DIR}/bin/prodstation.exe
  BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/bin/prodstation.exe
  USES_TERMINAL_BUILD ON)
# A host is useless without the library next to it.
add_dependencies(windows_station production)
