// CHttpClient over libcurl's multi interface.
//
// Why the multi interface: a request must be endable from another thread within a few
// milliseconds wherever it stands (resolving, connecting, waiting for a stalled peer). The
// easy interface offers only a progress callback, which fires about once a second while a
// peer is silent; curl_multi_poll + curl_multi_wakeup wakes the requesting thread at once.
//
// Lifetimes: the multi handle lives at least as long as the client, so CancelRequest can
// always wake it; the easy handle is kept from request to request. The lifecycle state (idle /
// prepared / running, cancelled) is guarded by m_mutex; CancelRequest touches nothing else. All
// other members belong to the one thread that uses the client.
//
// What the library logs is one line per request that gave no usable answer, with the URL cut
// before its query: query strings carry enciphered request data, which never reaches a log.
#include "httpclient/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include <vanto/LumoFunction.h>

#include "httpclient/SocketCalls.h"
#include "httpclient/UrlHost.h"

namespace {

// Response headers beyond this are not a sane answer; stop before they fill memory.
constexpr size_t kMaxHeaderBytes = 1024 * 1024;
// Longest single wait in the transfer loop. curl shortens it to its own time-outs, and a
// cancel wakes the wait at once; this only bounds the wait should a wakeup ever be lost.
constexpr int kPollSliceMs = 200;

void GlobalInitOnce() {
    // Exactly once per process and never cleaned up: the host may use libcurl itself, and
    // curl_global_cleanup at unload would pull it from under the host.
    static std::once_flag s_once;
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A growing malloc'd block that always keeps one spare byte for a terminating NUL, so it can
// be handed to a caller that frees it with free().
class CMallocBlock {
  public:
    CMallocBlock() = default;
    ~CMallocBlock() { std::free(m_pData); }
    CMallocBlock(const CMallocBlock&) = delete;
    CMallocBlock& operator=(const CMallocBlock&) = delete;

    // False when memory runs out; the block then keeps what it had.
    bool Append(const char* pData, size_t nSize) {
        if (nSize == 0) return true;
        if (m_nSize + nSize + 1 > m_nCapacity) {
            size_t nWanted = std::max<size_t>(m_nCapacity * 2, 4096);
            nWanted = std::max(nWanted, m_nSize + nSize + 1);
            char* pNew = static_cast<char*>(std::realloc(m_pData, nWanted));
            if (!pNew) return false;
            m_pData = pNew;
            m_nCapacity = nWanted;
        }
        std::memcpy(m_pData + m_nSize, pData, nSize);
        m_nSize += nSize;
        m_pData[m_nSize] = '\0';
        return true;
    }

    size_t Size() const { return m_nSize; }

    // Gives the block away (NUL-terminated, at least Size() + 1 bytes) and empties this one;
    // null when empty.
    char* Release() {
        char* pData = m_pData;
        m_pData = nullptr;
        m_nSize = 0;
        m_nCapacity = 0;
        return pData;
    }

    void Clear() {
        std::free(m_pData);
        m_pData = nullptr;
        m_nSize = 0;
        m_nCapacity = 0;
    }

  private:
    char* m_pData = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

// Multi handles of clients that have ended, for the next clients to take. A client is made
// for a single request in places, and a new multi handle costs a socket pair and four system
// calls to make (and two to close), as much as a loopback request's own work. Only a handle
// whose client left no connection open is kept, so an idle one holds nothing of its last
// client. A few are kept: they wait for clients that come one after the other.
class CIdleMultis {
  public:
    ~CIdleMultis() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosed = true;  // a client outliving this (a static one) closes its own
        for (std::size_t i = 0; i < m_nIdle; ++i) curl_multi_cleanup(m_arrIdle[i]);
        m_nIdle = 0;
    }
    // An idle handle, else a new one; null when curl can't make one.
    CURLM* Take() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_nIdle > 0) return m_arrIdle[--m_nIdle];
        }
        return curl_multi_init();
    }
    // pMulti has no easy handle attached. One that may still hold a connection is closed:
    // a connection left open past its client would keep its server waiting for it.
    void Give(CURLM* pMulti, bool bHoldsConnections) {
        if (!pMulti) return;
        if (!bHoldsConnections) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_bClosed && m_nIdle < kMaxIdle) {
                m_arrIdle[m_nIdle++] = pMulti;
                return;
            }
        }
        curl_multi_cleanup(pMulti);
    }

  private:
    static constexpr std::size_t kMaxIdle = 4;
    std::mutex m_mutex;
    bool m_bClosed = false;
    CURLM* m_arrIdle[kMaxIdle] = {};
    std::size_t m_nIdle = 0;
};

