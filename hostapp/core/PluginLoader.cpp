/*
 * Holds at most one plug-in library and runs its entry points in order: load, Dll_Startup with the
 * core, later Dll_Shutdown, then close. m_mutex covers each of these steps as a whole, and
 * m_hLibrary being set is what counts as loaded. After Unload another plug-in can be loaded.
 */
#include <vanto/PluginLoader.h>

#include "DynamicLibrary.h"

namespace vanto::host {

namespace {
void SetError(std::string* pError, const std::string& strText) {
    if (pError) *pError = strText;
}
}  // namespace

bool CPluginLoader::Load(const std::string& strPath, IAPP_interface::IAppCore* pCore,
                         std::string* pError) {
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_hLibrary) {
            SetError(pError, "a plug-in is loaded already");
            return false;
        }
        std::string strError;
        void* hLibrary = OpenLibrary(strPath, strError);
        if (!hLibrary) {
            SetError(pError, "cannot load " + strPath + ": " + strError);
            return false;
        }
        auto pfnStartup = reinterpret_cast<EntryFn>(LibrarySymbol(hLibrary, "Dll_Startup"));
        auto pfnShutdown = reinterpret_cast<ExitFn>(LibrarySymbol(hLibrary, "Dll_Shutdown"));
        // Both exports are required before either is called, so a plug-in that couldn't be shut
        // down is never started.
        if (!pfnStartup || !pfnShutdown) {
            SetError(pError, strPath + " lacks " + (pfnStartup ? "Dll_Shutdown" : "Dll_Startup"));
            CloseLibrary(hLibrary);
            return false;
        }
        m_hLibrary = hLibrary;
        m_pfnShutdown = pfnShutdown;
        // The mutex is still held here, so start-up code must not call back into this loader on
        // the same thread; std::mutex can't be locked twice.
        pfnStartup(pCore);  // always 0: a plug-in reports nothing through it
        return true;
    } catch (...) {
        SetError(pError, "out of memory");
        return false;
    }
}

void CPluginLoader::Unload() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_hLibrary) return;
    // The shutdown function lives in the library, so it has to run before the library is closed.
    m_pfnShutdown();
    CloseLibrary(m_hLibrary);
    m_hLibrary = nullptr;
    m_pfnShutdown = nullptr;
}

bool CPluginLoader::IsLoaded() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hLibrary != nullptr;
}

ILumoLogin* CPluginLoader::LoginInterface(IAPP_interface::IAppCore* pCore) {
    if (!pCore) return nullptr;
    void* p = nullptr;
    if (pCore->GetInterface(u"login_interface", &p) != 0) return nullptr;
    // The cast is right only if the interface was registered as an ILumoLogin* turned into void*,
    // since void* carries no type to check.
    return static_cast<ILumoLogin*>(p);
}

}  // namespace vanto::host
