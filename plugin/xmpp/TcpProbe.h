// The TCP probes of one run, all on the calling thread: every candidate's non-blocking
// connect is started in index order, then one wait covers all of them and the run's wake. No
// thread is started and every socket is closed as soon as its probe has its result, so
// nothing of the race outlives the call.
#pragma once

#include <chrono>

#include "core/RunCancel.h"
#include "xmpp/ProbeRun.h"

namespace vanto {

// Runs the race until a probe claims the run, every candidate has failed, the run is stopped
// (through pCancel, from any thread; null: no stop) or the limit runs out. Every candidate
// gets its attempt and its log lines; those still connecting when the race ends log
// "Cancelled.". true when the run ended before its limit. Leaves the run ended (no longer
// taking results).
[[nodiscard]] bool RunTcpRace(CProbeRun& run, CRunCancel* pCancel, std::chrono::milliseconds limit);

}  // namespace vanto
