#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/Check.h"
#include "platform/Sync.h"

namespace vanto::platform {

struct CManualResetEvent::tagImpl {
    HANDLE hEvent = nullptr;
};

CManualResetEvent::CManualResetEvent() : m_pImpl(std::make_unique<tagImpl>()) {
    m_pImpl->hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CManualResetEvent::~CManualResetEvent() {
    if (m_pImpl->hEvent) VANTO_PLATFORM_CHECK(::CloseHandle(m_pImpl->hEvent) != 0);
}

void* CManualResetEvent::NativeHandle() const { return m_pImpl->hEvent; }

// Signalling an event of our own can't fail; if it did, a waiter would never be released (Set)
// or a wait would end at once forever (Reset).
void CManualResetEvent::Set() {
    if (m_pImpl->hEvent) VANTO_PLATFORM_CHECK(::SetEvent(m_pImpl->hEvent) != 0);
}

void CManualResetEvent::Reset() {
    if (m_pImpl->hEvent) VANTO_PLATFORM_CHECK(::ResetEvent(m_pImpl->hEvent) != 0);
}

bool CManualResetEvent::IsSet() const { return Wait(0); }

bool CManualResetEvent::Wait(uint32_t nTimeoutMs) const {
    // INFINITE is 0xFFFFFFFF: a limit of that many milliseconds must still end.
    const DWORD dwLimit = std::min<DWORD>(nTimeoutMs, INFINITE - 1);
    return m_pImpl->hEvent && ::WaitForSingleObject(m_pImpl->hEvent, dwLimit) == WAIT_OBJECT_0;
}

bool CManualResetEvent::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    using namespace std::chrono;
    if (!m_pImpl->hEvent) return false;
    for (;;) {
        const auto left = deadline - steady_clock::now();
        // Rounded up: a wait that ends before the deadline would only go round again.
        const auto nMs =
            left <= steady_clock::duration::zero()
                ? 0
                : duration_cast<milliseconds>(left + milliseconds(1) - steady_clock::duration(1))
                      .count();
        const DWORD dwLimit =
            static_cast<DWORD>(std::min<long long>(nMs, static_cast<long long>(INFINITE - 1)));
        const DWORD dwResult = ::WaitForSingleObject(m_pImpl->hEvent, dwLimit);
        if (dwResult == WAIT_OBJECT_0) return true;
        if (dwResult != WAIT_TIMEOUT || dwLimit == 0) return false;
    }
}

uint32_t GetTickCount() { return static_cast<uint32_t>(::GetTickCount64()); }

}  // namespace vanto::platform
