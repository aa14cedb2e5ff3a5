// The HTTP client against hostile TLS peers on 127.0.0.1, one row each: what the request's
// outcome says (its kind and what it names) and that it ends within its bounds. The peers speak
// through OpenSSL in this process, on sockets of their own; where a row needs a handshake that
// misbehaves on the wire, the peer's OpenSSL runs on memory buffers and the row decides what of
// its output reaches the client, and when. Certificates come from authorities made for the test
// by openssl; OpenSSL's store is moved to them with SSL_CERT_FILE and SSL_CERT_DIR.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LoopbackServers.h"
#include "ScopedEnv.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "httpclient/HttpClient.h"

namespace vanto::test {
namespace {

using namespace std::chrono_literals;

constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Waits until fd can be read (or the peer is told to end); false on the latter, or after
// the bound.
bool WaitReadable(int fd, int fdWake, std::chrono::milliseconds bound) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {fdWake, POLLIN, 0}};
    return ::poll(fds, 2, static_cast<int>(bound.count())) > 0 && !fds[1].revents && fds[0].revents;
}

// What the client sent first: its ClientHello (read until a short pause, at most 16 KB).
std::string ReadClientHello(int fd, int fdWake) {
    std::string strHello;
    char buf[16384];
    while (strHello.size() < sizeof buf && WaitReadable(fd, fdWake, strHello.empty() ? 5s : 50ms)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf - strHello.size(), 0);
        if (n <= 0) break;
        strHello.append(buf, static_cast<size_t>(n));
    }
    return strHello;
}

