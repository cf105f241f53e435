# Run by cpack before each package: writes the program's .debug file, archived, beside the
# packages (once per build of it).
set(out "${CPACK_OUTPUT_FILE_PREFIX}/${CPACK_VKCH_SYMBOLS}")
if(NOT EXISTS "${out}" OR "${CPACK_VKCH_DEBUG_DIR}/${CPACK_VKCH_DEBUG_FILES}" IS_NEWER_THAN "${out}")
    file(MAKE_DIRECTORY "${CPACK_OUTPUT_FILE_PREFIX}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cJf "${out}" ${CPACK_VKCH_DEBUG_FILES}
        WORKING_DIRECTORY "${CPACK_VKCH_DEBUG_DIR}"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot write ${out}")
    endif()
endif()
