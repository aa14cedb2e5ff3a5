// An event handler that keeps every (event, parameter) it is given, for waits and checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <vanto/IAppCore.h>

namespace vanto::test {

class CEventLog final : public IAPP_interface::IEventHandler {
  public:
    using Pairs = std::vector<std::pair<int, int>>;

    int OnEvent(int nEvent, int nParam, void*) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.emplace_back(nEvent, nParam);
        }
        m_cv.notify_all();
        return 0;
    }
    Pairs Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    // true as soon as (nEvent, nParam) has been delivered (also before the wait).
    bool WaitFor(int nEvent, int nParam, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            for (const auto& ev : m_events) {
                if (ev.first == nEvent && ev.second == nParam) return true;
            }
            return false;
        });
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    Pairs m_events;
};

}  // namespace vanto::test
