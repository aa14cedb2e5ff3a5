#include "core/HostGate.h"

#include <string_view>

namespace vanto {
namespace {

thread_local const CThreadHostGate* t_pGate = nullptr;

bool Open() { return !HostGateClosed(); }

// One of each per gated thread, for the thread's own calls: each holds only the last
// interface of its kind that the core gave this thread, which the host keeps valid while the
// plug-in is loaded.
class CGatedNetwork final : public INetwork {
  public:
    void Set(INetwork* p) { m_p = p; }

    int GetState() override { return Open() ? m_p->GetState() : -1; }
    int Reset() override { return Open() ? m_p->Reset() : -1; }
    int SetServerInfo(const tagNetServerInfo* pInfo) override {
        return Open() ? m_p->SetServerInfo(pInfo) : -1;
    }
    int SetP2PServers(const std::vector<std::string>* pList) override {
        return Open() ? m_p->SetP2PServers(pList) : -1;
    }
    int GetServerInfo(tagNetServerInfo* pInfo) override {
        return Open() ? m_p->GetServerInfo(pInfo) : -1;
    }
    int StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                   const char16_t* pszResource, int nLoginParam) override {
        return Open() ? m_p->StartLogin(pszUserName, pszPassword, pszResource, nLoginParam) : -1;
    }
    int Disconnect() override { return Open() ? m_p->Disconnect() : -1; }

  private:
    INetwork* m_p = nullptr;
};

class CGatedProperty final : public IProperty {
  public:
    void Set(IProperty* p) { m_p = p; }

    int GetUserPropLength(const char16_t* pszUserName) override {
        return Open() ? m_p->GetUserPropLength(pszUserName) : -1;
    }
    int GetUserProp(const char16_t* pszUserName, char16_t* pszText, int nSize) override {
        return Open() ? m_p->GetUserProp(pszUserName, pszText, nSize) : -1;
    }
    int SetUserProp(const char16_t* pszUserName, const char16_t* pszText, int nLength) override {
        return Open() ? m_p->SetUserProp(pszUserName, pszText, nLength) : -1;
    }

  private:
    IProperty* m_p = nullptr;
};

// A refused call answers as the host's store does for a value it doesn't hold (-1), and the
// proxy read as "no proxy set" (0), its out-arguments untouched.
class CGatedSetting final : public ISetting {
  public:
    void Set(ISetting* p) { m_p = p; }

    int GetIntValue(const char16_t* pszName, int* pnValue) override {
        return Open() ? m_p->GetIntValue(pszName, pnValue) : -1;
    }
    int SetIntValue(const char16_t* pszName, int nValue) override {
        return Open() ? m_p->SetIntValue(pszName, nValue) : -1;
    }
    int GetStringValue(const char16_t* pszName, char16_t* pszValue, int nSize) override {
        return Open() ? m_p->GetStringValue(pszName, pszValue, nSize) : -1;
    }
    int SetStringValue(const char16_t* pszName, const char16_t* pszValue) override {
        return Open() ? m_p->SetStringValue(pszName, pszValue) : -1;
    }
    int RemoveValue(const char16_t* pszName) override {
        return Open() ? m_p->RemoveValue(pszName) : -1;
    }
    int Save() override { return Open() ? m_p->Save() : -1; }
    int Reload() override { return Open() ? m_p->Reload() : -1; }
    int SetProxySetting(int nType, const char* pszHost, int nPort, int bAuth, const char* pszUser,
                        const char* pszPassword) override {
        return Open() ? m_p->SetProxySetting(nType, pszHost, nPort, bAuth, pszUser, pszPassword)
                      : -1;
    }
    int GetProxySetting(int* pnType, char* pszHost, int* pnPort, int* pbAuth, char* pszUser,
                        char* pszPassword) override {
        return Open() ? m_p->GetProxySetting(pnType, pszHost, pnPort, pbAuth, pszUser, pszPassword)
                      : 0;
    }

  private:
    ISetting* m_p = nullptr;
};

class CGatedEvents final : public IEventManager {
  public:
    void Set(IEventManager* p) { m_p = p; }

    int AddEventHandler(int nPriority, IAPP_interface::IEventHandler* pHandler) override {
        return Open() ? m_p->AddEventHandler(nPriority, pHandler) : -1;
    }
    int RemoveEventHandler(IAPP_interface::IEventHandler* pHandler) override {
        return Open() ? m_p->RemoveEventHandler(pHandler) : -1;
    }

  private:
    IEventManager* m_p = nullptr;
};

thread_local CGatedNetwork t_gatedNetwork;
thread_local CGatedProperty t_gatedProperty;
thread_local CGatedSetting t_gatedSetting;
thread_local CGatedEvents t_gatedEvents;

// The thread's gated form of the interface the host gave under strName; null for a name the
// gate doesn't know (a gated thread reaches the host through known interfaces alone).
void* Gated(std::u16string_view strName, void* pInterface) {
    if (strName == u"net_network") {
        t_gatedNetwork.Set(static_cast<INetwork*>(pInterface));
        return static_cast<INetwork*>(&t_gatedNetwork);
    }
    if (strName == u"prop_interface") {
        t_gatedProperty.Set(static_cast<IProperty*>(pInterface));
        return static_cast<IProperty*>(&t_gatedProperty);
    }
    if (strName == u"setting_interface") {
        t_gatedSetting.Set(static_cast<ISetting*>(pInterface));
        return static_cast<ISetting*>(&t_gatedSetting);
    }
    if (strName == u"core_eventmagr") {
        t_gatedEvents.Set(static_cast<IEventManager*>(pInterface));
        return static_cast<IEventManager*>(&t_gatedEvents);
    }
    return nullptr;
}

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
        if (!Open() || !ppInterface) return -1;
        const int nResult = m_pCore->GetInterface(pszName, ppInterface);
        if (!*ppInterface) return nResult;
        // Returned after the thread was let go: what the host gave is not passed on.
        if (!Open() || !pszName) {
            *ppInterface = nullptr;
            return -1;
        }
        *ppInterface = Gated(pszName, *ppInterface);
        return *ppInterface ? nResult : -1;
    }
    int PostEvent(int nEvent, int nParam1, const char16_t* pszParam2, int nParam3) override {
        return Open() ? m_pCore->PostEvent(nEvent, nParam1, pszParam2, nParam3) : -1;
    }

  private:
    IAPP_interface::IAppCore* m_pCore = nullptr;
};

thread_local CGatedCore t_gatedCore;

}  // namespace

CThreadHostGate::CThreadHostGate(std::shared_ptr<const CHostGate> pGate)
    : m_pGate(std::move(pGate)), m_pSaved(t_pGate) {
    t_pGate = this;
}

CThreadHostGate::~CThreadHostGate() { t_pGate = m_pSaved; }

std::shared_ptr<const CHostGate> ThreadHostGate() { return t_pGate ? t_pGate->m_pGate : nullptr; }

bool HostGateClosed() { return t_pGate && t_pGate->m_pGate && t_pGate->m_pGate->IsClosed(); }

CHostCallScope::CHostCallScope() : m_pSaved(t_pGate) { t_pGate = nullptr; }

CHostCallScope::~CHostCallScope() { t_pGate = m_pSaved; }

IAPP_interface::IAppCore* GatedCore(IAPP_interface::IAppCore* pCore) {
    if (!pCore || !ThreadHostGate()) return pCore;
    if (HostGateClosed()) return nullptr;
    t_gatedCore.Set(pCore);
    return &t_gatedCore;
}

}  // namespace vanto
