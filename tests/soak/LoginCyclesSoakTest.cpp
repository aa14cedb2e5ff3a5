// A thousand log-ins and log-outs in one host process, through the shipped plug-in, the
// reference host core and the reference service, ending in every way a log-in can end: the
// network module reports online (then Logout disconnects), reports failure, event 100 or 101
// with 6 arrives after the hand-over, the host logs out while handed over, or the directory
// answers garbage. Every cycle must end in its own state, and the process must end the run
// with the open files and (in a plain build) the resident memory it had after the warm-up:
// a handle, socket, thread or buffer lost per log-in shows up here as a steady climb.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ReferenceService.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using vanto::host::CRecordingNetwork;

namespace {

#if defined(__SANITIZE_THREAD__)
#define VANTO_SOAK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTO_SOAK_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTO_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTO_SOAK_ASAN 1
#endif
#endif

constexpr int kCycles = 1000;  // some 5 s, and about as long under either sanitizer
constexpr int kWarmUpCycles = 50;
constexpr int kSampleEvery = 100;
constexpr long kFdMargin = 2;
// The allocator's arenas settle within the warm-up; a leak of even 8 KiB a cycle crosses this.
constexpr long kRssMarginKiB = 8 * 1024;
// The bytes handed out by malloc, over all arenas, swing by some 20 KiB between samples; a
// loss of some 300 bytes per log-in crosses this over the run.
constexpr long kHeapMarginKiB = 256;

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.rfind("VmRSS:", 0) == 0) return std::stol(strLine.substr(6));
    }
    return -1;
}

long OpenFds() {
    DIR* pDir = ::opendir("/proc/self/fd");
    if (!pDir) return -1;
    long n = 0;
    while (const dirent* pEntry = ::readdir(pDir)) {
        if (pEntry->d_name[0] != '.') ++n;
    }
    ::closedir(pDir);
    return n - 1;  // the directory's own descriptor
}

long HeapInUseKiB() { return static_cast<long>(mallinfo2().uordblks / 1024); }

// How a cycle's log-in ends.
enum class EEnd {
    kOnlineThenLogout,  // the network reports 101/4; Logout disconnects
    kNetworkFails,      // the network reports 101/6
    kEvent100,          // the host raises 100 after the hand-over
    kEvent101Failed,    // the host raises 101/6 after the hand-over
    kLogoutHandedOver,  // Logout while handed over: 108/3, still offline
    kDirectoryGarbage,  // every directory answer is garbage: 108/102, no hand-over
};

struct tagCycleCase {
    const char* pszName;
    EEnd end;
    CRecordingNetwork::EAfter after;
    bool bHandOver;     // StartLogin is reached
    int nLogoutResult;  // what Logout returns at the end of the cycle
    bool bDisconnect;   // Logout calls Disconnect
    bool bStopEvent;    // Logout posts 108 with 3
};

const tagCycleCase kCases[] = {
    {"online, then Logout", EEnd::kOnlineThenLogout, CRecordingNetwork::EAfter::kOnline, true, 0,
     true, false},
    {"network reports failure", EEnd::kNetworkFails, CRecordingNetwork::EAfter::kFailed, true, -1,
     false, false},
    {"event 100 after the hand-over", EEnd::kEvent100, CRecordingNetwork::EAfter::kNothing, true,
     -1, false, false},
    {"event 101/6 after the hand-over", EEnd::kEvent101Failed, CRecordingNetwork::EAfter::kNothing,
     true, -1, false, false},
    {"Logout while handed over", EEnd::kLogoutHandedOver, CRecordingNetwork::EAfter::kNothing, true,
     -1, false, true},
    {"directory answers garbage", EEnd::kDirectoryGarbage, CRecordingNetwork::EAfter::kNothing,
     false, -1, false, true},
};

bool HasPair(const std::vector<std::pair<int, int>>& vecPairs, int nEvent, int nParam) {
    return std::find(vecPairs.begin(), vecPairs.end(), std::make_pair(nEvent, nParam)) !=
           vecPairs.end();
}

