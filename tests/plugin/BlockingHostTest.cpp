// A host whose own code doesn't return: its StartLogin, its SetUserProp or its handler of the
// plug-in's event 108 with 0 (inside the directory lookup) blocks the log-in worker. The stop
// lets that worker go: Logout, a new Login and the destructor return in a bounded time, the
// next log-in runs meanwhile, the let-go run reaches neither the host nor the login object
// when the host returns, and Dll_Shutdown waits for it. Against the static plug-in core with
// the minimal host, so that the stop's 5000 ms wait can be shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <vanto/ILumoLogin.h>

#include "MinimalHost.h"
#include "ReferenceService.h"
#include "TestSupport.h"
#include "core/PluginContext.h"
#include "platform/Sync.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vanto::platform::CManualResetEvent;

namespace {

constexpr uint32_t kStopWaitMs = 300;
// The stop's wait, its grace, and room for a busy machine (and the sanitizers).
constexpr auto kStopBound = std::chrono::milliseconds(kStopWaitMs) + 2s;
constexpr char kLetGoLine[] = "Login worker still inside a host call; the stop lets it go.";
constexpr char kShutdownWaitsLine[] =
    "Dll_Shutdown waits for 1 login worker(s) still inside a host call to return.";

// Where the host blocks: its StartLogin, its SetUserProp, its handler of 108 with 0 (inside
// the lookup, which holds the lookup lock) or of 108 with 1 (a probe run begins: two
// candidates), or its proxy read inside the hand-over (after Reset, before SetServerInfo and
// StartLogin), where a let-go run that went on would still log in.
enum class EBlock { kStartLogin, kSetUserProp, kFetchEvent, kProbeEvent, kHandoverProxyRead };

const char* BlockName(EBlock e) {
    switch (e) {
        case EBlock::kStartLogin:
            return "StartLogin";
        case EBlock::kSetUserProp:
            return "SetUserProp";
        case EBlock::kFetchEvent:
            return "Event108Fetch";
        case EBlock::kProbeEvent:
            return "Event108Probe";
        case EBlock::kHandoverProxyRead:
            return "HandoverProxyRead";
    }
    return "?";
}

// The host's blocking call: the first one of its kind blocks until released; the rest pass.
struct tagBlockingCall {
    std::atomic<bool> bTaken{false};
    CManualResetEvent entered;
    CManualResetEvent release;
    CManualResetEvent returned;

    void Enter() {
        if (bTaken.exchange(true)) return;
        entered.Set();
        release.Wait(60000);
        returned.Set();
    }
};

class BlockingHostTest : public ::testing::TestWithParam<EBlock> {
  protected:
    void SetUp() override {
        vanto::tagLoginTimings timings;
        timings.nStopWaitMs = kStopWaitMs;
        vanto::SetLoginTimings(timings);

        const EBlock eBlock = GetParam();
        Json::Value config = vanto::test::ServiceConfigWithXmppListeners(2);
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        ASSERT_TRUE(m_pService->Start());
        // One candidate (no probe run), or both listeners for the probe run's event.
        Json::Value directory = config["directory"];
        directory["im"] = Json::Value(Json::arrayValue);
        for (int nPort : m_pService->XmppPorts()) {
            directory["im"].append("127.0.0.1:" + std::to_string(nPort));
            if (eBlock != EBlock::kProbeEvent) break;
        }
        m_pService->SetDirectory(directory);
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();

        auto pCall = m_pCall;
        switch (eBlock) {
            case EBlock::kStartLogin:
                m_host.SetStartLoginHook([pCall] { pCall->Enter(); });
                break;
            case EBlock::kSetUserProp:
                m_host.SetPropHook([pCall] { pCall->Enter(); });
                break;
            case EBlock::kFetchEvent:
            case EBlock::kProbeEvent:
                m_host.SetEventHook([pCall, eBlock](int nEvent, int nParam1) {
                    if (nEvent == 108 && nParam1 == (eBlock == EBlock::kFetchEvent ? 0 : 1))
                        pCall->Enter();
                });
                break;
            case EBlock::kHandoverProxyRead:
                break;
        }
        m_host.SetProxyHook([this, pCall, eBlock] {
            ++m_nProxyReads;
            // The property document is stored by then: this read is the hand-over's.
            if (eBlock == EBlock::kHandoverProxyRead && m_host.HasDocument(u"alice"))
                pCall->Enter();
        });
        ASSERT_EQ(Dll_Startup(&m_host), 0);
        m_bStarted = true;
        void* p = nullptr;
        ASSERT_EQ(m_host.GetInterface(u"login_interface", &p), 0);
        m_pLogin = static_cast<ILumoLogin*>(p);
    }
    void TearDown() override {
        m_pCall->release.Set();
        if (m_bStarted) Dll_Shutdown();
        m_host.SetEventHook(nullptr);
        m_host.SetStartLoginHook(nullptr);
        m_host.SetPropHook(nullptr);
        m_host.SetProxyHook(nullptr);
        if (m_pService) m_pService->Stop();
        vanto::SetLoginTimings(vanto::tagLoginTimings{});
    }

