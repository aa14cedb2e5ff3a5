/*
 * Offers a plug-in the host's side of its contract: a registry of named interfaces, event posting,
 * and stores for settings and properties. Interfaces are found by name and withdrawn by the cookie
 * that RegisterInterface returned. Registry calls and handler changes go to a journal, posted
 * events to a list that can be waited on, and both can be read back. The registry, the journal and
 * the posted events each have a mutex of their own, and no method holds two of them at once.
 */
#include <algorithm>

#include <vanto/ReferenceHostCore.h>

namespace vanto::host {

namespace {
constexpr char16_t kNetworkName[] = u"net_network";
}  // namespace

CReferenceHostCore::CReferenceHostCore()
    : m_events([this](const char* pszCall, const void* pHandler, int nValue, int nResult) {
          tagCoreCall call;
          call.strName = pszCall;
          call.pPointer = pHandler;
          call.nValue = nValue;
          call.nResult = nResult;
          Journal(std::move(call));
      }) {
    // The core's own interfaces; the registry starts empty, so these can't be refused.
    RegisterInterface(u"core_eventmagr", static_cast<IEventManager*>(&m_events));
    // Cast to the interface before the pointer becomes void*: GetInterface callers cast it
    // straight back to that type, and an object's base part may lie at another address than the
    // object itself.
    RegisterInterface(u"setting_interface", static_cast<ISetting*>(&m_settings));
    RegisterInterface(u"prop_interface", static_cast<IProperty*>(&m_properties));
    m_nNetworkCookie = RegisterInterface(kNetworkName, static_cast<INetwork*>(&m_recordingNetwork));
    // Drops the records of the four registrations above, so the journal starts with the first call
    // from outside.
    ClearCoreCalls();
}

CReferenceHostCore::~CReferenceHostCore() {
    // No delivery may run into members that are going away.
    m_events.Stop();
}

void CReferenceHostCore::Journal(tagCoreCall call) {
    std::lock_guard<std::mutex> lock(m_journalMutex);
    m_vecCoreCalls.push_back(std::move(call));
}

int CReferenceHostCore::RegisterInterface(const char16_t* pszName, void* pInterface) {
    int nResult = -1;
    try {
        if (pszName && *pszName && pInterface) {
            std::lock_guard<std::mutex> lock(m_registryMutex);
            auto it = std::find_if(m_registry.begin(), m_registry.end(), [&](const auto& entry) {
                return entry.second.strName == pszName;
            });
            if (it == m_registry.end()) {
                // Cookies only count up, so one that was withdrawn isn't handed out again and an
                // old cookie can't remove a newer entry.
                nResult = ++m_nLastCookie;
                m_registry.emplace(nResult, tagRegistration{pszName, pInterface});
            } else if (it->second.pInterface == pInterface) {
                // Registering the same pointer under its name again returns the cookie it already
                // has. Another pointer under a taken name gets -1 and the first one stays.
                nResult = it->first;
            }
        }
        tagCoreCall call;
        call.strName = "RegisterInterface";
        if (pszName) call.strText = pszName;
        call.pPointer = pInterface;
        call.nResult = nResult;
        // Written after the registry lock is released. If this throws, the catch keeps nResult, so
        // trouble with the journal doesn't turn a done registration into a failure.
        Journal(std::move(call));
    } catch (...) {
    }
    return nResult;
}

int CReferenceHostCore::UnregisterInterface(int nCookie) {
    int nResult = -1;
    try {
        std::u16string strName;
        {
            std::lock_guard<std::mutex> lock(m_registryMutex);
            auto it = m_registry.find(nCookie);
            if (it != m_registry.end()) {
                strName = it->second.strName;
                m_registry.erase(it);
                // Tells SetNetworkModule that its entry is gone; 0 stands for no cookie.
                if (nCookie == m_nNetworkCookie) m_nNetworkCookie = 0;
                nResult = 0;
            }
        }
        tagCoreCall call;
        call.strName = "UnregisterInterface";
        call.strText = strName;
        call.nValue = nCookie;
        call.nResult = nResult;
        Journal(std::move(call));
    } catch (...) {
    }
    return nResult;
}

int CReferenceHostCore::GetInterface(const char16_t* pszName, void** ppInterface) {
    int nResult = -1;
    try {
        void* pFound = nullptr;
        // When the name isn't found, *ppInterface is left as it was, so callers must go by the
        // result. The failed lookup is still journaled, with a null pointer.
        if (pszName && ppInterface) {
            std::lock_guard<std::mutex> lock(m_registryMutex);
            auto it = std::find_if(m_registry.begin(), m_registry.end(), [&](const auto& entry) {
                return entry.second.strName == pszName;
            });
            if (it != m_registry.end()) {
                pFound = it->second.pInterface;
                *ppInterface = pFound;
                nResult = 0;
            }
        }
        tagCoreCall call;
        call.strName = "GetInterface";
        if (pszName) call.strText = pszName;
        call.pPointer = pFound;
        call.nResult = nResult;
        Journal(std::move(call));
    } catch (...) {
    }
    return nResult;
}

int CReferenceHostCore::PostEvent(int nEvent, int nParam1, const char16_t* pszParam2, int nParam3) {
    try {
        tagPostedEvent ev;
        ev.nEvent = nEvent;
        ev.nParam1 = nParam1;
        if (pszParam2) ev.strParam2 = std::u16string(pszParam2);
        ev.nParam3 = nParam3;
        // Lets a test tell which thread the event was posted from.
        ev.poster = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(m_postedMutex);
            m_vecPosted.push_back(ev);
        }
        // By the time observers or handlers run, the event is already in the list, so they can
        // find it with PostedEvents. The lock is released by then.
        m_cvPosted.notify_all();
        m_postObservers.ForEach([&](const std::function<void(const tagPostedEvent&)>& observer) {
            if (observer) observer(ev);
        });
        // A real host hands posted events to its subscribers too; the plug-in ignores its own.
        m_events.RaiseEvent(nEvent, nParam1);
        return 0;
    } catch (...) {
        return -1;
    }
}

