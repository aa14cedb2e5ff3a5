// One probe run's record, shared by the selector and the probes of that run, and the guard
// that lets only the latest selection publish its claim to g_nXMPPSrvIndex.
//
// The run's state is one value: its phase (taking results, ended, stopped), the claimed
// candidate and the count of failed probes, changed only by Move, one compare-and-set at a
// time, and every rule of a change (Next) is decided inside it, on the value it replaces: so
// no probe ever sees a claim without its phase, and a failure counts only in the phase that
// takes results.
//
// Lifetime: the selector creates the record and holds it in a std::shared_ptr; every HTTP probe
// thread holds it too, so a probe that is still running while its selection winds up (its
// request cancelled, its thread being waited for, or let go) only ever touches its own run's
// record, never the login object or a newer run. The TCP probes run on the selector's own
// thread; an HTTP probe is waited for a bounded time and then let go (HttpProbe.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vanto/IAppCore.h>

#include "core/RunCancel.h"
#include "platform/Sync.h"
#include "service/StepOutcome.h"

namespace vanto {

enum class EProbePhase : uint8_t {
    kTaking,     // results count: a failure is counted, the last counted one decides the run
    kEnded,      // the selector's wait has ended; a failure only logs "Cancelled."
    kCancelled,  // the log-in was stopped: ended as well, and nothing of the run is reported
};

// What happens to a run.
enum class EProbeEvent {
    kReached,  // a probe reached its server: claims the run unless it is claimed already
    kFailed,   // a probe failed: counted while the run takes results
    kEnd,      // the selector's wait ended (kTaking becomes kEnded)
    kCancel,   // the log-in was stopped (any phase becomes kCancelled)
};

// The state as one value.
struct tagProbeState {
    EProbePhase ePhase = EProbePhase::kTaking;
    int32_t nClaimedIndex = -1;  // changed once, from -1
    uint32_t nFailed = 0;        // probes failed while the run took results
};

// What one Move did.
struct tagProbeMove {
    tagProbeState before;
    tagProbeState after;
    bool bClaimed = false;  // kReached: this probe claimed the run
    bool bDecided = false;  // this move decided the run (claim, last counted failure, stop)
};

class CProbeRun {
  public:
    // bKeepOutcomes: every candidate's record is kept (Outcomes); otherwise only the last
    // failure's (LastFailure), so a list of 100,000 candidates costs no record each.
    CProbeRun(std::vector<std::u16string> arrServersIn, uint64_t nRunIdIn,
              bool bKeepOutcomes = false);
    CProbeRun(const CProbeRun&) = delete;
    CProbeRun& operator=(const CProbeRun&) = delete;

    // The rules: what eEvent (nIndex: the probe's candidate, for kReached) makes of before, in
    // a run of nCandidates. kReached claims unless claimed already (also late: it stays the
    // run's outcome, though the selector no longer takes it); kFailed counts only while
    // taking; kEnd ends taking; kCancel cancels from any phase. Decided: the move makes the
    // run decided (claimed, every candidate failed while taking, or cancelled).
    static tagProbeMove Next(const tagProbeState& before, EProbeEvent eEvent, int nIndex,
                             std::size_t nCandidates);

    // The one transition: applies Next as one compare-and-set. A move that decides the run
    // signals its event, and a claim of the latest selection is published to g_nXMPPSrvIndex;
    // fnMoved (may be null) sees the move first. Any thread.
    tagProbeMove Move(EProbeEvent eEvent, int nIndex = -1,
                      const std::function<void(const tagProbeMove&)>& fnMoved = nullptr);

    tagProbeState State() const;
    // Claimed, every candidate failed while taking, or stopped: the selector waits no longer.
    bool IsDecided() const { return IsDecided(State(), arrServers.size()); }
    static bool IsDecided(const tagProbeState& state, std::size_t nCandidates);

    // Until the run is decided, or up to nTimeoutMs; true when it was decided in time.
    bool WaitDecided(uint32_t nTimeoutMs) const { return m_decided.Wait(nTimeoutMs); }

    // What became of candidate nIndex's probe (its first record stands: a probe ends once).
    // Any thread: a let-go HTTP probe may still record while the selector reads.
    void Record(int nIndex, tagStepOutcome outcome);
    // Every candidate's record, in the order of arrServers (kNone: no probe ended); empty
    // unless the run keeps them.
    std::vector<tagStepOutcome> Outcomes() const;
    // The record of the probe that failed last (kNone: none did).
    tagStepOutcome LastFailure() const;

    const std::vector<std::u16string> arrServers;  // the candidates as the run began
    const uint64_t nRunId;                         // which selection this run is
    CRunCancel httpCancel;                         // the HTTP probes' requests
    // The HTTP probes' core: a selection's caller's own (vanto-host check's), used on every
    // probe thread; null for the module's, seen through each probe thread's gate.
    IAPP_interface::IAppCore* pOwnCore = nullptr;

  private:
    static uint64_t Pack(const tagProbeState& state);
    static tagProbeState Unpack(uint64_t nValue);

    std::atomic<uint64_t> m_nState;
    platform::CManualResetEvent m_decided;  // set by the move that decides the run
    mutable std::mutex m_outcomeMutex;
    std::vector<tagStepOutcome> m_vecOutcomes;  // by candidate; guarded by m_outcomeMutex
    std::vector<bool> m_vecRecorded;            // by candidate, when not kept; the same
    tagStepOutcome m_lastFailure;               // guarded by m_outcomeMutex
};

// What BeginSelection leaves g_nXMPPSrvIndex at when it should keep its value.
inline constexpr int32_t kKeepIndex = -2;

// Starts a selection: from now on only its own run publishes. nIndex becomes the value of
// g_nXMPPSrvIndex, unless it is kKeepIndex. Returns the new run's id; 0 (nothing changed)
// when the log-in of pCancel (may be null) was stopped or its thread let go: what a stopped
// log-in would begin belongs to the next one.
uint64_t BeginSelection(int32_t nIndex, const CRunCancel* pCancel);

// A probe's outcome, logged with strShown (the entry, or the HTTP probe's URL), and recorded
// for candidate nIndex (outcome: its kind and what the probe knows; its step, place and, for
// Reached, time are filled here). Reached logs the elapsed time and claims; Fail logs
// "Error." and counts while the run takes results (the count that completes the candidates
// decides the run), else logs "Cancelled." and records the probe as kUnfinished (kCancelled
// after a stop) unless it has a failure of its own.
void Reached(CProbeRun& run, int nIndex, const std::u16string& strShown, uint32_t nElapsedMs,
             tagStepOutcome outcome);
void Fail(CProbeRun& run, int nIndex, const std::u16string& strShown, tagStepOutcome outcome);

}  // namespace vanto