CIdleMultis g_idleMultis;  // closed when the library is unloaded or the process exits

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

// The length of a NUL-terminated text in a fixed field, or npos when it has no NUL.
size_t FieldLength(const char* pField, size_t nFieldSize) {
    const void* pNul = std::memchr(pField, '\0', nFieldSize);
    return pNul ? static_cast<size_t>(static_cast<const char*>(pNul) - pField)
                : std::string_view::npos;
}

bool StartsWithNoCase(std::string_view strText, std::string_view strPrefix) {
    if (strText.size() < strPrefix.size()) return false;
    for (size_t i = 0; i < strPrefix.size(); ++i) {
        char c = strText[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != strPrefix[i]) return false;
    }
    return true;
}

// The scheme is checked here as well as through CURLOPT_PROTOCOLS_STR, because curl guesses
// a scheme for a URL without one ("ftp.example.com" would become ftp).
bool HasHttpScheme(std::string_view strUrl) {
    return StartsWithNoCase(strUrl, "http://") || StartsWithNoCase(strUrl, "https://");
}

std::string ProxyUrl(std::string_view strScheme, std::string_view strHost) {
    return std::string(strScheme) + "://" + vanto::http::UrlHost(strHost);
}

// The URL as a log line may show it: scheme, host, port and path; no user part, no query, no
// fragment.
std::string ShownUrl(std::string_view strUrl) {
    strUrl = strUrl.substr(0, strUrl.find_first_of("?#"));
    const size_t nScheme = strUrl.find("://");
    if (nScheme == std::string_view::npos) return std::string(strUrl);
    const size_t nAuthority = nScheme + 3;
    const size_t nPath = strUrl.find('/', nAuthority);
    const size_t nAt = strUrl.substr(0, nPath).rfind('@');
    std::string strShown(strUrl.substr(0, nAuthority));
    strShown +=
        strUrl.substr(nAt != std::string_view::npos && nAt >= nAuthority ? nAt + 1 : nAuthority);
    return strShown;
}

std::string SecondsText(int nMs) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f s", nMs / 1000.0);
    return sz;
}

// A Content-Length header's value, or -1 when the line is not one (or not a number).
long long ContentLengthOf(std::string_view strLine) {
    constexpr std::string_view kName = "content-length:";
    if (!StartsWithNoCase(strLine, kName)) return -1;
    std::string_view strValue = strLine.substr(kName.size());
    while (!strValue.empty() && (strValue.front() == ' ' || strValue.front() == '\t'))
        strValue.remove_prefix(1);
    long long nValue = 0;
    size_t nDigits = 0;
    while (nDigits < strValue.size() && strValue[nDigits] >= '0' && strValue[nDigits] <= '9' &&
           nValue < (1LL << 50)) {
        nValue = nValue * 10 + (strValue[nDigits] - '0');
        ++nDigits;
    }
    return nDigits > 0 ? nValue : -1;
}

