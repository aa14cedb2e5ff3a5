// A thread that is waited for with a limit and joined; the manual-reset event.
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "platform/Thread.h"

namespace {

using vanto::platform::CManualResetEvent;
using vanto::platform::CThread;

TEST(ThreadTest, WaitTimesOutWhileRunningAndSucceedsOnceDone) {
    CManualResetEvent release;
    std::atomic<bool> bRan{false};
    CThread thread;
    EXPECT_TRUE(thread.Wait(0)) << "no thread: nothing to wait for";
    ASSERT_TRUE(thread.Start([&] {
        release.Wait(10000);
        bRan = true;
    }));
    EXPECT_TRUE(thread.IsValid());
    EXPECT_FALSE(thread.Start([] {})) << "one thread at a time";
    EXPECT_FALSE(thread.Wait(50));
    EXPECT_FALSE(thread.Wait(0));
    release.Set();
    EXPECT_TRUE(thread.Wait(10000));
    EXPECT_TRUE(bRan.load());
    thread.Close();
    EXPECT_FALSE(thread.IsValid());
    EXPECT_TRUE(thread.Wait(0));
    ASSERT_TRUE(thread.Start([] {})) << "a closed thread may start again";
}

TEST(ThreadTest, CloseJoinsAndTheBodysCapturesAreGoneWhenItIsDone) {
    auto pShared = std::make_shared<int>(1);
    std::atomic<bool> bEnded{false};
    CThread thread;
    ASSERT_TRUE(thread.Start([pShared, &bEnded] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bEnded = true;
    }));
    ASSERT_TRUE(thread.Wait(10000));
    // Released before the waiter is told: an owner that saw "done" holds the only reference.
    EXPECT_EQ(1, pShared.use_count());
    thread.Close();
    EXPECT_TRUE(bEnded.load());

    // Close without a Wait joins too; an escaping exception ends only the body.
    std::atomic<bool> bThrown{false};
    ASSERT_TRUE(thread.Start([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bThrown = true;
        throw std::runtime_error("body failure");
    }));
    thread.Close();
    EXPECT_TRUE(bThrown.load());
}

TEST(ThreadTest, MoveTakesTheThreadAlong) {
    CManualResetEvent release;
    CThread first;
    ASSERT_TRUE(first.Start([&] { release.Wait(10000); }));
    CThread second(std::move(first));
    EXPECT_FALSE(first.IsValid());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_TRUE(second.IsValid());
    release.Set();
    second.Close();
}

// Every start is a thread of its own: what one body leaves on its thread (a thread-local
// value, the signal mask) never meets the next body.
TEST(ThreadTest, EveryStartRunsOnANewThreadWithNothingOfTheLastBody) {
    static thread_local int t_nLeft = 0;
    CThread thread;
    std::thread::id firstId;
    ASSERT_TRUE(thread.Start([&] {
        firstId = std::this_thread::get_id();
        t_nLeft = 7;
        sigset_t more;
        sigemptyset(&more);
        sigaddset(&more, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &more, nullptr);
    }));
    thread.Close();
    int nSeen = -1;
    sigset_t seen;
    sigemptyset(&seen);
    ASSERT_TRUE(thread.Start([&] {
        nSeen = t_nLeft;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &seen);
    }));
    thread.Close();
    EXPECT_NE(firstId, std::thread::id());
    EXPECT_EQ(0, nSeen);
    EXPECT_EQ(0, sigismember(&seen, SIGUSR1));
}

// The locale that text conversions follow is the one thing a new thread takes from its
// starter: a log-in started on a host thread under its own locale converts as that thread
// does, and a body that changes its locale changes nobody else's.
TEST(ThreadTest, ANewThreadTakesItsStartersLocale) {
    const auto localeName = [] { return std::string(nl_langinfo(_NL_LOCALE_NAME(LC_CTYPE))); };
    struct tagCase {
        const char* pszWhy;
        const char* pszStarterLocale;  // nullptr: the starter uses the global locale
        bool bGlobalInBody;
        const char* pszNameInBody;
    };
    const tagCase kCases[] = {
        {"a starter under the global locale", nullptr, true, "C"},
        {"a starter under a locale of its own", "C.UTF-8", false, "C.UTF-8"},
    };
    for (const tagCase& c : kCases) {
        SCOPED_TRACE(c.pszWhy);
        locale_t loc = nullptr;
        if (c.pszStarterLocale) {
            loc = ::newlocale(LC_ALL_MASK, c.pszStarterLocale, nullptr);
            ASSERT_NE(nullptr, loc);
            ::uselocale(loc);
        }
        bool bGlobal = false;
        std::string strName;
        CThread thread;
        ASSERT_TRUE(thread.Start([&] {
            bGlobal = ::uselocale(static_cast<locale_t>(0)) == LC_GLOBAL_LOCALE;
            strName = localeName();
            // Changing it here reaches neither the starter nor a later thread.
            ::uselocale(LC_GLOBAL_LOCALE);
        }));
        thread.Close();
        EXPECT_EQ(c.bGlobalInBody, bGlobal);
        EXPECT_EQ(c.pszNameInBody, strName);
        EXPECT_EQ(c.pszStarterLocale ? c.pszStarterLocale : "C", localeName());
        ::uselocale(LC_GLOBAL_LOCALE);
        if (loc) ::freelocale(loc);
    }
}

TEST(ManualResetEventTest, StaysSetForEveryWaiterUntilReset) {
    CManualResetEvent event;
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(30));
    EXPECT_FALSE(event.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(30)));
    std::atomic<int> nReleased{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait(10000)) ++nReleased;
        });
    }
    event.Set();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(4, nReleased.load());
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.WaitUntil(std::chrono::steady_clock::now()));
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));
}

}  // namespace
