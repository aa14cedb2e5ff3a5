// The connection cache against servers that do what servers do with kept connections: close
// them a little after an answer, reset them, drop the next request, half-close them, send
// something nobody asked for, or never answer again. A kept connection must never turn what a
// new connection would have answered into a failure, a wrong answer or a request sent twice.
// Then the cache's key and bounds, and whole log-ins and binds of the real plug-in through a
// relay in front of the reference service that closes or drops kept connections.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vanto/ILumoLogin.h>

#include "../hostile/KeptConnectionPeers.h"
#include "ReferenceService.h"
#include "TestSupport.h"
#include "httpclient/HttpClient.h"

namespace vanto::test {
namespace {

using namespace std::chrono_literals;
using EKind = tagKeptBehaviour::EKind;

tagHttpClientProxyInfo NoProxy() {
    tagHttpClientProxyInfo info{};
    info.nPort = 808;
    return info;
}

tagHttpClientProxyInfo HttpProxy(int nPort, const char* pszUser, const char* pszPassword) {
    tagHttpClientProxyInfo info{};
    info.nType = 1;
    info.nPort = static_cast<uint16_t>(nPort);
    std::strncpy(info.szHost, "127.0.0.1", sizeof info.szHost - 1);
    std::strncpy(info.szUser, pszUser, sizeof info.szUser - 1);
    std::strncpy(info.szPassword, pszPassword, sizeof info.szPassword - 1);
    return info;
}

struct tagOutcome {
    int nResult = -1;
    long nStatus = 0;
    std::string strBody;
    std::string strFailure;
};

// One request on the given client, as the plug-in makes it.
tagOutcome Get(CHttpClient& client, const std::string& strUrl,
               const tagHttpClientProxyInfo& proxy = NoProxy()) {
    client.SetProxyInfo(proxy);
    tagHttpTransferParam param{};
    param.nReserved3 = 1;
    std::strncpy(param.szUrl, strUrl.c_str(), sizeof param.szUrl - 1);
    client.SetTransferParam(0, &param);
    tagOutcome outcome;
    outcome.nResult = client.Request();
    outcome.nStatus = client.GetHttpStatus();
    outcome.strFailure = client.GetLastFailure();
    tagMemoryBuffer buffer{nullptr, 0, 0};
    client.GetResponedBody(&buffer);
    if (buffer.pData) outcome.strBody.assign(buffer.pData, buffer.nSize);
    std::free(buffer.pData);
    std::free(param.pBlock);
    return outcome;
}

tagOutcome Get(const std::string& strUrl, const tagHttpClientProxyInfo& proxy = NoProxy()) {
    CHttpClient client;
    return Get(client, strUrl, proxy);
}

class KeptConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override { CHttpClient::CloseIdleConnections(); }
    void TearDown() override { CHttpClient::CloseIdleConnections(); }
};

// Each behaviour, with the pauses between an answer and the next request chosen around the
// moment the server acts, so that requests meet the connection before, as and after it does.
// The client is one for all requests, as the login object's own is. What must come out is
// what new connections give: every request answered with its own answer, every request that
// carries data received exactly once, any other at most twice (sent once more on a new
// connection when a kept one closed before any byte of its answer).
TEST_F(KeptConnectionTest, EveryServerBehaviourGivesWhatNewConnectionsGive) {
    struct tagCase {
        const char* pszName;
        tagKeptBehaviour behaviour;
        std::vector<int> vecPausesMs;
        // Some requests must have been read on a kept connection: where that doesn't hang on
        // how fast the client comes back.
        bool bReusesSome;
    };
    const tagCase arrCases[] = {
        {"keeps its connections", {EKind::kKeep, 0ms}, {0, 1, 3}, true},
        {"closes 5 ms after answering", {EKind::kCloseAfter, 5ms}, {0, 2, 4, 5, 6, 9}, false},
        {"closes 50 ms after answering", {EKind::kCloseAfter, 50ms}, {0, 25, 45, 55, 70}, false},
        {"resets 5 ms after answering", {EKind::kResetAfter, 5ms}, {0, 2, 4, 5, 6, 9}, false},
        {"closes what is idle for 5 ms", {EKind::kCloseIdle, 5ms}, {0, 2, 4, 5, 6, 9}, false},
        {"reads the next request and drops it", {EKind::kDropNext, 0ms}, {0, 2}, true},
        {"half-closes at once", {EKind::kHalfClose, 0ms}, {0, 2}, false},
        {"half-closes 5 ms after answering", {EKind::kHalfClose, 5ms}, {0, 2, 4, 6, 9}, false},
        {"sends unasked bytes 10 ms after an answer", {EKind::kUnasked, 10ms}, {0, 15, 30}, false},
        {"sends unasked bytes 20 ms after an answer", {EKind::kUnasked, 20ms}, {0, 25, 40}, false},
    };
    constexpr int kRequests = 60;
    const char* const arrPaths[] = {"/nas", "/acl", "/sub"};
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        CHttpClient::CloseIdleConnections();
        CKeptConnectionServer server(c.behaviour);
        ASSERT_TRUE(server.Ready());
        CHttpClient client;
        std::vector<std::string> vecTargets;
        int nWrong = 0;
        std::string strFirstWrong;
        for (int i = 0; i < kRequests; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(
                c.vecPausesMs[static_cast<std::size_t>(i) % c.vecPausesMs.size()]));
            const std::string strPath = arrPaths[i % 3];
            std::string strTarget = strPath + "?v=1&n=" + std::to_string(i);
            if (strPath == "/sub") strTarget += "&data=bind" + std::to_string(i);
            vecTargets.push_back(strTarget);
            const tagOutcome outcome = Get(client, server.BaseUrl() + strTarget);
            const bool bRight = outcome.nResult == 0 && outcome.nStatus == 200 &&
                                outcome.strBody == CKeptConnectionServer::AnswerTo(strTarget);
            if (bRight) continue;
            if (nWrong++ == 0)
                strFirstWrong = strTarget + ": result " + std::to_string(outcome.nResult) +
                                ", status " + std::to_string(outcome.nStatus) + ", body \"" +
                                outcome.strBody + "\", failure \"" + outcome.strFailure + "\"";
        }
        EXPECT_EQ(nWrong, 0) << "first: " << strFirstWrong;
        for (const std::string& strTarget : vecTargets) {
            const int nReceived = server.Received(strTarget);
            if (strTarget.find("&data=") != std::string::npos) {
                EXPECT_EQ(nReceived, 1) << strTarget;
            } else {
                EXPECT_TRUE(nReceived == 1 || nReceived == 2) << strTarget << ": " << nReceived;
            }
        }
        if (c.bReusesSome) {
            EXPECT_GT(server.OnKeptConnections(), 0);
        }
    }
}

