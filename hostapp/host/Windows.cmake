# vanto-host.exe: the reference host program with the recording network module. The XMPP
# module is built on libstrophe and stays Linux-only; its Windows form refuses every log-in.
# Included by CMakeLists.txt on WIN32 in place of the Linux targets; the same target names.
add_library(vanto_xmpp_network STATIC XmppNetwork_win32.cpp)
target_include_directories(vanto_xmpp_network PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vanto_xmpp_network PUBLIC vanto_host_core PRIVATE vanto_warnings)

add_library(vanto_settings_check STATIC SettingsCheck.cpp)
target_include_directories(vanto_settings_check PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vanto_settings_check PUBLIC VantoCommon PRIVATE vanto_platform vanto_warnings)

add_library(vanto_host_app STATIC
  HostOptions.cpp
  Password_win32.cpp
  Progress.cpp
  TerminalText.cpp
  NetworkTap.cpp
  SignalWatch_win32.cpp
  HostRun.cpp
  CacheFileJudge.cpp
  DeploymentCheck.cpp)
target_include_directories(vanto_host_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vanto_host_app PUBLIC vanto_xmpp_network vanto_host_core VantoCommon HttpClient
                      PkgConfig::JSONCPP Threads::Threads vanto_settings_check
                      PRIVATE vantologin_core vanto_platform vanto_warnings)

add_executable(vanto-host main.cpp HostProcess_win32.cpp)
target_link_libraries(vanto-host PRIVATE vanto_host_app vanto_platform ws2_32 shell32 vanto_warnings)
if(TARGET VantoLogin)
  add_dependencies(vanto-host VantoLogin)
endif()
