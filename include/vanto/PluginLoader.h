// Loads a plug-in library and starts it with a host core, as the host application does, and
// shuts it down and unloads it again.
//
// Threads: any, one call at a time is made (a mutex serialises them). Unload blocks for as
// long as the plug-in's Dll_Shutdown does (a running log-in: up to its stop time).
#pragma once

#include <mutex>
#include <string>

#include <vanto/HostCoreApi.h>
#include <vanto/IAppCore.h>
#include <vanto/ILumoLogin.h>

namespace vanto::host {

class VANTO_HOSTCORE_API CPluginLoader {
  public:
    CPluginLoader() = default;
    ~CPluginLoader() { Unload(); }
    CPluginLoader(const CPluginLoader&) = delete;
    CPluginLoader& operator=(const CPluginLoader&) = delete;

    // dlopen (RTLD_NOW | RTLD_LOCAL; LoadLibraryExW on Windows, which finds the DLLs the
    // plug-in needs beside it), finds "Dll_Startup" and "Dll_Shutdown", and calls
    // Dll_Startup(pCore). false with the reason in *pError when the library can't be loaded,
    // lacks an entry point, or one is loaded already; nothing stays loaded then.
    bool Load(const std::string& strPath, IAPP_interface::IAppCore* pCore,
              std::string* pError = nullptr);
    // Dll_Shutdown, then dlclose. Does nothing when nothing is loaded.
    void Unload();
    bool IsLoaded() const;
    // The plug-in's "login_interface" on pCore, or null.
    static ILumoLogin* LoginInterface(IAPP_interface::IAppCore* pCore);

  private:
    using EntryFn = int (*)(IAPP_interface::IAppCore*);
    using ExitFn = int (*)();

    mutable std::mutex m_mutex;
    void* m_hLibrary = nullptr;
    ExitFn m_pfnShutdown = nullptr;
};

}  // namespace vanto::host
