# CPack configuration of the Linux package (.deb and .tar.gz). build-linux.sh stages the
# packaged build into a folder and runs `cpack --config` on this file with the environment
# variables ORVANTA_VERSION, ORVANTA_STAGING_DIR and ORVANTA_OUTPUT_DIR set (cpack applies its -D definitions only
# after reading the configuration file, so they cannot carry these paths).
set(STAGING_DIR "$ENV{ORVANTA_STAGING_DIR}")
set(OUTPUT_DIR "$ENV{ORVANTA_OUTPUT_DIR}")
set(VERSION "$ENV{ORVANTA_VERSION}")
if(NOT STAGING_DIR OR NOT OUTPUT_DIR OR NOT VERSION)
  message(FATAL_ERROR "ORVANTA_VERSION, ORVANTA_STAGING_DIR and ORVANTA_OUTPUT_DIR must name the version and the staging and output folders")
endif()
set(CPACK_PACKAGE_NAME "orvanta")
set(CPACK_PACKAGE_VENDOR "Orvanta")
set(CPACK_PACKAGE_VERSION "${VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local engine and dashboard for futures-market research")
set(CPACK_PACKAGE_DESCRIPTION "Orvanta fetches end-of-day futures data, computes screener signals and serves
a local dashboard on 127.0.0.1.")
set(CPACK_PACKAGE_CONTACT "orvanta@localhost")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_FILE_NAME "orvanta-${VERSION}-linux")
# The staging folder holds bin/ and share/orvanta/; the .deb installs them under /usr, the
# .tar.gz keeps them at its top. cpack reads CPACK_PROJECT_CONFIG_FILE once per generator with
# CPACK_GENERATOR naming that generator.
set(CPACK_INSTALLED_DIRECTORIES "${STAGING_DIR};.")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-per-generator.cmake")
set(CPACK_SET_DESTDIR OFF)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libsqlite3-0, libssl3 | libssl3t64, libfmt9 | libfmt10, libsimdjson14, tzdata, xdg-utils")
set(CPACK_OUTPUT_FILE_PREFIX "${OUTPUT_DIR}")
