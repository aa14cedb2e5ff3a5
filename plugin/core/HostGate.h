// The host gate of a plug-in thread that the host didn't call: once the thread has been let
// go (a stop gave up waiting for its worker, or a selection for its probe), nothing more
// reaches the host from it.
//
// A stop waits for its worker only for a bounded time, and a selection for each probe thread;
// a thread still inside a host call then is let go. When the host finally returns, the rest
// of that thread's work must not act on the host any more: a late event, a late GetInterface,
// a late SetUserProp, GetProxySetting or StartLogin would reach a host that has moved on (and
// maybe started the next log-in). Every call into the host goes through the core (AppCore)
// or an interface the core gave. On a gated thread AppCore gives the thread's gated core: it
// forwards each call while the gate is open, gives every interface the plug-in asks for
// ("net_network", "prop_interface", "setting_interface", "core_eventmagr") gated the same
// way, no other, and refuses every call (-1, no interface) once the gate has closed; a gate
// closed already gives no core at all. A GetInterface that returns after its gate closed
// gives nothing.
//
// Gates nest: a probe thread's gate closes with the gate of the worker that started it, so a
// probe outlives neither its own release nor its worker's.
//
// Threads: a gated thread sets its gate once, at its start (CThreadHostGate); the stopper
// closes it from any thread. The gate is shared: it outlives the thread and its stopper.
#pragma once

#include <atomic>
#include <memory>

#include <vanto/IAppCore.h>

namespace vanto {

class CHostGate {
  public:
    // pParent (may be null): this gate is closed whenever that one is.
    explicit CHostGate(std::shared_ptr<const CHostGate> pParent = nullptr)
        : m_pParent(std::move(pParent)) {}
    CHostGate(const CHostGate&) = delete;
    CHostGate& operator=(const CHostGate&) = delete;

    void Close() { m_bClosed.store(true, std::memory_order_release); }
    bool IsClosed() const {
        return m_bClosed.load(std::memory_order_acquire) || (m_pParent && m_pParent->IsClosed());
    }

  private:
    std::atomic<bool> m_bClosed{false};
    const std::shared_ptr<const CHostGate> m_pParent;
};

// The calling thread's gate for the scope's length (a thread body's whole length). Null: the
// thread is ungated.
class CThreadHostGate {
  public:
    explicit CThreadHostGate(std::shared_ptr<const CHostGate> pGate);
    ~CThreadHostGate();
    CThreadHostGate(const CThreadHostGate&) = delete;
    CThreadHostGate& operator=(const CThreadHostGate&) = delete;

  private:
    std::shared_ptr<const CHostGate> m_pGate;
    const CThreadHostGate* m_pSaved;
    friend std::shared_ptr<const CHostGate> ThreadHostGate();
    friend bool HostGateClosed();
};

// The calling thread's gate; null on a thread without one (and inside a host's call).
std::shared_ptr<const CHostGate> ThreadHostGate();
// true on a gated thread whose gate has closed; false on every other thread.
bool HostGateClosed();

// A call that the host made into the plug-in (an ILumoLogin operation, OnEvent), for its
// length: the calling thread's gate doesn't apply to it. A host may call from inside its own
// call on a gated thread, also after the thread was let go; the plug-in answers it as on any
// host thread (a Logout there still disconnects).
class CHostCallScope {
  public:
    CHostCallScope();
    ~CHostCallScope();
    CHostCallScope(const CHostCallScope&) = delete;
    CHostCallScope& operator=(const CHostCallScope&) = delete;

  private:
    const CThreadHostGate* m_pSaved;
};

// pCore as the calling thread may use it: itself on a thread without a gate, the thread's
// gated core around it on a gated thread (null once the gate has closed). Null for null.
IAPP_interface::IAppCore* GatedCore(IAPP_interface::IAppCore* pCore);

}  // namespace vanto
