// The XMPP network module against a real prosody on loopback: a log-in that succeeds, the ways
// one fails (each reported once, as 101 with 6), TLS with a certificate checked against a trust
// store of the test's own, the session the server takes away (100), and stops at every moment,
// which end in bounded time and raise nothing late.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EventLog.h"
#include "ProsodyServer.h"
#include "ProxyServers.h"
#include "ProxyTunnel.h"
#include "ScopedEnv.h"
#include "TestCertificates.h"
#include "XmppNetwork.h"

namespace {

using namespace std::chrono_literals;
using vanto::host::CEventManager;
using vanto::host::CXmppNetwork;
using vanto::host::tagXmppOptions;
using vanto::test::CEventLog;
using Pairs = CEventLog::Pairs;

// The shared prosody gets this account, and the tests spell the same name out as u"alice" when
// they log in, so the two have to change together.
constexpr char kUser[] = "alice";
// The tests search the status lines for this text to show that the password is never written
// there. It has to stay distinctive: a common word could turn up in a harmless line and fail them.
constexpr char16_t kPassword[] = u"Xmpp-Test-Secret-7";

// The zeroed struct and the copy of at most size - 1 bytes keep szSrvHost terminated; a longer
// host would be cut off. Everything else stays 0, so the result means a direct connection until a
// test fills in the proxy fields.
tagNetServerInfo Server(const std::string& strHost, int nPort) {
    tagNetServerInfo info{};
    std::strncpy(info.szSrvHost, strHost.c_str(), sizeof info.szSrvHost - 1);
    info.nSrvPort = nPort;
    return info;
}

// A port that completes TCP connections (the kernel's backlog) but never says a word.
class CSilentListener {
  public:
    CSilentListener() {
        // SOCK_CLOEXEC keeps the descriptor out of any program this process executes, so the close
        // in the destructor really ends the port.
        m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one at bind; getsockname then writes it
        // back into addr for m_nPort.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof addr;
        if (m_nFd < 0 || ::bind(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_nFd, 8) != 0 ||
            ::getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
            // An ASSERT can't be used in a constructor because it returns a value, so the failure
            // is recorded and the object is left with port 0. The destructor still closes the
            // socket if it was opened.
            ADD_FAILURE() << "silent listener: " << std::strerror(errno);
            return;
        }
        m_nPort = ntohs(addr.sin_port);
    }
    ~CSilentListener() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    int Port() const { return m_nPort; }

  private:
    int m_nFd = -1;
    int m_nPort = 0;
};

// Status lines of one module, kept for checks.
struct tagStatus {
    // The module's status callback appends while the test reads, possibly on different threads, so
    // both sides take this lock.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Returns a copy made under the lock: lines that arrive later aren't in it. Each status line
    // ends with a newline here, so a text searched for can't match across two lines by accident.
    std::string Joined() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (const auto& line : lines) s += line + "\n";
        return s;
    }
};

// One prosody serves the whole suite, while each test gets its own event manager, log and module.
// A test builds its module with Module(), waits on m_log for an event, then compares the whole
// list from Delivered(). Table tests call Fresh() between cases so that nothing of one case counts
// in the next.
class XmppNetworkTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_pProsody = new vanto::test::CProsodyServer({{kUser, vanto::test::Utf8(kPassword)}});
    }
    static void TearDownTestSuite() {
        delete s_pProsody;
        s_pProsody = nullptr;
    }
    void SetUp() override {
        // When this fails, gtest skips the test body but still runs TearDown, which therefore has
        // to cope with a module that was never made.
        ASSERT_TRUE(s_pProsody->Started()) << s_pProsody->Error();
        m_events.AddEventHandler(3, &m_log);
    }
    void TearDown() override {
        // The module goes first, while the manager it raises events on and the log that receives
        // them still exist. The handler is taken off next, before m_log is destroyed with the
        // fixture.
        m_pModule.reset();
        m_events.RemoveEventHandler(&m_log);
    }

    // The shared prosody offers no TLS, so a log-in there needs bAllowPlaintext. The TLS tests
    // start from these options too, for the domain, and switch the flag off again.
    static tagXmppOptions Plaintext(const std::string& strDomain = "localhost") {
        tagXmppOptions options;
        options.strDomain = strDomain;
        options.bAllowPlaintext = true;
        return options;
    }
    // Replaces any fnStatus in the options with one that writes to m_status, then stores the
    // module in the fixture. The reference returned is good until the next Module(), Fresh() or
    // reset of m_pModule. Because make_unique builds the new module before the old one is
    // destroyed, a table test calls Fresh() first so that two never overlap.
    CXmppNetwork& Module(tagXmppOptions options = Plaintext()) {
        options.fnStatus = [this](const std::string& strLine) {
            std::lock_guard<std::mutex> lock(m_status.mutex);
            m_status.lines.push_back(strLine);
        };
        m_pModule = std::make_unique<CXmppNetwork>(m_events, std::move(options));
        return *m_pModule;
    }
    static int ProsodyPort() { return s_pProsody->Port(); }

    // Every event raised so far, once the manager has delivered what was queued.
    Pairs Delivered() {
        // An event raised on another thread may still be queued when a test gets here. Draining
        // the queue first lets a comparison with the exact list catch a duplicate or an extra
        // event, not just a missing one.
        m_events.WaitIdle(2s);
        return m_log.Events();
    }

    // Ends the module and forgets what it raised and said, for the next case of a table.
    void Fresh() {
        // The order matters: once the module is gone it can raise nothing more, then the queue
        // drains into the log, and only then is the log cleared. Clearing earlier would let a late
        // event of this case show up in the next one.
        m_pModule.reset();
        m_events.WaitIdle(2s);
        m_log.Clear();
        std::lock_guard<std::mutex> lock(m_status.mutex);
        m_status.lines.clear();
    }

    static vanto::test::CProsodyServer* s_pProsody;
    CEventManager m_events;
    CEventLog m_log;
    tagStatus m_status;
    // Declared last, so destroyed first: the module refers to m_events, and its status callback
    // writes to m_status through the fixture.
    std::unique_ptr<CXmppNetwork> m_pModule;
};

