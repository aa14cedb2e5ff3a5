// A thread that can be waited for with a time limit, then closed (joined).
//
// Lifetime: the owner must have made the body end before Close or destruction; Close joins
// and so blocks until then. Nothing is ever detached or killed.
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
#ifdef _WIN32
    CThread(CThread&& other) noexcept : m_pDone(std::move(other.m_pDone)) {}
#else
    CThread(CThread&& other) noexcept
        : m_pDone(std::move(other.m_pDone)),
          m_thread(std::move(other.m_thread)),
          m_id(other.m_id) {}
#endif
    // The target must hold no thread (Close it first).
    CThread& operator=(CThread&& other) noexcept;

    // Starts the body on a new thread. false when a thread exists already or none could be
    // created (the body then never runs).
    [[nodiscard]] bool Start(std::function<void()> body);

    // Like Start, but the body runs on a parked thread when there is one: a thread that ran an
    // earlier body started this way and has waited since. On a busy machine a new thread waits
    // for a whole time slice before it first runs (and keeps losing to busy threads after),
    // while a thread woken from a wait runs at once. After the body the thread parks again.
    // Wait and Close see the body's end as with Start; Close then waits for the body, not for
    // the thread. Parked threads live until EndParkedThreads.
    [[nodiscard]] bool StartReusing(std::function<void()> body);

    // Ends and joins every parked thread, after the bodies that run on them have ended; call
    // before the code may be unloaded. Bodies started later get new parked threads.
    static void EndParkedThreads();

    // true while a thread was started and not yet closed.
#ifdef _WIN32
    bool IsValid() const { return m_pDone != nullptr; }
#else
    bool IsValid() const { return m_thread.joinable() || m_pDone != nullptr; }
#endif

    // true when the body has ended within nTimeoutMs (0: just a test). true when there is no
    // thread at all.
    bool Wait(uint32_t nTimeoutMs) const;

    // true when called on this thread itself (a thread can't wait for or close itself).
#ifdef _WIN32
    bool IsCurrent() const;
#else
    bool IsCurrent() const { return IsValid() && m_id == std::this_thread::get_id(); }
#endif

    // Joins the thread and forgets it. Must not be called from the thread itself.
    void Close();

#ifdef _WIN32
    std::thread::id Id() const;
#else
    std::thread::id Id() const { return IsValid() ? m_id : std::thread::id(); }
#endif

    // The end of a body, shared by the thread that runs it and its CThread.
    struct tagDone;

  private:
    std::shared_ptr<tagDone> m_pDone;  // on Win32 it holds the thread's handle and id too
#ifndef _WIN32
    std::thread m_thread;  // joinable only for a thread of its own (Start)
    std::thread::id m_id;  // the thread that runs the body
#endif
};

}  // namespace vanto::platform
