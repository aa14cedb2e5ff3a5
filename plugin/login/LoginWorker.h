// CLoginWorker: the one owner of a log-in's lifecycle. It holds the worker thread, the run
// in progress with its cancel, the self-stop path and the procedure that its starts and
// stops follow, and it names the log-in's states and changes them in one place (Move).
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
// - Start, Stop, Restart and Shutdown come from the host's threads (Login, Logout, OnEvent,
//   Dll_Shutdown). From any other thread than the worker's they take the procedure (Enter),
//   so they follow one another; a stop waits for the worker at most nStopWaitMs (5000 ms),
//   cancels what it still waits for, and waits kLetGoGraceMs more.
// - A worker still running then is inside a call into the host that doesn't return (every
//   wait of the plug-in's own ends on the cancel): the stop lets it go and returns. From that
//   moment the thread touches nothing of this object: it reaches back only through its link
//   (tagWorkerLink), which the stop has closed, the host gate of its thread is closed too
//   (HostGate.h), and what its steps work on is the run's own (the steps' closure, see
//   MakeSteps). The let-go thread ends whenever the host returns; WaitForLetGoWorkers, in
//   Dll_Shutdown, is the one place that waits for it.
// - A call waits for at most one stop. A call that arrives while a stop from another thread
//   is under way waits for that stop and counts it as its own stop (a Logout then has nothing
//   left to stop; a Login starts its run once it ended). A stop that begins after the call
//   arrived is never waited for: it covers the call (what the call would have stopped, that
//   stop stops; a run the call would have started, it would have stopped). So no call waits
//   longer than one stop, 5000 + 80 ms, plus the starts in between.
// - On the worker's own thread (a host that calls back from inside an event the worker
//   posted) they never take the procedure, whose holder may be waiting for this very thread:
//   a stop there only ends the run (its thread is reaped by the next stop from another
//   thread), and a start there begins the next run on the same thread once the current one
//   has unwound. A thread that was let go counts as a host thread.
// - The state (the run's and the network module's), the flags and the current run change
//   only in Move, under m_stateMutex, which is held for nothing else: never across a wait, a
//   request, the owner's MakeSteps or a call into the host. Every transition is checked, in
//   every build (VANTO_CHECK).
// - Each run has its own CRunCancel: a stop cancels the run it finds, and a later run can
//   never be reached by it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/HostGate.h"
#include "core/RunCancel.h"
#include "platform/Thread.h"

namespace vanto {

// The one machine of a log-in. State() gives the first six, as a host sees them; the last two
// are the two ways a stop is under way, ended to a host.
enum class ELoginState {
    kOfflineIdle,  // no worker; the network module not logged in
    kOnline,       // no worker; the network module logged in
    kStarted,      // a run is made and its steps have not begun
    kInProgress,   // the steps run
    kHandedOver,   // the steps ended after the hand-over
    kEnded,        // the steps ended on failure or cancellation
    kStoppedOwn,   // stopped on its own thread: to the host stopped and gone, so the stop that
                   // later joins its thread counts as a stop of no worker
    kStopping,     // a stop from another thread is under way; no run of its own may start
};

class CLoginWorker {
  public:
    // How a run's steps ended.
    enum class EOutcome { kHandedOver, kEnded };
    // The steps of one run, on the worker thread; they watch the run and end soon after its
    // stop. A closure that owns what it works on: it may outlive this object (a let-go run).
    using Steps = std::function<EOutcome(const std::shared_ptr<CRunCancel>& pRun)>;
    // Called when a run is started, on the starter's thread, before its thread may begin:
    // prepares the run (the "im" list is emptied) and gives its steps.
    using MakeSteps = std::function<Steps()>;
    // Called by a stop that has let a worker go, before any later start: the owner renews
    // what a run works on, so the let-go run keeps the old to itself.
    using OnLetGo = std::function<void()>;

    // The stop's wait beyond nStopWaitMs, after it cancelled what the worker still waits for.
    static constexpr uint32_t kLetGoGraceMs = 80;

    CLoginWorker(MakeSteps makeSteps, OnLetGo onLetGo);
    // Releases what is left; checks that nothing runs (Shutdown, or a Stop with no start
    // after it, came first).
    ~CLoginWorker();
    CLoginWorker(const CLoginWorker&) = delete;
    CLoginWorker& operator=(const CLoginWorker&) = delete;

    // StartWorker: 0 when a run was started or a worker exists already (or a stop begun
    // meanwhile covers the start); -1 when no thread could be created ("Create Get NAS
    // Thread Failed!" logged) or after Shutdown.
    [[nodiscard]] int Start();
    // StopWorker's steps 1 to 5: true when there was a worker (it has then been stopped or let
    // go). A worker already stopped on its own thread counts as none.
    bool Stop();
    // Login's stop without event and start, as one step of the procedure.
    [[nodiscard]] int Restart();
    // Dll_Shutdown's stop: stops a worker as Stop does, also when a stop is under way, and
    // refuses every start after it. On a host thread, never the worker's.
    void Shutdown();

