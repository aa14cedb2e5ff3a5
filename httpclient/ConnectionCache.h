// The process's cache of open connections, for the HTTP client's requests.
//
// A request takes a multi handle for its transfer and gives it back at its end, so the
// connection that one client's request was answered on serves the next request of any client to
// the same origin through the same proxy record: the "/acl" request after a "/nas" reuses its
// connection instead of opening one (a round trip less). libcurl's own shared connection cache
// (CURL_LOCK_DATA_CONNECT) is not safe between concurrent threads, and the clients run on
// several; handing whole multi handles from one thread to the next, each used by one thread at
// a time, keeps libcurl's rules.
//
// What is kept: a multi handle whose last request gave a usable answer and left a connection
// open, under the key of that request (origin and proxy identity), at most nMaxKept of them,
// each for at most maxKept (CHttpClient::kMaxKeptConnections, kKeptConnectionMs); a multi handle
// without connections (a new one costs a socket pair and four system calls), at most kMaxIdle. A
// multi handle whose request failed or was cancelled is closed with its connections: they are never
// used again.
//
// Why the idle bound is short: what a kept connection gains is within one log-in ("/acl" right
// after "/nas", "/acl" after a bind's "/sub"), while every second it waits is a second in which
// the server may close it just as a request goes out. Servers close idle connections after 5 s
// and more (the reference service, Apache, Node); 2 s stays below them.
//
// Keys hold no secret: a proxy record is named by its identity (ProxyIdentity), a number that
// stands for its whole content, password included.
//
// Threads: every function may be called from any thread at once; a multi handle taken is the
// taker's alone until it is given back.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::httpclient {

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

    void Opened(curl_socket_t nSocket);
    void Closed(curl_socket_t nSocket);
    // Whether its connections may serve a request: nothing has arrived on them and none was
    // closed by its peer since the last answer was read. A byte that arrives while a
    // connection is idle belongs to no request (an answer sent before its request, a peer's
    // close): the connection is not used again.
    bool Quiet() const;

    // libcurl's socket callbacks for the connections of the multi handle that pUser is:
    // they count its sockets, so that the cache knows which hold one.
    static curl_socket_t OnOpenSocket(void* pUser, curlsocktype purpose, curl_sockaddr* pAddress);
    static int OnCloseSocket(void* pUser, curl_socket_t nSocket);
};

// What a kept connection is kept under: the origin as written (scheme in small letters, then
// host, port and user part; different credentials in the URL never share a connection) and the
// identity of the proxy record.
struct tagConnectionKey {
    std::string strOrigin;
    std::uint64_t nProxy = 0;

    bool operator==(const tagConnectionKey&) const = default;
};

// The key of a request to strUrl through the proxy of identity nProxy.
tagConnectionKey ConnectionKeyOf(std::string_view strUrl, std::uint64_t nProxy);

// The identity of a proxy record's content: the same number for records equal in type, host,
// port, user and password, another for any other record; 0 for every record that names no
// proxy (a type other than HTTP and SOCKS5). The numbers of the last kRememberedProxies records
// are remembered (their passwords held as secrets, wiped when forgotten); a record forgotten and
// seen again gets a new number, which costs at most a kept connection.
struct tagProxyFields {
    int nType = 0;
    std::string_view strHost;
    std::uint16_t nPort = 0;
    std::string_view strUser;
    std::string_view strPassword;
};
inline constexpr std::size_t kRememberedProxies = 16;
std::uint64_t ProxyIdentity(const tagProxyFields& proxy);

class CConnectionCache {
  public:
    static constexpr std::size_t kMaxIdle = 4;

    // nMaxKept kept connections at most, each for at most maxKept.
    CConnectionCache(std::size_t nMaxKept, std::chrono::milliseconds maxKept);
    ~CConnectionCache();
    CConnectionCache(const CConnectionCache&) = delete;
    CConnectionCache& operator=(const CConnectionCache&) = delete;

    // A multi handle for a request under key: with bKeptAllowed, one that holds a quiet
    // connection kept under that key; else one without connections, else a new one; null when
    // curl can't make one. A kept one that is no longer quiet is closed on the way.
    tagMulti* Take(const tagConnectionKey& key, bool bKeptAllowed);

    // pMulti has no easy handle attached. bReusable: its request gave a usable answer, so a
    // connection it holds may serve the next request under key.
    void Give(tagMulti* pMulti, tagConnectionKey key, bool bReusable);

    // Closes every kept connection.
    void CloseKept();

    // How many multi handles with a connection are kept now (for tests).
    std::size_t KeptCount();

  private:
    using Clock = std::chrono::steady_clock;
    struct tagKept {
        tagConnectionKey key;
        tagMulti* pMulti;
        Clock::time_point given;
    };

    // Under m_mutex: moves the kept multi handles that have waited too long to *pExpired.
    void TakeExpired(std::vector<tagMulti*>* pExpired);

    const std::size_t m_nMaxKept;
    const std::chrono::milliseconds m_maxKept;
    std::mutex m_mutex;
    bool m_bClosed = false;
    std::vector<tagKept> m_vecKept;  // oldest first
    tagMulti* m_arrIdle[kMaxIdle] = {};
    std::size_t m_nIdle = 0;
};

// A new multi handle (keeping at most one connection), null when curl can't make one; closed,
// with its connections, by CloseMulti.
tagMulti* NewMulti();
void CloseMulti(tagMulti* pMulti);

}  // namespace vanto::httpclient
