// What a host sees of the TCP probe run through the real plug-in in the reference host core,
// against the reference service and with the product's own limits: which candidate the network
// module is handed when the order of answers is certain (the first to answer, and among
// candidates that answer together the earliest in the list), and that a run of candidates that
// all refuse ends by its failure count at once, while an uncounted empty entry keeps it open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServers.h"
#include "ReferenceService.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using vanto::host::tagNetCall;
using Pairs = std::vector<std::pair<int, int>>;

// Far below the probe run's 60 s limit: a run that got here was ended by its probes.
constexpr auto kPrompt = 20s;

class ProbeOutcomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_pService = std::make_unique<vanto::service::CReferenceService>(
            vanto::test::DefaultServiceConfig());
        std::string strError;
        ASSERT_TRUE(m_pService->Start("127.0.0.1", 0, &strError)) << strError;
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
    }
    void TearDown() override {
        if (m_pService) m_pService->Stop();
    }

    // One entry per letter: A a server that answers (the k-th A of the list on its own
    // address 127.0.0.k+1), R a port that refuses, S a server that never answers, E empty.
    std::vector<std::string> Entries(const std::string& strKinds) const {
        std::vector<std::string> vecEntries;
        std::size_t nAnswering = 0;
        for (char c : strKinds) {
            switch (c) {
                case 'A': {
                    const auto& pListener = m_arrAnswering.at(nAnswering++);
                    vecEntries.push_back(Address(nAnswering) + ":" +
                                         std::to_string(pListener->Port()));
                    break;
                }
                case 'R':
                    vecEntries.push_back("127.0.0.1:" + std::to_string(m_refused.Port()));
                    break;
                case 'S':
                    vecEntries.push_back("127.0.0.1:" + std::to_string(m_silent.Port()));
                    break;
                default:
                    vecEntries.emplace_back();
                    break;
            }
        }
        return vecEntries;
    }

    // The directory's "im" list; its other lists are the default ones.
    void ServeCandidates(const std::vector<std::string>& vecIm) {
        Json::Value directory = vanto::test::DefaultServiceConfig()["directory"];
        directory["im"] = Json::Value(Json::arrayValue);
        for (const std::string& s : vecIm) directory["im"].append(s);
        m_pService->SetDirectory(directory);
    }

    static std::string Address(std::size_t nHost) { return "127.0.0." + std::to_string(nHost); }

    static std::vector<tagNetCall> ServerInfoCalls(vanto::test::CPluginHost& host) {
        std::vector<tagNetCall> vecCalls = host.Core().RecordingNetwork().Calls();
        vecCalls.erase(
            std::remove_if(vecCalls.begin(), vecCalls.end(),
                           [](const tagNetCall& call) { return call.strName != "SetServerInfo"; }),
            vecCalls.end());
        return vecCalls;
    }

    static std::size_t CountOf(const Pairs& posted, int nEvent, int nParam1) {
        return static_cast<std::size_t>(
            std::count(posted.begin(), posted.end(), std::make_pair(nEvent, nParam1)));
    }

    vanto::test::CTestSettings m_settings;
    vanto::test::CLogCapture m_log;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    vanto::test::CRefusingPort m_refused{"127.0.0.1"};
    vanto::test::CSilentListener m_silent{"127.0.0.1"};
    std::vector<std::unique_ptr<vanto::test::CAnsweringListener>> m_arrAnswering = [] {
        std::vector<std::unique_ptr<vanto::test::CAnsweringListener>> arr;
        for (std::size_t i = 1; i <= 8; ++i)
            arr.push_back(std::make_unique<vanto::test::CAnsweringListener>(
                ("127.0.0." + std::to_string(i)).c_str()));
        return arr;
    }();
};

