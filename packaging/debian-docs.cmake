# CPack pre-build script (Debian packages): puts the copyright file and a
# changelog into /usr/share/doc/<package>/ of every package's staging tree,
# where Debian policy wants them; a plain cmake --install leaves them out.
find_program(GZIP gzip REQUIRED)
# Now, or SOURCE_DATE_EPOCH when set (string(TIMESTAMP) honours it).
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(entry IN LISTS CPACK_QM900_DOC_PACKAGES)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  set(doc "${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  configure_file("${CPACK_QM900_PACKAGING_DIR}/debian/copyright" "${doc}/copyright" COPYONLY)
  file(WRITE "${doc}/changelog.Debian"
"${package} (${CPACK_QM900_DEBIAN_VERSION}) unstable; urgency=medium

  * Built from the QM900 source tree with CPack.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
  # -n: no name or time stamp in the archive, as Debian's tools compress.
  execute_process(COMMAND "${GZIP}" -9nf "${doc}/changelog.Debian" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip of ${doc}/changelog.Debian failed")
  endif()
endforeach()
