# Run by cpack before each package: writes the executables' .debug files, as one archive,
# beside the packages (once per build of them).
set(out "${CPACK_OUTPUT_FILE_PREFIX}/${CPACK_VKCH_SYMBOLS}")
list(GET CPACK_VKCH_DEBUG_FILES 0 first)
if(NOT EXISTS "${out}" OR "${CPACK_VKCH_DEBUG_DIR}/${first}" IS_NEWER_THAN "${out}")
    file(MAKE_DIRECTORY "${CPACK_OUTPUT_FILE_PREFIX}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cJf "${out}" ${CPACK_VKCH_DEBUG_FILES}
        WORKING_DIRECTORY "${CPACK_VKCH_DEBUG_DIR}"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot write ${out}")
    endif()
endif()
