// vanto-service over HTTPS: an authority made by openssl for the test, a real client (libcurl
// trusting that authority only, through CURLOPT_CAINFO), the bad starts, and a certificate
// loaded again on SIGHUP while a kept connection goes on.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using vanto::test::ReadFile;
using vanto::test::WriteFile;

const std::string kProgram = std::string(VANTO_BIN_DIR) + "/vanto-service";

// A root, an intermediate under it, and leaf certificates for IP 127.0.0.1 under the
// intermediate, each with its key; "NAME.chain" holds the leaf, then the intermediate.
class CAuthority {
  public:
    CAuthority() {
        WriteFile(m_dir.File("ca.ext"),
                  "basicConstraints=critical,CA:TRUE\n"
                  "keyUsage=critical,keyCertSign,cRLSign\n");
        WriteFile(m_dir.File("leaf.ext"),
                  "subjectAltName=IP:127.0.0.1\n"
                  "extendedKeyUsage=serverAuth\n");
        m_bOk = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout root.key -out root.pem -days 2 -subj '/CN=Test Root'") &&
                Sign("inter", "/CN=Test Intermediate", "root", "ca.ext", 1);
    }
    bool Ok() const { return m_bOk; }
    // A leaf whose subject carries strOrganization, to tell one certificate from another.
    bool MakeLeaf(const std::string& strName, const std::string& strOrganization) {
        static int nSerial = 100;
        if (!Sign(strName, "/CN=127.0.0.1/O=" + strOrganization, "inter", "leaf.ext", ++nSerial))
            return false;
        WriteFile(File(strName + ".chain"),
                  ReadFile(File(strName + ".pem")) + ReadFile(File("inter.pem")));
        return ::chmod(File(strName + ".key").c_str(), 0600) == 0;
    }
    std::string File(const std::string& strName) const { return m_dir.File(strName); }
    std::string Root() const { return File("root.pem"); }

  private:
    bool Run(const std::string& strCommand) {
        return std::system(
                   ("cd '" + m_dir.Path() + "' && " + strCommand + " >/dev/null 2>&1").c_str()) ==
               0;
    }
    bool Sign(const std::string& strName, const std::string& strSubject,
              const std::string& strIssuer, const std::string& strExt, int nSerial) {
        return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   strName + ".key -out " + strName + ".csr -subj '" + strSubject + "'") &&
               Run("openssl x509 -req -in " + strName + ".csr -CA " + strIssuer + ".pem -CAkey " +
                   strIssuer + ".key -set_serial " + std::to_string(nSerial) + " -days 2 -out " +
                   strName + ".pem -extfile " + strExt);
    }

    vanto::test::CTempDir m_dir;
    bool m_bOk = false;
};

struct tagFetch {
    CURLcode eCode = CURLE_OK;
    long nStatus = 0;
    long nNewConnections = 0;
    std::string strSubject;  // of the certificate the service presented
};

// One libcurl handle: its connection is kept from one Get to the next.
class CClient {
  public:
    explicit CClient(const std::string& strRootFile) : m_pCurl(curl_easy_init()) {
        curl_easy_setopt(m_pCurl, CURLOPT_CAINFO, strRootFile.c_str());
        curl_easy_setopt(m_pCurl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(m_pCurl, CURLOPT_CERTINFO, 1L);
        curl_easy_setopt(m_pCurl, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &CClient::Write);
        curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &m_strBody);
    }
    ~CClient() { curl_easy_cleanup(m_pCurl); }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;
    CURL* Handle() { return m_pCurl; }

    tagFetch Get(const std::string& strUrl) {
        m_strBody.clear();
        curl_easy_setopt(m_pCurl, CURLOPT_URL, strUrl.c_str());
        tagFetch fetch;
        fetch.eCode = curl_easy_perform(m_pCurl);
        curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &fetch.nStatus);
        curl_easy_getinfo(m_pCurl, CURLINFO_NUM_CONNECTS, &fetch.nNewConnections);
        curl_certinfo* pInfo = nullptr;
        if (curl_easy_getinfo(m_pCurl, CURLINFO_CERTINFO, &pInfo) == CURLE_OK && pInfo &&
            pInfo->num_of_certs > 0)
            for (curl_slist* p = pInfo->certinfo[0]; p; p = p->next)
                if (std::string(p->data).rfind("Subject:", 0) == 0) fetch.strSubject = p->data;
        return fetch;
    }
    const std::string& Body() const { return m_strBody; }

  private:
    static size_t Write(char* pData, size_t nSize, size_t nCount, void* pBody) {
        static_cast<std::string*>(pBody)->append(pData, nSize * nCount);
        return nSize * nCount;
    }
    CURL* m_pCurl;
    std::string m_strBody;
};

