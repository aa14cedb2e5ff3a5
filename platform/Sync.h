// A manual-reset event and the millisecond tick count.
//
// One form per system (Sync.cpp over the standard library, Sync_win32.cpp over a kernel
// event and GetTickCount64), chosen by the build; each defines tagImpl.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace vanto::platform {

// Stays signalled from Set until Reset; every waiter is released. Any thread may call any
// member. The Win32 form is a kernel event (manual reset, created non-signalled, without a
// name); when none could be created, Set and Reset do nothing and every wait fails at once.
class CManualResetEvent {
  public:
    CManualResetEvent();
    ~CManualResetEvent();
    CManualResetEvent(const CManualResetEvent&) = delete;
    CManualResetEvent& operator=(const CManualResetEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // true when signalled within nTimeoutMs, false when the time ran out (or the wait failed).
    bool Wait(uint32_t nTimeoutMs) const;
    // Until signalled or the steady-clock deadline passes.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

    // The system's object behind the event, for a wait on several objects: the Win32 form's
    // HANDLE (null when none could be created); null in the POSIX form, which has none.
    void* NativeHandle() const;

    struct tagImpl;

  private:
    std::unique_ptr<tagImpl> m_pImpl;
};

// Milliseconds of a monotonic clock (GetTickCount64 on Windows), wrapping at 32 bits;
// differences are taken unsigned.
uint32_t GetTickCount();

}  // namespace vanto::platform
