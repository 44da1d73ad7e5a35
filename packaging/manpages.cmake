# Man pages of the installed programs, made at build time by help2man from
# each program's --help, so that they say what this build's programs say.
# Included by packaging.cmake, when every program's target is known.
if(NOT UNIX OR APPLE)
  return()
endif()
find_program(QM900_HELP2MAN help2man)
find_program(QM900_GZIP gzip)
if(NOT QM900_HELP2MAN OR NOT QM900_GZIP)
  message(STATUS "help2man or gzip not found: no man pages (Debian: help2man)")
  return()
endif()
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "Cross build without CMAKE_CROSSCOMPILING_EMULATOR: no man pages (the programs cannot run here)")
  return()
endif()

# Program, the Debian package's component, the NAME line.
set(QM900_MANPAGES
  "qm900|tools|command-line tool for QM-900 UHF RFID readers"
  "qm900-sim|tools|emulator of QM-900 UHF RFID readers, serial and USB HID, with tags"
  "qm900-gateway|tools|publishes the tag events of a site's QM-900 readers to an MQTT broker"
  "QMDemo|demo|operator's window for QM-900 UHF RFID readers")
set(pages "")
foreach(entry IN LISTS QM900_MANPAGES)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 component)
  list(GET entry 2 name)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  # help2man runs the command through the shell: the emulator and the
  # program are one word to it. --version-string: qm900-sim's --version is
  # an option of the emulated reader, and qm900 has none. The demo answers
  # --help before it needs a display.
  string(JOIN " " run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${program}>)
  # packaging/PROGRAM.h2m: sections of its own (FILES, SEE ALSO, ...).
  set(include ${CMAKE_CURRENT_LIST_DIR}/${program}.h2m)
  set(include_option "")
  set(include_depends "")
  if(EXISTS ${include})
    set(include_option --include=${include})
    set(include_depends ${include})
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${QM900_HELP2MAN} --no-info --version-string=${PROJECT_VERSION} --name=${name}
            ${include_option} --output=${page} ${run}
    # -n: no name or time stamp in the archive, as Debian's tools compress.
    COMMAND ${QM900_GZIP} -9nf ${page}
    DEPENDS ${program} ${include_depends}
    COMMENT "Man page of ${program}"
    VERBATIM)
  list(APPEND pages ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(manpages ALL DEPENDS ${pages})