// The program with its standard error in a file, its first line read.
class CServiceProcess {
  public:
    CServiceProcess(const std::vector<std::string>& arrArgs, const std::string& strErrFile)
        : m_strErrFile(strErrFile), m_child(ShellArgv(arrArgs, strErrFile), true) {
        const std::optional<std::string> line = m_child.ReadLine(10s);
        const std::string kPrefix = "listening on https://127.0.0.1:";
        if (line && line->rfind(kPrefix, 0) == 0) m_nPort = std::stoi(line->substr(kPrefix.size()));
    }
    int Port() const { return m_nPort; }
    std::string Url(const std::string& strTarget) const {
        return "https://127.0.0.1:" + std::to_string(m_nPort) + strTarget;
    }
    vanto::test::CChildProcess& Child() { return m_child; }
    std::string Err() const { return ReadFile(m_strErrFile); }
    // true once standard error holds strText n times.
    bool WaitForErr(const std::string& strText, std::size_t nTimes = 1) const {
        for (int i = 0; i < 500; ++i) {
            const std::string strErr = Err();
            std::size_t nFound = 0;
            for (std::size_t n = strErr.find(strText); n != std::string::npos;
                 n = strErr.find(strText, n + 1))
                ++nFound;
            if (nFound >= nTimes) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static std::vector<std::string> ShellArgv(const std::vector<std::string>& arrArgs,
                                              const std::string& strErrFile) {
        std::string strCommand = "exec '" + kProgram + "'";
        for (const std::string& strArg : arrArgs) strCommand += " '" + strArg + "'";
        return {"/bin/sh", "-c", strCommand + " 2>'" + strErrFile + "'"};
    }

  private:
    std::string m_strErrFile;
    vanto::test::CChildProcess m_child;
    int m_nPort = 0;
};

class ServiceTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_ca.Ok());
        ASSERT_TRUE(m_ca.MakeLeaf("first", "first"));
        ASSERT_TRUE(m_ca.MakeLeaf("second", "second"));
        WriteFile(m_ca.File("config.json"), vanto::test::DefaultServiceConfig().toStyledString());
        ::chmod(m_ca.File("config.json").c_str(), 0600);
    }
    std::vector<std::string> Args(const std::string& strCert, const std::string& strKey) {
        return {"--config",   m_ca.File("config.json"),
                "--listen",   "127.0.0.1:0",
                "--tls-cert", strCert,
                "--tls-key",  strKey};
    }
    CAuthority m_ca;
};

