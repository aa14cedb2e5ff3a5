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

namespace {

// Marks a body's end for Wait, after what the body captured is released.
void RunBody(std::function<void()>& body, CThread::tagDone& done) {
    try {
        body();
    } catch (...) {
        // A body lets nothing out; this is the last line of defence for the process.
    }
    body = nullptr;  // release what the body captured before the owner is told
    std::lock_guard<std::mutex> lock(done.mutex);
    done.bDone = true;
    done.cv.notify_all();
}

}  // namespace

bool CThread::Start(std::function<void()> body) {
    if (IsValid()) return false;
    auto pDone = std::make_shared<tagDone>();
    try {
        m_thread =
            std::thread([pDone, body = std::move(body)]() mutable { RunBody(body, *pDone); });
    } catch (const std::system_error&) {
        return false;
    }
    m_id = m_thread.get_id();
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
    assert(!IsValid());
    m_thread = std::move(other.m_thread);
    m_pDone = std::move(other.m_pDone);
    m_id = other.m_id;
    return *this;
}

void CThread::Close() {
    if (!IsValid()) return;
    assert(!IsCurrent());
    m_thread.join();
    m_pDone.reset();
}

}  // namespace vanto::platform
