// Every call the plug-in makes into the host, each at the moments that make a stop hard: the
// host doesn't return until the test lets it (the stop then lets the thread go), or it calls
// Logout or Login back from inside. Against the static plug-in core with the minimal host,
// so that the stop's and the selection's waits can be shortened.
//
// What a let-go thread may do once the host returns: nothing the host or a newer log-in can
// see. No further call into the host, through any interface, on the worker's thread or on a
// probe thread; the selection's index stays the newer log-in's; what the host reads (the
// account, the service address, the last error) is what it read before the stop. Beside the
// table: calls that race with stops wait for at most one stop, a probe thread stuck in the
// host doesn't hold the selection, and an account given during a stop reaches the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vanto/ILumoLogin.h>

#include "MinimalHost.h"
#include "ReferenceService.h"
#include "TestSupport.h"
#include "core/PluginContext.h"
#include "platform/Sync.h"
#include "platform/TextConv.h"
#include "xmpp/ServerProbe.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vanto::platform::CManualResetEvent;

namespace {

constexpr uint32_t kStopWaitMs = 300;
constexpr uint32_t kProbeThreadWaitMs = 200;
// A stop's wait, its grace, and room for a busy machine (and the sanitizers).
constexpr auto kStopBound = std::chrono::milliseconds(kStopWaitMs) + 2s;
constexpr char kProbeLetGoLine[] =
    "PingXMPPSrvThread still inside a host call; the selection lets it go.";

// Where the call is made: on the log-in worker, or on an HTTP probe thread (a proxy is set).
enum class EThread { kWorker, kProbe };
// What the log-in's directory gives: one reachable candidate, two (a probe run), or two that
// can't be reached (the run ends with 103).
enum class ECandidates { kOne, kTwo, kNone };
// What the host does at the call.
enum class EMoment { kBlocks, kCallsLogout, kCallsLogin };

struct tagCallRow {
    const char* pszCall;  // as the minimal host names it
    EThread eThread;
    ECandidates eCandidates;
};

// Every host call of a log-in, in the order a run makes them.
const tagCallRow kCalls[] = {
    {"PostEvent:108/0", EThread::kWorker, ECandidates::kOne},
    {"GetInterface:setting_interface", EThread::kWorker, ECandidates::kOne},
    {"GetProxySetting", EThread::kWorker, ECandidates::kOne},
    {"GetInterface:prop_interface", EThread::kWorker, ECandidates::kOne},
    {"SetUserProp", EThread::kWorker, ECandidates::kOne},
    {"PostEvent:108/1", EThread::kWorker, ECandidates::kTwo},
    {"PostEvent:108/2", EThread::kWorker, ECandidates::kTwo},
    {"PostEvent:108/103", EThread::kWorker, ECandidates::kNone},
    {"GetInterface:net_network", EThread::kWorker, ECandidates::kOne},
    {"Reset", EThread::kWorker, ECandidates::kOne},
    {"GetState", EThread::kWorker, ECandidates::kOne},
    {"SetP2PServers", EThread::kWorker, ECandidates::kOne},
    {"SetServerInfo", EThread::kWorker, ECandidates::kOne},
    {"StartLogin", EThread::kWorker, ECandidates::kOne},
    {"GetInterface:setting_interface", EThread::kProbe, ECandidates::kNone},
    {"GetProxySetting", EThread::kProbe, ECandidates::kNone},
};

struct tagCase {
    tagCallRow call;
    EMoment eMoment;
};

std::string CaseName(const tagCase& c) {
    std::string strName = c.call.pszCall;
    std::replace_if(
        strName.begin(), strName.end(), [](char ch) { return !std::isalnum(ch); }, '_');
    strName += c.call.eThread == EThread::kProbe ? "_OnAProbe" : "";
    switch (c.eMoment) {
        case EMoment::kBlocks:
            return strName + "_Blocks";
        case EMoment::kCallsLogout:
            return strName + "_CallsLogout";
        case EMoment::kCallsLogin:
            return strName + "_CallsLogin";
    }
    return strName;
}

// For gtest's messages: the case's name, not its bytes.
void PrintTo(const tagCase& c, std::ostream* pOut) { *pOut << CaseName(c); }

std::vector<tagCase> AllCases() {
    std::vector<tagCase> vecCases;
    for (const tagCallRow& call : kCalls) {
        for (EMoment e : {EMoment::kBlocks, EMoment::kCallsLogout, EMoment::kCallsLogin})
            vecCases.push_back(tagCase{call, e});
    }
    return vecCases;
}

// Polls fn until it holds or 10 s pass.
template <typename F>
bool Eventually(F&& fn) {
    const auto deadline = Clock::now() + 10s;
    while (!fn()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What a host reads of the log-in.
struct tagReadings {
    int nAccount = -2;
    std::u16string strUser, strPassword;
    int nUrl = -2;
    std::u16string strUrl;
    int nError = -2;
    int nErrorCode = -2;
    std::u16string strErrorMsg;

    bool operator==(const tagReadings&) const = default;
};

tagReadings Read(ILumoLogin& login) {
    tagReadings r;
    char16_t szUser[128] = {}, szPassword[128] = {}, szUrl[1024] = {}, szMsg[1024] = {};
    r.nAccount = login.GetAccount(szUser, szPassword);
    r.strUser = szUser;
    r.strPassword = szPassword;
    r.nUrl = login.GetServiceUrl(szUrl);
    r.strUrl = szUrl;
    r.nError = login.GetLoginError(&r.nErrorCode, szMsg);
    r.strErrorMsg = szMsg;
    return r;
}

// GetProxySetting's answer: a proxy of nType that nobody serves, so a request through it
// fails at once.
int AnswerDeadProxy(int nType, int* pnType, char* pszHost, int* pnPort) {
    *pnType = nType;
    std::snprintf(pszHost, 256, "127.0.0.1");
    *pnPort = 1;
    return 1;
}

// The stop's and the probe threads' waits shortened, the probe run's wait as given.
vanto::tagLoginTimings ShortTimings(uint32_t nProbeRunWaitMs) {
    vanto::tagLoginTimings timings;
    timings.nStopWaitMs = kStopWaitMs;
    timings.nProbeRunWaitMs = nProbeRunWaitMs;
    timings.nProbeThreadWaitMs = kProbeThreadWaitMs;
    return timings;
}

class CHostFixture {
  protected:
    // Starts the service with two XMPP listeners, gives the directory the candidates, and
    // starts the plug-in in the minimal host.
    void StartAll(ECandidates eCandidates, const vanto::tagLoginTimings& timings) {
        vanto::SetLoginTimings(timings);
        Json::Value config = vanto::test::ServiceConfigWithXmppListeners(2);
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        ASSERT_TRUE(m_pService->Start());
        Json::Value directory = config["directory"];
        directory["im"] = Json::Value(Json::arrayValue);
        if (eCandidates == ECandidates::kNone) {
            // Nothing listens there: every probe fails at once.
            directory["im"].append("127.0.0.1:1");
            directory["im"].append("127.0.0.1:2");
        } else {
            for (int nPort : m_pService->XmppPorts()) {
                directory["im"].append("127.0.0.1:" + std::to_string(nPort));
                if (eCandidates == ECandidates::kOne) break;
            }
        }
        m_pService->SetDirectory(directory);
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
        ASSERT_EQ(Dll_Startup(&m_host), 0);
        m_bStarted = true;
        void* p = nullptr;
        ASSERT_EQ(m_host.GetInterface(u"login_interface", &p), 0);
        m_pLogin = static_cast<ILumoLogin*>(p);
    }
    void StopAll() {
        m_release.Set();
        if (m_bStarted) Dll_Shutdown();
        m_bStarted = false;
        m_host.SetCallHook(nullptr);
        m_host.SetStartLoginHook(nullptr);
        m_host.SetEventHook(nullptr);
        m_host.SetProxyAnswer(nullptr);
        if (m_pService) m_pService->Stop();
        vanto::SetLoginTimings(vanto::tagLoginTimings{});
    }
    // Dll_Shutdown, which joins every thread that was let go.
    void ShutdownNow() {
        m_release.Set();
        m_bStarted = false;
        Dll_Shutdown();
    }

    std::size_t CallsOn(std::thread::id thread) const {
        const auto calls = m_host.Calls();
        return static_cast<std::size_t>(std::count_if(
            calls.begin(), calls.end(), [&](const auto& call) { return call.thread == thread; }));
    }
    std::size_t CallsNamed(const std::string& strCall) const {
        const auto calls = m_host.Calls();
        return static_cast<std::size_t>(std::count_if(
            calls.begin(), calls.end(), [&](const auto& call) { return call.strCall == strCall; }));
    }

    vanto::test::CTestSettings m_settings;
    vanto::test::CLogCapture m_log;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    vanto::test::CMinimalHost m_host;
    ILumoLogin* m_pLogin = nullptr;
    bool m_bStarted = false;
    CManualResetEvent m_release;
};

class HostCallMomentsTest : public CHostFixture, public ::testing::TestWithParam<tagCase> {
  protected:
    void SetUp() override {
        const tagCase& c = GetParam();
        m_mainThread = std::this_thread::get_id();
        m_host.SetCallHook([this](const std::string& strCall) { OnCall(strCall); });
        if (c.call.eThread == EThread::kProbe) {
            // The worker's requests go straight to the service until its probe run begins.
            m_host.SetProxyAnswer([this](int* pnType, char* pszHost, int* pnPort) {
                return ProxyOn() ? AnswerDeadProxy(1, pnType, pszHost, pnPort) : 0;
            });
        }
        StartAll(c.call.eCandidates, ShortTimings(2000));
    }
    void TearDown() override { StopAll(); }

    bool IsWorker(std::thread::id thread) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_workers.count(thread) != 0;
    }
    // On for a worker once its probe run began, and for the probe threads.
    bool ProxyOn() {
        const auto thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_workers.count(thread)) return m_probing.count(thread) != 0;
        return thread != m_mainThread;
    }

    void OnCall(const std::string& strCall) {
        const tagCase& c = GetParam();
        const auto thread = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A log-in's worker makes its first call with the lookup's event. (A thread's id
            // may be that of one that ended: a run begins anew here.)
            if (strCall == "PostEvent:108/0") {
                m_workers.insert(thread);
                m_probing.erase(thread);
            }
            if (strCall == "PostEvent:108/1") m_probing.insert(thread);
        }
        if (strCall != c.call.pszCall || thread == m_mainThread) return;
        if (IsWorker(thread) != (c.call.eThread == EThread::kWorker)) return;
        if (m_bTaken.exchange(true)) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_takenThread = thread;
        }
        m_nCallsOnTakenThread = CallsOn(thread);
        switch (c.eMoment) {
            case EMoment::kBlocks:
                m_entered.Set();
                m_release.Wait(60000);
                m_returned.Set();
                break;
            case EMoment::kCallsLogout:
                m_nCalledBack = m_pLogin->Logout();
                m_busyAfterCallBack = m_pLogin->IsBusy();
                m_nCallsAfterCallBack = m_host.Calls().size();
                m_entered.Set();
                break;
            case EMoment::kCallsLogin:
                m_nCalledBack = m_pLogin->Login(u"alice", u"secret", 5);
                m_entered.Set();
                break;
        }
    }

