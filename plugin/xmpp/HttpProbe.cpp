#include "xmpp/HttpProbe.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <vanto/LumoFunction.h>

#include "core/Check.h"
#include "core/HostGate.h"
#include "core/LetGoThreads.h"
#include "core/PluginContext.h"
#include "httpclient/UrlHost.h"
#include "platform/TextConv.h"
#include "platform/Thread.h"
#include "service/ServiceChannel.h"
#include "xmpp/XmppEntry.h"

namespace vanto {
namespace {

using platform::CThread;
using platform::GetTickCount;

void ProbeHttp(CProbeRun& run, int nIndex, const std::u16string& strText) {
    // The port is dropped: the proxy is asked for the host on the HTTP default port.
    const std::u16string strHost = SplitEntryForHandover(strText).strHost;
    const std::u16string strUrl = u"http://" + strHost;
    tagStepOutcome outcome;
    outcome.eStep = EStep::kHttpProbe;
    // The host goes into "http://HOST" as it is: only a host name or an IPv4 literal, which
    // can't change what the URL names (no user part, path, query or port).
    if (!http::IsHostName(platform::AnsiFromUtf16(strHost))) {
        outcome.eKind = EStepKind::kSkipped;
        return Fail(run, nIndex, strUrl, outcome);
    }

    CHttpClient client;
    // Any answer counts, whatever its status and size: the request ends as soon as the
    // answer has begun, so a proxy's large page can neither fail the probe nor slow it.
    client.SetHeadersOnly(true);
    tagRequestOptions options;
    options.pCancel = &run.httpCancel;
    options.eStage = CRunCancel::EStage::kStop;
    options.bReadBody = false;
    // A caller's own core is seen through this probe thread's gate too, so a probe let go
    // reaches it no more (a closed gate leaves only the module's, which is gated itself).
    options.pCore = run.pOwnCore ? GatedCore(run.pOwnCore) : nullptr;
    const uint32_t nStart = GetTickCount();
    const tagRequestResult result = RunServiceRequest(client, strUrl, options);
    const uint32_t nEnd = GetTickCount();
    outcome.bHttp = result.bRequested;
    outcome.http = result.http;
    outcome.nElapsedMs = static_cast<int32_t>(nEnd - nStart);
    if (result.eOutcome == ERequestOutcome::kAnswer)
        return Reached(run, nIndex, strUrl, nEnd - nStart, outcome);
    outcome.eKind = KindOfUnanswered(result);
    if (outcome.eKind == EStepKind::kCancelled) outcome.eKind = EStepKind::kNone;  // see Fail
    Fail(run, nIndex, strUrl, outcome);
}

void PingXMPPSrvThread(CProbeRun& run, int nIndex) {
    try {
        const std::u16string& strText = run.arrServers[static_cast<std::size_t>(nIndex)];
        if (strText.empty()) {
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %d Error.", nIndex);
            return;
        }
        ProbeHttp(run, nIndex, strText);
    } catch (...) {
        // Nothing leaves a probe thread; an uncounted probe leaves the run to the others.
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %d Error.", nIndex);
    }
}

// The probe threads of one run. Finish ends the run and winds the threads up: each gets the
// thread wait to end by itself, then the requests of those still running are cancelled, which
// ends them at once (the client's cancel wakes its wait), unless a thread is inside a host
// call (the proxy read): that one is let go, its host gate closed, and kept for Dll_Shutdown.
// Every probe thread runs behind a gate of its own, which closes also with its worker's.
class CProbeThreads {
  public:
    explicit CProbeThreads(std::shared_ptr<CProbeRun> pRun) : m_pRun(std::move(pRun)) {
        m_vecThreads.reserve(m_pRun->arrServers.size());  // so keeping a started thread can't throw
    }
    // Finish came first, on every way out: nothing runs any more.
    ~CProbeThreads() { VANTO_CHECK(m_vecThreads.empty()); }
    CProbeThreads(const CProbeThreads&) = delete;
    CProbeThreads& operator=(const CProbeThreads&) = delete;

