# The libraries of the Windows build, from the cache that scripts/windows-deps fills
# (VANTO_WINDOWS_DEPS), under the names the pkg-config look-ups give them on Linux, so that
# every CMakeLists.txt links the same targets on both.
if(NOT VANTO_WINDOWS_DEPS)
  message(FATAL_ERROR "VANTO_WINDOWS_DEPS: the folder of scripts/windows-deps' prefix")
endif()
list(APPEND CMAKE_PREFIX_PATH ${VANTO_WINDOWS_DEPS})

find_package(jsoncpp CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)
# nettle is a DLL of its own (libnettle-8.dll), linked through its import library, so that a user
# can put in another build of it as the LGPL allows.
find_library(VANTO_NETTLE_IMPORT_LIBRARY NAMES libnettle.dll.a PATHS ${VANTO_WINDOWS_DEPS}/lib
             NO_DEFAULT_PATH REQUIRED)

function(vanto_windows_dep name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES ${ARGN})
endfunction()
vanto_windows_dep(PkgConfig::JSONCPP INTERFACE_LINK_LIBRARIES jsoncpp_lib)
vanto_windows_dep(PkgConfig::CURL INTERFACE_LINK_LIBRARIES CURL::libcurl)
vanto_windows_dep(PkgConfig::NETTLE INTERFACE_LINK_LIBRARIES ${VANTO_NETTLE_IMPORT_LIBRARY}
                  INTERFACE_INCLUDE_DIRECTORIES ${VANTO_WINDOWS_DEPS}/include)

# The mingw runtime DLLs that the programs and libraries need beside them (bin/ of the build
# and of the package): the C++ library, the unwinder and the POSIX threads of the -posix
# compilers. One shared C++ runtime for all, since C++ objects (std::string, std::vector,
# std::function) cross between the DLLs.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE VANTO_LIBSTDCXX_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                OUTPUT_VARIABLE VANTO_LIBGCC_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(VANTO_WINPTHREAD_DLL libwinpthread-1.dll
          PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(VANTO_WINDOWS_RUNTIME_DLLS
    ${VANTO_LIBSTDCXX_DLL} ${VANTO_LIBGCC_DLL} ${VANTO_WINPTHREAD_DLL}
    ${VANTO_WINDOWS_DEPS}/bin/libjsoncpp.dll ${VANTO_WINDOWS_DEPS}/bin/libcurl.dll
    ${VANTO_WINDOWS_DEPS}/bin/libnettle-8.dll)
foreach(dll IN LISTS VANTO_WINDOWS_RUNTIME_DLLS)
  if(NOT EXISTS ${dll})
    message(FATAL_ERROR "missing runtime DLL: ${dll}")
  endif()
  file(COPY ${dll} DESTINATION ${CMAKE_BINARY_DIR}/bin)
endforeach()
