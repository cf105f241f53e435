# Cross build for 64-bit Windows with the posix-threads variant of mingw-w64 (Debian packages).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# /usr/include must never reach the mingw include path (it would pull in glibc headers), so
# Boost and nlohmann-json are seen through a private prefix of symlinks in the build tree.
set(VKCH_CROSS_PREFIX "${CMAKE_BINARY_DIR}/cross-prefix")
file(MAKE_DIRECTORY "${VKCH_CROSS_PREFIX}/include" "${VKCH_CROSS_PREFIX}/share/cmake")
foreach(dir boost nlohmann)
    if(NOT EXISTS "${VKCH_CROSS_PREFIX}/include/${dir}")
        file(CREATE_LINK "/usr/include/${dir}" "${VKCH_CROSS_PREFIX}/include/${dir}" SYMBOLIC)
    endif()
endforeach()
if(NOT EXISTS "${VKCH_CROSS_PREFIX}/share/cmake/nlohmann_json")
    file(CREATE_LINK "/usr/share/cmake/nlohmann_json" "${VKCH_CROSS_PREFIX}/share/cmake/nlohmann_json" SYMBOLIC)
endif()

# Libraries Debian has no mingw-w64 build of (libnghttp2) are cross-built into this prefix by
# scripts/install-deps.sh, once per machine.
set(VKCH_MINGW_PREFIX "/opt/vkch-mingw-w64" CACHE PATH "Prefix of the cross-built libraries")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${VKCH_CROSS_PREFIX}" "${VKCH_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)
set(BOOST_INCLUDEDIR "${VKCH_CROSS_PREFIX}/include")

set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" WINEDEBUG=-all wine)
