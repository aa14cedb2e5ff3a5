// CHttpClient over libcurl's multi interface.
//
// Why the multi interface: a request must be endable from another thread within a few
// milliseconds wherever it stands (resolving, connecting, waiting for a stalled peer). The
// easy interface offers only a progress callback, which fires about once a second while a
// peer is silent; curl_multi_poll + curl_multi_wakeup wakes the requesting thread at once.
//
// Lifetimes: a request takes a multi handle from the process's connection cache
// (ConnectionCache.h) and gives it back at its end (CancelRequest wakes the one taken, under the
// client's mutex); its easy handle is a copy, made for it, of the client's configured one. The
// lifecycle state (idle / prepared / running, cancelled) is guarded by m_mutex; CancelRequest
// touches nothing else. All other members belong to the one thread that uses the client.
//
// A request's own state is one record (tagRequest), made anew by one assignment when the
// request begins: nothing of the last request carries over. What became of it is its outcome
// record (HttpOutcome.h), filled on every way out; the reason that GetLastFailure gives and the
// log line tells is worded from that record alone (HttpOutcomeText.h).
//
// What the library logs is one line per request that gave no usable answer, with the URL cut
// before its query: query strings carry enciphered request data, which never reaches a log.
#include "httpclient/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <vanto/LumoFunction.h>

#include "httpclient/ConnectionCache.h"
#include "httpclient/HttpOutcomeText.h"
#include "httpclient/HttpText.h"
#include "httpclient/MallocBlock.h"
#include "httpclient/SocketCalls.h"
#include "httpclient/TlsTrust.h"
#include "httpclient/UrlHost.h"
#include "platform/Secret.h"

namespace {

using vanto::httpclient::CarriesData;
using vanto::httpclient::CConnectionCache;
using vanto::httpclient::CMallocBlock;
using vanto::httpclient::ContentLengthOf;
using vanto::httpclient::CopyField;
using vanto::httpclient::FieldLength;
using vanto::httpclient::FieldText;
using vanto::httpclient::HasHttpScheme;
using vanto::httpclient::HostOf;
using vanto::httpclient::PeerOf;
using vanto::httpclient::ProxyUrl;
using vanto::httpclient::ShownUrl;
using vanto::httpclient::StartsWithNoCase;
using vanto::httpclient::StatusOfLine;
using vanto::httpclient::tagConnectionKey;
using vanto::httpclient::tagMulti;
using vanto::httpclient::WhereOf;
using R = EHttpReason;

using vanto::httpclient::kCurlMaxHeaderLine;
using vanto::httpclient::kMaxHeaderBytes;
static_assert(vanto::httpclient::kMaxBodyBytes == CHttpClient::kMaxBodyBytes);
static_assert(vanto::httpclient::kUrlFieldBytes == sizeof tagHttpTransferParam{}.szUrl);
// Below libcurl's own limit of all headers (300 KB), so that the library's limit is the one
// that speaks.
static_assert(kMaxHeaderBytes < 300 * 1024);
// Longest single wait in the transfer loop. curl shortens it to its own time-outs, and a
// cancel wakes the wait at once; this only bounds the wait should a wakeup ever be lost.
constexpr int kPollSliceMs = 200;

void GlobalInitOnce() {
    // Exactly once per process and never cleaned up: the host may use libcurl itself, and
    // curl_global_cleanup at unload would pull it from under the host.
    static std::once_flag s_once;
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Closed when the library is unloaded or the process exits. Made at its first use, after
// libcurl (and with it OpenSSL) was set up, so that at exit it closes its connections before
// OpenSSL's own clean-up runs: an SSL_CTX freed after that would leak what is attached to it.
CConnectionCache& Connections() {
    GlobalInitOnce();
    static CConnectionCache s_connections(
        CHttpClient::kMaxKeptConnections,
        std::chrono::milliseconds(CHttpClient::kKeptConnectionMs));
    return s_connections;
}

struct CEasyDeleter {
    void operator()(CURL* pEasy) const { curl_easy_cleanup(pEasy); }
};
using CEasyPtr = std::unique_ptr<CURL, CEasyDeleter>;

// Removes the easy handle from the multi handle on every way out of a transfer.
class CMultiAttachment {
  public:
    CMultiAttachment(CURLM* pMulti, CURL* pEasy) : m_pMulti(pMulti), m_pEasy(pEasy) {
        m_bAttached = curl_multi_add_handle(m_pMulti, m_pEasy) == CURLM_OK;
    }
    ~CMultiAttachment() {
        if (m_bAttached) curl_multi_remove_handle(m_pMulti, m_pEasy);
    }
    CMultiAttachment(const CMultiAttachment&) = delete;
    CMultiAttachment& operator=(const CMultiAttachment&) = delete;
    bool Attached() const { return m_bAttached; }

  private:
    CURLM* m_pMulti;
    CURL* m_pEasy;
    bool m_bAttached = false;
};

// libcurl's codes that only a TLS handshake gives.
bool IsTlsCode(CURLcode eResult) {
    switch (eResult) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return true;
        default:
            return false;
    }
}

// Every client of the process, for CancelAllRequests: a list through the clients themselves
// under a mutex that needs no construction or destruction, so the registry allocates nothing
// and is usable from any static constructor or destructor, and at the library's unload.
// (std::mutex is constant-initialised with glibc; mingw's is made when the DLL loads, before
// any other library or program of the process can run a client.)
std::mutex g_registryMutex;
constinit CHttpClient* g_pFirstClient = nullptr;  // guarded by g_registryMutex
constinit std::atomic<bool> g_bAllCancelled{false};

// The proxy of a client's requests: the caller's record read once, its password held as a
// secret. nIdentity names its whole content for the connection cache's keys.
struct tagProxy {
    int nType = 0;
    std::string strHost;
    std::uint16_t nPort = 808;
    std::string strUser;
    vanto::platform::CSecret password;
    bool bTerminated = true;  // every text field of the record had its NUL
    std::uint64_t nIdentity = 0;

