#include "XmppNetwork.h"

#include <strophe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <vanto/LumoFunction.h>
#include <vanto/Utf8Text.h>

#include "ProxyTunnel.h"
#include "XmppAddress.h"
#include "httpclient/TlsOnly.h"
#include "httpclient/TlsTrust.h"

namespace vanto::host {

namespace {

std::string TextOf(const char16_t* psz) { return psz ? Utf8FromUtf16(psz) : std::string(); }

// A fixed field's text, read within the field even when it lacks its terminator.
std::string FieldText(const char* pField, size_t nSize) {
    return std::string(pField, strnlen(pField, nSize));
}

// The proxied session's tunnel, for libstrophe's socket callback, which has no user data of
// its own; set on the session thread around the calls that create the socket.
thread_local CProxyTunnel* t_pTunnel = nullptr;

int OnSocketCreated(xmpp_conn_t* /*pConn*/, void* pSocket) {
    if (t_pTunnel && pSocket) t_pTunnel->SetClientSocket(*static_cast<int*>(pSocket));
    return 0;
}

// libstrophe's process-wide set-up (TLS and sockets). Done once, never undone: another module
// may still be running its session while this one is destroyed.
void InitialiseLibrary() {
    static std::once_flag s_once;
    std::call_once(s_once, [] { xmpp_initialize(); });
}

struct tagStreamErrorName {
    xmpp_error_type_t eType;
    const char* pszName;
};
constexpr tagStreamErrorName kStreamErrors[] = {
    {XMPP_SE_CONFLICT, "conflict (the same address logged in elsewhere)"},
    {XMPP_SE_CONN_TIMEOUT, "connection-timeout"},
    {XMPP_SE_HOST_GONE, "host-gone"},
    {XMPP_SE_HOST_UNKNOWN, "host-unknown (the server does not serve this XMPP domain)"},
    {XMPP_SE_NOT_AUTHORIZED, "not-authorized"},
    {XMPP_SE_POLICY_VIOLATION, "policy-violation"},
    {XMPP_SE_SEE_OTHER_HOST, "see-other-host"},
    {XMPP_SE_SYSTEM_SHUTDOWN, "system-shutdown"},
};

std::string Seconds(std::chrono::milliseconds duration) {
    char szText[32];
    std::snprintf(szText, sizeof szText, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
    return szText;
}

std::string StreamErrorText(const xmpp_stream_error_t& error) {
    std::string strText = "the server ended the stream: ";
    const char* pszName = nullptr;
    for (const auto& entry : kStreamErrors) {
        if (entry.eType == error.type) pszName = entry.pszName;
    }
    strText += pszName ? pszName : "stream error " + std::to_string(static_cast<int>(error.type));
    if (error.text && *error.text) strText += std::string(" (") + error.text + ")";
    return strText;
}

}  // namespace

// One log-in attempt. Shared between the module and its session thread; everything the
// session needs is copied in here, so it never reads the caller's texts.
struct CXmppNetwork::tagSession {
    CXmppNetwork* pOwner = nullptr;
    std::string strJid;
    std::string strDomain;                 // the address's, which the certificate must name
    vanto::platform::CSecret strPassword;  // handed to libstrophe, then wiped
    std::string strHost;
    unsigned short nPort = 0;
    bool bProxy = false;
    tagTunnelTarget proxy;  // when bProxy; its password wiped once the tunnel is open
    bool bPlaintext = false;
    std::chrono::steady_clock::time_point deadline;

    std::atomic<bool> bStop{false};        // Disconnect or destruction asked it to end
    std::atomic<bool> bEndClaimed{false};  // whoever sets it first reports the session's end
    std::atomic<int> nState{1};            // 1 connecting, 2 logged in, 0 ended

    // Session thread only.
    bool bConnected = false;
    bool bEnded = false;
    std::string strReason;  // the first cause of failure seen
};

// libstrophe's callbacks reach the session through this, on the session thread.
struct tagSessionAccess {
    // The session whose certificate is checked, for libstrophe's certificate-failure
    // callback, which has no user data; set on the session thread around the run loop.
    static thread_local CXmppNetwork::tagSession* t_pCertSession;

