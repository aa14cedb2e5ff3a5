// The thread's promises (platform/Thread.h), one file for both systems: a wait with a limit,
// a close that joins, the body's captures gone when it is done, a move, a new thread for every
// start, and the starter's locale taken along.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
    thread.Close();
}

TEST(ThreadTest, CloseJoinsAndTheBodysCapturesAreGoneWhenItIsDone) {
    auto pShared = std::make_shared<int>(1);
    std::atomic<bool> bEnded{false};
    std::atomic<bool> bCurrentInside{false};
    std::thread::id bodyId;
    CThread thread;
    EXPECT_EQ(thread.Id(), std::thread::id()) << "no thread, no id";
    ASSERT_TRUE(thread.Start([pShared, &thread, &bEnded, &bCurrentInside, &bodyId] {
        bCurrentInside = thread.IsCurrent();
        bodyId = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bEnded = true;
    }));
    EXPECT_FALSE(thread.IsCurrent());
    const std::thread::id id = thread.Id();
    ASSERT_TRUE(thread.Wait(10000));
    EXPECT_TRUE(bCurrentInside.load()) << "the body knows its own thread";
    EXPECT_EQ(bodyId, id);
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
// value, and on POSIX the signal mask) never meets the next body.
TEST(ThreadTest, EveryStartRunsOnANewThreadWithNothingOfTheLastBody) {
    static thread_local int t_nLeft = 0;
    CThread thread;
    std::thread::id firstId;
    ASSERT_TRUE(thread.Start([&] {
        firstId = std::this_thread::get_id();
        t_nLeft = 7;
#ifndef _WIN32
        sigset_t more;
        sigemptyset(&more);
        sigaddset(&more, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &more, nullptr);
#endif
    }));
    thread.Close();
    int nSeen = -1;
#ifndef _WIN32
    sigset_t seen;
    sigemptyset(&seen);
#endif
    ASSERT_TRUE(thread.Start([&] {
        nSeen = t_nLeft;
#ifndef _WIN32
        ::pthread_sigmask(SIG_BLOCK, nullptr, &seen);
#endif
    }));
    thread.Close();
    EXPECT_NE(firstId, std::thread::id());
    EXPECT_EQ(0, nSeen);
#ifndef _WIN32
    EXPECT_EQ(0, sigismember(&seen, SIGUSR1));
#endif
}

// The locale that text conversions follow is the one thing a new thread takes from its
// starter: a log-in started on a host thread under its own locale converts as that thread
// does, and a body that changes its locale changes nobody else's.
TEST(ThreadTest, ANewThreadTakesItsStartersLocale) {
#ifdef _WIN32
    GTEST_SKIP() << "the Win32 form's thread locale is shown under two code pages by "
                    "WindowsTextTest.TheCallingThreadsCodePageDecides (PlatformTest_win32.cpp)";
#else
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
#endif
}

}  // namespace
