// Whom the HTTP client trusts over TLS: requests to an HTTPS server in this process (cpp-httplib
// over OpenSSL) on 127.0.0.1, whose certificates come from authorities made for the test. The
// system's store is moved with SSL_CERT_FILE and SSL_CERT_DIR, as for any OpenSSL program, so
// none of the machine's own authorities takes part; TlsCaFile comes from the settings file.
// (cpp-httplib comes with its OpenSSL support switched on by its pkg-config flags.)
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpGet.h"
#include "ProxyServers.h"
#include "ScopedEnv.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "httpclient/HttpClient.h"
#include "httpclient/TlsTrust.h"

namespace {

using vanto::test::CScopedEnv;
using vanto::test::tagServerCertificate;

constexpr char kBody[] = "{\"ok\":true}";

// An HTTPS server on 127.0.0.1 with one certificate; counts the requests that reached it.
class CTlsServer {
  public:
    explicit CTlsServer(const tagServerCertificate& cert)
        : m_server(cert.strCertFile.c_str(), cert.strKeyFile.c_str()) {
        m_server.Get("/x", [this](const httplib::Request&, httplib::Response& res) {
            ++m_nRequests;
            res.set_content(kBody, "application/json");
        });
        // One request per connection: a kept one would hold the server's end open past the
        // case, and every case here wants a fresh handshake.
        m_server.set_keep_alive_max_count(1);
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        if (m_nPort > 0) m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() ends only a server that is running: wait for it to be.
        while (m_nPort > 0 && !m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CTlsServer() {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    CTlsServer(const CTlsServer&) = delete;
    CTlsServer& operator=(const CTlsServer&) = delete;

    bool Ready() const { return m_nPort > 0 && m_server.is_valid(); }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_nPort) + "/x"; }
    int Requests() const { return m_nRequests.load(); }

  private:
    httplib::SSLServer m_server;
    int m_nPort = -1;
    std::atomic<int> m_nRequests{0};
    std::thread m_thread;
};

using tagResult = vanto::test::tagHttpGet;
using vanto::test::HttpGet;

class TlsTrustTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_pki.MakeCa("trusted") && m_pki.MakeCa("environment") &&
                    m_pki.MakeCa("rogue") &&
                    m_pki.Issue("trusted", "127.0.0.1", &m_byTrusted, "IP:127.0.0.1") &&
                    m_pki.Issue("environment", "127.0.0.1", &m_byEnvironment, "IP:127.0.0.1") &&
                    m_pki.Issue("rogue", "127.0.0.1", &m_byRogue, "IP:127.0.0.1") &&
                    m_pki.Issue("trusted", "other.test", &m_otherName))
            << m_pki.Error();
        // A directory that OpenSSL looks up by subject hash, holding the environment's CA.
        m_strHashedDir = m_dir.File("hashed");
        std::filesystem::create_directories(m_strHashedDir);
        std::filesystem::copy_file(m_pki.CaFile("environment"), m_strHashedDir + "/env.pem");
        vanto::test::CChildProcess rehash({"openssl", "rehash", m_strHashedDir});
        ASSERT_EQ(rehash.Wait(std::chrono::seconds(30)), 0);
        vanto::test::WriteFile(m_dir.File("empty.pem"), "");
        vanto::test::WriteFile(m_dir.File("no-certificate.pem"), "not a certificate\n");
        vanto::test::WriteFile(m_dir.File("broken.pem"),
                               "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                               "-----END CERTIFICATE-----\n");
    }

    void SetCaFile(const std::string& strPath) {
        if (strPath.empty()) {
            m_settings.Values().removeMember("TlsCaFile");
        } else {
            m_settings.Values()["TlsCaFile"] = strPath;
        }
        m_settings.Apply();
    }

    vanto::test::CTestSettings m_settings;
    vanto::test::CTempDir m_dir;
    vanto::test::CTestCertificates m_pki;
    tagServerCertificate m_byTrusted, m_byEnvironment, m_byRogue, m_otherName;
    std::string m_strHashedDir;
};

