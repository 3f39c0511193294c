# The arm64 build (scripts/build-arm64) checked from this build under qemu's user-mode emulation
# (scripts/run-arm64): its frame tool against this build's, byte for byte, and its program end to
# end under a private X server and sound server. Registered when QUORIN_ARM64_BUILD names that
# build's folder; label arm64.
set(QUORIN_ARM64_BUILD "" CACHE PATH "The arm64 build's folder (scripts/build-arm64), for its tests under qemu")
if(NOT QUORIN_ARM64_BUILD)
    return()
endif()

add_test(NAME Arm64.FrameToolDrawsAsThisMachine COMMAND frame_tool_tests --gtest_filter=FrameToolOnArm64.*)
set_tests_properties(Arm64.FrameToolDrawsAsThisMachine PROPERTIES
                     LABELS arm64 ENVIRONMENT "QUORIN_ARM64_FRAME_TOOL=${QUORIN_ARM64_BUILD}/tools/quorin-frame")

add_test(NAME Arm64.EndToEnd COMMAND ${QUORIN_X_AND_SOUND} $<TARGET_FILE:e2e_tests> --gtest_filter=EndToEndArm64.*)
set_tests_properties(Arm64.EndToEnd PROPERTIES LABELS arm64 TIMEOUT 300 RUN_SERIAL ON
                     ENVIRONMENT "QUORIN_ARM64_PROGRAM=${QUORIN_ARM64_BUILD}/app/quorin")
