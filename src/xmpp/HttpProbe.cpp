#include "xmpp/HttpProbe.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <vanto/LumoFunction.h>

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
    // The host goes into "http://HOST" as it is: only a host name or an IPv4 literal, which
    // can't change what the URL names (no user part, path, query or port).
    if (!http::IsHostName(platform::AnsiFromUtf16(strHost))) return Fail(run, strUrl);

    CHttpClient client;
    // Any answer counts, whatever its status and size: the request ends as soon as the
    // answer has begun, so a proxy's large page can neither fail the probe nor slow it.
    client.SetHeadersOnly(true);
    tagRequestOptions options;
    options.pCancel = &run.httpCancel;
    options.eStage = CRunCancel::EStage::kStop;
    options.bReadBody = false;
    const uint32_t nStart = GetTickCount();
    const tagRequestResult result = RunServiceRequest(client, strUrl, options);
    const uint32_t nEnd = GetTickCount();
    if (result.eOutcome == ERequestOutcome::kAnswer)
        return Reached(run, nIndex, strUrl, nEnd - nStart);
    Fail(run, strUrl);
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

// The probe threads of one run. Finish (also on every way out, by the destructor) ends the
// run and joins them: each gets the thread wait to end by itself, then the requests of those
// still running are cancelled, which ends them at once (the client's cancel wakes its wait).
class CProbeThreads {
  public:
    explicit CProbeThreads(std::shared_ptr<CProbeRun> pRun) : m_pRun(std::move(pRun)) {
        m_vecThreads.reserve(m_pRun->arrServers.size());  // so keeping a started thread can't throw
    }
    ~CProbeThreads() { Finish(true); }
    CProbeThreads(const CProbeThreads&) = delete;
    CProbeThreads& operator=(const CProbeThreads&) = delete;

    // A thread that can't be started is skipped: it never counts.
    void Start(int nIndex) {
        if (m_vecThreads.size() >= m_nNextSweep) CloseEnded();
        CThread thread;
        if (!thread.Start([pRun = m_pRun, nIndex] { PingXMPPSrvThread(*pRun, nIndex); })) return;
        m_vecThreads.push_back(std::move(thread));
    }

    // bCancelRequests: end the requests at once (they can't change the outcome any more);
    // otherwise they get the thread wait, and a late success still sets this run's claim.
    void Finish(bool bCancelRequests) {
        (void)m_pRun->Move(EProbeEvent::kEnd);
        if (m_vecThreads.empty()) return;
        if (bCancelRequests) m_pRun->httpCancel.Cancel(CRunCancel::EStage::kStop);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(LoginTimings().nProbeThreadWaitMs);
        for (CThread& thread : m_vecThreads) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!thread.Wait(static_cast<uint32_t>(std::max<int64_t>(0, left.count())))) break;
        }
        m_pRun->httpCancel.Cancel(CRunCancel::EStage::kStop);
        for (CThread& thread : m_vecThreads) thread.Close();
        m_vecThreads.clear();
    }

  private:
    // Joins the probes that have ended already. An ended thread keeps its stack until it is
    // joined, so without this a long list of candidates that fail at once would hold one
    // stack per candidate until the run ends.
    void CloseEnded() {
        std::size_t nKept = 0;
        for (std::size_t i = 0; i < m_vecThreads.size(); ++i) {
            if (m_vecThreads[i].Wait(0)) {
                m_vecThreads[i].Close();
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

    static constexpr std::size_t kFirstSweep = 64;
    std::shared_ptr<CProbeRun> m_pRun;
    std::vector<CThread> m_vecThreads;
    std::size_t m_nNextSweep = kFirstSweep;
};

}  // namespace

bool RunHttpRace(const std::shared_ptr<CProbeRun>& pRun, std::chrono::milliseconds limit) {
    CProbeThreads threads(pRun);
    // Every candidate is started, also after a claim: each one's line tells the operator
    // whether that server is reachable.
    for (std::size_t i = 0;
         i < pRun->arrServers.size() && pRun->State().ePhase != EProbePhase::kCancelled; ++i)
        threads.Start(static_cast<int>(i));
    const bool bDecided = pRun->WaitDecided(static_cast<uint32_t>(limit.count()));
    const tagProbeState state = pRun->State();
    threads.Finish(state.nClaimedIndex != -1 || state.ePhase == EProbePhase::kCancelled);
    return bDecided;
}

}  // namespace vanto
