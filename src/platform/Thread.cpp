#include "Thread.h"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace vanto::platform {

struct CThread::tagDone {
    std::thread thread;  // joined by Close, never by the thread itself
    std::thread::id id;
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
        // The body holds only the end record's flag, never the record's thread: whoever
        // holds the last reference to the record is its CThread, which has joined.
        pDone->thread = std::thread(
            [&done = *pDone, body = std::move(body)]() mutable { RunBody(body, done); });
    } catch (const std::system_error&) {
        return false;
    }
    pDone->id = pDone->thread.get_id();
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
    m_pDone = std::move(other.m_pDone);
    return *this;
}

bool CThread::IsCurrent() const { return IsValid() && m_pDone->id == std::this_thread::get_id(); }

std::thread::id CThread::Id() const { return IsValid() ? m_pDone->id : std::thread::id(); }

void CThread::Close() {
    if (!IsValid()) return;
    assert(!IsCurrent());
    m_pDone->thread.join();
    m_pDone.reset();
}

}  // namespace vanto::platform