vanto::test::CProsodyServer* XmppNetworkTest::s_pProsody = nullptr;

TEST_F(XmppNetworkTest, LogsInAsTheUserAtTheDomainAndOutAgain) {
    struct tagCase {
        const char* pszName;
        const char16_t* pszUser;
        std::string strDomain;
        std::string strAddress;
    };
    // Both rows must end at the same address by different routes. "alice" is joined with the
    // domain "localhost"; "alice@localhost" is used as it is, and since prosody doesn't serve
    // ignored.example, the log-in works only if that domain is really left out.
    const tagCase cases[] = {
        {"name without @ gets the XmppDomain", u"alice", "localhost", "alice@localhost/res-1"},
        {"name with @ is the address itself", u"alice@localhost", "ignored.example",
         "alice@localhost/res-1"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CXmppNetwork& module = Module(Plaintext(c.strDomain));
        const tagNetServerInfo info = Server("127.0.0.1", ProsodyPort());
        ASSERT_EQ(module.SetServerInfo(&info), 0);
        ASSERT_EQ(module.StartLogin(c.pszUser, kPassword, u"res-1", 7), 0);
        // Event 101 with 4 is a log-in that succeeded. On a timeout the status lines go into the
        // message, as they name the cause.
        ASSERT_TRUE(m_log.WaitFor(101, 4, 10s)) << m_status.Joined();
        EXPECT_EQ(module.GetState(), 2);
        ASSERT_EQ(module.Disconnect(), 0);
        EXPECT_EQ(module.GetState(), 0);
        // The whole list is compared: one 101/4 for the log-in and one 100/0 for the Disconnect,
        // in that order, with nothing in between or after.
        EXPECT_EQ(Delivered(), (Pairs{{101, 4}, {100, 0}}));
        const std::string strStatus = m_status.Joined();
        EXPECT_NE(strStatus.find("logged in as " + c.strAddress), std::string::npos) << strStatus;
        EXPECT_EQ(strStatus.find(vanto::test::Utf8(kPassword)), std::string::npos);
        Fresh();
    }
}

TEST_F(XmppNetworkTest, EachFailureIsReportedOnceWithItsReason) {
    CSilentListener silent;
    // A port with no listener, used both as a dead server and as a dead proxy. The cases count on
    // it staying unused while they run.
    const int nClosedPort = vanto::test::FreeLoopbackPort();
    struct tagCase {
        const char* pszName;
        tagXmppOptions options;
        std::string strHost;
        int nPort;
        const char16_t* pszUser;
        const char16_t* pszPassword;
        bool bUseProxy;
        // 0 means the attempt started and fails later; -1 means StartLogin turned it down itself.
        // The event is expected either way.
        int nStartResult;
        const char* pszReason;  // a part of the status line that names the cause
    };
    // The shared prosody offers no TLS, so forbidding plaintext alone is enough to make the log-in
    // fail.
    tagXmppOptions tlsRequired = Plaintext();
    tlsRequired.bAllowPlaintext = false;
    tagXmppOptions shortLimit = Plaintext();
    // Far shorter than the 10 s the test waits for the event, and spelled out in the reason as
    // "0.3 s"; changing one means changing the other.
    shortLimit.loginTimeout = 300ms;
    const tagCase cases[] = {
        {"wrong password", Plaintext(), "127.0.0.1", ProsodyPort(), u"alice", u"wrong", false, 0,
         "did not accept the log-in"},
        {"unknown user", Plaintext(), "127.0.0.1", ProsodyPort(), u"mallory", kPassword, false, 0,
         "did not accept the log-in"},
        {"TLS required, server offers none", tlsRequired, "127.0.0.1", ProsodyPort(), u"alice",
         kPassword, false, 0, "TLS is not supported"},
        {"domain the server does not serve", Plaintext("elsewhere.example"), "127.0.0.1",
         ProsodyPort(), u"alice", kPassword, false, 0, "host-unknown"},
        {"no XmppDomain: the server host is the domain", Plaintext(""), "127.0.0.1", ProsodyPort(),
         u"alice", kPassword, false, 0, "host-unknown"},
        {"nothing listening", Plaintext(), "127.0.0.1", nClosedPort, u"alice", kPassword, false, 0,
         "could not connect"},
        {"server never answers", shortLimit, "127.0.0.1", silent.Port(), u"alice", kPassword, false,
         0, "no log-in within 0.3 s"},
        {"a proxy that isn't there", Plaintext(), "127.0.0.1", ProsodyPort(), u"alice", kPassword,
         true, 0, "no tunnel through the SOCKS5 proxy 127.0.0.1:"},
        {"user name that would change the resource", Plaintext(), "127.0.0.1", ProsodyPort(),
         u"alice/evil", kPassword, false, -1, "can't hold"},
        {"port out of range", Plaintext(), "127.0.0.1", 0, u"alice", kPassword, false, -1,
         "can't be connected to"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CXmppNetwork& module = Module(c.options);
        tagNetServerInfo info = Server(c.strHost, c.nPort);
        if (c.bUseProxy) {
            // The server's own address stays reachable in this case. A module that went around the
            // dead proxy would log in, and the wait for 101/6 would fail.
            info.bUseProxy = 1;
            info.nProxyType = 2;
            std::strcpy(info.szProxyHost, "127.0.0.1");
            info.nProxyPort = nClosedPort;
        }
        ASSERT_EQ(module.SetServerInfo(&info), 0);
        // EXPECT rather than ASSERT, so that with an unexpected result the event and the status
        // line are still checked and help to explain it.
        EXPECT_EQ(module.StartLogin(c.pszUser, c.pszPassword, u"res-2", 0), c.nStartResult);
        ASSERT_TRUE(m_log.WaitFor(101, 6, 10s)) << m_status.Joined();
        // Exactly one 101/6, also where StartLogin already returned -1: the caller hears of a
        // failure through the event in both cases, and never twice.
        EXPECT_EQ(Delivered(), (Pairs{{101, 6}}));
        EXPECT_EQ(module.GetState(), 0);
        const std::string strStatus = m_status.Joined();
        EXPECT_NE(strStatus.find(c.pszReason), std::string::npos) << strStatus;
        EXPECT_EQ(strStatus.find(vanto::test::Utf8(kPassword)), std::string::npos);
        Fresh();
    }
}

// The session goes through the host's proxy, never around it: a real tinyproxy (HTTP CONNECT)
// and a real microsocks (SOCKS5), with and without credentials, in front of prosody.
TEST_F(XmppNetworkTest, LogsInThroughTheProxy) {
    using EKind = vanto::test::CTestProxy::EKind;
    struct tagCase {
        EKind eKind;
        std::string strUser;
        std::string strPassword;  // the proxy's
        std::string strGiven;     // the password handed over
        bool bLoggedIn;
        const char* pszReason;  // for a failure
    };
    // For each kind of proxy: no credentials, the right ones, and a wrong password. The refusal
    // reason for tinyproxy stops at "HTTP 40", so it matches any status from 400 to 409.
    const tagCase cases[] = {
        {EKind::kTinyproxy, "", "", "", true, ""},
        {EKind::kTinyproxy, "proxyuser", "Proxy-Pw-1", "Proxy-Pw-1", true, ""},
        {EKind::kTinyproxy, "proxyuser", "Proxy-Pw-1", "Wrong-Pw-9", false,
         "the proxy refused the credentials (HTTP 40"},
        {EKind::kMicrosocks, "", "", "", true, ""},
        {EKind::kMicrosocks, "proxyuser", "Proxy-Pw-2", "Proxy-Pw-2", true, ""},
        {EKind::kMicrosocks, "proxyuser", "Proxy-Pw-2", "Wrong-Pw-9", false,
         "no tunnel through the SOCKS5 proxy"},
    };
    for (const tagCase& c : cases) {
        // A new proxy for each case, since the credentials belong to the process. Fresh() at the
        // end of the loop body ends the module before this proxy goes away.
        vanto::test::CTestProxy proxy(c.eKind, c.strUser, c.strPassword);
        SCOPED_TRACE(std::string(proxy.Name()) + " as \"" + c.strUser + "\" with \"" + c.strGiven +
                     "\"");
        ASSERT_TRUE(proxy.Ready());
        CXmppNetwork& module = Module();
        tagNetServerInfo info = Server("127.0.0.1", ProsodyPort());
        info.bUseProxy = 1;
        info.nProxyType = proxy.HostType();
        std::strcpy(info.szProxyHost, "127.0.0.1");
        info.nProxyPort = proxy.Port();
        // strcpy doesn't check the size, so the names and passwords in the table have to fit the
        // fixed arrays of tagNetServerInfo with their terminator.
        std::strcpy(info.szProxyUser, c.strUser.c_str());
        std::strcpy(info.szProxyPassword, c.strGiven.c_str());
        ASSERT_EQ(module.SetServerInfo(&info), 0);
        // Starts zeroed, so a first character other than '\0' in the password below can only have
        // been written by GetServerInfo.
        tagNetServerInfo given{};
        ASSERT_EQ(module.GetServerInfo(&given), 0);
        EXPECT_EQ(given.szProxyPassword[0], '\0') << "the proxy password is given out again";
        ASSERT_EQ(module.StartLogin(u"alice", kPassword, u"res-p", 0), 0);
        // The result is left unchecked here so that the status lines are collected on a timeout
        // too and can go into the messages below. The checks in each branch then decide.
        m_log.WaitFor(101, c.bLoggedIn ? 4 : 6, 10s);
        const std::string strStatus = m_status.Joined();
        if (c.bLoggedIn) {
            ASSERT_TRUE(m_log.WaitFor(101, 4, 1s)) << strStatus;
            EXPECT_NE(strStatus.find("logged in as alice@localhost/res-p"), std::string::npos)
                << strStatus;
            // Proof from the other side: tinyproxy itself logged the CONNECT to prosody's port, so
            // the session can't have gone around it.
            if (c.eKind == EKind::kTinyproxy) {
                EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(ProsodyPort())),
                          std::string::npos)
                    << proxy.Log();
            }
            ASSERT_EQ(module.Disconnect(), 0);
            EXPECT_EQ(Delivered(), (Pairs{{101, 4}, {100, 0}}));
        } else {
            EXPECT_EQ(Delivered(), (Pairs{{101, 6}})) << strStatus;
            EXPECT_NE(strStatus.find(c.pszReason), std::string::npos) << strStatus;
        }
        // Required for failures as well as successes: the status has to name the proxy used, by
        // kind and port, whatever came of the log-in.
        EXPECT_NE(strStatus.find("through the " +
                                 std::string(c.eKind == EKind::kTinyproxy ? "HTTP" : "SOCKS5") +
                                 " proxy 127.0.0.1:" + std::to_string(proxy.Port())),
                  std::string::npos)
            << strStatus;
        // Neither password may show in the status lines. The empty one is skipped because find("")
        // matches at position 0 in any string and would fail the check.
        for (const std::string& strSecret : {c.strGiven, vanto::test::Utf8(kPassword)}) {
            if (!strSecret.empty()) {
                EXPECT_EQ(strStatus.find(strSecret), std::string::npos);
            }
        }
        Fresh();
    }
}