    // libstrophe asks here whether to go on with a certificate that failed OpenSSL's check
    // (against the trust store, for the XMPP domain). It never does: the callback is there
    // only to keep the cause, which libstrophe would otherwise report as a missing callback.
    static int OnCertificateFailed(const xmpp_tlscert_t* pCert, const char* pszError) {
        CXmppNetwork::tagSession* pSession = t_pCertSession;
        if (!pSession || !pSession->strReason.empty()) return 0;
        try {
            const auto Field = [pCert](xmpp_cert_element_t eField) {
                const char* psz = pCert ? xmpp_tlscert_get_string(pCert, eField) : nullptr;
                return std::string(psz && *psz ? psz : "?");
            };
            pSession->strReason =
                "the server's certificate for " + pSession->strDomain + " was not accepted: " +
                (pszError && *pszError ? pszError : "it failed verification") + " (subject " +
                Field(XMPP_CERT_SUBJECT) + ", issuer " + Field(XMPP_CERT_ISSUER) + ")";
        } catch (...) {
        }
        return 0;
    }

    static void OnLog(void* pUser, xmpp_log_level_t eLevel, const char* pszArea,
                      const char* pszMessage) {
        auto* pSession = static_cast<CXmppNetwork::tagSession*>(pUser);
        if (!pSession || !pszMessage || !pSession->strReason.empty()) return;
        // Only these are looked at: debug lines carry the stanzas (and with them the
        // authentication exchange), so nothing else of them is kept or shown.
        constexpr std::string_view kConnectFailed = "connection failed, error ";
        const std::string_view strMessage(pszMessage);
        if (eLevel == XMPP_LEVEL_ERROR) {
            if (std::string_view(pszArea ? pszArea : "") == "auth") {
                pSession->strReason =
                    "the server did not accept the log-in (wrong user name or password, or no "
                    "authentication method both sides allow)";
            } else {
                pSession->strReason = std::string(pszArea ? pszArea : "xmpp") + ": " + pszMessage;
            }
        } else if (strMessage.substr(0, kConnectFailed.size()) == kConnectFailed) {
            const int nErrno = std::atoi(pszMessage + kConnectFailed.size());
            pSession->strReason = "could not connect to " + pSession->strHost + ":" +
                                  std::to_string(pSession->nPort) + ": " + std::strerror(nErrno);
        }
    }

