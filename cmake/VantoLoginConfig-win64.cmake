# find_package(VantoLogin) for the Windows package (VantoLogin-VERSION-win64.zip), for hosts built
# with mingw-w64 (g++-mingw-w64-x86-64-posix): the C++ interfaces pass std::string, std::vector
# and std::function between the DLLs, which ties a host to the same libstdc++ (shipped in bin/).
# A host in C, or built by another compiler, takes VantoLogin::CommonC (the C face) instead.
#
#   VantoLogin::Interfaces  the headers between a host and the plug-in (include/vanto/...)
#   VantoLogin::Common      VantoCommon.dll, the host's common support library (LumoFunction)
#   VantoLogin::CommonC     the same library for a host in C (<vanto/vanto_c.h>, no C++)
#   VantoLogin::HostCore    VantoHostCore.dll, the reference host core; links the two above
#   VantoLogin::Plugin      VantoLogin.dll, loaded at run time (LoadLibraryW), not linked
#   VantoLogin_PLUGIN       the plug-in's path, for CPluginLoader::Load or LoadLibraryW
#   VantoLogin_BIN_DIR      bin/: the DLLs a host's program needs beside it (or on its PATH)
get_filename_component(_vanto_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(VantoLogin_INCLUDE_DIR "${_vanto_root}/include")
set(VantoLogin_LIBRARY_DIR "${_vanto_root}/lib")
set(VantoLogin_BIN_DIR "${_vanto_root}/bin")
set(VantoLogin_PLUGIN "${_vanto_root}/bin/VantoLogin.dll")

include(CMakeFindDependencyMacro)
find_dependency(Threads)

if(NOT TARGET VantoLogin::HostCore)
  add_library(VantoLogin::Interfaces INTERFACE IMPORTED)
  set_target_properties(VantoLogin::Interfaces PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VantoLogin_INCLUDE_DIR}"
    INTERFACE_COMPILE_FEATURES cxx_std_20)

  add_library(VantoLogin::Common SHARED IMPORTED)
  set_target_properties(VantoLogin::Common PROPERTIES
    IMPORTED_LOCATION "${VantoLogin_BIN_DIR}/VantoCommon.dll"
    IMPORTED_IMPLIB "${VantoLogin_LIBRARY_DIR}/libVantoCommon.dll.a"
    INTERFACE_LINK_LIBRARIES VantoLogin::Interfaces)

  # The same library for a host in C, or of another compiler: its C face alone
  # (<vanto/vanto_c.h>), with no C++ standard asked of the host.
  add_library(VantoLogin::CommonC SHARED IMPORTED)
  set_target_properties(VantoLogin::CommonC PROPERTIES
    IMPORTED_LOCATION "${VantoLogin_BIN_DIR}/VantoCommon.dll"
    IMPORTED_IMPLIB "${VantoLogin_LIBRARY_DIR}/libVantoCommon.dll.a"
    INTERFACE_INCLUDE_DIRECTORIES "${VantoLogin_INCLUDE_DIR}")

  add_library(VantoLogin::HostCore SHARED IMPORTED)
  set_target_properties(VantoLogin::HostCore PROPERTIES
    IMPORTED_LOCATION "${VantoLogin_BIN_DIR}/VantoHostCore.dll"
    IMPORTED_IMPLIB "${VantoLogin_LIBRARY_DIR}/libVantoHostCore.dll.a"
    INTERFACE_LINK_LIBRARIES "VantoLogin::Common;VantoLogin::Interfaces;Threads::Threads")

  add_library(VantoLogin::Plugin MODULE IMPORTED)
  set_target_properties(VantoLogin::Plugin PROPERTIES IMPORTED_LOCATION "${VantoLogin_PLUGIN}")
endif()
unset(_vanto_root)
