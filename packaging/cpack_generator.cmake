# Read by CPack once per generator.  The .deb packages strip their ELF files
# themselves and keep the debug part in -dbgsym; stripping here as well would
# leave those empty, so only the Linux archive and the Windows installer ask
# for it (the zip keeps the symbols for a developer's debugger).
if(CPACK_GENERATOR MATCHES "^(TGZ|NSIS)$")
  set(CPACK_STRIP_FILES ON)
endif()
