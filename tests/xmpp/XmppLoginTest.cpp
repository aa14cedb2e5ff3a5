// A log-in end to end through the real plug-in in the reference host core, against the
// reference service: the directory names the XMPP candidates, the probes choose one, the
// network module receives it, and event 101 with 4 makes the object online. Also a stop
// while the probes wait, with the product's own limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "LoopbackServers.h"
#include "ReferenceService.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using vanto::host::tagNetCall;
using vanto::test::Utf8;
using Pairs = std::vector<std::pair<int, int>>;

// Runs log-ins against a reference service that SetUp starts afresh for each test. A test first
// publishes its candidate list with ServeCandidates, then creates the plug-in host and logs in,
// since the log-in takes its servers from that directory. Results are read from three places: the
// calls recorded by the host core's network, the pairs posted to the host, and the captured log.
// The host is a local of the test body, so it is gone before TearDown stops the service it talks
// to.
class XmppLoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["xmpp_listen"] = Json::Value(Json::arrayValue);
        // Port 0 lets the system pick a free port, so the real number is known only after Start
        // and is read back from XmppPorts.
        config["xmpp_listen"].append("127.0.0.1:0");
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        std::string strError;
        ASSERT_TRUE(m_pService->Start("127.0.0.1", 0, &strError)) << strError;
        ASSERT_EQ(m_pService->XmppPorts().size(), 1u);
        m_nXmppPort = m_pService->XmppPorts()[0];

        std::ofstream(m_settings.Dir().File("machine-id")) << "00112233445566778899aabbccddeeff\n";
        m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("machine-id");
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
    }
    void TearDown() override {
        if (m_pService) m_pService->Stop();
    }

    // Only the "im" list varies between tests; the fixed "p2p" entry is the one expected later in
    // SetP2PServers.
    void ServeCandidates(const std::vector<std::string>& vecIm) {
        Json::Value directory(Json::objectValue);
        directory["im"] = Json::Value(Json::arrayValue);
        for (const std::string& s : vecIm) directory["im"].append(s);
        directory["api"] = Json::Value(Json::arrayValue);
        directory["api"].append(m_pService->BaseUrl().substr(std::string("http://").size()));
        directory["p2p"] = Json::Value(Json::arrayValue);
        directory["p2p"].append("127.0.0.1:3478");
        m_pService->SetDirectory(directory);
    }

    // Keeps the order of the calls, so comparing the whole list also catches an extra, missing or
    // misplaced call.
    static std::vector<std::string> NetCallNames(vanto::test::CPluginHost& host) {
        std::vector<std::string> names;
        for (const tagNetCall& call : host.Core().RecordingNetwork().Calls())
            names.push_back(call.strName);
        return names;
    }

    static std::string At(int nPort) { return "127.0.0.1:" + std::to_string(nPort); }

    vanto::test::CTestSettings m_settings;
    vanto::test::CLogCapture m_log;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    int m_nXmppPort = 0;
};