    // How the run that the test starts after the first ends: handed over, or 103.
    bool HandsOver() const { return GetParam().call.eCandidates != ECandidates::kNone; }
    // Waits for the end of a run begun after nStartLogins and n103 had been seen.
    bool RunEnded(int nStartLogins, std::size_t n103) {
        return Eventually([&] {
            return HandsOver() ? m_host.StartLoginCount() > nStartLogins
                               : CallsNamed("PostEvent:108/103") > n103 && m_pLogin->IsBusy() == 0;
        });
    }

    std::thread::id m_mainThread;
    std::mutex m_mutex;
    std::set<std::thread::id> m_workers;  // guarded by m_mutex
    std::set<std::thread::id> m_probing;  // guarded by m_mutex
    std::thread::id m_takenThread;        // guarded by m_mutex
    std::atomic<bool> m_bTaken{false};
    std::atomic<std::size_t> m_nCallsOnTakenThread{0};
    std::atomic<int> m_nCalledBack{-2};
    std::atomic<int> m_busyAfterCallBack{-2};
    std::atomic<std::size_t> m_nCallsAfterCallBack{0};
    CManualResetEvent m_entered;
    CManualResetEvent m_returned;
};

TEST_P(HostCallMomentsTest, TheLogInKeepsEveryPromise) {
    const tagCase& c = GetParam();
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 3), 0);
    ASSERT_TRUE(m_entered.Wait(10000)) << "the call was never made";
    std::thread::id taken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        taken = m_takenThread;
    }

    if (c.eMoment != EMoment::kBlocks) {
        // Called back from inside the host's call: answered at once, on that thread.
        if (c.eMoment == EMoment::kCallsLogout) {
            EXPECT_EQ(m_busyAfterCallBack.load(), 0);
            // The stopped run hands nothing over, whichever call it was inside.
            ASSERT_TRUE(Eventually([&] { return m_pLogin->IsBusy() == 0; }));
        } else {
            EXPECT_EQ(m_nCalledBack.load(), 0);
        }
        if (c.eMoment == EMoment::kCallsLogout || !HandsOver()) {
            // Until the next run begins on a thread of that id: the stopped run's calls. A
            // run that hands nothing over is still busy for a moment after its last event (a
            // Login then is taken as one for the run under way), so it is awaited too.
            ASSERT_TRUE(Eventually([&] { return m_pLogin->IsBusy() == 0; }));
        }
        // The log-in goes on or is started again as usual.
        const int nStartLogins = m_host.StartLoginCount();
        const std::size_t n103 = CallsNamed("PostEvent:108/103");
        if (c.eMoment == EMoment::kCallsLogout || !HandsOver()) {
            ASSERT_EQ(m_pLogin->Login(u"bob", u"bobpw", 7), 0);
            ASSERT_TRUE(RunEnded(nStartLogins, n103));
        } else {
            ASSERT_TRUE(RunEnded(nStartLogins - 1, n103));
        }
        if (HandsOver()) {
            EXPECT_EQ(m_pLogin->IsBusy(), 1);
            EXPECT_LT(m_host.StartLoginCount(), 3) << "one hand-over a run";
        }
        const auto start = Clock::now();
        m_pLogin->Logout();
        EXPECT_LT(Clock::now() - start, kStopBound);
        if (c.eMoment == EMoment::kCallsLogout) {
            // The stopped run told the host nothing more: no event, nothing to the network
            // module (a StartLogin after the host's own Logout least of all). Up to the next
            // run's first call on a thread of that id.
            const auto calls = m_host.Calls();
            for (std::size_t i = m_nCallsAfterCallBack.load(); i < calls.size(); ++i) {
                if (calls[i].thread != taken) continue;
                if (calls[i].strCall == "PostEvent:108/0") break;
                const std::string& strCall = calls[i].strCall;
                EXPECT_TRUE(strCall.rfind("PostEvent:", 0) != 0 && strCall != "Reset" &&
                            strCall != "GetState" && strCall != "SetP2PServers" &&
                            strCall != "SetServerInfo" && strCall != "StartLogin")
                    << strCall << " after the host's Logout";
            }
        }
        return;
    }

    // The host blocks: the stop lets the thread go (a probe thread: the selection does).
    const tagReadings before = Read(*m_pLogin);
    const auto start = Clock::now();
    m_pLogin->Logout();
    EXPECT_LT(Clock::now() - start, kStopBound);
    EXPECT_EQ(m_pLogin->IsBusy(), 0);
    EXPECT_EQ(Read(*m_pLogin), before) << "what the host reads stays true after the stop";
    EXPECT_FALSE(m_returned.IsSet());

    // A newer log-in runs to its end while the old thread is still in the host.
    const int nStartLogins = m_host.StartLoginCount();
    const std::size_t n103 = CallsNamed("PostEvent:108/103");
    ASSERT_EQ(m_pLogin->Login(u"bob", u"bobpw", 7), 0);
    ASSERT_TRUE(RunEnded(nStartLogins, n103));
    if (HandsOver()) {
        EXPECT_EQ(m_host.LastStartLogin(), std::make_pair(std::u16string(u"bob"), 7));
    }
    const int32_t nIndex = vanto::g_nXMPPSrvIndex.load();
    // Counted as the host's log of calls has them: a blocked call is in it already.
    const std::size_t nStartLoginsNewer = CallsNamed("StartLogin");
    const tagReadings newer = Read(*m_pLogin);
    EXPECT_EQ(newer.strUser, u"bob");
    EXPECT_FALSE(m_returned.IsSet());

    // The host returns; Dll_Shutdown joins the let-go thread. It called nothing more, and
    // the newer log-in's state is as that log-in left it.
    m_release.Set();
    ASSERT_TRUE(m_returned.Wait(10000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Read(*m_pLogin), newer);
    EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), nIndex) << "the newer log-in's choice";
    EXPECT_EQ(CallsNamed("StartLogin"), nStartLoginsNewer);
    ShutdownNow();
    EXPECT_EQ(CallsOn(taken), m_nCallsOnTakenThread.load())
        << "the let-go thread called the host again after it returned";

    EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), nIndex);
}

