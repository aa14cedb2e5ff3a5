// The TCP probes of one run, all on the calling thread: every candidate's non-blocking
// connect is started in index order, then one poll waits on all of them and on the run's
// wake. No thread is started, so nothing of the race outlives the call but the connections
// it hands to its caller to close.
#pragma once

#include <chrono>
#include <vector>

#include "platform/UniqueFd.h"
#include "xmpp/ProbeRun.h"

namespace vanto {

// Runs the race until a probe claims the run, every candidate has failed, the run is
// cancelled (tagProbeRun::Cancel, from any thread) or the limit runs out. Every candidate gets
// its attempt and its log lines; those still connecting when the race ends log "Cancelled.".
// true when the run ended before its limit. Leaves the run no longer taking results. The
// sockets of the connections made go to pMadeConnections when it is set and holds fewer than
// kMaxKeptConnections, else they are closed at once.
[[nodiscard]] bool RunTcpRace(tagProbeRun& run, std::chrono::milliseconds limit,
                              std::vector<platform::CUniqueFd>* pMadeConnections);

}  // namespace vanto
