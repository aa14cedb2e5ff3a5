#include "login/LoginWorker.h"

#include <utility>

#include <vanto/LumoFunction.h>

#include "core/Check.h"
#include "core/HostGate.h"
#include "core/LetGoThreads.h"
#include "core/PluginContext.h"

namespace vanto {

thread_local CLoginWorker::tagWorkerLink* CLoginWorker::t_pLinkOfThisThread = nullptr;

CLoginWorker::CLoginWorker(MakeSteps makeSteps, OnLetGo onLetGo)
    : m_makeSteps(std::move(makeSteps)), m_onLetGo(std::move(onLetGo)) {}

CLoginWorker::~CLoginWorker() {
    // The owner stopped the worker by name (Shutdown); a destructor only releases.
    VANTO_CHECK(!m_hThread.IsValid());
}

template <typename F>
bool CLoginWorker::OnOwnThread(F&& fn) {
    tagWorkerLink* pLink = t_pLinkOfThisThread;
    if (!pLink) return false;
    std::lock_guard<std::mutex> lock(pLink->m_mutex);
    if (pLink->m_pWorker != this || pLink->m_bLetGo.load()) return false;
    fn();
    return true;
}

bool CLoginWorker::IsWorkerThread() const {
    tagWorkerLink* pLink = t_pLinkOfThisThread;
    if (!pLink) return false;
    std::lock_guard<std::mutex> lock(pLink->m_mutex);
    return pLink->m_pWorker == this && !pLink->m_bLetGo.load();
}

ELoginState CLoginWorker::State() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_eState == ELoginState::kStoppedOwn || m_eState == ELoginState::kStopping)
        return ELoginState::kEnded;
    return m_eState;
}

bool CLoginWorker::Allowed(ELoginState eFrom, ELoginState eTo) {
    switch (eTo) {
        case ELoginState::kStarted:
            return IsIdle(eFrom) || eFrom == ELoginState::kStoppedOwn;
        case ELoginState::kInProgress:
            return eFrom == ELoginState::kStarted;
        case ELoginState::kHandedOver:
        case ELoginState::kEnded:
            return eFrom == ELoginState::kInProgress;
        case ELoginState::kStoppedOwn:
            return eFrom == ELoginState::kStarted || eFrom == ELoginState::kInProgress ||
                   eFrom == ELoginState::kHandedOver || eFrom == ELoginState::kEnded;
        case ELoginState::kStopping:
            return !IsIdle(eFrom) && eFrom != ELoginState::kStopping;
        case ELoginState::kOfflineIdle:
        case ELoginState::kOnline:
            // The worker is gone: its stop has joined or let go of it, or it never began.
            return eFrom == ELoginState::kStopping || eFrom == ELoginState::kStarted;
    }
    return false;
}

void CLoginWorker::Move(ELoginState eTo, std::shared_ptr<CRunCancel> pNewRun, Steps steps,
                        bool bNetworkWord) {
    if (bNetworkWord) {
        VANTO_CHECK(IsIdle(eTo));
        m_eIdle = eTo;
        m_bOffline.store(eTo == ELoginState::kOfflineIdle ? 1 : 0);
        if (IsIdle(m_eState)) m_eState = eTo;
        return;
    }
    VANTO_CHECK(Allowed(m_eState, eTo));
    VANTO_CHECK((eTo == ELoginState::kStarted) == (pNewRun != nullptr));
    VANTO_CHECK(!IsIdle(eTo) || eTo == m_eIdle);
    m_eState = eTo;
    if (eTo == ELoginState::kStarted) {
        m_pRun = std::move(pNewRun);
        m_runSteps = std::move(steps);
    } else if (IsIdle(eTo)) {
        m_pRun.reset();
        m_runSteps = nullptr;
    }
    const bool bRunning = eTo == ELoginState::kStarted || eTo == ELoginState::kInProgress ||
                          eTo == ELoginState::kHandedOver;
    const bool bBusy = eTo == ELoginState::kInProgress || eTo == ELoginState::kHandedOver;
    // Busy goes before running when both fall, running before busy when both rise: a host
    // never sees busy without a run.
    if (bBusy) {
        m_bRunning.store(1);
        m_bBusy.store(1);
    } else {
        m_bBusy.store(0);
        m_bRunning.store(bRunning ? 1 : 0);
    }
}

