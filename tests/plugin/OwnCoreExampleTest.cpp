// The docs' example of a host with a core of its own (docs/examples/own-core/OwnCore.h) with
// the real plug-in, in the project's sanitizer builds: it logs in, learns a silent ending,
// unloads cleanly, and its event manager keeps the promise of RemoveEventHandler.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <vanto/LumoFunction.h>

#include "LoginEnding.h"
#include "LoopbackServers.h"
#include "OwnCore.h"
#include "ReferenceService.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using EEnding = CLoginEnding::EEnding;

namespace {

// The example's core wired to the recipe, with the real plug-in loaded into it.
class COwnCoreHost {
  public:
    COwnCoreHost() {
        // The two hooks and the log sink feed m_ending from different sides: posted events,
        // network calls by name, and log lines. They are in place before the library is loaded, so
        // nothing the plug-in does from Dll_Startup onwards goes unseen.
        m_core.onPosted = [this](int nEvent, int nParam1, const char16_t*) {
            m_ending.OnPosted(nEvent, nParam1);
        };
        m_core.onNetworkCall = [this](const char* pszCall) {
            m_ending.OnNetworkCall(std::string(pszCall) == "GetState",
                                   std::string(pszCall) == "StartLogin");
        };
        m_core.AddEventHandler(10, m_ending.Handler());
        m_nSink = LumoFunction::AddLogSink([this](std::u16string_view) { m_ending.OnLogLine(); });
        m_hPlugin = ::dlopen(VANTO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        // A failed load or a missing entry point leaves m_pLogin null. The constructor cannot
        // report it, so a test has to check Login() before it calls LogIn().
        if (!m_hPlugin) return;
        auto pfnStartup =
            reinterpret_cast<int (*)(IAPP_interface::IAppCore*)>(::dlsym(m_hPlugin, "Dll_Startup"));
        m_pfnShutdown = reinterpret_cast<int (*)()>(::dlsym(m_hPlugin, "Dll_Shutdown"));
        if (!pfnStartup || !m_pfnShutdown) return;
        pfnStartup(static_cast<IAPP_interface::IAppCore*>(&m_core));
        void* p = nullptr;
        if (m_core.GetInterface(u"login_interface", &p) == 0)
            m_pLogin = static_cast<ILumoLogin*>(p);
    }
    ~COwnCoreHost() {
        // The plug-in is shut down while the core and its library are both still there, because
        // the shutdown runs library code that calls the core. The handler and the sink go after
        // that, and the core stops last.
        if (m_pfnShutdown) m_pfnShutdown();
        if (m_hPlugin) ::dlclose(m_hPlugin);
        m_core.RemoveEventHandler(m_ending.Handler());
        LumoFunction::RemoveLogSink(m_nSink);
        m_core.Stop();
    }
    // The hooks and the sink capture this, and the destructor shuts down and closes the library,
    // so a copy would do both twice.
    COwnCoreHost(const COwnCoreHost&) = delete;
    COwnCoreHost& operator=(const COwnCoreHost&) = delete;

    ILumoLogin* Login() { return m_pLogin; }
    COwnCore& Core() { return m_core; }

    CLoginEnding::tagEnding LogIn() {
        // Arming precedes Login so that an ending raised before Wait begins still belongs to this
        // attempt. A refused Login returns kTimedOut with -1 at once instead of waiting 30 s.
        m_ending.Arm();
        if (m_pLogin->Login(u"alice", u"secret", 0) != 0) return {EEnding::kTimedOut, -1};
        return m_ending.Wait(*m_pLogin, 30s);
    }

  private:
    COwnCore m_core;
    CLoginEnding m_ending;
    int m_nSink = 0;
    void* m_hPlugin = nullptr;
    int (*m_pfnShutdown)() = nullptr;
    ILumoLogin* m_pLogin = nullptr;
};

TEST(OwnCoreExampleTest, LogsInThenLearnsASilentEnding) {
    vanto::test::CTestSettings settings;
    Json::Value config = vanto::test::DefaultServiceConfig();
    config["directory"]["im"] = Json::Value(Json::arrayValue);
    config["directory"]["im"].append("127.0.0.1:5222");
    config["directory"]["api"] = Json::Value(Json::arrayValue);
    vanto::service::CReferenceService service(config);
    ASSERT_TRUE(service.Start());
    settings.Values()["NASAddr"] = service.BaseUrl();
    settings.Apply();

    COwnCoreHost host;
    ASSERT_NE(host.Login(), nullptr);
    const CLoginEnding::tagEnding online = host.LogIn();
    EXPECT_EQ(static_cast<int>(online.eEnding), static_cast<int>(EEnding::kOnline));
    char16_t szUrl[1024] = {};
    EXPECT_EQ(host.Login()->GetServiceUrl(szUrl), 0);
    EXPECT_EQ(vanto::test::Utf8(szUrl), service.BaseUrl());
    EXPECT_FALSE(host.Core().Document(u"alice").empty());
    EXPECT_EQ(host.Login()->Logout(), 0);  // online: the module disconnects

    // The only directory server refuses, and the directory the first log-in cached listed no
    // further server (an empty "api"): no event, and the recipe still sees the end.
    vanto::test::CRefusingPort refusing;
    // The refusing port is taken while the service still holds its own, so the two ports differ.
    service.Stop();
    settings.Values()["NASAddr"] = "http://127.0.0.1:" + std::to_string(refusing.Port());
    settings.Apply();
    // The same host and plug-in object log in a second time, which is why LogIn arms the recipe
    // afresh on every call.
    const CLoginEnding::tagEnding silent = host.LogIn();
    EXPECT_EQ(static_cast<int>(silent.eEnding), static_cast<int>(EEnding::kSilent));
    EXPECT_EQ(silent.nCode, 100);
}

// A handler that stays in OnEvent until it is let go.
class CBlockingHandler final : public IAPP_interface::IEventHandler {
  public:
    int OnEvent(int, int, void*) override {
        m_bInside.store(true);
        while (!m_bRelease.load()) std::this_thread::sleep_for(1ms);
        return 0;
    }
    // Both flags cross threads: the delivering thread sets m_bInside and waits for m_bRelease,
    // which the test sets.
    std::atomic<bool> m_bInside{false};
    std::atomic<bool> m_bRelease{false};
};

TEST(OwnCoreExampleTest, RemoveEventHandlerWaitsForARunningDelivery) {
    COwnCore core;
    CBlockingHandler handler;
    ASSERT_EQ(core.AddEventHandler(3, &handler), 0);
    // PostEvent has to return before the handler does, since this same thread lets the handler go
    // later. The loop then proves that the delivery is inside OnEvent.
    core.PostEvent(108, 0, nullptr, 1);
    while (!handler.m_bInside.load()) std::this_thread::sleep_for(1ms);

    std::atomic<bool> bRemoved{false};
    std::thread remover([&] {
        EXPECT_EQ(core.RemoveEventHandler(&handler), 0);
        bRemoved.store(true);
    });
    // The pause gives the remover time to reach its call. A core that waits passes however slow
    // the machine is, because the release comes after the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(bRemoved.load()) << "returned while the handler was still inside OnEvent";
    // The release must precede the join: the remover waits for the handler, so joining first would
    // hang.
    handler.m_bRelease.store(true);
    remover.join();
    EXPECT_TRUE(bRemoved.load());
    core.Stop();
}

TEST(OwnCoreExampleTest, GivesOutEachInterfaceAtItsOwnAddress) {
    COwnCore core;
    struct tagCase {
        const char16_t* pszName;
        // The cast to the named base happens before the pointer becomes void*. With several bases
        // in one object the addresses differ, and a caller that casts the void* back to its
        // interface needs exactly that base's address.
        void* pExpected;
    };
    const tagCase arrCases[] = {
        {u"core_eventmagr", static_cast<IEventManager*>(&core)},
        {u"setting_interface", static_cast<ISetting*>(&core)},
        {u"prop_interface", static_cast<IProperty*>(&core)},
        {u"net_network", static_cast<INetwork*>(&core)},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(vanto::test::Utf8(c.pszName));
        void* p = nullptr;
        EXPECT_EQ(core.GetInterface(c.pszName, &p), 0);
        EXPECT_EQ(p, c.pExpected);
    }
    core.Stop();
}

}  // namespace
