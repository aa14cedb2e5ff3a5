// Several host threads drive the plug-in at random for a bounded time against a slow service:
// Login, Logout, IsBusy, GetServiceUrl, and events 100 and 101 delivered both by the host's
// delivery thread and straight from the host threads. Under ThreadSanitizer this is the race
// detector's test; everywhere, a watchdog turns a deadlock into a failure instead of a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "ReferenceService.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

TEST(Stress, RandomHostCallsNeitherRaceNorDeadlock) {
    vanto::test::CTestSettings settings;
    Json::Value config = vanto::test::DefaultServiceConfig();
    config["xmpp_listen"] = Json::Value(Json::arrayValue);
    config["xmpp_listen"].append("127.0.0.1:0");
    config["xmpp_listen"].append("127.0.0.1:0");
    vanto::service::CReferenceService service(config);
    ASSERT_TRUE(service.Start());
    // Two candidates, so log-ins also run probe runs; a slow directory and property fetch.
    Json::Value directory = config["directory"];
    directory["im"] = Json::Value(Json::arrayValue);
    for (int nPort : service.XmppPorts())
        directory["im"].append("127.0.0.1:" + std::to_string(nPort));
    service.SetDirectory(directory);
    Json::Value slow;
    slow["delay_ms"] = 15;
    service.SetFault("/nas", slow);
    service.SetFault("/acl", slow);
    settings.Values()["NASAddr"] = service.BaseUrl();
    settings.Apply();

    vanto::test::CPluginHost host(VANTO_PLUGIN_PATH);
    ASSERT_TRUE(host.Loaded()) << host.Error();
    ILumoLogin* pLogin = host.Login();
    ASSERT_NE(pLogin, nullptr);
    void* p = nullptr;
    ASSERT_EQ(host.Core().GetInterface(u"login_interface", &p), 0);
    // The same object's event handler, as the host subscribed it.
    IAPP_interface::IEventHandler* pHandler = nullptr;
    for (const auto& call : host.Core().CoreCalls()) {
        if (call.strName == "AddEventHandler") {
            pHandler =
                static_cast<IAPP_interface::IEventHandler*>(const_cast<void*>(call.pPointer));
        }
    }
    ASSERT_NE(pHandler, nullptr);

    std::atomic<uint64_t> nProgress{0};
    std::atomic<bool> bDone{false};
    std::thread watchdog([&] {
        uint64_t nSeen = nProgress.load();
        while (!bDone.load()) {
            for (int i = 0; i < 300 && !bDone.load(); ++i) std::this_thread::sleep_for(100ms);
            if (bDone.load()) break;
            const uint64_t nNow = nProgress.load();
            if (nNow == nSeen) {
                std::fprintf(stderr, "watchdog: no host call returned for 30 s: deadlock\n");
                std::abort();
            }
            nSeen = nNow;
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1234u + static_cast<unsigned>(t));
            char16_t szBuffer[1024];
            while (std::chrono::steady_clock::now() < deadline) {
                switch (rng() % 8) {
                    case 0:
                    case 1:
                        pLogin->Login(u"alice", u"secret", t);
                        break;
                    case 2:
                        pLogin->Logout();
                        break;
                    case 3:
                        pLogin->IsBusy();
                        break;
                    case 4:
                        pLogin->GetServiceUrl(szBuffer);
                        break;
                    case 5:
                        host.Core().EventManager().RaiseEvent(rng() % 2 ? 100 : 101,
                                                              rng() % 2 ? 4 : 6);
                        break;
                    case 6:
                        pHandler->OnEvent(101, rng() % 2 ? 4 : 6, nullptr);
                        break;
                    case 7:
                        pHandler->OnEvent(100, 0, nullptr);
                        break;
                }
                ++nProgress;
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    pLogin->Logout();
    ASSERT_TRUE(host.Core().EventManager().WaitIdle(10s));
    EXPECT_EQ(pLogin->IsBusy(), 0);
    host.Unload();
    bDone.store(true);
    watchdog.join();
}

}  // namespace
