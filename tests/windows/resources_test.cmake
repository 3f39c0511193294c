# quorin.exe carries the main dialog's template, the icon group at 16, 32 and 48 pixels, and a
# manifest that declares it DPI aware. Reads the resources back with the resource compiler.
# Usage: cmake -DWINDRES=... -DPROGRAM=quorin.exe -P resources_test.cmake
execute_process(COMMAND ${WINDRES} -i ${PROGRAM} -O rc OUTPUT_VARIABLE resources RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "windres cannot read the resources of ${PROGRAM}")
endif()
# Template 102: 320 x 200 dialog units at (0, 0); WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME
# with DS_SETFONT | DS_FIXEDSYS; WS_EX_APPWINDOW; 8-point "MS Shell Dlg"; no controls.
set(expected_dialog "102 DIALOGEX 0, 0, 320, 200
STYLE 0x90c000c8
EXSTYLE 0x40000
CAPTION \"quorin\"
FONT 8, \"MS Shell Dlg\"
BEGIN
END")
string(FIND "${resources}" "${expected_dialog}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "no dialog template 102 as expected in:\n${resources}")
endif()
# Icon group 128 with three pictures: 16, 32 and 48 pixels square, 32 bits each.
string(FIND "${resources}" "128 14 /* RT_GROUP_ICON */" begin)
if(begin EQUAL -1)
    message(FATAL_ERROR "no icon group 128 in:\n${resources}")
endif()
string(SUBSTRING "${resources}" ${begin} -1 group)
string(FIND "${group}" "\nEND" end)
string(SUBSTRING "${group}" 0 ${end} group)
if(NOT group MATCHES "Has 3 elements")
    message(FATAL_ERROR "icon group 128 does not hold three pictures:\n${group}")
endif()
foreach(size "\\\\020\\\\020" "\\\\040\\\\040" "\\\\060\\\\060")
    if(NOT group MATCHES "\"${size}\\\\000\\\\000\", 1, 32,")
        message(FATAL_ERROR "icon group 128 lacks a picture ${size}:\n${group}")
    endif()
endforeach()
if(NOT resources MATCHES "RT_MANIFEST" OR NOT resources MATCHES "dpiAware[^>]*>true</dpiAware>")
    message(FATAL_ERROR "no manifest declaring quorin DPI aware in:\n${resources}")
endif()
