// The XMPP network module is Linux-only (it is built on libstrophe, which the Windows build
// does not have): here it takes the hand-over without keeping it and refuses every log-in with
// 101/6, saying why. vanto-host.exe uses the recording module by default.
#include "XmppNetwork.h"

namespace vanto::host {

struct CXmppNetwork::tagSession {};

CXmppNetwork::CXmppNetwork(CEventManager& events, tagXmppOptions options)
    : m_events(events), m_options(std::move(options)) {}

CXmppNetwork::~CXmppNetwork() = default;

void CXmppNetwork::Status(const std::string& strLine) {
    if (m_options.fnStatus) m_options.fnStatus(strLine);
}

void CXmppNetwork::RefuseLogin(const std::string& strWhy) {
    Status("XMPP: log-in refused: " + strWhy);
    // Queued: the caller is the plug-in's worker, inside StartLogin.
    m_events.RaiseEventAsync(101, 6);
}

void CXmppNetwork::RunSession(const std::shared_ptr<tagSession>&) {}
void CXmppNetwork::ReapEnded() {}
void CXmppNetwork::StopSession() {}

int CXmppNetwork::GetState() { return 0; }

// Nothing handed over is kept: no session here could use it.
int CXmppNetwork::Reset() { return 0; }

int CXmppNetwork::SetServerInfo(const tagNetServerInfo* pInfo) { return pInfo ? 0 : -1; }

int CXmppNetwork::SetP2PServers(const std::vector<std::string>* pList) { return pList ? 0 : -1; }

int CXmppNetwork::GetServerInfo(tagNetServerInfo* pInfo) {
    if (!pInfo) return -1;
    *pInfo = tagNetServerInfo{};
    return 0;
}

int CXmppNetwork::StartLogin(const char16_t*, const char16_t*, const char16_t*, int) {
    RefuseLogin("the XMPP network module is Linux-only; use --network record on Windows");
    return -1;
}

int CXmppNetwork::Disconnect() {
    m_events.RaiseEvent(100, 0);
    return 0;
}

std::vector<std::string> CXmppNetwork::P2PServers() const { return {}; }

}  // namespace vanto::host
