// The HTTP client's process-wide connection cache against the reference service, which counts
// the connections it accepts: which requests share one, and which never do (after a failure or
// a cancel, through another proxy or with other proxy credentials). Then one whole log-in of
// the real plug-in, in the reference host core: one connection to the service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vanto/ILumoLogin.h>

#include "ReferenceService.h"
#include "TestSupport.h"
#include "httpclient/HttpClient.h"

namespace vanto::test {
namespace {

using namespace std::chrono_literals;

// Builds settings for a proxy on the loopback address. An empty user and password leave those
// fields as zeroed by the initializer, so the same helper serves proxies with and without
// credentials.
tagHttpClientProxyInfo Proxy(int nType, int nPort, const char* pszUser = "",
                             const char* pszPassword = "") {
    // Zeroing first matters for the copies below: each stops one byte short of its field, so the
    // last byte stays 0 and an overlong string is cut but still terminated.
    tagHttpClientProxyInfo info{};
    info.nType = nType;
    info.nPort = static_cast<uint16_t>(nPort);
    std::strncpy(info.szHost, "127.0.0.1", sizeof info.szHost - 1);
    std::strncpy(info.szUser, pszUser, sizeof info.szUser - 1);
    std::strncpy(info.szPassword, pszPassword, sizeof info.szPassword - 1);
    return info;
}

// Settings for a direct connection: the type stays 0 and the host empty.
tagHttpClientProxyInfo NoProxy() {
    tagHttpClientProxyInfo info{};
    info.nPort = 808;
    return info;
}

// One request on a client of its own, as the plug-in makes it; the HTTP status, 0 for a
// transport failure.
long Get(const std::string& strUrl, const tagHttpClientProxyInfo& proxy = NoProxy()) {
    // The client is new on every call, so a connection shared by two calls can only come from the
    // process-wide cache, never from the object.
    CHttpClient client;
    client.SetProxyInfo(proxy);
    tagHttpTransferParam param{};
    param.nReserved3 = 1;
    std::strncpy(param.szUrl, strUrl.c_str(), sizeof param.szUrl - 1);
    client.SetTransferParam(0, &param);
    const int nResult = client.Request();
    // The body is collected even after a failed request. The buffer starts out null, so freeing it
    // is harmless when nothing was put there.
    tagMemoryBuffer buffer{nullptr, 0, 0};
    client.GetResponedBody(&buffer);
    std::free(buffer.pData);
    std::free(param.pBlock);
    // A failed transfer becomes 0 whatever status the client holds, so tests can tell it from any
    // real HTTP answer.
    return nResult == 0 ? client.GetHttpStatus() : 0;
}

// Probes a port by connecting and hanging up without sending a byte. A SOCKS proxy learns its
// target only from the client's request, so probing it adds nothing to the service's connection
// count.
bool CanConnect(int nPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bOk;
}

// Each test gets its own service, so its count starts at zero, while the cache outlives tests and
// has to be emptied around them.
class ConnectionCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CHttpClient::CloseIdleConnections();  // nothing of another test's service
        std::string strError;
        // Port 0 lets the system choose a free one, so Url() is only meaningful after this call.
        ASSERT_TRUE(m_service.Start("127.0.0.1", 0, &strError)) << strError;
    }
    void TearDown() override {
        // Kept connections go before the service stops, so none to a dead service is left in the
        // cache.
        CHttpClient::CloseIdleConnections();
        m_service.Stop();
    }
    std::string Url(const std::string& strPath) const { return m_service.BaseUrl() + strPath; }
    std::uint64_t Connections() const { return m_service.ConnectionCount(); }

    service::CReferenceService m_service{DefaultServiceConfig()};
};

