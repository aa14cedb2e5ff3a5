// CLoginWorker alone, with steps of the test's own: the states a host sees (ELoginState)
// through a run's life, the stop and start from inside a run on its own thread, and the stop
// that lets go of a worker stuck where no cancel reaches (a host call that doesn't return).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/HostGate.h"
#include "core/PluginContext.h"
#include "login/LoginWorker.h"
#include "platform/Sync.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vanto::CLoginWorker;
using vanto::CRunCancel;
using vanto::ELoginState;
using vanto::platform::CManualResetEvent;
using EOutcome = CLoginWorker::EOutcome;

namespace {

constexpr uint32_t kStopWaitMs = 200;

class LoginWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vanto::tagLoginTimings timings;
        timings.nStopWaitMs = kStopWaitMs;
        vanto::SetLoginTimings(timings);
    }
    void TearDown() override {
        CLoginWorker::WaitForLetGoWorkers();
        vanto::SetLoginTimings(vanto::tagLoginTimings{});
    }
};

// Polls fn until it holds or 10 s pass.
template <typename F>
bool Eventually(F&& fn) {
    const auto deadline = Clock::now() + 10s;
    while (!fn()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Steps that wait for their release (or their run's stop, when bWatchStop) and end as eEnd.
CLoginWorker::MakeSteps StepsThatWait(std::shared_ptr<CManualResetEvent> pRelease, EOutcome eEnd,
                                      bool bWatchStop) {
    return [=] {
        return [=](const std::shared_ptr<CRunCancel>& pRun) {
            while (!pRelease->Wait(1)) {
                if (bWatchStop && !pRun->IsRunning()) return EOutcome::kEnded;
            }
            return eEnd;
        };
    };
}

// What a host sees of a run, from its start to the stop, for both ways the steps end.
TEST_F(LoginWorkerTest, TheStatesFollowTheRun) {
    struct tagRow {
        EOutcome eEnd;
        ELoginState eAfterSteps;
        bool bBusyAfterSteps;
    };
    for (const tagRow& row : {tagRow{EOutcome::kHandedOver, ELoginState::kHandedOver, true},
                              tagRow{EOutcome::kEnded, ELoginState::kEnded, false}}) {
        SCOPED_TRACE(row.eEnd == EOutcome::kHandedOver ? "handed over" : "ended");
        auto pRelease = std::make_shared<CManualResetEvent>();
        CLoginWorker worker(StepsThatWait(pRelease, row.eEnd, false), nullptr);
        EXPECT_EQ(worker.State(), ELoginState::kOfflineIdle);
        ASSERT_EQ(worker.Start(), 0);
        const ELoginState eFirst = worker.State();
        EXPECT_TRUE(eFirst == ELoginState::kStarted || eFirst == ELoginState::kInProgress);
        EXPECT_TRUE(worker.IsRunning());
        ASSERT_TRUE(Eventually([&] { return worker.State() == ELoginState::kInProgress; }));
        EXPECT_TRUE(worker.IsBusy());
        EXPECT_EQ(worker.Start(), 0) << "a worker exists: nothing more is started";
        pRelease->Set();
        ASSERT_TRUE(Eventually([&] { return worker.State() == row.eAfterSteps; }));
        EXPECT_EQ(worker.IsBusy(), row.bBusyAfterSteps);
        EXPECT_TRUE(worker.Stop()) << "the ended worker is reaped";
        EXPECT_EQ(worker.State(), ELoginState::kOfflineIdle);
        EXPECT_FALSE(worker.IsBusy());
        EXPECT_FALSE(worker.IsRunning());
        EXPECT_FALSE(worker.Stop()) << "no worker any more";
        EXPECT_FALSE(worker.StopOnNetworkEvent(true)) << "the word alone: no worker";
        EXPECT_EQ(worker.State(), ELoginState::kOnline);
    }
}

// From inside the run, on its own thread: a stop ends the run and counts once; a restart (the
// Login) then begins the next run on the same thread after this one unwinds.
TEST_F(LoginWorkerTest, AStopAndAStartOnTheWorkersOwnThread) {
    std::atomic<int> nRuns{0};
    std::atomic<bool> bFirstStop{false};
    std::atomic<bool> bSecondStop{true};
    std::atomic<int> nStartResult{-2};
    std::atomic<ELoginState> eInside{ELoginState::kOnline};
    std::thread::id firstThread;
    std::thread::id secondThread;
    CLoginWorker* pWorker = nullptr;
    CLoginWorker worker(
        [&] {
            return [&](const std::shared_ptr<CRunCancel>& pRun) {
                if (nRuns++ == 0) {
                    firstThread = std::this_thread::get_id();
                    EXPECT_TRUE(pWorker->IsWorkerThread());
                    bFirstStop = pWorker->Stop();
                    bSecondStop = pWorker->Stop();
                    EXPECT_FALSE(pRun->IsRunning());
                    eInside = pWorker->State();
                    nStartResult = pWorker->Restart();
                    return EOutcome::kEnded;
                }
                secondThread = std::this_thread::get_id();
                return EOutcome::kHandedOver;
            };
        },
        nullptr);
    pWorker = &worker;
    EXPECT_FALSE(worker.IsWorkerThread());
    ASSERT_EQ(worker.Start(), 0);
    ASSERT_TRUE(Eventually([&] { return worker.State() == ELoginState::kHandedOver; }));
    EXPECT_TRUE(bFirstStop.load());
    EXPECT_FALSE(bSecondStop.load()) << "stopped once already: no worker any more";
    EXPECT_EQ(eInside.load(), ELoginState::kEnded);
    EXPECT_EQ(nStartResult.load(), 0);
    EXPECT_EQ(nRuns.load(), 2);
    EXPECT_EQ(firstThread, secondThread);
    EXPECT_TRUE(worker.Stop());
}

// Steps stuck where no cancel reaches them: the stop gives up after its wait and a short
// grace, lets the thread go and returns; the host gate of that thread closes, a new run
// starts at once, the owner is told to renew its parts, and the worker may be destroyed
// while the stuck steps still wait. When they come back they touch nothing of it (the
// sanitizers watch), and WaitForLetGoWorkers joins them.
TEST_F(LoginWorkerTest, AStopLetsGoOfStepsThatDoNotReturn) {
    auto pRelease = std::make_shared<CManualResetEvent>();
    auto pBack = std::make_shared<CManualResetEvent>();
    auto pGateClosedOnReturn = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> nRenewals{0};
    std::atomic<int> nRuns{0};
    auto pWorker = std::make_unique<CLoginWorker>(
        [=, &nRuns] {
            const int nRun = nRuns++;
            return [=](const std::shared_ptr<CRunCancel>&) {
                if (nRun > 0) return EOutcome::kHandedOver;
                // A host call that ignores every cancel.
                pRelease->Wait(60000);
                pGateClosedOnReturn->store(vanto::HostGateClosed());
                pBack->Set();
                return EOutcome::kHandedOver;
            };
        },
        [&] { ++nRenewals; });
    ASSERT_EQ(pWorker->Start(), 0);
    ASSERT_TRUE(Eventually([&] { return pWorker->State() == ELoginState::kInProgress; }));

    const auto start = Clock::now();
    EXPECT_TRUE(pWorker->Stop());
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(kStopWaitMs));
    EXPECT_LT(elapsed, std::chrono::milliseconds(kStopWaitMs) + 2s);
    EXPECT_EQ(pWorker->State(), ELoginState::kOfflineIdle);
    EXPECT_FALSE(pWorker->IsBusy());
    EXPECT_EQ(nRenewals.load(), 1);

    // The next log-in doesn't wait for the stuck one.
    ASSERT_EQ(pWorker->Start(), 0);
    ASSERT_TRUE(Eventually([&] { return pWorker->State() == ELoginState::kHandedOver; }));
    EXPECT_TRUE(pWorker->Stop());
    EXPECT_EQ(nRenewals.load(), 1) << "a worker that ended is joined, not let go";

    pWorker.reset();
    pRelease->Set();
    ASSERT_TRUE(pBack->Wait(10000));
    EXPECT_TRUE(pGateClosedOnReturn->load());
    CLoginWorker::WaitForLetGoWorkers();
}

// A Start and a Stop that arrive while a stop lets a stuck worker go both wait for that stop
// alone: the Stop counts it as its own (no worker left for it) and leaves the run the Start
// begins once the stop ended, whichever of the two takes the procedure first.
TEST_F(LoginWorkerTest, CallsDuringAStopWaitForThatStopAndNoOther) {
    vanto::tagLoginTimings timings;
    timings.nStopWaitMs = 1000;  // long enough for the two calls to arrive during the stop
    vanto::SetLoginTimings(timings);
    auto pRelease = std::make_shared<CManualResetEvent>();
    CLoginWorker worker(
        [=] {
            // Every run is stuck where no cancel reaches it.
            return [=](const std::shared_ptr<CRunCancel>&) {
                pRelease->Wait(60000);
                return EOutcome::kEnded;
            };
        },
        nullptr);
    for (int nRound = 0; nRound < 2; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        ASSERT_EQ(worker.Start(), 0);
        ASSERT_TRUE(Eventually([&] { return worker.State() == ELoginState::kInProgress; }));
        std::atomic<bool> bFirstStop{false};
        std::thread first([&] { bFirstStop = worker.Stop(); });
        ASSERT_TRUE(Eventually([&] { return !worker.IsRunning(); }));  // under way
        std::atomic<int> nStart{-2};
        std::atomic<bool> bStop{true};
        std::thread start([&] { nStart = worker.Start(); });
        std::thread stop([&] { bStop = worker.Stop(); });
        start.join();
        stop.join();
        first.join();
        EXPECT_TRUE(bFirstStop.load());
        EXPECT_EQ(nStart.load(), 0);
        EXPECT_FALSE(bStop.load()) << "the stop under way was this call's stop";
        EXPECT_TRUE(worker.IsRunning()) << "the run begun after that stop goes on";
        EXPECT_TRUE(worker.Stop());
    }
    pRelease->Set();
    CLoginWorker::WaitForLetGoWorkers();
}

}  // namespace
