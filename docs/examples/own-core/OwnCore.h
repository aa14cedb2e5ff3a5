// COwnCore: a whole host core of a host's own, written from the published headers alone
// (<vanto/IAppCore.h>, <vanto/ILumoLogin.h>): the interface registry, the event manager with a
// delivery thread, the settings interface (the proxy), the property interface, and a network
// module that reports the XMPP log-in done without making one (a real host puts its own here).
//
// It is one object with five interface bases, so every pointer it hands out, and every
// pointer it is handed, is cast to the interface first: the bases sit at different addresses
// of the object, and a void* that holds the object's address is none of them but the first.
//
// Threads: every operation may be called from any thread. Events are delivered on the core's
// own delivery thread, in the order they were posted, never inside PostEvent; the network
// module's outcome is queued after the call that started it, as a real module's would be.
// Stop() ends and joins the delivery thread; call it after Dll_Shutdown has returned.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vanto/IAppCore.h>

class COwnCore final : public IAPP_interface::IAppCore,
                       public IEventManager,
                       public ISetting,
                       public IProperty,
                       public INetwork {
  public:
    // Told of every PostEvent (on the posting thread) and of every network module call (on
    // the plug-in's worker thread). Set them before the plug-in is loaded.
    std::function<void(int nEvent, int nParam1, const char16_t* pszText)> onPosted;
    std::function<void(const char* pszCall)> onNetworkCall;

    COwnCore() : m_thread([this] { DeliveryLoop(); }) {}
    ~COwnCore() { Stop(); }
    COwnCore(const COwnCore&) = delete;
    COwnCore& operator=(const COwnCore&) = delete;

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStopping = true;
        }
        m_cvQueue.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    // What the network module reports after StartLogin: 4 logged in, 6 failed.
    void SetLoginOutcome(int nOutcome) { m_nOutcome = nOutcome; }

    // The documents "prop_interface" received, by user.
    std::u16string Document(const std::u16string& strUser) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapDocuments.find(strUser);
        return it == m_mapDocuments.end() ? std::u16string() : it->second;
    }

    // ---- IAppCore
    int RegisterInterface(const char16_t* pszName, void* pInterface) override {
        if (!pszName || !*pszName || !pInterface) return -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [nCookie, entry] : m_mapRegistry) {
            if (entry.first == pszName) return entry.second == pInterface ? nCookie : -1;
        }
        m_mapRegistry[++m_nLastCookie] = {pszName, pInterface};
        return m_nLastCookie;
    }
    int UnregisterInterface(int nCookie) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mapRegistry.erase(nCookie) ? 0 : -1;
    }
    int GetInterface(const char16_t* pszName, void** ppInterface) override {
        if (!pszName || !ppInterface) return -1;
        const std::u16string strName = pszName;
        // The core's own interfaces, each cast to its base: the plug-in casts the void* back
        // to exactly that interface type.
        if (strName == u"core_eventmagr")
            return Give(static_cast<IEventManager*>(this), ppInterface);
        if (strName == u"setting_interface") return Give(static_cast<ISetting*>(this), ppInterface);
        if (strName == u"prop_interface") return Give(static_cast<IProperty*>(this), ppInterface);
        if (strName == u"net_network") return Give(static_cast<INetwork*>(this), ppInterface);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_mapRegistry) {
            if (entry.second.first == strName) return Give(entry.second.second, ppInterface);
        }
        return -1;
    }
    int PostEvent(int nEvent, int nParam1, const char16_t* pszParam2, int) override {
        // The text lives only during this call.
        if (onPosted) onPosted(nEvent, nParam1, pszParam2);
        Queue(nEvent, nParam1);
        return 0;
    }

    // ---- IEventManager: handlers by ascending priority, then subscription order.
    int AddEventHandler(int nPriority, IAPP_interface::IEventHandler* pHandler) override {
        if (!pHandler) return -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_vecHandlers.begin(), m_vecHandlers.end(),
                               [&](const auto& entry) { return entry.first > nPriority; });
        m_vecHandlers.insert(it, {nPriority, pHandler});
        return 0;
    }
    // When it returns, no delivery to pHandler runs or will start, so its owner may destroy
    // it; from inside a delivery (the delivery thread) it only unsubscribes.
    int RemoveEventHandler(IAPP_interface::IEventHandler* pHandler) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_vecHandlers.begin(), m_vecHandlers.end(),
                               [&](const auto& entry) { return entry.second == pHandler; });
        if (it == m_vecHandlers.end()) return -1;
        m_vecHandlers.erase(it);
        if (std::this_thread::get_id() != m_thread.get_id()) {
            m_cvDelivered.wait(lock, [&] { return m_pDelivering != pHandler; });
        }
        return 0;
    }

    // ---- ISetting: only GetProxySetting is called by the plug-in. This host has no proxy;
    // one with a proxy fills the buffers (256 bytes each) and answers non-zero.
    int GetIntValue(const char16_t*, int*) override { return -1; }
    int SetIntValue(const char16_t*, int) override { return -1; }
    int GetStringValue(const char16_t*, char16_t*, int) override { return -1; }
    int SetStringValue(const char16_t*, const char16_t*) override { return -1; }
    int RemoveValue(const char16_t*) override { return -1; }
    int Save() override { return 0; }
    int Reload() override { return 0; }
    int SetProxySetting(int, const char*, int, int, const char*, const char*) override {
        return -1;
    }
    int GetProxySetting(int* pnType, char* pszHost, int* pnPort, int* pbAuth, char* pszUser,
                        char* pszPassword) override {
        *pnType = 0;
        *pnPort = 0;
        *pbAuth = 0;
        pszHost[0] = pszUser[0] = pszPassword[0] = '\0';
        return 0;
    }

    // ---- IProperty
    int GetUserPropLength(const char16_t* pszUserName) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapDocuments.find(pszUserName);
        return it == m_mapDocuments.end() ? -1 : static_cast<int>(it->second.size());
    }
    int GetUserProp(const char16_t* pszUserName, char16_t* pszText, int nSize) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapDocuments.find(pszUserName);
        if (it == m_mapDocuments.end() || static_cast<int>(it->second.size()) >= nSize) return -1;
        std::copy(it->second.begin(), it->second.end(), pszText);
        pszText[it->second.size()] = u'\0';
        return 0;
    }
    int SetUserProp(const char16_t* pszUserName, const char16_t* pszText, int nLength) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapDocuments[pszUserName] = std::u16string(pszText, static_cast<std::size_t>(nLength));
        return 0;
    }

    // ---- INetwork: the plug-in calls it on its worker, one call after the other.
    int GetState() override { return Call("GetState", 0); }
    int Reset() override { return Call("Reset", 0); }
    int SetServerInfo(const tagNetServerInfo* pInfo) override {
        if (!pInfo) return -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_server = *pInfo;  // valid only during the call
        }
        return Call("SetServerInfo", 0);
    }
    int SetP2PServers(const std::vector<std::string>*) override { return Call("SetP2PServers", 0); }
    int GetServerInfo(tagNetServerInfo* pInfo) override {
        if (!pInfo) return -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        *pInfo = m_server;
        return 0;
    }
    int StartLogin(const char16_t*, const char16_t*, const char16_t*, int) override {
        Call("StartLogin", 0);
        // A real module starts its session here and returns at once; its outcome comes later,
        // on another thread, never inside this call.
        Queue(101, m_nOutcome);
        return 0;
    }
    int Disconnect() override {
        Call("Disconnect", 0);
        Queue(100, 0);
        return 0;
    }

  private:
    static int Give(void* pInterface, void** ppInterface) {
        *ppInterface = pInterface;
        return 0;
    }

    int Call(const char* pszCall, int nResult) {
        if (onNetworkCall) onNetworkCall(pszCall);
        return nResult;
    }

    void Queue(int nEvent, int nParam) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStopping) return;
            m_queue.emplace_back(nEvent, nParam);
        }
        m_cvQueue.notify_one();
    }

    // One event to each handler in turn; the lock is not held while a handler runs.
    void DeliveryLoop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cvQueue.wait(lock, [&] { return m_bStopping || !m_queue.empty(); });
            if (m_bStopping) return;
            const auto [nEvent, nParam] = m_queue.front();
            m_queue.pop_front();
            const auto vecHandlers = m_vecHandlers;
            for (const auto& entry : vecHandlers) {
                IAPP_interface::IEventHandler* pHandler = entry.second;
                if (!Subscribed(pHandler)) continue;  // removed by an earlier handler
                m_pDelivering = pHandler;
                lock.unlock();
                pHandler->OnEvent(nEvent, nParam, nullptr);
                lock.lock();
                m_pDelivering = nullptr;
                m_cvDelivered.notify_all();
            }
        }
    }

    // The caller holds m_mutex.
    bool Subscribed(IAPP_interface::IEventHandler* pHandler) const {
        return std::any_of(m_vecHandlers.begin(), m_vecHandlers.end(),
                           [&](const auto& entry) { return entry.second == pHandler; });
    }

    std::mutex m_mutex;
    std::condition_variable m_cvQueue;                              // an event was queued, or Stop
    std::condition_variable m_cvDelivered;                          // a handler's delivery ended
    std::map<int, std::pair<std::u16string, void*>> m_mapRegistry;  // by cookie
    int m_nLastCookie = 0;
    std::vector<std::pair<int, IAPP_interface::IEventHandler*>> m_vecHandlers;
    std::deque<std::pair<int, int>> m_queue;
    IAPP_interface::IEventHandler* m_pDelivering = nullptr;
    bool m_bStopping = false;
    std::map<std::u16string, std::u16string> m_mapDocuments;
    tagNetServerInfo m_server{};
    std::atomic<int> m_nOutcome{4};
    std::thread m_thread;  // last: it starts once the rest is built
};
