# Shell function for the scripts that build quorin as a Debian package does. Source it; it
# defines a function only.

# debian_build_flags [ARCH]: prints, one a line, the CMake cache arguments that give a build the
# compiler and linker flags of a Debian package build for ARCH (Debian's name; this machine's
# without it): dpkg-buildflags' with every hardening feature (fortified functions, the strong stack
# protector, full RELRO with immediate binding), and the current folder mapped to "." in the
# debugging information and wherever the compiler writes a source path, so that the program holds
# no path of the build. CMake reads no CPPFLAGS, so they go before the compiler flags. A build
# type's own flags (Release: -O3) come after these and win.
debian_build_flags() {
    local cppflags cflags cxxflags ldflags
    local -x DEB_BUILD_MAINT_OPTIONS=hardening=+all
    [ $# -eq 0 ] || local -x DEB_HOST_ARCH=$1
    cppflags=$(dpkg-buildflags --get CPPFLAGS)
    cflags=$(dpkg-buildflags --get CFLAGS)
    cxxflags=$(dpkg-buildflags --get CXXFLAGS)
    ldflags=$(dpkg-buildflags --get LDFLAGS)
    printf '%s\n' "-DCMAKE_C_FLAGS=$cppflags $cflags" "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" \
        "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
}
