# Per-generator settings of the Linux package (see CPackConfig.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALLED_DIRECTORIES "${STAGING_DIR};usr")
endif()