std::shared_ptr<CRunCancel> CLoginWorker::CurrentRun() const {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_pRun && (m_eState == ELoginState::kStarted || m_eState == ELoginState::kInProgress ||
                       m_eState == ELoginState::kHandedOver)) {
            return m_pRun;
        }
    }
    return CRunCancel::Stopped();
}

// ---- The procedure of the host threads

bool CLoginWorker::Enter(bool& bStopDone, bool bAlways) {
    std::unique_lock<std::mutex> lock(m_procMutex);
    const uint64_t nArrival = m_nStopsBegun;
    bStopDone = false;
    if (m_nStopsEnded < nArrival) {
        // A stop is under way: this call waits for it, and for no later one.
        m_procCv.wait(lock, [&] { return m_nStopsEnded >= nArrival; });
        bStopDone = true;
    }
    m_procCv.wait(lock, [&] { return !m_bProcHeld || (!bAlways && m_nStopsBegun > nArrival); });
    if (m_bProcHeld) return false;  // a stop begun since holds it, and covers this call
    m_bProcHeld = true;
    return true;
}

void CLoginWorker::Leave() {
    {
        std::lock_guard<std::mutex> lock(m_procMutex);
        m_bProcHeld = false;
    }
    m_procCv.notify_all();
}

int CLoginWorker::Start() {
    if (OnOwnThread([] {})) return 0;  // a worker exists: this very one
    bool bStopDone = false;
    // A stop begun since covers this start: the run would have been stopped by it.
    if (!Enter(bStopDone)) return 0;
    const int nResult = StartLocked();
    Leave();
    return nResult;
}

bool CLoginWorker::Stop() {
    bool bStopped = false;
    if (OnOwnThread([&] { bStopped = StopOwnRun(); })) return bStopped;
    bool bStopDone = false;
    // The stop under way when this call came, or one begun since, stopped the worker: for
    // this call there is none left.
    if (!Enter(bStopDone)) return false;
    if (bStopDone) {
        Leave();
        return false;
    }
    const bool bResult = StopLocked();
    Leave();
    return bResult;
}

bool CLoginWorker::StopOnNetworkEvent(bool bOnline) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        Move(bOnline ? ELoginState::kOnline : ELoginState::kOfflineIdle, nullptr, nullptr, true);
    }
    return Stop();
}

int CLoginWorker::Restart() {
    int nResult = 0;
    if (OnOwnThread([&] {
            StopOwnRun();
            nResult = StartOwnRun();
        })) {
        return nResult;
    }
    bool bStopDone = false;
    if (!Enter(bStopDone)) return 0;
    if (!bStopDone) StopLocked();
    nResult = StartLocked();
    Leave();
    return nResult;
}

void CLoginWorker::Shutdown() {
    bool bStopDone = false;
    (void)Enter(bStopDone, true);
    {
        std::lock_guard<std::mutex> lock(m_procMutex);
        m_bShutDown = true;
    }
    StopLocked();
    Leave();
}

int CLoginWorker::StartLocked() {
    if (m_hThread.IsValid()) return 0;
    {
        std::lock_guard<std::mutex> lock(m_procMutex);
        if (m_bShutDown) return -1;
    }
    Steps steps = m_makeSteps ? m_makeSteps() : Steps();
    auto pLink = std::make_shared<tagWorkerLink>();
    pLink->m_pWorker = this;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        Move(ELoginState::kStarted, std::make_shared<CRunCancel>(), std::move(steps));
    }
    if (!m_hThread.Start([pLink] { ThreadMain(pLink); })) {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            Move(m_eIdle);
        }
        LumoFunction::WriteLog(u"Create Get NAS Thread Failed!");
        return -1;
    }
    m_pLink = std::move(pLink);
    return 0;
}

