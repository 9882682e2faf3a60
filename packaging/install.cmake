# Install-time part of `cmake --install`: the systemd unit is written with the
# prefix given then (--prefix may differ from the configured one), and the
# configuration folder is made. Run through install(SCRIPT); WUX_SOURCE_DIR,
# WUX_GEN_DIR (where the unit is written first) and WUX_BIN_REL are set by the
# caller.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(WUX_CONFDIR "/etc/wux-rendezvous")
else()
  set(WUX_CONFDIR "${CMAKE_INSTALL_PREFIX}/etc/wux-rendezvous")
endif()
set(WUX_BINDIR "${CMAKE_INSTALL_PREFIX}/${WUX_BIN_REL}")
set(unit "${WUX_GEN_DIR}/wux-rendezvous.service")
configure_file("${WUX_SOURCE_DIR}/packaging/wux-rendezvous.service.in" "${unit}" @ONLY)
file(INSTALL "${unit}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(INSTALL "${WUX_SOURCE_DIR}/packaging/wux-rendezvous.env.example" DESTINATION "${WUX_CONFDIR}")
# The relay's settings that go with the service's credentials (for coturn).
file(INSTALL "${WUX_SOURCE_DIR}/packaging/turnserver.conf.example" DESTINATION "${WUX_CONFDIR}")
# Secrets live here: root only.
set(creds "$ENV{DESTDIR}${WUX_CONFDIR}/credentials")
file(MAKE_DIRECTORY "${creds}")
file(CHMOD "${creds}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
message(STATUS "Installing: ${creds} (folder for secrets, mode 0700)")
