// The HTTP probe threads that outlived their selector's wait for them.
//
// Nothing is detached: such a thread goes to this process-wide list with its run's record,
// the next selection joins those that have ended meanwhile (ReapEndedProbeThreads), and
// WaitForProbeThreads (Dll_Shutdown) ends and joins them all.
#pragma once

#include <memory>

#include "platform/Thread.h"
#include "xmpp/ProbeRun.h"

namespace vanto {

// Keeps the thread (moved from) until it has ended. Should the list have no room, the run's
// requests are cancelled and the thread is joined here instead.
void LingerProbeThread(const std::shared_ptr<tagProbeRun>& pRun, platform::CThread& thread);

// Joins the lingering threads that have ended, so the list doesn't grow over log-ins.
void ReapEndedProbeThreads();

}  // namespace vanto
