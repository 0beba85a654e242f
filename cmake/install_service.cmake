# Run by `cmake --install` (cmake/install.cmake sets the FRONTD_ variables): frontd.service
# naming the installed binary and the configuration file, and the example as that file unless
# one is there already, so that installing again never replaces a file the operator has edited.
# file(INSTALL) puts DESTDIR in front of absolute destinations itself.
set(FRONTD_BINARY_PATH "${CMAKE_INSTALL_PREFIX}/${FRONTD_BINDIR}/frontd")
set(unitDir "${FRONTD_SYSTEMD_UNIT_DIR}")
if(NOT IS_ABSOLUTE "${unitDir}")
  set(unitDir "${CMAKE_INSTALL_PREFIX}/${unitDir}")
endif()
configure_file("${FRONTD_SOURCE_DIR}/systemd/frontd.service.in"
               "${FRONTD_BUILD_DIR}/systemd/frontd.service" @ONLY)
file(INSTALL DESTINATION "${unitDir}" TYPE FILE FILES "${FRONTD_BUILD_DIR}/systemd/frontd.service")

set(installed "$ENV{DESTDIR}${FRONTD_CONFIG_FILE}")
if(EXISTS "${installed}")
  message(STATUS "Keeping: ${installed}")
else()
  get_filename_component(directory "${FRONTD_CONFIG_FILE}" DIRECTORY)
  get_filename_component(name "${FRONTD_CONFIG_FILE}" NAME)
  file(INSTALL DESTINATION "${directory}" TYPE FILE FILES "${FRONTD_SOURCE_DIR}/examples/frontd.yaml"
       RENAME "${name}")
endif()
