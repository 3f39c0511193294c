# quorin.exe of the Windows build (scripts/build-windows) end to end under Wine: host test programs
# driving the real program, one CTest test per case, each with an X server, a sound server (but
# for the case without sound) and the Wine prefix of scripts/with-wine (one per run when
# WINEPREFIX names a prefix already made, as scripts/test does). Registered when
# QUORIN_WINDOWS_PROGRAM names the program; label wine.
set(QUORIN_WINDOWS_PROGRAM "" CACHE FILEPATH "quorin.exe of the Windows build, for the tests under Wine")
add_executable(wine_e2e_tests windows/wine_e2e_test.cpp)
target_link_libraries(wine_e2e_tests PRIVATE quorin_analysis quorin_test_support X11::X11 GTest::gtest
                                             GTest::gtest_main)
if(QUORIN_WINDOWS_PROGRAM)
    # The cases that read the client area run under openbox: with a window manager, Wine's X window
    # is the dialog's client area. The others run without one, Wine drawing the frame (--unmanaged).
    set(wm ${PROJECT_SOURCE_DIR}/scripts/with-window-manager openbox)
    function(quorin_add_wine_e2e_test case servers wine)
        add_test(NAME Wine.${case} COMMAND ${servers} ${PROJECT_SOURCE_DIR}/scripts/with-wine ${wine}
                                           $<TARGET_FILE:wine_e2e_tests> --gtest_filter=${case})
        set_tests_properties(Wine.${case} PROPERTIES LABELS wine TIMEOUT 180 RUN_SERIAL ON
                                                     ENVIRONMENT "QUORIN_WINDOWS_PROGRAM=${QUORIN_WINDOWS_PROGRAM}")
    endfunction()
    quorin_add_wine_e2e_test(WineEndToEnd.ToneShowsMarkerAndDecadeLinesAndWritesTheDiagnosticLine
                             "${QUORIN_X_AND_SOUND};${wm}" "--dpi;96")
    quorin_add_wine_e2e_test(WineEndToEnd.At144DpiTheDialogAndTheAnalysisGrowWithTheDialogUnits
                             "${QUORIN_X_AND_SOUND};${wm}" "--dpi;144")
    quorin_add_wine_e2e_test(WineEndToEnd.At192DpiTheLabelsAreWhole "${QUORIN_X_AND_SOUND};${wm}" "--dpi;192")
    quorin_add_wine_e2e_test(WineEndToEnd.F1ShowsHelpFailureTitledWithTheProgramName
                             "${QUORIN_X_AND_SOUND}" "--dpi;96;--unmanaged")
    foreach(way Escape Return AltF4)
        quorin_add_wine_e2e_test(Ways/WineCloseTest.EndsTheProgramPromptlyWithStatusZero/${way}
                                 "${QUORIN_X_AND_SOUND}" "--dpi;96;--unmanaged")
    endforeach()
    quorin_add_wine_e2e_test(WineEndToEndNoSound.WindowStaysBlankAndCloses "${QUORIN_XVFB};${wm}" "--dpi;96")
    quorin_add_wine_e2e_test(WineEndToEndHungServer.ClosesAtOnceWhileTheInputWaitsForTheServer
                             "${QUORIN_XVFB}" "--dpi;96;--unmanaged")
    set_tests_properties(Wine.WineEndToEndNoSound.WindowStaysBlankAndCloses PROPERTIES ENVIRONMENT
        "QUORIN_WINDOWS_PROGRAM=${QUORIN_WINDOWS_PROGRAM};PULSE_SERVER=unix:/nonexistent/quorin-no-server.sock")
endif()