INSTANTIATE_TEST_SUITE_P(CallsAndMoments, HostCallMomentsTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<tagCase>& info) {
                             return CaseName(info.param);
                         });

// ---- Beside the table

class HostCallRaceTest : public CHostFixture, public ::testing::Test {
  protected:
    void TearDown() override { StopAll(); }
};

// A probe thread stuck in the host's proxy read: the selection waits for it its bounded time,
// lets it go and ends (103, not busy) while the host still holds the call; when the host
// returns, that thread calls nothing more.
TEST_F(HostCallRaceTest, AProbeThreadStuckInTheHostDoesNotHoldTheSelection) {
    // Shared with the host's hooks, which the stuck thread may still run after a failure.
    struct tagStuck {
        std::mutex mutex;
        bool bProbing = false;        // guarded by mutex
        std::thread::id worker;       // guarded by mutex
        std::thread::id stuck;        // guarded by mutex
        std::size_t nStuckCalls = 0;  // guarded by mutex
        CManualResetEvent returned;
    };
    auto pStuck = std::make_shared<tagStuck>();
    const auto mainThread = std::this_thread::get_id();
    m_host.SetCallHook([pStuck](const std::string& strCall) {
        if (strCall != "PostEvent:108/1") return;
        std::lock_guard<std::mutex> lock(pStuck->mutex);
        pStuck->worker = std::this_thread::get_id();
        pStuck->bProbing = true;
    });
    m_host.SetProxyAnswer([this, pStuck, mainThread](int* pnType, char* pszHost, int* pnPort) {
        const auto thread = std::this_thread::get_id();
        bool bStuck = false;
        {
            std::lock_guard<std::mutex> lock(pStuck->mutex);
            if (!pStuck->bProbing || thread == mainThread) return 0;
            if (thread != pStuck->worker && pStuck->stuck == std::thread::id()) {
                pStuck->stuck = thread;
                pStuck->nStuckCalls = CallsOn(thread);
                bStuck = true;
            }
        }
        if (bStuck) {
            m_release.Wait(60000);
            pStuck->returned.Set();
        }
        return AnswerDeadProxy(2, pnType, pszHost, pnPort);
    });
    StartAll(ECandidates::kNone, ShortTimings(300));

    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    EXPECT_TRUE(Eventually([&] { return CallsNamed("PostEvent:108/103") == 1; }))
        << "the selection waited for the host";
    EXPECT_TRUE(Eventually([&] { return m_pLogin->IsBusy() == 0; }));
    EXPECT_TRUE(m_log.Contains(kProbeLetGoLine));
    EXPECT_FALSE(pStuck->returned.IsSet());
    int nCode = 0;
    char16_t szMsg[1024] = {};
    EXPECT_EQ(m_pLogin->GetLoginError(&nCode, szMsg), 0);
    EXPECT_EQ(nCode, 103);

    m_release.Set();
    ASSERT_TRUE(pStuck->returned.Wait(10000));
    ShutdownNow();
    std::lock_guard<std::mutex> lock(pStuck->mutex);
    EXPECT_EQ(CallsOn(pStuck->stuck), pStuck->nStuckCalls);
}

