#include "Thread.h"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace vanto::platform {

struct CThread::tagDone {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool bDone = false;
};

bool CThread::Start(std::function<void()> body) {
    if (m_thread.joinable()) return false;
    auto pDone = std::make_shared<tagDone>();
    try {
        m_thread = std::thread([pDone, body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
                // A body lets nothing out; this is the last line of defence for the process.
            }
            body = nullptr;  // release what the body captured before the owner is told
            std::lock_guard<std::mutex> lock(pDone->mutex);
            pDone->bDone = true;
            pDone->cv.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    m_pDone = std::move(pDone);
    return true;
}

bool CThread::Wait(uint32_t nTimeoutMs) const {
    if (!m_pDone) return true;
    std::unique_lock<std::mutex> lock(m_pDone->mutex);
    return m_pDone->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                [this] { return m_pDone->bDone; });
}

CThread& CThread::operator=(CThread&& other) noexcept {
    assert(!m_thread.joinable());
    m_thread = std::move(other.m_thread);
    m_pDone = std::move(other.m_pDone);
    return *this;
}

void CThread::Close() {
    if (m_thread.joinable()) {
        assert(!IsCurrent());
        m_thread.join();
    }
    m_pDone.reset();
}

}  // namespace vanto::platform