    bool Used() const { return nType == 1 || nType == 3; }
    // "host:port" of the proxy, as reasons name it.
    std::string Peer() const { return vanto::http::UrlHost(strHost) + ":" + std::to_string(nPort); }
};

// One request's state, from its beginning to the next request's. Made anew, whole, by the
// assignment at the start of Request.
struct tagRequest {
    CMallocBlock body;
    CMallocBlock headers;
    bool bBodyTooLarge = false;
    bool bHeadersTooLarge = false;
    bool bOutOfMemory = false;
    bool bConflictingLength = false;
    long long nContentLength = -1;  // of the response whose headers arrive now
    int nCompletionStatus = 0;
    long nHttpStatus = 0;
    long nHeaderStatus = 0;         // the status line last seen
    bool bHeadersComplete = false;  // a final response's headers are complete
    bool bAnswerBegun = false;      // the same, headers-only mode: the transfer ends there
    CURL* pEasy = nullptr;          // the transfer's own handle, while it runs
    bool bCertificateRead = false;  // the server certificate's date was read for this answer
    tagHttpOutcome outcome;         // what became of it; eReason is the first failure's
    std::string strFailure;         // its wording, empty after a usable answer
    // libcurl writes its error text here (CURLOPT_ERRORBUFFER of every request's handle): a
    // member of the client's one record, so its address stays the same.
    char szCurlError[CURL_ERROR_SIZE] = {};
};

}  // namespace

struct CHttpClient::tagImpl {
    enum class EState { kIdle, kPrepared, kRunning };

    // The process's list of clients; guarded by g_registryMutex.
    CHttpClient* pPrevClient = nullptr;
    CHttpClient* pNextClient = nullptr;

    // Guarded by mutex: what CancelRequest may look at and change.
    std::mutex mutex;
    EState eState = EState::kIdle;
    bool bCancelled = false;

    // The multi handle of the request that runs now, taken from the connection cache for it
    // and given back at its end; null between requests. Guarded by mutex, so that a cancel
    // wakes only the multi handle that this client's own request uses.
    tagMulti* pMulti = nullptr;

    // The requesting thread's own.
    tagHttpTransferParam* pParam = nullptr;
    tagProxy proxy;
    int nConnectTimeoutMs = kDefaultConnectTimeoutMs;
    int nRequestTimeoutMs = kDefaultRequestTimeoutMs;
    bool bHeadersOnly = false;
    tagRequest req;  // the last request's

    // The configured easy handle is kept from request to request: configuring one is most of a
    // loopback request's own cost. Reconfigured from scratch only when what it was configured
    // with changes. It never runs a transfer itself: each request runs on a copy of it, made
    // for that request, so that no state of libcurl's carries over from one request to the
    // next. (libcurl 7.88 counts the resends of a request whose reused connection gave no
    // byte back on the easy handle and resets the count only when it gives up: kept from
    // request to request, the handle failed every sixth request that needed a resend, against
    // a server that closes kept connections.)
    CEasyPtr pConfigured;
    bool bConfigured = false;
    int nConfiguredProxyType = 0;
    std::uint64_t nConfiguredProxy = 0;
    int nConfiguredConnectMs = 0;
    int nConfiguredRequestMs = 0;
    bool bConfiguredHeadersOnly = false;

    // Notes the first failure of the request: the reason that it is told by. A later one
    // (a clean-up that fails after a cancel) doesn't replace it.
    void Fail(EHttpReason eReason, std::string_view strDetail = {}) {
        tagHttpOutcome& o = req.outcome;
        if (o.eReason != R::kNone) return;
        o.eReason = eReason;
        o.eKind = vanto::httpclient::KindOfReason(eReason);
        CopyField(o.szDetail, strDetail);
    }
    bool Failed() const { return req.outcome.eReason != R::kNone; }