    // A thread that can't be started is skipped: it never counts.
    void Start(int nIndex) {
        if (m_vecThreads.size() >= m_nNextSweep) CloseEnded();
        tagProbeThread probe;
        probe.pGate = std::make_shared<CHostGate>(ThreadHostGate());
        if (!probe.thread.Start([pRun = m_pRun, nIndex, pGate = probe.pGate] {
                CThreadHostGate gate(pGate);
                PingXMPPSrvThread(*pRun, nIndex);
            }))
            return;
        m_vecThreads.push_back(std::move(probe));
    }

    // bCancelRequests: end the requests at once (they can't change the outcome any more);
    // otherwise they get the thread wait, and a late success still sets this run's claim.
    void Finish(bool bCancelRequests) {
        (void)m_pRun->Move(EProbeEvent::kEnd);
        if (m_vecThreads.empty()) return;
        if (bCancelRequests) m_pRun->httpCancel.Cancel(CRunCancel::EStage::kStop);
        WaitUntil(std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(LoginTimings().nProbeThreadWaitMs));
        m_pRun->httpCancel.Cancel(CRunCancel::EStage::kStop);
        // A cancelled request ends at once; what still runs after a grace is in the host.
        WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(kLetGoGraceMs));
        for (tagProbeThread& probe : m_vecThreads) {
            if (probe.thread.Wait(0)) {
                probe.thread.Close();
                continue;
            }
            probe.pGate->Close();
            LumoFunction::WriteLog(
                u"PingXMPPSrvThread still inside a host call; the selection lets it go.");
            KeepLetGoThread(std::move(probe.thread), ELetGoKind::kProbe);
        }
        m_vecThreads.clear();
    }

  private:
    struct tagProbeThread {
        CThread thread;
        std::shared_ptr<CHostGate> pGate;
    };

    // Waits for the threads in their order until deadline; stops at the first that runs on.
    void WaitUntil(std::chrono::steady_clock::time_point deadline) {
        for (tagProbeThread& probe : m_vecThreads) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!probe.thread.Wait(static_cast<uint32_t>(std::max<int64_t>(0, left.count()))))
                return;
        }
    }

    // Joins the probes that have ended already. An ended thread keeps its stack until it is
    // joined, so without this a long list of candidates that fail at once would hold one
    // stack per candidate until the run ends.
    void CloseEnded() {
        std::size_t nKept = 0;
        for (std::size_t i = 0; i < m_vecThreads.size(); ++i) {
            if (m_vecThreads[i].thread.Wait(0)) {
                m_vecThreads[i].thread.Close();
                continue;
            }
            if (nKept != i) m_vecThreads[nKept] = std::move(m_vecThreads[i]);
            ++nKept;
        }
        m_vecThreads.erase(m_vecThreads.begin() + static_cast<std::ptrdiff_t>(nKept),
                           m_vecThreads.end());
        // Swept again once as many more have started, so sweeping costs O(1) a start on average.
        m_nNextSweep = std::max<std::size_t>(kFirstSweep, 2 * nKept);
    }

    // The wait, after the cancel, for requests to end before their threads are let go.
    static constexpr uint32_t kLetGoGraceMs = 80;
    static constexpr std::size_t kFirstSweep = 64;
    std::shared_ptr<CProbeRun> m_pRun;
    std::vector<tagProbeThread> m_vecThreads;
    std::size_t m_nNextSweep = kFirstSweep;
};

}  // namespace

bool RunHttpRace(const std::shared_ptr<CProbeRun>& pRun, std::chrono::milliseconds limit) {
    CProbeThreads threads(pRun);
    try {
        // Every candidate is started, also after a claim: each one's line tells the operator
        // whether that server is reachable.
        for (std::size_t i = 0;
             i < pRun->arrServers.size() && pRun->State().ePhase != EProbePhase::kCancelled; ++i)
            threads.Start(static_cast<int>(i));
    } catch (...) {
        threads.Finish(true);
        throw;
    }
    const bool bDecided = pRun->WaitDecided(static_cast<uint32_t>(limit.count()));
    const tagProbeState state = pRun->State();
    threads.Finish(state.nClaimedIndex != -1 || state.ePhase == EProbePhase::kCancelled);
    return bDecided;
}

}  // namespace vanto
