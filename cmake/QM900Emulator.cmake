# How tests start the programs of this build. Natively they run the program
# itself. A cross build runs its programs under CMAKE_CROSSCOMPILING_EMULATOR
# (qemu-user, from the toolchain file): ctest puts the emulator before a
# test's own command, but a test that starts qm900-sim, qm900 or the gateway
# itself starts a launcher instead, a two-line script that hands the program
# to the emulator, so that no binfmt registration is needed.

# qm900_program_path(VAR TARGET): in VAR, what a test runs for TARGET.
function(qm900_program_path out target)
  if(NOT (CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR AND NOT WIN32))
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(launcher ${CMAKE_BINARY_DIR}/emulated/${target})
  get_property(made GLOBAL PROPERTY QM900_LAUNCHER_${target})
  if(NOT made)
    string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    file(GENERATE OUTPUT ${launcher}
         CONTENT "#!/bin/sh\n# ${target} of this cross build, under the emulator.\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY QM900_LAUNCHER_${target} TRUE)
  endif()
  set(${out} ${launcher} PARENT_SCOPE)
endfunction()
