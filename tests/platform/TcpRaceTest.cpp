// The platform's TCP race against real loopback endpoints: made and failed verdicts, a socket
// that stays undecided, the wake from another thread, and closes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServers.h"
#include "platform/TcpRace.h"

namespace {

using namespace std::chrono_literals;
using vanto::platform::CTcpRace;
using vanto::platform::ParseIpv4;

uint32_t Loopback() {
    uint32_t nAddress = 0;
    EXPECT_TRUE(ParseIpv4("127.0.0.1", nAddress));
    return nAddress;
}

// Waits until nCount sockets are decided or the time runs out; the decided in report order.
std::vector<CTcpRace::tagDecided> WaitFor(CTcpRace& race, std::size_t nCount) {
    std::vector<CTcpRace::tagDecided> vecDecided;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (vecDecided.size() < nCount && std::chrono::steady_clock::now() < deadline) {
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
                             {"127.0.0.1.", false},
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
}

TEST(TcpRaceTest, ReportsMadeAndFailedInSlotOrderOnce) {
    vanto::test::CAnsweringListener answering;
    vanto::test::CRefusingPort refused;
    CTcpRace race;
    const auto refusedSlot = race.Connect(Loopback(), static_cast<uint16_t>(refused.Port()));
    const auto madeSlot = race.Connect(Loopback(), static_cast<uint16_t>(answering.Port()));
    ASSERT_TRUE(refusedSlot.bOpened);
    ASSERT_TRUE(madeSlot.bOpened);
    EXPECT_EQ(refusedSlot.nSlot, 0u);
    EXPECT_EQ(madeSlot.nSlot, 1u);
    EXPECT_EQ(race.Undecided(), 2u);

    const auto vecDecided = WaitFor(race, 2);
    ASSERT_EQ(vecDecided.size(), 2u);
    for (const auto& decided : vecDecided) {
        SCOPED_TRACE(decided.nSlot);
        EXPECT_EQ(decided.bMade, decided.nSlot == madeSlot.nSlot);
        race.Close(decided.nSlot);
    }
    EXPECT_EQ(race.Undecided(), 0u);
    // Nothing is reported twice.
    std::vector<CTcpRace::tagDecided> vecAgain;
    int nError = 0;
    EXPECT_TRUE(race.Wait(0ms, vecAgain, nError));
    EXPECT_TRUE(vecAgain.empty());
}

TEST(TcpRaceTest, WakeFromAnotherThreadEndsTheWaitAndEveryLaterOne) {
    vanto::test::CSilentListener silent;
    CTcpRace race;
    const auto slot = race.Connect(Loopback(), static_cast<uint16_t>(silent.Port()));
    ASSERT_TRUE(slot.bOpened);
    std::vector<CTcpRace::tagDecided> vecDecided;
    int nError = 0;
    EXPECT_TRUE(race.Wait(50ms, vecDecided, nError));
    EXPECT_TRUE(vecDecided.empty()) << "a silent server keeps its connect undecided";

    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        race.Wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(race.Wait(60s, vecDecided, nError));
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(vecDecided.empty());
    // Set once, it stays set.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(race.Wait(60s, vecDecided, nError));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 30s);

    // A socket closed undecided is never reported.
    race.Close(slot.nSlot);
    race.Close(slot.nSlot);
    EXPECT_EQ(race.Undecided(), 0u);
}

TEST(TcpRaceTest, ManySocketsInOneWait) {
    vanto::test::CAnsweringListener answering;
    vanto::test::CRefusingPort refused;
    constexpr std::size_t kCount = 200;
    CTcpRace race;
    std::size_t nOpened = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        const int nPort = i % 2 == 0 ? answering.Port() : refused.Port();
        const auto connect = race.Connect(Loopback(), static_cast<uint16_t>(nPort));
        if (!connect.bOpened) {
            EXPECT_TRUE(CTcpRace::IsOutOfSockets(connect.nError)) << connect.nError;
            break;
        }
        ++nOpened;
    }
    const auto vecDecided = WaitFor(race, nOpened);
    ASSERT_EQ(vecDecided.size(), nOpened);
    for (const auto& decided : vecDecided) EXPECT_EQ(decided.bMade, decided.nSlot % 2 == 0);
}

}  // namespace