// An account and login parameter given while a let-go stop runs reach the run that follows.
TEST_F(HostCallRaceTest, ALoginDuringALetGoStopCarriesItsAccountOver) {
    auto pTaken = std::make_shared<std::atomic<bool>>(false);
    auto pEntered = std::make_shared<CManualResetEvent>();
    m_host.SetStartLoginHook([this, pTaken, pEntered] {
        if (pTaken->exchange(true)) return;
        pEntered->Set();
        m_release.Wait(60000);
    });
    vanto::tagLoginTimings timings;
    timings.nStopWaitMs = kStopWaitMs;
    StartAll(ECandidates::kOne, timings);

    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 3), 0);
    ASSERT_TRUE(pEntered->Wait(10000));
    const int nStartLogins = m_host.StartLoginCount();
    std::thread logout([&] { m_pLogin->Logout(); });
    EXPECT_TRUE(Eventually([&] { return m_pLogin->IsBusy() == 0; }));
    EXPECT_EQ(m_pLogin->Login(u"bob", u"bobpw", 7), 0);
    logout.join();
    ASSERT_TRUE(m_host.WaitForStartLogin(nStartLogins, 10s));
    EXPECT_EQ(m_host.LastStartLogin(), std::make_pair(std::u16string(u"bob"), 7));
    const tagReadings readings = Read(*m_pLogin);
    EXPECT_EQ(readings.strUser, u"bob");
    EXPECT_EQ(readings.strPassword, u"bobpw");
    EXPECT_EQ(readings.nUrl, 0);
    EXPECT_EQ(readings.strUrl, vanto::platform::Utf16FromAnsi(m_pService->BaseUrl()));
}