    static size_t OnBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
        tagRequest& req = static_cast<tagImpl*>(pUser)->req;
        const size_t nBytes = nSize * nCount;
        // Refused as soon as the first byte beyond the limit arrives: nothing past it is kept.
        if (req.body.Size() + nBytes > kMaxBodyBytes) {
            req.bBodyTooLarge = true;
            return 0;
        }
        if (!req.body.Append(pData, nBytes)) {
            req.bOutOfMemory = true;
            return 0;
        }
        return nBytes;
    }

    static size_t OnHeader(char* pData, size_t nSize, size_t nCount, void* pUser) {
        auto* pSelf = static_cast<tagImpl*>(pUser);
        tagRequest& req = pSelf->req;
        const size_t nBytes = nSize * nCount;
        if (req.headers.Size() + nBytes > kMaxHeaderBytes) {
            req.bHeadersTooLarge = true;
            return 0;
        }
        if (!req.headers.Append(pData, nBytes)) {
            req.bOutOfMemory = true;
            return 0;
        }
        const std::string_view strLine(pData, nBytes);
        if (StartsWithNoCase(strLine, "http/")) {
            req.nHeaderStatus = StatusOfLine(strLine);
            req.bHeadersComplete = false;
            // The server's certificate, while its connection is the transfer's: a kept one
            // was checked when it was made, and shows the same certificate.
            if (!req.bCertificateRead && req.pEasy && req.outcome.bTls) {
                req.bCertificateRead = true;
                req.outcome.nCertNotAfter = vanto::httpclient::PeerCertificateNotAfter(req.pEasy);
            }
        } else if ((strLine == "\r\n" || strLine == "\n") && req.nHeaderStatus >= 200) {
            req.bHeadersComplete = true;
            if (pSelf->bHeadersOnly) {
                // The answer has begun: end the transfer here, before any body byte.
                req.bAnswerBegun = true;
                return 0;
            }
        }
        if (!CheckContentLength(req, strLine)) return 0;
        return nBytes;
    }

    // libcurl takes the last of several Content-Length headers; a response that states two
    // different lengths is ambiguous (a smuggling or a broken peer) and is refused. A status
    // line starts the headers of a further response (after 100 Continue, say).
    static bool CheckContentLength(tagRequest& req, std::string_view strLine) {
        if (StartsWithNoCase(strLine, "http/")) {
            req.nContentLength = -1;
            return true;
        }
        const long long nLength = ContentLengthOf(strLine);
        if (nLength < 0) return true;
        if (req.nContentLength >= 0 && req.nContentLength != nLength) {
            req.bConflictingLength = true;
            return false;
        }
        req.nContentLength = nLength;
        return true;
    }

    bool Cancelled() {
        if (g_bAllCancelled.load()) return true;
        std::lock_guard<std::mutex> lock(mutex);
        return bCancelled;
    }

    // Sets every option of one request; false when the request can't be made as asked.
    [[nodiscard]] bool Configure(CURL* pEasy, const char* szUrl) {
        bool bOk = true;
        auto set = [&bOk](CURLcode code) { bOk = bOk && code == CURLE_OK; };
        set(curl_easy_setopt(pEasy, CURLOPT_URL, szUrl));
        set(curl_easy_setopt(pEasy, CURLOPT_PROTOCOLS_STR, "http,https"));
        set(curl_easy_setopt(pEasy, CURLOPT_FOLLOWLOCATION, 0L));
        set(curl_easy_setopt(pEasy, CURLOPT_HTTPGET, 1L));
        set(curl_easy_setopt(pEasy, CURLOPT_NOSIGNAL, 1L));
        set(curl_easy_setopt(pEasy, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(nConnectTimeoutMs)));
        set(curl_easy_setopt(pEasy, CURLOPT_TIMEOUT_MS, static_cast<long>(nRequestTimeoutMs)));
        // A Content-Length over the limit is refused before any body byte arrives; the body
        // callback catches the rest (chunked or lying peers). Headers-only requests end before
        // the body, so its size is none of their business.
        if (!bHeadersOnly) {
            set(curl_easy_setopt(pEasy, CURLOPT_MAXFILESIZE_LARGE,
                                 static_cast<curl_off_t>(kMaxBodyBytes)));
        }
        set(curl_easy_setopt(pEasy, CURLOPT_WRITEFUNCTION, &tagImpl::OnBody));
        set(curl_easy_setopt(pEasy, CURLOPT_WRITEDATA, this));
        set(curl_easy_setopt(pEasy, CURLOPT_HEADERFUNCTION, &tagImpl::OnHeader));
        set(curl_easy_setopt(pEasy, CURLOPT_HEADERDATA, this));
        // pBlock carries the origin's headers, not a proxy's answer to CONNECT.
        set(curl_easy_setopt(pEasy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
        set(curl_easy_setopt(pEasy, CURLOPT_ERRORBUFFER, req.szCurlError));
        set(curl_easy_setopt(pEasy, CURLOPT_OPENSOCKETFUNCTION, &tagMulti::OnOpenSocket));
        set(curl_easy_setopt(pEasy, CURLOPT_CLOSESOCKETFUNCTION, &tagMulti::OnCloseSocket));
        if (bOk) bOk = ConfigureProxy(pEasy);
        if (!bOk) Fail(R::kSetUpRefused);
        return bOk;
    }

    [[nodiscard]] bool ConfigureProxy(CURL* pEasy) {
        const char* pScheme = nullptr;
        if (proxy.nType == 1) pScheme = "http";
        if (proxy.nType == 3) pScheme = "socks5h";
        if (!pScheme) {
            // An empty proxy also turns off http_proxy, ALL_PROXY and the like: none is none.
            return curl_easy_setopt(pEasy, CURLOPT_PROXY, "") == CURLE_OK;
        }
        if (!proxy.bTerminated) return false;
        // A proxy was asked for; going direct instead would bypass it unnoticed.
        if (!vanto::http::IsPlainHost(proxy.strHost)) {
            Fail(R::kBadProxyHost);
            return false;
        }
        const std::string strProxy = ProxyUrl(pScheme, proxy.strHost);
        bool bOk = curl_easy_setopt(pEasy, CURLOPT_PROXY, strProxy.c_str()) == CURLE_OK;
        bOk = bOk && curl_easy_setopt(pEasy, CURLOPT_PROXYPORT, static_cast<long>(proxy.nPort)) ==
                         CURLE_OK;
        if (!proxy.strUser.empty()) {
            // Separate options: a ':' or '@' in the user name or password stays data.
            bOk = bOk &&
                  curl_easy_setopt(pEasy, CURLOPT_PROXYUSERNAME, proxy.strUser.c_str()) == CURLE_OK;
            bOk = bOk &&
                  curl_easy_setopt(pEasy, CURLOPT_PROXYPASSWORD, proxy.password.CStr()) == CURLE_OK;
            if (proxy.nType == 1) {
                bOk = bOk && curl_easy_setopt(pEasy, CURLOPT_PROXYAUTH,
                                              static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK;
            }
        }
        return bOk;
    }

    bool SameConfiguration() const {
        return bConfigured && nConfiguredConnectMs == nConnectTimeoutMs &&
               nConfiguredRequestMs == nRequestTimeoutMs &&
               bConfiguredHeadersOnly == bHeadersOnly && nConfiguredProxyType == proxy.nType &&
               nConfiguredProxy == proxy.nIdentity;
    }

    // The easy handle of one request to szUrl, a copy of the configured one (configured first
    // when what it was configured with changed); null when it can't be made so. bFresh: the
    // request goes out on a new connection of its own.
    [[nodiscard]] CEasyPtr Prepare(const char* szUrl, bool bFresh) {
        if (!SameConfiguration() && !ConfigureHandle(szUrl)) return nullptr;
        CEasyPtr pEasy(curl_easy_duphandle(pConfigured.get()));
        if (!pEasy) return nullptr;
        if (curl_easy_setopt(pEasy.get(), CURLOPT_URL, szUrl) != CURLE_OK ||
            curl_easy_setopt(pEasy.get(), CURLOPT_FRESH_CONNECT, bFresh ? 1L : 0L) != CURLE_OK)
            return nullptr;
        return pEasy;
    }

    [[nodiscard]] bool ConfigureHandle(const char* szUrl) {
        bConfigured = false;
        if (!pConfigured) pConfigured.reset(curl_easy_init());
        if (!pConfigured) return false;
        curl_easy_reset(pConfigured.get());
        if (!Configure(pConfigured.get(), szUrl)) return false;
        bConfigured = true;
        nConfiguredProxyType = proxy.nType;
        nConfiguredProxy = proxy.nIdentity;
        nConfiguredConnectMs = nConnectTimeoutMs;
        nConfiguredRequestMs = nRequestTimeoutMs;
        bConfiguredHeadersOnly = bHeadersOnly;
        return true;
    }

    // Runs one prepared request to its end on a multi handle of the connection cache; true
    // when a response arrived. On false, the outcome says why.
    //
    // A request that carries data (a "data" parameter in its query: a bind or an unbind)
    // changes something at the server, so it is never sent twice: it goes out on a new
    // connection, on which libcurl never resends it. Any other request may take up a kept
    // connection, and libcurl sends it once more, on a new connection, when the kept one closes
    // before any byte of the answer has come back: HTTP's own rule for a request that may be
    // repeated.
    [[nodiscard]] bool Transfer(const char* szUrl) {
        tagConnectionKey key = vanto::httpclient::ConnectionKeyOf(szUrl, proxy.nIdentity);
        const bool bFresh = CarriesData(szUrl);
        tagMulti* pTaken = Connections().Take(key, !bFresh);
        {
            std::lock_guard<std::mutex> lock(mutex);
            pMulti = pTaken;
        }
        bool bAnswered = false;
        try {
            bAnswered = TransferOn(pTaken, szUrl, bFresh);
        } catch (...) {
            bAnswered = false;
            Fail(R::kOutOfMemory);
        }
        req.pEasy = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pMulti = nullptr;
        }
        // Only a usable answer (a 200 with a body: Request calls an empty one a failure) lets
        // its connection serve another request.
        const bool bUsable = bAnswered && !Failed() && req.nCompletionStatus == 1 &&
                             req.body.Size() > 0 && !Cancelled();
        Connections().Give(pTaken, std::move(key), bUsable);
        return bAnswered;
    }

    [[nodiscard]] bool TransferOn(tagMulti* pTaken, const char* szUrl, bool bFresh) {
        if (!pTaken) {
            Fail(R::kLibcurlSetUp);
            return false;
        }
        const CEasyPtr pEasy = Prepare(szUrl, bFresh);
        if (!pEasy) {
            Fail(R::kLibcurlSetUp);
            return false;
        }
        // Trust follows the settings and the environment, which may change between requests;
        // a plain request has none to follow (an unusable TlsCaFile is no reason to fail it).
        std::string strWhy;
        if (StartsWithNoCase(szUrl, "https:") &&
            !vanto::httpclient::ConfigureTlsTrust(pEasy.get(), strWhy)) {
            Fail(R::kTlsSetting, strWhy);
            return false;
        }
        // A kept connection taken up: it holds one. The transfer used it when it opened none;
        // noted on every way out, a cancel's too.
        struct tagNoteReuse {
            tagHttpOutcome& outcome;
            const tagMulti& multi;
            const bool bKept;
            const unsigned nOpenedBefore;
            bool Reused() const { return bKept && multi.nOpened == nOpenedBefore; }
            ~tagNoteReuse() { outcome.bReusedConnection = Reused() ? 1 : 0; }
        } reuse{req.outcome, *pTaken, pTaken->nOpenSockets > 0, pTaken->nOpened};
        // The connections this transfer opens belong to the multi handle it runs on.
        if (curl_easy_setopt(pEasy.get(), CURLOPT_OPENSOCKETDATA, pTaken) != CURLE_OK ||
            curl_easy_setopt(pEasy.get(), CURLOPT_CLOSESOCKETDATA, pTaken) != CURLE_OK) {
            Fail(R::kLibcurlSetUp);
            return false;
        }
        CURLM* const pMultiHandle = pTaken->pMulti;
        CMultiAttachment attachment(pMultiHandle, pEasy.get());
        if (!attachment.Attached()) {
            Fail(R::kLibcurlSetUp);
            return false;
        }
        req.pEasy = pEasy.get();

        CURLcode eResult = CURLE_OK;
        bool bDone = false;
        while (!bDone) {
            if (Cancelled()) {
                Fail(R::kCancelled);
                return false;
            }
            int nRunning = 0;
            if (curl_multi_perform(pMultiHandle, &nRunning) != CURLM_OK) break;
            int nQueued = 0;
            while (CURLMsg* pMsg = curl_multi_info_read(pMultiHandle, &nQueued)) {
                if (pMsg->msg == CURLMSG_DONE && pMsg->easy_handle == pEasy.get()) {
                    eResult = pMsg->data.result;
                    bDone = true;
                }
            }
            if (bDone || nRunning == 0) break;
            if (curl_multi_poll(pMultiHandle, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) break;
        }
        const bool bReused = reuse.Reused();
        if (!bDone) {
            Fail(R::kNoResult);
            return false;
        }
        if (bHeadersOnly && req.bAnswerBegun) {
            // Ended on purpose once the answer had begun: that is the answer.
            req.nHttpStatus = req.nHeaderStatus;
            req.nCompletionStatus = req.nHeaderStatus == 200 ? 1 : 0;
            return true;
        }
        if (eResult != CURLE_OK) {
            NoteFailure(pEasy.get(), eResult, szUrl, bReused);
            return false;
        }
        long nStatus = 0;
        curl_easy_getinfo(pEasy.get(), CURLINFO_RESPONSE_CODE, &nStatus);
        req.nHttpStatus = nStatus;
        req.nCompletionStatus = nStatus == 200 ? 1 : 0;
        if (nStatus == 0) {
            Fail(R::kNoHttpResponse);
            return false;
        }
        if (nStatus != 200) NoteStatus(pEasy.get(), nStatus);
        return true;
    }

    void NoteStatus(CURL* pEasy, long nStatus) {
        std::string strLocation;
        if (nStatus == 301 || nStatus == 302 || nStatus == 303 || nStatus == 307 ||
            nStatus == 308) {
            char* pszLocation = nullptr;
            curl_easy_getinfo(pEasy, CURLINFO_REDIRECT_URL, &pszLocation);
            if (pszLocation) strLocation = ShownUrl(pszLocation);
        }
        Fail(R::kHttpStatus, strLocation);
    }

    // The reason of a transport failure, as a user can act on it: what happened and with whom
    // (the server or the proxy). libcurl's codes are read for what they mean here, never shown
    // as they stand where they mislead (a header over libcurl's limit reads "Out of memory").
    // bReused: the request went out on a kept connection and opened none.
    void NoteFailure(CURL* pEasy, CURLcode eResult, std::string_view strUrl, bool bReused) {
        tagHttpOutcome& o = req.outcome;
        const std::string_view strCurlError = FieldText(req.szCurlError, sizeof req.szCurlError);
        const bool bProxy = proxy.Used();
        const bool bTls = StartsWithNoCase(strUrl, "https:");
        // An http proxy carries an https request through a CONNECT tunnel.
        const bool bTunnel = proxy.nType == 1 && bTls;
        long nErrno = 0;
        curl_easy_getinfo(pEasy, CURLINFO_OS_ERRNO, &nErrno);
        long nConnectCode = 0;
        curl_easy_getinfo(pEasy, CURLINFO_HTTP_CONNECTCODE, &nConnectCode);
        o.nProxyStatus = static_cast<int32_t>(nConnectCode);
        const std::string strErrno =
            nErrno != 0 ? vanto::httpclient::SocketErrorText(nErrno) : std::string();
        auto failAt = [&](EHttpReason eReason, bool bViaProxy, std::string_view strDetail = {}) {
            Fail(eReason, strDetail);
            o.bViaProxy = bViaProxy ? 1 : 0;
        };

        if (req.bConflictingLength) return Fail(R::kConflictingLength);
        if (req.bBodyTooLarge || eResult == CURLE_FILESIZE_EXCEEDED) return Fail(R::kBodyTooLarge);
        if (req.bHeadersTooLarge) return Fail(R::kHeadersTooLarge);
        if (eResult == CURLE_OPERATION_TIMEDOUT) {
            curl_off_t nConnectUs = 0, nTlsUs = 0, nTotalUs = 0;
            curl_easy_getinfo(pEasy, CURLINFO_CONNECT_TIME_T, &nConnectUs);
            curl_easy_getinfo(pEasy, CURLINFO_APPCONNECT_TIME_T, &nTlsUs);
            curl_easy_getinfo(pEasy, CURLINFO_TOTAL_TIME_T, &nTotalUs);
            // Connected, the handshake begun and never ended: libcurl's connect time-out covers
            // the handshake, so either time-out may have ended it.
            if (bTls && nTlsUs == 0 && !bReused && vanto::httpclient::TlsHandshakeBegan()) {
                const bool bTotal = nConnectTimeoutMs >= nRequestTimeoutMs ||
                                    nTotalUs >= static_cast<curl_off_t>(nRequestTimeoutMs) * 1000;
                failAt(bTotal ? R::kTlsTimedOut : R::kTlsConnectTimedOut, false,
                       "the TLS handshake stalled");
                o.nTimeoutMs = bTotal ? nRequestTimeoutMs : nConnectTimeoutMs;
                return;
            }
            // A kept connection was connected long before: libcurl counts no connect time.
            if (nConnectUs == 0 && !bReused) {
                failAt(R::kConnectTimedOut, bProxy);
                o.nTimeoutMs = nConnectTimeoutMs;
                return;
            }
            Fail(R::kTimedOut);
            o.nTimeoutMs = nRequestTimeoutMs;
            return;
        }
        if (eResult == CURLE_COULDNT_CONNECT) {
            if (vanto::httpclient::IsConnectionRefused(nErrno)) return failAt(R::kRefused, bProxy);
            return failAt(R::kConnectFailed, bProxy, strErrno);
        }
        if (eResult == CURLE_COULDNT_RESOLVE_HOST) return Fail(R::kHostUnresolved);
        if (eResult == CURLE_COULDNT_RESOLVE_PROXY) return failAt(R::kProxyUnresolved, true);
        if (bTunnel && nConnectCode != 200) {
            // The tunnel was never made: whatever libcurl's code, it is the proxy's doing.
            if (nConnectCode == 407) return failAt(R::kTunnelAuth, true);
            if (nConnectCode != 0) return failAt(R::kTunnelRefused, true);
            if (strCurlError.find("aborted") != std::string_view::npos)
                return failAt(R::kTunnelClosed, true);
            return failAt(R::kTunnelNotHttp, true);
        }
        // libcurl's header limits: one line over 100 KB gives "Out of memory".
        if (eResult == CURLE_OUT_OF_MEMORY && req.nHeaderStatus != 0 && !req.bHeadersComplete)
            return Fail(R::kHeaderLineTooLong);
        if (strCurlError.find("response headers") != std::string_view::npos ||
            strCurlError.find("header (max") != std::string_view::npos)
            return Fail(R::kHeadersOverLibcurl);
        switch (eResult) {
            case CURLE_GOT_NOTHING:
                return failAt(R::kClosedWithoutAnswer, bProxy);
            case CURLE_PARTIAL_FILE:
                return Fail(R::kClosedInBody);
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_WEIRD_SERVER_REPLY:
                return failAt(R::kNotHttp, bProxy);
            case CURLE_BAD_CONTENT_ENCODING:
                return Fail(R::kBadEncoding);
            case CURLE_SEND_ERROR:
                return Fail(R::kSendBroke, strErrno);
            case CURLE_RECV_ERROR:
                return Fail(R::kRecvBroke, strErrno);
            case CURLE_PROXY:
                return failAt(R::kSocksRefused, true, strCurlError);
            default:
                break;
        }
        // libcurl's own words for the rest (TLS and the like); its error buffer names hosts
        // and ports, never a password.
        std::string strText = curl_easy_strerror(eResult);
        if (!strCurlError.empty()) strText += " (" + std::string(strCurlError) + ")";
        Fail(R::kLibrary);
        CopyField(o.szLibrary, strText);
        if (bTls && IsTlsCode(eResult)) {
            const vanto::httpclient::tagTlsFailure tls =
                vanto::httpclient::ClassifyTlsFailure(eResult, strCurlError, HostOf(strUrl));
            o.eKind = tls.eKind;
            CopyField(o.szDetail, tls.strDetail);
            if (eResult == CURLE_PEER_FAILED_VERIFICATION)
                CopyField(o.szCertificate, tls.strCertificate);
            if (tls.nCertNotAfter != 0) o.nCertNotAfter = tls.nCertNotAfter;
        } else {
            CopyField(o.szDetail, strCurlError);
        }
    }
};

namespace {

// One line for a request that gave no usable answer. The line is formed from the shown URL
// only, so no query value (the enciphered request data of a bind) ever reaches the log.
void LogFailure(const char* szUrl, size_t nUrl, const std::string& strReason) {
    try {
        std::string strLine = "HttpClient: ";
        strLine += nUrl == std::string_view::npos ? std::string("(an unterminated URL)")
                   : nUrl == 0                    ? std::string("(an empty URL)")
                                                  : ShownUrl(std::string_view(szUrl, nUrl));
        strLine += ": " + strReason;
        // Log lines are UTF-16; URLs and reasons here are ASCII, other bytes are shown as '?'.
        std::u16string strLine16;
        strLine16.reserve(strLine.size());
        for (const char c : strLine)
            strLine16 += static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'?';
        LumoFunction::WriteLog(strLine16.c_str());
    } catch (...) {
        // Logging never fails a request.
    }
}

}  // namespace

CHttpClient::CHttpClient() {
    GlobalInitOnce();
    m_pImpl = std::make_unique<tagImpl>();
    std::lock_guard<std::mutex> lock(g_registryMutex);
    m_pImpl->pNextClient = g_pFirstClient;
    if (g_pFirstClient) g_pFirstClient->m_pImpl->pPrevClient = this;
    g_pFirstClient = this;
}

CHttpClient::~CHttpClient() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    tagImpl& impl = *m_pImpl;
    if (impl.pPrevClient) {
        impl.pPrevClient->m_pImpl->pNextClient = impl.pNextClient;
    } else {
        g_pFirstClient = impl.pNextClient;
    }
    if (impl.pNextClient) impl.pNextClient->m_pImpl->pPrevClient = impl.pPrevClient;
}

void CHttpClient::SetProxyInfo(const tagHttpClientProxyInfo& info) {
    tagProxy& proxy = m_pImpl->proxy;
    proxy.nType = info.nType;
    proxy.nPort = info.nPort;
    proxy.strHost = FieldText(info.szHost, sizeof info.szHost);
    proxy.strUser = FieldText(info.szUser, sizeof info.szUser);
    proxy.password.Assign(FieldText(info.szPassword, sizeof info.szPassword));
    proxy.bTerminated =
        FieldLength(info.szHost, sizeof info.szHost) != std::string_view::npos &&
        FieldLength(info.szUser, sizeof info.szUser) != std::string_view::npos &&
        FieldLength(info.szPassword, sizeof info.szPassword) != std::string_view::npos;
    proxy.nIdentity = vanto::httpclient::ProxyIdentity(
        {proxy.nType, proxy.strHost, proxy.nPort, proxy.strUser, proxy.password.View()});
}

int CHttpClient::SetTransferParam(int nCode, void* pParam) {
    if (nCode != 0) return -1;
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    if (m_pImpl->eState == tagImpl::EState::kRunning) return -1;
    if (!pParam) {
        // The caller releases a record it never requested: the client is idle again, and a
        // cancel made for that request goes with it instead of ending the next one.
        if (m_pImpl->eState != tagImpl::EState::kPrepared) return -1;
        m_pImpl->eState = tagImpl::EState::kIdle;
        m_pImpl->bCancelled = false;
        m_pImpl->pParam = nullptr;
        return 0;
    }
    // Preparing anew keeps a cancel that is already pending: it was meant for this request,
    // which has not been carried out yet.
    if (m_pImpl->eState == tagImpl::EState::kIdle) m_pImpl->bCancelled = false;
    m_pImpl->pParam = static_cast<tagHttpTransferParam*>(pParam);
    m_pImpl->eState = tagImpl::EState::kPrepared;
    return 0;
}

int CHttpClient::Request() {
    tagImpl& impl = *m_pImpl;
    const auto started = std::chrono::steady_clock::now();
    // The one reset of a request's state: nothing of the last request carries over.
    impl.req = tagRequest{};
    tagRequest& req = impl.req;
    tagHttpOutcome& outcome = req.outcome;
    outcome.eKind = EHttpOutcome::kAnswered;

    // On every way out: the outcome's time, the wording made from it, and the log line of a
    // request that gave no usable answer (none for a Request without a prepared request).
    struct tagFinish {
        tagImpl& impl;
        std::chrono::steady_clock::time_point started;
        const char* szUrl = nullptr;
        size_t nUrl = 0;
        ~tagFinish() {
            tagRequest& req = impl.req;
            req.outcome.nElapsedMs =
                static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
            try {
                req.strFailure = vanto::httpclient::DescribeHttpOutcome(req.outcome);
            } catch (...) {
                req.strFailure.clear();
            }
            if (szUrl && !req.strFailure.empty()) LogFailure(szUrl, nUrl, req.strFailure);
        }
    } finish{impl, started};

    tagHttpTransferParam* pParam = nullptr;
    bool bCancelledBefore = false;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if (impl.eState != tagImpl::EState::kPrepared) {
            impl.Fail(R::kNotPrepared);
            return -1;
        }
        pParam = impl.pParam;
        if (impl.bCancelled || g_bAllCancelled.load()) {
            impl.eState = tagImpl::EState::kIdle;
            impl.bCancelled = false;
            impl.pParam = nullptr;
            bCancelledBefore = true;
        } else {
            impl.eState = tagImpl::EState::kRunning;
        }
    }

    const size_t nUrl = FieldLength(pParam->szUrl, sizeof pParam->szUrl);
    finish.szUrl = pParam->szUrl;
    finish.nUrl = nUrl;
    const std::string_view strUrl =
        nUrl == std::string_view::npos ? std::string_view() : std::string_view(pParam->szUrl, nUrl);
    bool bAnswered = false;
    try {
        CopyField(outcome.szWhere, WhereOf(strUrl));
        if (!strUrl.empty()) CopyField(outcome.szPeer, PeerOf(strUrl));
        if (impl.proxy.Used()) CopyField(outcome.szProxy, impl.proxy.Peer());
        outcome.bTls = StartsWithNoCase(strUrl, "https://") ? 1 : 0;
        if (bCancelledBefore) {
            impl.Fail(R::kCancelled);
        } else if (pParam->nKind != 0) {
            impl.Fail(R::kNotGet);
        } else if (nUrl == std::string_view::npos) {
            impl.Fail(R::kUrlTooLong);
        } else if (nUrl == 0) {
            impl.Fail(R::kNoUrl);
        } else if (!HasHttpScheme(strUrl)) {
            impl.Fail(R::kNotHttpUrl);
        } else {
            bAnswered = impl.Transfer(pParam->szUrl);
        }
    } catch (...) {
        // Only allocation can throw here; it ends the request as a failure.
        bAnswered = false;
        impl.Fail(R::kOutOfMemory);
    }
    // A headers-only request reads no body by design: reached, it has not failed.
    if (bAnswered && req.nCompletionStatus == 1 && req.body.Size() == 0 && !impl.bHeadersOnly)
        impl.Fail(R::kEmptyBody);

    // The status that arrived, also of an answer that was refused (too large, say).
    outcome.nHttpStatus = static_cast<int32_t>(bAnswered ? req.nHttpStatus : req.nHeaderStatus);
    // Verification is always on: an answer that arrived over TLS came from a verified peer.
    outcome.bTlsVerified = outcome.bTls && (bAnswered || req.bCertificateRead) ? 1 : 0;

    if (!bAnswered) {
        req.nCompletionStatus = 0;
        req.nHttpStatus = 0;
        req.body.Clear();
    }
    // The headers that arrived, also after a failure; written only into an empty pBlock, so
    // a block that the caller still holds is never overwritten and lost.
    if (!pParam->pBlock && req.headers.Size() > 0) pParam->pBlock = req.headers.Release();
    req.headers.Clear();

    if (!bCancelledBefore) {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.eState = tagImpl::EState::kIdle;
        impl.bCancelled = false;
        impl.pParam = nullptr;
    }
    return bAnswered ? 0 : -1;
}

