# What `cmake --install` puts in place for host developers; the Debian packages of `make
# package` (debian/) split the same tree by use. Included from the top-level CMakeLists.txt
# after every target exists. With LIBDIR the multiarch library directory (lib/x86_64-linux-gnu
# under /usr, lib under any other prefix):
#
#   bin/                 vanto-host, vanto-service, vanto-cipher
#   LIBDIR/              libVantoHostCore.so.1 (the reference host core) and libVantoCommon.so.1
#                        (the host's common support library): the libraries hosts link against,
#                        with their .so development links
#   LIBDIR/vantologin/   libVantoLogin.so (the plug-in) and libHttpClient.so.1, the host's HTTP
#                        client library; private, found through RUNPATH
#   include/vanto/       the public headers: the interfaces between a host and the plug-in
#                        (IAppCore.h, ...), the common library's C face (vanto_c.h), the
#                        plug-in's last outcome record (vanto_outcome.h) and the
#                        reference host core's (ReferenceHostCore.h, ...)
#   LIBDIR/cmake/VantoLogin/  find_package(VantoLogin): imported targets VantoLogin::HostCore,
#                        VantoLogin::Common, VantoLogin::CommonC, VantoLogin::Interfaces,
#                        VantoLogin::Plugin
#   LIBDIR/pkgconfig/vantologin.pc
#   share/vantologin/    the data folder of a packaged build (VANTO_PACKAGED): Data/nas.cache
#   share/man/man1/      the manual pages of the three programs (docs/man/)
#   share/doc/VantoLogin/  README.md, host-integration.md, protocol.md, operating.md and
#                        examples/ (the example hosts); the Debian packages carry
#                        them in each package's own doc folder instead (debian/*.docs)
#
# Every RUNPATH is relative ($ORIGIN), and the CMake package locates everything relative to
# itself, so an installed tree can be moved as a whole (and a package unpacked anywhere works).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A distribution package's build: the installed cache file's default folder is the package's
# data folder rather than the program's directory (/usr/bin is no place for data), and the
# pkg-config file names the prefix outright, as the distribution's tools expect.
option(VANTO_PACKAGED "Build for a distribution package (debian/rules sets it)" OFF)

if(NOT CMAKE_INSTALL_BINDIR STREQUAL "bin")
  message(FATAL_ERROR "CMAKE_INSTALL_BINDIR must be bin: the programs' RUNPATHs and "
                      "vanto-host's look-up of the plug-in count from there")
