// An ordered list of subscribers that can be called from several threads while others add and
// remove subscribers.
//
// Lifetime hazard it exists for: a subscriber's owner destroys it right after Remove returns.
// So Remove waits until no call to that subscriber runs on another thread. A call running on
// the removing thread itself (a subscriber removing itself from inside its own call) is not
// waited for, since that would never end; that call just finishes.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vanto::host {

template <typename T>
class CSubscriberList {
  public:
    // Adds a subscriber. Calls go in ascending priority, then in the order of Add.
    // Returns its id (> 0).
    int Add(int nPriority, T value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int nId = ++m_nLastId;
        m_vecEntries.push_back({nPriority, nId, std::move(value)});
        std::stable_sort(
            m_vecEntries.begin(), m_vecEntries.end(),
            [](const tagEntry& a, const tagEntry& b) { return a.nPriority < b.nPriority; });
        return nId;
    }

    // Removes the subscriber. false when the id is unknown. When it returns, no call to the
    // subscriber runs on another thread, and none will start.
    bool Remove(int nId) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_vecEntries.begin(), m_vecEntries.end(),
                               [nId](const tagEntry& e) { return e.nId == nId; });
        if (it == m_vecEntries.end()) return false;
        m_vecEntries.erase(it);
        const std::thread::id self = std::this_thread::get_id();
        m_cvCallEnded.wait(lock, [&] {
            return std::none_of(
                m_vecInFlight.begin(), m_vecInFlight.end(),
                [&](const tagInFlight& f) { return f.nId == nId && f.thread != self; });
        });
        return true;
    }

    // The id of the first subscriber with this value, 0 when there is none.
    int Find(const T& value) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const tagEntry& e : m_vecEntries) {
            if (e.value == value) return e.nId;
        }
        return 0;
    }

    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecEntries.size();
    }

    // Calls fn(value) for every subscriber in order, outside the list's lock, so a call may
    // add or remove subscribers. A subscriber removed meanwhile is skipped. What fn throws is
    // swallowed here: a subscriber's fault must not leave a call marked as running forever.
    template <typename F>
    void ForEach(F&& fn) {
        std::vector<int> vecIds;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            vecIds.reserve(m_vecEntries.size());
            for (const tagEntry& e : m_vecEntries) vecIds.push_back(e.nId);
        }
        const std::thread::id self = std::this_thread::get_id();
        for (int nId : vecIds) {
            T value{};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = std::find_if(m_vecEntries.begin(), m_vecEntries.end(),
                                       [nId](const tagEntry& e) { return e.nId == nId; });
                if (it == m_vecEntries.end()) continue;
                value = it->value;
                m_vecInFlight.push_back({nId, self});
            }
            try {
                fn(value);
            } catch (...) {
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = std::find_if(
                    m_vecInFlight.begin(), m_vecInFlight.end(),
                    [&](const tagInFlight& f) { return f.nId == nId && f.thread == self; });
                if (it != m_vecInFlight.end()) m_vecInFlight.erase(it);
            }
            m_cvCallEnded.notify_all();
        }
    }

  private:
    struct tagEntry {
        int nPriority;
        int nId;
        T value;
    };
    struct tagInFlight {
        int nId;
        std::thread::id thread;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_cvCallEnded;
    std::vector<tagEntry> m_vecEntries;
    std::vector<tagInFlight> m_vecInFlight;
    int m_nLastId = 0;
};

}  // namespace vanto::host