// Four host threads call Login and Logout at random while every hand-over blocks in the host
// (each stop then lets its worker go) and the lookup's event sometimes calls back in. A call
// waits for at most one stop: the one under way when it came, or its own.
TEST_F(HostCallRaceTest, ACallWaitsForAtMostOneStop) {
    constexpr uint32_t kLongStopMs = 1000;
    m_host.SetStartLoginHook([&] { m_release.Wait(60000); });
    auto pEvents = std::make_shared<std::atomic<int>>(0);
    m_host.SetEventHook([this, pEvents](int nEvent, int nParam1) {
        if (nEvent == 108 && nParam1 == 0 && ++*pEvents % 4 == 0) m_pLogin->Logout();
    });
    vanto::tagLoginTimings timings;
    timings.nStopWaitMs = kLongStopMs;
    StartAll(ECandidates::kOne, timings);

    // One stop, its grace and room for the machine; two stops one after the other take at
    // least twice the wait.
    const auto oneStop = std::chrono::milliseconds(kLongStopMs + 80 + 700);
    std::mutex mutex;
    Clock::duration longest{};
    std::string strLongest;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 4; ++t) {
        vecThreads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            for (int i = 0; i < 6; ++i) {
                const bool bLogin = random() % 2 == 0;
                const auto start = Clock::now();
                if (bLogin)
                    m_pLogin->Login(u"alice", u"secret", 0);
                else
                    m_pLogin->Logout();
                const auto elapsed = Clock::now() - start;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (elapsed > longest) {
                        longest = elapsed;
                        strLongest = bLogin ? "Login" : "Logout";
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
            }
        });
    }
    for (auto& thread : vecThreads) thread.join();
    EXPECT_LT(longest, oneStop)
        << strLongest << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    m_pLogin->Logout();
}

