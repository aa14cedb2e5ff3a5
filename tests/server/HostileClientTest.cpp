// The reference service under clients that send slowly, send much, or frame their requests in
// ways it doesn't take: each case a scripted client over real loopback TCP, what it must be
// answered, and a real request answered beside it and after it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HttpGet.h"
#include "ReferenceService.h"
#include "TestSupport.h"

namespace vanto::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One TCP connection that the test writes byte for byte, reading whatever comes back as it
// goes, so that an answer sent while the client still sends is seen.
class CScriptedClient {
  public:
    explicit CScriptedClient(int nPort) {
        m_nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(nPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_nSocket < 0 ||
            ::connect(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Close();
            return;
        }
        ::fcntl(m_nSocket, F_SETFL, ::fcntl(m_nSocket, F_GETFL) | O_NONBLOCK);
    }
    ~CScriptedClient() { Close(); }
    CScriptedClient(const CScriptedClient&) = delete;
    CScriptedClient& operator=(const CScriptedClient&) = delete;

    bool Connected() const { return m_nSocket >= 0; }

    // Sends all of strBytes, in pieces of nPiece with pause between them; stops early (false)
    // when the service has answered or closed. Bounded by the length of the script.
    bool Send(std::string_view strBytes, std::size_t nPiece = 65536,
              std::chrono::milliseconds pause = 0ms) {
        while (!strBytes.empty()) {
            Collect(0ms);
            if (m_bEnded || HasAnswer()) return false;
            pollfd fd{m_nSocket, POLLOUT, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            const ssize_t nSent =
                ::send(m_nSocket, strBytes.data(), std::min(nPiece, strBytes.size()), MSG_NOSIGNAL);
            if (nSent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (nSent <= 0) return false;
            strBytes.remove_prefix(static_cast<std::size_t>(nSent));
            if (pause > 0ms) std::this_thread::sleep_for(pause);
        }
        return true;
    }

    // The status of the next answer: 0 when the connection ended without one, -1 when none
    // came within timeout. Consumes the answer's head and its Content-Length body.
    int NextStatus(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!HasAnswer() && !m_bEnded && Clock::now() < deadline)
            Collect(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!HasAnswer()) return m_bEnded ? 0 : -1;
        const std::size_t nHeadEnd = m_strReceived.find("\r\n\r\n") + 4;
        const std::string strHead = m_strReceived.substr(0, nHeadEnd);
        std::size_t nBody = 0;
        const std::size_t nLength = strHead.find("Content-Length: ");
        if (nLength != std::string::npos) nBody = std::stoul(strHead.substr(nLength + 16));
        while (m_strReceived.size() < nHeadEnd + nBody && !m_bEnded && Clock::now() < deadline)
            Collect(10ms);
        m_strReceived.erase(0, std::min(m_strReceived.size(), nHeadEnd + nBody));
        return std::stoi(strHead.substr(9, 3));
    }

    // true when the service ends the connection within timeout.
    bool WaitEnded(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!m_bEnded && Clock::now() < deadline) Collect(50ms);
        return m_bEnded;
    }

  private:
    bool HasAnswer() const {
        return m_strReceived.rfind("HTTP/1.", 0) == 0 &&
               m_strReceived.find("\r\n\r\n") != std::string::npos;
    }
    // Reads what has come, waiting up to timeout for the first byte.
    void Collect(std::chrono::milliseconds timeout) {
        if (m_bEnded) return;
        pollfd fd{m_nSocket, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::max(timeout, 0ms).count())) <= 0) return;
        char buffer[65536];
        for (;;) {
            const ssize_t nRead = ::recv(m_nSocket, buffer, sizeof buffer, 0);
            if (nRead > 0) {
                // What a refused client is answered is small; the rest is never looked at.
                if (m_strReceived.size() < 65536)
                    m_strReceived.append(buffer, static_cast<std::size_t>(nRead));
                continue;
            }
            if (nRead < 0 && errno == EINTR) continue;
            if (nRead == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) m_bEnded = true;
            return;
        }
    }
    void Close() {
        if (m_nSocket >= 0) ::close(m_nSocket);
        m_nSocket = -1;
    }

    int m_nSocket = -1;
    std::string m_strReceived;
    bool m_bEnded = false;
};

// A real request as a client makes it: a fresh connection, the directory deciphered.
bool DirectoryAnswered(int nPort) {
    const test::tagReply reply = test::HttpGet(nPort, "/nas?v=1.0.0&t=e");
    return reply.bTransportOk && reply.nStatus == 200 && !test::Decipher(reply.strBody).empty();
}

std::string Repeated(std::string_view strPiece, std::size_t nTimes) {
    std::string str;
    str.reserve(strPiece.size() * nTimes);
    for (std::size_t i = 0; i < nTimes; ++i) str += strPiece;
    return str;
}

// One send of a script: its bytes, in pieces of nPiece with pause after each, and how many
// answers the client reads before the next send.
struct tagSend {
    std::string strBytes;
    std::size_t nPiece = 65536;
    std::chrono::milliseconds pause{0};
    std::size_t nAnswersAfter = 0;
};

