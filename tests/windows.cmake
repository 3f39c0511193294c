# The Windows build's tests: the portable unit tests, cross-built and run under Wine
# (scripts/with-wine), one CTest test per program (listing a program's cases under Wine would
# start Wine once per case). The end-to-end tests of quorin.exe under Wine are host programs; they
# live with the Linux build (QUORIN_WINDOWS_PROGRAM).

# GoogleTest from Debian's sources (googletest), built with the cross compiler. Its sources do
# not meet our warning flags.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)

# The import table: only DLLs that every Windows 10 and 11 has.
add_test(NAME Windows.ImportsOnlySystemDlls
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:quorin>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/windows_imports_test.cmake)

# The dialog template, the icon group and the manifest, read back from quorin.exe.
add_test(NAME Windows.ResourcesHoldTheDialogTemplateIconAndManifest
         COMMAND ${CMAKE_COMMAND} -DWINDRES=${CMAKE_RC_COMPILER} -DPROGRAM=$<TARGET_FILE:quorin>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/windows_resources_test.cmake)

function(quorin_add_wine_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} gtest gtest_main)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-wine wine $<TARGET_FILE:${name}>)
    # Tests sharing one prefix (WINEPREFIX set) must not run together: each stops the prefix's Wine
    # processes when it ends.
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 RUN_SERIAL ON)
    # M_PI, which glibc defines by default and the Windows headers only on request.
    target_compile_definitions(${name} PRIVATE _USE_MATH_DEFINES)
endfunction()

quorin_add_wine_test(analysis_tests SOURCES analysis_test.cpp LIBS quorin_analysis)
quorin_add_wine_test(fast_analysis_tests SOURCES fast_analysis_test.cpp support/allocation_count.cpp LIBS quorin_analysis)
quorin_add_wine_test(display_tests SOURCES display_test.cpp support/debug_output_capture_win32.cpp LIBS quorin_display)
quorin_add_wine_test(capture_tests SOURCES capture_test.cpp fake_wave_input.cpp LIBS quorin_capture_engine)

# The capture engine with the real winmm wave input, against a private sound server (Wine's
# PulseAudio driver serves waveIn device 0) whose pipe source a host tool feeds with a tone; and
# with no sound server at all. The feeder is built for and run on the build machine.
set(QUORIN_FEED_TONE ${CMAKE_CURRENT_BINARY_DIR}/quorin_feed_tone)
add_custom_command(
    OUTPUT ${QUORIN_FEED_TONE}
    COMMAND ${QUORIN_HOST_CXX} -std=c++20 -O2 -pthread -I${PROJECT_SOURCE_DIR} -o ${QUORIN_FEED_TONE}
            ${CMAKE_CURRENT_SOURCE_DIR}/support/feed_tone.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/tone.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/support/tone_feeder.cpp
    DEPENDS support/feed_tone.cpp support/tone.cpp support/tone_feeder.cpp support/tone_feeder.h
    COMMENT "Building the tone feeder for the build machine")
add_custom_target(quorin_feed_tone_tool ALL DEPENDS ${QUORIN_FEED_TONE})

add_executable(wave_input_winmm_tests wave_input_winmm_test.cpp support/tone.cpp)
target_link_libraries(wave_input_winmm_tests PRIVATE quorin_capture gtest gtest_main)
add_test(NAME wave_input_winmm_tests
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-sound-server ${QUORIN_FEED_TONE} 1000 12000
                 ${PROJECT_SOURCE_DIR}/scripts/with-wine wine $<TARGET_FILE:wave_input_winmm_tests>
                 --gtest_filter=-CaptureNoServerTest.*)
add_test(NAME wave_input_winmm_tests.NoServer
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-wine wine $<TARGET_FILE:wave_input_winmm_tests>
                 --gtest_filter=CaptureNoServerTest.*)
# A server address where none listens: the test must not find a sound server of the machine's.
set_tests_properties(wave_input_winmm_tests.NoServer PROPERTIES
                     ENVIRONMENT "PULSE_SERVER=unix:/nonexistent/quorin-no-server.sock")
set_tests_properties(wave_input_winmm_tests wave_input_winmm_tests.NoServer PROPERTIES TIMEOUT 300 RUN_SERIAL ON)
