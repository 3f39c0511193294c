# Cross build for 64-bit ARM Linux (Raspberry Pi OS and other Debian arm64 systems) with Debian's
# cross compiler, g++-aarch64-linux-gnu, against Debian's own arm64 libraries installed beside the
# build machine's through multiarch (dpkg --add-architecture arm64; scripts/install-deps): their
# headers in /usr/include, their libraries in /usr/lib/aarch64-linux-gnu, their pkg-config files
# read by the arm64 pkg-config wrapper.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")

# The build's own tools (the icon drawer) and its tests run under qemu's user-mode emulation.
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/run-arm64 ABSOLUTE)