std::size_t CountCalls(const std::vector<vanto::host::tagNetCall>& vecCalls, const char* pszName) {
    return static_cast<std::size_t>(std::count_if(
        vecCalls.begin(), vecCalls.end(),
        [pszName](const vanto::host::tagNetCall& call) { return call.strName == pszName; }));
}

class CSoakRun {
  public:
    CSoakRun() {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["xmpp_listen"] = Json::Value(Json::arrayValue);
        for (int i = 0; i < 3; ++i) config["xmpp_listen"].append("127.0.0.1:0");
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        m_bStarted = m_pService->Start();
        if (!m_bStarted) return;
        // Three answering candidates, so every log-in runs a probe run; the directory's own
        // server as its "api" entry, so the fallback to the cache file stays on this service.
        Json::Value directory = config["directory"];
        directory["im"] = Json::Value(Json::arrayValue);
        for (int nPort : m_pService->XmppPorts())
            directory["im"].append("127.0.0.1:" + std::to_string(nPort));
        directory["api"] = Json::Value(Json::arrayValue);
        directory["api"].append("127.0.0.1:" + std::to_string(m_pService->Port()));
        m_pService->SetDirectory(directory);

        std::ofstream(m_settings.Dir().File("machine-id")) << "00112233445566778899aabbccddeeff\n";
        m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("machine-id");
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
        m_pHost = std::make_unique<vanto::test::CPluginHost>(VANTO_PLUGIN_PATH);
    }
    ~CSoakRun() {
        m_pHost.reset();
        if (m_pService) m_pService->Stop();
    }

    bool Ready() const { return m_bStarted && m_pHost && m_pHost->Loaded(); }
    vanto::test::CPluginHost& Host() { return *m_pHost; }

    // One log-in to its end. Fails the test (and returns) at the first wrong step.
    void Cycle(const tagCycleCase& c) {
        auto& core = m_pHost->Core();
        auto& network = core.RecordingNetwork();
        auto& events = core.EventManager();
        ILumoLogin* pLogin = m_pHost->Login();

        // The host's journals keep every event, call, request and property document; they
        // would grow with every cycle and hide (or fake) a leak of the plug-in's own.
        core.ClearPostedEvents();
        core.ClearCoreCalls();
        core.Properties().Clear();
        network.ClearCalls();
        m_pService->ClearRequests();
        network.SetAfterStartLogin(c.after);
        if (c.end == EEnd::kDirectoryGarbage) {
            Json::Value garbage;
            garbage["mode"] = "garbage";
            ASSERT_TRUE(m_pService->SetFault("/nas", garbage));
        }

        ASSERT_EQ(pLogin->Login(u"alice", u"secret", 7), 0);
        if (c.bHandOver) {
            ASSERT_TRUE(network.WaitForCall("StartLogin", 20s));
        } else {
            ASSERT_TRUE(m_pHost->WaitForPosted(108, 102, 20s));
            ASSERT_TRUE(m_pService->SetFault("/nas", Json::Value()));
        }

        switch (c.end) {
            case EEnd::kOnlineThenLogout:
            case EEnd::kNetworkFails:
                // The network's own event takes the log-in out of its handed-over state.
                ASSERT_TRUE(m_pHost->WaitNotBusy(20s));
                break;
            case EEnd::kEvent100:
            case EEnd::kEvent101Failed:
                ASSERT_EQ(pLogin->IsBusy(), 1);  // handed over, waiting for the host
                events.RaiseEvent(101, 5);       // no outcome: nothing changes
                ASSERT_TRUE(events.WaitIdle(20s));
                ASSERT_EQ(pLogin->IsBusy(), 1);
                if (c.end == EEnd::kEvent100) {
                    events.RaiseEvent(100, 0);
                } else {
                    events.RaiseEvent(101, 6);
                }
                ASSERT_TRUE(events.WaitIdle(20s));
                ASSERT_EQ(pLogin->IsBusy(), 0);
                break;
            case EEnd::kLogoutHandedOver:
                ASSERT_EQ(pLogin->IsBusy(), 1);
                break;
            case EEnd::kDirectoryGarbage:
                ASSERT_TRUE(m_pHost->WaitNotBusy(20s));
                break;
        }
        ASSERT_TRUE(events.WaitIdle(20s));

        ASSERT_EQ(pLogin->Logout(), c.nLogoutResult);
        ASSERT_TRUE(events.WaitIdle(20s));  // Disconnect's event 100, where there was one
        EXPECT_EQ(pLogin->IsBusy(), 0);

        const auto vecCalls = network.Calls();
        EXPECT_EQ(CountCalls(vecCalls, "StartLogin"), c.bHandOver ? 1u : 0u);
        EXPECT_EQ(CountCalls(vecCalls, "Disconnect"), c.bDisconnect ? 1u : 0u);
        const auto vecPosted = m_pHost->PostedPairs();
        EXPECT_EQ(HasPair(vecPosted, 108, 3), c.bStopEvent);
        EXPECT_TRUE(HasPair(vecPosted, 108, 0));  // a directory fetch began
        if (c.bHandOver) {
            EXPECT_TRUE(HasPair(vecPosted, 108, 1));  // several candidates probed
            EXPECT_TRUE(HasPair(vecPosted, 108, 2));  // one chosen
            EXPECT_FALSE(HasPair(vecPosted, 108, 103));
            char16_t szUrl[1024];
            EXPECT_EQ(pLogin->GetServiceUrl(szUrl), 0);
            EXPECT_EQ(vanto::test::Utf8(szUrl), m_pService->BaseUrl());
        }
    }

