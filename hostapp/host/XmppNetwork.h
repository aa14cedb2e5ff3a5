// "net_network" for real: a network module that performs the XMPP log-in the plug-in hands
// over, with libstrophe, and reports the outcome through the host core's event manager.
//
// What it does with the hand-over:
//   - SetServerInfo: copies the server (szSrvHost, nSrvPort) and the proxy choice. The proxy
//     password is kept apart, only for the tunnel, and never given out again.
//   - StartLogin: copies the texts, builds the XMPP address (XmppAddress.h) and starts one
//     session on a thread of its own, which connects to exactly the server it was given.
//   - Outcome, as events raised with CEventManager: 101 with 4 once logged in; 101 with 6 when
//     the log-in failed (refused, no answer within the log-in limit, TLS impossible, no tunnel
//     through the proxy, an address that can't be formed); 100 after every Disconnect, and
//     when the server ends a session that was logged in.
//
// Security: unless tagXmppOptions::bAllowPlaintext is set, TLS is mandatory and the server's
// certificate is verified, so a password never travels in the clear. The "TlsOnly" setting
// (httpclient/TlsOnly.h), read at every StartLogin, makes TLS mandatory whatever
// bAllowPlaintext says. With the host's proxy in
// use (bUseProxy), the session goes through a tunnel that the module opens itself
// (ProxyTunnel.h: HTTP CONNECT for type 1, SOCKS5 for type 2), never around the proxy; a
// tunnel that can't be opened fails the log-in with its reason.
//
// Threads: every INetwork operation may be called from any thread; they are serialised. The
// session runs on its own thread, which is joined by Disconnect, by a later StartLogin once it
// has ended by itself, and by the destructor: when the destructor returns, no thread of this
// module runs and no event of it will be raised. Outcomes of a session (101 with 4 or 6, and
// 100 when the server ends it) are raised with RaiseEventAsync: always queued, so the session
// thread never waits inside a handler, and a refusal in StartLogin never reaches the plug-in's
// worker inside its own call. Disconnect raises its 100 with RaiseEvent, as the recording
// module does. Disconnect called from inside a delivery on the session thread does not wait
// for that thread (it would wait for itself); the join happens later.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vanto/EventManager.h>
#include <vanto/IAppCore.h>

#include "platform/Secret.h"

namespace vanto::host {

struct tagXmppOptions {
    // Put after a user name without "@" ("XmppDomain"); empty: the server host given.
    std::string strDomain;
    // Allow a connection without TLS ("XmppAllowPlaintext"): for a loopback demo server only.
    // Ignored while the settings say "TlsOnly": true.
    bool bAllowPlaintext = false;
    // From StartLogin until logged in; a session that isn't logged in by then fails.
    std::chrono::milliseconds loginTimeout{30000};
    // How long a closing session may take to say goodbye before it is dropped.
    std::chrono::milliseconds closeTimeout{2000};
    // Receives one readable line per step (connecting, logged in, failed and why, closed), on
    // the thread of the call or of the session. Never holds a password.
    std::function<void(const std::string& strLine)> fnStatus;
};

class CXmppNetwork final : public INetwork {
  public:
    CXmppNetwork(CEventManager& events, tagXmppOptions options);
    ~CXmppNetwork();
    CXmppNetwork(const CXmppNetwork&) = delete;
    CXmppNetwork& operator=(const CXmppNetwork&) = delete;

    // 0 when no session runs (a log-in may be handed over); 1 while one connects; 2 while one
    // is logged in.
    int GetState() override;
    // Forgets the server and the P2P list set last; a running session goes on. 0.
    int Reset() override;
    // Copies the record. 0, -1 for null.
    int SetServerInfo(const tagNetServerInfo* pInfo) override;
    // Copies the list. 0, -1 for null.
    int SetP2PServers(const std::vector<std::string>* pList) override;
    // The record set last, without the proxy password. 0, -1 for null.
    int GetServerInfo(tagNetServerInfo* pInfo) override;
    // 0 when a session was started (its outcome follows as 101 with 4 or 6). -1 when a session
    // runs already (nothing is raised: that session reports), or when the log-in is refused at
    // once (101 with 6 follows, queued).
    int StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                   const char16_t* pszResource, int nLoginParam) override;
    // Ends a running session (a goodbye, bounded by closeTimeout) and joins it; then raises
    // 100. 0.
    int Disconnect() override;

    // The P2P list set last (the module keeps it for the host; XMPP doesn't use it).
    std::vector<std::string> P2PServers() const;

  private:
    struct tagSession;
    friend struct tagSessionAccess;

    void Status(const std::string& strLine);
    void RefuseLogin(const std::string& strWhy);
    void RunSession(const std::shared_ptr<tagSession>& pSession);
    // Joins a session thread that has ended by itself. Caller holds m_controlMutex.
    void ReapEnded();
    // Stops and joins the session thread (unless called on it). Caller holds m_controlMutex.
    void StopSession();

    CEventManager& m_events;
    const tagXmppOptions m_options;

    // Serialises the operations that start and stop sessions; never taken by the session.
    std::mutex m_controlMutex;
    // Guards the fields below; the session thread takes it briefly to publish its state.
    mutable std::mutex m_stateMutex;
    bool m_bHaveServer = false;
    tagNetServerInfo m_info{};  // szProxyPassword always zero
    vanto::platform::CSecret
        m_strProxyPassword;  // for the tunnel only; wiped on Reset and at the end
    std::vector<std::string> m_vecP2p;
    std::shared_ptr<tagSession> m_pSession;  // the running or last session
    std::thread m_thread;
};

}  // namespace vanto::host
