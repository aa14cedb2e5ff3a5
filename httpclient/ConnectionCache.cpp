#include "httpclient/ConnectionCache.h"

#include <algorithm>
#include <atomic>

#include "httpclient/SocketCalls.h"
#include "platform/Secret.h"

namespace vanto::httpclient {

void tagMulti::Opened(curl_socket_t nSocket) {
    if (nOpenSockets < kTracked)
        arrSockets[nOpenSockets] = nSocket;
    else
        bUntracked = true;
    ++nOpenSockets;
    ++nOpened;
}

void tagMulti::Closed(curl_socket_t nSocket) {
    const int nTracked = std::min(nOpenSockets, kTracked);
    for (int i = 0; i < nTracked; ++i) {
        if (arrSockets[i] != nSocket) continue;
        arrSockets[i] = arrSockets[nTracked - 1];
        break;
    }
    --nOpenSockets;
    if (nOpenSockets == 0) bUntracked = false;
}

bool tagMulti::Quiet() const {
    if (bUntracked) return false;
    for (int i = 0; i < nOpenSockets; ++i)
        if (!IsQuiet(arrSockets[i])) return false;
    return true;
}

// The socket calls are the platform's; Winsock's differ.
curl_socket_t tagMulti::OnOpenSocket(void* pUser, curlsocktype /*purpose*/,
                                     curl_sockaddr* pAddress) {
    const curl_socket_t nSocket = OpenSocket(*pAddress);
    if (nSocket != CURL_SOCKET_BAD) static_cast<tagMulti*>(pUser)->Opened(nSocket);
    return nSocket;
}

int tagMulti::OnCloseSocket(void* pUser, curl_socket_t nSocket) {
    static_cast<tagMulti*>(pUser)->Closed(nSocket);
    return CloseSocket(nSocket);
}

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

tagConnectionKey ConnectionKeyOf(std::string_view strUrl, std::uint64_t nProxy) {
    tagConnectionKey key;
    key.nProxy = nProxy;
    const size_t nScheme = strUrl.find("://");
    if (nScheme == std::string_view::npos) return key;
    key.strOrigin.reserve(strUrl.size());
    for (const char c : strUrl.substr(0, nScheme))
        key.strOrigin += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const size_t nEnd = strUrl.find_first_of("/?#", nScheme + 3);
    key.strOrigin += strUrl.substr(
        nScheme, nEnd == std::string_view::npos ? std::string_view::npos : nEnd - nScheme);
    return key;
}

namespace {

// The proxy records seen last, each with its number; the most recent last.
class CProxyIdentities {
  public:
    std::uint64_t Of(const tagProxyFields& proxy) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_vecSeen.begin(); it != m_vecSeen.end(); ++it) {
            if (it->nType != proxy.nType || it->nPort != proxy.nPort ||
                it->strHost != proxy.strHost || it->strUser != proxy.strUser ||
                it->password.View() != proxy.strPassword)
                continue;
            const std::uint64_t nId = it->nId;
            std::rotate(it, it + 1, m_vecSeen.end());
            return nId;
        }
        if (m_vecSeen.size() >= kRememberedProxies) m_vecSeen.erase(m_vecSeen.begin());
        m_vecSeen.push_back({proxy.nType, std::string(proxy.strHost), proxy.nPort,
                             std::string(proxy.strUser), platform::CSecret(proxy.strPassword),
                             ++m_nLast});
        return m_nLast;
    }

  private:
    struct tagSeen {
        int nType;
        std::string strHost;
        std::uint16_t nPort;
        std::string strUser;
        platform::CSecret password;
        std::uint64_t nId;
    };
    std::mutex m_mutex;
    std::vector<tagSeen> m_vecSeen;
    std::uint64_t m_nLast = 0;
};

}  // namespace

std::uint64_t ProxyIdentity(const tagProxyFields& proxy) {
    if (proxy.nType != 1 && proxy.nType != 3) return 0;
    // Never destroyed: clients may run from static destructors of other libraries.
    static CProxyIdentities* const s_pIdentities = new CProxyIdentities;
    return s_pIdentities->Of(proxy);
}

CConnectionCache::CConnectionCache(std::size_t nMaxKept, std::chrono::milliseconds maxKept)
    : m_nMaxKept(nMaxKept), m_maxKept(maxKept) {
    m_vecKept.reserve(m_nMaxKept);
}

CConnectionCache::~CConnectionCache() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bClosed = true;  // a client outliving this (a static one) closes its own
    for (tagKept& kept : m_vecKept) CloseMulti(kept.pMulti);
    m_vecKept.clear();
    for (std::size_t i = 0; i < m_nIdle; ++i) CloseMulti(m_arrIdle[i]);
    m_nIdle = 0;
}

tagMulti* CConnectionCache::Take(const tagConnectionKey& key, bool bKeptAllowed) {
    std::vector<tagMulti*> vecClosed;
    tagMulti* pTaken = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        TakeExpired(&vecClosed);
        for (std::size_t i = 0; bKeptAllowed && !pTaken && i < m_vecKept.size();) {
            if (!(m_vecKept[i].key == key)) {
                ++i;
                continue;
            }
            tagMulti* const pKept = m_vecKept[i].pMulti;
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

void CConnectionCache::Give(tagMulti* pMulti, tagConnectionKey key, bool bReusable) {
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
        } else if (!bReusable || m_nMaxKept == 0) {
            vecClosed.push_back(pMulti);
        } else {
            if (m_vecKept.size() >= m_nMaxKept) {
                vecClosed.push_back(m_vecKept.front().pMulti);
                m_vecKept.erase(m_vecKept.begin());
            }
            m_vecKept.push_back({std::move(key), pMulti, Clock::now()});
        }
    }
    for (tagMulti* p : vecClosed) CloseMulti(p);
}

void CConnectionCache::CloseKept() {
    std::vector<tagMulti*> vecClosed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (tagKept& kept : m_vecKept) vecClosed.push_back(kept.pMulti);
        m_vecKept.clear();
    }
    for (tagMulti* p : vecClosed) CloseMulti(p);
}

std::size_t CConnectionCache::KeptCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecKept.size();
}

void CConnectionCache::TakeExpired(std::vector<tagMulti*>* pExpired) {
    const Clock::time_point now = Clock::now();
    for (auto it = m_vecKept.begin(); it != m_vecKept.end();) {
        if (now - it->given < m_maxKept) {
            ++it;
            continue;
        }
        pExpired->push_back(it->pMulti);
        it = m_vecKept.erase(it);
    }
}

}  // namespace vanto::httpclient