tagSend Whole(std::string strBytes, std::size_t nAnswersAfter = 0) {
    return {std::move(strBytes), 65536, 0ms, nAnswersAfter};
}
// A byte every pause.
tagSend Singly(std::string strBytes, std::chrono::milliseconds pause = 100ms) {
    return {std::move(strBytes), 1, pause, 0};
}

struct tagHostileCase {
    const char* pszName;
    std::vector<tagSend> arrScript;
    std::vector<int> arrStatuses;  // every answer, in order
    bool bEndsConnection;          // the service closes the connection after them
};
void PrintTo(const tagHostileCase& testCase, std::ostream* pStream) {
    *pStream << testCase.pszName;
}

const std::string kNas = "GET /nas?v=1.0.0&t=e HTTP/1.1\r\nHost: 127.0.0.1\r\n";
constexpr std::size_t kGiB = std::size_t{1} << 30;

std::vector<tagHostileCase> HostileCases() {
    return {
        // A head or a body a byte at a time, for longer than a request may take.
        {"HeadAByteAtATime", {Singly(kNas + Repeated("X-Slow: 1\r\n", 10))}, {408}, true},
        {"BodyAByteAtATime",
         {Whole("POST /sub HTTP/1.1\r\nContent-Length: 100\r\n\r\n"), Singly(Repeated("d", 100))},
         {408},
         true},
        {"AnAnswerThenAHeadAByteAtATime",
         {Whole(kNas + "\r\n", 1), Singly(kNas + Repeated("X-Slow: 1\r\n", 10))},
         {200, 408},
         true},
        {"ARequestInSinglesWithinTheTime", {Singly(kNas + "\r\n", 20ms)}, {200}, false},
        // Much to hold: one endless header line, many small headers, a large or endless body.
        {"AHeaderLineWithoutEnd",
         {Whole(kNas + "X-Long: " + std::string(4 << 20, 'a'))},
         {431},
         true},
        {"HundredThousandSmallHeaders",
         {Whole(kNas + Repeated("X-A: b\r\n", 100000) + "\r\n")},
         {431},
         true},
        {"AGibibyteBody",
         {Whole("POST /sub HTTP/1.1\r\nContent-Length: " + std::to_string(kGiB) + "\r\n\r\n"),
          Whole(std::string(8 << 20, 'd'))},
         {413},
         true},
        {"AnEndlessChunkedBody",
         {Whole("POST /sub HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"),
          Whole(Repeated("10000\r\n" + std::string(0x10000, 'd') + "\r\n", 128))},
         {411},
         true},
        {"ACompressedBody",
         {Whole("POST /sub HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n"
                "0123456789")},
         {415},
         true},
        // Framing: where one request ends is decided once, the same way for every reader.
        {"TwoDifferentLengths",
         {Whole("POST /sub HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!")},
         {400},
         true},
        {"ASpaceBeforeTheColonOfALength",
         {Whole("POST /sub HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello")},
         {400},
         true},
        {"AGetWithABodyThenAGet",
         {Whole("GET /nas?v=1.0.0&t=e HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + kNas + "\r\n")},
         {200, 200},
         false},
        {"ASmallBodyThenTwoPipelinedGets",
         {Whole("POST /nas HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + kNas + "\r\n" + kNas +
                "\r\n")},
         {405, 200, 200},
         false},
    };
}

class HostileClientTest : public ::testing::TestWithParam<tagHostileCase> {
  protected:
    void SetUp() override {
        m_service.SetRequestLog([this](const std::string& strLine) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_arrLines.push_back(strLine);
        });
        std::string strError;
        ASSERT_TRUE(m_service.Start("127.0.0.1", 0, &strError)) << strError;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrLines;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_arrLines;  // before the service, which logs until it is gone
    CReferenceService m_service{test::DefaultServiceConfig()};
};

TEST_P(HostileClientTest, IsAnsweredWithinItsBoundsAndOthersAreServed) {
    const tagHostileCase& testCase = GetParam();
    CScriptedClient client(m_service.Port());
    ASSERT_TRUE(client.Connected());
    std::vector<int> arrStatuses;
    for (const tagSend& send : testCase.arrScript) {
        const bool bSentAll = client.Send(send.strBytes, send.nPiece, send.pause);
        for (std::size_t i = 0; i < send.nAnswersAfter; ++i)
            arrStatuses.push_back(client.NextStatus(10s));
        if (!bSentAll) break;
    }
    while (arrStatuses.size() < testCase.arrStatuses.size()) {
        const int nStatus = client.NextStatus(10s);
        arrStatuses.push_back(nStatus);
        if (nStatus <= 0) break;
    }
    EXPECT_EQ(arrStatuses, testCase.arrStatuses);
    if (testCase.bEndsConnection)
        EXPECT_TRUE(client.WaitEnded(10s));
    else
        EXPECT_FALSE(client.WaitEnded(50ms));
    EXPECT_TRUE(DirectoryAnswered(m_service.Port()));

    // A refusal is logged with its connection, its reason and its status.
    const std::vector<std::string> arrLines = Lines();
    for (const int nStatus : testCase.arrStatuses) {
        if (nStatus < 400 || nStatus == 405) continue;
        const std::string strEnd = "(" + std::to_string(nStatus) + ")";
        EXPECT_TRUE(std::any_of(arrLines.begin(), arrLines.end(), [&](const std::string& s) {
            return s.rfind("connection 1 refused: ", 0) == 0 && s.size() > strEnd.size() &&
                   s.compare(s.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
        })) << testCase.pszName;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileClientTest, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return std::string(info.param.pszName); });

// More slow clients than the service has workers: real requests are answered while they run,
// and each slow one is answered 408 and closed once its time is up.
TEST(HostileClientCrowdTest, SlowClientsHoldNoWorker) {
    CReferenceService service(test::DefaultServiceConfig());
    std::string strError;
    ASSERT_TRUE(service.Start("127.0.0.1", 0, &strError)) << strError;
    constexpr int kSlowClients = 40;
    std::vector<std::future<int>> arrSlow;
    std::atomic<int> nStarted{0};
    for (int i = 0; i < kSlowClients; ++i)
        arrSlow.push_back(std::async(std::launch::async, [&] {
            CScriptedClient client(service.Port());
            ++nStarted;
            // 15 s of bytes at most; the service's bound ends it before.
            client.Send(kNas + Repeated("X-Slow: 1\r\n", 14), 1, 100ms);
            return client.NextStatus(10s);
        }));
    while (nStarted.load() < kSlowClients) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);  // every slow client has begun its head
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(DirectoryAnswered(service.Port())) << i;
    // Every slow client is ended by the bound: answered 408, or its connection ended without an
    // answer. The latter was seen for a few of the 40 on two cores under ThreadSanitizer, for
    // connections that never reached a worker in time (never logged as accepted; cpp-httplib
    // listens with a backlog of 5, compiled into Debian's library, the likely cause). None is
    // still open, none is served.
    int n408 = 0;
    for (auto& slow : arrSlow) {
        const int nStatus = slow.get();
        EXPECT_TRUE(nStatus == 408 || nStatus == 0) << nStatus;
        n408 += nStatus == 408;
    }
    EXPECT_GT(n408, 0);
    EXPECT_TRUE(DirectoryAnswered(service.Port()));
}

// Stop in the moment the poll thread has a kept connection's next request whole and is about
// to hand it to a worker: the poll thread has ended before httplib's worker queue is shut down,
// so the hand-over reaches a queue that is still there, and the connection is closed.
TEST(HostileClientCrowdTest, StopWhileThePollThreadHandsAConnectionOver) {
    CReferenceService service(test::DefaultServiceConfig());
    std::mutex mutex;
    std::condition_variable cvInHook;
    bool bInHook = false;
    service.SetHandOverHook([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (bInHook) return;
            bInHook = true;
        }
        cvInHook.notify_all();
        // Time for Stop to get as far as it can without this thread.
        std::this_thread::sleep_for(300ms);
    });
    std::string strError;
    ASSERT_TRUE(service.Start("127.0.0.1", 0, &strError)) << strError;
    std::thread client([nPort = service.Port()] {
        httplib::Client kept("127.0.0.1", nPort);
        kept.set_keep_alive(true);
        kept.set_read_timeout(5, 0);
        EXPECT_TRUE(kept.Get("/nas?v=1.0.0&t=e"));
        std::this_thread::sleep_for(50ms);  // parked with the poll thread
        kept.Get("/nas?v=1.0.0&t=e");       // its answer or its end, either way
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cvInHook.wait_for(lock, 10s, [&] { return bInHook; }));
    }
    service.Stop();
    client.join();
    EXPECT_EQ(service.Port(), 0);
}

// Stop while kept connections are being handed between the poll thread and the workers: every
// connection ends, nothing is handed to a worker queue that has gone.
TEST(HostileClientCrowdTest, StopWhileKeptConnectionsWakeUp) {
    for (int nRound = 0; nRound < 20; ++nRound) {
        CReferenceService service(test::DefaultServiceConfig());
        std::string strError;
        ASSERT_TRUE(service.Start("127.0.0.1", 0, &strError)) << strError;
        std::atomic<bool> bStop{false};
        std::vector<std::thread> arrClients;
        for (int i = 0; i < 8; ++i)
            arrClients.emplace_back([&, nPort = service.Port()] {
                httplib::Client client("127.0.0.1", nPort);
                client.set_keep_alive(true);
                client.set_connection_timeout(2, 0);
                client.set_read_timeout(5, 0);
                // Pauses long enough for the worker to park the connection between requests.
                for (int n = 0; n < 200 && !bStop.load(); ++n) {
                    client.Get("/nas?v=1.0.0&t=e");
                    std::this_thread::sleep_for(3ms);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + nRound * 3));
        service.Stop();
        bStop = true;
        for (std::thread& client : arrClients) client.join();
    }
}

}  // namespace
}  // namespace vanto::service