// A server that stays silent on a kept connection can't be told from a slow one: the request
// runs to its time-out, and its reason says that the connection was there and the answer was
// not. The next request goes out on a new connection.
TEST_F(KeptConnectionTest, ARequestOnAKeptConnectionThatGetsNoAnswerSaysSo) {
    CKeptConnectionServer server({EKind::kSilent, 0ms});
    ASSERT_TRUE(server.Ready());
    CHttpClient client;
    client.SetTimeouts(5000, 1000);
    const tagOutcome first = Get(client, server.BaseUrl() + "/nas?n=1");
    EXPECT_EQ(first.strBody, CKeptConnectionServer::AnswerTo("/nas?n=1"));
    const tagOutcome kept = Get(client, server.BaseUrl() + "/acl?n=2");
    EXPECT_NE(kept.nResult, 0);
    EXPECT_EQ(kept.strFailure, "no answer within the total time-out of 1.0 s");
    EXPECT_EQ(server.OnKeptConnections(), 1);
    const tagOutcome next = Get(client, server.BaseUrl() + "/nas?n=3");
    EXPECT_EQ(next.strBody, CKeptConnectionServer::AnswerTo("/nas?n=3"));
    EXPECT_EQ(server.Connections(), 2);
}

// The key: every field of the proxy record, the user part of the origin. The requests alternate
// between settings, so that a field left out of the key shows: the request of the other
// setting would take up the kept connection (which libcurl then refuses for its credentials),
// and the first setting would find its connection gone.
TEST_F(KeptConnectionTest, TheKeyHoldsTheProxysUserAndPasswordAndTheOriginsUserPart) {
    CKeptConnectionServer proxy({EKind::kKeep, 0ms});
    ASSERT_TRUE(proxy.Ready());
    CKeptConnectionServer origin({EKind::kKeep, 0ms});
    ASSERT_TRUE(origin.Ready());
    const std::string strProxied = "http://127.0.0.1:9/nas?v=1";  // only the proxy is asked
    const std::string strHost = "127.0.0.1:" + std::to_string(origin.Port());
    struct tagStep {
        const char* pszWhat;
        std::string strUrl;
        tagHttpClientProxyInfo proxy;
        int nProxyConnections;
        int nOriginConnections;
    };
    const tagStep arrSteps[] = {
        {"through the proxy", strProxied, HttpProxy(proxy.Port(), "", ""), 1, 0},
        {"as ann", strProxied, HttpProxy(proxy.Port(), "ann", "pw1"), 2, 0},
        {"as bob with ann's password", strProxied, HttpProxy(proxy.Port(), "bob", "pw1"), 3, 0},
        {"as ann again", strProxied, HttpProxy(proxy.Port(), "ann", "pw1"), 3, 0},
        {"as ann with another password", strProxied, HttpProxy(proxy.Port(), "ann", "pw2"), 4, 0},
        {"as ann with the first password", strProxied, HttpProxy(proxy.Port(), "ann", "pw1"), 4, 0},
        {"as bob again", strProxied, HttpProxy(proxy.Port(), "bob", "pw1"), 4, 0},
        {"without a user again", strProxied, HttpProxy(proxy.Port(), "", ""), 4, 0},
        {"the origin as u1", "http://u1@" + strHost + "/nas", NoProxy(), 4, 1},
        {"the origin as u2", "http://u2@" + strHost + "/nas", NoProxy(), 4, 2},
        {"the origin as u1 again", "http://u1@" + strHost + "/nas", NoProxy(), 4, 2},
        {"the origin without a user", "http://" + strHost + "/nas", NoProxy(), 4, 3},
    };
    for (const tagStep& step : arrSteps) {
        SCOPED_TRACE(step.pszWhat);
        const tagOutcome outcome = Get(step.strUrl, step.proxy);
        EXPECT_EQ(outcome.nStatus, 200) << outcome.strFailure;
        EXPECT_EQ(proxy.Connections(), step.nProxyConnections);
        EXPECT_EQ(origin.Connections(), step.nOriginConnections);
    }
}