    static void OnConnection(xmpp_conn_t* /*pConn*/, xmpp_conn_event_t eStatus, int nError,
                             xmpp_stream_error_t* pStreamError, void* pUser) {
        auto* pSession = static_cast<CXmppNetwork::tagSession*>(pUser);
        if (!pSession) return;
        try {
            if (eStatus == XMPP_CONN_CONNECT) {
                pSession->bConnected = true;
                pSession->nState.store(2);
                if (pSession->bStop.load()) return;
                pSession->pOwner->Status(
                    "XMPP: logged in as " + pSession->strJid + " at " + pSession->strHost + ":" +
                    std::to_string(pSession->nPort) +
                    (pSession->bPlaintext ? " (unencrypted, as allowed)" : " (TLS)"));
                // Queued: this thread reports after the call that started it has returned.
                pSession->pOwner->m_events.RaiseEventAsync(101, 4);
                return;
            }
            if (eStatus == XMPP_CONN_RAW_CONNECT) return;
            pSession->bEnded = true;
            if (pSession->strReason.empty()) {
                if (pStreamError) {
                    pSession->strReason = StreamErrorText(*pStreamError);
                } else if (nError != 0) {
                    pSession->strReason = std::strerror(nError);
                }
            }
        } catch (...) {
            // A callback must not unwind through libstrophe; the session ends by its loop.
            pSession->bEnded = true;
        }
    }
};

thread_local CXmppNetwork::tagSession* tagSessionAccess::t_pCertSession = nullptr;

CXmppNetwork::CXmppNetwork(CEventManager& events, tagXmppOptions options)
    : m_events(events), m_options(std::move(options)) {
    InitialiseLibrary();
}

CXmppNetwork::~CXmppNetwork() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    StopSession();
}

void CXmppNetwork::Status(const std::string& strLine) {
    try {
        LumoFunction::WriteLog(Utf16FromUtf8(strLine).c_str());
        if (m_options.fnStatus) m_options.fnStatus(strLine);
    } catch (...) {
    }
}

void CXmppNetwork::RefuseLogin(const std::string& strWhy) {
    Status("XMPP: log-in refused: " + strWhy);
    // Queued: the caller is the plug-in's worker, inside StartLogin.
    m_events.RaiseEventAsync(101, 6);
}

int CXmppNetwork::GetState() {
    try {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        return m_pSession ? m_pSession->nState.load() : 0;
    } catch (...) {
        return -1;
    }
}

int CXmppNetwork::Reset() {
    try {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_info = tagNetServerInfo{};
        m_bHaveServer = false;
        m_strProxyPassword.Clear();
        m_vecP2p.clear();
        return 0;
    } catch (...) {
        return -1;
    }
}

int CXmppNetwork::SetServerInfo(const tagNetServerInfo* pInfo) {
    if (!pInfo) return -1;
    try {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_info = *pInfo;
        // Kept apart for the tunnel, so that GetServerInfo never gives it out.
        m_strProxyPassword.Clear();
        if (pInfo->bUseProxy != 0)
            m_strProxyPassword.Assign(
                {pInfo->szProxyPassword,
                 strnlen(pInfo->szProxyPassword, sizeof pInfo->szProxyPassword)});
        vanto::platform::WipeMemory(m_info.szProxyPassword, sizeof m_info.szProxyPassword);
        // The texts are meant to be terminated; a record that isn't can't overrun here.
        m_info.szSrvHost[sizeof m_info.szSrvHost - 1] = '\0';
        m_info.szProxyHost[sizeof m_info.szProxyHost - 1] = '\0';
        m_info.szProxyUser[sizeof m_info.szProxyUser - 1] = '\0';
        m_bHaveServer = true;
        return 0;
    } catch (...) {
        return -1;
    }
}

int CXmppNetwork::SetP2PServers(const std::vector<std::string>* pList) {
    if (!pList) return -1;
    try {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_vecP2p = *pList;
        return 0;
    } catch (...) {
        return -1;
    }
}

int CXmppNetwork::GetServerInfo(tagNetServerInfo* pInfo) {
    if (!pInfo) return -1;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    *pInfo = m_info;
    return 0;
}

std::vector<std::string> CXmppNetwork::P2PServers() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_vecP2p;
}

