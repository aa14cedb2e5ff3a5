// The selection: which probes a run uses, how long it waits, and what it tells the host.
// The probes themselves are in TcpProbe.cpp and HttpProbe.cpp, the run's record and the
// claim's guard in ProbeRun.cpp.
#include "xmpp/ServerProbe.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <vanto/LumoFunction.h>

#include "core/LoginError.h"
#include "core/PluginContext.h"
#include "core/RunCancel.h"
#include "platform/TextConv.h"
#include "service/HostProxySetting.h"
#include "xmpp/HttpProbe.h"
#include "xmpp/ProbeRun.h"
#include "xmpp/TcpProbe.h"

namespace vanto {
namespace {

void Post108(IAPP_interface::IAppCore* pCore, int nParam1) {
    if (pCore) pCore->PostEvent(108, nParam1, nullptr, 1);
}

// The probe's kind follows the host's answer alone; its pointer says whether there is a
// settings interface, whatever GetInterface returns.
bool ProxyConfigured(IAPP_interface::IAppCore* pCore) {
    tagHostProxySetting setting;
    ReadHostProxySetting(setting, pCore);
    return setting.bSet;
}

void RecordNoServer(const tagSelectionContext& context) {
    if (context.fnRecordNoServer) context.fnRecordNoServer();
}

int SelectGuarded(std::vector<std::u16string> arrServers, const tagSelectionContext& context) {
    const std::size_t n = arrServers.size();
    // A stopped log-in begins no selection (BeginSelection gives 0) and reports nothing: its
    // stopper has told the host, and the index belongs to the next log-in.
    if (n == 0) {
        if (BeginSelection(kKeepIndex, context.pCancel) == 0) return -1;
        RecordNoServer(context);
        return -1;
    }
    if (n == 1 && !context.bProbeLone) {
        // The only candidate is the choice, reachable or not: nothing to compare it with.
        if (BeginSelection(0, context.pCancel) == 0) return -1;
        Post108(context.pCore, 2);
        return 0;  // the index of the only candidate
    }
    Post108(context.pCore, 1);

    // The kind of probe is the same for every candidate of a run, so it is asked once.
    const bool bHttp = context.pCore && ProxyConfigured(context.pCore);
    const uint64_t nRunId = BeginSelection(-1, context.pCancel);
    if (nRunId == 0) return -1;
    auto pRun =
        std::make_shared<CProbeRun>(std::move(arrServers), nRunId, context.pProbes != nullptr);
    if (context.bOwnCore) pRun->pOwnCore = context.pCore;
    // Handed out on every way out below, an exception's included.
    struct tagHandOut {
        const std::shared_ptr<CProbeRun>& pRun;
        const tagSelectionContext& context;
        ~tagHandOut() {
            if (context.pProbes) *context.pProbes = pRun->Outcomes();
            if (context.pLastFailure) *context.pLastFailure = pRun->LastFailure();
        }
    } handOut{pRun, context};
    const std::chrono::milliseconds limit(LoginTimings().nProbeRunWaitMs);
    bool bInTime = false;
    {
        // Registered first and released last: a stop ends the wait, the TCP race and the HTTP
        // probes' requests, and the phase falls before any of them wakes.
        CRunCancel::CRegistration cancel(context.pCancel, CRunCancel::EStage::kStop, [pRun] {
            (void)pRun->Move(EProbeEvent::kCancel);
            pRun->httpCancel.Cancel(CRunCancel::EStage::kStop);
        });
        bInTime = bHttp ? RunHttpRace(pRun, limit) : RunTcpRace(*pRun, context.pCancel, limit);
    }
    const tagProbeState state = pRun->State();
    // A stopped log-in posts no error: its stopper has told the host.
    if (state.ePhase == EProbePhase::kCancelled) return -1;
    const int32_t nIndex = state.nClaimedIndex;
    // A claim after the time limit is ignored here, though it stays in g_nXMPPSrvIndex.
    if (!bInTime || nIndex < 0) {
        // The reason is handed out before the host is told (103), so a host that reads it on
        // the event finds it.
        if (context.pLastFailure) *context.pLastFailure = pRun->LastFailure();
        RecordNoServer(context);
        return -1;
    }
    LumoFunction::WriteLogFormat(context.pCore, u"Get valid xmpp server: %s",
                                 pRun->arrServers[static_cast<std::size_t>(nIndex)]);
    if (StepSinkAdded()) {
        tagStepOutcome chosen;
        chosen.eStep = EStep::kChoice;
        chosen.eKind = EStepKind::kAccepted;
        chosen.strWhere =
            platform::Utf8FromUtf16(pRun->arrServers[static_cast<std::size_t>(nIndex)]);
        PublishStep(EStepPhase::kEnded, chosen);
    }
    Post108(context.pCore, 2);
    return nIndex;
}

}  // namespace

int SelectServer(std::vector<std::u16string> arrServers, const tagSelectionContext& context) {
    try {
        return SelectGuarded(std::move(arrServers), context);
    } catch (...) {
        // The run's probes have been ended on the way out; no server was chosen.
        LumoFunction::WriteLog(u"SelectXMPPSrv failed.");
        RecordNoServer(context);
        return -1;
    }
}

int SelectXMPPSrv(const CDirectoryLists& lists, CLoginErrors& errors, CRunCancel* pCancel) {
    std::vector<std::u16string> arrServers;
    try {
        arrServers = lists.ImServers();
    } catch (...) {
        LumoFunction::WriteLog(u"SelectXMPPSrv failed.");
        SetLoginError(errors, E_NAS_ERROR_XMPP_SRV_INVALID);
        return -1;
    }
    tagSelectionContext context;
    context.pCore = AppCore();
    context.pCancel = pCancel;
    tagStepOutcome lastFailure;
    context.pLastFailure = &lastFailure;
    context.fnRecordNoServer = [&errors, &lastFailure, pCancel] {
        // The host's last outcome, why no server was chosen (the last probe that failed), is
        // published before the event that tells the host so.
        if ((!pCancel || pCancel->IsRunning()) && lastFailure.eKind != EStepKind::kNone)
            LastOutcome().Set(lastFailure);
        SetLoginError(errors, E_NAS_ERROR_XMPP_SRV_INVALID);
    };
    return SelectServer(std::move(arrServers), context);
}

std::u16string GetXMPPSrv(const CDirectoryLists& lists, int nIndex) {
    return lists.ImServerAt(nIndex);
}

}  // namespace vanto
