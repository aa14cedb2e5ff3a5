// The Winsock form of the TCP race against loopback listeners and closed loopback ports: made
// and refused connects, the wake from another thread, and a race of 10,000 sockets.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/TcpRace.h"
#include "platform/Thread.h"

namespace {

using vanto::platform::CTcpRace;
using vanto::platform::CThread;
using vanto::platform::ParseIpv4;
using namespace std::chrono_literals;

// Winsock is the host's to start; the tests are the host here.
class CWinsock : public ::testing::Environment {
  public:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(0, ::WSAStartup(MAKEWORD(2, 2), &data));
    }
    void TearDown() override { ::WSACleanup(); }
};
const auto* const g_pWinsock = ::testing::AddGlobalTestEnvironment(new CWinsock);

// A loopback listener on an ephemeral port, closed with the object.
class CListener {
  public:
    CListener() {
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int nLength = sizeof address;
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_socket, SOMAXCONN) == 0 &&
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
            m_nPort = ntohs(address.sin_port);
    }
    ~CListener() { ::closesocket(m_socket); }
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;
    uint16_t Port() const { return m_nPort; }

  private:
    SOCKET m_socket = INVALID_SOCKET;
    uint16_t m_nPort = 0;
};

// A loopback port that nobody listens on: a listener's, closed again.
uint16_t ClosedPort() {
    CListener listener;
    return listener.Port();
}

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Waits until nothing is undecided (or 20 s), collecting every verdict.
std::vector<CTcpRace::tagDecided> WaitForAll(CTcpRace& race) {
    std::vector<CTcpRace::tagDecided> vecDecided;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int nError = 0;
    while (race.Undecided() > 0 && std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(race.Wait(100ms, vecDecided, nError)) << nError;
    }
    return vecDecided;
}

TEST(WindowsTcpRaceTest, ParsesDottedIpv4Only) {
    const struct {
        const char* pszHost;
        bool bOk;
    } kCases[] = {{"10.0.0.5", true},
                  {"127.0.0.1", true},
                  {"vanto.example", false},
                  {"", false},
                  {"255.255.255.255", false},
                  {"127.0.0.2 127.0.0.3", false},
                  {"127.0.0.3\n127.0.0.2", false},
                  {"127.0.0.1 ", false},
                  {"127.0.0.1\t", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszHost);
        uint32_t nAddress = 0;
        EXPECT_EQ(c.bOk, ParseIpv4(c.pszHost, nAddress));
    }
    uint32_t nAddress = 0;
    EXPECT_FALSE(ParseIpv4(std::string("10.0.0.5\0x", 10), nAddress));
    ASSERT_TRUE(ParseIpv4("127.0.0.1", nAddress));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), nAddress);
    EXPECT_EQ(WSAEADDRNOTAVAIL, vanto::platform::AddressNotAvailableError());
}

TEST(WindowsTcpRaceTest, AMadeConnectionAndARefusedOneAreToldApart) {
    CListener listener;
    ASSERT_NE(0, listener.Port());
    CTcpRace race;
    const auto refused = race.Connect(Loopback(), ClosedPort());
    const auto made = race.Connect(Loopback(), listener.Port());
    ASSERT_TRUE(refused.bOpened);
    ASSERT_TRUE(made.bOpened);
    EXPECT_EQ(0u, refused.nSlot);
    EXPECT_EQ(1u, made.nSlot);
    const auto vecDecided = WaitForAll(race);
    ASSERT_EQ(2u, vecDecided.size());
    for (const auto& decided : vecDecided) {
        SCOPED_TRACE(decided.nSlot);
        EXPECT_EQ(decided.nSlot == made.nSlot, decided.bMade);
    }
    // Decided sockets are reported once: a later look finds nothing.
    std::vector<CTcpRace::tagDecided> vecAgain;
    int nError = 0;
    EXPECT_TRUE(race.Wait(0ns, vecAgain, nError));
    EXPECT_TRUE(vecAgain.empty());
    race.Close(made.nSlot);
    race.Close(made.nSlot);  // idempotent
}

TEST(WindowsTcpRaceTest, TheWakeEndsAWaitFromAnotherThreadAndStaysSet) {
    CTcpRace race;
    // One made connection first, so the wait below has nothing left to decide but the wake.
    CListener listener;
    ASSERT_TRUE(race.Connect(Loopback(), listener.Port()).bOpened);
    std::vector<CTcpRace::tagDecided> vecDecided;
    int nError = 0;
    ASSERT_TRUE(race.Wait(5s, vecDecided, nError));  // the made connection
    CThread waker;
    ASSERT_TRUE(waker.Start([&] {
        std::this_thread::sleep_for(50ms);
        race.Wake();
    }));
    const auto start = std::chrono::steady_clock::now();
    vecDecided.clear();
    EXPECT_TRUE(race.Wait(60s, vecDecided, nError));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "woken, not timed out";
    waker.Close();
    EXPECT_TRUE(race.Wait(60s, vecDecided, nError)) << "the wake stays set";
}

TEST(WindowsTcpRaceTest, TenThousandCandidatesAreAllDecidedInOneRace) {
    CListener listener;
    CTcpRace race;
    constexpr std::size_t kCandidates = 10000;
    const uint16_t nClosed = ClosedPort();
    std::size_t nOpened = 0;
    for (std::size_t i = 0; i < kCandidates; ++i) {
        // The last one answers; the others are refused at once by the loopback's RST.
        const bool bLast = i + 1 == kCandidates;
        const auto connect = race.Connect(Loopback(), bLast ? listener.Port() : nClosed);
        ASSERT_TRUE(connect.bOpened) << i << ": " << connect.nError;
        ++nOpened;
    }
    EXPECT_EQ(kCandidates, nOpened);
    const auto vecDecided = WaitForAll(race);
    ASSERT_EQ(kCandidates, vecDecided.size());
    std::size_t nMade = 0;
    for (std::size_t i = 0; i < vecDecided.size(); ++i) {
        if (vecDecided[i].bMade) {
            ++nMade;
            EXPECT_EQ(kCandidates - 1, vecDecided[i].nSlot);
        }
    }
    EXPECT_EQ(1u, nMade);
    EXPECT_EQ(0u, race.Undecided());
}

}  // namespace