TEST_F(ProbeOutcomeTest, TheNetworkModuleIsHandedTheFirstToAnswerAndTiesGoToTheEarlier) {
    struct tagCase {
        const char* pszKinds;
        std::size_t nChosen;
    };
    // Every connect is started in list order and a loopback listener answers at once, so
    // answering candidates tie and the earliest of them must win; the candidates that refuse
    // or never answer can't.
    const tagCase arrCases[] = {
        {"AA", 0},        // two that answer: not the last one reached
        {"AAAAAAAA", 0},  // eight: index 0, not 7
        {"SSA", 2},       // the only one that answers, after two that never do
        {"RAS", 1},       // after one that refuses, before one that never answers
        {"SRARA", 2},     // the earlier of two that answer, among the others
        {"ERSAAAA", 3},   // an empty entry too
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszKinds);
        const std::vector<std::string> vecEntries = Entries(c.pszKinds);
        ServeCandidates(vecEntries);
        m_log.Clear();
        vanto::test::CPluginHost host;
        ASSERT_TRUE(host.Loaded()) << host.Error();
        ASSERT_EQ(host.Login()->Login(u"alice", u"secret", 0), 0);
        ASSERT_TRUE(host.Core().RecordingNetwork().WaitForCall("StartLogin", kPrompt));

        const std::vector<tagNetCall> vecInfo = ServerInfoCalls(host);
        ASSERT_EQ(vecInfo.size(), 1u);
        const std::string& strChosen = vecEntries[c.nChosen];
        EXPECT_EQ(
            std::string(vecInfo[0].info.szSrvHost) + ":" + std::to_string(vecInfo[0].info.nSrvPort),
            strChosen);
        EXPECT_EQ(m_log.Count("Get valid xmpp server: " + strChosen), 1u);
        const Pairs posted = host.PostedPairs();
        EXPECT_EQ(CountOf(posted, 108, 1), 1u);
        EXPECT_EQ(CountOf(posted, 108, 2), 1u);
        EXPECT_EQ(CountOf(posted, 108, 103), 0u);
    }
}

TEST_F(ProbeOutcomeTest, RefusingCandidatesEndTheRunByTheirCountAndOnlyBySo) {
    struct tagCase {
        const char* pszKinds;
        bool bCounted;  // every entry counts: the refusals end the run at once
    };
    const tagCase arrCases[] = {
        {"RR", true},   {"RRR", true},  {"RRRRRRRR", true},
        {"ERR", false}, {"RER", false}, {"RRE", false},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszKinds);
        const std::vector<std::string> vecEntries = Entries(c.pszKinds);
        const std::string strKinds = c.pszKinds;
        const std::size_t nRefused =
            static_cast<std::size_t>(std::count(strKinds.begin(), strKinds.end(), 'R'));
        const std::string strRefusedLine = "PingXMPPSrvThread \"" + Entries("R")[0] + "\" Error.";
        ServeCandidates(vecEntries);
        m_log.Clear();
        vanto::test::CPluginHost host;
        ASSERT_TRUE(host.Loaded()) << host.Error();
        ASSERT_EQ(host.Login()->Login(u"alice", u"secret", 0), 0);
        ASSERT_TRUE(host.WaitForPosted(108, 1, kPrompt));

        if (c.bCounted) {
            // The last refusal completes the count: error 103 long before the limit.
            EXPECT_TRUE(host.WaitForPosted(108, 103, kPrompt));
            EXPECT_TRUE(host.WaitNotBusy(kPrompt));
            EXPECT_EQ(m_log.Count(strRefusedLine), nRefused);
            EXPECT_TRUE(m_log.Contains("Get NAS Error: E_NAS_ERROR_XMPP_SRV_INVALID"));
            int nCode = 0;
            char16_t szMessage[1024] = {};
            EXPECT_EQ(host.Login()->GetLoginError(&nCode, szMessage), 0);
            EXPECT_EQ(nCode, 103);
            EXPECT_TRUE(ServerInfoCalls(host).empty());
            continue;
        }
        // Every refusal is in and counted, yet the empty entry never counts: the run waits
        // on for its limit. A count that ended it would have posted 103 by now.
        const auto deadline = std::chrono::steady_clock::now() + kPrompt;
        while (m_log.Count(strRefusedLine) < nRefused &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(m_log.Count(strRefusedLine), nRefused);
        EXPECT_FALSE(host.WaitForPosted(108, 103, 1s));
        EXPECT_EQ(host.Login()->IsBusy(), 1);
        EXPECT_TRUE(
            m_log.Contains("PingXMPPSrvThread " + std::to_string(strKinds.find('E')) + " Error."));

        // The host's stop ends the waiting run without an error.
        EXPECT_EQ(host.Login()->Logout(), -1);
        EXPECT_TRUE(host.WaitForPosted(108, 3, kPrompt));
        EXPECT_EQ(CountOf(host.PostedPairs(), 108, 103), 0u);
        EXPECT_TRUE(ServerInfoCalls(host).empty());
    }
}

