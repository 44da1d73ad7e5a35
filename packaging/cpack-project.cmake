# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE):
# settings that must be made when the generator is known.

if(CPACK_GENERATOR STREQUAL "DEB")
  # CPack's Debian generator puts the project's summary above each package's
  # own description, which makes it every package's synopsis; it does not
  # when the summary is CPack's default. Each component's description opens
  # with that package's synopsis (packaging.cmake).
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
