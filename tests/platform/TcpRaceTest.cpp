// The TCP race's promises (platform/TcpRace.h), against real loopback endpoints, one file for
// both systems: dotted IPv4 only, made and failed verdicts in slot order and once each, a
// socket that stays undecided, the wake from another thread, closes, and a race of many
// sockets in one wait; and the bookkeeping that both forms share (TcpRaceSlots.h).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RaceSockets.h"
#include "platform/TcpRace.h"
#include "platform/TcpRaceSlots.h"

namespace {

using namespace std::chrono_literals;
using vanto::platform::CTcpRace;
using vanto::platform::ParseIpv4;

uint32_t Loopback() {
    uint32_t nAddress = 0;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
    // returns a value.
    EXPECT_TRUE(ParseIpv4("127.0.0.1", nAddress));
    return nAddress;
}

// Waits until nothing is undecided or the time runs out; the decided in report order.
std::vector<CTcpRace::tagDecided> WaitForAll(CTcpRace& race) {
    std::vector<CTcpRace::tagDecided> vecDecided;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (race.Undecided() > 0 && std::chrono::steady_clock::now() < deadline) {
        int nError = 0;
        EXPECT_TRUE(race.Wait(100ms, vecDecided, nError)) << nError;
    }
    return vecDecided;
}

TEST(TcpRaceTest, ParsesDottedIpv4Only) {
    struct tagCase {
        std::string strHost;
        bool bParsed;
    };
    const tagCase cases[] = {{"127.0.0.1", true},
                             {"10.0.0.5", true},
                             {"localhost", false},
                             {"vanto.example", false},
                             {"", false},
                             {"255.255.255.255", false},
                             {std::string("127.0.0.1\0x", 11), false},
                             {"127.0.0.1:80", false},
                             // The system's parser stops at white space; nothing may follow.
                             {"127.0.0.2 127.0.0.3", false},
                             {"127.0.0.3\n127.0.0.2", false},
                             {"127.0.0.1\t", false},
                             {"127.0.0.1 ", false},
                             {" 127.0.0.1", false},
                             {"127.0.0.1\r\nHost: x", false},
                             // Its shorter and other-base forms stay as it reads them.
                             {"127.1", true},
                             {"0x7f.0.0.1", true},
                             {"0177.0.0.1", true}};
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.strHost);
        uint32_t nAddress = 0;
        EXPECT_EQ(ParseIpv4(c.strHost, nAddress), c.bParsed);
    }
    uint32_t nAddress = 0;
    ASSERT_TRUE(ParseIpv4("127.0.0.1", nAddress));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&nAddress);
    EXPECT_EQ(p[0], 127);  // network byte order
    EXPECT_EQ(p[3], 1);
    ASSERT_TRUE(ParseIpv4("0x7f.0.0.1", nAddress));
    EXPECT_EQ(nAddress, Loopback());
}

TEST(TcpRaceTest, ReportsMadeAndFailedInSlotOrderOnce) {
    vanto::test::CRaceListener listener;
    vanto::test::CRaceRefusingPort refusing;
    ASSERT_NE(listener.Port(), 0);
    ASSERT_NE(refusing.Port(), 0);
    CTcpRace race;
    const auto refused = race.Connect(Loopback(), refusing.Port());
    const auto made = race.Connect(Loopback(), listener.Port());
    ASSERT_TRUE(refused.bOpened);
    ASSERT_TRUE(made.bOpened);
    EXPECT_EQ(made.nError, 0);
    EXPECT_EQ(refused.nSlot, 0u);
    EXPECT_EQ(made.nSlot, 1u);
    EXPECT_EQ(race.Undecided(), 2u);

    const auto vecDecided = WaitForAll(race);
    ASSERT_EQ(vecDecided.size(), 2u);
    for (std::size_t i = 0; i < vecDecided.size(); ++i) {
        SCOPED_TRACE(vecDecided[i].nSlot);
        if (i > 0) {
            EXPECT_LT(vecDecided[i - 1].nSlot, vecDecided[i].nSlot) << "slot order";
        }
        EXPECT_EQ(vecDecided[i].bMade, vecDecided[i].nSlot == made.nSlot);
    }
    EXPECT_EQ(race.Undecided(), 0u);
    // Nothing is reported twice, and decided sockets stay open until closed.
    std::vector<CTcpRace::tagDecided> vecAgain;
    int nError = 0;
    EXPECT_TRUE(race.Wait(0ms, vecAgain, nError));
    EXPECT_TRUE(vecAgain.empty());
    race.Close(made.nSlot);
    race.Close(made.nSlot);  // idempotent
    race.Close(99);          // no such slot
    EXPECT_TRUE(race.Wait(0ms, vecAgain, nError));
    EXPECT_TRUE(vecAgain.empty());
}