void CReferenceHostCore::SetNetworkModule(INetwork* pNetwork) {
    // Null puts the built-in recording network back.
    void* pInterface = static_cast<INetwork*>(pNetwork ? pNetwork : &m_recordingNetwork);
    std::lock_guard<std::mutex> lock(m_registryMutex);
    auto it = m_registry.find(m_nNetworkCookie);
    if (m_nNetworkCookie != 0 && it != m_registry.end()) {
        // The cookie stays the same, but only later lookups see the new module: a plug-in that
        // already fetched the pointer goes on using the old one. pNetwork isn't owned here and
        // must outlive its use.
        it->second.pInterface = pInterface;
        return;
    }
    // Someone withdrew it: offer it again, unless the name went to another interface meanwhile.
    const bool bTaken = std::any_of(m_registry.begin(), m_registry.end(), [](const auto& entry) {
        return entry.second.strName == kNetworkName;
    });
    if (bTaken) return;
    // This goes straight into the registry, past RegisterInterface, which would lock
    // m_registryMutex a second time. The journal therefore shows nothing of it.
    m_nNetworkCookie = ++m_nLastCookie;
    m_registry.emplace(m_nNetworkCookie, tagRegistration{kNetworkName, pInterface});
}

std::vector<tagPostedEvent> CReferenceHostCore::PostedEvents() const {
    std::lock_guard<std::mutex> lock(m_postedMutex);
    return m_vecPosted;
}

void CReferenceHostCore::ClearPostedEvents() {
    std::lock_guard<std::mutex> lock(m_postedMutex);
    m_vecPosted.clear();
}

bool CReferenceHostCore::WaitForPostedEvent(std::function<bool(const tagPostedEvent&)> pred,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_postedMutex);
    return m_cvPosted.wait_for(lock, timeout, [&] {
        return std::any_of(m_vecPosted.begin(), m_vecPosted.end(),
                           [&](const tagPostedEvent& ev) { return !pred || pred(ev); });
    });
}

int CReferenceHostCore::AddPostObserver(std::function<void(const tagPostedEvent&)> observer) {
    return m_postObservers.Add(0, std::move(observer));
}

void CReferenceHostCore::RemovePostObserver(int nId) { m_postObservers.Remove(nId); }

std::vector<tagCoreCall> CReferenceHostCore::CoreCalls() const {
    std::lock_guard<std::mutex> lock(m_journalMutex);
    return m_vecCoreCalls;
}

void CReferenceHostCore::ClearCoreCalls() {
    std::lock_guard<std::mutex> lock(m_journalMutex);
    m_vecCoreCalls.clear();
}

}  // namespace vanto::host
