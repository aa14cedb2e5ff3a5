// XMPP server selection: every candidate at once, the first to answer is chosen.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vanto/IAppCore.h>

#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "platform/UniqueFd.h"

namespace vanto {

class CRunCancel;

// Index of the chosen candidate of the latest selection; -1 for none.
extern std::atomic<int32_t> g_nXMPPSrvIndex;

// What a selection needs of the log-in, and nothing of the login object.
struct tagSelectionContext {
    IAPP_interface::IAppCore* pCore = nullptr;  // events 108, the settings interface; may be null
    CRunCancel* pCancel = nullptr;              // the run's stop; null: none
    std::function<void()> fnRecordNoServer;     // records error 103 (E_NAS_ERROR_XMPP_SRV_INVALID)
    // Null: every probe connection is closed as soon as it has told its result. Set: the
    // connections a TCP race made go here instead (up to kMaxKeptConnections), for the caller
    // to close once nothing waits for it: closing a loopback connection costs about as much
    // as making it.
    std::vector<platform::CUniqueFd>* pMadeConnections = nullptr;
};

// At most this many made connections are kept open for the caller; later ones close at once.
inline constexpr std::size_t kMaxKeptConnections = 64;

// Chooses one of arrServers. 0 when one is chosen (g_nXMPPSrvIndex), -1 when none is (error
// 103 recorded through the context) or the run was stopped through pCancel (nothing
// recorded: the stopper tells the host). Blocks the calling thread for the whole run: TCP
// probes run on it; HTTP probes (a proxy is set) on threads of their own.
[[nodiscard]] int SelectServer(std::vector<std::u16string> arrServers,
                               const tagSelectionContext& context);

// Chooses a candidate of the "im" list. 0 when one is chosen (g_nXMPPSrvIndex), -1 when none
// is (error 103 recorded in errors) or the run was cancelled through pCancel (nothing
// recorded). The list is copied once, under its own lock, before anything else.
// pMadeConnections as in tagSelectionContext.
[[nodiscard]] int SelectXMPPSrv(const CDirectoryLists& lists, CLoginErrors& errors,
                                CRunCancel* pCancel,
                                std::vector<platform::CUniqueFd>* pMadeConnections = nullptr);

// A copy of the candidate at nIndex, empty when out of range.
std::u16string GetXMPPSrv(const CDirectoryLists& lists, int nIndex);

// Blocks until every probe thread of every run has ended (Dll_Shutdown).
void WaitForProbeThreads();

}  // namespace vanto
