// "core_eventmagr": the host's subscription list of event handlers and its delivery thread.
//
// Threads: events raised or posted on any thread are queued and delivered on ONE delivery
// thread of the manager's own, in the order they were queued, to the handlers in ascending
// priority, then subscription order. Nothing is delivered from inside the call that raised it,
// unless synchronous delivery is switched on (tests use that to land in a handler on the
// raising thread). The delivery thread is started at construction and joined by Stop or the
// destructor; events still queued then are dropped.
//
// A handler's owner may destroy it once RemoveEventHandler has returned (see SubscriberList.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <vanto/HostCoreApi.h>
#include <vanto/IAppCore.h>
#include <vanto/SubscriberList.h>

namespace vanto::host {

class VANTO_HOSTCORE_API CEventManager final : public IEventManager {
  public:
    // Told of every AddEventHandler and RemoveEventHandler once it has its result (operation
    // name, handler, priority or 0, result), on the calling thread.
    using Journal =
        std::function<void(const char* pszCall, const void* pHandler, int nValue, int nResult)>;

    explicit CEventManager(Journal journal = nullptr);
    ~CEventManager();
    CEventManager(const CEventManager&) = delete;
    CEventManager& operator=(const CEventManager&) = delete;

    // Subscribes pHandler. 0, or -1 when null. A handler already subscribed stays subscribed
    // once, at its first priority, so a repeated start-up doesn't double its events.
    int AddEventHandler(int nPriority, IAPP_interface::IEventHandler* pHandler) override;
    // Unsubscribes pHandler. When it returns, no delivery to it runs on another thread or will
    // start; called from inside the handler's own delivery it only unsubscribes. 0, or -1 when
    // unknown.
    int RemoveEventHandler(IAPP_interface::IEventHandler* pHandler) override;

    // ---- Host side.

    // Delivers (nEvent, nParam) to the handlers: queued, or inline in synchronous mode.
    void RaiseEvent(int nEvent, int nParam);
    // Always queued for the delivery thread, whatever the mode: what a network module uses to
    // report an outcome after the call that started it has returned.
    void RaiseEventAsync(int nEvent, int nParam);
    // true once the queue is empty and no delivery runs (on any thread), within the timeout.
    // Called from inside a handler it can only time out.
    bool WaitIdle(std::chrono::milliseconds timeout);
    // true: RaiseEvent (and the core's PostEvent) deliver inline on the calling thread.
    void SetSynchronousDelivery(bool bSynchronous);
    bool SynchronousDelivery() const;
    // The number of subscribed handlers.
    std::size_t HandlerCount() const;
    // Ends the delivery thread and joins it; undelivered events are dropped. Later events are
    // not delivered. Idempotent; must not be called from a handler.
    void Stop();

  private:
    struct tagQueued {
        int nEvent;
        int nParam;
    };

    void DeliveryLoop();
    void Deliver(int nEvent, int nParam);

    const Journal m_journal;
    CSubscriberList<IAPP_interface::IEventHandler*> m_handlers;

    mutable std::mutex m_mutex;
    std::condition_variable m_cvQueue;  // an event was queued, or stop
    std::condition_variable m_cvIdle;   // the queue ran empty or a delivery ended
    std::deque<tagQueued> m_queue;
    int m_nDeliveries = 0;  // deliveries running now, on any thread
    bool m_bSynchronous = false;
    bool m_bStopping = false;
    std::thread m_thread;  // last member: it starts once the rest is built
};

}  // namespace vanto::host
