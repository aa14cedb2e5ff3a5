#include "plugin/LoginWorker.h"

#include <cassert>
#include <list>
#include <utility>

#include <vanto/LumoFunction.h>

#include "core/HostGate.h"
#include "core/PluginContext.h"

namespace vanto {

thread_local CLoginWorker::tagWorkerLink* CLoginWorker::t_pLinkOfThisThread = nullptr;

namespace {

// The worker threads that stops let go, of every login object, until WaitForLetGoWorkers
// joins them (Dll_Shutdown leaves none behind).
struct tagLetGoThreads {
    tagLetGoThreads() = default;
    // Only at exit or unload without Dll_Shutdown: a thread that may never come back from the
    // host is not joined, its handle is left to the process's end instead.
    ~tagLetGoThreads() {
        if (!listThreads.empty()) new std::list<platform::CThread>(std::move(listThreads));
    }
    tagLetGoThreads(const tagLetGoThreads&) = delete;
    tagLetGoThreads& operator=(const tagLetGoThreads&) = delete;

    std::mutex mutex;
    std::list<platform::CThread> listThreads;  // guarded by mutex
};

tagLetGoThreads& LetGoThreads() {
    static tagLetGoThreads s_threads;
    return s_threads;
}

}  // namespace

CLoginWorker::CLoginWorker(MakeSteps makeSteps, OnLetGo onLetGo)
    : m_makeSteps(std::move(makeSteps)), m_onLetGo(std::move(onLetGo)) {}

CLoginWorker::~CLoginWorker() {
    try {
        Stop();
    } catch (...) {
        // Nothing may escape a destructor; the stop does not throw in practice.
    }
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
    switch (m_eRun) {
        case ERun::kStarted:
            return ELoginState::kStarted;
        case ERun::kInProgress:
            return ELoginState::kInProgress;
        case ERun::kHandedOver:
            return ELoginState::kHandedOver;
        case ERun::kEnded:
        case ERun::kStoppedOwn:
        case ERun::kStopping:
            return ELoginState::kEnded;
        case ERun::kNone:
            break;
    }
    return IsOffline() ? ELoginState::kOfflineIdle : ELoginState::kOnline;
}

bool CLoginWorker::Allowed(ERun eFrom, ERun eTo) {
    switch (eTo) {
        case ERun::kStarted:
            return eFrom == ERun::kNone || eFrom == ERun::kStoppedOwn;
        case ERun::kInProgress:
            return eFrom == ERun::kStarted;
        case ERun::kHandedOver:
        case ERun::kEnded:
            return eFrom == ERun::kInProgress;
        case ERun::kStoppedOwn:
            return eFrom == ERun::kStarted || eFrom == ERun::kInProgress ||
                   eFrom == ERun::kHandedOver || eFrom == ERun::kEnded;
        case ERun::kStopping:
            return eFrom != ERun::kNone && eFrom != ERun::kStopping;
        case ERun::kNone:
            return eFrom == ERun::kStopping || eFrom == ERun::kStarted;
    }
    return false;
}

void CLoginWorker::Move(ERun eTo, std::shared_ptr<CRunCancel> pNewRun, Steps steps) {
    assert(Allowed(m_eRun, eTo));
    assert((eTo == ERun::kStarted) == (pNewRun != nullptr));
    m_eRun = eTo;
    if (eTo == ERun::kStarted) {
        m_pRun = std::move(pNewRun);
        m_runSteps = std::move(steps);
    } else if (eTo == ERun::kNone) {
        m_pRun.reset();
        m_runSteps = nullptr;
    }
    const bool bRunning =
        eTo == ERun::kStarted || eTo == ERun::kInProgress || eTo == ERun::kHandedOver;
    const bool bBusy = eTo == ERun::kInProgress || eTo == ERun::kHandedOver;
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
        if (m_pRun && (m_eRun == ERun::kStarted || m_eRun == ERun::kInProgress ||
                       m_eRun == ERun::kHandedOver)) {
            return m_pRun;
        }
    }
    return CRunCancel::Stopped();
}

// ---- From the host's threads

int CLoginWorker::Start() {
    if (OnOwnThread([] {})) return 0;  // a worker exists: this very one
    std::lock_guard<std::mutex> lock(m_workerMutex);
    return StartLocked();
}

bool CLoginWorker::Stop() {
    bool bStopped = false;
    if (OnOwnThread([&] { bStopped = StopOwnRun(); })) return bStopped;
    std::lock_guard<std::mutex> lock(m_workerMutex);
    return StopLocked();
}

