/*
 * Puts a reporting layer in front of another network module. Each override passes its arguments to
 * m_inner, returns that module's result unaltered, and describes the call in a tagNetCall that
 * Tell gives to the observer. Queries and settings call the module first, so the record can carry
 * the result; StartLogin and Disconnect report first. Reporting runs synchronously on the caller's
 * thread, so a slow observer delays the caller.
 */
#include "NetworkTap.h"

#include <cstring>
#include <thread>

#include "platform/Secret.h"

namespace vanto::hostapp {

namespace {
host::tagNetCall Named(const char* pszName) {
    host::tagNetCall call;
    call.strName = pszName;
    return call;
}
}  // namespace

// An empty observer is skipped and whatever it throws is dropped here, so reporting cannot change
// the outcome of the forwarded call.
void CNetworkTap::Tell(const host::tagNetCall& call) {
    try {
        if (m_observer) m_observer(call);
    } catch (...) {
    }
}

int CNetworkTap::GetState() {
    const int nResult = m_inner.GetState();
    // Building the record can throw too, before Tell's own catch applies; this outer one makes
    // sure nResult is still returned.
    try {
        host::tagNetCall call = Named("GetState");
        call.nResult = nResult;
        Tell(call);
    } catch (...) {
    }
    return nResult;
}

int CNetworkTap::Reset() {
    const int nResult = m_inner.Reset();
    try {
        host::tagNetCall call = Named("Reset");
        call.nResult = nResult;
        Tell(call);
    } catch (...) {
    }
    return nResult;
}

int CNetworkTap::SetServerInfo(const tagNetServerInfo* pInfo) {
    const int nResult = m_inner.SetServerInfo(pInfo);
    try {
        host::tagNetCall call = Named("SetServerInfo");
        if (pInfo) {
            call.info = *pInfo;
            // The struct copy brought the proxy password along, so it is zeroed before the
            // observer sees the record.
            vanto::platform::WipeMemory(call.info.szProxyPassword,
                                        sizeof call.info.szProxyPassword);
        }
        call.nResult = nResult;
        Tell(call);
        // The observer gets a reference to this record, so it must copy whatever it wants to keep
        // before it returns.
        vanto::platform::WipeMemory(&call.info, sizeof call.info);
    } catch (...) {
    }
    return nResult;
}

int CNetworkTap::SetP2PServers(const std::vector<std::string>* pList) {
    const int nResult = m_inner.SetP2PServers(pList);
    try {
        host::tagNetCall call = Named("SetP2PServers");
        if (pList) call.vecP2p = *pList;
        call.nResult = nResult;
        Tell(call);
    } catch (...) {
    }
    return nResult;
}

int CNetworkTap::GetServerInfo(tagNetServerInfo* pInfo) {
    const int nResult = m_inner.GetServerInfo(pInfo);
    try {
        host::tagNetCall call = Named("GetServerInfo");
        // Copied after the inner call, so the record shows what the module left in *pInfo.
        if (pInfo) {
            call.info = *pInfo;
            vanto::platform::WipeMemory(call.info.szProxyPassword,
                                        sizeof call.info.szProxyPassword);
        }
        call.nResult = nResult;
        Tell(call);
    } catch (...) {
    }
    return nResult;
}

int CNetworkTap::StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                            const char16_t* pszResource, int nLoginParam) {
    // No result exists yet, so call.nResult keeps its default. If the report fails, the log-in is
    // still forwarded below.
    try {
        host::tagNetCall call = Named("StartLogin");
        if (pszUserName) call.strUser = pszUserName;
        if (pszResource) call.strResource = pszResource;
        call.nParam = nLoginParam;
        Tell(call);
    } catch (...) {
    }
    return m_inner.StartLogin(pszUserName, pszPassword, pszResource, nLoginParam);
}

int CNetworkTap::Disconnect() {
    Tell(Named("Disconnect"));
    // The hold comes after the report, so an observer already knows of the log-out while this
    // thread sleeps.
    if (m_disconnectHold.count() > 0) std::this_thread::sleep_for(m_disconnectHold);
    return m_inner.Disconnect();
}

}  // namespace vanto::hostapp