TEST_F(ServiceTlsTest, ServesHttpsWithItsChainOnKeptConnections) {
    CServiceProcess service(Args(m_ca.File("first.chain"), m_ca.File("first.key")),
                            m_ca.File("err.txt"));
    ASSERT_GT(service.Port(), 0) << service.Err();

    CClient client(m_ca.Root());
    const tagFetch first = client.Get(service.Url("/nas?v=1.0.0&t=e"));
    ASSERT_EQ(first.eCode, CURLE_OK) << curl_easy_strerror(first.eCode);
    EXPECT_EQ(first.nStatus, 200);
    EXPECT_FALSE(vanto::test::Decipher(client.Body()).empty());
    EXPECT_NE(first.strSubject.find("O = first"), std::string::npos) << first.strSubject;
    const tagFetch second = client.Get(service.Url("/acl?v=1.0.0&t=e&uid=alice"));
    EXPECT_EQ(second.eCode, CURLE_OK);
    EXPECT_EQ(second.nStatus, 200);
    EXPECT_EQ(second.nNewConnections, 0) << "the TLS connection is kept";

    // TLS 1.2 and 1.3 are served; below them nothing is.
    struct tagVersion {
        long nVersion;
        bool bServed;
    };
    for (const tagVersion& version :
         {tagVersion{long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2}, true},
          tagVersion{long{CURL_SSLVERSION_TLSv1_3} | long{CURL_SSLVERSION_MAX_TLSv1_3}, true},
          tagVersion{long{CURL_SSLVERSION_TLSv1_1} | long{CURL_SSLVERSION_MAX_TLSv1_1}, false}}) {
        SCOPED_TRACE(version.nVersion);
        CClient pinned(m_ca.Root());
        curl_easy_setopt(pinned.Handle(), CURLOPT_SSLVERSION, version.nVersion);
        const tagFetch fetch = pinned.Get(service.Url("/nas?v=1.0.0&t=e"));
        EXPECT_EQ(fetch.eCode == CURLE_OK && fetch.nStatus == 200, version.bServed)
            << curl_easy_strerror(fetch.eCode);
    }

    // The bounds hold over TLS as over HTTP; a client that speaks no TLS gets no answer.
    CClient large(m_ca.Root());
    curl_slist* pHeaders =
        curl_slist_append(nullptr, ("X-Big: " + std::string(20000, 'a')).c_str());
    curl_easy_setopt(large.Handle(), CURLOPT_HTTPHEADER, pHeaders);
    EXPECT_EQ(large.Get(service.Url("/nas?v=1.0.0&t=e")).nStatus, 431);
    curl_slist_free_all(pHeaders);
    CClient plain(m_ca.Root());
    const tagFetch plainFetch =
        plain.Get("http://127.0.0.1:" + std::to_string(service.Port()) + "/nas?v=1.0.0&t=e");
    EXPECT_NE(plainFetch.eCode, CURLE_OK);
    EXPECT_EQ(plainFetch.nStatus, 0);
    EXPECT_EQ(client.Get(service.Url("/nas?v=1.0.0&t=e")).nStatus, 200);

    service.Child().Signal(SIGTERM);
    EXPECT_EQ(service.Child().Wait(10s), 0);
    const std::string strErr = service.Err();
    EXPECT_NE(strErr.find("connection 1 accepted"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("refused: the request head exceeds 16384 bytes (431)"), std::string::npos)
        << strErr;
    EXPECT_EQ(strErr.find("warning"), std::string::npos) << strErr;
}

TEST_F(ServiceTlsTest, ACertificateOrKeyThatDoesNotLoadEndsTheStart) {
    WriteFile(m_ca.File("garbage.pem"), "not a certificate\n");
    ASSERT_EQ(::chmod(m_ca.File("garbage.pem").c_str(), 0600), 0);
    struct tagCase {
        std::vector<std::string> arrArgs;
        const char* pszMessage;
    };
    const std::vector<tagCase> arrCases = {
        {Args(m_ca.File("missing.pem"), m_ca.File("first.key")), "certificate " /* path */},
        {Args(m_ca.File("first.chain"), m_ca.File("missing.key")), "missing.key: No such file"},
        {Args(m_ca.File("garbage.pem"), m_ca.File("first.key")), "garbage.pem: "},
        {Args(m_ca.File("first.chain"), m_ca.File("garbage.pem")), "key "},
        {Args(m_ca.File("first.chain"), m_ca.File("second.key")),
         "second.key does not match the certificate in "},
        {{"--config", m_ca.File("config.json"), "--tls-cert", m_ca.File("first.chain")},
         "--tls-cert needs --tls-key"},
        {{"--config", m_ca.File("config.json"), "--tls-key", m_ca.File("first.key")},
         "--tls-key needs --tls-cert"},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszMessage);
        vanto::test::CChildProcess child(
            CServiceProcess::ShellArgv(c.arrArgs, m_ca.File("err.txt")), true);
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(10s), 2);
        EXPECT_FALSE(child.ReadLine(1s)) << "nothing on standard output";
        const std::string strErr = ReadFile(m_ca.File("err.txt"));
        EXPECT_NE(strErr.find(c.pszMessage), std::string::npos) << strErr;
        EXPECT_EQ(std::count(strErr.begin(), strErr.end(), '\n'), 1) << "one line: " << strErr;
    }
}

TEST_F(ServiceTlsTest, AKeyOthersCanReadIsWarnedOf) {
    ASSERT_EQ(::chmod(m_ca.File("first.key").c_str(), 0640), 0);
    CServiceProcess service(Args(m_ca.File("first.chain"), m_ca.File("first.key")),
                            m_ca.File("err.txt"));
    ASSERT_GT(service.Port(), 0) << service.Err();
    EXPECT_NE(service.Err().find("warning: " + m_ca.File("first.key") +
                                 " holds the TLS private key and can be read by its group (mode "
                                 "0640): chmod 600 " +
                                 m_ca.File("first.key")),
              std::string::npos)
        << service.Err();
}

