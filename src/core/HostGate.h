// The host gate of a log-in worker's thread: once the worker has been let go (its stop gave
// up waiting for a host call to return), nothing more reaches the host from that thread.
//
// A stop waits for its worker only for a bounded time; a worker still inside a host call then
// is let go. When the host finally returns, the rest of that run must not act on the host any
// more: a late event, a late GetInterface, or a late StartLogin of a hand-over that was under
// way would reach a host that has moved on (and maybe started the next log-in). Every call
// into the host passes AppCore() or an interface that GetHostInterface gave; on a thread whose
// gate is closed the first gives null and the second nothing, and the network module's
// interface given to such a thread refuses every call once the gate closes.
//
// Threads: the worker sets its thread's gate once, at its start; the stopper closes it from
// any thread. The flag is the worker's own record's (it outlives the thread).
#pragma once

#include <atomic>

#include <vanto/IAppCore.h>

namespace vanto {

// The gate of the calling thread: pbClosed is read by every later check on this thread and
// must outlive it; null clears it (the thread is no worker).
void SetThreadHostGate(const std::atomic<bool>* pbClosed);
// true on a worker thread whose gate has closed; false on every other thread.
bool HostGateClosed();

// On a gated thread, the network module's interface seen through the gate: it forwards each
// call while the gate is open and answers -1 without calling once it has closed. Elsewhere
// pNetwork itself. Null for null.
INetwork* GatedNetwork(INetwork* pNetwork);

}  // namespace vanto
