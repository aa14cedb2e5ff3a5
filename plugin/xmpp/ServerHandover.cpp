// Hand-over of the chosen XMPP server to the host's network module ("net_network").
//
// Runs on the log-in worker after the probe run has ended, with the index that the selection
// returned (its published copy, g_nXMPPSrvIndex, may meanwhile be another run's). No give-up
// records an error code or posts an event: the network module's own events are what ends the
// log-in from here on. Only a module still busy after Reset is logged, since that leaves the
// log-in busy with nothing else to show why.
//
// The record and the resource live in this frame and are valid only during the calls that
// receive them; the P2P list is the lists' own, which the module may keep.
#include "xmpp/ServerHandover.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <vanto/IAppCore.h>
#include <vanto/LumoFunction.h>

#include "core/PluginContext.h"
#include "core/RunCancel.h"
#include "platform/Secret.h"
#include "platform/TextConv.h"
#include "service/HostProxySetting.h"
#include "xmpp/ServerProbe.h"
#include "xmpp/XmppEntry.h"

namespace vanto {
namespace {

// The longest host handed over, in UTF-16 units and in bytes of its ANSI text (szSrvHost).
constexpr std::size_t kMaxHostUnits = 254;
constexpr std::size_t kMaxSrvHostBytes = 254;

// No host holds a control character or a space: a network module that writes the host into a
// line of its own (a log, a protocol line) would take such a text for more than a host. A lone
// candidate reaches here unprobed, so this is the only look it gets.
bool IsHandOverHost(std::u16string_view strHost) {
    for (const char16_t c : strHost) {
        if (c <= u' ' || (c >= u'\u007f' && c <= u'\u009f')) return false;
    }
    return true;
}

int HandOver(const CDirectoryLists& lists, const CLoginTexts& texts, int nIndex,
             const CRunCancel* pRun) {
    // A host may stop the log-in from inside any of its calls here (a Logout on this very
    // thread): from then on the module is told nothing more, above all no StartLogin after
    // the host's own Logout.
    auto stopped = [pRun] { return pRun && !pRun->IsRunning(); };
    if (!AppCore()) return -1;
    INetwork* pNetwork = GetHostInterface<INetwork>(u"net_network");
    if (!pNetwork || stopped()) return -1;

    pNetwork->Reset();
    if (stopped()) return -1;
    if (const int nState = pNetwork->GetState(); nState != 0) {
        LumoFunction::WriteLogFormat(
            AppCore(),
            u"Hand-over not made: the network module answers state %d after Reset. The log-in "
            u"stays busy until the module posts event 100 or 101, or the host calls Logout.",
            nState);
        return -1;
    }
    if (stopped()) return -1;

    const std::u16string strEntry = GetXMPPSrv(lists, nIndex);
    if (strEntry.empty()) return -1;
    const tagXmppEntry entry = SplitEntryForHandover(strEntry);

    // A host that doesn't fit its buffers is refused whole, never cut: a cut host is another
    // server. A NUL inside would cut it the same way in the record's NUL-terminated text.
    if (entry.strHost.size() > kMaxHostUnits || !IsHandOverHost(entry.strHost)) return -1;
    // A host without an ANSI form is refused too: another character in its place would be
    // another server.
    const std::optional<std::string> ansiHost = platform::TryAnsiFromUtf16(entry.strHost);
    if (!ansiHost || ansiHost->size() > kMaxSrvHostBytes) return -1;
    const std::string& strAnsiHost = *ansiHost;

    char16_t szResource[256] = {};
    if (LumoFunction::QueryMachineXMPPRes(szResource) == 0) return -1;
    szResource[255] = u'\0';

    tagNetServerInfo info;
    std::memset(&info, 0, sizeof info);
    vanto::platform::CWipeOnExit wipeRecord(info.szProxyPassword, sizeof info.szProxyPassword);
    info.nSrvPort = entry.nPort;
    std::memcpy(info.szSrvHost, strAnsiHost.data(), strAnsiHost.size());

    {
        tagHostProxySetting setting;
        ReadHostProxySetting(setting);
        if (setting.bInterface) {
            // The record's proxy fields hold what the host wrote, also when it answered 0.
            static_assert(sizeof info.szProxyHost == tagHostProxySetting::kTextBytes);
            std::memcpy(info.szProxyHost, setting.szHost, sizeof info.szProxyHost);
            info.nProxyPort = setting.nPort;
            std::memcpy(info.szProxyUser, setting.szUser, sizeof info.szProxyUser);
            std::memcpy(info.szProxyPassword, setting.szPassword, sizeof info.szProxyPassword);
            if (setting.bSet) {
                info.bUseProxy = 1;
                info.nProxyType = setting.nType;
            }
        }
    }

    if (stopped()) return -1;
    pNetwork->SetP2PServers(lists.P2pList());
    if (stopped()) return -1;
    pNetwork->SetServerInfo(&info);
    if (stopped()) return -1;

    // One read of both, so the user name and password belong to the same Login.
    auto [strUser, strPassword] = texts.Account();
    pNetwork->StartLogin(strUser.c_str(), strPassword.CStr(), szResource, texts.LoginParam());
    return 0;
}

}  // namespace

int LoginXMPPSrv(const CDirectoryLists& lists, const CLoginTexts& texts, int nIndex,
                 const CRunCancel* pRun) {
    try {
        return HandOver(lists, texts, nIndex, pRun);
    } catch (...) {
        return -1;
    }
}

}  // namespace vanto