// Two Logins and two Logouts that arrive while a stop lets a worker go: each waits for that
// stop alone. None of them waits for a second stop of the run a Login starts, though that run
// is at once inside a host call that doesn't return (every run's first event blocks).
TEST_F(HostCallRaceTest, CallsArrivingDuringAStopWaitForThatStopAlone) {
    constexpr uint32_t kWaitMs = 500;
    auto pEntered = std::make_shared<std::atomic<int>>(0);
    m_host.SetEventHook([this, pEntered](int nEvent, int nParam1) {
        if (nEvent != 108 || nParam1 != 0) return;
        ++*pEntered;
        m_release.Wait(60000);
    });
    vanto::tagLoginTimings timings;
    timings.nStopWaitMs = kWaitMs;
    StartAll(ECandidates::kOne, timings);
    // The stop's wait and grace, and room for the machine; a second stop would add the wait.
    const auto oneStop = std::chrono::milliseconds(kWaitMs + 80 + 320);

    for (int nRound = 0; nRound < 10; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        const int nEntered = pEntered->load();
        ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
        ASSERT_TRUE(Eventually([&] { return pEntered->load() > nEntered; }));
        std::thread stop([&] { m_pLogin->Logout(); });
        std::this_thread::sleep_for(100ms);  // the stop is under way
        std::vector<std::thread> vecCalls;
        std::mutex mutex;
        std::vector<std::pair<std::string, Clock::duration>> vecTimes;
        for (int nCall = 0; nCall < 4; ++nCall) {
            vecCalls.emplace_back([&, nCall] {
                const bool bLogin = nCall % 2 == 0;
                const auto start = Clock::now();
                if (bLogin)
                    m_pLogin->Login(u"alice", u"secret", 0);
                else
                    m_pLogin->Logout();
                std::lock_guard<std::mutex> lock(mutex);
                vecTimes.emplace_back(bLogin ? "Login" : "Logout", Clock::now() - start);
            });
            std::this_thread::sleep_for(1ms);
        }
        for (auto& call : vecCalls) call.join();
        stop.join();
        for (const auto& [strCall, elapsed] : vecTimes) {
            EXPECT_LT(elapsed, oneStop)
                << strCall << " took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
        }
        // Whatever runs now is stopped for the next round.
        m_pLogin->Logout();
        EXPECT_EQ(m_pLogin->IsBusy(), 0);
    }
}

}  // namespace
