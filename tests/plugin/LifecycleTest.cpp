// The start and stop of a log-in against a host core written from the published headers
// alone (CMinimalHost: events delivered synchronously inside PostEvent): a quick Login,
// Logout, Login never loses the second log-in, and no stop a host can provoke hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "MinimalHost.h"
#include "ReferenceService.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kStressCycles = 600;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kStressCycles = 3000;
#else
constexpr int kStressCycles = 10000;
#endif

// The stop's own wait plus the margin a row may take beyond it.
constexpr auto kStopBound = 5000ms + 500ms;

// Runs fn on a thread of its own; a run that has not ended after the timeout is a hang, which
// no join could end: the test program stops with a message instead of hanging the suite.
void RunBounded(const char* pszWhat, std::chrono::milliseconds timeout, std::function<void()> fn) {
    std::atomic<bool> bDone{false};
    std::thread runner([&] {
        fn();
        bDone.store(true);
    });
    const auto deadline = Clock::now() + timeout;
    while (!bDone.load() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!bDone.load()) {
        std::fprintf(stderr, "%s did not end within %lld ms: a stop that never ends\n", pszWhat,
                     static_cast<long long>(timeout.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
}

// A service with one directory server and one XMPP candidate (so the log-in hands over
// without a probe run), no cached directory servers, and the minimal host with the real
// plug-in loaded.
class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["directory"]["im"] = Json::Value(Json::arrayValue);
        config["directory"]["im"].append("127.0.0.1:5222");
        // A lost log-in must not be rescued by a cached server: it has to show.
        config["directory"]["api"] = Json::Value(Json::arrayValue);
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        ASSERT_TRUE(m_pService->Start());
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
        ASSERT_TRUE(m_host.Load(VANTO_PLUGIN_PATH)) << m_host.Error();
        m_pLogin = m_host.Login();
    }
    void TearDown() override {
        m_host.SetEventHook(nullptr);
        m_host.SetStartLoginHook(nullptr);
        RunBounded("Dll_Shutdown", kStopBound, [&] { m_host.Unload(); });
        if (m_pService) m_pService->Stop();
    }

    // A log-in started now reaches the hand-over: its first "/nas" went out and was answered.
    bool NextLoginHandsOver() {
        const int nSeen = m_host.StartLoginCount();
        if (m_pLogin->Login(u"alice", u"secret", 0) != 0) return false;
        return m_host.WaitForStartLogin(nSeen, 10s);
    }

    vanto::test::CTestSettings m_settings;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    vanto::test::CMinimalHost m_host;
    ILumoLogin* m_pLogin = nullptr;
};

// Login, a pause of 0-400 us, Logout, Login: the second log-in must reach the network module.
// A lost one ends in "Get nas failed. No valid server." without having sent its "/nas".
int LostSecondLogins(vanto::test::CMinimalHost& host, ILumoLogin* pLogin, int nCycles) {
    vanto::test::CLogCapture log;
    std::mt19937 rng(20261222u);
    int nLost = 0;
    for (int i = 0; i < nCycles; ++i) {
        EXPECT_EQ(pLogin->Login(u"alice", u"secret", 0), 0);
        const auto pause = std::chrono::microseconds(rng() % 401);
        const auto until = Clock::now() + pause;
        while (Clock::now() < until) {
        }
        pLogin->Logout();
        log.Clear();
        const int nSeen = host.StartLoginCount();
        EXPECT_EQ(pLogin->Login(u"alice", u"secret", 0), 0);
        const auto deadline = Clock::now() + 10s;
        bool bHandedOver = false;
        while (Clock::now() < deadline) {
            if (host.StartLoginCount() > nSeen) {
                bHandedOver = true;
                break;
            }
            if (log.Contains("Get nas failed. No valid server.")) break;
            std::this_thread::sleep_for(50us);
        }
        if (!bHandedOver) ++nLost;
        pLogin->Logout();  // stops the handed-over log-in: the next cycle starts afresh
    }
    return nLost;
}

TEST_F(LifecycleTest, AQuickLoginLogoutLoginLosesNoSecondLogin) {
    EXPECT_EQ(LostSecondLogins(m_host, m_pLogin, 1000), 0);
}

TEST_F(LifecycleTest, RestartStressLosesNoSecondLogin) {
    EXPECT_EQ(LostSecondLogins(m_host, m_pLogin, kStressCycles), 0);
}

// The host runs its own GetNAS while the log-in is past its lookup, and calls Logout from
// inside that lookup's event 108 with 0, on the same thread: the worker must not wait for
// anything that thread holds, so the stop ends (at once, not after its 5000 ms wait).
TEST_F(LifecycleTest, LogoutInsideTheHostsOwnLookupEventEnds) {
    Json::Value slow;
    slow["delay_ms"] = 100;
    ASSERT_TRUE(m_pService->SetFault("/acl", slow));

    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(m_pService->WaitForRequests("/acl", 1, 10s));

    std::atomic<std::thread::id> idHost{};
    std::atomic<long long> nLogoutMs{-1};
    m_host.SetEventHook([&](int nEvent, int nParam1) {
        if (nEvent != 108 || nParam1 != 0 || std::this_thread::get_id() != idHost.load()) return;
        if (nLogoutMs.load() != -1) return;
        nLogoutMs.store(-2);
        // Long enough for the worker to finish "/acl" and go on to the server choice while
        // this thread is inside its own lookup.
        std::this_thread::sleep_for(400ms);
        const auto start = Clock::now();
        m_pLogin->Logout();
        nLogoutMs.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    });
    RunBounded("Logout inside the host's own lookup", 20s, [&] {
        idHost.store(std::this_thread::get_id());
        m_pLogin->GetNAS();
    });
    m_host.SetEventHook(nullptr);
    EXPECT_GE(nLogoutMs.load(), 0);
    EXPECT_LT(nLogoutMs.load(), 1000);
    EXPECT_EQ(m_pLogin->IsBusy(), 0);

    ASSERT_TRUE(m_pService->SetFault("/acl", Json::Value()));
    EXPECT_TRUE(NextLoginHandsOver());
}

}  // namespace
