// A list of callbacks, each called on the thread that delivers, for the log's sinks and the
// log-in's step sinks alike.
//
// Sinks are called without the registry's lock held, so a sink may take its own locks and a
// remover on another thread can't deadlock against it; Remove waits on the callers list
// instead, which each caller leaves as soon as its call returns. A sink removed from inside
// its own call (the same thread) is not waited for. A delivery with no sink added costs one
// atomic load: nothing is allocated and no lock is taken.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vanto::common {

template <typename TSink>
class CSinkRegistry {
  public:
    int Add(TSink fnSink) {
        auto pSink = std::make_shared<tagSink>();
        pSink->fnSink = std::move(fnSink);
        std::lock_guard<std::mutex> lock(m_mutex);
        const int nId = m_nNextId++;
        m_arrSinks.emplace_back(nId, std::move(pSink));
        m_nSinks.store(m_arrSinks.size(), std::memory_order_release);
        return nId;
    }

    // False for an id that is not (or no longer) added.
    bool Remove(int nId) {
        TSink fnDropped;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            auto it = std::find_if(m_arrSinks.begin(), m_arrSinks.end(),
                                   [nId](const auto& entry) { return entry.first == nId; });
            if (it == m_arrSinks.end()) return false;
            std::shared_ptr<tagSink> pSink = it->second;
            m_arrSinks.erase(it);
            m_nSinks.store(m_arrSinks.size(), std::memory_order_release);
            pSink->bRemoved = true;
            const std::thread::id self = std::this_thread::get_id();
            m_cv.wait(lock, [&] {
                return std::all_of(pSink->arrCallers.begin(), pSink->arrCallers.end(),
                                   [self](std::thread::id id) { return id == self; });
            });
            // Destroyed here, on the remover's thread, before it returns: a late writer
            // holding the record can no longer reach what the sink captured.
            fnDropped = std::move(pSink->fnSink);
            pSink->fnSink = nullptr;
        }
        return true;
    }

    // True when a sink is added: a caller may skip building what it would deliver.
    bool Any() const { return m_nSinks.load(std::memory_order_acquire) != 0; }

    // Calls every sink with args; a sink that throws is passed over. May throw (out of
    // memory) before any sink is called.
    template <typename... TArgs>
    void Deliver(const TArgs&... args) {
        if (!Any()) return;
        const std::thread::id self = std::this_thread::get_id();
        std::vector<std::shared_ptr<tagSink>> arrTargets;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_arrSinks.empty()) return;
            arrTargets.reserve(m_arrSinks.size());
            for (auto& entry : m_arrSinks) {
                entry.second->arrCallers.push_back(self);
                arrTargets.push_back(entry.second);
            }
        }
        for (auto& pSink : arrTargets) {
            bool bCall;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                bCall = !pSink->bRemoved;
            }
            if (bCall) {
                try {
                    pSink->fnSink(args...);
                } catch (...) {
                    // A sink's failure is its own; the delivery and the other sinks go on.
                }
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            auto& callers = pSink->arrCallers;
            callers.erase(std::find(callers.begin(), callers.end(), self));
            m_cv.notify_all();
        }
    }

  private:
    struct tagSink {
        TSink fnSink;
        std::vector<std::thread::id> arrCallers;  // threads inside fnSink now; under m_mutex
        bool bRemoved = false;
    };

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nNextId = 1;
    std::vector<std::pair<int, std::shared_ptr<tagSink>>> m_arrSinks;
    std::atomic<std::size_t> m_nSinks{0};
};

}  // namespace vanto::common
