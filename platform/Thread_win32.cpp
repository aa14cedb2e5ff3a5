// The Win32 form: a kernel thread (default security and stack, no creation flags), waited for
// on its handle with a time limit and closed with CloseHandle once it has ended.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/Check.h"
#include "platform/Thread.h"

namespace vanto::platform {

struct CThread::tagDone {
    HANDLE hThread = nullptr;
    // Told by the thread itself before its body runs, and by Start once the thread exists:
    // the body may ask its own CThread (IsCurrent) while Start is still returning.
    std::atomic<DWORD> dwThreadId{0};
    // The body's own std::thread::id, told by the thread itself once it runs (Id()).
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id id;
    bool bIdKnown = false;
};

namespace {

struct tagStart {
    std::function<void()> body;
    std::shared_ptr<CThread::tagDone> pDone;
    LCID lcid;  // the starter's thread locale, which the new thread takes
};

DWORD WINAPI ThreadProc(LPVOID pParam) {
    tagStart* pStart = static_cast<tagStart*>(pParam);
    pStart->pDone->dwThreadId.store(::GetCurrentThreadId());
    // The starter's own locale, which it holds, so it can be taken.
    VANTO_PLATFORM_CHECK(::SetThreadLocale(pStart->lcid) != 0);
    {
        std::lock_guard<std::mutex> lock(pStart->pDone->mutex);
        pStart->pDone->id = std::this_thread::get_id();
        pStart->pDone->bIdKnown = true;
    }
    pStart->pDone->cv.notify_all();
    try {
        pStart->body();
    } catch (...) {
        // A body lets nothing out; this is the last line of defence for the process.
    }
    // What the body captured is released before the handle is signalled, which is what a
    // waiter sees as the end.
    delete pStart;
    return 0;
}

}  // namespace

bool CThread::Start(std::function<void()> body) {
    if (IsValid()) return false;
    tagStart* pStart = nullptr;
    try {
        pStart = new tagStart{std::move(body), std::make_shared<tagDone>(), ::GetThreadLocale()};
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Published before the thread exists (its creation orders this before the body), so the
    // body may ask this CThread about itself; nothing here writes m_pDone after that.
    m_pDone = pStart->pDone;
    DWORD dwId = 0;
    const HANDLE hThread = ::CreateThread(nullptr, 0, &ThreadProc, pStart, 0, &dwId);
    if (!hThread) {
        delete pStart;  // the body never runs
        m_pDone.reset();
        return false;
    }
    m_pDone->hThread = hThread;
    m_pDone->dwThreadId.store(dwId);
    return true;
}

bool CThread::Wait(uint32_t nTimeoutMs) const {
    if (!m_pDone) return true;
    const DWORD dwLimit = std::min<DWORD>(nTimeoutMs, INFINITE - 1);
    const DWORD dwResult = ::WaitForSingleObject(m_pDone->hThread, dwLimit);
    // A failed wait on the thread's own handle would read as "still running" for ever.
    VANTO_PLATFORM_CHECK(dwResult == WAIT_OBJECT_0 || dwResult == WAIT_TIMEOUT);
    return dwResult == WAIT_OBJECT_0;
}

bool CThread::IsCurrent() const {
    return IsValid() && m_pDone->dwThreadId.load() == ::GetCurrentThreadId();
}

std::thread::id CThread::Id() const {
    if (!m_pDone) return std::thread::id();
    std::unique_lock<std::mutex> lock(m_pDone->mutex);
    // The thread tells its id before anything else it does.
    m_pDone->cv.wait(lock, [this] { return m_pDone->bIdKnown; });
    return m_pDone->id;
}

CThread& CThread::operator=(CThread&& other) noexcept {
    VANTO_PLATFORM_CHECK(!IsValid());
    m_pDone = std::move(other.m_pDone);
    return *this;
}

void CThread::Close() {
    if (!IsValid()) return;
    VANTO_PLATFORM_CHECK(!IsCurrent());
    // A thread's own handle can't fail a wait: if it did, the thread would run on unjoined.
    VANTO_PLATFORM_CHECK(::WaitForSingleObject(m_pDone->hThread, INFINITE) == WAIT_OBJECT_0);
    VANTO_PLATFORM_CHECK(::CloseHandle(m_pDone->hThread) != 0);
    m_pDone.reset();
}

}  // namespace vanto::platform
