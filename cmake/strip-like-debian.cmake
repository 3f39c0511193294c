# CPack runs this on the staged package before packing it: strips the program as Debian's dh_strip
# does, debugging symbols and the compilers' .comment and .note sections too (plain strip leaves
# .comment, and the C library's start files bring one even to a program compiled without it).
file(GLOB programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*)
foreach(program ${programs})
    execute_process(COMMAND ${CPACK_QUORIN_STRIP} --remove-section=.comment --remove-section=.note ${program}
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "strip failed on ${program}")
    endif()
endforeach()
