# The Debian package that scripts/package builds with CPack from a Release build with Debian's
# compiler and linker flags: the program in /usr/bin, the desktop entry, the AppStream metadata,
# the hicolor icons and the manual page in /usr/share, the copyright file and the changelog in
# /usr/share/doc/quorin. dpkg-shlibdeps reads the libraries the program links and names their
# packages as dependencies. The desktop's own dpkg triggers refresh the icon cache, the menu and
# the manual's index, so the package needs no maintainer scripts.
set(CPACK_PACKAGE_NAME quorin)
set(CPACK_PACKAGE_VENDOR "The quorin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time audio spectrum analyser")
set(CPACK_PACKAGE_DESCRIPTION
    "quorin records the first audio input without pause and shows, in one fixed
window, the spectrum of the latest 50 ms block on a logarithmic frequency axis
from 10 Hz to 10 kHz, in volts, with a peak-hold trace and a marker and label
on the strongest frequency.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The quorin developers <quorin@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack names the build machine's architecture; a cross build for Linux makes a package for its
# target's, by Debian's name for the target's GNU triplet (aarch64-linux-gnu: arm64).
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
# quorin_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The program is stripped with the tool chain's own strip, which knows its target's format.
set(CPACK_QUORIN_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip-like-debian.cmake)
set(CPACK_GENERATOR DEB)
include(CPack)
