# Install helpers shared by the CMakeLists files.

# qm900_install_for_prefix(TEMPLATE NAME DESTINATION COMPONENT)
# Installs TEMPLATE as DESTINATION/NAME. The project's @VARIABLES@ are filled
# in now; @QM900_INSTALL_PREFIX@ at install time, with the prefix the files
# go to then (cmake --install --prefix P, CPack's /usr), so that a file naming
# its own place (qm900.pc, the gateway's systemd unit) is right wherever the
# tree is installed.
function(qm900_install_for_prefix template name destination component)
  set(QM900_INSTALL_PREFIX "@QM900_INSTALL_PREFIX@")
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/for-prefix/${name}.in)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/for-prefix/${name})
  configure_file(${template} ${staged} @ONLY)
  install(CODE "set(QM900_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${staged}\" \"${out}\" @ONLY)"
    COMPONENT ${component})
  install(FILES ${out} DESTINATION ${destination} COMPONENT ${component})
endfunction()
