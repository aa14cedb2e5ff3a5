# What `cmake --install` puts in place for host developers, and the Debian package of the same
# (`make package`, CPack). Included from the top-level CMakeLists.txt after every target exists.
#
#   bin/       vanto-host, vanto-service, vanto-cipher
#   lib/       libVantoLogin.so (the plug-in), libVantoCommon.so, libHttpClient.so,
#              libVantoHostCore.so (the reference host core)
#   include/vanto/   the interfaces between a host and the plug-in (IAppCore.h, ...)
#   include/vanto/        the reference host core's headers
#   lib/cmake/VantoLogin/ find_package(VantoLogin): imported targets VantoLogin::HostCore,
#                         VantoLogin::Common, VantoLogin::Interfaces, VantoLogin::Plugin
#   lib/pkgconfig/vantologin.pc
#
# The layout is fixed (lib, not a multiarch directory): the programs and libraries find each
# other through the RPATH $ORIGIN/../lib, and the package files locate everything relative to
# themselves, so an installed tree can be moved as a whole.
include(CMakePackageConfigHelpers)

set(VANTO_INSTALL_BINDIR bin)
set(VANTO_INSTALL_LIBDIR lib)
set(VANTO_INSTALL_INCLUDEDIR include)
set(VANTO_INSTALL_CMAKEDIR ${VANTO_INSTALL_LIBDIR}/cmake/VantoLogin)

install(TARGETS VantoLogin HttpClient vanto_host_core
        LIBRARY DESTINATION ${VANTO_INSTALL_LIBDIR})
install(TARGETS vanto-host RUNTIME DESTINATION ${VANTO_INSTALL_BINDIR})
# libVantoCommon.so, vanto-service and vanto-cipher are installed by their own directories.

install(FILES
          ${PROJECT_SOURCE_DIR}/include/vanto/IAppCore.h
          ${PROJECT_SOURCE_DIR}/include/vanto/ILumoLogin.h
          ${PROJECT_SOURCE_DIR}/include/vanto/LumoFunction.h
        DESTINATION ${VANTO_INSTALL_INCLUDEDIR}/vanto)
install(FILES
          ${PROJECT_SOURCE_DIR}/include/vanto/ReferenceHostCore.h
          ${PROJECT_SOURCE_DIR}/include/vanto/EventManager.h
          ${PROJECT_SOURCE_DIR}/include/vanto/PluginLoader.h
          ${PROJECT_SOURCE_DIR}/include/vanto/PropertyStore.h
          ${PROJECT_SOURCE_DIR}/include/vanto/RecordingNetwork.h
          ${PROJECT_SOURCE_DIR}/include/vanto/SettingStore.h
          ${PROJECT_SOURCE_DIR}/include/vanto/SubscriberList.h
          ${PROJECT_SOURCE_DIR}/include/vanto/Utf8Text.h
        DESTINATION ${VANTO_INSTALL_INCLUDEDIR}/vanto)

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/VantoLoginConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/VantoLoginConfig.cmake
  INSTALL_DESTINATION ${VANTO_INSTALL_CMAKEDIR}
  PATH_VARS VANTO_INSTALL_INCLUDEDIR VANTO_INSTALL_LIBDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/VantoLoginConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
          ${PROJECT_BINARY_DIR}/package/VantoLoginConfig.cmake
          ${PROJECT_BINARY_DIR}/package/VantoLoginConfigVersion.cmake
        DESTINATION ${VANTO_INSTALL_CMAKEDIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/vantologin.pc.in
               ${PROJECT_BINARY_DIR}/package/vantologin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vantologin.pc
        DESTINATION ${VANTO_INSTALL_LIBDIR}/pkgconfig)

# ---- make package: one Debian package with all of the above, installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantologin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VantoLogin")
set(CPACK_PACKAGE_CONTACT "VantoLogin maintainers <vantologin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "log-in plug-in of a remote-access client, with its reference host core and tools")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The run-time libraries of Debian 12 that the programs and libraries link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libjsoncpp25, libcurl4, libnettle8, libstrophe0, libcpp-httplib0.11, libstdc++6, libc6")
include(CPack)