TEST_F(ConnectionCacheTest, AnsweredRequestsShareOneConnectionAndFailedOnesGiveTheirsUp) {
    struct tagStep {
        const char* pszWhat;
        std::string strPath;
        long nStatus;
        std::uint64_t nConnections;  // accepted by the service after the step
    };
    // The steps depend on their order, since the count is a running total. The 404 still travels
    // on connection 1, so the total stays 1; only the following request shows that the connection
    // was dropped, by raising it to 2.
    const tagStep arrSteps[] = {
        {"the first request opens one", "/nas?v=1&t=e", 200, 1},
        {"the next client takes it up", "/acl?v=1&t=e&uid=alice", 200, 1},
        {"and the next", "/nas?v=1&t=e", 200, 1},
        {"a 404 is answered on it", "/nothing", 404, 1},
        {"but it is not used again", "/nas?v=1&t=e", 200, 2},
        {"the new one is", "/nas?v=1&t=e", 200, 2},
    };
    for (const tagStep& step : arrSteps) {
        SCOPED_TRACE(step.pszWhat);
        EXPECT_EQ(Get(Url(step.strPath)), step.nStatus);
        EXPECT_EQ(Connections(), step.nConnections);
    }
}

TEST_F(ConnectionCacheTest, AnEmptyAnswerOrAServiceFaultGivesTheConnectionUp) {
    struct tagCase {
        const char* pszFault;
        long nStatus;
    };
    // The empty answer has status 200 as well, so this case shows that a good status alone does
    // not keep a connection.
    const tagCase arrCases[] = {
        {R"({"mode":"empty"})", 200}, {R"({"status":503})", 503}, {R"({"mode":"close"})", 0}};
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszFault);
        // Makes sure a good connection is in the cache before the fault. In the first round
        // nBefore is 1 and the last request makes it 2; the second round reuses that one here, so
        // it starts from 2 and ends at 3.
        ASSERT_EQ(Get(Url("/nas?v=1")), 200);
        const std::uint64_t nBefore = Connections();
        Json::Value fault;
        ASSERT_TRUE(Json::Reader().parse(c.pszFault, fault));
        ASSERT_TRUE(m_service.SetFault("/acl", fault));
        EXPECT_EQ(Get(Url("/acl?v=1&uid=alice")), c.nStatus);
        EXPECT_EQ(Connections(), nBefore) << "the failed request reused the good connection";
        // A null value clears the fault, so the request after it succeeds and the one extra
        // connection is due to the faulted request alone.
        ASSERT_TRUE(m_service.SetFault("/acl", Json::Value()));
        EXPECT_EQ(Get(Url("/acl?v=1&uid=alice")), 200);
        EXPECT_EQ(Connections(), nBefore + 1);
    }
}

TEST_F(ConnectionCacheTest, ACancelledRequestsConnectionIsNotReused) {
    ASSERT_EQ(Get(Url("/nas?v=1")), 200);
    ASSERT_EQ(Connections(), 1u);
    Json::Value stall;
    stall["mode"] = "stall";
    ASSERT_TRUE(m_service.SetFault("/acl", stall));

    CHttpClient client;
    tagHttpTransferParam param{};
    param.nReserved3 = 1;
    const std::string strUrl = Url("/acl?v=1&uid=alice");
    std::strncpy(param.szUrl, strUrl.c_str(), sizeof param.szUrl - 1);
    client.SetTransferParam(0, &param);
    // The async policy forces a separate thread; a deferred call would not start until get(), and
    // the wait below would never see the request.
    auto pending = std::async(std::launch::async, [&] { return client.Request(); });
    // Cancelling only after the service has the request ensures that it is in flight on the kept
    // connection, not still unsent.
    ASSERT_TRUE(m_service.WaitForRequests("/acl", 1, 10s));
    EXPECT_EQ(Connections(), 1u) << "the stalled request went out on the kept connection";
    client.CancelRequest();
    // get() also waits for the request to end, so the failure text is read and the block freed
    // only when the other thread is done with them.
    EXPECT_NE(pending.get(), 0);
    EXPECT_STREQ(client.GetLastFailure(), "cancelled");
    std::free(param.pBlock);

    ASSERT_TRUE(m_service.SetFault("/acl", Json::Value()));
    EXPECT_EQ(Get(Url("/nas?v=1")), 200);
    EXPECT_EQ(Connections(), 2u);
}

