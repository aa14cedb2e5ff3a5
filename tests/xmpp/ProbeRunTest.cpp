// The probe run's one transition: every (state, event) gives one state, and whether it
// claimed and whether it decided the run; a count of failures that only the phase taking
// results adds to, whatever order the probes and the selector come in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/Check.h"
#include "xmpp/ProbeRun.h"

using vanto::CProbeRun;
using vanto::EProbeEvent;
using vanto::EProbePhase;
using vanto::tagProbeState;

namespace {

constexpr std::size_t kCandidates = 2;
constexpr auto kTaking = EProbePhase::kTaking;
constexpr auto kEnded = EProbePhase::kEnded;
constexpr auto kCancelled = EProbePhase::kCancelled;

struct tagRow {
    tagProbeState before;
    EProbeEvent eEvent;
    int nIndex;
    tagProbeState after;
    bool bClaimed;
    bool bDecided;
};

const char* EventName(EProbeEvent e) {
    switch (e) {
        case EProbeEvent::kReached:
            return "reached";
        case EProbeEvent::kFailed:
            return "failed";
        case EProbeEvent::kEnd:
            return "end";
        case EProbeEvent::kCancel:
            return "cancel";
    }
    return "?";
}

std::string Shown(const tagProbeState& s) {
    return "{phase " + std::to_string(static_cast<int>(s.ePhase)) + ", claim " +
           std::to_string(s.nClaimedIndex) + ", failed " + std::to_string(s.nFailed) + "}";
}

// Two candidates. {phase, claim, failed}.
const tagRow kRows[] = {
    // Taking results: a claim decides, a failure counts (the last one decides), the end and
    // the cancel change the phase (the cancel decides).
    {{kTaking, -1, 0}, EProbeEvent::kReached, 1, {kTaking, 1, 0}, true, true},
    {{kTaking, -1, 1}, EProbeEvent::kReached, 0, {kTaking, 0, 1}, true, true},
    {{kTaking, 0, 0}, EProbeEvent::kReached, 1, {kTaking, 0, 0}, false, false},
    {{kTaking, -1, 0}, EProbeEvent::kFailed, -1, {kTaking, -1, 1}, false, false},
    {{kTaking, -1, 1}, EProbeEvent::kFailed, -1, {kTaking, -1, 2}, false, true},
    {{kTaking, 0, 1}, EProbeEvent::kFailed, -1, {kTaking, 0, 2}, false, false},
    {{kTaking, -1, 0}, EProbeEvent::kEnd, -1, {kEnded, -1, 0}, false, false},
    {{kTaking, -1, 1}, EProbeEvent::kCancel, -1, {kCancelled, -1, 1}, false, true},
    {{kTaking, 1, 0}, EProbeEvent::kCancel, -1, {kCancelled, 1, 0}, false, false},
    // Ended: a failure counts nothing; a late success still claims (and so decides).
    {{kEnded, -1, 0}, EProbeEvent::kFailed, -1, {kEnded, -1, 0}, false, false},
    {{kEnded, -1, 1}, EProbeEvent::kFailed, -1, {kEnded, -1, 1}, false, false},
    {{kEnded, -1, 0}, EProbeEvent::kReached, 1, {kEnded, 1, 0}, true, true},
    {{kEnded, 0, 0}, EProbeEvent::kReached, 1, {kEnded, 0, 0}, false, false},
    {{kEnded, -1, 0}, EProbeEvent::kEnd, -1, {kEnded, -1, 0}, false, false},
    {{kEnded, -1, 1}, EProbeEvent::kCancel, -1, {kCancelled, -1, 1}, false, true},
    // Cancelled: stays so; a failure counts nothing, the end changes nothing.
    {{kCancelled, -1, 0}, EProbeEvent::kFailed, -1, {kCancelled, -1, 0}, false, false},
    {{kCancelled, -1, 1}, EProbeEvent::kEnd, -1, {kCancelled, -1, 1}, false, false},
    {{kCancelled, -1, 0}, EProbeEvent::kCancel, -1, {kCancelled, -1, 0}, false, false},
    {{kCancelled, -1, 0}, EProbeEvent::kReached, 0, {kCancelled, 0, 0}, true, false},
};

// The checks of the plug-in's state machines hold in every build, NDEBUG or not: a broken
// promise ends the process with its place, before it can reach the host.
TEST(ProbeRunDeathTest, AFailedCheckEndsTheProcessInEveryBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(VANTO_CHECK(1 + 1 == 3), "check failed: 1 \\+ 1 == 3");
}

TEST(ProbeRunTest, EachStateAndEventGiveOneStateClaimAndDecision) {
    for (const tagRow& row : kRows) {
        SCOPED_TRACE(Shown(row.before) + " " + EventName(row.eEvent));
        const auto move = CProbeRun::Next(row.before, row.eEvent, row.nIndex, kCandidates);
        EXPECT_EQ(move.before.ePhase, row.before.ePhase);
        EXPECT_EQ(Shown(move.after), Shown(row.after));
        EXPECT_EQ(move.bClaimed, row.bClaimed);
        EXPECT_EQ(move.bDecided, row.bDecided);
    }
}

// The record applies the same rules: fail, end, fail counts one, and the run is decided
// (its event set) only by the move the table says decides it.
TEST(ProbeRunTest, TheRecordCountsOnlyWhileTaking) {
    CProbeRun run({u"127.0.0.1:1", u"127.0.0.1:2"}, 1);
    EXPECT_EQ(run.Move(EProbeEvent::kFailed).after.nFailed, 1u);
    EXPECT_EQ(run.Move(EProbeEvent::kEnd).after.ePhase, kEnded);
    const auto late = run.Move(EProbeEvent::kFailed);
    EXPECT_EQ(late.after.nFailed, 1u);
    EXPECT_FALSE(late.bDecided);
    EXPECT_FALSE(run.WaitDecided(0));
    EXPECT_TRUE(run.Move(EProbeEvent::kCancel).bDecided);
    EXPECT_TRUE(run.WaitDecided(0));
}

// Failures from many threads racing the selector's end: every failure counted happened in
// the phase that takes results, and the count never passes the candidates.
TEST(ProbeRunTest, RacingFailuresAndTheEndCountOnlyWhatWasTaken) {
    for (int nRound = 0; nRound < 50; ++nRound) {
        std::vector<std::u16string> arrServers(16, u"127.0.0.1:1");
        CProbeRun run(arrServers, 1);
        std::atomic<unsigned> nCountedByMoves{0};
        std::vector<std::thread> vecThreads;
        for (std::size_t i = 0; i < arrServers.size(); ++i) {
            vecThreads.emplace_back([&] {
                const auto move = run.Move(EProbeEvent::kFailed);
                if (move.after.nFailed != move.before.nFailed) {
                    EXPECT_EQ(move.before.ePhase, kTaking);
                    ++nCountedByMoves;
                }
            });
            if (i == arrServers.size() / 2) (void)run.Move(EProbeEvent::kEnd);
        }
        for (auto& thread : vecThreads) thread.join();
        EXPECT_EQ(run.State().nFailed, nCountedByMoves.load());
    }
}

}  // namespace
