#include "plugin/LoginWorker.h"

#include <cassert>

#include <vanto/LumoFunction.h>

#include "core/PluginContext.h"

namespace vanto {
namespace {

// The worker whose thread this is; null on every other thread. The only way to tell a call
// back from inside an event on the worker's own thread, which must not wait for itself.
thread_local const CLoginWorker* t_pWorkerOfThisThread = nullptr;

}  // namespace

CLoginWorker::CLoginWorker(Steps steps, OnStart onStart)
    : m_steps(std::move(steps)), m_onStart(std::move(onStart)) {}

CLoginWorker::~CLoginWorker() {
    try {
        Stop();
    } catch (...) {
        // Nothing may escape a destructor; the stop does not throw in practice.
    }
}

bool CLoginWorker::IsWorkerThread() const { return t_pWorkerOfThisThread == this; }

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
            return ELoginState::kEnded;
        case ERun::kNone:
            break;
    }
    return IsOffline() ? ELoginState::kOfflineIdle : ELoginState::kOnline;
}

bool CLoginWorker::Allowed(ERun eFrom, ERun eTo) {
    switch (eTo) {
        case ERun::kStarted:
            return eFrom == ERun::kNone || eFrom == ERun::kEnded;
        case ERun::kInProgress:
            return eFrom == ERun::kStarted;
        case ERun::kHandedOver:
            return eFrom == ERun::kInProgress;
        case ERun::kEnded:
            return eFrom == ERun::kStarted || eFrom == ERun::kInProgress ||
                   eFrom == ERun::kHandedOver;
        case ERun::kNone:
            return eFrom == ERun::kEnded || eFrom == ERun::kStarted;
    }
    return false;
}

void CLoginWorker::Move(ERun eTo) {
    assert(Allowed(m_eRun, eTo));
    m_eRun = eTo;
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

std::shared_ptr<CRunCancel> CLoginWorker::BeginRun() {
    m_pRun = std::make_shared<CRunCancel>();
    m_bStoppedOnOwnThread = false;
    Move(ERun::kStarted);
    return m_pRun;
}

// ---- From the host's threads

int CLoginWorker::Start() {
    if (IsWorkerThread()) return 0;  // a worker exists: this very one
    std::lock_guard<std::mutex> lock(m_workerMutex);
    return StartLocked();
}

bool CLoginWorker::Stop() {
    if (IsWorkerThread()) return StopOwnRun();
    std::lock_guard<std::mutex> lock(m_workerMutex);
    return StopLocked();
}

int CLoginWorker::Restart() {
    if (IsWorkerThread()) {
        StopOwnRun();
        return StartOwnRun();
    }
    std::lock_guard<std::mutex> lock(m_workerMutex);
    StopLocked();
    return StartLocked();
}

int CLoginWorker::StartLocked() {
    if (m_hThread.IsValid()) return 0;
    if (m_onStart) m_onStart();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        BeginRun();
    }
    if (!m_hThread.Start([this] { ThreadMain(); })) {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            Move(ERun::kNone);
            m_pRun.reset();
        }
        LumoFunction::WriteLog(u"Create Get NAS Thread Failed!");
        return -1;
    }
    return 0;
}

bool CLoginWorker::StopLocked() {
    if (!m_hThread.IsValid()) return false;

    std::shared_ptr<CRunCancel> pRun;
    bool bCounts = true;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // From here until the join the worker starts no further run of its own.
        m_bStopping = true;
        bCounts = !m_bStoppedOnOwnThread;
        pRun = m_pRun;
        if (m_eRun != ERun::kEnded && m_eRun != ERun::kNone) Move(ERun::kEnded);
    }
    // The flags have fallen first, the cancel follows: a step that tests the run after it
    // prepared its request either sees the stop or has the request cancelled.
    if (pRun) pRun->Cancel(CRunCancel::EStage::kStop);

    if (!m_hThread.Wait(LoginTimings().nStopWaitMs)) {
        // Still inside a request of its own ("/acl"): end it by its cancel, never by force.
        LumoFunction::WriteLog(u"Login worker still running; cancelling its requests.");
        if (pRun) pRun->Cancel(CRunCancel::EStage::kForce);
    }
    // Every wait of the run ends on its cancel, so this join is short.
    m_hThread.Close();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_eRun != ERun::kNone) Move(ERun::kNone);
        m_pRun.reset();
        m_bStopping = false;
        m_bStoppedOnOwnThread = false;
    }
    return bCounts;
}

// ---- On the worker's own thread

bool CLoginWorker::StopOwnRun() {
    std::shared_ptr<CRunCancel> pRun;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_bStoppedOnOwnThread) return false;  // stopped once already: no worker any more
        m_bStoppedOnOwnThread = true;
        pRun = m_pRun;
        if (m_eRun != ERun::kEnded && m_eRun != ERun::kNone) Move(ERun::kEnded);
    }
    if (pRun) pRun->Cancel(CRunCancel::EStage::kStop);
    // The thread is this one: it ends when the host's call returns, and the next stop or
    // start from another thread joins it.
    return true;
}

int CLoginWorker::StartOwnRun() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // A stop from another thread is waiting for this thread to end: it wins.
    if (m_bStopping || m_eRun != ERun::kEnded) return 0;
    if (m_onStart) m_onStart();
    BeginRun();
    return 0;
}

void CLoginWorker::ThreadMain() {
    t_pWorkerOfThisThread = this;
    for (;;) {
        std::shared_ptr<CRunCancel> pRun;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            // Stopped before it began, or no new run asked for from inside the last one.
            if (m_eRun != ERun::kStarted) break;
            pRun = m_pRun;
            Move(ERun::kInProgress);
        }
        EOutcome eOutcome = EOutcome::kEnded;
        try {
            eOutcome = m_steps(pRun);
        } catch (...) {
            LumoFunction::WriteLog(u"Login worker failed.");
        }
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // A stop, or a Login from inside an event of this run, has moved on already.
        if (m_pRun == pRun && m_eRun == ERun::kInProgress) {
            Move(eOutcome == EOutcome::kHandedOver ? ERun::kHandedOver : ERun::kEnded);
        }
    }
    t_pWorkerOfThisThread = nullptr;
}

}  // namespace vanto
