// One probe run's record, shared by the selector and the probes of that run, and the guard
// that lets only the latest selection publish its claim to g_nXMPPSrvIndex.
//
// Lifetime: the selector creates the record and holds it in a std::shared_ptr; every HTTP probe
// thread holds it too, so a probe that outlives the selection (its request still running) only
// ever touches its own run's record, never the login object or a newer run. TCP probes run on
// the selector's own thread and end with the selection.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/RunCancel.h"
#include "platform/Sync.h"
#include "platform/UniqueFd.h"

namespace vanto {

struct tagProbeRun {
    tagProbeRun(std::vector<std::u16string> arrServersIn, uint64_t nRunIdIn);
    tagProbeRun(const tagProbeRun&) = delete;
    tagProbeRun& operator=(const tagProbeRun&) = delete;

    // Ends the taking of results. Called by the selector once its own wait has ended, so it
    // wakes nobody. Any thread; idempotent.
    void EndPinging();

    // The log-in was stopped: ends the wait, the TCP race and the HTTP requests at once. The
    // flags fall before the wake, so whoever wakes finds them. Runs on the stopper's thread,
    // under the log-in's cancel lock.
    void Cancel();

    const std::vector<std::u16string> arrServers;  // the candidates as the run began
    const uint64_t nRunId;                         // which selection this run is
    std::atomic<int32_t> nClaimedIndex{-1};        // the run's claim, changed once from -1
    std::atomic<int32_t> bPinging{1};              // 1 while the run takes results
    std::atomic<int32_t> nPingFailed{0};           // probes failed while bPinging was 1
    std::atomic<bool> bCancelled{false};           // ended by a stop of the log-in
    platform::CManualResetEvent hPingEvent;        // first success, last failure, or a stop
    const platform::CUniqueFd wakeFd;              // eventfd, readable once a stop has come
    CRunCancel httpCancel;                         // the HTTP probes' requests
};

// What BeginSelection leaves g_nXMPPSrvIndex at when it should keep its value.
inline constexpr int32_t kKeepIndex = -2;

// Starts a selection: from now on only its own run publishes. nIndex becomes the value of
// g_nXMPPSrvIndex, unless it is kKeepIndex. Returns the new run's id.
uint64_t BeginSelection(int32_t nIndex);

// The claim: one compare-and-set from -1, so exactly one probe of a run wins; the winner
// publishes (while its run is the latest) and signals the run's event. true for the winner.
bool Claim(tagProbeRun& run, int nIndex);

// A probe's outcome, logged with strShown (the entry, or the HTTP probe's URL). Reached logs
// the elapsed time and claims; Fail logs "Error." and counts while the run takes results
// (the count that completes the candidates signals the event), else logs "Cancelled.".
void Reached(tagProbeRun& run, int nIndex, const std::u16string& strShown, uint32_t nElapsedMs);
void Fail(tagProbeRun& run, const std::u16string& strShown);

// true once every candidate has failed while the run took results.
bool AllFailed(const tagProbeRun& run);

}  // namespace vanto
