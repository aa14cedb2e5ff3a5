// A thread that can be waited for with a time limit, then closed (joined).
//
// Every Start makes a new thread: nothing of one body's thread (its signal mask, whatever a
// host set on it) can reach a later body. The one thing a new thread takes from its starter
// is the locale that its text conversions follow (POSIX: the starter's uselocale locale, a
// copy; Win32: the starter's thread locale), so the work a host thread starts speaks that
// thread's code page (TextConv.h).
//
// Lifetime: the owner must have made the body end before Close or destruction; Close joins
// and so blocks until then. Nothing is ever detached or killed. A thread whose body can't be
// made to end in time is kept by moving its CThread somewhere that closes it later.
//
// One form per system (Thread.cpp over std::thread, Thread_win32.cpp over CreateThread),
// chosen by the build; each defines tagDone, which holds the system's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace vanto::platform {

class CThread {
  public:
    CThread() = default;
    ~CThread() { Close(); }
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;
    CThread(CThread&& other) noexcept = default;
    // The target must hold no thread (Close it first): checked in every build (Check.h).
    CThread& operator=(CThread&& other) noexcept;

    // Starts the body on a new thread. false when a thread exists already or none could be
    // created (the body then never runs).
    [[nodiscard]] bool Start(std::function<void()> body);

    // true while a thread was started and not yet closed.
    bool IsValid() const { return m_pDone != nullptr; }

    // true when the body has ended within nTimeoutMs (0: just a test). true when there is no
    // thread at all.
    bool Wait(uint32_t nTimeoutMs) const;

    // true when called on this thread itself (a thread can't wait for or close itself). The
    // body may ask its own CThread (this and Id) from its first statement on.
    bool IsCurrent() const;

    // Joins the thread and forgets it. Must not be called from the thread itself: checked in
    // every build (Check.h), since a join of itself could never end.
    void Close();

    // The thread's id; the empty id when there is none.
    std::thread::id Id() const;

    // The thread and the end of its body, shared by the thread that runs it and its CThread.
    struct tagDone;

  private:
    std::shared_ptr<tagDone> m_pDone;
};

}  // namespace vanto::platform
