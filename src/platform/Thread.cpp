#include "Thread.h"

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

namespace vanto::platform {

struct CThread::tagDone {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool bDone = false;
};

namespace {

// Marks a body's end for Wait and Close, after what the body captured is released.
void RunBody(std::function<void()>& body, CThread::tagDone& done);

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

namespace {

void RunBodyOnly(std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        // A body lets nothing out; this is the last line of defence for the process.
    }
    body = nullptr;  // release what the body captured before the owner is told
}

void MarkDone(CThread::tagDone& done) {
    std::lock_guard<std::mutex> lock(done.mutex);
    done.bDone = true;
    done.cv.notify_all();
}

void RunBody(std::function<void()>& body, CThread::tagDone& done) {
    RunBodyOnly(body);
    MarkDone(done);
}

// What a new thread would have inherited from the thread that starts it, and a parked thread
// takes over before it runs the body: the signal mask, the capabilities, the CPU affinity and
// the nice value are each a thread's own on Linux.
struct tagInherited {
    sigset_t mask{};
    bool bMask = false;
    __user_cap_data_struct caps[2] = {};
    bool bCaps = false;
    cpu_set_t affinity{};
    bool bAffinity = false;
    int nNice = 0;
    bool bNice = false;

    static tagInherited OfThisThread() {
        tagInherited state = OwnOfThisThread();
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        state.bCaps = ::syscall(SYS_capget, &header, state.caps) == 0;
        state.bAffinity = ::sched_getaffinity(0, sizeof state.affinity, &state.affinity) == 0;
        errno = 0;
        state.nNice = ::getpriority(PRIO_PROCESS, 0);
        state.bNice = errno == 0;
        return state;
    }

    // The starter's capabilities. Where this thread can't take them all (the starter holds one
    // this thread has lost), it keeps only those the starter holds too: never more than a new
    // thread would have had.
    void ApplyCaps() const {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capset, &header, caps) == 0) return;
        __user_cap_data_struct own[2] = {};
        if (::syscall(SYS_capget, &header, own) != 0) return;
        __user_cap_data_struct both[2] = {};
        for (int i = 0; i < 2; ++i) {
            both[i].permitted = caps[i].permitted & own[i].permitted;
            both[i].effective = caps[i].effective & both[i].permitted;
            both[i].inheritable = caps[i].inheritable & own[i].inheritable;
        }
        ::syscall(SYS_capset, &header, both);
    }

    // Best effort, like inheritance itself as far as the body can tell: what can't be taken
    // over (a nice value below the parked thread's without the right to lower it) stays.
    // current holds the signal mask this thread was left with: only a thread itself can change
    // its mask, so it is set only when it differs (a system call on the way to the body). The
    // rest can change from outside: the affinity and the nice value from any thread by this
    // thread's id, the capabilities with the process's user ids (glibc's setuid family changes
    // every thread's), so they are always set.
    void ApplyToThisThread(const tagInherited& current) const {
        if (bMask && !(current.bMask && SameMask(mask, current.mask)))
            ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        if (bCaps) ApplyCaps();
        if (bAffinity) ::sched_setaffinity(0, sizeof affinity, &affinity);
        if (bNice) ::setpriority(PRIO_PROCESS, 0, nNice);
    }

    // The part of this thread's state that only it can change.
    static tagInherited OwnOfThisThread() {
        tagInherited state;
        state.bMask = ::pthread_sigmask(SIG_BLOCK, nullptr, &state.mask) == 0;
        return state;
    }

  private:
    static bool SameMask(const sigset_t& a, const sigset_t& b) {
        for (int nSignal = 1; nSignal < NSIG; ++nSignal) {
            if (::sigismember(&a, nSignal) != ::sigismember(&b, nSignal)) return false;
        }
        return true;
    }
};

// The parked threads of StartReusing. Each waits for a body of its own; at most a handful
// exist, as many as bodies ran at once.
class CParking {
  public:
    CParking() = default;
    ~CParking() { EndAll(); }
    CParking(const CParking&) = delete;
    CParking& operator=(const CParking&) = delete;

