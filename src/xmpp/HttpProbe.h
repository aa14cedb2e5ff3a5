// The HTTP probes of one run, used when the host's settings name a proxy: one request per
// candidate, each on a thread of its own, all started at once.
#pragma once

#include <chrono>
#include <memory>

#include "xmpp/ProbeRun.h"

namespace vanto {

// Starts every candidate's probe, waits for the run's event (first success, last failure or a
// stop) up to limit, ends the taking of results and joins the probes, each within
// LoginTimings().nProbeThreadWaitMs; the ones still running then linger (LingeringProbes.h).
// A probe that succeeds while it is being joined still claims, too late to be chosen. true
// when the event came before the limit.
[[nodiscard]] bool RunHttpRace(const std::shared_ptr<tagProbeRun>& pRun,
                               std::chrono::milliseconds limit);

}  // namespace vanto
