# Shell function for the scripts that build quorin as a Debian package does. Source it; it
# defines a function only.

# debian_build_flags: prints, one a line, the CMake cache arguments that give a build the
# compiler and linker flags of a Debian package build: dpkg-buildflags' with every hardening
# feature (fortified functions, the strong stack protector, full RELRO with immediate binding).
# CMake reads no CPPFLAGS, so they go before the compiler flags. A build type's own flags (Release:
# -O3) come after these and win.
debian_build_flags() {
    local cppflags cflags cxxflags ldflags
    cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
    cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)
    cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
    ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
    printf '%s\n' "-DCMAKE_C_FLAGS=$cppflags $cflags" "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" \
        "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
}
