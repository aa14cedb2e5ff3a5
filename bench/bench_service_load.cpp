// The reference service under load: a vanto-service child process (its own memory, nothing
// of the clients') answering 1,000,000 requests from 200 concurrent clients, each on a
// kept-alive connection (a new one when the service closes it), a mix of "/acl", "/nas" and
// "/sub" with an enciphered bind request, every 20th "/sub" carrying a data parameter of some
// 8 KB. Its resident memory (VmRSS) is sampled every 100 ms; target: flat within 2 MB after a
// warm-up of the first 100,000 requests. The throughput is recorded. Bounded in time: the
// clients stop after 180 s, whatever they have done.
//
// BENCH_SERVICE_REQUESTS and BENCH_SERVICE_CLIENTS override the request and client counts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

// Spawns the service as a child, then has client threads draw request numbers from one shared
// counter and send them over their own sockets, while the benchmark thread samples the child's
// memory. CServiceChild must report its port before a CClient can connect, and it is stopped only
// after the clients are joined and the last memory sample is taken. The done and failed counts
// drive the sampling loop, which ends when they add up to the request total or the time limit
// passes.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checked once per memory sample; a client that sees the stop flag still finishes the request it
// has begun.
constexpr auto kTimeLimit = 180s;
constexpr std::uint64_t kWarmUpRequests = 100'000;

// An unset or empty variable gives the default; other text is read as a decimal number.
std::uint64_t FromEnv(const char* pszName, std::uint64_t nDefault) {
    const char* psz = std::getenv(pszName);
    return psz && *psz ? std::strtoull(psz, nullptr, 10) : nDefault;
}

// The kernel writes a line such as "VmRSS:     5120 kB"; the prefix takes 6 characters, and stol
// skips the blanks and stops at the unit, giving 5120. Returns -1 when the file can't be opened or
// has no such line, as once the process has exited.
long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    while (std::getline(status, strLine))
        if (strLine.rfind("VmRSS:", 0) == 0) return std::stol(strLine.substr(6));
    return -1;
}