// Peers that never complete a handshake: one that speaks plain HTTP, one that sends half a
// ClientHello, one that sends nothing. Each is closed without an answer, within the time a
// request may take, and the service serves on.
TEST_F(ServiceTlsTest, AHandshakeThatDoesNotCompleteIsBounded) {
    CServiceProcess service(Args(m_ca.File("first.chain"), m_ca.File("first.key")),
                            m_ca.File("err.txt"));
    ASSERT_GT(service.Port(), 0) << service.Err();
    // A TLS 1.2 ClientHello's record header and the start of its handshake message.
    const std::string strHalfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    for (const std::string& strSent :
         {std::string("GET /nas HTTP/1.1\r\n\r\n"), strHalfHello, std::string()}) {
        SCOPED_TRACE(strSent.size());
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(service.Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval timeout{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (!strSent.empty()) {
            ASSERT_EQ(::send(fd, strSent.data(), strSent.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(strSent.size()));
        }
        // What comes back before the end is TLS (an alert at most), never an HTTP answer.
        std::string strReceived;
        char buffer[4096];
        ssize_t nRead = 0;
        while ((nRead = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            strReceived.append(buffer, static_cast<std::size_t>(nRead));
        EXPECT_TRUE(nRead == 0 || errno == ECONNRESET) << "ended, not timed out";
        EXPECT_EQ(strReceived.find("HTTP/1."), std::string::npos);
        ::close(fd);
    }
    CClient client(m_ca.Root());
    EXPECT_EQ(client.Get(service.Url("/nas?v=1.0.0&t=e")).nStatus, 200);
}

// A certificate rotated in place: SIGHUP gives new connections the new one while a kept
// connection goes on with the old; a reload that fails keeps the one in use.
TEST_F(ServiceTlsTest, SighupLoadsTheCertificateAgainWithoutDroppingAConnection) {
    const std::string strCert = m_ca.File("live.chain");
    const std::string strKey = m_ca.File("live.key");
    WriteFile(strCert, ReadFile(m_ca.File("first.chain")));
    WriteFile(strKey, ReadFile(m_ca.File("first.key")));
    ASSERT_EQ(::chmod(strKey.c_str(), 0600), 0);
    CServiceProcess service(Args(strCert, strKey), m_ca.File("err.txt"));
    ASSERT_GT(service.Port(), 0) << service.Err();

    CClient kept(m_ca.Root());
    const tagFetch before = kept.Get(service.Url("/nas?v=1.0.0&t=e"));
    ASSERT_EQ(before.nStatus, 200);
    EXPECT_NE(before.strSubject.find("O = first"), std::string::npos) << before.strSubject;

    WriteFile(strCert, ReadFile(m_ca.File("second.chain")));
    WriteFile(strKey, ReadFile(m_ca.File("second.key")));
    service.Child().Signal(SIGHUP);
    ASSERT_TRUE(service.WaitForErr("SIGHUP, loaded " + strCert + " and " + strKey + " again"))
        << service.Err();
    const tagFetch after = kept.Get(service.Url("/acl?v=1.0.0&t=e&uid=alice"));
    EXPECT_EQ(after.nStatus, 200);
    EXPECT_EQ(after.nNewConnections, 0) << "the kept connection goes on";
    CClient fresh(m_ca.Root());
    const tagFetch renewed = fresh.Get(service.Url("/nas?v=1.0.0&t=e"));
    EXPECT_EQ(renewed.nStatus, 200);
    EXPECT_NE(renewed.strSubject.find("O = second"), std::string::npos) << renewed.strSubject;

    // A certificate that no longer matches its key: said, and the one in use stays.
    WriteFile(strCert, ReadFile(m_ca.File("first.chain")));
    service.Child().Signal(SIGHUP);
    ASSERT_TRUE(service.WaitForErr("SIGHUP, keeping the certificate in use: key " + strKey +
                                   " does not match the certificate in " + strCert))
        << service.Err();
    CClient later(m_ca.Root());
    const tagFetch kept2 = later.Get(service.Url("/nas?v=1.0.0&t=e"));
    EXPECT_EQ(kept2.nStatus, 200);
    EXPECT_NE(kept2.strSubject.find("O = second"), std::string::npos) << kept2.strSubject;
    EXPECT_EQ(kept.Get(service.Url("/nas?v=1.0.0&t=e")).nStatus, 200);

    service.Child().Signal(SIGTERM);
    EXPECT_EQ(service.Child().Wait(10s), 0);
}

}  // namespace
