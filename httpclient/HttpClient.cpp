// CHttpClient over libcurl's multi interface.
//
// Why the multi interface: a request must be endable from another thread within a few
// milliseconds wherever it stands (resolving, connecting, waiting for a stalled peer). The
// easy interface offers only a progress callback, which fires about once a second while a
// peer is silent; curl_multi_poll + curl_multi_wakeup wakes the requesting thread at once.
//
// Lifetimes: a request takes a multi handle from the process's connection cache and gives it
// back at its end (CancelRequest wakes the one taken, under the client's mutex); its easy handle
// is a copy, made for it, of the client's configured one. The lifecycle state (idle /
// prepared / running, cancelled) is guarded by m_mutex; CancelRequest touches nothing else. All
// other members belong to the one thread that uses the client.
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
#include <vector>

#include <vanto/LumoFunction.h>

#include "httpclient/SocketCalls.h"
#include "httpclient/TlsTrust.h"
#include "httpclient/UrlHost.h"

namespace {

// Response headers beyond this are not a sane answer; stop before they fill memory. Below
// libcurl's own limit of all headers (300 KB), so that this limit is the one that speaks.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// libcurl refuses a single header line over this, as if memory had run out.
constexpr size_t kCurlMaxHeaderLine = 100 * 1024;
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

// A curl multi handle and the sockets that its connections hold. They are the multi handle's
// own: libcurl closes a connection through the close callback that it was opened with,
// whichever client uses the multi handle then. The multi handle keeps at most one connection
// after a transfer (CURLMOPT_MAXCONNECTS 1), so a request that takes it up has no choice of
// connections left to libcurl.
struct tagMulti {
    static constexpr int kTracked = 4;
    CURLM* pMulti = nullptr;
    int nOpenSockets = 0;
    curl_socket_t arrSockets[kTracked] = {};  // the first nOpenSockets, while they fit
    bool bUntracked = false;  // more were open at once than fit: the open ones can't be checked
    unsigned nOpened = 0;     // sockets ever opened: a transfer that opened none reused one

