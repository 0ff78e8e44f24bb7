# Install rules and packages: a .deb and a .tar.gz on Linux, one .zip per
# Windows architecture.
include(CMakePackageConfigHelpers)

install(TARGETS production EXPORT production-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/production.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET prodstation)
  install(TARGETS prodstation RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# An installed prodstation finds the library where the install put it.
file(RELATIVE_PATH PRODUCTION_LIBDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
target_compile_definitions(library_loader PRIVATE PRODUCTION_LIBDIR_FROM_BINDIR="${PRODUCTION_LIBDIR_FROM_BINDIR}")

set(CPACK_PACKAGE_NAME production)
set(CPACK_PACKAGE_VENDOR production)
set(CPACK_PACKAGE_CONTACT "production maintainers <production@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Production-line device-burning library, station host and chip simulator")

if(WIN32)
  install(FILES src/interface/production.def ${PRODUCTION_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES packaging/README-windows.txt DESTINATION . RENAME README.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME production-${PROJECT_VERSION}-windows-${PRODUCTION_ARCH})
else()
  install(TARGETS chipsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # pkg-config, relocatable: the prefix is found from the .pc file's place.
  file(RELATIVE_PATH PRODUCTION_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  configure_file(packaging/production.pc.in ${CMAKE_BINARY_DIR}/production.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/production.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  # find_package(production CONFIG) gives production::production.
  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/production)
  install(EXPORT production-targets NAMESPACE production:: FILE production-targets.cmake DESTINATION ${config_dir})
  configure_package_config_file(packaging/production-config.cmake.in ${CMAKE_BINARY_DIR}/production-config.cmake
    INSTALL_DESTINATION ${config_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/production-config-version.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/production-config.cmake ${CMAKE_BINARY_DIR}/production-config-version.cmake
    DESTINATION ${config_dir})

  # The Python module, when the tree has it.
  set(PRODUCTION_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Where the Python module is installed")
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/production)
    install(DIRECTORY python/production DESTINATION ${PRODUCTION_PYTHON_DIR}
      PATTERN __pycache__ EXCLUDE)
  endif()

  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGE_FILE_NAME production-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # A shlibs file and the ldconfig trigger for libproduction.so.1.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
