// The plug-in's two exported entry points.
//
// The host calls both on one thread, and neither while the other runs. Loading and
// unloading the library starts nothing: everything begins with Dll_Startup.
#include <atomic>
#include <new>

#include <vanto/ILumoLogin.h>
#include <vanto/LumoFunction.h>

#include "core/LetGoThreads.h"
#include "core/PluginContext.h"
#include "login/VantoLogin.h"
#include "xmpp/ServerProbe.h"

using vanto::g_nRegisterCookie;
using vanto::g_pAppCore;

namespace {

// The single login object; null before start and after stop. Set only by the two entry
// points, which the host calls on one thread.
std::atomic<CVantoLogin*> g_pVantoLogin{nullptr};

IEventManager* EventManagerOf(IAPP_interface::IAppCore* pCore) {
    void* p = nullptr;
    if (pCore->GetInterface(u"core_eventmagr", &p) != 0) return nullptr;
    return static_cast<IEventManager*>(p);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Dll_Startup(
    IAPP_interface::IAppCore* pAppCore) {
    try {
        g_pAppCore.store(pAppCore, std::memory_order_release);
        CVantoLogin* pLogin = g_pVantoLogin.load();
        if (!pLogin) {
            pLogin = new (std::nothrow) CVantoLogin();
            if (!pLogin) return 0;
            g_pVantoLogin.store(pLogin);
        }
        if (!pAppCore) return 0;
        g_nRegisterCookie =
            pAppCore->RegisterInterface(u"login_interface", static_cast<ILumoLogin*>(pLogin));
        if (IEventManager* pEvents = EventManagerOf(pAppCore)) {
            pEvents->AddEventHandler(3, static_cast<IAPP_interface::IEventHandler*>(pLogin));
        }
    } catch (...) {
        LumoFunction::WriteLog(u"Dll_Startup failed.");
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) int Dll_Shutdown() {
    try {
        IAPP_interface::IAppCore* pCore = g_pAppCore.load();
        CVantoLogin* pLogin = g_pVantoLogin.load();
        if (pCore && pLogin) {
            if (IEventManager* pEvents = EventManagerOf(pCore)) {
                pEvents->RemoveEventHandler(static_cast<IAPP_interface::IEventHandler*>(pLogin));
            }
        }
        if (pLogin) pLogin->Shutdown();  // stops a running log-in without an event
        // No thread of the plug-in may outlive this call: the host may dlclose at once. A
        // log-in worker that a stop let go (still inside a call into the host) is waited for
        // here, as long as the host keeps it, and so is a probe thread that its selection let
        // go; the log says so. The object outlives them: a host that took its handler list
        // before the unsubscription may still deliver to it from inside such a call, and a
        // call back into it there finds it shut down (no run starts), not freed.
        vanto::WaitForLetGoThreads();
        if (pLogin) {
            delete pLogin;
            g_pVantoLogin.store(nullptr);
        }
        if (pCore) pCore->UnregisterInterface(g_nRegisterCookie);
        g_pAppCore.store(nullptr);
    } catch (...) {
        LumoFunction::WriteLog(u"Dll_Shutdown failed.");
    }
    return 0;
}
