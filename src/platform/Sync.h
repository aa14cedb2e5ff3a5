// A manual-reset event, a critical section and the millisecond tick count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vanto::platform {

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

// A recursive lock, as the host platform's critical sections are. Use with std::lock_guard.
using CCriticalSection = std::recursive_mutex;

// Milliseconds of a monotonic clock, wrapping at 32 bits; differences are taken unsigned.
inline uint32_t GetTickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace vanto::platform