// Keeps the connection open, reading what comes, until the client closes it or the peer ends.
void DrainUntilClosed(int fd, int fdWake) {
    char buf[4096];
    while (WaitReadable(fd, fdWake, 30s) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

struct CSslCtxDeleter {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using CSslCtxPtr = std::unique_ptr<SSL_CTX, CSslCtxDeleter>;

CSslCtxPtr ServerContext(const tagServerCertificate& cert, bool bTls12Only) {
    CSslCtxPtr pCtx(SSL_CTX_new(TLS_server_method()));
    if (!pCtx) return nullptr;
    if (SSL_CTX_use_certificate_chain_file(pCtx.get(), cert.strCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(pCtx.get(), cert.strKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return nullptr;
    if (bTls12Only) SSL_CTX_set_max_proto_version(pCtx.get(), TLS1_2_VERSION);
    return pCtx;
}

// What the server's OpenSSL answers to the ClientHello: its first flight (ServerHello and
// the rest), as bytes to be sent as the row likes.
std::string FirstFlight(SSL_CTX* pCtx, const std::string& strHello) {
    SSL* pSsl = SSL_new(pCtx);
    BIO* pIn = BIO_new(BIO_s_mem());
    BIO* pOut = BIO_new(BIO_s_mem());
    SSL_set_bio(pSsl, pIn, pOut);  // the SSL owns both now
    SSL_set_accept_state(pSsl);
    BIO_write(pIn, strHello.data(), static_cast<int>(strHello.size()));
    SSL_do_handshake(pSsl);
    std::string strFlight;
    char buf[4096];
    int n = 0;
    while ((n = BIO_read(pOut, buf, sizeof buf)) > 0) strFlight.append(buf, static_cast<size_t>(n));
    SSL_free(pSsl);
    ERR_clear_error();
    return strFlight;
}

// A whole TLS server on the socket: the handshake, then one request and kAnswer; with
// bRenegotiate it asks for a new handshake (TLS 1.2's HelloRequest) before it answers.
void ServeTls(SSL_CTX* pCtx, int fd, bool bRenegotiate) {
    // Every read and write of the peer has a bound, whatever the client does.
    const timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    SSL* pSsl = SSL_new(pCtx);
    SSL_set_fd(pSsl, fd);
    if (SSL_accept(pSsl) == 1) {
        char buf[4096];
        if (SSL_read(pSsl, buf, sizeof buf) > 0) {
            bool bGoOn = true;
            if (bRenegotiate) {
                // The HelloRequest goes out; the client's new handshake is read with the next
                // call, if it makes one.
                bGoOn = SSL_renegotiate(pSsl) == 1 && SSL_do_handshake(pSsl) == 1 &&
                        SSL_do_handshake(pSsl) == 1;
            }
            if (bGoOn) SSL_write(pSsl, kAnswer, sizeof kAnswer - 1);
        }
        SSL_shutdown(pSsl);
    }
    SSL_free(pSsl);
    ERR_clear_error();
}

// A peer on 127.0.0.1 that serves every connection, one after another, with the row's
// behaviour (fd, the wake descriptor).
class CTlsPeer {
  public:
    using Behaviour = std::function<void(int fd, int fdWake)>;
    explicit CTlsPeer(Behaviour behaviour)
        : m_behaviour(std::move(behaviour)), m_socket("127.0.0.1", 8, true) {
        if (m_socket.Fd() < 0) return;
        m_thread.Start([this] {
            for (;;) {
                const int fd = m_thread.Accept(m_socket.Fd());
                if (fd == CServerThread::kWoken) return;
                if (fd < 0) continue;
                m_behaviour(fd, m_thread.WakeFd());
                ::close(fd);
            }
        });
    }
    int Port() const { return m_socket.Port(); }

  private:
    Behaviour m_behaviour;
    CBoundSocket m_socket;
    CServerThread m_thread;  // last: joined before the rest goes
};

// The leaf and 99 intermediates under the authority strRoot: 100 certificates that the
// server sends, each issued by the next.
bool MakeLongChain(CTestCertificates& pki, const std::string& strRoot, tagServerCertificate* pOut,
                   std::string* pError) {
    const std::string strPrefix = strRoot + "-i";
    const std::string strDir = std::filesystem::path(pki.CaFile(strRoot)).parent_path().string();
    // One shell for the 99 certificates (each a call of openssl); one key serves them all.
    const std::string strScript =
        "set -e; cd \"$0\"; p=\"$1\"; openssl ecparam -name prime256v1 -genkey -noout "
        "-out \"$p.key\"; prev=\"$2\"; i=1; while [ $i -le 99 ]; do "
        "openssl req -x509 -new -key \"$p.key\" -CA \"$prev.ca.crt\" -CAkey \"$prev.key\" "
        "-subj \"/CN=$2 intermediate $i\" -days 2 -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign -out \"$p$i.ca.crt\" 2>/dev/null; "
        "cp \"$p.key\" \"$p$i.key\"; prev=\"$p$i\"; i=$((i+1)); done";
    CChildProcess make({"sh", "-c", strScript, strDir, strPrefix, strRoot});
    if (make.Wait(120s) != 0) {
        *pError = "the intermediates could not be made";
        return false;
    }
    tagServerCertificate leaf;
    if (!pki.Issue(strPrefix + "99", "127.0.0.1", &leaf, "IP:127.0.0.1")) {
        *pError = pki.Error();
        return false;
    }
    // The chain file: the leaf, then i99 down to i1.
    std::string strChain = ReadFile(leaf.strCertFile);
    for (int i = 99; i >= 1; --i) strChain += ReadFile(pki.CaFile(strPrefix + std::to_string(i)));
    pOut->strCertFile = strDir + "/" + strRoot + "-chain.crt";
    pOut->strKeyFile = leaf.strKeyFile;
    WriteFile(pOut->strCertFile, strChain);
    return true;
}

struct tagRequestResult {
    int nResult = 0;
    tagHttpOutcome outcome;
    std::string strFailure;
    std::chrono::milliseconds took{0};
};

tagRequestResult Get(int nPort, int nConnectMs, int nRequestMs) {
    CHttpClient client;
    client.SetTimeouts(nConnectMs, nRequestMs);
    tagHttpTransferParam param{};
    param.nReserved3 = 1;
    const std::string strUrl = "https://127.0.0.1:" + std::to_string(nPort) + "/nas";
    strUrl.copy(param.szUrl, sizeof param.szUrl - 1);
    client.SetTransferParam(0, &param);
    const auto tStart = std::chrono::steady_clock::now();
    tagRequestResult result;
    result.nResult = client.Request();
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - tStart);
    result.outcome = client.GetLastOutcome();
    result.strFailure = client.GetLastFailure();
    tagMemoryBuffer buffer{nullptr, 0, 0};
    client.GetResponedBody(&buffer);
    std::free(buffer.pData);
    std::free(param.pBlock);
    return result;
}

TEST(HostileTlsPeerTest, EachPeerEndsWithItsReasonWithinItsBounds) {
    // The peers' OpenSSL writes to sockets that the client may have closed already.
    ::signal(SIGPIPE, SIG_IGN);
    CTestSettings settings;  // no TlsCaFile: the store alone, moved below
    CTestCertificates pki;
    tagServerCertificate good, otherName, longChain, strangersChain;
    std::string strError;
    ASSERT_TRUE(pki.MakeCa("root") && pki.MakeCa("stranger") &&
                pki.Issue("root", "127.0.0.1", &good, "IP:127.0.0.1") &&
                pki.Issue("root", "other.test", &otherName) &&
                MakeLongChain(pki, "root", &longChain, &strError) &&
                MakeLongChain(pki, "stranger", &strangersChain, &strError))
        << pki.Error() << strError;
    // Expired yesterday (its last day one day before it was made), and one whose first day is
    // tomorrow (openssl ca sets both dates).
    const std::string strDir = std::filesystem::path(good.strCertFile).parent_path().string();
    {
        CChildProcess make(
            {"sh", "-c",
             "set -e; cd \"$0\"; printf 'subjectAltName=IP:127.0.0.1\\n' > dated.ext; "
             "openssl req -new -key \"$1\" -subj /CN=127.0.0.1 -out dated.csr 2>/dev/null; "
             "openssl x509 -req -in dated.csr -CA root.ca.crt -CAkey root.key -days -1 "
             "-extfile dated.ext -out expired.crt 2>/dev/null; "
             "printf '[ca]\\ndefault_ca=t\\n[t]\\ndatabase=index.txt\\nnew_certs_dir=.\\n"
             "serial=serial\\ndefault_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n' > "
             "ca.cnf; "
             ": > index.txt; echo 01 > serial; "
             "openssl ca -batch -config ca.cnf -cert root.ca.crt -keyfile root.key -in dated.csr "
             "-startdate $(date -u -d '+1 day' +%Y%m%d%H%M%SZ) "
             "-enddate $(date -u -d '+3 days' +%Y%m%d%H%M%SZ) -extfile dated.ext -notext "
             "-out future.crt 2>/dev/null",
             strDir, good.strKeyFile});
        ASSERT_EQ(make.Wait(30s), 0);
    }
    const tagServerCertificate expired{strDir + "/expired.crt", good.strKeyFile};
    const tagServerCertificate future{strDir + "/future.crt", good.strKeyFile};
    const CScopedEnv certFile("SSL_CERT_FILE", pki.CaFile("root"));
    const CScopedEnv certDir("SSL_CERT_DIR", pki.EmptyDir());

    const CSslCtxPtr pGood = ServerContext(good, false);
    const CSslCtxPtr pGood12 = ServerContext(good, true);
    const CSslCtxPtr pOtherName = ServerContext(otherName, false);
    const CSslCtxPtr pExpired = ServerContext(expired, false);
    const CSslCtxPtr pFuture = ServerContext(future, false);
    const CSslCtxPtr pLongChain = ServerContext(longChain, false);
    const CSslCtxPtr pStrangersChain = ServerContext(strangersChain, false);
    ASSERT_TRUE(pGood && pGood12 && pOtherName && pExpired && pFuture && pLongChain &&
                pStrangersChain);

    // The time-outs of the rows that stall, shortened through the client's own seam.
    constexpr int kConnectMs = 5000;
    constexpr int kRequestMs = 1500;

    struct tagRow {
        const char* pszName;
        CTlsPeer::Behaviour behaviour;
        EHttpOutcome eKind;
        const char* pszDetail;  // a part of szDetail
    };
    const tagRow rows[] = {
        {"garbage after the ClientHello",
         [](int fd, int fdWake) {
             ReadClientHello(fd, fdWake);
             const char kGarbage[] = "HTTP/1.1 400 Bad Request\r\n\r\n\x01\x02\x03 not TLS at all";
             ::send(fd, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL);
             DrainUntilClosed(fd, fdWake);
         },
         EHttpOutcome::kTlsNotTls, "not TLS"},
        {"a handshake at one byte a second",
         [&pGood](int fd, int fdWake) {
             const std::string strFlight = FirstFlight(pGood.get(), ReadClientHello(fd, fdWake));
             for (const char c : strFlight) {
                 if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
                 pollfd fds[2] = {{fd, POLLIN, 0}, {fdWake, POLLIN, 0}};
                 if (::poll(fds, 2, 1000) != 0) return;  // woken, or the client went away
             }
         },
         EHttpOutcome::kTlsFailed, "stalled"},
        // OpenSSL's bound of a chain is 100 certificates between the leaf and the authority:
        // a long chain to a trusted authority passes, one that leads to none is refused.
        {"a chain of 100 certificates to no trusted authority",
         [&pStrangersChain](int fd, int) { ServeTls(pStrangersChain.get(), fd, false); },
         EHttpOutcome::kTlsUntrusted, "issuer /CN=stranger test CA"},
        {"a chain of 100 certificates to the trusted authority",
         [&pLongChain](int fd, int) { ServeTls(pLongChain.get(), fd, false); },
         EHttpOutcome::kAnswered, ""},
        {"a certificate for another name",
         [&pOtherName](int fd, int) { ServeTls(pOtherName.get(), fd, false); },
         EHttpOutcome::kTlsNameMismatch,
         "asked for 127.0.0.1, the certificate is for DNS:other.test"},
        {"an expired certificate",
         [&pExpired](int fd, int) { ServeTls(pExpired.get(), fd, false); },
         EHttpOutcome::kTlsExpired, "expired on "},
        {"a certificate not yet valid",
         [&pFuture](int fd, int) { ServeTls(pFuture.get(), fd, false); },
         EHttpOutcome::kTlsNotYetValid, "is valid only from "},
        {"a close in the middle of the handshake",
         [&pGood](int fd, int fdWake) {
             const std::string strFlight = FirstFlight(pGood.get(), ReadClientHello(fd, fdWake));
             ::send(fd, strFlight.data(), strFlight.size() / 2, MSG_NOSIGNAL);
         },
         EHttpOutcome::kClosed, "during the TLS handshake"},
        // libcurl over OpenSSL 3 goes along with a secure renegotiation (the peer answers only
        // once its new handshake is over).
        {"a renegotiation request (TLS 1.2)",
         [&pGood12](int fd, int) { ServeTls(pGood12.get(), fd, true); }, EHttpOutcome::kAnswered,
         ""},
        {"a sound server, for comparison",
         [&pGood](int fd, int) { ServeTls(pGood.get(), fd, false); }, EHttpOutcome::kAnswered, ""},
    };
    for (const tagRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTlsPeer peer(row.behaviour);
        ASSERT_GT(peer.Port(), 0);
        const tagRequestResult r = Get(peer.Port(), kConnectMs, kRequestMs);
        const tagHttpOutcome& o = r.outcome;
        EXPECT_EQ(static_cast<int>(o.eKind), static_cast<int>(row.eKind))
            << r.strFailure << " / " << o.szDetail;
        EXPECT_NE(std::strstr(o.szDetail, row.pszDetail), nullptr) << o.szDetail;
        EXPECT_EQ(o.bTls, 1);
        // Nothing hangs: every row ends within the total time-out and a little.
        EXPECT_LT(r.took, std::chrono::milliseconds(kRequestMs + 1000));
        EXPECT_LE(o.nElapsedMs, r.took.count() + 1);
        if (row.eKind == EHttpOutcome::kAnswered) {
            EXPECT_EQ(r.nResult, 0);
            EXPECT_EQ(o.bTlsVerified, 1);
            EXPECT_GT(o.nCertNotAfter, 0);
        } else {
            EXPECT_NE(r.nResult, 0);
            EXPECT_EQ(o.bTlsVerified, 0);
            EXPECT_FALSE(r.strFailure.empty());
        }
        if (row.eKind == EHttpOutcome::kTlsFailed) {
            EXPECT_GE(o.nElapsedMs, kRequestMs - 50);
            EXPECT_EQ(o.nTimeoutMs, kRequestMs);
            EXPECT_EQ(r.strFailure,
                      "the TLS handshake did not end within the total time-out of 1.5 s");
        }
        // The refused certificate's last day, as it says: yesterday, or in three days.
        const auto nNow = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        if (row.eKind == EHttpOutcome::kTlsExpired) {
            EXPECT_GT(o.nCertNotAfter, nNow - 2 * 86400);
            EXPECT_LT(o.nCertNotAfter, nNow - 86400 + 600);
        }
        if (row.eKind == EHttpOutcome::kTlsNotYetValid) {
            EXPECT_GT(o.nCertNotAfter, nNow + 3 * 86400 - 600);
            EXPECT_LT(o.nCertNotAfter, nNow + 3 * 86400 + 600);
        }
    }
}

}  // namespace
}  // namespace vanto::test
