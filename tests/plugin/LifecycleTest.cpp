// The start and stop of a log-in against a host core written from the published headers
// alone (CMinimalHost: events delivered synchronously inside PostEvent): a quick Login,
// Logout, Login never loses the second log-in, and no stop a host can provoke hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Logout, then Login, from inside the worker's own event 108 with 0: the stopped run unwinds
// and the new log-in runs on the same thread to the hand-over, with no further host call.
TEST_F(LifecycleTest, LoginAfterLogoutInsideTheWorkersEventStartsTheNextLogIn) {
    std::atomic<bool> bActed{false};
    m_host.SetEventHook([&](int nEvent, int nParam1) {
        if (nEvent != 108 || nParam1 != 0 || bActed.exchange(true)) return;
        m_pLogin->Logout();
        EXPECT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    });
    const int nSeen = m_host.StartLoginCount();
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    EXPECT_TRUE(m_host.WaitForStartLogin(nSeen, 10s));
    m_host.SetEventHook(nullptr);
    EXPECT_EQ(m_pLogin->IsBusy(), 1);
}

// A host whose GetInterface fills the pointer and answers non-zero: the plug-in goes by the
// pointer, so the hand-over happens and Logout disconnects.
TEST_F(LifecycleTest, AnInterfaceIsJudgedByItsPointer) {
    m_host.SetNamedInterfaceResult(1);
    m_host.SetStartLoginHook([&] { m_host.Raise(101, 4); });
    EXPECT_TRUE(NextLoginHandsOver());
    EXPECT_TRUE(m_host.HasDocument(u"alice"));
    ASSERT_TRUE([&] {
        const auto deadline = Clock::now() + 10s;
        while (m_pLogin->IsBusy() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return m_pLogin->IsBusy() == 0;
    }());
    m_host.SetStartLoginHook(nullptr);
    EXPECT_EQ(m_pLogin->Logout(), 0);
    EXPECT_EQ(m_host.DisconnectCount(), 1);
}

// A directory fetch reads the host's proxy setting before it logs the URL it asks.
TEST_F(LifecycleTest, TheProxyIsReadBeforeTheFetchIsLogged) {
    vanto::test::CLogCapture log;
    std::atomic<int> nReads{0};
    std::atomic<int> nReadsAfterTheLine{0};
    m_host.SetProxyHook([&] {
        if (nReads++ == 0 && log.ContainsSubstring("Go get NAS: ")) ++nReadsAfterTheLine;
    });
    EXPECT_TRUE(NextLoginHandsOver());
    m_host.SetProxyHook(nullptr);
    EXPECT_GT(nReads.load(), 0);
    EXPECT_EQ(nReadsAfterTheLine.load(), 0);
}

// ---- Bounded stop, whatever the host does

// Where the host acts: inside an event the plug-in posts (on the thread that posts it), or
// inside one the network module raises from within StartLogin (on the worker's thread).
enum class ETrigger {
    k108Fetch,
    k108Probe,
    k108Chosen,
    k108NoServer,
    k108Stopped,
    kNet100,
    kNet101Online,
    kNet101Failed
};
// What it does there. kShutdown is made by the host's main thread while the worker is inside
// that event: Dll_Shutdown during that stage.
enum class EAction {
    kLogout,
    kLogoutLogin,
    kLogin,
    kGetNAS,
    kFetchAuthProp,
    kBindCompany,
    kShutdown
};

struct tagHostRow {
    ETrigger eTrigger;
    EAction eAction;
};

const char* TriggerName(ETrigger e) {
    switch (e) {
        case ETrigger::k108Fetch:
            return "In108Fetch";
        case ETrigger::k108Probe:
            return "In108Probe";
        case ETrigger::k108Chosen:
            return "In108Chosen";
        case ETrigger::k108NoServer:
            return "In108NoServer";
        case ETrigger::k108Stopped:
            return "In108Stopped";
        case ETrigger::kNet100:
            return "InNet100";
        case ETrigger::kNet101Online:
            return "InNet101Online";
        case ETrigger::kNet101Failed:
            return "InNet101Failed";
    }
    return "?";
}
const char* ActionName(EAction e) {
    switch (e) {
        case EAction::kLogout:
            return "Logout";
        case EAction::kLogoutLogin:
            return "LogoutLogin";
        case EAction::kLogin:
            return "Login";
        case EAction::kGetNAS:
            return "GetNAS";
        case EAction::kFetchAuthProp:
            return "FetchAuthProp";
        case EAction::kBindCompany:
            return "BindCompany";
        case EAction::kShutdown:
            return "Shutdown";
    }
    return "?";
}

std::vector<tagHostRow> HostRows() {
    std::vector<tagHostRow> rows;
    for (ETrigger eTrigger :
         {ETrigger::k108Fetch, ETrigger::k108Probe, ETrigger::k108Chosen, ETrigger::k108NoServer,
          ETrigger::kNet100, ETrigger::kNet101Online, ETrigger::kNet101Failed}) {
        for (EAction eAction :
             {EAction::kLogout, EAction::kLogoutLogin, EAction::kLogin, EAction::kGetNAS,
              EAction::kFetchAuthProp, EAction::kBindCompany, EAction::kShutdown}) {
            rows.push_back({eTrigger, eAction});
        }
    }
    // 108 with 3 is posted by the host's own Logout, on its thread, after the stop; the host
    // may not shut the plug-in down while that call runs.
    for (EAction eAction : {EAction::kLogout, EAction::kLogoutLogin, EAction::kLogin,
                            EAction::kGetNAS, EAction::kFetchAuthProp, EAction::kBindCompany}) {
        rows.push_back({ETrigger::k108Stopped, eAction});
    }
    return rows;
}

std::size_t ThreadCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

class BoundedStopTest : public ::testing::TestWithParam<tagHostRow> {
  protected:
    void SetUp() override {
        const tagHostRow& row = GetParam();
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["xmpp_listen"] = Json::Value(Json::arrayValue);
        config["xmpp_listen"].append("127.0.0.1:0");
        config["xmpp_listen"].append("127.0.0.1:0");
        config["directory"]["api"] = Json::Value(Json::arrayValue);
        m_nThreadsBefore = ThreadCount();
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        ASSERT_TRUE(m_pService->Start());
        // Two candidates, so the log-in runs a probe run (108 with 1, then 2); for "no server"
        // both are ports where nothing listens (108 with 103).
        Json::Value directory = config["directory"];
        directory["im"] = Json::Value(Json::arrayValue);
        if (row.eTrigger == ETrigger::k108NoServer) {
            for (int i = 0; i < 2; ++i)
                directory["im"].append("127.0.0.1:" +
                                       std::to_string(vanto::test::FreeLoopbackPort()));
        } else {
            for (int nPort : m_pService->XmppPorts())
                directory["im"].append("127.0.0.1:" + std::to_string(nPort));
        }
        m_pService->SetDirectory(directory);
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
        ASSERT_TRUE(m_host.Load(VANTO_PLUGIN_PATH)) << m_host.Error();
    }
    void TearDown() override {
        m_host.SetEventHook(nullptr);
        m_host.SetStartLoginHook(nullptr);
        RunBounded("Dll_Shutdown", kStopBound, [&] { m_host.Unload(); });
        if (m_pService) m_pService->Stop();
        // With the service's own threads joined, every thread left would be the plug-in's.
        EXPECT_EQ(ThreadCount(), m_nThreadsBefore);
    }

    // The host's call, timed: none may take longer than the stop's bound.
    void Timed(const char* pszWhat, const std::function<void()>& fn) {
        const auto start = Clock::now();
        fn();
        const auto elapsed = Clock::now() - start;
        EXPECT_LT(elapsed, kStopBound) << pszWhat;
    }

    void Act(EAction eAction) {
        ILumoLogin* pLogin = m_host.Login();
        switch (eAction) {
            case EAction::kLogout:
                Timed("Logout", [&] { pLogin->Logout(); });
                break;
            case EAction::kLogoutLogin:
                Timed("Logout", [&] { pLogin->Logout(); });
                Timed("Login", [&] { pLogin->Login(u"alice", u"secret", 0); });
                break;
            case EAction::kLogin:
                Timed("Login", [&] { pLogin->Login(u"alice", u"secret", 0); });
                break;
            case EAction::kGetNAS:
                Timed("GetNAS", [&] { pLogin->GetNAS(); });
                break;
            case EAction::kFetchAuthProp:
                Timed("FetchAuthProp", [&] { pLogin->FetchAuthProp(); });
                break;
            case EAction::kBindCompany:
                Timed("BindCompany", [&] { pLogin->BindCompany(u"ACME-KEY", 0); });
                break;
            case EAction::kShutdown:
                break;
        }
    }

    vanto::test::CTestSettings m_settings;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    vanto::test::CMinimalHost m_host;
    std::size_t m_nThreadsBefore = 0;
};

TEST_P(BoundedStopTest, EveryCallReturnsAndTheNextLogInReachesTheServer) {
    const tagHostRow& row = GetParam();
    std::pair<int, int> trigger;
    int nNetEvent = 0;
    int nNetParam = 0;
    switch (row.eTrigger) {
        case ETrigger::k108Fetch:
            trigger = {108, 0};
            break;
        case ETrigger::k108Probe:
            trigger = {108, 1};
            break;
        case ETrigger::k108Chosen:
            trigger = {108, 2};
            break;
        case ETrigger::k108NoServer:
            trigger = {108, 103};
            break;
        case ETrigger::k108Stopped:
            trigger = {108, 3};
            break;
        case ETrigger::kNet100:
            trigger = {nNetEvent = 100, nNetParam = 0};
            break;
        case ETrigger::kNet101Online:
            trigger = {nNetEvent = 101, nNetParam = 4};
            break;
        case ETrigger::kNet101Failed:
            trigger = {nNetEvent = 101, nNetParam = 6};
            break;
    }
    if (nNetEvent != 0) m_host.SetStartLoginHook([&] { m_host.Raise(nNetEvent, nNetParam); });

    std::atomic<bool> bActed{false};
    std::atomic<bool> bStageReached{false};
    m_host.SetEventHook([&](int nEvent, int nParam1) {
        if (std::make_pair(nEvent, nParam1) != trigger || bActed.exchange(true)) return;
        if (row.eAction == EAction::kShutdown) {
            // The main thread shuts the plug-in down while this event is being delivered.
            bStageReached.store(true);
            std::this_thread::sleep_for(30ms);
            return;
        }
        Act(row.eAction);
    });

    RunBounded("Login", kStopBound,
               [&] { EXPECT_EQ(m_host.Login()->Login(u"alice", u"secret", 0), 0); });
    if (row.eTrigger == ETrigger::k108Stopped) {
        // A Logout during the lookup posts 108 with 3; the host acts inside it.
        ASSERT_TRUE(m_pService->WaitForRequests("/nas", 1, 10s));
        RunBounded("Logout", kStopBound, [&] { m_host.Login()->Logout(); });
    }
    const auto deadline = Clock::now() + 20s;
    while (!bActed.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(bActed.load()) << "the stage was never reached";
    if (row.eAction == EAction::kShutdown) {
        while (!bStageReached.load()) std::this_thread::sleep_for(100us);
        const auto start = Clock::now();
        RunBounded("Dll_Shutdown", kStopBound + 1s, [&] { m_host.Unload(); });
        EXPECT_LT(Clock::now() - start, kStopBound);
        ASSERT_TRUE(m_host.Load(VANTO_PLUGIN_PATH)) << m_host.Error();
    }
    m_host.SetEventHook(nullptr);
    m_host.SetStartLoginHook(nullptr);

    // Whatever happened, the object is whole: a Logout ends what is left, and the next
    // log-in's first "/nas" reaches the server.
    RunBounded("Logout", kStopBound, [&] { m_host.Login()->Logout(); });
    const std::size_t nNas = m_pService->RequestCount("/nas");
    RunBounded("Login", kStopBound,
               [&] { EXPECT_EQ(m_host.Login()->Login(u"alice", u"secret", 0), 0); });
    EXPECT_TRUE(m_pService->WaitForRequests("/nas", nNas + 1, 10s));
    RunBounded("Logout", kStopBound, [&] { m_host.Login()->Logout(); });
}

INSTANTIATE_TEST_SUITE_P(HostBehaviours, BoundedStopTest, ::testing::ValuesIn(HostRows()),
                         [](const ::testing::TestParamInfo<tagHostRow>& info) {
                             return std::string(TriggerName(info.param.eTrigger)) + "_" +
                                    ActionName(info.param.eAction);
                         });

}  // namespace
