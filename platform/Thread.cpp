#include "platform/Thread.h"

#include <locale.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#include "platform/Check.h"

namespace vanto::platform {

struct CThread::tagDone {
    std::thread thread;  // joined by Close, never by the thread itself
    // Told by the thread itself before its body runs, and by Start once the thread exists:
    // the body may ask its own CThread (IsCurrent, Id) while Start is still returning.
    std::atomic<std::thread::id> id{};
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

// The starter's own locale (uselocale), copied for the new thread, which would otherwise
// run under the global one; none when the starter uses the global locale itself.
class CLocaleCopy {
  public:
    CLocaleCopy() {
        const locale_t loc = ::uselocale(static_cast<locale_t>(0));
        if (loc == LC_GLOBAL_LOCALE) return;
        m_loc = ::duplocale(loc);
        // Without the copy the thread would convert in another code set: no thread at all.
        if (!m_loc) throw std::bad_alloc();
    }
    ~CLocaleCopy() {
        if (m_loc) ::freelocale(m_loc);
    }
    CLocaleCopy(const CLocaleCopy&) = delete;
    CLocaleCopy& operator=(const CLocaleCopy&) = delete;
    // Puts the calling thread under the copy; the copy must outlive that use.
    void Use() const {
        if (m_loc) VANTO_PLATFORM_CHECK(::uselocale(m_loc) != static_cast<locale_t>(0));
    }
    static void Leave() { ::uselocale(LC_GLOBAL_LOCALE); }

  private:
    locale_t m_loc = nullptr;
};

bool CThread::Start(std::function<void()> body) {
    if (IsValid()) return false;
    // Published before the thread exists (its creation orders this before the body), so the
    // body may ask this CThread about itself; nothing here writes m_pDone after that.
    m_pDone = std::make_shared<tagDone>();
    tagDone& done = *m_pDone;
    try {
        // The body holds only the end record's flag, never the record's thread: whoever
        // holds the last reference to the record is its CThread, which has joined.
        auto pLocale = std::make_shared<CLocaleCopy>();
        done.thread =
            std::thread([&done, body = std::move(body), pLocale = std::move(pLocale)]() mutable {
                done.id.store(std::this_thread::get_id());
                pLocale->Use();
                RunBody(body, done);
                CLocaleCopy::Leave();
            });
    } catch (const std::exception&) {  // no thread, or no memory for the locale's copy
        m_pDone.reset();
        return false;
    }
    done.id.store(done.thread.get_id());
    return true;
}

bool CThread::Wait(uint32_t nTimeoutMs) const {
    if (!m_pDone) return true;
    std::unique_lock<std::mutex> lock(m_pDone->mutex);
    return m_pDone->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                [this] { return m_pDone->bDone; });
}

CThread& CThread::operator=(CThread&& other) noexcept {
    VANTO_PLATFORM_CHECK(!IsValid());
    m_pDone = std::move(other.m_pDone);
    return *this;
}

bool CThread::IsCurrent() const {
    return IsValid() && m_pDone->id.load() == std::this_thread::get_id();
}

std::thread::id CThread::Id() const { return IsValid() ? m_pDone->id.load() : std::thread::id(); }

void CThread::Close() {
    if (!IsValid()) return;
    VANTO_PLATFORM_CHECK(!IsCurrent());
    m_pDone->thread.join();
    m_pDone.reset();
}

}  // namespace vanto::platform