// Every client of the process, for CancelAllRequests: a list through the clients themselves
// under a mutex that needs no construction or destruction, so the registry allocates nothing
// and is usable from any static constructor or destructor, and at the library's unload.
// (std::mutex is constant-initialised with glibc; mingw's is made when the DLL loads, before
// any other library or program of the process can run a client.)
std::mutex g_registryMutex;
constinit CHttpClient* g_pFirstClient = nullptr;  // guarded by g_registryMutex
constinit std::atomic<bool> g_bAllCancelled{false};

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

    // Had with the client and kept for its whole life, so a cancel can always wake it.
    // Null if curl could not make one; every Request then fails.
    CURLM* pMulti = nullptr;

    // The requesting thread's own.
    tagHttpTransferParam* pParam = nullptr;
    tagHttpClientProxyInfo proxy{};
    int nConnectTimeoutMs = kDefaultConnectTimeoutMs;
    int nRequestTimeoutMs = kDefaultRequestTimeoutMs;
    CMallocBlock body;
    CMallocBlock headers;
    bool bBodyTooLarge = false;
    bool bHeadersTooLarge = false;
    bool bOutOfMemory = false;
    bool bConflictingLength = false;
    long long nContentLength = -1;  // of the response whose headers arrive now
    int nCompletionStatus = 0;
    long nHttpStatus = 0;
    std::string strFailure;  // why the last request gave no usable answer
    char szCurlError[CURL_ERROR_SIZE] = {};
    bool bHeadersOnly = false;
    long nHeaderStatus = 0;     // the status line last seen, headers-only mode
    bool bAnswerBegun = false;  // a final response's headers are complete, headers-only mode

    // The easy handle is kept from request to request: creating and configuring one is most of
    // a loopback request's own cost. Reconfigured from scratch only when what it was
    // configured with changes; otherwise only the URL is set anew.
    CEasyPtr pEasy;
    int nOpenSockets = 0;  // of this client's connections, open or kept by pMulti
    bool bConfigured = false;
    tagHttpClientProxyInfo configuredProxy{};
    int nConfiguredConnectMs = 0;
    int nConfiguredRequestMs = 0;
    bool bConfiguredHeadersOnly = false;

    tagImpl() {
        proxy.nPort = 808;
        pMulti = g_idleMultis.Take();
    }
    ~tagImpl() {
        pEasy.reset();  // detached after every transfer; released before the multi handle
        // A connection still open is closed through OnCloseSocket, while this still exists.
        g_idleMultis.Give(pMulti, nOpenSockets != 0);
    }

    // Counts the client's open sockets, so that its multi handle is reused only without any.
    static curl_socket_t OnOpenSocket(void* pUser, curlsocktype /*purpose*/,
                                      curl_sockaddr* pAddress) {
        const curl_socket_t nSocket = vanto::httpclient::OpenSocket(*pAddress);
        if (nSocket != CURL_SOCKET_BAD) ++static_cast<tagImpl*>(pUser)->nOpenSockets;
        return nSocket;
    }
    static int OnCloseSocket(void* pUser, curl_socket_t nSocket) {
        --static_cast<tagImpl*>(pUser)->nOpenSockets;
        return vanto::httpclient::CloseSocket(nSocket);
    }

    static size_t OnBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
        auto* pSelf = static_cast<tagImpl*>(pUser);
        const size_t nBytes = nSize * nCount;
        // Refused as soon as the first byte beyond the limit arrives: nothing past it is kept.
        if (pSelf->body.Size() + nBytes > kMaxBodyBytes) {
            pSelf->bBodyTooLarge = true;
            return 0;
        }
        if (!pSelf->body.Append(pData, nBytes)) {
            pSelf->bOutOfMemory = true;
            return 0;
        }
        return nBytes;
    }

    static size_t OnHeader(char* pData, size_t nSize, size_t nCount, void* pUser) {
        auto* pSelf = static_cast<tagImpl*>(pUser);
        const size_t nBytes = nSize * nCount;
        if (pSelf->headers.Size() + nBytes > kMaxHeaderBytes) {
            pSelf->bHeadersTooLarge = true;
            return 0;
        }
        if (!pSelf->headers.Append(pData, nBytes)) {
            pSelf->bOutOfMemory = true;
            return 0;
        }
        if (pSelf->bHeadersOnly) {
            const std::string_view strLine(pData, nBytes);
            if (StartsWithNoCase(strLine, "http/")) {
                pSelf->nHeaderStatus = StatusOfLine(strLine);
            } else if ((strLine == "\r\n" || strLine == "\n") && pSelf->nHeaderStatus >= 200) {
                // The answer has begun: end the transfer here, before any body byte.
                pSelf->bAnswerBegun = true;
                return 0;
            }
        }
        if (!pSelf->CheckContentLength(std::string_view(pData, nBytes))) return 0;
        return nBytes;
    }

    // libcurl takes the last of several Content-Length headers; a response that states two
    // different lengths is ambiguous (a smuggling or a broken peer) and is refused. A status
    // line starts the headers of a further response (after 100 Continue, say).
    bool CheckContentLength(std::string_view strLine) {
        if (StartsWithNoCase(strLine, "http/")) {
            nContentLength = -1;
            return true;
        }
        const long long nLength = ContentLengthOf(strLine);
        if (nLength < 0) return true;
        if (nContentLength >= 0 && nContentLength != nLength) {
            bConflictingLength = true;
            return false;
        }
        nContentLength = nLength;
        return true;
    }

    // The status code of a status line ("HTTP/1.1 200 OK"), 0 when it has none.
    static long StatusOfLine(std::string_view strLine) {
        const size_t nSpace = strLine.find(' ');
        if (nSpace == std::string_view::npos) return 0;
        long nStatus = 0;
        size_t nDigits = 0;
        for (size_t i = nSpace + 1; i < strLine.size() && nDigits < 3; ++i, ++nDigits) {
            if (strLine[i] < '0' || strLine[i] > '9') return 0;
            nStatus = nStatus * 10 + (strLine[i] - '0');
        }
        return nDigits == 3 ? nStatus : 0;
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
        set(curl_easy_setopt(pEasy, CURLOPT_ERRORBUFFER, szCurlError));
        set(curl_easy_setopt(pEasy, CURLOPT_OPENSOCKETFUNCTION, &tagImpl::OnOpenSocket));
        set(curl_easy_setopt(pEasy, CURLOPT_OPENSOCKETDATA, this));
        set(curl_easy_setopt(pEasy, CURLOPT_CLOSESOCKETFUNCTION, &tagImpl::OnCloseSocket));
        set(curl_easy_setopt(pEasy, CURLOPT_CLOSESOCKETDATA, this));
        if (bOk) bOk = ConfigureProxy(pEasy);
        if (!bOk && strFailure.empty()) strFailure = "the request could not be set up as asked";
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
        const size_t nHost = FieldLength(proxy.szHost, sizeof proxy.szHost);
        const size_t nUser = FieldLength(proxy.szUser, sizeof proxy.szUser);
        const size_t nPassword = FieldLength(proxy.szPassword, sizeof proxy.szPassword);
        if (nHost == std::string_view::npos || nUser == std::string_view::npos ||
            nPassword == std::string_view::npos) {
            return false;
        }
        // A proxy was asked for; going direct instead would bypass it unnoticed.
        const std::string_view strHost(proxy.szHost, nHost);
        if (!vanto::http::IsPlainHost(strHost)) {
            strFailure = "the proxy host is not a plain host name or address";
            return false;
        }
        const std::string strProxy = ProxyUrl(pScheme, strHost);
        bool bOk = curl_easy_setopt(pEasy, CURLOPT_PROXY, strProxy.c_str()) == CURLE_OK;
        bOk = bOk && curl_easy_setopt(pEasy, CURLOPT_PROXYPORT, static_cast<long>(proxy.nPort)) ==
                         CURLE_OK;
        if (nUser > 0) {
            // Separate options: a ':' or '@' in the user name or password stays data.
            bOk = bOk && curl_easy_setopt(pEasy, CURLOPT_PROXYUSERNAME, proxy.szUser) == CURLE_OK;
            bOk =
                bOk && curl_easy_setopt(pEasy, CURLOPT_PROXYPASSWORD, proxy.szPassword) == CURLE_OK;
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
               bConfiguredHeadersOnly == bHeadersOnly &&
               std::memcmp(&configuredProxy, &proxy, sizeof proxy) == 0;
    }

    // The kept handle, ready for a request to szUrl; false when it can't be made so.
    [[nodiscard]] bool Prepare(const char* szUrl) {
        if (!pEasy) pEasy.reset(curl_easy_init());
        if (!pEasy) return false;
        if (SameConfiguration()) {
            return curl_easy_setopt(pEasy.get(), CURLOPT_URL, szUrl) == CURLE_OK;
        }
        bConfigured = false;
        curl_easy_reset(pEasy.get());
        if (!Configure(pEasy.get(), szUrl)) return false;
        bConfigured = true;
        configuredProxy = proxy;
        nConfiguredConnectMs = nConnectTimeoutMs;
        nConfiguredRequestMs = nRequestTimeoutMs;
        bConfiguredHeadersOnly = bHeadersOnly;
        return true;
    }

    // Runs one prepared request to its end; true when a response arrived. On false,
    // strFailure says why.
    [[nodiscard]] bool Transfer(const char* szUrl) {
        if (!pMulti) {
            strFailure = "libcurl could not be set up";
            return false;
        }
        if (!Prepare(szUrl)) {
            if (strFailure.empty()) strFailure = "libcurl could not be set up";
            return false;
        }
        CMultiAttachment attachment(pMulti, pEasy.get());
        if (!attachment.Attached()) {
            strFailure = "libcurl could not be set up";
            return false;
        }

        CURLcode eResult = CURLE_OK;
        bool bDone = false;
        while (!bDone) {
            if (Cancelled()) {
                strFailure = "cancelled";
                return false;
            }
            int nRunning = 0;
            if (curl_multi_perform(pMulti, &nRunning) != CURLM_OK) break;
            int nQueued = 0;
            while (CURLMsg* pMsg = curl_multi_info_read(pMulti, &nQueued)) {
                if (pMsg->msg == CURLMSG_DONE && pMsg->easy_handle == pEasy.get()) {
                    eResult = pMsg->data.result;
                    bDone = true;
                }
            }
            if (bDone || nRunning == 0) break;
            if (curl_multi_poll(pMulti, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) break;
        }
        if (!bDone) {
            strFailure = "libcurl ended the transfer without a result";
            return false;
        }
        if (bHeadersOnly && bAnswerBegun) {
            // Ended on purpose once the answer had begun: that is the answer.
            nHttpStatus = nHeaderStatus;
            nCompletionStatus = nHeaderStatus == 200 ? 1 : 0;
            return true;
        }
        if (eResult != CURLE_OK) {
            strFailure = DescribeFailure(pEasy.get(), eResult);
            return false;
        }
        long nStatus = 0;
        curl_easy_getinfo(pEasy.get(), CURLINFO_RESPONSE_CODE, &nStatus);
        nHttpStatus = nStatus;
        nCompletionStatus = nStatus == 200 ? 1 : 0;
        if (nStatus == 0) {
            strFailure = "no HTTP response";
            return false;
        }
        if (nStatus != 200) strFailure = DescribeStatus(pEasy.get(), nStatus);
        return true;
    }

    std::string DescribeStatus(CURL* pEasy, long nStatus) const {
        std::string strText = "HTTP status " + std::to_string(nStatus);
        if (nStatus >= 300 && nStatus <= 399) {
            char* pszLocation = nullptr;
            curl_easy_getinfo(pEasy, CURLINFO_REDIRECT_URL, &pszLocation);
            strText += pszLocation ? ", a redirect to " + ShownUrl(pszLocation) + ", not followed"
                                   : ", a redirect, not followed";
        }
        return strText;
    }

    // The reason of a transport failure, as a user can act on it.
    std::string DescribeFailure(CURL* pEasy, CURLcode eResult) const {
        if (bConflictingLength) return "two different Content-Length headers";
        if (bBodyTooLarge || eResult == CURLE_FILESIZE_EXCEEDED)
            return "a body over " + std::to_string(kMaxBodyBytes) + " bytes";
        if (bHeadersTooLarge)
            return "response headers over " + std::to_string(kMaxHeaderBytes) + " bytes";
        if (bOutOfMemory) return "out of memory";
        const bool bProxy = proxy.nType == 1 || proxy.nType == 3;
        long nErrno = 0;
        curl_easy_getinfo(pEasy, CURLINFO_OS_ERRNO, &nErrno);
        if (eResult == CURLE_OPERATION_TIMEDOUT) {
            curl_off_t nConnectUs = 0;
            curl_easy_getinfo(pEasy, CURLINFO_CONNECT_TIME_T, &nConnectUs);
            if (nConnectUs == 0)
                return std::string("no connection") + (bProxy ? " to the proxy" : "") +
                       " within the connect time-out of " + SecondsText(nConnectTimeoutMs);
            return "no answer within the total time-out of " + SecondsText(nRequestTimeoutMs);
        }
        if (eResult == CURLE_COULDNT_CONNECT) {
            const std::string strWhom = bProxy ? "the proxy: " : "";
            if (nErrno == ECONNREFUSED)
                return "connection refused" + (bProxy ? " by the proxy" : std::string());
            if (nErrno != 0)
                return "could not connect to " + strWhom + std::strerror(static_cast<int>(nErrno));
            return "could not connect" + (bProxy ? std::string(" to the proxy") : std::string());
        }
        if (eResult == CURLE_GOT_NOTHING)
            return "the server closed the connection without an answer";
        if (eResult == CURLE_PARTIAL_FILE)
            return "the connection closed before the whole body arrived";
        if (eResult == CURLE_COULDNT_RESOLVE_HOST) return "the host name could not be resolved";
        if (eResult == CURLE_COULDNT_RESOLVE_PROXY)
            return "the proxy's host name could not be resolved";
        // libcurl's own words; its error buffer names hosts and ports, never a password.
        std::string strText = curl_easy_strerror(eResult);
        if (szCurlError[0] != '\0') strText += std::string(" (") + szCurlError + ")";
        return strText;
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

void CHttpClient::SetProxyInfo(const tagHttpClientProxyInfo& info) { m_pImpl->proxy = info; }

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
    impl.body.Clear();
    impl.headers.Clear();
    impl.bBodyTooLarge = false;
    impl.bHeadersTooLarge = false;
    impl.bOutOfMemory = false;
    impl.bConflictingLength = false;
    impl.nContentLength = -1;
    impl.nCompletionStatus = 0;
    impl.nHttpStatus = 0;
    impl.strFailure.clear();
    impl.szCurlError[0] = '\0';
    impl.nHeaderStatus = 0;
    impl.bAnswerBegun = false;

    tagHttpTransferParam* pParam = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if (impl.eState != tagImpl::EState::kPrepared) return -1;
        pParam = impl.pParam;
        if (impl.bCancelled || g_bAllCancelled.load()) {
            impl.eState = tagImpl::EState::kIdle;
            impl.bCancelled = false;
            impl.pParam = nullptr;
            const size_t nUrl = FieldLength(pParam->szUrl, sizeof pParam->szUrl);
            impl.strFailure = "cancelled";
            LogFailure(pParam->szUrl, nUrl, impl.strFailure);
            return -1;
        }
        impl.eState = tagImpl::EState::kRunning;
    }

    bool bAnswered = false;
    const size_t nUrl = FieldLength(pParam->szUrl, sizeof pParam->szUrl);
    try {
        if (pParam->nKind != 0) {
            impl.strFailure = "not a GET request";
        } else if (nUrl == std::string_view::npos) {
            impl.strFailure = "the URL does not fit its field (at most " +
                              std::to_string(sizeof pParam->szUrl - 1) +
                              " bytes): the request was not sent";
        } else if (nUrl == 0) {
            impl.strFailure = "no URL";
        } else if (!HasHttpScheme(std::string_view(pParam->szUrl, nUrl))) {
            impl.strFailure = "not an http:// or https:// URL";
        } else {
            bAnswered = impl.Transfer(pParam->szUrl);
        }
    } catch (...) {
        // Only allocation can throw here; it ends the request as a failure.
        bAnswered = false;
        if (impl.strFailure.empty()) impl.strFailure = "out of memory";
    }
    if (bAnswered && impl.nCompletionStatus == 1 && impl.body.Size() == 0)
        impl.strFailure = "an empty body";
    if (!impl.strFailure.empty()) LogFailure(pParam->szUrl, nUrl, impl.strFailure);

    if (!bAnswered) {
        impl.nCompletionStatus = 0;
        impl.nHttpStatus = 0;
        impl.body.Clear();
    }
    // The headers that arrived, also after a failure; written only into an empty pBlock, so
    // a block that the caller still holds is never overwritten and lost.
    if (!pParam->pBlock && impl.headers.Size() > 0) {
        pParam->pBlock = impl.headers.Release();
    }
    impl.headers.Clear();

    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.eState = tagImpl::EState::kIdle;
        impl.bCancelled = false;
        impl.pParam = nullptr;
    }
    return bAnswered ? 0 : -1;
}