namespace {

// OpenSSL reads the trust store variables when a session sets up its TLS: set them only
// while no session thread runs.
using vanto::test::CScopedEnv;

// How often prosody has logged that strAddress authenticated.
std::size_t Authentications(const vanto::test::CProsodyServer& prosody,
                            const std::string& strAddress) {
    const std::string strLog = prosody.LogText();
    // The newline at the end makes the address match as a whole: a longer address that begins with
    // the same text isn't counted.
    const std::string strLine = "Authenticated as " + strAddress + "\n";
    std::size_t nCount = 0;
    // Each search starts one character after the last match, so the loop moves on and ends at
    // npos. Two log-ins of alice@localhost give 2.
    for (auto n = strLog.find(strLine); n != std::string::npos; n = strLog.find(strLine, n + 1))
        ++nCount;
    return nCount;
}

}  // namespace

// TLS end to end, directly and through each kind of proxy: a prosody that requires STARTTLS
// shows certificates of a test CA, the trust store holds only that CA (OpenSSL's
// SSL_CERT_FILE, as for any program using the system's store), and the check is for the XMPP
// domain, never the host connected to (always 127.0.0.1). A certificate the store doesn't
// vouch for, or one for another name, ends the log-in with that reason, unencrypted never.
TEST_F(XmppNetworkTest, LogsInOverTlsOnlyWithATrustedCertificateForTheDomain) {
    vanto::test::CTestCertificates pki;
    vanto::test::tagServerCertificate good, rogue;
    // The && stops at the first step that fails, so pki.Error() tells of that one. The CA called
    // "rogue" signs properly but never gets into the trust store.
    ASSERT_TRUE(pki.MakeCa("trusted") && pki.MakeCa("rogue") &&
                pki.Issue("trusted", "localhost", &good) &&
                pki.Issue("rogue", "rogue.test", &rogue))
        << pki.Error();
    // The account is on every domain, so that a module that went on past a certificate it
    // should refuse would log in, and show.
    const std::string strPassword = vanto::test::Utf8(kPassword);
    // Each domain isolates one outcome. localhost has a good certificate; rogue.test has the right
    // name from an unknown CA; wrong.test shows the localhost certificate, whose CA is trusted, so
    // only the check of the name can refuse it.
    vanto::test::CProsodyServer prosody({{kUser, strPassword},
                                         {"alice@rogue.test", strPassword},
                                         {"alice@wrong.test", strPassword}},
                                        {{"localhost", good.strCertFile, good.strKeyFile},
                                         {"rogue.test", rogue.strCertFile, rogue.strKeyFile},
                                         // Served, but with the certificate of another name.
                                         {"wrong.test", good.strCertFile, good.strKeyFile}});
    ASSERT_TRUE(prosody.Started()) << prosody.Error();
    const CScopedEnv caFile("SSL_CERT_FILE", pki.CaFile("trusted"));
    // Without an empty directory here, OpenSSL would also look in its default certificate
    // directory, and the store would hold more than the test's CA.
    const CScopedEnv caDir("SSL_CERT_DIR", pki.EmptyDir());
    // On every way out, the module's session thread ends before the environment is restored.
    struct tagEndModule {
        std::unique_ptr<CXmppNetwork>& pModule;
        // Locals are destroyed in reverse order, so this object, declared after caFile and caDir,
        // ends the module before either variable is restored. After a normal run Fresh() has
        // already emptied the pointer and the reset does nothing.
        ~tagEndModule() { pModule.reset(); }
    } endModule{m_pModule};

    using EKind = vanto::test::CTestProxy::EKind;
    struct tagCase {
        const char* pszName;
        const char* pszDomain;
        int nProxy;             // 0 none, else the host's proxy type: 1 tinyproxy, 2 microsocks
        const char* pszReason;  // nullptr: logs in
    };
    // The good certificate goes by all three routes and each bad one through a different proxy.
    // The reasons quote subject and issuer, so a row passes only if the expected certificate was
    // refused by the expected check.
    const tagCase cases[] = {
        {"directly", "localhost", 0, nullptr},
        {"through tinyproxy", "localhost", 1, nullptr},
        {"through microsocks", "localhost", 2, nullptr},
        {"a CA the store lacks, through tinyproxy", "rogue.test", 1,
         "the server's certificate for rogue.test was not accepted: unable to get local issuer "
         "certificate (subject /CN=rogue.test, issuer /CN=rogue test CA)"},
        {"a certificate for another name, through microsocks", "wrong.test", 2,
         "the server's certificate for wrong.test was not accepted: hostname mismatch (subject "
         "/CN=localhost, issuer /CN=trusted test CA)"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Stays null for the direct case; it is used below only when nProxy isn't 0.
        std::unique_ptr<vanto::test::CTestProxy> pProxy;
        tagNetServerInfo info = Server("127.0.0.1", prosody.Port());
        if (c.nProxy != 0) {
            pProxy = std::make_unique<vanto::test::CTestProxy>(
                c.nProxy == 1 ? EKind::kTinyproxy : EKind::kMicrosocks, "", "");
            ASSERT_TRUE(pProxy->Ready());
            info.bUseProxy = 1;
            info.nProxyType = pProxy->HostType();
            std::strcpy(info.szProxyHost, "127.0.0.1");
            info.nProxyPort = pProxy->Port();
        }
        tagXmppOptions tls = Plaintext(c.pszDomain);
        tls.bAllowPlaintext = false;
        CXmppNetwork& module = Module(tls);
        ASSERT_EQ(module.SetServerInfo(&info), 0);
        const std::string strAddress = std::string("alice@") + c.pszDomain;
        // prosody's log runs on over all cases, so only the difference counts. For the third
        // localhost row the number is 2 before and must be 3 afterwards.
        const std::size_t nAuthenticatedBefore = Authentications(prosody, strAddress);
        ASSERT_EQ(module.StartLogin(u"alice", kPassword, u"res-t", 0), 0);
        if (!c.pszReason) {
            ASSERT_TRUE(m_log.WaitFor(101, 4, 10s)) << m_status.Joined() << prosody.LogText();
            ASSERT_EQ(module.Disconnect(), 0);
            EXPECT_EQ(Delivered(), (Pairs{{101, 4}, {100, 0}}));
            // The address in this line is prosody's own, also when a proxy stands in between, and
            // "(TLS)" shows that the session was encrypted.
            EXPECT_NE(m_status.Joined().find("logged in as " + strAddress + "/res-t at 127.0.0.1:" +
                                             std::to_string(prosody.Port()) + " (TLS)"),
                      std::string::npos)
                << m_status.Joined();
        } else {
            ASSERT_TRUE(m_log.WaitFor(101, 6, 10s)) << m_status.Joined();
            EXPECT_EQ(Delivered(), (Pairs{{101, 6}}));
            EXPECT_NE(m_status.Joined().find(c.pszReason), std::string::npos) << m_status.Joined();
            EXPECT_EQ(m_status.Joined().find("logged in"), std::string::npos);
        }
        // prosody lets no one log in before TLS: an authentication there is one over TLS.
        EXPECT_EQ(Authentications(prosody, strAddress),
                  nAuthenticatedBefore + (c.pszReason ? 0 : 1))
            << prosody.LogText();
        if (c.nProxy == 1) {
            EXPECT_NE(pProxy->Log().find("CONNECT 127.0.0.1:" + std::to_string(prosody.Port())),
                      std::string::npos)
                << pProxy->Log();
        }
        EXPECT_EQ(m_status.Joined().find(vanto::test::Utf8(kPassword)), std::string::npos);
        Fresh();
    }
}

// The TlsCaFile's authorities are trusted beside the system's store (here moved by
// SSL_CERT_FILE), as by the HTTP client; a TlsCaFile that can't be used ends the log-in with
// its reason, before any connection.
TEST_F(XmppNetworkTest, TrustsTheTlsCaFileBesideTheSystemStore) {
    // Two separate authorities: "system" is put in the store through SSL_CERT_FILE, and "extra"
    // can be trusted only through the TlsCaFile setting.
    vanto::test::CTestCertificates pki;
    vanto::test::tagServerCertificate system, extra;
    ASSERT_TRUE(pki.MakeCa("system") && pki.MakeCa("extra") &&
                pki.Issue("system", "localhost", &system) &&
                pki.Issue("extra", "extra.test", &extra))
        << pki.Error();
    const std::string strPassword = vanto::test::Utf8(kPassword);
    vanto::test::CProsodyServer prosody({{kUser, strPassword}, {"alice@extra.test", strPassword}},
                                        {{"localhost", system.strCertFile, system.strKeyFile},
                                         {"extra.test", extra.strCertFile, extra.strKeyFile}});
    ASSERT_TRUE(prosody.Started()) << prosody.Error();
    vanto::test::CTestSettings settings;
    const CScopedEnv caFile("SSL_CERT_FILE", pki.CaFile("system"));
    const CScopedEnv caDir("SSL_CERT_DIR", pki.EmptyDir());
    struct tagEndModule {
        std::unique_ptr<CXmppNetwork>& pModule;
        // As in the test before: declared after the settings and both variables, so the module
        // ends before any of them goes.
        ~tagEndModule() { pModule.reset(); }
    } endModule{m_pModule};

    const std::string strMissing = pki.EmptyDir() + "/missing.pem";
    const std::string strBroken = pki.EmptyDir() + "/broken.pem";
    // The PEM frame is well formed but what it holds is no certificate. The file exists and can be
    // opened, so the failure comes from loading it, unlike strMissing, which is never created.
    vanto::test::WriteFile(
        strBroken, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
    struct tagCase {
        const char* pszName;
        const char* pszDomain;
        std::string strCaFile;  // "" absent
        std::string strReason;  // "" logs in
    };
    // Rows two and three differ only in the TlsCaFile, which shows that the setting brings the
    // trust. Row four shows that it adds to the system's store rather than replacing it.
    const tagCase cases[] = {
        {"the system's store", "localhost", "", ""},
        {"an authority of the TlsCaFile, without it", "extra.test", "",
         "unable to get local issuer certificate (subject /CN=extra.test, issuer /CN=extra test "
         "CA)"},
        {"the TlsCaFile's authority", "extra.test", pki.CaFile("extra"), ""},
        {"the system's store beside the TlsCaFile", "localhost", pki.CaFile("extra"), ""},
        // libstrophe's own words: it refuses the file when it sets up TLS.
        {"a TlsCaFile OpenSSL can't read", "localhost", strBroken,
         "tls: SSL_CTX_load_verify_locations() failed"},
        {"a TlsCaFile that does not exist", "localhost", strMissing,
         "the TlsCaFile setting (\"" + strMissing + "\") names a file that does not exist"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (c.strCaFile.empty()) {
            // The settings object lives through all the cases, so a row without a file takes the
            // key out instead of leaving the value of an earlier row.
            settings.Values().removeMember("TlsCaFile");
        } else {
            settings.Values()["TlsCaFile"] = c.strCaFile;
        }
        // Applied before Module() and StartLogin, so that the new module starts with the value of
        // this row.
        settings.Apply();
        tagXmppOptions tls = Plaintext(c.pszDomain);
        tls.bAllowPlaintext = false;
        CXmppNetwork& module = Module(tls);
        tagNetServerInfo info = Server("127.0.0.1", prosody.Port());
        ASSERT_EQ(module.SetServerInfo(&info), 0);
        const std::string strAddress = std::string("alice@") + c.pszDomain;
        const std::size_t nAuthenticatedBefore = Authentications(prosody, strAddress);
        ASSERT_EQ(module.StartLogin(u"alice", kPassword, u"res-t", 0), 0);
        if (c.strReason.empty()) {
            ASSERT_TRUE(m_log.WaitFor(101, 4, 10s)) << m_status.Joined() << prosody.LogText();
            ASSERT_EQ(module.Disconnect(), 0);
            EXPECT_EQ(Delivered(), (Pairs{{101, 4}, {100, 0}}));
        } else {
            ASSERT_TRUE(m_log.WaitFor(101, 6, 10s)) << m_status.Joined();
            EXPECT_EQ(Delivered(), (Pairs{{101, 6}}));
            EXPECT_NE(m_status.Joined().find(c.strReason), std::string::npos) << m_status.Joined();
        }
        // Checked from prosody's side as well. alice@localhost logs in twice in this table, so for
        // the last two rows the count must stay at 2.
        EXPECT_EQ(Authentications(prosody, strAddress),
                  nAuthenticatedBefore + (c.strReason.empty() ? 1 : 0))
            << prosody.LogText();
        Fresh();
    }
}

namespace {

// A loopback socket connected (blocking) to 127.0.0.1:nPort; -1 when it can't be.
int ConnectLoopback(int nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    // On success the caller owns the descriptor and has to close it; on failure it is closed here,
    // so -1 leaves nothing open.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Reads up to nSize bytes within 5 s; "" at the end of the stream.
std::string ReadSome(int fd, std::size_t nSize) {
    // Without this limit recv could block for good if the peer neither sends nor closes.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string strData(nSize, '\0');
    const ssize_t n = recv(fd, strData.data(), nSize, 0);
    // recv gives 0 at the end of the stream and -1 on an error or after the 5 s; both become "".
    // It is a single recv, so fewer than nSize bytes may come back.
    strData.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return strData;
}

}  // namespace

// Only the client's own socket may use the tunnel: another local connection to its loopback
// end is closed at once, and the client's bytes then pass both ways.
TEST(ProxyTunnelTest, RelaysOnlyForTheClientsOwnSocket) {
    // The far end of the tunnel greets the one connection it accepts.
    const int fdTarget = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 again lets the kernel choose; getsockname below finds the number that the tunnel is
    // given as its target.
    sockaddr_in targetAddr{};
    targetAddr.sin_family = AF_INET;
    targetAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nTargetLen = sizeof targetAddr;
    ASSERT_EQ(bind(fdTarget, reinterpret_cast<sockaddr*>(&targetAddr), sizeof targetAddr), 0);
    // Listening starts before the thread and the tunnel exist, so the proxy's connection can't be
    // refused for coming too early.
    ASSERT_EQ(listen(fdTarget, 1), 0);
    ASSERT_EQ(getsockname(fdTarget, reinterpret_cast<sockaddr*>(&targetAddr), &nTargetLen), 0);
    std::thread greeter([fdTarget] {
        pollfd pfd{fdTarget, POLLIN, 0};
        // The limit of 10 s lets the thread end by itself if no connection ever comes, so the join
        // below can't wait forever.
        if (poll(&pfd, 1, 10000) != 1) return;
        const int fd = accept(fdTarget, nullptr, nullptr);
        if (fd < 0) return;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test process.
        send(fd, "hello", 5, MSG_NOSIGNAL);
        ReadSome(fd, 16);  // until the tunnel closes
        close(fd);
    });
    struct tagJoin {
        std::thread& thread;
        int fd;
        // A std::thread destroyed while joinable terminates the program, so this guard joins it
        // also when an ASSERT returns early. The socket is closed only after the join because the
        // thread uses it. The tunnel and the proxy, declared later, are gone by then, which ends
        // the greeter's read.
        ~tagJoin() {
            thread.join();
            close(fd);
        }
    } join{greeter, fdTarget};
    vanto::test::CTestProxy proxy(vanto::test::CTestProxy::EKind::kMicrosocks, "", "");
    ASSERT_TRUE(proxy.Ready());
    vanto::host::CProxyTunnel tunnel;
    vanto::host::tagTunnelTarget t;
    t.nProxyType = 2;
    t.strProxyHost = "127.0.0.1";
    t.nProxyPort = proxy.Port();
    t.strHost = "127.0.0.1";
    t.nPort = ntohs(targetAddr.sin_port);
    std::atomic<bool> bStop{false};
    std::string strError;
    ASSERT_TRUE(tunnel.Open(t, std::chrono::steady_clock::now() + 5s, bStop, &strError))
        << strError;

    const int fdClient = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fdClient, 0);
    // The tunnel learns which socket is the client's before that socket connects. The intruder
    // then goes first, so the test shows that the tunnel picks by socket and not by who arrives
    // first.
    tunnel.SetClientSocket(fdClient);
    const int fdIntruder = ConnectLoopback(tunnel.ListenPort());
    // The connect itself succeeds, since the kernel completes it for a listening port. The refusal
    // shows only when the stream ends without a byte.
    ASSERT_GE(fdIntruder, 0);
    EXPECT_EQ(ReadSome(fdIntruder, 16), "") << "another socket was let through";
    close(fdIntruder);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(tunnel.ListenPort()));
    // The same port the intruder was turned away from: refusing one connection must not use up the
    // tunnel for the real client.
    ASSERT_EQ(connect(fdClient, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The greeting comes from the far end, through microsocks and the tunnel, so it proves the
    // whole path and not only the local connection.
    EXPECT_EQ(ReadSome(fdClient, 16), "hello");
    close(fdClient);
}

TEST_F(XmppNetworkTest, NoServerHandedOverIsRefused) {
    CXmppNetwork& module = Module();
    tagNetServerInfo info = Server("127.0.0.1", ProsodyPort());
    ASSERT_EQ(module.SetServerInfo(&info), 0);
    ASSERT_EQ(module.Reset(), 0);  // forgets it again
    // Refused in the call itself, and still reported as 101/6, so a caller that only watches
    // events learns of it too.
    EXPECT_EQ(module.StartLogin(u"alice", kPassword, u"r", 0), -1);
    ASSERT_TRUE(m_log.WaitFor(101, 6, 5s));
    EXPECT_NE(m_status.Joined().find("no server was handed over"), std::string::npos);
}

TEST_F(XmppNetworkTest, TheServerTakingTheSessionAwayReportsOffline) {
    // A second log-in with the same address and resource makes prosody end the first session.
    CXmppNetwork& first = Module();
    const tagNetServerInfo info = Server("127.0.0.1", ProsodyPort());
    ASSERT_EQ(first.SetServerInfo(&info), 0);
    ASSERT_EQ(first.StartLogin(u"alice", kPassword, u"same", 0), 0);
    ASSERT_TRUE(m_log.WaitFor(101, 4, 10s)) << m_status.Joined();

    // The second module gets its own manager, so its events never reach m_log and the list
    // compared below is the first module's alone. Being declared after it, the module is also
    // destroyed before it.
    CEventManager otherEvents;
    // Built directly instead of with Module(), which would replace the first session. Without
    // fnStatus its lines also stay out of m_status.
    CXmppNetwork second(otherEvents, Plaintext());
    ASSERT_EQ(second.SetServerInfo(&info), 0);
    ASSERT_EQ(second.StartLogin(u"alice", kPassword, u"same", 0), 0);

    // Nobody called Disconnect on the first module, so this 100/0 can only come from the session
    // being ended from outside.
    ASSERT_TRUE(m_log.WaitFor(100, 0, 10s)) << m_status.Joined();
    EXPECT_EQ(first.GetState(), 0);
    EXPECT_EQ(Delivered(), (Pairs{{101, 4}, {100, 0}}));
    second.Disconnect();
}

TEST_F(XmppNetworkTest, StopsEndInBoundedTimeAndRaiseNothingLate) {
    CSilentListener silent;
    enum class EStop { kDisconnectWhileConnecting, kDestroyWhileConnecting, kDestroyWhileOnline };
    struct tagCase {
        const char* pszName;
        EStop eStop;
        Pairs expected;
    };
    // The expected lists differ on purpose: Disconnect is a request and is answered with 100/0,
    // while destroying the module raises nothing, neither 100 nor a failed log-in. When it was
    // online, the 101/4 from before remains the only event.
    const tagCase cases[] = {
        {"Disconnect while connecting: only 100", EStop::kDisconnectWhileConnecting, {{100, 0}}},
        {"destroyed while connecting: nothing", EStop::kDestroyWhileConnecting, {}},
        {"destroyed while online: nothing after 101/4", EStop::kDestroyWhileOnline, {{101, 4}}},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const bool bOnline = c.eStop == EStop::kDestroyWhileOnline;
        CXmppNetwork& module = Module();
        // The silent listener accepts the TCP connection and never answers, which holds the log-in
        // in progress for as long as the stop needs. Only the online case goes to prosody.
        const tagNetServerInfo info = Server("127.0.0.1", bOnline ? ProsodyPort() : silent.Port());
        ASSERT_EQ(module.SetServerInfo(&info), 0);
        ASSERT_EQ(module.StartLogin(u"alice", kPassword, u"r3", 0), 0);
        if (bOnline) {
            ASSERT_TRUE(m_log.WaitFor(101, 4, 10s)) << m_status.Joined();
        } else {
            // Confirms that the stop really comes in the middle of the log-in: 1 is the state
            // while connecting, 2 would be logged in and 0 already over.
            EXPECT_EQ(module.GetState(), 1);
        }
        if (c.eStop == EStop::kDisconnectWhileConnecting) {
            EXPECT_EQ(module.Disconnect(), 0);
            EXPECT_EQ(module.GetState(), 0);
        }
        m_pModule.reset();  // joins whatever runs
        // Read only after the module is gone and the queue is drained, so an event raised during
        // the stop or by the destructor would be in the list.
        EXPECT_EQ(Delivered(), c.expected);
        Fresh();
    }
}

}  // namespace
