// The lock that makes directory lookups follow one another.
//
// Recursive, as a host that calls GetNAS from inside an event of a lookup on the same thread
// must not deadlock itself. A host thread may hold it across the events it is delivered, so a
// log-in run waits for it only while the run runs: a stop ends the wait within kPollMs.
// Built on std::mutex and a condition variable (not a timed mutex), so that the thread
// sanitizer sees every acquisition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/RunCancel.h"

namespace vanto {

class CLookupLock {
  public:
    static constexpr std::chrono::milliseconds kPollMs{10};

    // true when the calling thread holds the lock (release it with unlock), false when the
    // run was stopped before the lock came free.
    [[nodiscard]] bool LockUnlessStopped(const CRunCancel& run) {
        std::unique_lock<std::mutex> guard(m_mutex);
        const std::thread::id self = std::this_thread::get_id();
        while (m_nDepth != 0 && m_owner != self) {
            if (!run.IsRunning()) return false;
            m_cv.wait_for(guard, kPollMs);
        }
        if (!run.IsRunning()) return false;
        m_owner = self;
        ++m_nDepth;
        return true;
    }
    bool try_lock() {
        std::lock_guard<std::mutex> guard(m_mutex);
        const std::thread::id self = std::this_thread::get_id();
        if (m_nDepth != 0 && m_owner != self) return false;
        m_owner = self;
        ++m_nDepth;
        return true;
    }
    void unlock() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (--m_nDepth == 0) {
            m_owner = std::thread::id();
            m_cv.notify_one();
        }
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread::id m_owner;
    unsigned m_nDepth = 0;
};

}  // namespace vanto
