// The least host core a host can have, for measuring the log-in as a host meets it without
// measuring the reference host core too: synchronous events (PostEvent returns at once, events
// raised here run on the raising thread), no delivery thread, no proxy, a network module that
// only notes the moment of StartLogin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vanto/IAppCore.h>
#include <vanto/ILumoLogin.h>

namespace vanto::bench {

class CMinimalHostCore final : public IAPP_interface::IAppCore,
                               public IEventManager,
                               public ISetting,
                               public IProperty,
                               public INetwork {
  public:
    using Clock = std::chrono::steady_clock;

    // ---- IAppCore
    int RegisterInterface(const char16_t* pszName, void* pInterface) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::u16string(pszName) == u"login_interface")
            m_pLogin = static_cast<ILumoLogin*>(pInterface);
        return 1;
    }
    int UnregisterInterface(int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pLogin = nullptr;
        return 0;
    }
    int GetInterface(const char16_t* pszName, void** ppInterface) override {
        const std::u16string strName(pszName);
        void* p = nullptr;
        if (strName == u"core_eventmagr") p = static_cast<IEventManager*>(this);
        if (strName == u"setting_interface") p = static_cast<ISetting*>(this);
        if (strName == u"prop_interface") p = static_cast<IProperty*>(this);
        if (strName == u"net_network") p = static_cast<INetwork*>(this);
        if (strName == u"login_interface") {
            std::lock_guard<std::mutex> lock(m_mutex);
            p = m_pLogin;
        }
        *ppInterface = p;
        return p ? 0 : -1;
    }
    int PostEvent(int nEvent, int nParam1, const char16_t*, int) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecEvents.emplace_back(nEvent, nParam1);
        }
        m_cvEvents.notify_all();
        return 0;
    }
    // true once the event was posted, waiting up to timeout for it.
    bool WaitEvent(int nEvent, int nParam1, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cvEvents.wait_for(lock, timeout, [&] {
            for (const auto& ev : m_vecEvents)
                if (ev.first == nEvent && ev.second == nParam1) return true;
            return false;
        });
    }

    // ---- IEventManager
    int AddEventHandler(int, IAPP_interface::IEventHandler* pHandler) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pHandler = pHandler;
        return 0;
    }
    int RemoveEventHandler(IAPP_interface::IEventHandler*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pHandler = nullptr;
        return 0;
    }
    // Raises a host event on the calling thread, as a synchronous host would.
    void RaiseEvent(int nEvent, int nParam) {
        IAPP_interface::IEventHandler* pHandler = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pHandler = m_pHandler;
        }
        if (pHandler) pHandler->OnEvent(nEvent, nParam, nullptr);
    }

    // ---- ISetting: no proxy, nothing stored
    int GetIntValue(const char16_t*, int*) override { return 0; }
    int SetIntValue(const char16_t*, int) override { return 0; }
    int GetStringValue(const char16_t*, char16_t*, int) override { return 0; }
    int SetStringValue(const char16_t*, const char16_t*) override { return 0; }
    int RemoveValue(const char16_t*) override { return 0; }
    int Save() override { return 0; }
    int Reload() override { return 0; }
    int SetProxySetting(int, const char*, int, int, const char*, const char*) override { return 0; }
    int GetProxySetting(int*, char*, int*, int*, char*, char*) override { return 0; }

    // ---- IProperty: the document is taken and dropped
    int GetUserPropLength(const char16_t*) override { return 0; }
    int GetUserProp(const char16_t*, char16_t*, int) override { return 0; }
    int SetUserProp(const char16_t*, const char16_t*, int) override { return 0; }

    // ---- INetwork
    int GetState() override { return 0; }
    int Reset() override { return 0; }
    int SetServerInfo(const tagNetServerInfo*) override { return 0; }
    int SetP2PServers(const std::vector<std::string>*) override { return 0; }
    int GetServerInfo(tagNetServerInfo*) override { return 0; }
    int StartLogin(const char16_t*, const char16_t*, const char16_t*, int) override {
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_startLoginAt = now;
        }
        m_cvStartLogin.notify_all();
        return 0;
    }
    int Disconnect() override { return 0; }

    ILumoLogin* Login() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pLogin;
    }
    // Forgets the last StartLogin and the events.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_startLoginAt.reset();
        m_vecEvents.clear();
    }
    // When StartLogin came, waiting up to timeout for it.
    std::optional<Clock::time_point> WaitStartLogin(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cvStartLogin.wait_for(lock, timeout, [this] { return m_startLoginAt.has_value(); });
        return m_startLoginAt;
    }

  private:
    std::mutex m_mutex;
    // Apart, so that a log-in's events don't wake a thread waiting for its StartLogin: a host
    // without a delivery thread wakes nobody for an event, and the log-in would pay for it.
    std::condition_variable m_cvEvents;
    std::condition_variable m_cvStartLogin;
    ILumoLogin* m_pLogin = nullptr;
    IAPP_interface::IEventHandler* m_pHandler = nullptr;
    std::vector<std::pair<int, int>> m_vecEvents;
    std::optional<Clock::time_point> m_startLoginAt;
};

}  // namespace vanto::bench