bool CLoginWorker::StopLocked() {
    if (!m_hThread.IsValid()) return false;

    std::shared_ptr<CRunCancel> pRun;
    bool bCounts = true;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // From here until the thread is joined or let go, the worker starts no run of its own.
        bCounts = m_eState != ELoginState::kStoppedOwn;
        pRun = m_pRun;
        Move(ELoginState::kStopping);
    }
    {
        std::lock_guard<std::mutex> lock(m_procMutex);
        ++m_nStopsBegun;
    }
    m_procCv.notify_all();
    // The flags have fallen first, the cancel follows: a step that tests the run after it
    // prepared its request either sees the stop or has the request cancelled.
    if (pRun) pRun->Cancel(CRunCancel::EStage::kStop);

    if (!m_hThread.Wait(LoginTimings().nStopWaitMs)) {
        // Still inside a request of its own ("/acl"): end it by its cancel, never by force.
        LumoFunction::WriteLog(u"Login worker still running; cancelling its requests.");
        if (pRun) pRun->Cancel(CRunCancel::EStage::kForce);
        // Every wait of the plug-in's own ends on that cancel; a worker that still runs is
        // inside a call into the host, which the stop can't end: let it go.
        if (!m_hThread.Wait(kLetGoGraceMs)) {
            {
                std::lock_guard<std::mutex> lock(m_pLink->m_mutex);
                m_pLink->m_bLetGo.store(true);
                m_pLink->m_pGate->Close();
            }
            LumoFunction::WriteLog(u"Login worker still inside a host call; the stop lets it go.");
            KeepLetGoThread(std::move(m_hThread), ELetGoKind::kLoginWorker);
            if (m_onLetGo) m_onLetGo();
        }
    }
    if (m_hThread.IsValid()) m_hThread.Close();
    m_pLink.reset();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        Move(m_eIdle);
    }
    {
        std::lock_guard<std::mutex> lock(m_procMutex);
        ++m_nStopsEnded;
    }
    m_procCv.notify_all();
    return bCounts;
}

// ---- On the worker's own thread, holding its link

bool CLoginWorker::StopOwnRun() {
    std::shared_ptr<CRunCancel> pRun;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Stopped once already (no worker any more), or a stop from another thread has it.
        if (m_eState == ELoginState::kStoppedOwn || m_eState == ELoginState::kStopping)
            return false;
        pRun = m_pRun;
        Move(ELoginState::kStoppedOwn);
    }
    if (pRun) pRun->Cancel(CRunCancel::EStage::kStop);
    // The thread is this one: it ends when the host's call returns, and the next stop or
    // start from another thread joins it.
    return true;
}

int CLoginWorker::StartOwnRun() {
    // A stop from another thread is waiting for this thread to end: it wins. Any other state
    // than stopped here holds a run already.
    auto ownRunStopped = [this] {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        return m_eState == ELoginState::kStoppedOwn;
    };
    if (!ownRunStopped()) return 0;
    // Made outside the state lock, as on the other path. Only this thread, holding its link,
    // leaves kStoppedOwn for a run; a stop from another thread may come in between.
    Steps steps = m_makeSteps ? m_makeSteps() : Steps();
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_eState != ELoginState::kStoppedOwn) return 0;
    Move(ELoginState::kStarted, std::make_shared<CRunCancel>(), std::move(steps));
    return 0;
}

// ---- The worker thread

void CLoginWorker::ThreadMain(const std::shared_ptr<tagWorkerLink>& pLink) {
    t_pLinkOfThisThread = pLink.get();
    CThreadHostGate gate(pLink->m_pGate);
    for (;;) {
        std::shared_ptr<CRunCancel> pRun;
        Steps steps;
        {
            std::lock_guard<std::mutex> linkLock(pLink->m_mutex);
            if (pLink->m_bLetGo.load()) break;
            CLoginWorker& worker = *pLink->m_pWorker;
            std::lock_guard<std::mutex> lock(worker.m_stateMutex);
            // Stopped before it began, or no new run asked for from inside the last one.
            if (worker.m_eState != ELoginState::kStarted) break;
            pRun = worker.m_pRun;
            steps = worker.m_runSteps;
            worker.Move(ELoginState::kInProgress);
        }
        EOutcome eOutcome = EOutcome::kEnded;
        try {
            if (steps) eOutcome = steps(pRun);
        } catch (...) {
            LumoFunction::WriteLog(u"Login worker failed.");
        }
        steps = nullptr;  // what the run worked on goes with it
        std::lock_guard<std::mutex> linkLock(pLink->m_mutex);
        if (pLink->m_bLetGo.load()) break;  // the object may be gone: touch nothing of it
        CLoginWorker& worker = *pLink->m_pWorker;
        std::lock_guard<std::mutex> lock(worker.m_stateMutex);
        // A stop, or a Login from inside an event of this run, has moved on already.
        if (worker.m_eState == ELoginState::kInProgress) {
            worker.Move(eOutcome == EOutcome::kHandedOver ? ELoginState::kHandedOver
                                                          : ELoginState::kEnded);
        }
    }
    t_pLinkOfThisThread = nullptr;
}

void CLoginWorker::WaitForLetGoWorkers() { WaitForLetGoThreads(); }

}  // namespace vanto
