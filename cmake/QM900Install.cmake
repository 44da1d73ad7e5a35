# Install helpers shared by the CMakeLists files.
#
# Some installed files depend on where they are installed. They are written
# at install time straight into their place (under DESTDIR when set), never
# into the build tree: the install is often run by another user (root) than
# the build, and must leave the build tree as it was. cmake/QM900InstallTime.cmake
# does the writing; these functions only set it up.

# qm900_install_for_prefix(TEMPLATE NAME DESTINATION COMPONENT)
# Installs TEMPLATE as DESTINATION/NAME. The project's @VARIABLES@ are filled
# in now; at install time, with the place the files go to then (cmake
# --install --prefix P, CPack's /usr):
#   @QM900_INSTALL_PREFIX@     the prefix
#   @QM900_INSTALL_SYSCONFDIR@ where the configuration goes: /etc under /usr,
#                              PREFIX/etc under any other prefix
#   @QM900_INSTALL_LIBDIR_FROM_HERE@
#                              the library's folder, relative to DESTINATION
# DESTINATION may itself hold @QM900_INSTALL_SYSCONFDIR@.
function(qm900_install_for_prefix template name destination component)
  foreach(v QM900_INSTALL_PREFIX QM900_INSTALL_SYSCONFDIR QM900_INSTALL_LIBDIR_FROM_HERE)
    set(${v} "@${v}@")
  endforeach()
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/for-prefix/${name}.in)
  configure_file(${template} ${staged} @ONLY)
  _qm900_install_time(${component} "${staged}" "${destination}" ${name} CONFIGURE REPLACE)
endfunction()

# qm900_install_config(FILE NAME DESTINATION COMPONENT)
# Installs FILE as DESTINATION/NAME, a configuration the admin edits: an
# install finds an existing one and keeps it. DESTINATION as above.
function(qm900_install_config file name destination component)
  _qm900_install_time(${component} "${file}" "${destination}" ${name} COPY KEEP)
endfunction()

function(_qm900_install_time component source destination name how existing)
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/QM900InstallTime.cmake\")
    qm900_install_time_file(\"${source}\" \"${destination}\" \"${name}\" ${how} ${existing}
      \"${CMAKE_INSTALL_SYSCONFDIR}\" \"${CMAKE_INSTALL_LIBDIR}\")"
    COMPONENT ${component})
endfunction()
