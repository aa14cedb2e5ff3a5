# The find_package(VantoLogin) files of both systems' packages, from one template
# (VantoLoginConfig.cmake.in), into ${PROJECT_BINARY_DIR}/package/: installed by Install.cmake
# on Linux, copied into the zip by scripts/windows-package on Windows. Every path in them is
# relative to the file itself, so a tree can be moved as a whole.
include(CMakePackageConfigHelpers)
if(WIN32)
  # The zip's layout: bin/ (the DLLs, the plug-in among them), include/, lib/ (import libraries).
  set(VANTO_CONFIG_WINDOWS TRUE)
  set(VANTO_CONFIG_INCLUDEDIR include)
  set(VANTO_CONFIG_LIBDIR lib)
  set(VANTO_CONFIG_BINDIR bin)
  set(VANTO_CONFIG_PKGLIBDIR bin)
  set(VANTO_CONFIG_PLUGIN_FILE VantoLogin.dll)
  set(VANTO_CONFIG_CMAKEDIR lib/cmake/VantoLogin)
else()
  set(VANTO_CONFIG_WINDOWS FALSE)
  set(VANTO_CONFIG_INCLUDEDIR ${VANTO_INSTALL_INCLUDEDIR})
  set(VANTO_CONFIG_LIBDIR ${VANTO_INSTALL_LIBDIR})
  set(VANTO_CONFIG_BINDIR ${VANTO_INSTALL_BINDIR})
  set(VANTO_CONFIG_PKGLIBDIR ${VANTO_INSTALL_PKGLIBDIR})
  set(VANTO_CONFIG_PLUGIN_FILE libVantoLogin.so)
  set(VANTO_CONFIG_CMAKEDIR ${VANTO_INSTALL_CMAKEDIR})
endif()
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/VantoLoginConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/VantoLoginConfig.cmake
  INSTALL_DESTINATION ${VANTO_CONFIG_CMAKEDIR}
  PATH_VARS VANTO_CONFIG_INCLUDEDIR VANTO_CONFIG_LIBDIR VANTO_CONFIG_BINDIR VANTO_CONFIG_PKGLIBDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/VantoLoginConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
