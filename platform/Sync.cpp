// The POSIX form: a flag under a mutex, waited for on a condition variable.
#include "Sync.h"

#include <condition_variable>
#include <mutex>

namespace vanto::platform {

// Blocks threads until another thread raises a flag, and supplies a millisecond tick. Setters,
// resetters and waiters share one mutex, so a Set can't slip in between a waiter's test of the
// flag and its sleep.
struct CManualResetEvent::tagImpl {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool bSignalled = false;
};

CManualResetEvent::CManualResetEvent() : m_pImpl(std::make_unique<tagImpl>()) {}

CManualResetEvent::~CManualResetEvent() = default;

void CManualResetEvent::Set() {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    m_pImpl->bSignalled = true;
    m_pImpl->cv.notify_all();
}

void CManualResetEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    m_pImpl->bSignalled = false;
}

bool CManualResetEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->bSignalled;
}

// The flag is tested before sleeping and after each wake-up, so 0 just polls and a spurious
// wake-up doesn't end the wait.
bool CManualResetEvent::Wait(uint32_t nTimeoutMs) const {
    std::unique_lock<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                [this] { return m_pImpl->bSignalled; });
}

// A deadline already past still gives true if the flag is set.
bool CManualResetEvent::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->cv.wait_until(lock, deadline, [this] { return m_pImpl->bSignalled; });
}

void* CManualResetEvent::NativeHandle() const { return nullptr; }

uint32_t GetTickCount() {
    using namespace std::chrono;
    // The cast keeps the low 32 bits: from 0xFFFFFFFB to 5, unsigned subtraction still gives 10
    // ms.
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace vanto::platform
