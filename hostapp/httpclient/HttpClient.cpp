// CHttpClient over libcurl's multi interface.
//
// Why the multi interface: a request must be endable from another thread within a few
// milliseconds wherever it stands (resolving, connecting, waiting for a stalled peer). The
// easy interface offers only a progress callback, which fires about once a second while a
// peer is silent; curl_multi_poll + curl_multi_wakeup wakes the requesting thread at once.
//
// Lifetimes: the multi handle lives as long as the client, so CancelRequest can always wake
// it; the easy handle lives for one Request. The lifecycle state (idle / prepared / running,
// cancelled) is guarded by m_mutex; CancelRequest touches nothing else. All other members
// belong to the one thread that uses the client.
//
// The library never logs or prints: URLs may carry enciphered request data.
#include "httpclient/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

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

// The proxy host goes into a proxy URL that we compose; only characters that can't change
// what that URL names (no scheme, user part, path or query) are accepted. ':' is allowed for
// IPv6 literals, which are then put in brackets.
bool IsPlainProxyHost(std::string_view strHost) {
    if (strHost.empty()) return false;
    for (char c : strHost) {
        const bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':' ||
                         c == '[' || c == ']';
        if (!bOk) return false;
    }
    return true;
}

std::string ProxyUrl(std::string_view strScheme, std::string_view strHost) {
    std::string strUrl(strScheme);
    strUrl += "://";
    const bool bBareIpv6 = strHost.find(':') != std::string_view::npos && strHost.front() != '[';
    if (bBareIpv6) strUrl += '[';
    strUrl += strHost;
    if (bBareIpv6) strUrl += ']';
    return strUrl;
}

}  // namespace

struct CHttpClient::tagImpl {
    enum class EState { kIdle, kPrepared, kRunning };

    // Guarded by mutex: what CancelRequest may look at and change.
    std::mutex mutex;
    EState eState = EState::kIdle;
    bool bCancelled = false;

    // Created with the client and kept for its whole life, so a cancel can always wake it.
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
    int nCompletionStatus = 0;
    long nHttpStatus = 0;
    bool bHeadersOnly = false;
    long nHeaderStatus = 0;     // the status line last seen, headers-only mode
    bool bAnswerBegun = false;  // a final response's headers are complete, headers-only mode

    // The easy handle is kept from request to request: creating and configuring one is most of
    // a loopback request's own cost. Reconfigured from scratch only when what it was
    // configured with changes; otherwise only the URL is set anew.
    CEasyPtr pEasy;
    bool bConfigured = false;
    tagHttpClientProxyInfo configuredProxy{};
    int nConfiguredConnectMs = 0;
    int nConfiguredRequestMs = 0;
    bool bConfiguredHeadersOnly = false;

    tagImpl() {
        proxy.nPort = 808;
        pMulti = curl_multi_init();
    }
    ~tagImpl() {
        pEasy.reset();  // detached after every transfer; released before the multi handle
        if (pMulti) curl_multi_cleanup(pMulti);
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
        return nBytes;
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
        if (bOk) bOk = ConfigureProxy(pEasy);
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
        if (!IsPlainProxyHost(strHost)) return false;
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

    // Runs one prepared request to its end; true when a response arrived.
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

    [[nodiscard]] bool Transfer(const char* szUrl) {
        if (!pMulti) return false;
        if (!Prepare(szUrl)) return false;
        CMultiAttachment attachment(pMulti, pEasy.get());
        if (!attachment.Attached()) return false;

        CURLcode eResult = CURLE_OK;
        bool bDone = false;
        while (!bDone) {
            if (Cancelled()) return false;
            int nRunning = 0;
            if (curl_multi_perform(pMulti, &nRunning) != CURLM_OK) return false;
            int nQueued = 0;
            while (CURLMsg* pMsg = curl_multi_info_read(pMulti, &nQueued)) {
                if (pMsg->msg == CURLMSG_DONE && pMsg->easy_handle == pEasy.get()) {
                    eResult = pMsg->data.result;
                    bDone = true;
                }
            }
            if (bDone || nRunning == 0) break;
            if (curl_multi_poll(pMulti, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK)
                return false;
        }
        if (!bDone) return false;
        if (bHeadersOnly && bAnswerBegun) {
            // Ended on purpose once the answer had begun: that is the answer.
            nHttpStatus = nHeaderStatus;
            nCompletionStatus = (nHeaderStatus >= 200 && nHeaderStatus <= 299) ? 1 : 0;
            return true;
        }
        if (eResult != CURLE_OK) return false;
        long nStatus = 0;
        curl_easy_getinfo(pEasy.get(), CURLINFO_RESPONSE_CODE, &nStatus);
        nHttpStatus = nStatus;
        nCompletionStatus = (nStatus >= 200 && nStatus <= 299) ? 1 : 0;
        return nStatus != 0;
    }
};

CHttpClient::CHttpClient() {
    GlobalInitOnce();
    m_pImpl = std::make_unique<tagImpl>();
}

CHttpClient::~CHttpClient() = default;

void CHttpClient::SetProxyInfo(const tagHttpClientProxyInfo& info) { m_pImpl->proxy = info; }

int CHttpClient::SetTransferParam(int nCode, void* pParam) {
    if (nCode != 0 || !pParam) return -1;
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    if (m_pImpl->eState == tagImpl::EState::kRunning) return -1;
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
    impl.nCompletionStatus = 0;
    impl.nHttpStatus = 0;
    impl.nHeaderStatus = 0;
    impl.bAnswerBegun = false;

    tagHttpTransferParam* pParam = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if (impl.eState != tagImpl::EState::kPrepared) return -1;
        pParam = impl.pParam;
        if (impl.bCancelled) {
            impl.eState = tagImpl::EState::kIdle;
            impl.bCancelled = false;
            impl.pParam = nullptr;
            return -1;
        }
        impl.eState = tagImpl::EState::kRunning;
    }

    bool bAnswered = false;
    try {
        const size_t nUrl = FieldLength(pParam->szUrl, sizeof pParam->szUrl);
        const bool bUsable = pParam->nKind == 0 && nUrl != std::string_view::npos && nUrl > 0 &&
                             HasHttpScheme(std::string_view(pParam->szUrl, nUrl));
        if (bUsable) bAnswered = impl.Transfer(pParam->szUrl);
    } catch (...) {
        // Only allocation can throw here; it ends the request as a failure.
        bAnswered = false;
    }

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