int CHttpClient::GetResponedBody(tagMemoryBuffer* pBuffer) {
    if (!pBuffer) return -1;
    const size_t nSize = m_pImpl->req.body.Size();
    pBuffer->pData = m_pImpl->req.body.Release();
    pBuffer->nSize = static_cast<uint32_t>(nSize);
    return 0;
}

void CHttpClient::CancelRequest() {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    if (m_pImpl->eState == tagImpl::EState::kIdle) return;
    m_pImpl->bCancelled = true;
    if (m_pImpl->eState == tagImpl::EState::kRunning && m_pImpl->pMulti) {
        curl_multi_wakeup(m_pImpl->pMulti->pMulti);
    }
}

const char* CHttpClient::GetLastFailure() const { return m_pImpl->req.strFailure.c_str(); }

const tagHttpOutcome& CHttpClient::GetLastOutcome() const { return m_pImpl->req.outcome; }

void CHttpClient::CancelAllRequests() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_bAllCancelled.store(true);
    for (CHttpClient* p = g_pFirstClient; p; p = p->m_pImpl->pNextClient) p->CancelRequest();
}

void CHttpClient::CloseIdleConnections() { Connections().CloseKept(); }

int CHttpClient::GetCompletionStatus() const { return m_pImpl->req.nCompletionStatus; }

long CHttpClient::GetHttpStatus() const { return m_pImpl->req.nHttpStatus; }

void CHttpClient::SetHeadersOnly(bool bHeadersOnly) { m_pImpl->bHeadersOnly = bHeadersOnly; }

void CHttpClient::SetTimeouts(int nConnectTimeoutMs, int nRequestTimeoutMs) {
    // curl reads 0 as "no limit"; a request must never be left without a bound, so a value
    // that is not positive keeps the default.
    m_pImpl->nConnectTimeoutMs =
        nConnectTimeoutMs > 0 ? nConnectTimeoutMs : kDefaultConnectTimeoutMs;
    m_pImpl->nRequestTimeoutMs =
        nRequestTimeoutMs > 0 ? nRequestTimeoutMs : kDefaultRequestTimeoutMs;
}
