# Install rules and packages: on Linux one .deb per part (libproduction1,
# libproduction-dev, prodstation, chipsim, python3-production, each program
# stripped, with its -dbgsym) and one .tar.gz; per Windows architecture one
# .zip and one installer (.exe, NSIS, from packaging/nsis).  Components:
# runtime, development, station, simulator, python.
include(CMakePackageConfigHelpers)

install(TARGETS production EXPORT production-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/production.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(TARGET prodstation)
  install(TARGETS prodstation RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT station)
elseif(TARGET windows_station)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/prodstation.exe DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT station)
endif()

# An installed prodstation finds the library where the install put it.
file(RELATIVE_PATH PRODUCTION_LIBDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
target_compile_definitions(library_loader PRIVATE PRODUCTION_LIBDIR_FROM_BINDIR="${PRODUCTION_LIBDIR_FROM_BINDIR}")

set(CPACK_PACKAGE_NAME production)
set(CPACK_PACKAGE_VENDOR production)
set(PRODUCTION_PACKAGE_MAINTAINER "production maintainers <production@localhost>" CACHE STRING
  "The packages' Maintainer: the name and address that take their bug reports")
set(CPACK_PACKAGE_CONTACT "${PRODUCTION_PACKAGE_MAINTAINER}")

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Production-line device-burning library and station host")
  install(FILES src/interface/production.def ${PRODUCTION_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT development)
  install(FILES packaging/README-windows.txt DESTINATION . RENAME README.txt COMPONENT runtime)
  set(CPACK_GENERATOR ZIP NSIS)
  # One set of files, not a choice of components.
  set(CPACK_MONOLITHIC_INSTALL ON)
  set(CPACK_PACKAGE_FILE_NAME production-${PROJECT_VERSION}-windows-${PRODUCTION_ARCH})
  # The installer: our own script (packaging/nsis/NSIS.template.in) in place
  # of CPack's, into Program Files (x86) for the x86 build on a 64-bit Windows.
  set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/nsis)
  set(CPACK_PRODUCTION_ARCH ${PRODUCTION_ARCH})
  set(CPACK_PACKAGE_INSTALL_DIRECTORY production)
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY production)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/nsis/strip.cmake)
  set(CPACK_PRODUCTION_STRIP ${CMAKE_STRIP})
  if(PRODUCTION_ARCH STREQUAL x64)
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  else()
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES")
  endif()