// How many connections are kept: one origin more than that, and the one kept longest ago goes.
TEST_F(KeptConnectionTest, AtMostSoManyConnectionsAreKeptAndTheOldestGoesFirst) {
    std::vector<std::unique_ptr<CKeptConnectionServer>> vecServers;
    for (int i = 0; i <= CHttpClient::kMaxKeptConnections; ++i) {
        vecServers.push_back(
            std::make_unique<CKeptConnectionServer>(tagKeptBehaviour{EKind::kKeep, 0ms}));
        ASSERT_TRUE(vecServers.back()->Ready());
    }
    for (const auto& pServer : vecServers) ASSERT_EQ(Get(pServer->BaseUrl() + "/nas").nStatus, 200);
    struct tagStep {
        std::size_t nServer;
        int nConnections;
    };
    const tagStep arrSteps[] = {
        {vecServers.size() - 1, 1},  // the last one given is kept
        {1, 1},                      // and the second
        {0, 2},                      // the first was let go for the last
    };
    for (const tagStep& step : arrSteps) {
        SCOPED_TRACE(step.nServer);
        ASSERT_EQ(Get(vecServers[step.nServer]->BaseUrl() + "/nas").nStatus, 200);
        EXPECT_EQ(vecServers[step.nServer]->Connections(), step.nConnections);
    }
}

// How long a connection is kept: well within the bound it is taken up, past it a new one is
// opened.
TEST_F(KeptConnectionTest, AConnectionIsKeptForAShortWhileOnly) {
    CKeptConnectionServer server({EKind::kKeep, 0ms});
    ASSERT_TRUE(server.Ready());
    const std::chrono::milliseconds bound(CHttpClient::kKeptConnectionMs);
    struct tagStep {
        std::chrono::milliseconds pause;
        int nConnections;
    };
    const tagStep arrSteps[] = {{0ms, 1}, {bound / 4, 1}, {bound + 300ms, 2}, {0ms, 2}};
    for (const tagStep& step : arrSteps) {
        SCOPED_TRACE(step.pause.count());
        std::this_thread::sleep_for(step.pause);
        ASSERT_EQ(Get(server.BaseUrl() + "/nas").nStatus, 200);
        EXPECT_EQ(server.Connections(), step.nConnections);
    }
}