// The system's store (here moved by the variables), the TlsCaFile beside it, and the reasons
// of every refusal: the authority no one vouches for with its issuer, a name that doesn't
// match, a TlsCaFile that can't be used (the request is then not even sent).
TEST_F(TlsTrustTest, TrustsTheSystemStoreAndTheCaFileBesideIt) {
    enum class EOutcome { kAnswered, kPeerRefused, kSettingRefused };
    using enum EOutcome;
    struct tagCase {
        const char* pszName;
        const char* pszCertFileEnv;  // nullptr: unset; "" stands for the empty file
        const char* pszCertDirEnv;   // nullptr: unset; "hashed" for the hashed directory
        std::string strCaFile;       // the TlsCaFile setting ("" absent)
        const tagServerCertificate* pServer;
        const char* pszReason;  // nullptr: answered
        EOutcome eOutcome;
    };
    const std::string strTrusted = m_pki.CaFile("trusted");
    const std::string strEnvironment = m_pki.CaFile("environment");
    const char* pszEnvFile = strEnvironment.c_str();
    const std::string strEmpty = m_dir.File("empty.pem");
    const char* pszEmpty = strEmpty.c_str();
    const tagCase cases[] = {
        {"an authority of neither", pszEmpty, nullptr, "", &m_byTrusted,
         "SSL peer certificate or SSH remote key was not OK (SSL certificate problem: unable to "
         "get local issuer certificate) (subject /CN=127.0.0.1, issuer /CN=trusted test CA)",
         kPeerRefused},
        {"the TlsCaFile's authority", pszEmpty, nullptr, strTrusted, &m_byTrusted, nullptr,
         kAnswered},
        {"SSL_CERT_FILE's authority", pszEnvFile, nullptr, "", &m_byEnvironment, nullptr,
         kAnswered},
        {"SSL_CERT_DIR's authority", pszEmpty, "hashed", "", &m_byEnvironment, nullptr, kAnswered},
        {"the system's store beside a TlsCaFile", pszEnvFile, nullptr, strTrusted, &m_byEnvironment,
         nullptr, kAnswered},
        {"a TlsCaFile beside the system's store", pszEnvFile, nullptr, strTrusted, &m_byTrusted,
         nullptr, kAnswered},
        {"an authority of neither, with both", pszEnvFile, "hashed", strTrusted, &m_byRogue,
         "unable to get local issuer certificate) (subject /CN=127.0.0.1, issuer /CN=rogue test "
         "CA)",
         kPeerRefused},
        {"a certificate for another name", pszEmpty, nullptr, strTrusted, &m_otherName,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
         kPeerRefused},
        {"a TlsCaFile that does not exist", pszEnvFile, nullptr, m_dir.File("missing.pem"),
         &m_byEnvironment, "names a file that does not exist", kSettingRefused},
        {"a TlsCaFile that is a directory", pszEnvFile, nullptr, m_dir.Path(), &m_byEnvironment,
         "names a directory or something else that is not a file", kSettingRefused},
        {"a TlsCaFile without a certificate", pszEnvFile, nullptr, m_dir.File("no-certificate.pem"),
         &m_byEnvironment, "names a file without a PEM certificate in it", kSettingRefused},
        {"a TlsCaFile OpenSSL can't read", pszEnvFile, nullptr, m_dir.File("broken.pem"),
         &m_byEnvironment, "names a file whose certificates OpenSSL can't read", kSettingRefused},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CScopedEnv certFile("SSL_CERT_FILE", c.pszCertFileEnv);
        const CScopedEnv certDir("SSL_CERT_DIR",
                                 c.pszCertDirEnv ? m_strHashedDir.c_str() : m_pki.EmptyDir());
        SetCaFile(c.strCaFile);
        CTlsServer server(*c.pServer);
        ASSERT_TRUE(server.Ready());
        const tagResult result = HttpGet(server.Url());
        if (!c.pszReason) {
            EXPECT_EQ(result.nResult, 0) << result.strFailure;
            EXPECT_EQ(result.nStatus, 200);
            EXPECT_EQ(result.strBody, kBody);
            EXPECT_EQ(result.strFailure, "");
        } else {
            EXPECT_NE(result.nResult, 0);
            EXPECT_NE(result.strFailure.find(c.pszReason), std::string::npos) << result.strFailure;
            if (c.eOutcome == kSettingRefused) {
                EXPECT_EQ(result.strFailure.find("the TlsCaFile setting (\"" + c.strCaFile + "\")"),
                          0u)
                    << result.strFailure;
            }
        }
        EXPECT_EQ(server.Requests(), c.eOutcome == kAnswered ? 1 : 0);
    }
}