    void Opened(curl_socket_t nSocket) {
        if (nOpenSockets < kTracked)
            arrSockets[nOpenSockets] = nSocket;
        else
            bUntracked = true;
        ++nOpenSockets;
        ++nOpened;
    }
    void Closed(curl_socket_t nSocket) {
        const int nTracked = std::min(nOpenSockets, kTracked);
        for (int i = 0; i < nTracked; ++i) {
            if (arrSockets[i] != nSocket) continue;
            arrSockets[i] = arrSockets[nTracked - 1];
            break;
        }
        --nOpenSockets;
        if (nOpenSockets == 0) bUntracked = false;
    }
    // Whether its connections may serve a request: nothing has arrived on them and none was
    // closed by its peer since the last answer was read. A byte that arrives while a
    // connection is idle belongs to no request (an answer sent before its request, a peer's
    // close): the connection is not used again.
    bool Quiet() const {
        if (bUntracked) return false;
        for (int i = 0; i < nOpenSockets; ++i)
            if (!vanto::httpclient::IsQuiet(arrSockets[i])) return false;
        return true;
    }
};

tagMulti* NewMulti() {
    CURLM* pMulti = curl_multi_init();
    if (!pMulti) return nullptr;
    if (curl_multi_setopt(pMulti, CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
        curl_multi_cleanup(pMulti);
        return nullptr;
    }
    return new tagMulti{pMulti};
}

void CloseMulti(tagMulti* pMulti) {
    if (!pMulti) return;
    curl_multi_cleanup(pMulti->pMulti);  // closes its connections through OnCloseSocket
    delete pMulti;
}

// Overwrites a text that may hold a proxy password before it is let go.
void WipeText(std::string& strText) {
    volatile char* p = strText.data();
    for (std::size_t i = 0; i < strText.size(); ++i) p[i] = 0;
}

// The process's connection cache. A request takes a multi handle for its transfer and gives it
// back at its end, so the connection that one client's request was answered on serves the next
// request of any client to the same origin through the same proxy with the same credentials:
// the "/acl" request after a "/nas" reuses its connection instead of opening one (a round trip
// less). libcurl's own shared connection cache (CURL_LOCK_DATA_CONNECT) is not safe between
// concurrent threads, and the clients run on several; handing whole multi handles from one
// thread to the next, each used by one thread at a time, keeps libcurl's rules.
//
// What is kept: a multi handle whose last request gave a usable answer and left a connection
// open, under the key of that request (origin and proxy record), at most kMaxKept of them, each
// for at most kMaxKeptMs; a multi handle without connections (a new one costs a socket pair
// and four system calls), at most kMaxIdle. A multi handle whose request failed or was
// cancelled is closed with its connections: they are never used again.
//
// Why the idle bound is short: what a kept connection gains is within one log-in ("/acl" right
// after "/nas", "/acl" after a bind's "/sub"), while every second it waits is a second in which
// the server may close it just as a request goes out. Servers close idle connections after 5 s
// and more (the reference service, Apache, Node); 2 s stays below them.
class CConnectionCache {
  public:
    CConnectionCache() { m_vecKept.reserve(kMaxKept); }
    ~CConnectionCache() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosed = true;  // a client outliving this (a static one) closes its own
        for (tagKept& kept : m_vecKept) {
            WipeText(kept.strKey);
            CloseMulti(kept.pMulti);
        }
        m_vecKept.clear();
        for (std::size_t i = 0; i < m_nIdle; ++i) CloseMulti(m_arrIdle[i]);
        m_nIdle = 0;
    }

    // A multi handle for a request under strKey: with bKeptAllowed, one that holds a quiet
    // connection kept under that key; else one without connections, else a new one; null when
    // curl can't make one. A kept one that is no longer quiet is closed on the way.
    tagMulti* Take(const std::string& strKey, bool bKeptAllowed) {
        std::vector<tagMulti*> vecClosed;
        tagMulti* pTaken = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            TakeExpired(&vecClosed);
            for (std::size_t i = 0; bKeptAllowed && !pTaken && i < m_vecKept.size();) {
                if (m_vecKept[i].strKey != strKey) {
                    ++i;
                    continue;
                }
                tagMulti* const pKept = m_vecKept[i].pMulti;
                WipeText(m_vecKept[i].strKey);
                m_vecKept.erase(m_vecKept.begin() + static_cast<std::ptrdiff_t>(i));
                if (pKept->Quiet())
                    pTaken = pKept;
                else
                    vecClosed.push_back(pKept);
            }
            if (!pTaken && m_nIdle > 0) pTaken = m_arrIdle[--m_nIdle];
        }
        for (tagMulti* p : vecClosed) CloseMulti(p);
        return pTaken ? pTaken : NewMulti();
    }

    // pMulti has no easy handle attached. bReusable: its request gave a usable answer, so a
    // connection it holds may serve the next request under strKey.
    void Give(tagMulti* pMulti, std::string strKey, bool bReusable) {
        if (!pMulti) return;
        std::vector<tagMulti*> vecClosed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            TakeExpired(&vecClosed);
            if (m_bClosed) {
                vecClosed.push_back(pMulti);
            } else if (pMulti->nOpenSockets == 0) {
                if (m_nIdle < kMaxIdle)
                    m_arrIdle[m_nIdle++] = pMulti;
                else
                    vecClosed.push_back(pMulti);
            } else if (!bReusable) {
                vecClosed.push_back(pMulti);
            } else {
                if (m_vecKept.size() >= kMaxKept) {
                    WipeText(m_vecKept.front().strKey);
                    vecClosed.push_back(m_vecKept.front().pMulti);
                    m_vecKept.erase(m_vecKept.begin());
                }
                m_vecKept.push_back({std::move(strKey), pMulti, Clock::now()});
            }
        }
        WipeText(strKey);
        for (tagMulti* p : vecClosed) CloseMulti(p);
    }

    // Closes every kept connection.
    void CloseKept() {
        std::vector<tagMulti*> vecClosed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (tagKept& kept : m_vecKept) {
                WipeText(kept.strKey);
                vecClosed.push_back(kept.pMulti);
            }
            m_vecKept.clear();
        }
        for (tagMulti* p : vecClosed) CloseMulti(p);
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct tagKept {
        std::string strKey;
        tagMulti* pMulti;
        Clock::time_point given;
    };
    static constexpr std::size_t kMaxIdle = 4;
    static constexpr std::size_t kMaxKept = CHttpClient::kMaxKeptConnections;
    static constexpr std::chrono::milliseconds kMaxKeptMs{CHttpClient::kKeptConnectionMs};

    // Under m_mutex: moves the kept multi handles that have waited too long to *pExpired.
    void TakeExpired(std::vector<tagMulti*>* pExpired) {
        const Clock::time_point now = Clock::now();
        for (auto it = m_vecKept.begin(); it != m_vecKept.end();) {
            if (now - it->given < kMaxKeptMs) {
                ++it;
                continue;
            }
            WipeText(it->strKey);
            pExpired->push_back(it->pMulti);
            it = m_vecKept.erase(it);
        }
    }

    std::mutex m_mutex;
    bool m_bClosed = false;
    std::vector<tagKept> m_vecKept;  // oldest first
    tagMulti* m_arrIdle[kMaxIdle] = {};
    std::size_t m_nIdle = 0;
};