// The real plug-in in the reference host core, against the reference service behind a relay.
class KeptConnectionLoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CHttpClient::CloseIdleConnections();
        std::string strError;
        ASSERT_TRUE(m_service.Start("127.0.0.1", 0, &strError)) << strError;
    }
    void TearDown() override {
        CHttpClient::CloseIdleConnections();
        m_service.Stop();
    }

    // The plug-in loaded, its directory the relay.
    std::unique_ptr<CPluginHost> LoadThrough(const CKeptConnectionRelay& relay) {
        m_settings.Values()["NASAddr"] = relay.BaseUrl();
        m_settings.Apply();
        return std::make_unique<CPluginHost>();
    }

    // One log-in to the hand-over and back; empty when it went as over new connections (the
    // service's own document handed over, no error posted), else what went otherwise.
    std::string LogInOnce(CPluginHost& host) {
        m_log.Clear();
        std::string strWrong = LogInOnceQuietly(host);
        if (strWrong.empty()) return strWrong;
        for (const std::string& strLine : m_log.Lines()) strWrong += "\n  " + strLine;
        return strWrong;
    }
    static std::string LogInOnceQuietly(CPluginHost& host) {
        host.Core().RecordingNetwork().ClearCalls();
        host.Core().Properties().Clear();
        const std::size_t nPostedBefore = host.PostedPairs().size();
        if (host.Login()->Login(u"alice", u"secret", 0) != 0) return "Login refused";
        if (!host.Core().RecordingNetwork().WaitForCall("StartLogin", 30s)) {
            host.Login()->Logout();
            host.WaitNotBusy(10s);
            return "no hand-over";
        }
        std::string strWrong;
        const std::u16string strDocument =
            host.Core().Properties().Document(u"alice").value_or(u"");
        if (strDocument.find(u"\"RetCode\":0") == std::u16string::npos)
            strWrong = "not the service's document: " + Utf8(strDocument);
        const auto vecPosted = host.PostedPairs();
        for (std::size_t i = nPostedBefore; i < vecPosted.size(); ++i)
            if (vecPosted[i].first >= 108 && vecPosted[i].second >= 100)
                strWrong += " event " + std::to_string(vecPosted[i].first) + " with " +
                            std::to_string(vecPosted[i].second);
        host.Login()->Logout();
        if (!host.WaitNotBusy(10s)) strWrong += " still busy";
        return strWrong;
    }

    CTestSettings m_settings;
    CLogCapture m_log;
    service::CReferenceService m_service{DefaultServiceConfig()};
};

TEST_F(KeptConnectionLoginTest, LogInsThroughARelayThatEndsKeptConnectionsGoAsOverNewOnes) {
    struct tagCase {
        const char* pszName;
        tagKeptBehaviour behaviour;
    };
    const tagCase arrCases[] = {
        {"closes 5 ms after each answer", {EKind::kCloseAfter, 5ms}},
        {"resets 5 ms after each answer", {EKind::kResetAfter, 5ms}},
        {"closes what is idle for 5 ms", {EKind::kCloseIdle, 5ms}},
        {"closes each kept connection as the next request arrives", {EKind::kDropNext, 0ms}},
        {"passes the next request on and drops its answer", {EKind::kLoseAnswer, 0ms}},
    };
    const int arrPausesMs[] = {0, 3, 5, 6, 10};
    constexpr int kLogIns = 30;
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        CHttpClient::CloseIdleConnections();
        CKeptConnectionRelay relay(m_service.Port(), c.behaviour);
        ASSERT_TRUE(relay.Ready());
        auto pHost = LoadThrough(relay);
        ASSERT_TRUE(pHost->Loaded()) << pHost->Error();
        int nWrong = 0;
        std::string strFirstWrong;
        for (int i = 0; i < kLogIns; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(arrPausesMs[i % 5]));
            const std::string strWrong = LogInOnce(*pHost);
            if (!strWrong.empty() && nWrong++ == 0)
                strFirstWrong = "log-in " + std::to_string(i) + ": " + strWrong;
        }
        EXPECT_EQ(nWrong, 0) << strFirstWrong;
        EXPECT_GT(relay.Dropped(), 0) << "the relay never ended a kept connection";
        pHost->Unload();
    }
}

// A bind or an unbind changes something at the service: through a relay that passes the request
// of a kept connection on and drops its answer, each reaches the service exactly once, and its
// answer is the one to it (an unbind sent twice would be answered "not bound").
TEST_F(KeptConnectionLoginTest, BindsAndUnbindsThroughARelayThatDropsKeptConnectionsArriveOnce) {
    CKeptConnectionRelay relay(m_service.Port(), {EKind::kLoseAnswer, 0ms});
    ASSERT_TRUE(relay.Ready());
    auto pHost = LoadThrough(relay);
    ASSERT_TRUE(pHost->Loaded()) << pHost->Error();
    ASSERT_EQ(pHost->Login()->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(pHost->Core().RecordingNetwork().WaitForCall("StartLogin", 30s));
    m_service.ClearRequests();
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pHost->Login()->BindCompany(u"ACME-KEY", 0), 0);
        EXPECT_EQ(m_service.BoundCompany("alice"), "ACME-KEY");
        EXPECT_EQ(pHost->Login()->UnbindCompany(u"ACME-KEY", 0), 0);
        EXPECT_EQ(m_service.BoundCompany("alice"), "");
    }
    EXPECT_EQ(m_service.RequestCount("/sub"), static_cast<std::size_t>(2 * kRounds));
    EXPECT_GT(relay.Dropped(), 0) << "the relay never dropped a kept connection";
    pHost->Unload();
}

}  // namespace
}  // namespace vanto::test