// vanto-service on a free loopback port, its request log thrown away; killed and reaped by
// Stop.
class CServiceChild {
  public:
    bool Start(const std::string& strConfig) {
        int arrPipe[2];
        // Close-on-exec keeps both original pipe ends out of the child's program; the copy made on
        // its standard output stays open.
        if (::pipe2(arrPipe, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, arrPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string strExe = std::string(VANTO_BIN_DIR) + "/vanto-service";
        std::vector<std::string> vecArgs = {strExe, "--config", strConfig, "--listen",
                                            "127.0.0.1:0"};
        std::vector<char*> vecArgv;
        // The argument array points into the strings of vecArgs, so that vector must stay
        // unchanged until the spawn; the list ends with a null pointer.
        for (std::string& str : vecArgs) vecArgv.push_back(str.data());
        vecArgv.push_back(nullptr);
        const int nSpawn =
            posix_spawn(&m_pid, strExe.c_str(), &actions, nullptr, vecArgv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(arrPipe[1]);
        if (nSpawn != 0) {
            // A failed spawn may leave the pid unspecified; -1 makes Stop do nothing.
            m_pid = -1;
            ::close(arrPipe[0]);
            return false;
        }
        // "listening on http://127.0.0.1:PORT"
        std::string strLine;
        char c = 0;
        // Reads one byte at a time up to the newline, waiting at most 10 s for each byte. The
        // parent has closed its write end by now, so a child that exits early gives end of file
        // instead of a full wait.
        pollfd in{arrPipe[0], POLLIN, 0};
        while (strLine.find('\n') == std::string::npos && ::poll(&in, 1, 10000) == 1 &&
               ::read(arrPipe[0], &c, 1) == 1)
            strLine += c;
        ::close(arrPipe[0]);
        const std::size_t nColon = strLine.rfind(':');
        if (strLine.rfind("listening on ", 0) != 0 || nColon == std::string::npos) return false;
        m_nPort = std::atoi(strLine.c_str() + nColon + 1);
        return m_nPort > 0;
    }
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        // Allows 250 waits of 20 ms, about 5 s, for an orderly exit after SIGTERM.
        for (int i = 0; i < 250 && ::waitpid(m_pid, nullptr, WNOHANG) != m_pid; ++i)
            std::this_thread::sleep_for(20ms);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    pid_t Pid() const { return m_pid; }
    int Port() const { return m_nPort; }

  private:
    pid_t m_pid = -1;
    // Holds a usable port only after Start has returned true.
    int m_nPort = 0;
};

// One client: kept-alive requests on one connection until the shared count is reached or
// the time is up; a new connection whenever the service closes one.
class CClient {
  public:
    CClient(int nPort, std::vector<std::string> vecRequests)
        : m_nPort(nPort), m_vecRequests(std::move(vecRequests)) {}
    ~CClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The object owns its socket, and a copy would close the same descriptor twice.
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    // One request and its whole answer; false when the connection failed (counted apart).
    bool RoundTrip(std::size_t nIndex, bool* pClosed) {
        // Connects lazily, so the first request and the one after any Reset open a new connection
        // here.
        if (m_fd < 0 && !Connect()) return false;
        const std::string& strRequest = m_vecRequests[nIndex % m_vecRequests.size()];
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the benchmark. A short send counts as a failure too.
        if (::send(m_fd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(strRequest.size()))
            return Reset();
        std::string strHead;
        std::size_t nHeadEnd = std::string::npos;
        char buf[16384];
        // The head may arrive in several pieces, so the search runs again over all the text
        // received so far.
        while ((nHeadEnd = strHead.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return Reset();
            strHead.append(buf, static_cast<std::size_t>(n));
        }
        // The header name with its colon and space is 16 characters long. An answer without the
        // header is taken to have no body.
        const std::size_t nLength = strHead.find("Content-Length: ");
        const std::size_t nBody = nLength == std::string::npos
                                      ? 0
                                      : std::strtoul(strHead.c_str() + nLength + 16, nullptr, 10);
        // The last read may already hold part of the body: with the blank line found at 100 and
        // 150 bytes received, 46 body bytes are in. The rest must be drained, though its content
        // is dropped, or it would be read as the start of the next answer on this connection.
        std::size_t nHave = strHead.size() - nHeadEnd - 4;
        while (nHave < nBody) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return Reset();
            nHave += static_cast<std::size_t>(n);
        }
        *pClosed = strHead.find("Connection: close") != std::string::npos;
        if (*pClosed) Reset();
        // A complete answer with another status also returns false, and so counts as failed.
        return strHead.rfind("HTTP/1.1 200", 0) == 0;
    }

  private:
    bool Connect() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_nPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int nYes = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &nYes, sizeof nYes);
        // A receive that gets nothing for 10 s fails, so a silent service can't hold a client
        // thread, and the join that waits for it, forever.
        timeval timeout{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        Reset();
        return false;
    }
    // Returns false at all times so that error paths can close the socket and report failure in
    // one statement.
    bool Reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        return false;
    }

    int m_nPort;
    std::vector<std::string> m_vecRequests;
    // -1 means no open connection.
    int m_fd = -1;
};

std::string Get(const std::string& strTarget) {
    return "GET " + strTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
}

void BM_ServiceUnderLoad(benchmark::State& state) {
    const std::uint64_t nRequests = FromEnv("BENCH_SERVICE_REQUESTS", 1'000'000);
    const std::size_t nClients = FromEnv("BENCH_SERVICE_CLIENTS", 200);
    vanto::test::CTempDir dir;
    const std::string strConfig = dir.File("service.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the service reads it.
    std::ofstream(strConfig) << vanto::test::DefaultServiceConfig().toStyledString();

    const std::string strBind =
        vanto::test::Encipher(R"({"uid":"alice","p":"secret","k":"ACME-KEY","a":"unbind"})");
    std::string strBig = vanto::test::Encipher(std::string(6000, 'x'));
    // Only ever shortens the text, to keep the request line to some 8 KB.
    strBig.resize(std::min<std::size_t>(strBig.size(), 8000));
    std::vector<std::string> vecRequests;
    // Of each 20 requests, 7 carry the bind, 6 ask "/acl", 6 ask "/nas" and the last carries the
    // big parameter.
    for (int i = 0; i < 20; ++i) {
        if (i == 19)
            vecRequests.push_back(Get("/sub?v=1.0.0&t=e&data=" + strBig));
        else if (i % 3 == 0)
            vecRequests.push_back(Get("/sub?v=1.0.0&t=e&data=" + strBind));
        else if (i % 3 == 1)
            vecRequests.push_back(Get("/acl?v=1.0.0&t=e&uid=alice"));
        else
            vecRequests.push_back(Get("/nas?v=1.0.0&t=e"));
    }

    for (auto _ : state) {
        CServiceChild service;
        if (!service.Start(strConfig)) {
            state.SkipWithError("vanto-service did not start");
            return;
        }
        std::atomic<std::uint64_t> nNext{0}, nDone{0}, nFailed{0}, nConnections{0};
        std::atomic<bool> bStop{false};
        const auto start = Clock::now();
        std::vector<std::thread> vecThreads;
        for (std::size_t i = 0; i < nClients; ++i) {
            vecThreads.emplace_back([&, i] {
                CClient client(service.Port(), vecRequests);
                bool bConnected = false;
                for (;;) {
                    // Each number is handed out once, so the clients share the total without a
                    // fixed quota; a fast client simply does more.
                    const std::uint64_t n = nNext.fetch_add(1);
                    if (n >= nRequests || bStop.load()) break;
                    // Counted before the attempt, so a connect that fails is included.
                    if (!bConnected) ++nConnections;
                    bool bClosed = false;
                    // The client's index shifts its place in the mix: number 40 at client 3 gives
                    // 43, which picks entry 3 of the 20.
                    if (client.RoundTrip(n + i, &bClosed)) {
                        ++nDone;
                        bConnected = !bClosed;
                    } else {
                        ++nFailed;
                        bConnected = false;
                    }
                }
            });
        }
        long nWarmKiB = -1, nMinKiB = 0, nMaxKiB = 0, nEndKiB = 0;
        double dWarmSeconds = 0;
        std::uint64_t nWarmDone = 0;
        while (nDone.load() + nFailed.load() < nRequests) {
            std::this_thread::sleep_for(100ms);
            if (Clock::now() - start > kTimeLimit) {
                bStop.store(true);
                break;
            }
            const long nKiB = RssKiB(service.Pid());
            // Samples before the warm-up, and ones that could not be read, stay out of the minimum
            // and maximum.
            if (nDone.load() < kWarmUpRequests || nKiB < 0) continue;
            // The first accepted sample sets the baseline for the spread and for the later
            // throughput.
            if (nWarmKiB < 0) {
                nWarmKiB = nMinKiB = nMaxKiB = nKiB;
                dWarmSeconds = std::chrono::duration<double>(Clock::now() - start).count();
                nWarmDone = nDone.load();
            }
            nMinKiB = std::min(nMinKiB, nKiB);
            nMaxKiB = std::max(nMaxKiB, nKiB);
            nEndKiB = nKiB;
        }
        for (std::thread& thread : vecThreads) thread.join();
        const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Taken with the load finished but the child still running, since its status can't be read
        // after Stop.
        nEndKiB = RssKiB(service.Pid());
        nMinKiB = std::min(nMinKiB, nEndKiB);
        nMaxKiB = std::max(nMaxKiB, nEndKiB);
        service.Stop();

        // Covers the span from just before the threads start until they are joined, without the
        // service's start and stop.
        state.SetIterationTime(dSeconds);
        state.counters["requests"] = static_cast<double>(nDone.load());
        state.counters["failed"] = static_cast<double>(nFailed.load());
        state.counters["connections"] = static_cast<double>(nConnections.load());
        state.counters["requests_per_s"] = nDone.load() / dSeconds;
        // With 1,000,000 done in 50 s and 100,000 of them in the first 8 s, this is 900,000 / 42,
        // about 21,429. If no warm-up sample was taken, both offsets are 0 and it equals the
        // overall rate.
        state.counters["requests_per_s_after_warmup"] =
            dSeconds > dWarmSeconds ? (nDone.load() - nWarmDone) / (dSeconds - dWarmSeconds) : 0;
        state.counters["rss_at_warmup_KiB"] = static_cast<double>(nWarmKiB);
        state.counters["rss_end_KiB"] = static_cast<double>(nEndKiB);
        state.counters["rss_spread_after_warmup_KiB"] = static_cast<double>(nMaxKiB - nMinKiB);
        state.counters["timed_out"] = bStop.load() ? 1 : 0;
    }
}
// Manual time makes the library report the value set by SetIterationTime; a single iteration is
// one full load run.
BENCHMARK(BM_ServiceUnderLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