    // false when no thread could be had: the body never runs.
    bool Run(std::function<void()> body, std::shared_ptr<CThread::tagDone> pDone,
             std::thread::id& id) {
        const tagInherited inherited = tagInherited::OfThisThread();
        std::unique_lock<std::mutex> lock(m_mutex);
        for (auto& pSlot : m_vecSlots) {
            if (pSlot->bBusy) continue;
            Hand(*pSlot, std::move(body), std::move(pDone), inherited);
            id = pSlot->id;
            lock.unlock();
            pSlot->cv.notify_one();
            return true;
        }
        auto pSlot = std::make_unique<tagSlot>();
        Hand(*pSlot, std::move(body), std::move(pDone), inherited);
        tagSlot* pRaw = pSlot.get();
        try {
            m_vecSlots.reserve(m_vecSlots.size() + 1);  // so keeping the started thread can't throw
            pRaw->thread = std::thread([this, pRaw] { Park(*pRaw); });
        } catch (const std::system_error&) {
            return false;
        }
        pRaw->id = pRaw->thread.get_id();
        id = pRaw->id;
        m_vecSlots.push_back(std::move(pSlot));
        return true;
    }

    void EndAll() {
        std::vector<std::unique_ptr<tagSlot>> vecSlots;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            vecSlots.swap(m_vecSlots);
            for (auto& pSlot : vecSlots) pSlot->bEnd = true;
        }
        for (auto& pSlot : vecSlots) {
            pSlot->cv.notify_one();
            pSlot->thread.join();
        }
    }

  private:
    struct tagSlot {
        std::condition_variable cv;
        std::function<void()> body;
        std::shared_ptr<CThread::tagDone> pDone;
        tagInherited inherited;
        bool bBusy = false;  // a body is handed over or running
        bool bEnd = false;
        std::thread thread;
        std::thread::id id;
    };

    static void Hand(tagSlot& slot, std::function<void()> body,
                     std::shared_ptr<CThread::tagDone> pDone, const tagInherited& inherited) {
        slot.inherited = inherited;
        slot.body = std::move(body);
        slot.pDone = std::move(pDone);
        slot.bBusy = true;
    }

    void Park(tagSlot& slot) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A new thread starts with its starter's state, which is the first body's.
        tagInherited current = slot.inherited;
        for (;;) {
            slot.cv.wait(lock, [&] { return slot.bEnd || slot.body; });
            if (!slot.body) return;  // ended while parked
            std::function<void()> body = std::move(slot.body);
            slot.body = nullptr;
            std::shared_ptr<CThread::tagDone> pDone = std::move(slot.pDone);
            const tagInherited inherited = slot.inherited;
            lock.unlock();
            inherited.ApplyToThisThread(current);
            RunBodyOnly(body);
            lock.lock();
            // Parked again before the owner is told: a start that follows the owner's Close
            // finds this thread free instead of making a new one.
            slot.bBusy = false;
            const bool bEnd = slot.bEnd;
            lock.unlock();
            MarkDone(*pDone);
            pDone.reset();
            if (bEnd) return;
            // What the body left (code it called may have changed this thread's mask, say),
            // read while nobody waits for it.
            current = tagInherited::OwnOfThisThread();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::vector<std::unique_ptr<tagSlot>> m_vecSlots;  // guarded by m_mutex
};

// Destroyed at exit (or when a library holding it is unloaded), after joining what is still
// parked: nothing of it may be left behind in memory that is about to go.
CParking& Parking() {
    static CParking s_parking;
    return s_parking;
}

}  // namespace

bool CThread::StartReusing(std::function<void()> body) {
    if (IsValid()) return false;
    auto pDone = std::make_shared<tagDone>();
    std::thread::id id;
    try {
        if (!Parking().Run(std::move(body), pDone, id)) return false;
    } catch (...) {
        return false;  // out of memory: the body never runs
    }
    m_id = id;
    m_pDone = std::move(pDone);
    return true;
}

void CThread::EndParkedThreads() { Parking().EndAll(); }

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
    if (m_thread.joinable()) {
        m_thread.join();
    } else {
        // A parked thread runs the body: its end is what there is to wait for.
        std::unique_lock<std::mutex> lock(m_pDone->mutex);
        m_pDone->cv.wait(lock, [this] { return m_pDone->bDone; });
    }
    m_pDone.reset();
}

}  // namespace vanto::platform
