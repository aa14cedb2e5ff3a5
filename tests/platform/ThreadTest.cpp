// The thread's promises (platform/Thread.h), one file for both systems: a wait with a limit,
// a close that joins, the body's captures gone when it is done, a move, a new thread for every
// start, and the starter's code set taken along.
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
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ThreadCodeSet.h"
#include "platform/Sync.h"
#include "platform/TextConv.h"
#include "platform/Thread.h"

#ifndef _WIN32
// glibc keeps the LOCPATH list of a loaded locale for the life of the process, as it keeps
// the locale; the leak checker sees that one list as lost. Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
#endif

namespace {

using vanto::platform::CManualResetEvent;
using vanto::platform::CThread;
using vanto::platform::CurrentCodeSet;
using vanto::test::CThreadCodeSet;
using vanto::test::ECodeSet;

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
// starter: a log-in started on a host thread under its own code set converts as that thread
// does, and a body that changes its own changes nobody else's.
TEST(ThreadTest, ANewThreadTakesItsStartersLocale) {
    const std::u16string strIvan = u"\u0418\u0432\u0430\u043d";
    for (const ECodeSet eCodeSet : {ECodeSet::kCyrillic, ECodeSet::kWestern}) {
        CThreadCodeSet codeSet(eCodeSet);
        SCOPED_TRACE(codeSet.Name());
        if (!codeSet.Valid()) GTEST_SKIP() << "no " << codeSet.Name() << " locale here";
        ASSERT_EQ(codeSet.Name(), CurrentCodeSet());
        std::string strInBody;
        std::optional<std::string> ivanInBody;
        std::string strChangedInBody;
        CThread thread;
        ASSERT_TRUE(thread.Start([&] {
            strInBody = CurrentCodeSet();
            ivanInBody = vanto::platform::TryAnsiFromUtf16(strIvan);
            const CThreadCodeSet other(eCodeSet == ECodeSet::kCyrillic ? ECodeSet::kWestern
                                                                       : ECodeSet::kCyrillic);
            if (other.Valid()) strChangedInBody = CurrentCodeSet();
        }));
        thread.Close();
        EXPECT_EQ(codeSet.Name(), strInBody);
        EXPECT_EQ(eCodeSet == ECodeSet::kCyrillic, ivanInBody.has_value());
        EXPECT_NE(codeSet.Name(), strChangedInBody);
        EXPECT_EQ(codeSet.Name(), CurrentCodeSet()) << "the body's change stays its own";
    }
}

// POSIX: a starter under the global locale leaves its body under the global one too (no copy
// of it), so a later setlocale reaches both as it reaches every such thread.
TEST(ThreadTest, AStarterUnderTheGlobalLocaleLeavesTheBodyUnderIt) {
#ifdef _WIN32
    GTEST_SKIP() << "Win32 has no global locale apart from the threads' own";
#else
    ASSERT_EQ(LC_GLOBAL_LOCALE, ::uselocale(static_cast<locale_t>(0)));
    bool bGlobal = false;
    std::string strName;
    CThread thread;
    ASSERT_TRUE(thread.Start([&] {
        bGlobal = ::uselocale(static_cast<locale_t>(0)) == LC_GLOBAL_LOCALE;
        strName = nl_langinfo(_NL_LOCALE_NAME(LC_CTYPE));
    }));
    thread.Close();
    EXPECT_TRUE(bGlobal);
    EXPECT_EQ("C", strName);
#endif
}

// What the owner must not do is checked in every build, whatever NDEBUG says: the process
// ends at once with the place, never a thread left unjoined or a join that can't end.
TEST(ThreadDeathTest, AMisuseEndsTheProcessInEveryBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CManualResetEvent release;
            CThread running;
            CThread other;
            if (!running.Start([&] { release.Wait(10000); })) return;
            running = std::move(other);  // the target still holds a thread
        },
        "platform check failed: !IsValid");
    EXPECT_DEATH(
        {
            CThread thread;
            CManualResetEvent done;
            if (!thread.Start([&] {
                    thread.Close();  // a join of itself could never end
                    done.Set();
                }))
                return;
            done.Wait(10000);
        },
        "platform check failed: !IsCurrent");
}

}  // namespace
