// The manual-reset event's and the tick count's promises (platform/Sync.h), one file for both
// systems.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Sync.h"

namespace {

using namespace std::chrono_literals;
using vanto::platform::CManualResetEvent;

TEST(ManualResetEventTest, StaysSetForEveryWaiterUntilReset) {
    CManualResetEvent event;
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(30));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitUntil(start + 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms) << "no early end";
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

TEST(ManualResetEventTest, WaitUntilAPassedDeadlineOnlyLooks) {
    CManualResetEvent event;
    EXPECT_FALSE(event.WaitUntil(std::chrono::steady_clock::now() - 1s));
    event.Set();
    EXPECT_TRUE(event.WaitUntil(std::chrono::steady_clock::now() - 1s));
}

// Milliseconds of a monotonic clock: it moves with the time slept, in milliseconds, never
// back (the system's timer steps, some 16 ms on Windows, make it coarse there).
TEST(TickCountTest, CountsMillisecondsOfAMonotonicClock) {
    const uint32_t nFirst = vanto::platform::GetTickCount();
    std::this_thread::sleep_for(200ms);
    const uint32_t nElapsed = vanto::platform::GetTickCount() - nFirst;
    EXPECT_GE(nElapsed, 150u);
    EXPECT_LT(nElapsed, 5000u);
}

}  // namespace