else()
  install(TARGETS chipsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)

  # A manual page for each program, made from its --help (not in a sanitizer
  # build: its programs are for the tests, never packaged).
  if(NOT PRODUCTION_SANITIZE)
    find_program(PRODUCTION_HELP2MAN help2man REQUIRED)
  endif()
  function(production_man_page target component summary)
    set(page ${CMAKE_BINARY_DIR}/man/${target}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${PRODUCTION_HELP2MAN} --no-info --version-string=${PROJECT_VERSION} --name=${summary}
        --output=${page} $<TARGET_FILE:${target}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${target}
      COMMENT "Manual page ${target}.1")
    add_custom_target(${target}_man_page ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endfunction()
  if(PRODUCTION_HELP2MAN)
    production_man_page(chipsim simulator "simulated chips and fixtures on pseudo-terminals")
    if(TARGET prodstation)
      production_man_page(prodstation station "burn production-line chips through libproduction")
    endif()
  endif()

  # pkg-config, relocatable: the prefix is found from the .pc file's place.
  file(RELATIVE_PATH PRODUCTION_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  configure_file(packaging/production.pc.in ${CMAKE_BINARY_DIR}/production.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/production.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)

  # find_package(production CONFIG) gives production::production.
  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/production)
  install(EXPORT production-targets NAMESPACE production:: FILE production-targets.cmake DESTINATION ${config_dir}
    COMPONENT development)
  configure_package_config_file(packaging/production-config.cmake.in ${CMAKE_BINARY_DIR}/production-config.cmake
    INSTALL_DESTINATION ${config_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/production-config-version.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/production-config.cmake ${CMAKE_BINARY_DIR}/production-config-version.cmake
    DESTINATION ${config_dir} COMPONENT development)

  # The Python module, when the tree has it: for Debian's python3 in its
  # dist-packages, and as a wheel that any other Python 3 installs with pip.
  set(PRODUCTION_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Where the Python module is installed")
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/production)
    install(DIRECTORY python/production DESTINATION ${PRODUCTION_PYTHON_DIR} COMPONENT python
      PATTERN __pycache__ EXCLUDE)
    find_package(Python3 3.6 COMPONENTS Interpreter REQUIRED)
    file(GLOB python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/production/*.py)
    set(PRODUCTION_WHEEL ${CMAKE_BINARY_DIR}/production-${PROJECT_VERSION}-py3-none-any.whl)
    add_custom_command(OUTPUT ${PRODUCTION_WHEEL}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/make_wheel.py
        ${PROJECT_SOURCE_DIR}/python/production ${PROJECT_VERSION} ${PRODUCTION_WHEEL}
      DEPENDS ${python_sources} packaging/make_wheel.py
      COMMENT "Python wheel production-${PROJECT_VERSION}-py3-none-any.whl")
    add_custom_target(production_wheel ALL DEPENDS ${PRODUCTION_WHEEL})
    install(FILES ${PRODUCTION_WHEEL} DESTINATION ${CMAKE_INSTALL_DATADIR}/production COMPONENT python)
  endif()

  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGE_FILE_NAME production-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  # The archive strips its programs too; their symbols are in the -dbgsym packages.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_generator.cmake)

  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development station simulator python)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Each ELF file stripped, its debug part under /usr/lib/debug/.build-id/ in <package>-dbgsym.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/dbgsym_md5sums.cmake)
  # Exact versions between the packages of one build.
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libproduction1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # A shlibs file: programs linked against 1.0.0 run on any later 1.x.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The loader's cache is refreshed by libc-bin's trigger, once per dpkg run.
  # The symbols file gives each function the version that brought it, so a
  # host's Depends asks for no newer library than the functions it calls.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
    ${PROJECT_SOURCE_DIR}/packaging/debian/symbols)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "production-line device-burning library
libproduction.so.1 drives one chip on a production line over a serial port:
it opens the port, reads the chip's serial number, burns the serial number,
keys and data chunks with progress events for each step, and signs serial
numbers. Five C functions make up its interface.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libproduction-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "production-line device-burning library - development files
The header production.h, the libproduction.so link, a pkg-config file
(production) and a CMake package (find_package(production CONFIG), target
production::production) for building hosts of libproduction.so.1.")

  set(CPACK_DEBIAN_STATION_PACKAGE_NAME prodstation)
  set(CPACK_DEBIAN_STATION_PACKAGE_SECTION electronics)
  set(CPACK_COMPONENT_STATION_DEPENDS runtime)
  set(CPACK_COMPONENT_STATION_DESCRIPTION "production-line burning station
prodstation burns chips through libproduction.so.1: gangs of fixtures,
recipes, a production database on SQLite or PostgreSQL that hands out each
serial number once, and a continuous station with an operator's screen and
a web dashboard.")

  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME chipsim)
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION electronics)
  set(CPACK_COMPONENT_SIMULATOR_DESCRIPTION "simulated chips and fixtures for the burning library
chipsim answers on pseudo-terminals as the chips and fixtures of a
production line do, with faults on demand, for trying out hosts of
libproduction.so.1 and prodstation without hardware. Not needed on a
production station.")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-production)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python module for the production-line device-burning library
The production module (import production) calls libproduction.so.1 from
Debian's python3. For any other Python 3 (a pyenv or a venv), install
/usr/share/production/production-${PROJECT_VERSION}-py3-none-any.whl with
that Python's pip.")
endif()
include(CPack)
