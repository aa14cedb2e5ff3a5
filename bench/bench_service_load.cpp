// The reference service under load: a vanto-service child process (its own memory, nothing
// of the clients') answering 1,000,000 requests from 200 concurrent clients, each on a
// kept-alive connection (a new one when the service closes it), a mix of "/acl", "/nas" and
// "/sub" with an enciphered bind request, every 20th "/sub" carrying a data parameter of some
// 8 KB. Its resident memory (VmRSS) is sampled every 100 ms; target: flat within 2 MB after a
// warm-up of the first 100,000 requests. The throughput is recorded. Bounded in time: the
// clients stop after 180 s, whatever they have done.
//
// BENCH_SERVICE_REQUESTS and BENCH_SERVICE_CLIENTS override the request and client counts.
// BM_ServiceUnderLoadTls: the same over HTTPS (--tls-cert/--tls-key from an authority made by
// openssl in a temporary folder; OpenSSL clients that verify the service against it, each
// connection's handshake counted in its first request).
//
// BM_ServiceUnderHostileClients: the same service while 40 clients send their request heads a
// byte every 200 ms (each starting again when the service ends its connection) and 4 send
// large requests without pause (a body announced as 1 GiB, a head of small headers without
// end, each sent until the service answers or 256 MiB are out, then again): the service's resident
// memory, and the time of real log-ins (the shipped plug-in in a reference host core, Login to
// StartLogin) before and while they run. Bounded: 20 s of hostile clients.
//
// BENCH_SERVICE_PROGRAM runs another vanto-service build (to measure a base for comparison).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vanto/RecordingNetwork.h>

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
    bool Start(const std::string& strConfig, const std::vector<std::string>& arrMore = {}) {
        int arrPipe[2];
        if (::pipe2(arrPipe, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, arrPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const char* pszProgram = std::getenv("BENCH_SERVICE_PROGRAM");
        const std::string strExe = pszProgram && *pszProgram
                                       ? std::string(pszProgram)
                                       : std::string(VANTO_BIN_DIR) + "/vanto-service";
        std::vector<std::string> vecArgs = {strExe, "--config", strConfig, "--listen",
                                            "127.0.0.1:0"};
        vecArgs.insert(vecArgs.end(), arrMore.begin(), arrMore.end());
        std::vector<char*> vecArgv;
        for (std::string& str : vecArgs) vecArgv.push_back(str.data());
        vecArgv.push_back(nullptr);
        const int nSpawn =
            posix_spawn(&m_pid, strExe.c_str(), &actions, nullptr, vecArgv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(arrPipe[1]);
        if (nSpawn != 0) {
            m_pid = -1;
            ::close(arrPipe[0]);
            return false;
        }
        // "listening on http://127.0.0.1:PORT"
        std::string strLine;
        char c = 0;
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
    // pTls: HTTPS with this client context (it verifies the service), else HTTP.
    CClient(int nPort, std::vector<std::string> vecRequests, SSL_CTX* pTls = nullptr)
        : m_nPort(nPort), m_vecRequests(std::move(vecRequests)), m_pTls(pTls) {}
    ~CClient() { Reset(); }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    // One request and its whole answer; false when the connection failed (counted apart).
    bool RoundTrip(std::size_t nIndex, bool* pClosed) {
        if (m_fd < 0 && !Connect()) return false;
        const std::string& strRequest = m_vecRequests[nIndex % m_vecRequests.size()];
        if (Send(strRequest) != static_cast<ssize_t>(strRequest.size())) return Reset();
        std::string strHead;
        std::size_t nHeadEnd = std::string::npos;
        char buf[16384];
        while ((nHeadEnd = strHead.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = Receive(buf, sizeof buf);
            if (n <= 0) return Reset();
            strHead.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t nLength = strHead.find("Content-Length: ");
        const std::size_t nBody = nLength == std::string::npos
                                      ? 0
                                      : std::strtoul(strHead.c_str() + nLength + 16, nullptr, 10);
        std::size_t nHave = strHead.size() - nHeadEnd - 4;
        while (nHave < nBody) {
            const ssize_t n = Receive(buf, sizeof buf);
            if (n <= 0) return Reset();
            nHave += static_cast<std::size_t>(n);
        }
        *pClosed = strHead.find("Connection: close") != std::string::npos;
        if (*pClosed) Reset();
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
        timeval timeout{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Reset();
        if (!m_pTls) return true;
        m_pSsl = SSL_new(m_pTls);
        if (!m_pSsl || SSL_set_fd(m_pSsl, m_fd) != 1) return Reset();
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pSsl), "127.0.0.1");
        return SSL_connect(m_pSsl) == 1 || Reset();
    }
    ssize_t Send(const std::string& str) {
        if (!m_pSsl) return ::send(m_fd, str.data(), str.size(), MSG_NOSIGNAL);
        return SSL_write(m_pSsl, str.data(), static_cast<int>(str.size()));
    }
    ssize_t Receive(char* pBuffer, std::size_t nSize) {
        if (!m_pSsl) return ::recv(m_fd, pBuffer, nSize, 0);
        return SSL_read(m_pSsl, pBuffer, static_cast<int>(nSize));
    }
    bool Reset() {
        if (m_pSsl) SSL_free(m_pSsl);
        m_pSsl = nullptr;
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        return false;
    }

    int m_nPort;
    std::vector<std::string> m_vecRequests;
    SSL_CTX* m_pTls;
    SSL* m_pSsl = nullptr;
    // -1 means no open connection.
    int m_fd = -1;
};

// A root and a leaf for IP 127.0.0.1 under it, made by openssl in dir: the service's
// --tls-cert and --tls-key, and a client context that trusts the root only. Null when openssl
// failed.
std::shared_ptr<SSL_CTX> MakeAuthority(const vanto::test::CTempDir& dir,
                                       std::vector<std::string>* pServiceArgs) {
    std::ofstream(dir.File("leaf.ext")) << "subjectAltName=IP:127.0.0.1\n";
    const std::string strCommand =
        "cd '" + dir.Path() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout root.key -out root.pem -days 2 -subj '/CN=Bench Root' && openssl req -newkey "
        "ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr -subj "
        "'/CN=127.0.0.1' && openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key "
        "-set_serial 7 -days 2 -out leaf.pem -extfile leaf.ext && chmod 600 leaf.key";
    if (std::system((strCommand + " >/dev/null 2>&1").c_str()) != 0) return nullptr;
    std::shared_ptr<SSL_CTX> pContext(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!pContext ||
        SSL_CTX_load_verify_locations(pContext.get(), dir.File("root.pem").c_str(), nullptr) != 1)
        return nullptr;
    SSL_CTX_set_verify(pContext.get(), SSL_VERIFY_PEER, nullptr);
    *pServiceArgs = {"--tls-cert", dir.File("leaf.pem"), "--tls-key", dir.File("leaf.key")};
    return pContext;
}

std::string Get(const std::string& strTarget) {
    return "GET " + strTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
}

void RunLoad(benchmark::State& state, bool bTls) {
    const std::uint64_t nRequests = FromEnv("BENCH_SERVICE_REQUESTS", 1'000'000);
    const std::size_t nClients = FromEnv("BENCH_SERVICE_CLIENTS", 200);
    vanto::test::CTempDir dir;
    const std::string strConfig = dir.File("service.json");
    std::ofstream(strConfig) << vanto::test::DefaultServiceConfig().toStyledString();
    std::vector<std::string> arrTlsArgs;
    std::shared_ptr<SSL_CTX> pClientTls;
    if (bTls && !(pClientTls = MakeAuthority(dir, &arrTlsArgs))) {
        state.SkipWithError("openssl could not make the authority");
        return;
    }

    const std::string strBind =
        vanto::test::Encipher(R"({"uid":"alice","p":"secret","k":"ACME-KEY","a":"unbind"})");
    std::string strBig = vanto::test::Encipher(std::string(6000, 'x'));
    strBig.resize(std::min<std::size_t>(strBig.size(), 8000));
    std::vector<std::string> vecRequests;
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
        if (!service.Start(strConfig, arrTlsArgs)) {
            state.SkipWithError("vanto-service did not start");
            return;
        }
        std::atomic<std::uint64_t> nNext{0}, nDone{0}, nFailed{0}, nConnections{0};
        std::atomic<bool> bStop{false};
        const auto start = Clock::now();
        std::vector<std::thread> vecThreads;
        for (std::size_t i = 0; i < nClients; ++i) {
            vecThreads.emplace_back([&, i] {
                CClient client(service.Port(), vecRequests, pClientTls.get());
                bool bConnected = false;
                for (;;) {
                    const std::uint64_t n = nNext.fetch_add(1);
                    if (n >= nRequests || bStop.load()) break;
                    if (!bConnected) ++nConnections;
                    bool bClosed = false;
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
            if (nDone.load() < kWarmUpRequests || nKiB < 0) continue;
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
        nEndKiB = RssKiB(service.Pid());
        nMinKiB = std::min(nMinKiB, nEndKiB);
        nMaxKiB = std::max(nMaxKiB, nEndKiB);
        service.Stop();

        state.SetIterationTime(dSeconds);
        state.counters["requests"] = static_cast<double>(nDone.load());
        state.counters["failed"] = static_cast<double>(nFailed.load());
        state.counters["connections"] = static_cast<double>(nConnections.load());
        state.counters["requests_per_s"] = nDone.load() / dSeconds;
        state.counters["requests_per_s_after_warmup"] =
            dSeconds > dWarmSeconds ? (nDone.load() - nWarmDone) / (dSeconds - dWarmSeconds) : 0;
        state.counters["rss_at_warmup_KiB"] = static_cast<double>(nWarmKiB);
        state.counters["rss_end_KiB"] = static_cast<double>(nEndKiB);
        state.counters["rss_spread_after_warmup_KiB"] = static_cast<double>(nMaxKiB - nMinKiB);
        state.counters["timed_out"] = bStop.load() ? 1 : 0;
    }
}
void BM_ServiceUnderLoad(benchmark::State& state) { RunLoad(state, false); }
void BM_ServiceUnderLoadTls(benchmark::State& state) { RunLoad(state, true); }
BENCHMARK(BM_ServiceUnderLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ServiceUnderLoadTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- Hostile clients.

int ConnectLoopback(int nPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// true while the connection is open and nothing has come back.
bool Unanswered(int fd) {
    pollfd in{fd, POLLIN, 0};
    return ::poll(&in, 1, 0) == 0;
}

// A head a byte every 200 ms, on a new connection whenever the service ends one.
void SlowClient(int nPort, const std::atomic<bool>& bStop, std::atomic<std::uint64_t>& nEnded) {
    std::string strHead = "GET /nas?v=1.0.0&t=e HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (strHead.size() < 4000) strHead += "X-Slow: 1\r\n";
    while (!bStop.load()) {
        const int fd = ConnectLoopback(nPort);
        if (fd < 0) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        for (std::size_t i = 0; i < strHead.size() && !bStop.load() && Unanswered(fd); ++i) {
            if (::send(fd, &strHead[i], 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(200ms);
        }
        ++nEnded;
        ::close(fd);
    }
}

// Large requests without pause: each sent until the service answers or closes, then again.
void LargeClient(int nPort, bool bHeaders, const std::atomic<bool>& bStop,
                 std::atomic<std::uint64_t>& nEnded) {
    const std::string strHead =
        bHeaders ? std::string("GET /nas?v=1.0.0&t=e HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                 : std::string("POST /sub HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ") +
                       std::to_string(std::uint64_t{1} << 30) + "\r\n\r\n";
    std::string strPiece;
    while (strPiece.size() < 65536) strPiece += bHeaders ? "X-A: b\r\n" : "dddddddd";
    // 256 MiB of it at most per request, which a service that holds what it is sent holds.
    const std::uint64_t nMaxBytes = std::uint64_t{1} << 28;
    while (!bStop.load()) {
        const int fd = ConnectLoopback(nPort);
        if (fd < 0) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        std::uint64_t nSent = 0;
        bool bOk = ::send(fd, strHead.data(), strHead.size(), MSG_NOSIGNAL) > 0;
        while (bOk && nSent < nMaxBytes && !bStop.load() && Unanswered(fd)) {
            const ssize_t n = ::send(fd, strPiece.data(), strPiece.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) continue;  // the send time-out: look for an answer
            bOk = n > 0;
            nSent += bOk ? static_cast<std::uint64_t>(n) : 0;
        }
        ++nEnded;
        ::close(fd);
    }
}

// The time of one real log-in, Login to StartLogin, in ms; -1 when it did not get there.
double LoginMs(vanto::test::CPluginHost& host) {
    auto& network = host.Core().RecordingNetwork();
    network.ClearCalls();
    const auto start = Clock::now();
    if (host.Login()->Login(u"alice", u"secret", 0) != 0) return -1;
    const bool bStarted = network.WaitForCall("StartLogin", 30s);
    const double dMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    host.WaitNotBusy(30s);
    host.Login()->Logout();
    host.Core().EventManager().WaitIdle(30s);
    return bStarted ? dMs : -1;
}

void BM_ServiceUnderHostileClients(benchmark::State& state) {
    vanto::test::CTestSettings settings;
    const std::string strConfig = settings.Dir().File("service.json");
    {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["xmpp_listen"] = Json::Value(Json::arrayValue);
        config["xmpp_listen"].append("127.0.0.1:0");
        std::ofstream(strConfig) << config.toStyledString();
    }
    for (auto _ : state) {
        CServiceChild service;
        if (!service.Start(strConfig)) {
            state.SkipWithError("vanto-service did not start");
            return;
        }
        // The service's directory names its XMPP listener; the log-in needs only the NAS.
        std::ofstream(settings.Dir().File("machine-id")) << "00112233445566778899aabbccddeeff\n";
        settings.Values()["MachineIdFile"] = settings.Dir().File("machine-id");
        settings.Values()["NASAddr"] = "http://127.0.0.1:" + std::to_string(service.Port());
        settings.Apply();
        vanto::test::CPluginHost host(VANTO_PLUGIN_PATH);
        if (!host.Loaded()) {
            state.SkipWithError(host.Error().c_str());
            service.Stop();
            return;
        }
        host.Core().RecordingNetwork().SetAfterStartLogin(
            vanto::host::CRecordingNetwork::EAfter::kOnline);

        std::vector<double> arrQuiet;
        for (int i = 0; i < 10; ++i) arrQuiet.push_back(LoginMs(host));
        const long nQuietKiB = RssKiB(service.Pid());

        std::atomic<bool> bStop{false};
        std::atomic<std::uint64_t> nSlowEnded{0}, nLargeEnded{0};
        std::vector<std::thread> arrHostile;
        // The large ones first, so that they have workers where slow clients would hold them.
        for (int i = 0; i < 4; ++i)
            arrHostile.emplace_back([&, i, nPort = service.Port()] {
                LargeClient(nPort, i % 2 == 1, bStop, nLargeEnded);
            });
        std::this_thread::sleep_for(300ms);
        for (int i = 0; i < 40; ++i)
            arrHostile.emplace_back(
                [&, nPort = service.Port()] { SlowClient(nPort, bStop, nSlowEnded); });
        std::atomic<long> nMaxKiB{nQuietKiB};
        std::thread sampler([&] {
            while (!bStop.load()) {
                nMaxKiB = std::max(nMaxKiB.load(), RssKiB(service.Pid()));
                std::this_thread::sleep_for(100ms);
            }
        });
        std::this_thread::sleep_for(1s);  // every hostile client under way
        std::vector<double> arrHostileLogins;
        std::size_t nFailed = 0;
        const auto start = Clock::now();
        while (Clock::now() - start < 19s) {
            const double dMs = LoginMs(host);
            if (dMs < 0)
                ++nFailed;
            else
                arrHostileLogins.push_back(dMs);
            std::this_thread::sleep_for(500ms);
        }
        const long nEndKiB = RssKiB(service.Pid());
        bStop = true;
        for (std::thread& thread : arrHostile) thread.join();
        sampler.join();
        host.Unload();
        service.Stop();

        auto median = [](std::vector<double> arr) {
            if (arr.empty()) return -1.0;
            std::sort(arr.begin(), arr.end());
            return arr[arr.size() / 2];
        };
        state.counters["login_quiet_ms"] = median(arrQuiet);
        state.counters["login_hostile_ms"] = median(arrHostileLogins);
        state.counters["login_hostile_max_ms"] =
            arrHostileLogins.empty()
                ? -1
                : *std::max_element(arrHostileLogins.begin(), arrHostileLogins.end());
        state.counters["logins_hostile"] = static_cast<double>(arrHostileLogins.size());
        state.counters["logins_failed"] = static_cast<double>(nFailed);
        state.counters["rss_quiet_KiB"] = static_cast<double>(nQuietKiB);
        state.counters["rss_max_KiB"] = static_cast<double>(nMaxKiB.load());
        state.counters["rss_end_KiB"] = static_cast<double>(nEndKiB);
        state.counters["slow_ended"] = static_cast<double>(nSlowEnded.load());
        state.counters["large_ended"] = static_cast<double>(nLargeEnded.load());
    }
}
BENCHMARK(BM_ServiceUnderHostileClients)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
