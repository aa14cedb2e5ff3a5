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
#include "service/StepOutcome.h"

namespace vanto {

class CRunCancel;

// Index of the chosen candidate of the latest selection; -1 for none.
extern std::atomic<int32_t> g_nXMPPSrvIndex;

// What a selection needs of the log-in, and nothing of the login object.
struct tagSelectionContext {
    IAPP_interface::IAppCore* pCore = nullptr;  // events 108, the settings interface; may be null
    CRunCancel* pCancel = nullptr;              // the run's stop; null: none
    std::function<void()> fnRecordNoServer;     // records error 103 (E_NAS_ERROR_XMPP_SRV_INVALID)
    // true: pCore is a core of the caller's own (vanto-host check's), which the HTTP probes use
    // on their threads too; false: the module's, which each probe thread sees through its gate.
    bool bOwnCore = false;
    // true: a lone candidate is probed as well, instead of being the choice unprobed.
    bool bProbeLone = false;
    // When set: every candidate's probe record, in the list's order (empty when none was
    // probed: no candidate, a lone one, a stop before the run).
    std::vector<tagStepOutcome>* pProbes = nullptr;
    // When set: the record of the probe that failed last (kNone: none did, or none ran).
    tagStepOutcome* pLastFailure = nullptr;
};

// Chooses one of arrServers. The chosen index (also published as g_nXMPPSrvIndex), or -1 when
// none is chosen (error 103 recorded through the context) or the run was stopped through
// pCancel (nothing recorded: the stopper tells the host). Blocks the calling thread for the
// whole run: TCP probes run on it; HTTP probes (a proxy is set) on threads of their own, all
// ended before it returns. Every probe's socket is closed when that probe ends.
[[nodiscard]] int SelectServer(std::vector<std::u16string> arrServers,
                               const tagSelectionContext& context);

// Chooses a candidate of the "im" list: its index (also published as g_nXMPPSrvIndex), or -1
// when none is chosen (error 103 recorded in errors) or the run was stopped through pCancel
// (nothing recorded). The list is copied once, under its own lock, before anything else.
[[nodiscard]] int SelectXMPPSrv(const CDirectoryLists& lists, CLoginErrors& errors,
                                CRunCancel* pCancel);

// A copy of the candidate at nIndex, empty when out of range.
std::u16string GetXMPPSrv(const CDirectoryLists& lists, int nIndex);

}  // namespace vanto
