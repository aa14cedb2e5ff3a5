#include "ProxyTunnel.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "httpclient/UrlHost.h"

namespace vanto::host {

namespace {

// Longest wait between two looks at the stop flag during the handshake, in milliseconds.
constexpr int kSliceMs = 50;

// Binds to port 0, so the kernel picks a free port and getsockname reads back which one. On
// success the caller owns the descriptor; on failure it is closed here and *pnPort stays as it
// was.
int ListenLoopback(int* pnPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        close(fd);
        return -1;
    }
    *pnPort = ntohs(addr.sin_port);
    return fd;
}

// Compares the fields one by one, because sockaddr_in also has padding that says nothing about the
// address.
bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Writes all of it; false when the peer is gone or stays full for seconds.
bool SendAll(int fd, const char* pData, size_t nSize) {
    // send may take only part of the data: of 16384 bytes it may accept 10000, and the next round
    // sends the other 6384 from the advanced pointer.
    while (nSize > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // by default end the whole process.
        const ssize_t n = send(fd, pData, nSize, MSG_NOSIGNAL);
        if (n > 0) {
            pData += n;
            nSize -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The sockets are non-blocking, so a full send buffer shows up as EAGAIN. Each wait
            // gives the peer up to 10 seconds to make room.
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 10000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Copies what is there from one side to the other; false at the end of either.
bool Pump(int fdFrom, int fdTo) {
    // One call moves at most one buffer; anything left keeps the socket readable, so the next poll
    // in Relay returns at once and both directions get their turn.
    char buf[16384];
    const ssize_t n = recv(fdFrom, buf, sizeof buf, 0);
    // Nothing to read just now is not an end. Only 0 (the peer closed) or another error ends the
    // relay.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    return SendAll(fdTo, buf, static_cast<size_t>(n));
}

}  // namespace

std::string CProxyTunnel::Describe(int nProxyType, const std::string& strHost, int nPort) {
    return std::string(nProxyType == 1 ? "HTTP" : "SOCKS5") + " proxy " + strHost + ":" +
           std::to_string(nPort);
}

CProxyTunnel::CProxyTunnel() {
    static std::once_flag s_once;
    // Once per process and never undone, as the HTTP client library does.
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The order matters: wake, join, close, then libcurl. Relay uses the listener and the tunnel's
// socket until it returns, so nothing may be closed before the join.
CProxyTunnel::~CProxyTunnel() {
    if (m_arrWake[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] const ssize_t n = write(m_arrWake[1], &c, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_nListenFd, m_arrWake[0], m_arrWake[1]}) {
        if (fd >= 0) close(fd);
    }
    // Closes the tunnel's socket, which libcurl owns.
    if (m_pMulti && m_pEasy)
        curl_multi_remove_handle(static_cast<CURLM*>(m_pMulti), static_cast<CURL*>(m_pEasy));
    // After a failed option setup there is an easy handle but no multi handle, so each is tested
    // by itself.
    if (m_pEasy) curl_easy_cleanup(static_cast<CURL*>(m_pEasy));
    if (m_pMulti) curl_multi_cleanup(static_cast<CURLM*>(m_pMulti));
}

bool CProxyTunnel::Open(tagTunnelTarget& target, std::chrono::steady_clock::time_point deadline,
                        const std::atomic<bool>& bStop, std::string* pError) {
    struct tagWipe {
        tagTunnelTarget& t;
        ~tagWipe() { t.strProxyPassword.Clear(); }
    } wipe{target};
    const std::string strProxy =
        Describe(target.nProxyType, target.strProxyHost, target.nProxyPort);
    auto fail = [&](const std::string& strWhy) {
        if (pError)
            *pError = "no tunnel through the " + strProxy + " to " + target.strHost + ":" +
                      std::to_string(target.nPort) + ": " + strWhy;
        return false;
    };
    const char* pszScheme = target.nProxyType == 1                               ? "http"
                            : (target.nProxyType == 2 || target.nProxyType == 3) ? "socks5h"
                                                                                 : nullptr;
    if (!pszScheme) return fail("a proxy type this module does not know");
    if (!vanto::http::IsPlainHost(target.strProxyHost))
        return fail("the proxy host is not a plain host name");
    if (!vanto::http::IsPlainHost(target.strHost))
        return fail("the server host is not a plain host name");
    if (target.nProxyPort <= 0 || target.nProxyPort > 65535) return fail("no usable proxy port");

    CURL* pEasy = curl_easy_init();
    CURLM* pMulti = curl_multi_init();
    if (!pEasy || !pMulti) {
        if (pEasy) curl_easy_cleanup(pEasy);
        if (pMulti) curl_multi_cleanup(pMulti);
        return fail("libcurl could not be set up");
    }
    m_pEasy = pEasy;
    char szError[CURL_ERROR_SIZE] = {};
    const std::string strUrl =
        "http://" + vanto::http::UrlHost(target.strHost) + ":" + std::to_string(target.nPort) + "/";
    const std::string strProxyUrl = std::string(pszScheme) + "://" +
                                    vanto::http::UrlHost(target.strProxyHost) + ":" +
                                    std::to_string(target.nProxyPort);
    const auto nLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    bool bOk = nLeftMs > 0;
    auto set = [&bOk](CURLcode code) { bOk = bOk && code == CURLE_OK; };
    set(curl_easy_setopt(pEasy, CURLOPT_URL, strUrl.c_str()));
    set(curl_easy_setopt(pEasy, CURLOPT_CONNECT_ONLY, 1L));
    set(curl_easy_setopt(pEasy, CURLOPT_PROXY, strProxyUrl.c_str()));
    if (target.nProxyType == 1) set(curl_easy_setopt(pEasy, CURLOPT_HTTPPROXYTUNNEL, 1L));
    set(curl_easy_setopt(pEasy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(pEasy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(nLeftMs)));
    set(curl_easy_setopt(pEasy, CURLOPT_ERRORBUFFER, szError));
    if (!target.strProxyUser.empty()) {
        // Separate options: a ':' or '@' in the user name or password stays data.
        set(curl_easy_setopt(pEasy, CURLOPT_PROXYUSERNAME, target.strProxyUser.c_str()));
        set(curl_easy_setopt(pEasy, CURLOPT_PROXYPASSWORD, target.strProxyPassword.CStr()));
        if (target.nProxyType == 1)
            set(curl_easy_setopt(pEasy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)));
    }
    if (!bOk) {
        curl_multi_cleanup(pMulti);
        return fail(nLeftMs > 0 ? "libcurl could not be set up" : "no time left");
    }

    // The multi interface, so that a stop ends the handshake within a slice.
    CURLcode eResult = CURLE_OK;
    bool bDone = false;
    bool bStopped = false;
    curl_multi_add_handle(pMulti, pEasy);
    while (!bDone) {
        if (bStop.load()) {
            bStopped = true;
            break;
        }
        int nRunning = 0;
        if (curl_multi_perform(pMulti, &nRunning) != CURLM_OK) break;
        int nQueued = 0;
        while (CURLMsg* pMsg = curl_multi_info_read(pMulti, &nQueued)) {
            if (pMsg->msg == CURLMSG_DONE && pMsg->easy_handle == pEasy) {
                eResult = pMsg->data.result;
                bDone = true;
            }
        }
        if (bDone || nRunning == 0) break;
        curl_multi_poll(pMulti, nullptr, 0, kSliceMs, nullptr);
    }
    // The connection lives in the multi handle's pool: both stay until the tunnel ends.
    m_pMulti = pMulti;
    if (bStopped) return fail("stopped");
    if (!bDone) return fail("libcurl ended the handshake without a result");
    if (eResult != CURLE_OK) {
        long nProxyStatus = 0;
        curl_easy_getinfo(pEasy, CURLINFO_HTTP_CONNECTCODE, &nProxyStatus);
        // 407 is the standard answer; tinyproxy gives 401.
        if (nProxyStatus == 407 || nProxyStatus == 401)
            return fail("the proxy refused the credentials (HTTP " + std::to_string(nProxyStatus) +
                        ")");
        if (nProxyStatus != 0)
            return fail("the proxy answered CONNECT with HTTP " + std::to_string(nProxyStatus));
        if (eResult == CURLE_OPERATION_TIMEDOUT) return fail("no tunnel in time");
        std::string strWhy = curl_easy_strerror(eResult);
        if (szError[0] != '\0') strWhy += std::string(" (") + szError + ")";
        return fail(strWhy);
    }
    curl_socket_t fdTunnel = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(pEasy, CURLINFO_ACTIVESOCKET, &fdTunnel) != CURLE_OK ||
        fdTunnel == CURL_SOCKET_BAD)
        return fail("libcurl gave no socket");
    m_nTunnelFd = fdTunnel;
    fcntl(m_nTunnelFd, F_SETFL, fcntl(m_nTunnelFd, F_GETFL) | O_NONBLOCK);

    m_nListenFd = ListenLoopback(&m_nListenPort);
    if (m_nListenFd < 0) return fail(std::string("no loopback listener: ") + std::strerror(errno));
    if (pipe2(m_arrWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_arrWake[0] = m_arrWake[1] = -1;
        return fail("no wake pipe");
    }
    try {
        m_thread = std::thread([this] { Relay(); });
    } catch (...) {
        return fail("no thread for the relay");
    }
    return true;
}

void CProxyTunnel::Relay() {
    int fdClient = -1;
    // First the client's connection, then the copying, until either side ends or the owner
    // wakes the relay to stop.
    for (;;) {
        // poll skips an entry whose descriptor is -1. Until a client is accepted, the tunnel is
        // therefore not watched, and early data from the server waits in the socket's buffer.
        pollfd fds[3] = {{m_arrWake[0], POLLIN, 0},
                         {fdClient >= 0 ? fdClient : m_nListenFd, POLLIN, 0},
                         {fdClient >= 0 ? m_nTunnelFd : -1, POLLIN, 0}};
        const int nReady = poll(fds, 3, -1);
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady < 0 || fds[0].revents) break;
        if (fdClient < 0) {
            if (!(fds[1].revents & POLLIN)) continue;
            sockaddr_in peer{};
            socklen_t nLen = sizeof peer;
            const int fd = accept4(m_nListenFd, reinterpret_cast<sockaddr*>(&peer), &nLen,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            sockaddr_in own{};
            socklen_t nOwnLen = sizeof own;
            const int fdOwn = m_nClientFd.load();
            if (fdOwn < 0 || getsockname(fdOwn, reinterpret_cast<sockaddr*>(&own), &nOwnLen) != 0 ||
                !SameEndpoint(peer, own)) {
                close(fd);  // not the client's socket
                continue;
            }
            fdClient = fd;
            close(m_nListenFd);  // one connection only
            // Tells the destructor that the listener is already closed, so it does not close a
            // number that may have been reused.
            m_nListenFd = -1;
            continue;
        }
        // A hang-up can arrive with data still unread, so it also leads to Pump: recv hands out
        // the rest first and reports the end afterwards.
        const short nEnd = POLLERR | POLLHUP | POLLNVAL;
        if ((fds[1].revents & (POLLIN | nEnd)) && !Pump(fdClient, m_nTunnelFd)) break;
        if ((fds[2].revents & (POLLIN | nEnd)) && !Pump(m_nTunnelFd, fdClient)) break;
    }
    if (fdClient >= 0) {
        shutdown(fdClient, SHUT_RDWR);
        close(fdClient);
    }
    // Only shut down, not closed: the descriptor belongs to libcurl, which closes it in the
    // destructor.
    if (m_nTunnelFd >= 0) shutdown(m_nTunnelFd, SHUT_RDWR);
}

}  // namespace vanto::host