endif()
foreach(dir BINDIR LIBDIR INCLUDEDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the prefix (the installed "
                        "tree finds itself through relative paths): ${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

set(VANTO_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
set(VANTO_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(VANTO_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/vantologin)
set(VANTO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(VANTO_INSTALL_PKGDATADIR ${CMAKE_INSTALL_DATADIR}/vantologin)
set(VANTO_INSTALL_CMAKEDIR ${VANTO_INSTALL_LIBDIR}/cmake/VantoLogin)

# The ways between the installed folders, for RUNPATHs and the programs' own look-ups.
file(RELATIVE_PATH VANTO_BIN_TO_LIB /${VANTO_INSTALL_BINDIR} /${VANTO_INSTALL_LIBDIR})
file(RELATIVE_PATH VANTO_BIN_TO_PKGLIB /${VANTO_INSTALL_BINDIR} /${VANTO_INSTALL_PKGLIBDIR})
file(RELATIVE_PATH VANTO_PKGLIB_TO_LIB /${VANTO_INSTALL_PKGLIBDIR} /${VANTO_INSTALL_LIBDIR})
file(RELATIVE_PATH VANTO_LIB_TO_PKGDATA /${VANTO_INSTALL_LIBDIR} /${VANTO_INSTALL_PKGDATADIR})

# The libraries are versioned: the two that hosts link against, and libHttpClient, which stays
# in the private folder (its name is too generic for the system's library path) but may be
# linked by a host program of this tree (vanto-host) as well as by the plug-in: the packages'
# dependencies on it need its version. The plug-in itself is loaded by its file name.
foreach(lib VantoCommon vanto_host_core HttpClient)
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION}
                                          SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()

# RUNPATHs of the installed files (the build tree keeps CMAKE_BUILD_RPATH). A library's own
# RUNPATH matters beside the program's: the dynamic loader does not use a program's RUNPATH
# for the dependencies of its libraries.
set_target_properties(vanto-service vanto-cipher PROPERTIES
  INSTALL_RPATH "$ORIGIN/${VANTO_BIN_TO_LIB}")
set_target_properties(vanto-host PROPERTIES
  INSTALL_RPATH "$ORIGIN/${VANTO_BIN_TO_LIB};$ORIGIN/${VANTO_BIN_TO_PKGLIB}")
set_target_properties(VantoLogin PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/${VANTO_PKGLIB_TO_LIB}")
set_target_properties(HttpClient PROPERTIES INSTALL_RPATH "$ORIGIN/${VANTO_PKGLIB_TO_LIB}")
set_target_properties(vanto_host_core PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(VantoCommon PROPERTIES INSTALL_RPATH "")

# vanto-host's default plug-in, besides the build tree's layout.
target_compile_definitions(vanto-host PRIVATE
  VANTO_PLUGIN_FROM_BINDIR="${VANTO_BIN_TO_PKGLIB}/libVantoLogin.so")
if(VANTO_PACKAGED)
  target_compile_definitions(VantoCommon PRIVATE
    VANTO_APP_DIRECTORY_FROM_LIBDIR="${VANTO_LIB_TO_PKGDATA}")
endif()

install(TARGETS VantoCommon vanto_host_core
        LIBRARY DESTINATION ${VANTO_INSTALL_LIBDIR})
install(TARGETS VantoLogin HttpClient LIBRARY DESTINATION ${VANTO_INSTALL_PKGLIBDIR}
        NAMELINK_SKIP)
install(TARGETS vanto-host RUNTIME DESTINATION ${VANTO_INSTALL_BINDIR})
# vanto-service and vanto-cipher are installed by their own directories, to bin/.

install(FILES
          ${PROJECT_SOURCE_DIR}/include/vanto/IAppCore.h
          ${PROJECT_SOURCE_DIR}/include/vanto/ILumoLogin.h
          ${PROJECT_SOURCE_DIR}/include/vanto/LumoFunction.h
          ${PROJECT_SOURCE_DIR}/include/vanto/vanto_c.h
          ${PROJECT_SOURCE_DIR}/include/vanto/vanto_outcome.h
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
          ${PROJECT_SOURCE_DIR}/include/vanto/HostCoreApi.h
        DESTINATION ${VANTO_INSTALL_INCLUDEDIR}/vanto)

include(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake)
install(FILES
          ${PROJECT_BINARY_DIR}/package/VantoLoginConfig.cmake
          ${PROJECT_BINARY_DIR}/package/VantoLoginConfigVersion.cmake
        DESTINATION ${VANTO_INSTALL_CMAKEDIR})

# The .pc file's prefix: named outright in a package (/usr, which pkg-config then leaves out of
# the flags), else relative to the file itself so that the tree stays movable.
if(VANTO_PACKAGED)
  set(VANTO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH VANTO_PC_TO_PREFIX /${VANTO_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" VANTO_PC_TO_PREFIX "${VANTO_PC_TO_PREFIX}")
  set(VANTO_PC_PREFIX "\${pcfiledir}/${VANTO_PC_TO_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantologin.pc.in
               ${PROJECT_BINARY_DIR}/package/vantologin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vantologin.pc
        DESTINATION ${VANTO_INSTALL_LIBDIR}/pkgconfig)

install(FILES
          ${PROJECT_SOURCE_DIR}/docs/man/vanto-host.1
          ${PROJECT_SOURCE_DIR}/docs/man/vanto-cipher.1
          ${PROJECT_SOURCE_DIR}/docs/man/vanto-service.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES
          ${PROJECT_SOURCE_DIR}/README.md
          ${PROJECT_SOURCE_DIR}/docs/host-integration.md
          ${PROJECT_SOURCE_DIR}/docs/protocol.md
          ${PROJECT_SOURCE_DIR}/docs/operating.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