int CXmppNetwork::StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                             const char16_t* pszResource, int /*nLoginParam*/) {
    try {
        std::lock_guard<std::mutex> control(m_controlMutex);
        ReapEnded();
        tagNetServerInfo info{};
        bool bRunning = false;
        bool bHaveServer = false;
        vanto::platform::CSecret strProxyPassword;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            bRunning = m_pSession != nullptr;
            bHaveServer = m_bHaveServer;
            info = m_info;
            strProxyPassword = m_strProxyPassword;
        }
        // Told outside the lock: the status sink and the event's receivers may call back in.
        if (bRunning) {
            Status("XMPP: a session runs already; the new log-in is not started");
            return -1;
        }
        if (!bHaveServer) {
            RefuseLogin("no server was handed over");
            return -1;
        }
        const bool bProxy = info.bUseProxy != 0;
        if (bProxy && info.nProxyType != 1 && info.nProxyType != 2 && info.nProxyType != 3) {
            RefuseLogin("the host's proxy setting has type " + std::to_string(info.nProxyType) +
                        ", neither HTTP (1) nor SOCKS5 (2); the module does not connect "
                        "directly instead");
            return -1;
        }
        const std::string strHost = info.szSrvHost;
        if (strHost.empty() || info.nSrvPort <= 0 || info.nSrvPort > 65535) {
            RefuseLogin("the server handed over (\"" + strHost + "\", port " +
                        std::to_string(info.nSrvPort) + ") can't be connected to");
            return -1;
        }
        tagXmppAddress address;
        std::string strError;
        const std::string strDomain = m_options.strDomain.empty() ? strHost : m_options.strDomain;
        if (!BuildXmppAddress(TextOf(pszUserName), strDomain, TextOf(pszResource), &address,
                              &strError)) {
            RefuseLogin(strError);
            return -1;
        }

        auto pSession = std::make_shared<tagSession>();
        pSession->pOwner = this;
        pSession->strJid = address.strFullJid;
        pSession->strDomain = address.strBareJid.substr(address.strBareJid.rfind('@') + 1);
        if (pszPassword) pSession->strPassword = vanto::platform::Utf8SecretFromUtf16(pszPassword);
        pSession->strHost = strHost;
        pSession->nPort = static_cast<unsigned short>(info.nSrvPort);
        // TlsOnly outranks XmppAllowPlaintext: read at every log-in, as the settings file may
        // have changed since the module was made.
        const bool bTlsOnly = vanto::http::TlsOnlySetting();
        pSession->bPlaintext = m_options.bAllowPlaintext && !bTlsOnly;
        pSession->deadline = std::chrono::steady_clock::now() + m_options.loginTimeout;
        std::string strThrough;
        if (bProxy) {
            pSession->bProxy = true;
            tagTunnelTarget& proxy = pSession->proxy;
            proxy.nProxyType = info.nProxyType;
            proxy.strProxyHost = FieldText(info.szProxyHost, sizeof info.szProxyHost);
            proxy.nProxyPort = info.nProxyPort;
            proxy.strProxyUser = FieldText(info.szProxyUser, sizeof info.szProxyUser);
            proxy.strProxyPassword = std::move(strProxyPassword);
            proxy.strHost = strHost;
            proxy.nPort = info.nSrvPort;
            strThrough =
                " through the " +
                CProxyTunnel::Describe(proxy.nProxyType, proxy.strProxyHost, proxy.nProxyPort) +
                (proxy.strProxyUser.empty() ? "" : " (as " + proxy.strProxyUser + ")");
        }
        Status("XMPP: connecting to " + strHost + ":" + std::to_string(info.nSrvPort) + strThrough +
               " as " + address.strFullJid +
               (pSession->bPlaintext ? " (unencrypted allowed by XmppAllowPlaintext)"
                : m_options.bAllowPlaintext
                    ? " (TLS required: TlsOnly is true, whatever XmppAllowPlaintext says)"
                    : " (TLS required)"));
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_pSession = pSession;
        }
        try {
            m_thread = std::thread([this, pSession] { RunSession(pSession); });
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                m_pSession.reset();
            }
            RefuseLogin("no thread could be started for the session");
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

