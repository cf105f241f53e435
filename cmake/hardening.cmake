# Release builds are hardened and shipped stripped, as a distribution builds them.

set(VKCH_RELEASE_CONFIG OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(VKCH_RELEASE_CONFIG ON)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # GCC adds libssp to the link for mingw only when the flag reaches the link too.
    add_compile_options(-fstack-protector-strong)
    add_link_options(-fstack-protector-strong)
    if(VKCH_RELEASE_CONFIG AND NOT VKCH_SANITIZE)
        # Fortify needs optimisation; a -O0 build would only warn about it.
        add_compile_definitions(_FORTIFY_SOURCE=2)
    endif()
    if(WIN32)
        add_link_options(LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va)
    else()
        # -fPIE on every target alike (not the PIC/PIE split of POSITION_INDEPENDENT_CODE):
        # all of them share one precompiled header, which must be built with the same flag.
        add_compile_options(-fPIE)
        add_link_options(-pie LINKER:-z,relro LINKER:-z,now)
    endif()
endif()

# Debug symbols go into <exe>.debug beside the stripped executable, which names it through
# a GNU debug link; debuggers on both systems follow that link.
option(VKCH_SPLIT_DEBUG "Strip release executables into a separate .debug file"
    ${VKCH_RELEASE_CONFIG})
if(VKCH_SPLIT_DEBUG AND VKCH_RELEASE_CONFIG)
    # Line tables and function names: enough for a backtrace, cheap to compile.
    add_compile_options(-g1)
endif()

# vk_split_debug(target): after each link, moves the target's symbols into its .debug file.
function(vk_split_debug target)
    if(NOT VKCH_SPLIT_DEBUG)
        return()
    endif()
    if(NOT CMAKE_OBJCOPY)
        message(FATAL_ERROR "VKCH_SPLIT_DEBUG needs objcopy")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}>
                $<TARGET_FILE_NAME:${target}>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-all --remove-section=.comment $<TARGET_FILE_NAME:${target}>
        COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
                $<TARGET_FILE_NAME:${target}>
        WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
        VERBATIM)
endfunction()
