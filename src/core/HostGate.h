// The host gate of a log-in worker's thread: once the worker has been let go (its stop gave
// up waiting for a host call to return), nothing more reaches the host from that thread.
//
// A stop waits for its worker only for a bounded time; a worker still inside a host call then
// is let go. When the host finally returns, the rest of that run must not act on the host any
// more: a late event, a late GetInterface, or a late StartLogin of a hand-over that was under
// way would reach a host that has moved on (and maybe started the next log-in). Every call
// into the host goes through the core (AppCore) or an interface the core gave. On a worker's
// thread AppCore gives the thread's gated core: it forwards each call while the gate is open,
// gives the network module's interface gated the same way, and refuses every call (-1, no
// interface) once the gate has closed; a gate closed already gives no core at all.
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

// A call that the host made into the plug-in (an ILumoLogin operation, OnEvent), for its
// length: the calling thread's gate doesn't apply to it. A host may call from inside its own
// call on a worker's thread, also after the worker was let go; the plug-in answers it as on
// any host thread (a Logout there still disconnects).
class CHostCallScope {
  public:
    CHostCallScope();
    ~CHostCallScope();
    CHostCallScope(const CHostCallScope&) = delete;
    CHostCallScope& operator=(const CHostCallScope&) = delete;

  private:
    const std::atomic<bool>* m_pbSaved;
};

// pCore as the calling thread may use it: itself on a thread without a gate, the thread's
// gated core around it on a worker's thread (null once the gate has closed). Null for null.
IAPP_interface::IAppCore* GatedCore(IAPP_interface::IAppCore* pCore);

}  // namespace vanto