    // Starts a log-in and returns once the worker is inside the host's blocking call.
    void LoginIntoTheBlockingCall() {
        ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
        ASSERT_TRUE(m_pCall->entered.Wait(10000)) << "the blocking call was never made";
    }

    // The host's call, timed against the stop's bound.
    static Clock::duration Timed(const std::function<void()>& fn) {
        const auto start = Clock::now();
        fn();
        return Clock::now() - start;
    }

    vanto::test::CTestSettings m_settings;
    vanto::test::CLogCapture m_log;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    vanto::test::CMinimalHost m_host;
    std::shared_ptr<tagBlockingCall> m_pCall = std::make_shared<tagBlockingCall>();
    ILumoLogin* m_pLogin = nullptr;
    bool m_bStarted = false;
    std::atomic<int> m_nProxyReads{0};
};

TEST_P(BlockingHostTest, LogoutAndTheNextLoginDoNotWaitForTheHost) {
    LoginIntoTheBlockingCall();

    int nLogout = 0;
    const auto logout = Timed([&] { nLogout = m_pLogin->Logout(); });
    EXPECT_GE(logout, std::chrono::milliseconds(kStopWaitMs));
    EXPECT_LT(logout, kStopBound);
    EXPECT_EQ(nLogout, -1) << "still offline";
    EXPECT_TRUE(m_log.Contains(kLetGoLine));
    EXPECT_EQ(m_pLogin->IsBusy(), 0);
    const auto posted = m_host.Posted();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), std::make_pair(108, 3)) << "a stopped log-in, as any stop";
    EXPECT_FALSE(m_pCall->returned.IsSet());

    // The next log-in runs to the hand-over while the let-go worker is still in the host.
    const int nStartLogins = m_host.StartLoginCount();
    EXPECT_LT(Timed([&] { EXPECT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0); }), kStopBound);
    EXPECT_TRUE(m_host.WaitForStartLogin(nStartLogins, 10s));
    EXPECT_FALSE(m_pCall->returned.IsSet());
    char16_t szUrl[1024] = {};
    EXPECT_EQ(m_pLogin->GetServiceUrl(szUrl), 0);
    EXPECT_EQ(m_pLogin->IsBusy(), 1);

    // The host lets the old worker go: it goes no further with the host (no StartLogin of its
    // own, no event) and leaves the new log-in as it was.
    const std::size_t nPosted = m_host.Posted().size();
    const int nHandedOver = m_host.StartLoginCount();
    const int nProxyReads = m_nProxyReads.load();
    m_pCall->release.Set();
    ASSERT_TRUE(m_pCall->returned.Wait(10000));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_host.StartLoginCount(), nHandedOver);
    EXPECT_EQ(m_host.Posted().size(), nPosted);
    EXPECT_EQ(m_nProxyReads.load(), nProxyReads);
    EXPECT_EQ(m_pLogin->IsBusy(), 1);
    EXPECT_EQ(m_pLogin->GetServiceUrl(szUrl), 0);

    EXPECT_LT(Timed([&] { m_pLogin->Logout(); }), kStopBound);
    EXPECT_EQ(m_pLogin->IsBusy(), 0);
    m_bStarted = false;
    EXPECT_LT(Timed([&] { Dll_Shutdown(); }), kStopBound) << "nothing is left to wait for";
    EXPECT_FALSE(m_log.Contains(kShutdownWaitsLine));
}

