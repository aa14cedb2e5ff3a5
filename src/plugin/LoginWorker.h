// CLoginWorker: the one owner of a log-in's lifecycle. It holds the worker thread, the run
// in progress with its cancel, the self-stop path and the mutex of the start and stop
// procedures, and it names the log-in's states and changes them in one place (Move).
//
// States (ELoginState) and what a host sees of them:
//   offline, idle   no worker, not busy, not running, the network module not logged in
//   started         a worker is created and has not begun: not busy, running
//   in progress     the worker runs its steps: busy, running
//   handed over     the worker ended after the hand-over: busy, running, handle still held
//   ended           failed or cancelled: not busy, not running, handle held until the next stop
//   online          no worker, the network module logged in
//
// Threads:
// - Start, Stop and Restart come from the host's threads (Login, Logout, OnEvent, the
//   destructor). From any other thread than the worker's they take m_workerMutex, so they
//   follow one another; Stop waits for the worker at most nStopWaitMs (5000 ms), cancels
//   what it still waits for, and then joins it, which is short because every wait of a run
//   ends on its cancel.
// - On the worker's own thread (a host that calls back from inside an event the worker
//   posted) they never take m_workerMutex, whose holder may be waiting for this very thread:
//   a stop there only ends the run (its thread is reaped by the next stop from another
//   thread), and a start there begins the next run on the same thread once the current one
//   has unwound.
// - The state, the flags and the current run change only in Move, under m_stateMutex, which
//   is held for nothing else: never across a wait, a request or a call into the host.
// - Each run has its own CRunCancel: a stop cancels the run it finds, and a later run can
//   never be reached by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/RunCancel.h"
#include "platform/Thread.h"

namespace vanto {

enum class ELoginState { kOfflineIdle, kStarted, kInProgress, kHandedOver, kEnded, kOnline };

class CLoginWorker {
  public:
    // How a run's steps ended.
    enum class EOutcome { kHandedOver, kEnded };
    // The steps of one run, on the worker thread; they watch the run and end soon after its
    // stop.
    using Steps = std::function<EOutcome(const std::shared_ptr<CRunCancel>& pRun)>;
    // Called when a run is started, before its thread may begin (the "im" list is emptied).
    using OnStart = std::function<void()>;

    CLoginWorker(Steps steps, OnStart onStart);
    // Stops a worker as Stop does. The owner destroys it on a host thread, never the worker's.
    ~CLoginWorker();
    CLoginWorker(const CLoginWorker&) = delete;
    CLoginWorker& operator=(const CLoginWorker&) = delete;

    // StartWorker: 0 when a run was started or a worker exists already; -1 when no thread
    // could be created ("Create Get NAS Thread Failed!" logged).
    [[nodiscard]] int Start();
    // StopWorker's steps 1 to 5: true when there was a worker (it has then been stopped). A
    // worker already stopped on its own thread counts as none.
    bool Stop();
    // Login's stop without event and start, as one step on the start and stop mutex.
    [[nodiscard]] int Restart();

    bool IsBusy() const { return m_bBusy.load() != 0; }
    bool IsRunning() const { return m_bRunning.load() != 0; }
    bool IsOffline() const { return m_bOffline.load() != 0; }
    // The network module's state, from its events; recorded before the stop they cause.
    void SetOffline(bool bOffline) { m_bOffline.store(bOffline ? 1 : 0); }
    ELoginState State() const;

    // The run that a lookup joins: the current one while it runs, else a stopped one.
    std::shared_ptr<CRunCancel> CurrentRun() const;
    // true on the worker thread of this object (also while it runs the host's callbacks).
    bool IsWorkerThread() const;

  private:
    enum class ERun { kNone, kStarted, kInProgress, kHandedOver, kEnded };

    // The one place the state changes: asserts the transition (debug builds), sets the run
    // flag and busy from it. The caller holds m_stateMutex.
    void Move(ERun eTo);
    static bool Allowed(ERun eFrom, ERun eTo);

    // The caller holds m_workerMutex and is not the worker thread.
    bool StopLocked();
    int StartLocked();
    // On the worker thread.
    bool StopOwnRun();
    int StartOwnRun();
    // A new run in state started; the caller holds m_stateMutex.
    std::shared_ptr<CRunCancel> BeginRun();

    void ThreadMain();

    Steps m_steps;
    OnStart m_onStart;

    std::atomic<int32_t> m_bOffline{1};
    std::atomic<int32_t> m_bBusy{0};
    std::atomic<int32_t> m_bRunning{0};

    mutable std::mutex m_stateMutex;
    ERun m_eRun = ERun::kNone;           // guarded by m_stateMutex
    std::shared_ptr<CRunCancel> m_pRun;  // guarded by m_stateMutex
    bool m_bStopping = false;            // a stop from another thread is under way
    // The current run was stopped on its own thread: to the host it is stopped and gone, so
    // the stop that later joins its thread counts as a stop of no worker.
    bool m_bStoppedOnOwnThread = false;  // guarded by m_stateMutex

    std::mutex m_workerMutex;
    platform::CThread m_hThread;  // guarded by m_workerMutex
};

}  // namespace vanto