TEST_F(ConnectionCacheTest, OtherProxySettingsNeverShareAConnection) {
    // microsocks opens a connection to the service for every connection it is given, so the
    // service's count tells how many connections the client made to the proxy.
    const int nProxyPort = FreeLoopbackPort();
    CChildProcess proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(nProxyPort)});
    // The proxy starts in its own process and needs time to listen: up to 250 tries 20 ms apart,
    // about 5 seconds.
    for (int i = 0; i < 250 && !CanConnect(nProxyPort); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(CanConnect(nProxyPort));

    struct tagStep {
        const char* pszWhat;
        tagHttpClientProxyInfo proxy;
        std::uint64_t nConnections;
    };
    // Each later row changes one thing: pw1 to pw2 opens the fourth connection, ann to bob the
    // fifth. "Direct again" stays at 2 because the direct connection is still kept while the
    // proxied one is in use.
    const tagStep arrSteps[] = {
        {"direct", NoProxy(), 1},
        {"through the proxy", Proxy(3, nProxyPort), 2},
        {"through it again", Proxy(3, nProxyPort), 2},
        {"direct again", NoProxy(), 2},
        {"through it as a user", Proxy(3, nProxyPort, "ann", "pw1"), 3},
        {"the same user again", Proxy(3, nProxyPort, "ann", "pw1"), 3},
        {"another password", Proxy(3, nProxyPort, "ann", "pw2"), 4},
        {"another user", Proxy(3, nProxyPort, "bob", "pw2"), 5},
    };
    for (const tagStep& step : arrSteps) {
        SCOPED_TRACE(step.pszWhat);
        EXPECT_EQ(Get(Url("/nas?v=1"), step.proxy), 200);
        EXPECT_EQ(Connections(), step.nConnections);
    }
    // A direct request would otherwise reuse the first connection; the sixth one proves that the
    // cache was emptied.
    CHttpClient::CloseIdleConnections();
    EXPECT_EQ(Get(Url("/nas?v=1")), 200);
    EXPECT_EQ(Connections(), 6u);
}

TEST(LoginConnectionTest, OneLogInOpensOneConnectionToTheService) {
    CHttpClient::CloseIdleConnections();
    service::CReferenceService service(DefaultServiceConfig());
    std::string strError;
    ASSERT_TRUE(service.Start("127.0.0.1", 0, &strError)) << strError;
    CTestSettings settings;
    // The address is known only once the service has started, and it is applied before the host
    // that loads the plug-in is created.
    settings.Values()["NASAddr"] = service.BaseUrl();
    settings.Apply();
    CPluginHost host;
    ASSERT_TRUE(host.Loaded()) << host.Error();
    for (int nLogIn = 1; nLogIn <= 2; ++nLogIn) {
        SCOPED_TRACE(nLogIn);
        // Without this, the StartLogin recorded in the first round would satisfy the second
        // round's wait at once.
        host.Core().RecordingNetwork().ClearCalls();
        ASSERT_EQ(host.Login()->Login(u"alice", u"secret", 0), 0);
        ASSERT_TRUE(host.Core().RecordingNetwork().WaitForCall("StartLogin", 10s));
        // Request counts add up over both rounds, reaching 2 for each path, while the connection
        // count must stay at 1.
        EXPECT_EQ(service.RequestCount("/nas"), static_cast<std::size_t>(nLogIn));
        EXPECT_EQ(service.RequestCount("/acl"), static_cast<std::size_t>(nLogIn));
        // The next log-in takes the same connection up again.
        EXPECT_EQ(service.ConnectionCount(), 1u);
        host.Login()->Logout();
        // The log-out has to settle before the next round logs in on the same plug-in.
        ASSERT_TRUE(host.WaitNotBusy(10s));
    }
    // The plug-in is unloaded while the service still runs, then idle connections are closed, and
    // the service stops last.
    host.Unload();
    CHttpClient::CloseIdleConnections();
    service.Stop();
}

}  // namespace
}  // namespace vanto::test