    bool IsBusy() const { return m_bBusy.load() != 0; }
    bool IsRunning() const { return m_bRunning.load() != 0; }
    bool IsOffline() const { return m_bOffline.load() != 0; }
    // The network module's word, from its events (100, 101 with 4 or 6), and the stop it
    // causes: the state it names is recorded before the stop clears busy (a host that sees
    // the log-in no longer busy sees it online or offline already), and is the state the
    // log-in is in once its worker is gone. true when there was a worker, as Stop.
    bool StopOnNetworkEvent(bool bOnline);
    // What a host sees: the stop's own two states read as ended.
    ELoginState State() const;

    // The run that a lookup joins: the current one while it runs, else a stopped one.
    std::shared_ptr<CRunCancel> CurrentRun() const;
    // true on the worker thread of this object (also while it runs the host's callbacks),
    // unless a stop has let it go.
    bool IsWorkerThread() const;

    // Waits, without a bound, for every thread that was let go (of any object, probe threads
    // too) to end, and joins it; logs first what it waits for (WaitForLetGoThreads).
    static void WaitForLetGoWorkers();

  private:
    // The link of one worker thread to this object: the thread touches the object only while
    // it holds m_mutex and m_bLetGo is false. A stop that lets the thread go sets it (and the
    // thread's host gate) under m_mutex, so after that the thread never reaches the object.
    struct tagWorkerLink {
        std::mutex m_mutex;
        std::atomic<bool> m_bLetGo{false};
        // The thread's host gate, closed with m_bLetGo; probe threads' gates hang from it.
        std::shared_ptr<CHostGate> m_pGate = std::make_shared<CHostGate>();
        CLoginWorker* m_pWorker = nullptr;
    };

    // The one place the state changes: checks the transition, sets the run flag and busy
    // from it, and takes pNewRun as the current run when entering kStarted (which needs it)
    // or drops the current run when the worker is gone (kOfflineIdle or kOnline, whichever
    // m_eIdle holds). bNetworkWord: eTo (kOfflineIdle or kOnline) is the network module's
    // word instead: it becomes m_eIdle and offline, and the state itself when no worker
    // exists. The caller holds m_stateMutex.
    void Move(ELoginState eTo, std::shared_ptr<CRunCancel> pNewRun = nullptr, Steps steps = nullptr,
              bool bNetworkWord = false);
    static bool Allowed(ELoginState eFrom, ELoginState eTo);
    static bool IsIdle(ELoginState e) {
        return e == ELoginState::kOfflineIdle || e == ELoginState::kOnline;
    }

    // The procedure of the host threads' starts and stops (see Threads above). Enter gives
    // the procedure (true) or tells that a stop begun after the call arrived covers the call
    // (false); bStopDone: a stop under way when the call arrived has ended meanwhile.
    // bAlways: wait for the procedure whatever stop is under way (Shutdown).
    bool Enter(bool& bStopDone, bool bAlways = false);
    void Leave();
    // The caller holds the procedure and is not the worker thread.
    bool StopLocked();
    int StartLocked();
    // On the worker thread, holding its link.
    bool StopOwnRun();
    int StartOwnRun();
    // Runs fn holding the calling thread's link, when this is this object's worker thread and
    // it was not let go; false (fn not run) otherwise.
    template <typename F>
    bool OnOwnThread(F&& fn);

    // The body of a worker thread; reaches the worker only through its link.
    static void ThreadMain(const std::shared_ptr<tagWorkerLink>& pLink);

    // The link of the worker thread this is; null on every other thread. The only way to tell
    // a call back from inside an event on the worker's own thread, which must not wait for
    // itself.
    static thread_local tagWorkerLink* t_pLinkOfThisThread;

    MakeSteps m_makeSteps;
    OnLetGo m_onLetGo;

    // Read without the lock; written by Move alone.
    std::atomic<int32_t> m_bOffline{1};
    std::atomic<int32_t> m_bBusy{0};
    std::atomic<int32_t> m_bRunning{0};

    mutable std::mutex m_stateMutex;
    ELoginState m_eState = ELoginState::kOfflineIdle;  // guarded by m_stateMutex
    // The state without a worker: the network module's last word. Guarded by m_stateMutex.
    ELoginState m_eIdle = ELoginState::kOfflineIdle;
    std::shared_ptr<CRunCancel> m_pRun;  // guarded by m_stateMutex; set by Move alone
    Steps m_runSteps;                    // the current run's steps; set by Move alone

    std::mutex m_procMutex;
    std::condition_variable m_procCv;
    bool m_bProcHeld = false;     // guarded by m_procMutex
    bool m_bShutDown = false;     // guarded by m_procMutex: no start any more
    uint64_t m_nStopsBegun = 0;   // stops of a worker from a host thread; guarded by m_procMutex
    uint64_t m_nStopsEnded = 0;   // guarded by m_procMutex
    platform::CThread m_hThread;  // owned by the procedure's holder
    std::shared_ptr<tagWorkerLink> m_pLink;  // m_hThread's link; owned by the procedure's holder
};

}  // namespace vanto
