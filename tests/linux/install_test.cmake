# Installs the build in BUILD_DIR into a scratch prefix and checks that a desktop finds quorin
# there: the program, its desktop entry, and the icon in the three hicolor sizes, each a PNG of
# its own size. Run as: cmake -DBUILD_DIR=... -DPREFIX=... -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

if(NOT EXISTS ${PREFIX}/bin/quorin OR IS_DIRECTORY ${PREFIX}/bin/quorin)
    message(FATAL_ERROR "no program at ${PREFIX}/bin/quorin")
endif()
file(STRINGS ${PREFIX}/share/applications/quorin.desktop entry)
foreach(line "Exec=quorin" "Icon=quorin" "Type=Application")
    if(NOT line IN_LIST entry)
        message(FATAL_ERROR "quorin.desktop lacks ${line}")
    endif()
endforeach()

foreach(size 16 32 48)
    set(icon ${PREFIX}/share/icons/hicolor/${size}x${size}/apps/quorin.png)
    if(NOT EXISTS ${icon})
        message(FATAL_ERROR "no icon ${icon}")
    endif()
    # PNG signature, then the IHDR chunk: width and height as 32-bit big-endian numbers, 8-bit
    # depth, colour type 6 (RGBA).
    file(READ ${icon} header LIMIT 26 HEX)
    string(SUBSTRING ${header} 0 16 signature)
    string(SUBSTRING ${header} 32 16 size_hex)
    string(SUBSTRING ${header} 48 4 format_hex)
    math(EXPR expected_size "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(REPLACE "0x" "" expected_size ${expected_size})
    string(LENGTH ${expected_size} digits)
    math(EXPR padding "8 - ${digits}")
    string(REPEAT "0" ${padding} zeros)
    set(expected_size "${zeros}${expected_size}")
    if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT size_hex STREQUAL "${expected_size}${expected_size}"
       OR NOT format_hex STREQUAL "0806")
        message(FATAL_ERROR "${icon} is not a ${size} x ${size} RGBA PNG: ${header}")
    endif()
endforeach()