int CHttpClient::GetResponedBody(tagMemoryBuffer* pBuffer) {
    if (!pBuffer) return -1;
    const size_t nSize = m_pImpl->body.Size();
    pBuffer->pData = m_pImpl->body.Release();
    pBuffer->nSize = static_cast<uint32_t>(nSize);
    return 0;
}

void CHttpClient::CancelRequest() {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    if (m_pImpl->eState == tagImpl::EState::kIdle) return;
    m_pImpl->bCancelled = true;
    if (m_pImpl->eState == tagImpl::EState::kRunning && m_pImpl->pMulti) {
        curl_multi_wakeup(m_pImpl->pMulti);
    }
}

const char* CHttpClient::GetLastFailure() const { return m_pImpl->strFailure.c_str(); }

void CHttpClient::CancelAllRequests() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_bAllCancelled.store(true);
    for (CHttpClient* p = g_pFirstClient; p; p = p->m_pImpl->pNextClient) p->CancelRequest();
}

int CHttpClient::GetCompletionStatus() const { return m_pImpl->nCompletionStatus; }

long CHttpClient::GetHttpStatus() const { return m_pImpl->nHttpStatus; }

void CHttpClient::SetHeadersOnly(bool bHeadersOnly) { m_pImpl->bHeadersOnly = bHeadersOnly; }

void CHttpClient::SetTimeouts(int nConnectTimeoutMs, int nRequestTimeoutMs) {
    // curl reads 0 as "no limit"; a request must never be left without a bound, so a value
    // that is not positive keeps the default.
    m_pImpl->nConnectTimeoutMs =
        nConnectTimeoutMs > 0 ? nConnectTimeoutMs : kDefaultConnectTimeoutMs;
    m_pImpl->nRequestTimeoutMs =
        nRequestTimeoutMs > 0 ? nRequestTimeoutMs : kDefaultRequestTimeoutMs;
}
