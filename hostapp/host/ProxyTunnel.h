// A TCP tunnel through the host's proxy to one XMPP server, for a client library that can only
// dial a host and port itself (libstrophe).
//
// Open asks the proxy for the tunnel with libcurl (CURLOPT_CONNECT_ONLY): HTTP CONNECT for an
// HTTP proxy, the SOCKS5 handshake for a SOCKS5 proxy, each with the proxy's credentials when
// they are given; the target's name is handed to the proxy, never resolved here. Then the
// tunnel listens on an ephemeral port of 127.0.0.1 and relays, on a thread of its own, between
// the one connection it accepts there and the tunnel. The stream itself (XMPP, STARTTLS and
// the server's certificate check included) runs end to end between the client and the server:
// the relay only copies bytes.
//
// Only the client's own socket is accepted: SetClientSocket names it, and a connection from
// any other local socket is closed at once, so no other local process can borrow the tunnel.
//
// Threads: Open, ListenPort, SetClientSocket and the destructor on the owner's thread. The
// destructor ends and joins the relay and closes every socket; the relay also ends by itself
// when either side closes.
//
// The proxy password is used for the handshake and wiped; it is never logged or kept.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Secret.h"

namespace vanto::host {

struct tagTunnelTarget {
    int nProxyType = 0;  // 1 HTTP (CONNECT); 2 SOCKS5 (3, the HTTP client's code for it, too)
    std::string strProxyHost;
    int nProxyPort = 0;
    std::string strProxyUser;                   // empty: no proxy authentication
    vanto::platform::CSecret strProxyPassword;  // wiped by Open
    std::string strHost;                        // the XMPP server, as the proxy is to reach it
    int nPort = 0;
};

class CProxyTunnel {
  public:
    CProxyTunnel();
    ~CProxyTunnel();
    CProxyTunnel(const CProxyTunnel&) = delete;
    CProxyTunnel& operator=(const CProxyTunnel&) = delete;

    // Opens the tunnel and starts listening and relaying. Blocks until the proxy has answered,
    // the deadline passes or bStop is set. false with a readable reason (never a password).
    [[nodiscard]] bool Open(tagTunnelTarget& target, std::chrono::steady_clock::time_point deadline,
                            const std::atomic<bool>& bStop, std::string* pError);
    // The loopback port to connect to, once Open succeeded.
    int ListenPort() const { return m_nListenPort; }
    // The client's socket, as soon as it exists (before it connects).
    void SetClientSocket(int fd) { m_nClientFd.store(fd); }

    // "HTTP proxy 127.0.0.1:3128", for status lines.
    static std::string Describe(int nProxyType, const std::string& strHost, int nPort);

  private:
    void Relay();

    void* m_pEasy = nullptr;   // CURL*
    void* m_pMulti = nullptr;  // CURLM*, whose connection pool holds the tunnel's socket
    int m_nTunnelFd = -1;
    int m_nListenFd = -1;
    int m_nListenPort = 0;
    int m_arrWake[2] = {-1, -1};
    std::atomic<int> m_nClientFd{-1};
    std::thread m_thread;
};

}  // namespace vanto::host
