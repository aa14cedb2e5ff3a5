# Cross-compiling for 64-bit Windows with Debian's mingw-w64. The -posix compilers, because the
# plain ones have no std::thread (the win32 threading model of libstdc++).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${VANTO_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VANTO_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Libraries and headers come only from the cross root (and the dependency cache the build names
# in CMAKE_PREFIX_PATH), never from the Linux system.
set(CMAKE_FIND_ROOT_PATH /usr/${VANTO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Windows builds of JsonCpp, nettle, libcurl and googletest (scripts/windows-deps) are one
# more root. Read from the environment too: try_compile projects don't see the cache.
if(NOT VANTO_WINDOWS_DEPS AND DEFINED ENV{VANTO_WINDOWS_DEPS})
  set(VANTO_WINDOWS_DEPS $ENV{VANTO_WINDOWS_DEPS})
endif()
if(VANTO_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VANTO_WINDOWS_DEPS})
  set(ENV{VANTO_WINDOWS_DEPS} ${VANTO_WINDOWS_DEPS})
endif()

# Test programs run under Wine, in the project's tree (the Windows package carries this file
# too, for hosts, without the project's scripts).
get_filename_component(_vanto_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
if(EXISTS ${_vanto_root}/scripts/wine-run)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_vanto_root}/scripts/wine-run)
endif()
