# Read by CPack once per generator.  The .deb packages strip their ELF files
# themselves and keep the debug part in -dbgsym; stripping here as well would
# leave those empty, so only the archive asks for it.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_STRIP_FILES ON)
endif()