// The bookkeeping both forms share: a connect that failed at once is never waited on and is
// reported failed by the next successful wait, in slot order with what that wait decided;
// one closed before is never reported. (Loopback gives no connect that fails at once on
// either system, so the shared part is shown on its own.)
TEST(TcpRaceSlotsTest, AConnectThatFailedAtOnceIsReportedByTheNextWaitInSlotOrder) {
    vanto::platform::TRaceSlots<int> slots(-1);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(slots.MakeRoom());
    EXPECT_EQ(slots.Add(10, false), 0u);
    EXPECT_EQ(slots.Add(11, true), 1u);  // failed at once
    EXPECT_EQ(slots.Add(12, false), 2u);
    EXPECT_EQ(slots.Add(13, true), 3u);  // failed at once, closed before the wait
    EXPECT_EQ(slots.Undecided(), 4u);
    EXPECT_TRUE(slots.HasFailedAtOnce());
    EXPECT_EQ(slots.TakeForClose(3), 13);
    EXPECT_EQ(slots.TakeForClose(3), -1) << "closed once";
    EXPECT_EQ(slots.Undecided(), 3u);
    EXPECT_EQ(slots.WaitList(), (std::vector<std::size_t>{0, 2})) << "never waited on";

    // The wait decided slot 2; the failed one comes in before it.
    std::vector<CTcpRace::tagDecided> vecDecided;
    slots.Decide(2, true, vecDecided);
    slots.FinishWait(vecDecided, 0);
    ASSERT_EQ(vecDecided.size(), 2u);
    EXPECT_EQ(vecDecided[0].nSlot, 1u);
    EXPECT_FALSE(vecDecided[0].bMade);
    EXPECT_EQ(vecDecided[1].nSlot, 2u);
    EXPECT_TRUE(vecDecided[1].bMade);
    EXPECT_FALSE(slots.HasFailedAtOnce());
    EXPECT_EQ(slots.Undecided(), 1u);
    EXPECT_EQ(slots.WaitList(), (std::vector<std::size_t>{0}));

    // Closed undecided: it leaves the wait list and is never reported.
    EXPECT_EQ(slots.TakeForClose(0), 10);
    EXPECT_TRUE(slots.WaitList().empty());
    vecDecided.clear();
    slots.FinishWait(vecDecided, 0);
    EXPECT_TRUE(vecDecided.empty());
    EXPECT_EQ(slots.Undecided(), 0u);
}

// No wait is longer than asked, none at all when something is decided already, and none
// longer than 500 microseconds without a wake.
TEST(TcpRaceSlotsTest, TheWaitLimit) {
    using vanto::platform::RaceWaitLimit;
    EXPECT_EQ(RaceWaitLimit(-5s, true, false), 0ns);
    EXPECT_EQ(RaceWaitLimit(5s, true, false), 5s);
    EXPECT_EQ(RaceWaitLimit(5s, true, true), 0ns);
    EXPECT_EQ(RaceWaitLimit(5s, false, false), 500us);
    EXPECT_EQ(RaceWaitLimit(100us, false, false), 100us);
}

TEST(TcpRaceTest, ASilentServerKeepsItsConnectUndecidedAndAClosedOneIsNeverReported) {
    vanto::test::CRaceSilentListener silent;
    CTcpRace race;
    const auto slot = race.Connect(Loopback(), silent.Port());
    ASSERT_TRUE(slot.bOpened);
    std::vector<CTcpRace::tagDecided> vecDecided;
    int nError = 0;
    EXPECT_TRUE(race.Wait(50ms, vecDecided, nError));
    EXPECT_TRUE(vecDecided.empty()) << "a full backlog keeps the connect undecided";
    EXPECT_EQ(race.Undecided(), 1u);
    race.Close(slot.nSlot);
    race.Close(slot.nSlot);
    EXPECT_EQ(race.Undecided(), 0u);
    EXPECT_TRUE(race.Wait(50ms, vecDecided, nError));
    EXPECT_TRUE(vecDecided.empty());
}

TEST(TcpRaceTest, WakeFromAnotherThreadEndsTheWaitAndEveryLaterOne) {
    vanto::test::CRaceSilentListener silent;
    CTcpRace race;
    ASSERT_TRUE(race.Connect(Loopback(), silent.Port()).bOpened);
    std::vector<CTcpRace::tagDecided> vecDecided;
    int nError = 0;
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        race.Wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(race.Wait(60s, vecDecided, nError));
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "woken, not timed out";
    EXPECT_TRUE(vecDecided.empty());
    // Set once, it stays set; a second Wake changes nothing.
    race.Wake();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(race.Wait(60s, vecDecided, nError));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 30s);
}

// 10,000 candidates are an ordinary race: all of them in each wait, whatever bounds the
// system's wait primitive has. A process allowed fewer sockets stops at its limit, which
// Connect says as out of sockets.
TEST(TcpRaceTest, ManySocketsInOneRace) {
    vanto::test::CRaceListener listener;
    vanto::test::CRaceRefusingPort refusing;
    constexpr std::size_t kCount = 10000;
    CTcpRace race;
    // Most are refused; every hundredth is made (the listener's backlog holds them all).
    const auto answers = [](std::size_t nSlot) { return nSlot % 100 == 99; };
    std::size_t nOpened = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        const auto connect =
            race.Connect(Loopback(), answers(i) ? listener.Port() : refusing.Port());
        if (!connect.bOpened) {
            EXPECT_TRUE(CTcpRace::IsOutOfSockets(connect.nError)) << connect.nError;
            break;
        }
        ++nOpened;
    }
    EXPECT_GE(nOpened, 200u);
    const auto vecDecided = WaitForAll(race);
    ASSERT_EQ(vecDecided.size(), nOpened);
    for (const auto& decided : vecDecided) EXPECT_EQ(decided.bMade, answers(decided.nSlot));
    EXPECT_EQ(race.Undecided(), 0u);
}

}  // namespace
