// The HTTP probes of one run, used when the host's settings name a proxy: one request per
// candidate, each on a thread of its own, all started at once.
#pragma once

#include <chrono>
#include <memory>

#include "xmpp/ProbeRun.h"

namespace vanto {

// Starts every candidate's probe, waits for the run's event (first success, last failure or a
// stop) up to limit, ends the taking of results and joins the probes: they get
// LoginTimings().nProbeThreadWaitMs to end by themselves, then the requests still running are
// cancelled, which ends them at once. A probe that succeeds while it is being joined still
// claims, too late to be chosen. A probe thread still running after that is inside a host
// call: it is let go (its host gate closed, its thread kept for Dll_Shutdown), and the call
// returns. true when the run was decided before the limit.
[[nodiscard]] bool RunHttpRace(const std::shared_ptr<CProbeRun>& pRun,
                               std::chrono::milliseconds limit);

}  // namespace vanto