int CLoginWorker::Restart() {
    int nResult = 0;
    if (OnOwnThread([&] {
            StopOwnRun();
            nResult = StartOwnRun();
        })) {
        return nResult;
    }
    std::lock_guard<std::mutex> lock(m_workerMutex);
    StopLocked();
    return StartLocked();
}

int CLoginWorker::StartLocked() {
    if (m_hThread.IsValid()) return 0;
    Steps steps = m_makeSteps ? m_makeSteps() : Steps();
    auto pLink = std::make_shared<tagWorkerLink>();
    pLink->m_pWorker = this;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        Move(ERun::kStarted, std::make_shared<CRunCancel>(), std::move(steps));
    }
    if (!m_hThread.Start([pLink] { ThreadMain(pLink); })) {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            Move(ERun::kNone);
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
        bCounts = m_eRun != ERun::kStoppedOwn;
        pRun = m_pRun;
        Move(ERun::kStopping);
    }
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
            }
            LumoFunction::WriteLog(u"Login worker still inside a host call; the stop lets it go.");
            KeepLetGo(std::move(m_hThread));
            if (m_onLetGo) m_onLetGo();
        }
    }
    if (m_hThread.IsValid()) m_hThread.Close();
    m_pLink.reset();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        Move(ERun::kNone);
    }
    return bCounts;
}

// ---- On the worker's own thread, holding its link

bool CLoginWorker::StopOwnRun() {
    std::shared_ptr<CRunCancel> pRun;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Stopped once already (no worker any more), or a stop from another thread has it.
        if (m_eRun == ERun::kStoppedOwn || m_eRun == ERun::kStopping) return false;
        pRun = m_pRun;
        Move(ERun::kStoppedOwn);
    }
    if (pRun) pRun->Cancel(CRunCancel::EStage::kStop);
    // The thread is this one: it ends when the host's call returns, and the next stop or
    // start from another thread joins it.
    return true;
}

int CLoginWorker::StartOwnRun() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // A stop from another thread is waiting for this thread to end: it wins. Any other state
    // than stopped here holds a run already.
    if (m_eRun != ERun::kStoppedOwn) return 0;
    Steps steps = m_makeSteps ? m_makeSteps() : Steps();
    Move(ERun::kStarted, std::make_shared<CRunCancel>(), std::move(steps));
    return 0;
}

// ---- The worker thread

void CLoginWorker::ThreadMain(const std::shared_ptr<tagWorkerLink>& pLink) {
    t_pLinkOfThisThread = pLink.get();
    SetThreadHostGate(&pLink->m_bLetGo);
    for (;;) {
        std::shared_ptr<CRunCancel> pRun;
        Steps steps;
        {
            std::lock_guard<std::mutex> linkLock(pLink->m_mutex);
            if (pLink->m_bLetGo.load()) break;
            CLoginWorker& worker = *pLink->m_pWorker;
            std::lock_guard<std::mutex> lock(worker.m_stateMutex);
            // Stopped before it began, or no new run asked for from inside the last one.
            if (worker.m_eRun != ERun::kStarted) break;
            pRun = worker.m_pRun;
            steps = worker.m_runSteps;
            worker.Move(ERun::kInProgress);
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
        if (worker.m_eRun == ERun::kInProgress) {
            worker.Move(eOutcome == EOutcome::kHandedOver ? ERun::kHandedOver : ERun::kEnded);
        }
    }
    SetThreadHostGate(nullptr);
    t_pLinkOfThisThread = nullptr;
}

// ---- Let-go workers

void CLoginWorker::KeepLetGo(platform::CThread thread) {
    tagLetGoThreads& letGo = LetGoThreads();
    std::lock_guard<std::mutex> lock(letGo.mutex);
    // Those that have ended since are joined now, so the list holds only live ones.
    auto it = letGo.listThreads.begin();
    while (it != letGo.listThreads.end()) {
        if (it->Wait(0)) {
            it->Close();
            it = letGo.listThreads.erase(it);
        } else {
            ++it;
        }
    }
    letGo.listThreads.push_back(std::move(thread));
}

void CLoginWorker::WaitForLetGoWorkers() {
    std::list<platform::CThread> listThreads;
    {
        tagLetGoThreads& letGo = LetGoThreads();
        std::lock_guard<std::mutex> lock(letGo.mutex);
        listThreads.swap(letGo.listThreads);
    }
    int nRunning = 0;
    for (const auto& thread : listThreads) {
        if (!thread.Wait(0)) ++nRunning;
    }
    if (nRunning > 0) {
        LumoFunction::WriteLogFormat(
            AppCore(),
            u"Dll_Shutdown waits for %d login worker(s) still inside a host call to return.",
            nRunning);
    }
    for (auto& thread : listThreads) thread.Close();
}

}  // namespace vanto