TEST_F(XmppLoginTest, ChosenServerIsHandedOverAndTheLoginGoesOnline) {
    vanto::test::CRefusingPort refused;
    struct tagCase {
        const char* pszName;
        std::vector<std::string> vecIm;
        // Index into vecIm of the entry whose probe must win. It is kept apart from nHandedPort
        // because in TwoColons entry 0 wins through the service's port, yet port 1 is handed over.
        std::size_t nChosen;
        int nHandedPort;
    };
    const tagCase arrCases[] = {
        {"RefusedThenAnswering", {At(refused.Port()), At(m_nXmppPort)}, 1, m_nXmppPort},
        // The probe reaches the port after the last colon; the hand-over reads the first.
        {"TwoColons", {At(1) + ":" + std::to_string(m_nXmppPort), At(refused.Port())}, 0, 1},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        ServeCandidates(c.vecIm);
        // A new host for each case, created after ServeCandidates, starts with no recorded calls
        // or posted pairs from the case before.
        vanto::test::CPluginHost host;
        ASSERT_TRUE(host.Loaded()) << host.Error();
        ASSERT_EQ(host.Login()->Login(u"alice", u"secret", 3), 0);
        // StartLogin is the last call of the expected sequence, so waiting for it lets the full
        // list be compared below.
        ASSERT_TRUE(host.Core().RecordingNetwork().WaitForCall("StartLogin", 30s));

        EXPECT_EQ(NetCallNames(host),
                  (std::vector<std::string>{"Reset", "GetState", "SetP2PServers", "SetServerInfo",
                                            "StartLogin"}));
        for (const tagNetCall& call : host.Core().RecordingNetwork().Calls()) {
            if (call.strName == "SetServerInfo") {
                EXPECT_EQ(std::string(call.info.szSrvHost), "127.0.0.1");
                EXPECT_EQ(call.info.nSrvPort, c.nHandedPort);
                EXPECT_EQ(call.info.bUseProxy, 0);
            } else if (call.strName == "SetP2PServers") {
                EXPECT_EQ(call.vecP2p, (std::vector<std::string>{"127.0.0.1:3478"}));
            } else if (call.strName == "StartLogin") {
                EXPECT_EQ(Utf8(call.strUser), "alice");
                EXPECT_EQ(Utf8(call.strPassword), "secret");
                EXPECT_FALSE(call.strResource.empty());
                EXPECT_EQ(call.nParam, 3);
            }
        }
        const Pairs posted = host.PostedPairs();
        const Pairs expected = {{108, 0}, {108, 1}, {108, 2}};
        // The three pairs must stand next to each other in this order; other pairs may come before
        // or after them.
        EXPECT_TRUE(std::search(posted.begin(), posted.end(), expected.begin(), expected.end()) !=
                    posted.end());
        // The log shows the entry as the directory gave it, both colons included, not the host and
        // port split from it.
        EXPECT_TRUE(m_log.Contains("Get valid xmpp server: " + c.vecIm[c.nChosen]));
        EXPECT_EQ(host.Login()->IsBusy(), 1);  // handed over, waiting for the network module

        // The recording network raises no log-in result itself, so the test does it in its place.
        host.Core().EventManager().RaiseEvent(101, 4);
        ASSERT_TRUE(host.WaitNotBusy(10s));
        // Online: Logout reaches the network module.
        EXPECT_EQ(host.Login()->Logout(), 0);
        EXPECT_TRUE(host.Core().RecordingNetwork().WaitForCall("Disconnect", 10s));
        // The capture belongs to the fixture and outlives this host; cleared, it cannot satisfy
        // the next case with this one's lines.
        m_log.Clear();
    }
}

TEST_F(XmppLoginTest, BusyNetworkModuleLeavesTheLoginBusy) {
    ServeCandidates({At(m_nXmppPort)});
    vanto::test::CPluginHost host;
    ASSERT_TRUE(host.Loaded()) << host.Error();
    // Set before Login, because the worker asks for the state on its own thread; with the answer 1
    // the sequence ends after GetState.
    host.Core().RecordingNetwork().SetStateAnswer(1);
    ASSERT_EQ(host.Login()->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(host.Core().RecordingNetwork().WaitForCall("GetState", 30s));
    ASSERT_TRUE(host.WaitForPosted(108, 2, 10s));
    // The worker has nothing more to do, yet nothing tells the host: it stays busy.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(NetCallNames(host), (std::vector<std::string>{"Reset", "GetState"}));
    EXPECT_EQ(host.Login()->IsBusy(), 1);
}

TEST_F(XmppLoginTest, LogoutDuringTheProbeRunEndsItWithoutError) {
    // Its probes get no answer, so the run is still under way when Logout comes.
    vanto::test::CSilentListener silent;
    ServeCandidates({At(silent.Port()), At(silent.Port())});
    vanto::test::CPluginHost host;
    ASSERT_TRUE(host.Loaded()) << host.Error();
    ASSERT_EQ(host.Login()->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(host.WaitForPosted(108, 1, 30s));
    std::this_thread::sleep_for(50ms);  // the probes are waiting by now

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Login()->Logout(), -1);  // not online: nothing to disconnect
    // Well before the probe run's 60 s limit or the stop's 5 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

    // Checked without waiting: the object must already be idle when Logout returns.
    EXPECT_EQ(host.Login()->IsBusy(), 0);
    EXPECT_TRUE(host.WaitForPosted(108, 3, 5s));
    const Pairs posted = host.PostedPairs();
    // A stop asked for by the user must not be posted as 103; the list is read after 3 has
    // arrived.
    EXPECT_EQ(std::count(posted.begin(), posted.end(), std::make_pair(108, 103)), 0);
    // Both candidates name the same port, so the two probes log the same line, once each.
    EXPECT_EQ(m_log.Count("PingXMPPSrvThread \"" + At(silent.Port()) + "\" Cancelled."), 2u);
    // Not even Reset, the first call of a hand-over, may have been made.
    EXPECT_TRUE(host.Core().RecordingNetwork().Calls().empty());
}

}  // namespace