  private:
    vanto::test::CTestSettings m_settings;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    bool m_bStarted = false;
    std::unique_ptr<vanto::test::CPluginHost> m_pHost;
};

TEST(Soak, LoginCyclesEndInTheirStateAndLeakNothing) {
    CSoakRun run;
    ASSERT_TRUE(run.Ready());

    struct tagSample {
        int nCycle;
        long nFds;
        long nRssKiB;
        long nHeapKiB;
    };
    std::vector<tagSample> vecSamples;
    long nBaseFds = -1;
    long nBaseRss = -1;
    long nBaseHeap = -1;
    constexpr int nCaseCount = static_cast<int>(std::size(kCases));
    for (int i = 0; i < kCycles; ++i) {
        const tagCycleCase& c = kCases[i % nCaseCount];
        SCOPED_TRACE(testing::Message() << "cycle " << i << ": " << c.pszName);
        run.Cycle(c);
        if (HasFailure()) break;
        if (i + 1 == kWarmUpCycles) {
            nBaseFds = OpenFds();
            nBaseRss = ResidentKiB();
            nBaseHeap = HeapInUseKiB();
            vecSamples.push_back({i + 1, nBaseFds, nBaseRss, nBaseHeap});
        } else if ((i + 1) % kSampleEvery == 0 || i + 1 == kCycles) {
            vecSamples.push_back({i + 1, OpenFds(), ResidentKiB(), HeapInUseKiB()});
        }
    }
    ASSERT_FALSE(HasFailure());

    std::ostringstream table;
    for (const auto& sample : vecSamples)
        table << "cycle " << sample.nCycle << ": fds " << sample.nFds << ", VmRSS "
              << sample.nRssKiB << " KiB, heap in use " << sample.nHeapKiB << " KiB\n";
    RecordProperty("samples", table.str());
    std::printf("%s", table.str().c_str());

    ASSERT_GE(vecSamples.size(), 2u);
    const tagSample& last = vecSamples.back();
    EXPECT_LE(std::labs(last.nFds - nBaseFds), kFdMargin) << table.str();
#if !defined(VANTO_SOAK_ASAN) && !defined(VANTO_SOAK_TSAN)
    // The sanitizers bring allocators of their own and hold freed memory back on purpose
    // (ASan's quarantine, TSan's shadow), so neither figure says anything there; their own leak and
    // race reports cover those builds.
    EXPECT_LT(last.nRssKiB - nBaseRss, kRssMarginKiB) << table.str();
    EXPECT_LT(last.nHeapKiB - nBaseHeap, kHeapMarginKiB) << table.str();
#else
    (void)nBaseRss;
    (void)nBaseHeap;
#endif
    run.Host().Unload();
}

}  // namespace
