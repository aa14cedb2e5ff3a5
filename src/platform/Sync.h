// A manual-reset event and the millisecond tick count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vanto::platform {

#ifdef _WIN32

// Stays signalled from Set until Reset; every waiter is released. A kernel event (manual
// reset, created non-signalled, without a name). When none could be created, Set and Reset do
// nothing and every wait fails at once.
class CManualResetEvent {
  public:
    CManualResetEvent();
    ~CManualResetEvent();
    CManualResetEvent(const CManualResetEvent&) = delete;
    CManualResetEvent& operator=(const CManualResetEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // true when signalled within nTimeoutMs, false when the time ran out or the wait failed.
    bool Wait(uint32_t nTimeoutMs) const;
    // Until signalled or the steady-clock deadline passes.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

    // The event's HANDLE, for a wait on several objects; null when none could be created.
    void* NativeHandle() const { return m_hEvent; }

  private:
    void* m_hEvent;
};

// Milliseconds since the system started (GetTickCount64), wrapping at 32 bits; differences
// are taken unsigned.
uint32_t GetTickCount();

#else

// Stays signalled from Set until Reset; every waiter is released.
class CManualResetEvent {
  public:
    void Set() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bSignalled = true;
        m_cv.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bSignalled = false;
    }
    bool IsSet() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bSignalled;
    }
    // true when signalled within nTimeoutMs, false when the time ran out.
    bool Wait(uint32_t nTimeoutMs) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                             [this] { return m_bSignalled; });
    }
    // Until signalled or the steady-clock deadline passes.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_until(lock, deadline, [this] { return m_bSignalled; });
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_bSignalled = false;
};

// Milliseconds of a monotonic clock, wrapping at 32 bits; differences are taken unsigned.
inline uint32_t GetTickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

#endif

}  // namespace vanto::platform