// Nothing weakens the check: settings that might be guessed to turn it off are no settings at
// all, and a handle set up by the trust rule refuses an unknown authority even when libcurl's
// peer verification is switched off afterwards.
TEST_F(TlsTrustTest, VerificationCannotBeTurnedOff) {
    const CScopedEnv certFile("SSL_CERT_FILE", m_dir.File("empty.pem"));
    const CScopedEnv certDir("SSL_CERT_DIR", m_pki.EmptyDir());
    m_settings.Values()["TlsVerify"] = false;
    m_settings.Values()["SslVerifyPeer"] = 0;
    m_settings.Values()["TlsInsecure"] = true;
    SetCaFile(m_pki.CaFile("trusted"));
    CTlsServer rogue(m_byRogue);
    ASSERT_TRUE(rogue.Ready());

    const tagResult result = HttpGet(rogue.Url());
    EXPECT_NE(result.nResult, 0);
    EXPECT_NE(result.strFailure.find("issuer /CN=rogue test CA"), std::string::npos)
        << result.strFailure;

    CURL* pEasy = curl_easy_init();
    ASSERT_NE(pEasy, nullptr);
    std::string strWhy;
    EXPECT_TRUE(vanto::httpclient::ConfigureTlsTrust(pEasy, strWhy)) << strWhy;
    curl_easy_setopt(pEasy, CURLOPT_URL, rogue.Url().c_str());
    curl_easy_setopt(pEasy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(pEasy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(
        pEasy, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
    EXPECT_NE(curl_easy_perform(pEasy), CURLE_OK);
    curl_easy_cleanup(pEasy);
    EXPECT_EQ(rogue.Requests(), 0);
}

}  // namespace

namespace {

// The TLS settings are of no concern to a plain request: an unusable TlsCaFile fails only
// what would have used it.
TEST_F(TlsTrustTest, APlainRequestIsNotHeldUpByTheTlsSettings) {
    SetCaFile(m_dir.File("missing.pem"));
    httplib::Server plain;
    plain.Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kBody, "application/json");
    });
    const int nPort = plain.bind_to_any_port("127.0.0.1");
    ASSERT_GT(nPort, 0);
    std::thread thread([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const tagResult result = HttpGet("http://127.0.0.1:" + std::to_string(nPort) + "/x");
    plain.stop();
    thread.join();
    EXPECT_EQ(result.nResult, 0) << result.strFailure;
    EXPECT_EQ(result.strBody, kBody);
}

// Through a proxy the trust is the same: the tunnel (HTTP CONNECT, SOCKS5) carries the
// handshake, and the check is of the origin's certificate and name.
TEST_F(TlsTrustTest, TheTrustHoldsThroughEitherProxy) {
    const CScopedEnv certFile("SSL_CERT_FILE", m_dir.File("empty.pem"));
    const CScopedEnv certDir("SSL_CERT_DIR", m_pki.EmptyDir());
    SetCaFile(m_pki.CaFile("trusted"));
    using EKind = vanto::test::CTestProxy::EKind;
    struct tagCase {
        const char* pszName;
        EKind eProxy;
        const tagServerCertificate* pServer;
        const char* pszReason;  // nullptr: answered
    };
    const tagCase cases[] = {
        {"the TlsCaFile's authority through tinyproxy", EKind::kTinyproxy, &m_byTrusted, nullptr},
        {"the TlsCaFile's authority through microsocks", EKind::kMicrosocks, &m_byTrusted, nullptr},
        {"an authority of neither through tinyproxy", EKind::kTinyproxy, &m_byRogue,
         "unable to get local issuer certificate) (subject /CN=127.0.0.1, issuer /CN=rogue test "
         "CA)"},
        {"another name through microsocks", EKind::kMicrosocks, &m_otherName,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        vanto::test::CTestProxy proxy(c.eProxy, "", "");
        ASSERT_TRUE(proxy.Ready());
        CTlsServer server(*c.pServer);
        ASSERT_TRUE(server.Ready());
        tagHttpClientProxyInfo info{};
        info.nType = c.eProxy == EKind::kTinyproxy ? 1 : 3;
        std::strcpy(info.szHost, "127.0.0.1");
        info.nPort = static_cast<uint16_t>(proxy.Port());
        const tagResult result = HttpGet(server.Url(), &info);
        if (!c.pszReason) {
            EXPECT_EQ(result.nResult, 0) << result.strFailure;
            EXPECT_EQ(result.strBody, kBody);
        } else {
            EXPECT_NE(result.nResult, 0);
            EXPECT_NE(result.strFailure.find(c.pszReason), std::string::npos) << result.strFailure;
        }
        EXPECT_EQ(server.Requests(), c.pszReason ? 0 : 1);
    }
}

// Requests on several threads at once while the TlsCaFile is rewritten (the set of authorities
// is made anew each time): every one is answered, none sees a set half made.
TEST_F(TlsTrustTest, RequestsOnManyThreadsShareTheTrustWhileItIsRemade) {
    const CScopedEnv certFile("SSL_CERT_FILE", m_dir.File("empty.pem"));
    const CScopedEnv certDir("SSL_CERT_DIR", m_pki.EmptyDir());
    const std::string strCaFile = m_dir.File("ca-bundle.pem");
    const std::string strPem = vanto::test::ReadFile(m_pki.CaFile("trusted"));
    vanto::test::WriteFile(strCaFile, strPem);
    SetCaFile(strCaFile);
    CTlsServer server(m_byTrusted);
    ASSERT_TRUE(server.Ready());

    constexpr int kThreads = 4;
    constexpr int kRequests = 8;
    std::atomic<int> nAnswered{0};
    std::atomic<bool> bDone{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRequests; ++i) {
                const tagResult result = HttpGet(server.Url());
                if (result.nResult == 0) {
                    ++nAnswered;
                } else {
                    ADD_FAILURE() << result.strFailure;
                }
            }
        });
    }
    std::thread rewriter([&] {
        // A new size each time, so that the change is seen whatever the clock's grain; whole
        // (a new file renamed over the old), as a bundle is replaced.
        for (int i = 0; !bDone.load(); ++i) {
            vanto::test::WriteFile(strCaFile + ".new",
                                   strPem + std::string(static_cast<size_t>(i % 7), '\n'));
            std::filesystem::rename(strCaFile + ".new", strCaFile);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (std::thread& thread : threads) thread.join();
    bDone = true;
    rewriter.join();
    EXPECT_EQ(nAnswered.load(), kThreads * kRequests);
    EXPECT_EQ(server.Requests(), kThreads * kRequests);
}

}  // namespace
