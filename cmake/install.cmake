# What `cmake --install` places: the binary, the man page, the example configuration, the
# systemd units and, where none is there yet, the configuration file that the service reads.
include(GNUInstallDirs)

set(FRONTD_CONFIG_FILE /etc/frontd/frontd.yaml
    CACHE FILEPATH "The configuration file that frontd.service reads")
set(FRONTD_SYSTEMD_UNIT_DIR lib/systemd/system
    CACHE PATH "Where the systemd units are installed: under the prefix, unless absolute")

install(TARGETS frontd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/frontd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES examples/frontd.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES systemd/frontd.socket DESTINATION ${FRONTD_SYSTEMD_UNIT_DIR})

# frontd.service and the configuration file are placed by a script, which sees the prefix
# that the install is given (`cmake --install --prefix`), not only the configured one.
install(CODE "
  set(FRONTD_SOURCE_DIR [[${CMAKE_CURRENT_SOURCE_DIR}]])
  set(FRONTD_BUILD_DIR [[${CMAKE_CURRENT_BINARY_DIR}]])
  set(FRONTD_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(FRONTD_SYSTEMD_UNIT_DIR [[${FRONTD_SYSTEMD_UNIT_DIR}]])
  set(FRONTD_CONFIG_FILE [[${FRONTD_CONFIG_FILE}]])")
install(SCRIPT cmake/install_service.cmake)
