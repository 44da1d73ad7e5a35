# Read by the install scripts (cmake_install.cmake): writes the files that
# name their installed place, set up by cmake/QM900Install.cmake.

# DIR (relative: under the prefix) as a full path, at this install.
function(_qm900_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# qm900_install_time_file(SOURCE DESTINATION NAME CONFIGURE|COPY REPLACE|KEEP
#                         SYSCONFDIR LIBDIR)
# SYSCONFDIR and LIBDIR are CMAKE_INSTALL_SYSCONFDIR and CMAKE_INSTALL_LIBDIR
# of the build.
function(qm900_install_time_file source destination name how existing sysconfdir libdir)
  set(QM900_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  # As GNUInstallDirs has it: the configuration of /usr is in /etc.
  if(NOT IS_ABSOLUTE "${sysconfdir}" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(QM900_INSTALL_SYSCONFDIR "/${sysconfdir}")
  else()
    _qm900_full_dir(QM900_INSTALL_SYSCONFDIR "${sysconfdir}")
  endif()
  string(CONFIGURE "${destination}" destination @ONLY)
  _qm900_full_dir(dir "${destination}")
  _qm900_full_dir(full_libdir "${libdir}")
  file(RELATIVE_PATH QM900_INSTALL_LIBDIR_FROM_HERE "${dir}" "${full_libdir}")
  string(REGEX REPLACE "(.)/$" "\\1" QM900_INSTALL_LIBDIR_FROM_HERE "${QM900_INSTALL_LIBDIR_FROM_HERE}")
  if(QM900_INSTALL_LIBDIR_FROM_HERE STREQUAL "")
    set(QM900_INSTALL_LIBDIR_FROM_HERE .)
  endif()

  set(file "$ENV{DESTDIR}${dir}/${name}")
  if(existing STREQUAL "KEEP" AND EXISTS "${file}")
    message(STATUS "Keeping: ${file} (there already)")
    return()
  endif()
  message(STATUS "Installing: ${file}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
  if(how STREQUAL "CONFIGURE")
    set(mode @ONLY)
  else()
    set(mode COPYONLY)
  endif()
  configure_file("${source}" "${file}" ${mode}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # The record cmake --install keeps of what it installed (without DESTDIR,
  # as it lists its own files).
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}/${name}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