// Closed when the library is unloaded or the process exits. Made at its first use, after
// libcurl (and with it OpenSSL) was set up, so that at exit it closes its connections before
// OpenSSL's own clean-up runs: an SSL_CTX freed after that would leak what is attached to it.
CConnectionCache& Connections() {
    GlobalInitOnce();
    static CConnectionCache s_connections;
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

// Whether the URL's query has a "data" parameter: the service's requests that change
// something (a bind, an unbind) carry their data there, and such a request is never sent twice.
bool CarriesData(std::string_view strUrl) {
    strUrl = strUrl.substr(0, strUrl.find('#'));
    const size_t nQuery = strUrl.find('?');
    if (nQuery == std::string_view::npos) return false;
    std::string_view strQuery = strUrl.substr(nQuery + 1);
    while (!strQuery.empty()) {
        const size_t nEnd = strQuery.find('&');
        const std::string_view strParameter = strQuery.substr(0, nEnd);
        if (strParameter.substr(0, strParameter.find('=')) == "data") return true;
        if (nEnd == std::string_view::npos) break;
        strQuery.remove_prefix(nEnd + 1);
    }
    return false;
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

    // The multi handle of the request that runs now, taken from the connection cache for it
    // and given back at its end; null between requests. Guarded by mutex, so that a cancel
    // wakes only the multi handle that this client's own request uses.
    tagMulti* pMulti = nullptr;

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
    tagHttpOutcome outcome;  // the last request's, made at its end
    char szCurlError[CURL_ERROR_SIZE] = {};
    bool bHeadersOnly = false;
    long nHeaderStatus = 0;         // the status line last seen
    bool bHeadersComplete = false;  // a final response's headers are complete
    bool bAnswerBegun = false;      // the same, headers-only mode: the transfer ends there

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
    tagHttpClientProxyInfo configuredProxy{};
    int nConfiguredConnectMs = 0;
    int nConfiguredRequestMs = 0;
    bool bConfiguredHeadersOnly = false;

    tagImpl() { proxy.nPort = 808; }
    ~tagImpl() = default;  // no request runs, so no multi handle is held

    // Count the sockets of a multi handle's connections (pUser: its tagMulti), so that the
    // cache knows which hold one. The socket calls are the platform's; Winsock's differ.
    static curl_socket_t OnOpenSocket(void* pUser, curlsocktype /*purpose*/,
                                      curl_sockaddr* pAddress) {
        const curl_socket_t nSocket = vanto::httpclient::OpenSocket(*pAddress);
        if (nSocket != CURL_SOCKET_BAD) static_cast<tagMulti*>(pUser)->Opened(nSocket);
        return nSocket;
    }
    static int OnCloseSocket(void* pUser, curl_socket_t nSocket) {
        static_cast<tagMulti*>(pUser)->Closed(nSocket);
        return vanto::httpclient::CloseSocket(nSocket);
    }

    // The connection cache's key of a request: the URL's scheme and authority as written
    // (user part included, so different credentials never share a connection) and the whole
    // proxy record. It holds the proxy password: wiped with WipeText once used.
    std::string CacheKey(std::string_view strUrl) const {
        std::string strKey;
        strKey.reserve(strUrl.size() + 64);
        const size_t nScheme = strUrl.find("://");
        if (nScheme != std::string_view::npos) {
            for (const char c : strUrl.substr(0, nScheme))
                strKey += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            const size_t nEnd = strUrl.find_first_of("/?#", nScheme + 3);
            strKey += strUrl.substr(
                nScheme, nEnd == std::string_view::npos ? std::string_view::npos : nEnd - nScheme);
        }
        strKey += '\n';
        strKey += std::to_string(proxy.nType) + ' ' + std::to_string(proxy.nPort) + '\n';
        auto field = [&strKey](const char* pField, size_t nSize) {
            const size_t nLength = FieldLength(pField, nSize);
            strKey.append(pField, nLength == std::string_view::npos ? nSize : nLength);
            strKey += '\n';
        };
        field(proxy.szHost, sizeof proxy.szHost);
        field(proxy.szUser, sizeof proxy.szUser);
        field(proxy.szPassword, sizeof proxy.szPassword);
        return strKey;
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
        const std::string_view strLine(pData, nBytes);
        if (StartsWithNoCase(strLine, "http/")) {
            pSelf->nHeaderStatus = StatusOfLine(strLine);
            pSelf->bHeadersComplete = false;
        } else if ((strLine == "\r\n" || strLine == "\n") && pSelf->nHeaderStatus >= 200) {
            pSelf->bHeadersComplete = true;
            if (pSelf->bHeadersOnly) {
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
        set(curl_easy_setopt(pEasy, CURLOPT_CLOSESOCKETFUNCTION, &tagImpl::OnCloseSocket));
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
        configuredProxy = proxy;
        nConfiguredConnectMs = nConnectTimeoutMs;
        nConfiguredRequestMs = nRequestTimeoutMs;
        bConfiguredHeadersOnly = bHeadersOnly;
        return true;
    }

    // Runs one prepared request to its end on a multi handle of the connection cache; true
    // when a response arrived. On false, strFailure says why.
    //
    // A request that carries data (a "data" parameter in its query: a bind or an unbind)
    // changes something at the server, so it is never sent twice: it goes out on a new
    // connection, on which libcurl never resends it. Any other request may take up a kept
    // connection, and libcurl sends it once more, on a new connection, when the kept one closes
    // before any byte of the answer has come back: HTTP's own rule for a request that may be
    // repeated.
    [[nodiscard]] bool Transfer(const char* szUrl) {
        std::string strKey = CacheKey(szUrl);
        const bool bFresh = CarriesData(szUrl);
        tagMulti* pTaken = Connections().Take(strKey, !bFresh);
        {
            std::lock_guard<std::mutex> lock(mutex);
            pMulti = pTaken;
        }
        bool bAnswered = false;
        try {
            bAnswered = TransferOn(pTaken, szUrl, bFresh);
        } catch (...) {
            bAnswered = false;
            if (strFailure.empty()) strFailure = "out of memory";
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            pMulti = nullptr;
        }
        // Only a usable answer (a 200 with a body: Request calls an empty one a failure) lets
        // its connection serve another request.
        const bool bUsable = bAnswered && strFailure.empty() && nCompletionStatus == 1 &&
                             body.Size() > 0 && !Cancelled();
        Connections().Give(pTaken, std::move(strKey), bUsable);
        return bAnswered;
    }

    [[nodiscard]] bool TransferOn(tagMulti* pTaken, const char* szUrl, bool bFresh) {
        if (!pTaken) {
            strFailure = "libcurl could not be set up";
            return false;
        }
        const CEasyPtr pEasy = Prepare(szUrl, bFresh);
        if (!pEasy) {
            if (strFailure.empty()) strFailure = "libcurl could not be set up";
            return false;
        }
        // Trust follows the settings and the environment, which may change between requests;
        // a plain request has none to follow (an unusable TlsCaFile is no reason to fail it).
        if (StartsWithNoCase(szUrl, "https:") &&
            !vanto::httpclient::ConfigureTlsTrust(pEasy.get(), strFailure))
            return false;
        // A kept connection taken up: it holds one. The transfer used it when it opened none.
        const bool bKept = pTaken->nOpenSockets > 0;
        const unsigned nOpenedBefore = pTaken->nOpened;
        // The connections this transfer opens belong to the multi handle it runs on.
        if (curl_easy_setopt(pEasy.get(), CURLOPT_OPENSOCKETDATA, pTaken) != CURLE_OK ||
            curl_easy_setopt(pEasy.get(), CURLOPT_CLOSESOCKETDATA, pTaken) != CURLE_OK) {
            strFailure = "libcurl could not be set up";
            return false;
        }
        CURLM* const pMultiHandle = pTaken->pMulti;
        CMultiAttachment attachment(pMultiHandle, pEasy.get());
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
            const bool bReused = bKept && pTaken->nOpened == nOpenedBefore;
            strFailure = DescribeFailure(pEasy.get(), eResult, szUrl, bReused);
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
        const bool bRedirect =
            nStatus == 301 || nStatus == 302 || nStatus == 303 || nStatus == 307 || nStatus == 308;
        if (bRedirect) {
            char* pszLocation = nullptr;
            curl_easy_getinfo(pEasy, CURLINFO_REDIRECT_URL, &pszLocation);
            strText += pszLocation ? ", a redirect to " + ShownUrl(pszLocation) + ", not followed"
                                   : ", a redirect without a target";
        } else if (nStatus == 304) {
            strText += " (not modified), not an answer";
        } else if (nStatus == 407) {
            strText += ": the proxy wants credentials that it was not given, or refused them";
        }
        return strText;
    }

    // "host:port" of a URL as written (no user part), for reasons that name the peer.
    static std::string PeerOf(std::string_view strUrl) {
        const size_t nScheme = strUrl.find("://");
        if (nScheme == std::string_view::npos) return std::string(strUrl);
        std::string_view strAuthority = strUrl.substr(nScheme + 3);
        strAuthority = strAuthority.substr(0, strAuthority.find_first_of("/?#"));
        const size_t nAt = strAuthority.rfind('@');
        if (nAt != std::string_view::npos) strAuthority.remove_prefix(nAt + 1);
        std::string strPeer(strAuthority);
        const bool bPort =
            !strPeer.empty() &&
            strPeer.find(':', strPeer.rfind(']') == std::string::npos ? 0 : strPeer.rfind(']')) !=
                std::string::npos;
        if (!bPort) strPeer += StartsWithNoCase(strUrl, "https:") ? ":443" : ":80";
        return strPeer;
    }

    std::string ProxyPeer() const {
        const size_t nHost = FieldLength(proxy.szHost, sizeof proxy.szHost);
        return vanto::http::UrlHost(
                   std::string_view(proxy.szHost, nHost == std::string_view::npos ? 0 : nHost)) +
               ":" + std::to_string(proxy.nPort);
    }

    // The reason of a transport failure, as a user can act on it: what happened and with whom
    // (the server or the proxy). libcurl's codes are read for what they mean here, never shown
    // as they stand where they mislead (a header over libcurl's limit reads "Out of memory").
    // bReused: the request went out on a kept connection and opened none.
    std::string DescribeFailure(CURL* pEasy, CURLcode eResult, std::string_view strUrl,
                                bool bReused) const {
        if (bConflictingLength) return "two different Content-Length headers";
        if (bBodyTooLarge || eResult == CURLE_FILESIZE_EXCEEDED)
            return "a body over " + std::to_string(kMaxBodyBytes) + " bytes";
        if (bHeadersTooLarge)
            return "response headers over " + std::to_string(kMaxHeaderBytes) + " bytes";
        if (bOutOfMemory) return "out of memory";
        const std::string_view strCurlError(szCurlError);
        const bool bProxy = proxy.nType == 1 || proxy.nType == 3;
        // An http proxy carries an https request through a CONNECT tunnel.
        const bool bTunnel = proxy.nType == 1 && StartsWithNoCase(strUrl, "https:");
        const std::string strProxy = "the proxy " + ProxyPeer();
        long nErrno = 0;
        curl_easy_getinfo(pEasy, CURLINFO_OS_ERRNO, &nErrno);
        long nConnectCode = 0;
        curl_easy_getinfo(pEasy, CURLINFO_HTTP_CONNECTCODE, &nConnectCode);

        if (eResult == CURLE_OPERATION_TIMEDOUT) {
            curl_off_t nConnectUs = 0;
            curl_easy_getinfo(pEasy, CURLINFO_CONNECT_TIME_T, &nConnectUs);
            // A kept connection was connected long before: libcurl counts no connect time.
            if (nConnectUs == 0 && !bReused)
                return std::string("no connection") + (bProxy ? " to the proxy" : "") +
                       " within the connect time-out of " + SecondsText(nConnectTimeoutMs);
            return "no answer within the total time-out of " + SecondsText(nRequestTimeoutMs);
        }
        if (eResult == CURLE_COULDNT_CONNECT) {
            if (vanto::httpclient::IsConnectionRefused(nErrno))
                return "connection refused" + (bProxy ? " by the proxy" : std::string());
            const std::string strWhom = bProxy ? strProxy : PeerOf(strUrl);
            if (nErrno != 0)
                return "could not connect to " + strWhom + ": " +
                       vanto::httpclient::SocketErrorText(nErrno);
            return "could not connect to " + strWhom;
        }
        if (eResult == CURLE_COULDNT_RESOLVE_HOST) return "the host name could not be resolved";
        if (eResult == CURLE_COULDNT_RESOLVE_PROXY)
            return "the proxy's host name could not be resolved";
        if (bTunnel && nConnectCode != 200) {
            // The tunnel was never made: whatever libcurl's code, it is the proxy's doing.
            if (nConnectCode == 407)
                return strProxy +
                       " wants credentials for the tunnel that it was not given, or "
                       "refused them (HTTP status 407 to CONNECT)";
            if (nConnectCode != 0)
                return strProxy + " refused the tunnel to " + PeerOf(strUrl) + " (HTTP status " +
                       std::to_string(nConnectCode) + " to CONNECT)";
            if (strCurlError.find("aborted") != std::string_view::npos)
                return strProxy + " closed the connection without an answer to CONNECT";
            return strProxy + " answered CONNECT with something that is not HTTP";
        }
        // libcurl's header limits: one line over 100 KB gives "Out of memory".
        if (eResult == CURLE_OUT_OF_MEMORY && nHeaderStatus != 0 && !bHeadersComplete)
            return "a response header line over " + std::to_string(kCurlMaxHeaderLine) + " bytes";
        if (strCurlError.find("response headers") != std::string_view::npos ||
            strCurlError.find("header (max") != std::string_view::npos)
            return "response headers over libcurl's limit";
        const std::string strPeer = bProxy ? "the proxy" : "the server";
        switch (eResult) {
            case CURLE_GOT_NOTHING:
                return strPeer + " closed the connection without an answer";
            case CURLE_PARTIAL_FILE:
                return "the connection closed before the whole body arrived";
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_WEIRD_SERVER_REPLY:
                return "the answer of " + strPeer + " is not HTTP";
            case CURLE_BAD_CONTENT_ENCODING:
                return "the body's content encoding could not be decoded";
            case CURLE_SEND_ERROR:
                return "the connection broke while the request was sent" +
                       (nErrno != 0 ? ": " + vanto::httpclient::SocketErrorText(nErrno)
                                    : std::string());
            case CURLE_RECV_ERROR:
                return "the connection broke while the answer arrived" +
                       (nErrno != 0 ? ": " + vanto::httpclient::SocketErrorText(nErrno)
                                    : std::string());
            case CURLE_PROXY:
                return "the SOCKS proxy " + ProxyPeer() + " refused the connection" +
                       (strCurlError.empty() ? std::string()
                                             : " (" + std::string(strCurlError) + ")");
            default:
                break;
        }
        // libcurl's own words for the rest (TLS and the like); its error buffer names hosts
        // and ports, never a password.
        std::string strText = curl_easy_strerror(eResult);
        if (!strCurlError.empty()) strText += " (" + std::string(strCurlError) + ")";
        const std::string strCertificate = vanto::httpclient::LastTlsVerifyFailure();
        if (eResult == CURLE_PEER_FAILED_VERIFICATION && !strCertificate.empty())
            strText += " (" + strCertificate + ")";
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

namespace {

void CopyField(char* pField, size_t nField, std::string_view str) {
    const size_t n = std::min(str.size(), nField - 1);
    std::memcpy(pField, str.data(), n);
    pField[n] = '\0';
}

// "scheme://host:port" of a URL: no user part, path or query.
std::string OutcomeWhere(std::string_view strUrl) {
    const size_t nScheme = strUrl.find("://");
    if (nScheme == std::string_view::npos) return {};
    const size_t nEnd = strUrl.find_first_of("/?#", nScheme + 3);
    std::string_view strAuthority = strUrl.substr(
        nScheme + 3, nEnd == std::string_view::npos ? std::string_view::npos : nEnd - nScheme - 3);
    const size_t nAt = strAuthority.rfind('@');
    if (nAt != std::string_view::npos) strAuthority.remove_prefix(nAt + 1);
    return std::string(strUrl.substr(0, nScheme + 3)) + std::string(strAuthority);
}

}  // namespace

int CHttpClient::Request() {
    tagImpl& impl = *m_pImpl;
    const auto started = std::chrono::steady_clock::now();
    struct tagOutcomeOnExit {
        tagImpl& impl;
        std::chrono::steady_clock::time_point started;
        std::string strWhere;
        ~tagOutcomeOnExit() {
            tagHttpOutcome& o = impl.outcome;
            o = tagHttpOutcome{};
            o.nHttpStatus = static_cast<int32_t>(impl.nHttpStatus);
            o.nElapsedMs =
                static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
            o.bTls = strWhere.rfind("https://", 0) == 0 ? 1 : 0;
            CopyField(o.szWhere, sizeof o.szWhere, strWhere);
            if (impl.strFailure.empty()) {
                o.eKind = EHttpOutcome::kAnswered;
                o.bTlsVerified = o.bTls;
            } else {
                if (impl.strFailure == "cancelled")
                    o.eKind = EHttpOutcome::kCancelled;
                else if (impl.strFailure == "an empty body")
                    o.eKind = EHttpOutcome::kEmptyBody;
                else if (impl.nHttpStatus != 0 && impl.nHttpStatus != 200)
                    o.eKind = EHttpOutcome::kHttpStatus;
                else
                    o.eKind = EHttpOutcome::kOther;
                CopyField(o.szDetail, sizeof o.szDetail, impl.strFailure);
            }
        }
    } outcomeOnExit{impl, started, {}};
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
    impl.bHeadersComplete = false;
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
    if (nUrl != std::string_view::npos)
        outcomeOnExit.strWhere = OutcomeWhere({pParam->szUrl, nUrl});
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
    // A headers-only request reads no body by design: reached, it has not failed.
    if (bAnswered && impl.nCompletionStatus == 1 && impl.body.Size() == 0 && !impl.bHeadersOnly)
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
        curl_multi_wakeup(m_pImpl->pMulti->pMulti);
    }
}

const char* CHttpClient::GetLastFailure() const { return m_pImpl->strFailure.c_str(); }

const tagHttpOutcome& CHttpClient::GetLastOutcome() const { return m_pImpl->outcome; }

void CHttpClient::CancelAllRequests() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_bAllCancelled.store(true);
    for (CHttpClient* p = g_pFirstClient; p; p = p->m_pImpl->pNextClient) p->CancelRequest();
}

void CHttpClient::CloseIdleConnections() { Connections().CloseKept(); }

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
