/*
 * Delivers events to registered handlers, either from a queue that a thread of its own empties or
 * directly on the raising thread. m_mutex guards the queue, the mode, the stop flag and
 * m_nDeliveries, which counts deliveries in progress; it is released while handlers run, so a
 * handler may raise further events. Once Stop has set its flag, new events are ignored and those
 * still queued are dropped.
 */
#include <vanto/EventManager.h>

namespace vanto::host {

// DeliveryLoop may run before this constructor ends, so the members it uses must be declared ahead
// of m_thread.
CEventManager::CEventManager(Journal journal)
    : m_journal(std::move(journal)), m_thread([this] { DeliveryLoop(); }) {}

CEventManager::~CEventManager() { Stop(); }

int CEventManager::AddEventHandler(int nPriority, IAPP_interface::IEventHandler* pHandler) {
    int nResult = -1;
    try {
        if (pHandler) {
            // Adding a handler again succeeds but leaves it with its first priority.
            if (m_handlers.Find(pHandler) == 0) m_handlers.Add(nPriority, pHandler);
            nResult = 0;
        }
        if (m_journal) m_journal("AddEventHandler", pHandler, nPriority, nResult);
    } catch (...) {
    }
    return nResult;
}

int CEventManager::RemoveEventHandler(IAPP_interface::IEventHandler* pHandler) {
    int nResult = -1;
    try {
        const int nId = pHandler ? m_handlers.Find(pHandler) : 0;
        if (nId != 0 && m_handlers.Remove(nId)) nResult = 0;
        if (m_journal) m_journal("RemoveEventHandler", pHandler, 0, nResult);
    } catch (...) {
    }
    return nResult;
}

void CEventManager::RaiseEvent(int nEvent, int nParam) {
    bool bInline = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStopping) return;
        bInline = m_bSynchronous;
        if (bInline) {
            // Counted under the same lock as the mode check, so that WaitIdle can't report idle
            // between the decision and the delivery.
            ++m_nDeliveries;
        } else {
            m_queue.push_back({nEvent, nParam});
        }
    }
    if (!bInline) {
        m_cvQueue.notify_one();
        return;
    }
    Deliver(nEvent, nParam);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nDeliveries;
    }
    m_cvIdle.notify_all();
}

void CEventManager::RaiseEventAsync(int nEvent, int nParam) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStopping) return;
        m_queue.push_back({nEvent, nParam});
    }
    m_cvQueue.notify_one();
}

bool CEventManager::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // False means the time ran out. A handler that waits here during its own delivery can't
    // succeed, because that delivery is still counted.
    return m_cvIdle.wait_for(lock, timeout,
                             [this] { return m_queue.empty() && m_nDeliveries == 0; });
}

void CEventManager::SetSynchronousDelivery(bool bSynchronous) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Events queued earlier still go out on the delivery thread, so they may overlap with inline
    // ones.
    m_bSynchronous = bSynchronous;
}

bool CEventManager::SynchronousDelivery() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bSynchronous;
}

std::size_t CEventManager::HandlerCount() const { return m_handlers.Size(); }

void CEventManager::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_cvQueue.notify_all();
    // A handler may call Stop on the delivery thread, which can't join itself; the loop then ends
    // once that handler returns.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.clear();
    }
    m_cvIdle.notify_all();
}

void CEventManager::DeliveryLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cvQueue.wait(lock, [this] { return m_bStopping || !m_queue.empty(); });
        if (m_bStopping) return;
        const tagQueued ev = m_queue.front();
        m_queue.pop_front();
        // The event has left the queue but isn't handled yet; the count keeps WaitIdle waiting for
        // it.
        ++m_nDeliveries;
        lock.unlock();
        Deliver(ev.nEvent, ev.nParam);
        lock.lock();
        --m_nDeliveries;
        m_cvIdle.notify_all();
    }
}

void CEventManager::Deliver(int nEvent, int nParam) {
    m_handlers.ForEach([&](IAPP_interface::IEventHandler* pHandler) {
        pHandler->OnEvent(nEvent, nParam, nullptr);
    });
}

}  // namespace vanto::host
