/*
 * Puts per-thread forwarding objects in front of the core and the network interface, which test a
 * thread-local flag pointer before each call. SetThreadHostGate installs that pointer, GatedCore
 * hands out the core wrapper, and the wrapper's GetInterface swaps in the network wrapper, so both
 * paths depend on one flag. CHostCallScope takes the pointer away for a while, and the same
 * wrappers then forward again.
 */
#include "core/HostGate.h"

#include <string_view>

namespace vanto {
namespace {

thread_local const std::atomic<bool>* t_pbGateClosed = nullptr;

// Asked again at each forwarded call, so a wrapper obtained while the gate was open refuses once
// it closes. A call already past this test still runs to its end.
bool Open() { return !HostGateClosed(); }

// One per gated thread, for the thread's own calls: it holds only the last interface the core
// gave this thread, which the host keeps valid while the plug-in is loaded.
class CGatedNetwork final : public INetwork {
  public:
    // Has to run before the wrapper is handed out: the forwarding methods test the gate but not
    // this pointer for null.
    void Set(INetwork* pNetwork) { m_pNetwork = pNetwork; }

    int GetState() override { return Open() ? m_pNetwork->GetState() : -1; }
    int Reset() override { return Open() ? m_pNetwork->Reset() : -1; }
    int SetServerInfo(const tagNetServerInfo* pInfo) override {
        return Open() ? m_pNetwork->SetServerInfo(pInfo) : -1;
    }
    int SetP2PServers(const std::vector<std::string>* pList) override {
        return Open() ? m_pNetwork->SetP2PServers(pList) : -1;
    }
    int GetServerInfo(tagNetServerInfo* pInfo) override {
        return Open() ? m_pNetwork->GetServerInfo(pInfo) : -1;
    }
    int StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                   const char16_t* pszResource, int nLoginParam) override {
        return Open() ? m_pNetwork->StartLogin(pszUserName, pszPassword, pszResource, nLoginParam)
                      : -1;
    }
    int Disconnect() override { return Open() ? m_pNetwork->Disconnect() : -1; }

  private:
    INetwork* m_pNetwork = nullptr;
};

// A later lookup on the same thread redirects pointers handed out earlier too, since they all lead
// to this one object.
thread_local CGatedNetwork t_gatedNetwork;

// One per gated thread, around the core the thread last asked for (the host's, valid while the
// plug-in is loaded).
class CGatedCore final : public IAPP_interface::IAppCore {
  public:
    void Set(IAPP_interface::IAppCore* pCore) { m_pCore = pCore; }

    int RegisterInterface(const char16_t* pszName, void* pInterface) override {
        return Open() ? m_pCore->RegisterInterface(pszName, pInterface) : -1;
    }
    int UnregisterInterface(int nCookie) override {
        return Open() ? m_pCore->UnregisterInterface(nCookie) : -1;
    }
    int GetInterface(const char16_t* pszName, void** ppInterface) override {
        // A refusal leaves *ppInterface as the caller set it.
        if (!Open()) return -1;
        const int nResult = m_pCore->GetInterface(pszName, ppInterface);
        // The swap depends on the returned pointer, not on nResult. If the gate closes during the
        // lookup, the caller still gets a wrapper, which then refuses its calls.
        if (ppInterface && *ppInterface && pszName &&
            std::u16string_view(pszName) == u"net_network") {
            t_gatedNetwork.Set(static_cast<INetwork*>(*ppInterface));
            *ppInterface = static_cast<INetwork*>(&t_gatedNetwork);
        }
        return nResult;
    }
    int PostEvent(int nEvent, int nParam1, const char16_t* pszParam2, int nParam3) override {
        return Open() ? m_pCore->PostEvent(nEvent, nParam1, pszParam2, nParam3) : -1;
    }

  private:
    IAPP_interface::IAppCore* m_pCore = nullptr;
};

thread_local CGatedCore t_gatedCore;

}  // namespace

void SetThreadHostGate(const std::atomic<bool>* pbClosed) { t_pbGateClosed = pbClosed; }

bool HostGateClosed() {
    return t_pbGateClosed != nullptr && t_pbGateClosed->load(std::memory_order_acquire);
}

// Scopes nest: an inner one saves null and puts null back, and the outermost restores the gate.
CHostCallScope::CHostCallScope() : m_pbSaved(t_pbGateClosed) { t_pbGateClosed = nullptr; }

CHostCallScope::~CHostCallScope() { t_pbGateClosed = m_pbSaved; }

IAPP_interface::IAppCore* GatedCore(IAPP_interface::IAppCore* pCore) {
    // Inside a CHostCallScope this returns the bare core even on a worker's thread; kept beyond
    // the scope, that pointer would bypass the gate.
    if (!pCore || !t_pbGateClosed) return pCore;
    if (HostGateClosed()) return nullptr;
    t_gatedCore.Set(pCore);
    return &t_gatedCore;
}

}  // namespace vanto
