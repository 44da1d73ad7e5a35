# What gets installed besides the programs and the library, and how CPack
# turns it into packages: Debian packages on Linux (cpack -G DEB in build/),
# one zip per architecture in the Windows cross builds (cpack -G ZIP in
# build-win32/, build-win64/). Included last by the top-level CMakeLists, when
# every install rule is known.
#
# Components, one Debian package each:
#   runtime      libqm900-1      libQM900.so.1 and the udev rule
#   development  libqm900-dev    headers, libQM900.so, CMake package, qm900.pc
#   tools        qm900-tools     qm900, qm900-sim, qm900-gateway with its unit
#                                and its configuration (a conffile)
#   demo         qm900-demo      QMDemo
#   python       python3-qm900   the Python package (pure Python)
# The programs' man pages (manpages.cmake) go with their packages.
# The Windows zip holds runtime, development, tools and a README.

# The address is a placeholder (.invalid never resolves): set the real one
# for packages that leave the house.
set(QM900_PACKAGE_MAINTAINER "QM900 developers <dev@qm900.invalid>" CACHE STRING
    "Maintainer named in the Debian packages")

if(UNIX AND NOT APPLE)
  # lib/udev/rules.d under the prefix: udev reads /usr/lib/udev/rules.d and
  # /usr/local/lib/udev/rules.d.
  set(QM900_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
      "Where the udev rule goes (relative: under the install prefix)")
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/60-qm900.rules
          DESTINATION ${QM900_UDEV_RULES_DIR} COMPONENT runtime)
endif()

# The Python package's install rules are in python/CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)

if(WIN32)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/README-windows.txt DESTINATION . RENAME README.txt
          COMPONENT docs)
endif()

# ---- CPack ---------------------------------------------------------------------
set(CPACK_PACKAGE_NAME qm900)
set(CPACK_PACKAGE_VENDOR "QM900 developers")
set(CPACK_PACKAGE_CONTACT "${QM900_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)

# Descriptions: the first line is the synopsis; CPack indents the rest.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"library for QM-900 UHF RFID readers
libQM900 talks to QM-900 UHF RFID readers: the serial models on a serial
port or USB serial adapter, and the USB HID model. It offers the reader's
parameters, EPC Gen2 and ISO 18000-6B tag operations and the reader's DES
ciphers through 42 flat C functions, and reader handles (several readers in
one process, tag reads as records, continuous reading with arrive and depart
events).

This package also holds the udev rule that gives the USB HID reader to the
user at the seat and to the group plugdev.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"development files for libQM900 (QM-900 UHF RFID readers)
Headers (qm900.h, the 42 C functions; qm900_reader.h, reader handles;
qm900.hpp, a C++17 wrapper), the link library, a CMake package
(find_package(QM900), target QM900::QM900) and the pkg-config file qm900.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"command-line tools for QM-900 UHF RFID readers
qm900 reads and sets a reader's parameters, runs inventories and watches,
reads and writes tag memory, lists ports and, with qm900 doctor, explains
why a reader cannot be reached. qm900-sim emulates a serial and a USB HID
reader with tags. qm900-gateway publishes the tag events of a site's readers
to an MQTT broker; a systemd unit runs it as a service.")
set(CPACK_DEBIAN_DEMO_DESCRIPTION
"operator's window for QM-900 UHF RFID readers
QMDemo (Qt 6) opens a serial or USB HID reader, shows and sets its
parameters, and runs Gen2 and ISO 18000-6B inventories and tag operations.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"Python interface to QM-900 UHF RFID readers
The qm900 package reaches libQM900 through ctypes: qm900.raw has the 42 C
functions one to one, qm900.Reader is a Pythonic reader object.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_DEMO_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_COMPONENTS_ALL runtime development tools docs)
  set(CPACK_PACKAGE_FILE_NAME QM900-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # Install into the staging tree with DESTDIR and the real prefix, so that
  # files naming their prefix (qm900.pc, the systemd unit) say /usr.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QM900_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  if(CMAKE_CROSSCOMPILING)
    # The target's Debian name (arm64, armhf), not the host's that CPack
    # would ask dpkg for.
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT deb_arch)
      message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE} (Debian: dpkg-dev)")
    endif()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # dpkg-shlibdeps runs in each package's staging tree; libQM900.so.1 of the
  # tools and the demo is in the runtime package's tree beside it. The
  # dependency on that package comes from the component dependencies.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

  set(components runtime development)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqm900-${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # ldconfig by trigger; the scripts re-trigger hidraw nodes for the udev rule.
  set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
      ${debian}/libqm900-1/triggers ${debian}/libqm900-1/postinst ${debian}/libqm900-1/postrm)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqm900-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  if(TARGET qm900)
    list(APPEND components tools)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qm900-tools)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  endif()
  if(TARGET qm900 AND TARGET qm900-gateway)
    # The gateway's configuration is the admin's: dpkg keeps their edits on
    # upgrade and removes it only on purge. Installing neither enables nor
    # starts the service (no maintainer script calls systemctl): a gateway
    # waits for a configuration of the site's readers and broker.
    set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${debian}/qm900-tools/conffiles)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
  if(TARGET QMDemo)
    list(APPEND components demo)
    set(CPACK_DEBIAN_DEMO_PACKAGE_NAME qm900-demo)
    set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION utils)
  endif()
  list(APPEND components python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qm900)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
  # Byte code compiled at install and removed before removal, as dh_python3's
  # scripts do; without that, Python's own __pycache__ would stay behind.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${debian}/python3-qm900/postinst ${debian}/python3-qm900/prerm)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_COMPONENTS_ALL ${components})

  # Every package carries /usr/share/doc/<package>/copyright and a changelog.
  set(QM900_DEBIAN_DOC_PACKAGES "")
  foreach(c IN LISTS components)
    string(TOUPPER ${c} C)
    list(APPEND QM900_DEBIAN_DOC_PACKAGES "${c}=${CPACK_DEBIAN_${C}_PACKAGE_NAME}")
  endforeach()
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-docs.cmake)
  set(CPACK_QM900_DOC_PACKAGES "${QM900_DEBIAN_DOC_PACKAGES}")
  set(CPACK_QM900_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
  set(CPACK_QM900_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
endif()

include(CPack)