void CXmppNetwork::RunSession(const std::shared_ptr<tagSession>& pSession) {
    tagSession& s = *pSession;
    try {
        // Outlives the connection: libstrophe's socket closes before the relay is ended.
        CProxyTunnel tunnel;
        const xmpp_log_t log{&tagSessionAccess::OnLog, &s};
        xmpp_ctx_t* pCtx = xmpp_ctx_new(nullptr, &log);
        xmpp_conn_t* pConn = pCtx ? xmpp_conn_new(pCtx) : nullptr;
        if (!pConn) {
            s.strReason = "libstrophe could not set up a connection";
            s.bEnded = true;
        } else {
            xmpp_conn_set_flags(
                pConn, s.bPlaintext ? XMPP_CONN_FLAG_DISABLE_TLS : XMPP_CONN_FLAG_MANDATORY_TLS);
            // The trust store is the system's, as OpenSSL finds it by default (SSL_CERT_FILE
            // and SSL_CERT_DIR move it), and beside it the TlsCaFile's authorities, as for the
            // HTTP client (httpclient/TlsTrust.h); the name checked is the XMPP domain.
            xmpp_conn_set_certfail_handler(pConn, &tagSessionAccess::OnCertificateFailed);
            std::string strCaFile;
            if (!s.bPlaintext && !vanto::httpclient::ReadTlsCaFileSetting(strCaFile, s.strReason)) {
                s.bEnded = true;
            } else if (!strCaFile.empty()) {
                xmpp_conn_set_cafile(pConn, strCaFile.c_str());
            }
            xmpp_conn_set_jid(pConn, s.strJid.c_str());
            xmpp_conn_set_pass(pConn, s.strPassword.CStr());  // libstrophe keeps its own copy
            s.strPassword.Clear();
            // Through the proxy, libstrophe dials the tunnel's loopback end; the stream, its
            // TLS and the certificate check (against the XMPP domain) are the same.
            std::string strConnectHost = s.strHost;
            unsigned short nConnectPort = s.nPort;
            if (s.bProxy && !s.bEnded) {
                std::string strError;
                if (!tunnel.Open(s.proxy, s.deadline, s.bStop, &strError)) {
                    s.strReason = strError;
                    s.bEnded = true;
                } else {
                    strConnectHost = "127.0.0.1";
                    nConnectPort = static_cast<unsigned short>(tunnel.ListenPort());
                    xmpp_conn_set_sockopt_callback(pConn, &OnSocketCreated);
                }
            }
            t_pTunnel = s.bProxy ? &tunnel : nullptr;
            tagSessionAccess::t_pCertSession = &s;
            if (!s.bEnded && xmpp_connect_client(pConn, strConnectHost.c_str(), nConnectPort,
                                                 &tagSessionAccess::OnConnection, &s) != XMPP_EOK) {
                s.strReason = "libstrophe could not start connecting";
                s.bEnded = true;
            }
            while (!s.bEnded && !s.bStop.load()) {
                if (!s.bConnected && std::chrono::steady_clock::now() >= s.deadline) {
                    s.strReason = "no log-in within " + Seconds(m_options.loginTimeout);
                    break;
                }
                xmpp_run_once(pCtx, 50);
            }
            t_pTunnel = nullptr;
            tagSessionAccess::t_pCertSession = nullptr;
            if (!s.bEnded) {
                // A session that was logged in says goodbye, bounded: a server that doesn't
                // answer it is dropped. One that never got that far is dropped at once.
                xmpp_disconnect(pConn);
                const auto closeDeadline =
                    std::chrono::steady_clock::now() + m_options.closeTimeout;
                while (s.bConnected && !s.bEnded &&
                       std::chrono::steady_clock::now() < closeDeadline)
                    xmpp_run_once(pCtx, 50);
            }
        }
        if (pConn) xmpp_conn_release(pConn);
        if (pCtx) xmpp_ctx_free(pCtx);
    } catch (...) {
        if (s.strReason.empty()) s.strReason = "the session failed unexpectedly";
    }

    const bool bWasConnected = s.bConnected;
    s.nState.store(0);
    if (s.bEndClaimed.exchange(true) || s.bStop.load()) return;  // Disconnect reports the end
    try {
        if (bWasConnected) {
            Status("XMPP: the session of " + s.strJid + " ended" +
                   (s.strReason.empty() ? std::string(" (closed by the server)")
                                        : ": " + s.strReason));
            m_events.RaiseEventAsync(100, 0);
        } else {
            Status("XMPP: log-in as " + s.strJid + " at " + s.strHost + ":" +
                   std::to_string(s.nPort) + " failed: " +
                   (s.strReason.empty() ? std::string("the server closed the connection")
                                        : s.strReason));
            m_events.RaiseEventAsync(101, 6);
        }
    } catch (...) {
    }
}

void CXmppNetwork::ReapEnded() {
    std::shared_ptr<tagSession> pSession;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        pSession = m_pSession;
    }
    if (!pSession || pSession->nState.load() != 0) return;
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    if (m_thread.joinable()) return;  // only its own thread is asking: joined later
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_pSession.reset();
}

void CXmppNetwork::StopSession() {
    std::shared_ptr<tagSession> pSession;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        pSession = m_pSession;
    }
    if (pSession) {
        pSession->bEndClaimed.store(true);
        pSession->bStop.store(true);
    }
    if (!m_thread.joinable()) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_pSession.reset();
        return;
    }
    // From inside a delivery on the session thread: it ends by itself once the delivery
    // returns, and a later call joins it.
    if (m_thread.get_id() == std::this_thread::get_id()) return;
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_pSession.reset();
}

int CXmppNetwork::Disconnect() {
    try {
        std::lock_guard<std::mutex> control(m_controlMutex);
        bool bHadSession = false;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            bHadSession = m_pSession && m_pSession->nState.load() != 0;
        }
        StopSession();
        if (bHadSession) Status("XMPP: disconnected");
        m_events.RaiseEvent(100, 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace vanto::host
