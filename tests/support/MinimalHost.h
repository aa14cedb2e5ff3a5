// A host core of the tests' own, written from the published interfaces alone (IAppCore.h,
// ILumoLogin.h), as a host developer outside this project would write one. Unlike the
// reference core it delivers every event synchronously, inside PostEvent, on the thread that
// posted it, and it lets a test act from inside any event the plug-in posts and from inside
// the network module's StartLogin: the host behaviours that make a stop hard.
//
// Every call the plug-in makes into the host is logged with its thread (Calls), and the call
// hook runs at each of them first: a test can block or call back in at any host call.
//
// Threads: any. Hooks run on the thread that posted the event (or made the call); the lists
// are guarded by one mutex that is never held while a hook or a handler runs.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vanto/IAppCore.h>
#include <vanto/ILumoLogin.h>
#include <vanto/vanto_outcome.h>

namespace vanto::test {

class CMinimalHost final : public IAPP_interface::IAppCore,
                           public IEventManager,
                           public INetwork,
                           public ISetting,
                           public IProperty {
  public:
    // Called inside PostEvent, before the handlers, with the event and its first parameter.
    using EventHook = std::function<void(int nEvent, int nParam1)>;
    // Called inside StartLogin, after it was counted.
    using StartLoginHook = std::function<void()>;

    // One call into the host: "GetInterface:NAME", "PostEvent:EVENT/PARAM1", or the
    // operation's name ("GetProxySetting", "SetUserProp", "StartLogin", ...), with its thread.
    struct tagHostCall {
        std::string strCall;
        std::thread::id thread;
    };
    // Called at every host call, on its thread, before the call does anything else.
    using CallHook = std::function<void(const std::string& strCall)>;

    CMinimalHost() = default;
    ~CMinimalHost() { Unload(); }
    CMinimalHost(const CMinimalHost&) = delete;
    CMinimalHost& operator=(const CMinimalHost&) = delete;

    // dlopen and Dll_Startup; false with the reason in Error().
    bool Load(const char* pszPath) {
        m_hLibrary = ::dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
        if (!m_hLibrary) {
            m_strError = ::dlerror();
            return false;
        }
        m_pfnStartup = reinterpret_cast<int (*)(IAPP_interface::IAppCore*)>(
            ::dlsym(m_hLibrary, "Dll_Startup"));
        m_pfnShutdown = reinterpret_cast<int (*)()>(::dlsym(m_hLibrary, "Dll_Shutdown"));
        if (!m_pfnStartup || !m_pfnShutdown) {
            m_strError = "entry points missing";
            return false;
        }
        m_pfnStartup(this);
        void* p = nullptr;
        if (GetInterface(u"login_interface", &p) != 0 || !p) {
            m_strError = "no login_interface";
            return false;
        }
        m_pLogin = static_cast<ILumoLogin*>(p);
        return true;
    }
    // Dll_Shutdown (if started) and dlclose. Idempotent.
    void Unload() {
        if (m_pfnShutdown) Shutdown();
        if (m_hLibrary) ::dlclose(m_hLibrary);
        m_hLibrary = nullptr;
    }
    // Dll_Shutdown alone; Login() is null afterwards.
    void Shutdown() {
        if (!m_pfnShutdown) return;
        auto pfn = m_pfnShutdown;
        m_pfnShutdown = nullptr;
        m_pLogin = nullptr;
        pfn();
    }
    const std::string& Error() const { return m_strError; }
    ILumoLogin* Login() const { return m_pLogin; }
    // The plug-in's last outcome record (vanto_outcome.h); false when it has no reader or the
    // call refused.
    bool LastOutcome(VantoLoginOutcome* pOutcome) const {
        *pOutcome = VantoLoginOutcome{};
        pOutcome->nSize = sizeof *pOutcome;
        return VantoLoginLastOutcome(pOutcome) == VANTO_OK;
    }

    void SetEventHook(EventHook hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eventHook = std::move(hook);
    }
    void SetStartLoginHook(StartLoginHook hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_startLoginHook = std::move(hook);
    }
    // Called inside SetUserProp, before the document is stored.
    void SetPropHook(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_propHook = std::move(hook);
    }
    // Called inside GetProxySetting (which answers "no proxy").
    void SetProxyHook(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_proxyHook = std::move(hook);
    }
    void SetCallHook(CallHook hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callHook = std::move(hook);
    }
    // What GetProxySetting answers, given its type, host and port out-arguments (default:
    // nothing written, 0).
    void SetProxyAnswer(std::function<int(int* pnType, char* pszHost, int* pnPort)> answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_proxyAnswer = std::move(answer);
    }
    std::vector<tagHostCall> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecCalls;
    }
    // The user name and login parameter of the last StartLogin.
    std::pair<std::u16string, int> LastStartLogin() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastStartLogin;
    }

    // Delivers a host event (as the network module would) synchronously on this thread; the
    // event hook sees it first, as it sees the plug-in's own.
    void Raise(int nEvent, int nParam) {
        EventHook hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_eventHook;
        }
        if (hook) hook(nEvent, nParam);
        Deliver(nEvent, nParam);
    }

    // The result GetInterface gives for "net_network", "setting_interface" and
    // "prop_interface", which it fills in all the same (0 unless set).
    void SetNamedInterfaceResult(int nResult) { m_nNamedResult.store(nResult); }
    int DisconnectCount() const { return m_nDisconnects.load(); }

    int StartLoginCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nStartLogins;
    }
    // true once StartLogin has been called more than nSeen times within the timeout.
    bool WaitForStartLogin(int nSeen, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_nStartLogins > nSeen; });
    }
    std::vector<std::pair<int, int>> Posted() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecPosted;
    }
    bool HasDocument(const std::u16string& strUser) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mapProps.count(strUser) != 0;
    }

    // ---- IAppCore
    int RegisterInterface(const char16_t* pszName, void* pInterface) override {
        Called("RegisterInterface");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapRegistered[pszName] = pInterface;
        return ++m_nCookie;
    }
    int UnregisterInterface(int) override {
        Called("UnregisterInterface");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapRegistered.clear();
        return 0;
    }
    int GetInterface(const char16_t* pszName, void** ppInterface) override {
        const std::u16string strName = pszName;
        Called("GetInterface:" + std::string(strName.begin(), strName.end()));
        if (strName == u"core_eventmagr") {
            *ppInterface = static_cast<IEventManager*>(this);
            return 0;
        }
        if (strName == u"net_network") {
            *ppInterface = static_cast<INetwork*>(this);
        } else if (strName == u"setting_interface") {
            *ppInterface = static_cast<ISetting*>(this);
        } else if (strName == u"prop_interface") {
            *ppInterface = static_cast<IProperty*>(this);
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_mapRegistered.find(strName);
            if (it == m_mapRegistered.end()) return -1;
            *ppInterface = it->second;
            return 0;
        }
        return m_nNamedResult.load();
    }
    int PostEvent(int nEvent, int nParam1, const char16_t*, int) override {
        Called("PostEvent:" + std::to_string(nEvent) + "/" + std::to_string(nParam1));
        EventHook hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecPosted.emplace_back(nEvent, nParam1);
            hook = m_eventHook;
        }
        if (hook) hook(nEvent, nParam1);
        Deliver(nEvent, nParam1);
        return 0;
    }

    // ---- IEventManager
    int AddEventHandler(int, IAPP_interface::IEventHandler* pHandler) override {
        Called("AddEventHandler");
        if (!pHandler) return -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecHandlers.push_back(pHandler);
        return 0;
    }
    int RemoveEventHandler(IAPP_interface::IEventHandler* pHandler) override {
        Called("RemoveEventHandler");
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find(m_vecHandlers.begin(), m_vecHandlers.end(), pHandler);
        if (it == m_vecHandlers.end()) return -1;
        m_vecHandlers.erase(it);
        return 0;
    }

    // ---- INetwork: always ready; StartLogin counts and runs the hook.
    int GetState() override {
        Called("GetState");
        return 0;
    }
    int Reset() override {
        Called("Reset");
        return 0;
    }
    int SetServerInfo(const tagNetServerInfo*) override {
        Called("SetServerInfo");
        return 0;
    }
    int SetP2PServers(const std::vector<std::string>*) override {
        Called("SetP2PServers");
        return 0;
    }
    int GetServerInfo(tagNetServerInfo*) override {
        Called("GetServerInfo");
        return -1;
    }
    int StartLogin(const char16_t* pszUserName, const char16_t*, const char16_t*,
                   int nLoginParam) override {
        Called("StartLogin");
        StartLoginHook hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nStartLogins;
            m_lastStartLogin = {pszUserName ? pszUserName : u"", nLoginParam};
            m_cv.notify_all();
            hook = m_startLoginHook;
        }
        if (hook) hook();
        return 0;
    }
    int Disconnect() override {
        Called("Disconnect");
        ++m_nDisconnects;
        return 0;
    }

    // ---- ISetting: no proxy, nothing stored.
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
    int GetProxySetting(int* pnType, char* pszHost, int* pnPort, int*, char*, char*) override {
        Called("GetProxySetting");
        std::function<void()> hook;
        std::function<int(int*, char*, int*)> answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_proxyHook;
            answer = m_proxyAnswer;
        }
        if (hook) hook();
        return answer ? answer(pnType, pszHost, pnPort) : 0;
    }

    // ---- IProperty
    int GetUserPropLength(const char16_t*) override { return -1; }
    int GetUserProp(const char16_t*, char16_t*, int) override { return -1; }
    int SetUserProp(const char16_t* pszUserName, const char16_t* pszText, int nLength) override {
        Called("SetUserProp");
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_propHook;
        }
        if (hook) hook();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapProps[pszUserName] = std::u16string(pszText, static_cast<std::size_t>(nLength));
        return 0;
    }

  private:
    void Called(std::string strCall) {
        CallHook hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecCalls.push_back(tagHostCall{strCall, std::this_thread::get_id()});
            hook = m_callHook;
        }
        if (hook) hook(strCall);
    }

    void Deliver(int nEvent, int nParam) {
        std::vector<IAPP_interface::IEventHandler*> vecHandlers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            vecHandlers = m_vecHandlers;
        }
        for (auto* pHandler : vecHandlers) pHandler->OnEvent(nEvent, nParam, nullptr);
    }

    void* m_hLibrary = nullptr;
    int (*m_pfnStartup)(IAPP_interface::IAppCore*) = nullptr;
    int (*m_pfnShutdown)() = nullptr;
    ILumoLogin* m_pLogin = nullptr;
    std::string m_strError;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::map<std::u16string, void*> m_mapRegistered;
    int m_nCookie = 0;
    std::vector<IAPP_interface::IEventHandler*> m_vecHandlers;
    std::vector<std::pair<int, int>> m_vecPosted;
    std::map<std::u16string, std::u16string> m_mapProps;
    EventHook m_eventHook;
    StartLoginHook m_startLoginHook;
    std::function<void()> m_proxyHook;
    std::function<void()> m_propHook;
    CallHook m_callHook;
    std::function<int(int*, char*, int*)> m_proxyAnswer;
    std::vector<tagHostCall> m_vecCalls;
    std::pair<std::u16string, int> m_lastStartLogin{u"", -1};
    int m_nStartLogins = 0;
    std::atomic<int> m_nNamedResult{0};
    std::atomic<int> m_nDisconnects{0};
};

}  // namespace vanto::test
