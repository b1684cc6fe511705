# Writes kq7com-server.service at install time, naming the server by its installed path.
# In: KQ7_UNIT_TEMPLATE, KQ7_UNIT_STAGING (a scratch folder in the build tree),
# KQ7_INSTALL_BINDIR (relative to the prefix), and CMAKE_INSTALL_PREFIX as installing.
#
# Installed under /usr, the unit goes where systemd on Debian keeps the units of
# packages, /lib/systemd/system; under any other prefix P, to P/lib/systemd/system.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(KQ7_BINDIR ${CMAKE_INSTALL_PREFIX}/${KQ7_INSTALL_BINDIR})
configure_file(${KQ7_UNIT_TEMPLATE} ${KQ7_UNIT_STAGING}/kq7com-server.service @ONLY)
file(INSTALL DESTINATION ${unit_dir} TYPE FILE FILES
     ${KQ7_UNIT_STAGING}/kq7com-server.service)
