// A thread that is waited for with a limit and joined; the manual-reset event.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <stdexcept>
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

// A body started on a parked thread behaves for its owner as one on a thread of its own, runs
// on the thread that ran the last such body, and meets the starter's per-thread state.
TEST(ThreadTest, ReusingStartRunsOnAParkedThreadWithTheStartersState) {
    CThread::EndParkedThreads();  // from a clean state: no thread parked
    CManualResetEvent release;
    std::thread::id firstId;
    auto pShared = std::make_shared<int>(1);
    CThread thread;
    ASSERT_TRUE(thread.StartReusing([&, pShared] {
        firstId = std::this_thread::get_id();
        release.Wait(10000);
    }));
    EXPECT_TRUE(thread.IsValid());
    EXPECT_FALSE(thread.StartReusing([] {})) << "one body at a time";
    EXPECT_FALSE(thread.Wait(50));
    // A second body while the first runs gets a thread of its own.
    CThread other;
    std::thread::id otherId;
    ASSERT_TRUE(other.StartReusing([&] { otherId = std::this_thread::get_id(); }));
    other.Close();
    release.Set();
    EXPECT_TRUE(thread.Wait(10000));
    EXPECT_EQ(1, pShared.use_count()) << "the captures are released before the owner is told";
    thread.Close();
    EXPECT_FALSE(thread.IsValid());
    EXPECT_NE(firstId, otherId);

    // The starter's signal mask goes along, as a new thread would inherit it.
    sigset_t blocked, saved, seen;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &blocked, &saved));
    std::thread::id againId;
    ASSERT_TRUE(thread.StartReusing([&] {
        againId = std::this_thread::get_id();
        ::pthread_sigmask(SIG_BLOCK, nullptr, &seen);
    }));
    thread.Close();
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_TRUE(againId == firstId || againId == otherId) << "a parked thread ran it";
    EXPECT_EQ(1, sigismember(&seen, SIGUSR2));

    // What a body changes on its own thread is not left to the next body: the next one meets
    // its own starter's state again, also where that state is the same as the last starter's.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(thread.StartReusing([&] {
            ::pthread_sigmask(SIG_BLOCK, nullptr, &seen);
            sigset_t more;
            sigemptyset(&more);
            sigaddset(&more, SIGUSR1);
            ::pthread_sigmask(SIG_BLOCK, &more, nullptr);
        }));
        thread.Close();
        EXPECT_EQ(0, sigismember(&seen, SIGUSR1)) << "body " << i;
        EXPECT_EQ(0, sigismember(&seen, SIGUSR2)) << "body " << i;
    }

    // Ended parked threads are joined; a later start gets a new one.
    CThread::EndParkedThreads();
    std::atomic<bool> bRan{false};
    ASSERT_TRUE(thread.StartReusing([&] { bRan = true; }));
    thread.Close();
    EXPECT_TRUE(bRan.load());
    CThread::EndParkedThreads();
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