// Dll_Shutdown while the worker is inside the host: the destructor's stop lets it go in the
// bounded time, then Dll_Shutdown says that it waits, and waits until the host returns. The
// login object is gone by then; the let-go run touches nothing of it (the sanitizers watch).
TEST_P(BlockingHostTest, DllShutdownWaitsForTheLetGoWorker) {
    LoginIntoTheBlockingCall();

    std::atomic<bool> bReturned{false};
    m_bStarted = false;
    const auto start = Clock::now();
    std::thread shutdown([&] {
        Dll_Shutdown();
        bReturned.store(true);
    });
    ASSERT_TRUE(m_log.WaitFor(kLetGoLine, 10s));
    EXPECT_LT(Clock::now() - start, kStopBound) << "the destructor's stop is bounded";
    ASSERT_TRUE(m_log.WaitFor(kShutdownWaitsLine, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(bReturned.load()) << "Dll_Shutdown must wait for the let-go worker";

    const std::size_t nPosted = m_host.Posted().size();
    const int nStartLogins = m_host.StartLoginCount();
    const int nProxyReads = m_nProxyReads.load();
    m_pCall->release.Set();
    shutdown.join();
    EXPECT_TRUE(bReturned.load());
    EXPECT_TRUE(m_pCall->returned.IsSet());
    EXPECT_EQ(m_host.Posted().size(), nPosted);
    EXPECT_EQ(m_host.StartLoginCount(), nStartLogins);
    EXPECT_EQ(m_nProxyReads.load(), nProxyReads);
}

// The host calls the plug-in from inside its own call on the let-go thread: the plug-in
// answers it as a call from any host thread. Here a Logout while online disconnects.
TEST_P(BlockingHostTest, AHostCallFromTheLetGoThreadIsAnsweredAsAnyOther) {
    if (GetParam() != EBlock::kStartLogin) GTEST_SKIP() << "one host call is enough";
    std::atomic<int> nLogout{-2};
    auto pCall = m_pCall;
    m_host.SetStartLoginHook([this, pCall, &nLogout] {
        if (pCall->bTaken.exchange(true)) return;
        pCall->entered.Set();
        pCall->release.Wait(60000);
        nLogout.store(m_pLogin->Logout());
        pCall->returned.Set();
    });
    LoginIntoTheBlockingCall();
    EXPECT_LT(Timed([&] { m_pLogin->Logout(); }), kStopBound);
    ASSERT_TRUE(m_log.Contains(kLetGoLine));

    // The next log-in goes online; then the host's old call comes back and logs out.
    const int nStartLogins = m_host.StartLoginCount();
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(m_host.WaitForStartLogin(nStartLogins, 10s));
    m_host.Raise(101, 4);
    EXPECT_EQ(m_pLogin->IsBusy(), 0);
    m_pCall->release.Set();
    ASSERT_TRUE(m_pCall->returned.Wait(10000));
    EXPECT_EQ(nLogout.load(), 0);
    EXPECT_EQ(m_host.DisconnectCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(HostCalls, BlockingHostTest,
                         ::testing::Values(EBlock::kStartLogin, EBlock::kSetUserProp,
                                           EBlock::kFetchEvent, EBlock::kProbeEvent,
                                           EBlock::kHandoverProxyRead),
                         [](const ::testing::TestParamInfo<EBlock>& info) {
                             return std::string(BlockName(info.param));
                         });

}  // namespace
