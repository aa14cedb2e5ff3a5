// Loopback endpoints for the TCP race's contract test, in both systems' sockets (the test
// itself is one file for both): a listener that the kernel completes connects to, a bound
// port nobody listens on (refused), and a listener whose backlog is full (a connect to it
// stays undecided). On Windows the test is the host, so it starts Winsock.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <vector>

namespace vanto::test {

#ifdef _WIN32
using TNativeSocket = SOCKET;
constexpr TNativeSocket kNoSocket = INVALID_SOCKET;
inline void CloseNativeSocket(TNativeSocket s) { ::closesocket(s); }
inline void SetNonBlocking(TNativeSocket s) {
    u_long nOn = 1;
    ::ioctlsocket(s, FIONBIO, &nOn);
}
using TAddressLength = int;
// Winsock is the host's to start; the tests are the host here.
class CWinsockEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(0, ::WSAStartup(MAKEWORD(2, 2), &data));
    }
    void TearDown() override { ::WSACleanup(); }
};
inline const auto* const g_pWinsock = ::testing::AddGlobalTestEnvironment(new CWinsockEnvironment);
#else
using TNativeSocket = int;
constexpr TNativeSocket kNoSocket = -1;
inline void CloseNativeSocket(TNativeSocket s) { ::close(s); }
inline void SetNonBlocking(TNativeSocket s) {
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
}
using TAddressLength = socklen_t;
#endif

// A TCP socket bound to 127.0.0.1 on an ephemeral port, listening when nBacklog >= 0.
class CLoopbackSocket {
  public:
    explicit CLoopbackSocket(int nBacklog) {
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (m_socket == kNoSocket) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        TAddressLength nLength = sizeof address;
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            (nBacklog < 0 || ::listen(m_socket, nBacklog) == 0) &&
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
            m_nPort = ntohs(address.sin_port);
    }
    ~CLoopbackSocket() {
        if (m_socket != kNoSocket) CloseNativeSocket(m_socket);
    }
    CLoopbackSocket(const CLoopbackSocket&) = delete;
    CLoopbackSocket& operator=(const CLoopbackSocket&) = delete;
    uint16_t Port() const { return m_nPort; }

  private:
    TNativeSocket m_socket = kNoSocket;
    uint16_t m_nPort = 0;
};

// Connects are made by the kernel's backlog; nothing is accepted or said.
class CRaceListener : public CLoopbackSocket {
  public:
    CRaceListener() : CLoopbackSocket(1024) {}
};

// Bound, not listening: every connect to it is refused, and the port stays ours.
class CRaceRefusingPort : public CLoopbackSocket {
  public:
    CRaceRefusingPort() : CLoopbackSocket(-1) {}
};

// A backlog of 0 holds one connection; two fillers make sure it is taken, so a later connect
// gets no answer at all while the object lives.
class CRaceSilentListener : public CLoopbackSocket {
  public:
    CRaceSilentListener() : CLoopbackSocket(0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 2; ++i) {
            const TNativeSocket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (s == kNoSocket) continue;
            SetNonBlocking(s);
            (void)::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_vecFillers.push_back(s);
        }
    }
    ~CRaceSilentListener() {
        for (const TNativeSocket s : m_vecFillers) CloseNativeSocket(s);
    }

  private:
    std::vector<TNativeSocket> m_vecFillers;
};

}  // namespace vanto::test
