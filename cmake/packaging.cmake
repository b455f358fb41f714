# Debian package: cpack -G DEB in the build directory.  The runtime
# dependencies (C library, C++ runtime, zlib, libbz2) are read from the
# binary by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME talvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the talvane developers")
set(TALVANE_MAINTAINER "talvane maintainers <talvane@example.org>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")
set(CPACK_PACKAGE_CONTACT "${TALVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "builds ISO 9660 CD and DVD images from directory trees")
set(CPACK_PACKAGE_DESCRIPTION
"talvane makes the file system image of a CD or DVD from directory trees
on the host: an ISO 9660 file system with Rock Ridge entries (POSIX
attributes, long names, symbolic links, deep directories, transparent
compression), a Joliet hierarchy with Unicode names, and El Torito boot
records for no-emulation, floppy, hard disk and EFI boot images.
.
On request the same image carries a UDF bridge (also laid out for
DVD-Video players), an Apple HFS volume over the same files (a hybrid for
classic Macintosh, with an Apple partition map), an MBR that lets the
image boot from a USB stick under BIOS and UEFI, the boot labels and
blocks of Sun, Alpha, HPPA, MIPS, PReP and CHRP machines, a new session
appended to a multi-session disc, a jigdo template and .jigdo file, or a
stream image of standard input.  Graft points place host trees anywhere
in the image; exclude, hide and sort rules choose what goes where; UTF-8
host names give correct Joliet, UDF and HFS names; SOURCE_DATE_EPOCH
makes images reproducible byte for byte.
.
The program also answers to its former name, wendal.")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

# The package's changelog entry carries the release date of the manual page.
execute_process(COMMAND date -u -R -d "${TALVANE_DOC_DATE}" OUTPUT_VARIABLE CPACK_TALVANE_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "__pycache__")
include(CPack)