// A host that is not a plain IPv4 address fails its probe, however much of it the system's
// parser would read: never a connection to the address it begins with, never a hand-over of
// the whole text. Alone, such an entry is chosen untested, and the hand-over refuses it.
TEST_F(ProbeOutcomeTest, AHostThatIsNoPlainAddressFailsItsProbe) {
    const std::string strPort2 = std::to_string(m_arrAnswering[1]->Port());  // on 127.0.0.2
    const std::string strPort3 = std::to_string(m_arrAnswering[2]->Port());  // on 127.0.0.3
    const std::string arrEntries[] = {
        "127.0.0.2 127.0.0.3:" + strPort2, "127.0.0.3\n127.0.0.2:" + strPort3,
        "127.0.0.2 :" + strPort2,          "127.0.0.2\t:" + strPort2,
        "127.0.0.3\r\n:" + strPort3,
    };
    for (const std::string& strEntry : arrEntries) {
        for (const bool bAlone : {false, true}) {
            SCOPED_TRACE(strEntry + (bAlone ? " alone" : " beside a refusing port"));
            const int nAccepted = m_arrAnswering[1]->Accepted() + m_arrAnswering[2]->Accepted();
            std::vector<std::string> vecEntries = {strEntry};
            if (!bAlone) vecEntries.push_back(Entries("R")[0]);
            ServeCandidates(vecEntries);
            m_log.Clear();
            vanto::test::CPluginHost host;
            ASSERT_TRUE(host.Loaded()) << host.Error();
            ASSERT_EQ(host.Login()->Login(u"alice", u"secret", 0), 0);
            if (bAlone) {
                ASSERT_TRUE(host.WaitForPosted(108, 2, kPrompt));
                ASSERT_TRUE(host.Core().RecordingNetwork().WaitForCall("GetState", kPrompt));
                // The log-out waits for the worker: what it called is all there is.
                host.Login()->Logout();
                std::vector<std::string> vecNames;
                for (const tagNetCall& call : host.Core().RecordingNetwork().Calls())
                    vecNames.push_back(call.strName);
                ASSERT_GE(vecNames.size(), 2u);
                EXPECT_EQ(std::vector<std::string>(vecNames.begin(), vecNames.begin() + 2),
                          (std::vector<std::string>{"Reset", "GetState"}));
                EXPECT_EQ(std::count(vecNames.begin(), vecNames.end(), "SetServerInfo"), 0);
                EXPECT_EQ(std::count(vecNames.begin(), vecNames.end(), "StartLogin"), 0);
            } else {
                EXPECT_TRUE(host.WaitForPosted(108, 103, kPrompt));
                EXPECT_TRUE(host.WaitNotBusy(kPrompt));
                EXPECT_TRUE(ServerInfoCalls(host).empty());
                EXPECT_EQ(CountOf(host.PostedPairs(), 108, 2), 0u);
            }
            EXPECT_EQ(m_arrAnswering[1]->Accepted() + m_arrAnswering[2]->Accepted(), nAccepted);
        }
    }
}

}  // namespace
