# Run by cpack before the Debian package is made: adds the package's
# changelog.Debian.gz to the staged tree.
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT IS_DIRECTORY "${doc}")
  return()
endif()
file(WRITE "${doc}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Package made from the ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION} tree with cpack.

 -- ${CPACK_PACKAGE_CONTACT}  ${CPACK_TALVANE_CHANGELOG_DATE}
")
execute_process(COMMAND gzip -9nf "${doc}/changelog.Debian" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot compress ${doc}/changelog.Debian")
endif()
