// A whole log-in as the host meets it: from Login to the network module's StartLogin, through
// the shipped plug-in in a minimal synchronous host core of the benchmark's own, against the
// reference service on loopback, with 1 to 64 XMPP candidates. Beside it, in the same run and
// interleaved with it, its floor: the log-in's own steps done the cheapest way, on a thread
// started for them as the log-in's worker is: the same "/nas" and "/acl" requests made with
// plain libcurl on one reused handle (so "/acl", and the next round's "/nas", go out on the
// connection the last request was answered on, as the HTTP client's connection cache lets the
// plug-in's requests do), a cache file holding the "/nas" answer replaced as a whole, the
// log-in's own log lines written one write each, and a connect and a close for every probed
// candidate on one thread (none for one candidate, which is taken untested). Target: the
// log-in within 1.2 times its floor for 1, 3 and 64 candidates. The lower bound (the same
// requests and one connect) is kept beside it.
// Also counted: the connections the service accepts for the first log-in (the client's cache
// empty) and for each later one; target 1 for a log-in.
//
// BM_LoginsAgainstAClosingServer: 200 log-ins in one process through a relay in front of the
// service that closes every kept connection 5 ms after its last answer (the pauses between
// log-ins walk from 0 to 10 ms, so that log-ins meet their connection before, as and after it
// closes). Counted: the log-ins that reached the hand-over, the requests that failed (each
// leaves an "HttpClient: " line), and the connections per log-in.
//
// BM_PeakMemory runs this program again as a child in its peak-memory mode (--peak-memory):
// a process that loads the plug-in into a host core and does one log-in, against a
// vanto-service child process so that the service's memory is not counted, and reports its
// VmHWM.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vanto/PluginLoader.h>

#include "../tests/hostile/KeptConnectionPeers.h"
#include "BenchSamples.h"
#include "LoopbackServers.h"
#include "MinimalHostCore.h"
#include "ReferenceService.h"
#include "SettledMachineId.h"
#include "TestSupport.h"
#include "httpclient/HttpClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

long StatusKiB(const char* pszField) {
    std::ifstream status("/proc/self/status");
    std::string strLine;
    const std::string strPrefix = std::string(pszField) + ":";
    while (std::getline(status, strLine)) {
        if (strLine.rfind(strPrefix, 0) == 0) return std::stol(strLine.substr(strPrefix.size()));
    }
    return -1;
}

// The body is read, not kept.
std::size_t Discard(char*, std::size_t nSize, std::size_t nCount, void*) { return nSize * nCount; }

// One GET with plain libcurl on the given handle; true for a 200 with a body.
bool CurlGet(CURL* pCurl, const std::string& strUrl) {
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pCurl, CURLOPT_PROXY, "");  // no proxy from the environment
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, 20000L);
    long nStatus = 0;
    return curl_easy_perform(pCurl) == CURLE_OK &&
           curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus) == CURLE_OK && nStatus == 200;
}

sockaddr_in LoopbackAddress(int nPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A non-blocking connect to every port, one after another, and one poll until each is
// decided; each socket is closed as soon as it is decided, as a probe closes its own when it
// ends: what a race on one thread can't go below.
bool ConnectEach(const std::vector<int>& vecPorts) {
    std::vector<pollfd> vecFds;
    for (const int nPort : vecPorts) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) break;
        const sockaddr_in addr = LoopbackAddress(nPort);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        vecFds.push_back({fd, POLLOUT, 0});
    }
    bool bOk = vecFds.size() == vecPorts.size();
    std::size_t nOpen = vecFds.size();
    while (nOpen > 0) {
        if (!bOk || ::poll(vecFds.data(), vecFds.size(), 5000) <= 0) {
            bOk = false;
            break;
        }
        for (pollfd& p : vecFds) {
            if (p.fd < 0 || p.revents == 0) continue;
            if ((p.revents & (POLLERR | POLLHUP)) != 0) bOk = false;
            ::close(p.fd);
            p.fd = -1;  // decided; poll skips a negative descriptor
            --nOpen;
        }
    }
    for (const pollfd& p : vecFds)
        if (p.fd >= 0) ::close(p.fd);
    return bOk;
}

bool TcpConnect(int nPort) {
    const sockaddr_in addr = LoopbackAddress(nPort);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bOk = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bOk;
}

// For scale: from creating a thread to its body running, on this machine and in this process.
Clock::duration ThreadStart() {
    const auto start = Clock::now();
    Clock::time_point running;
    std::thread thread([&running] { running = Clock::now(); });
    thread.join();
    return running - start;
}

// The reference service with nCandidates XMPP listeners named in its directory, and the
// plug-in loaded into a minimal synchronous host core (MinimalHostCore.h) set to use it,
// directly or through a relay that behaves as given.
class CLoginRig {
  public:
    explicit CLoginRig(int nCandidates,
                       std::optional<vanto::test::tagKeptBehaviour> relay = std::nullopt) {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["xmpp_listen"] = Json::Value(Json::arrayValue);
        for (int i = 0; i < nCandidates; ++i) config["xmpp_listen"].append("127.0.0.1:0");
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        if (!m_pService->Start()) return;
        Json::Value directory = config["directory"];
        directory["im"] = Json::Value(Json::arrayValue);
        for (int nPort : m_pService->XmppPorts())
            directory["im"].append("127.0.0.1:" + std::to_string(nPort));
        m_pService->SetDirectory(directory);
        m_settings.Values()["MachineIdFile"] = vanto::bench::SettledMachineIdFile();
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        if (relay) {
            m_pRelay =
                std::make_unique<vanto::test::CKeptConnectionRelay>(m_pService->Port(), *relay);
            if (!m_pRelay->Ready()) return;
            m_settings.Values()["NASAddr"] = m_pRelay->BaseUrl();
        }
        m_settings.Apply();
        if (!m_loader.Load(VANTO_PLUGIN_PATH, &m_core) || !m_core.Login()) return;
        m_bReady = true;
    }
    ~CLoginRig() {
        m_loader.Unload();
        m_pRelay.reset();
        if (m_pService) m_pService->Stop();
    }
    bool Ready() const { return m_bReady; }
    vanto::service::CReferenceService& Service() { return *m_pService; }
    const vanto::test::CKeptConnectionRelay* Relay() const { return m_pRelay.get(); }
    const vanto::test::CTestSettings& Settings() const { return m_settings; }
    std::string LogPath() const { return m_settings.Dir().File("vanto.log"); }
    // The log file's size as the last log-in began and as it reached StartLogin.
    std::uint64_t LogAtLogin() const { return m_nLogAtLogin; }
    std::uint64_t LogAtStartLogin() const { return m_nLogAtStartLogin; }

    // One log-in, Login to StartLogin; then back to offline and idle, untimed. None when the
    // log-in did not reach StartLogin.
    std::optional<Clock::duration> LoginOnce() {
        m_core.Clear();
        m_nLogAtLogin = FileSize(LogPath());
        const auto start = Clock::now();
        if (m_core.Login()->Login(u"alice", u"secret", 0) != 0) return std::nullopt;
        const auto startLogin = m_core.WaitStartLogin(20s);
        if (!startLogin) return std::nullopt;
        m_nLogAtStartLogin = FileSize(LogPath());
        // The network module would report its end; back to offline and idle for the next.
        m_core.RaiseEvent(100, 0);
        if (m_core.Login()->IsBusy() != 0) return std::nullopt;
        return *startLogin - start;
    }

  private:
    static std::uint64_t FileSize(const std::string& strPath) {
        struct stat st {};
        return ::stat(strPath.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    vanto::test::CTestSettings m_settings;
    std::uint64_t m_nLogAtLogin = 0;
    std::uint64_t m_nLogAtStartLogin = 0;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    std::unique_ptr<vanto::test::CKeptConnectionRelay> m_pRelay;
    vanto::bench::CMinimalHostCore m_core;
    vanto::host::CPluginLoader m_loader;
    bool m_bReady = false;
};

// Every core kept busy: one spinning thread per core, for as long as it lives.
class CBackgroundLoad {
  public:
    explicit CBackgroundLoad(bool bOn) {
        if (!bOn) return;
        const unsigned nCores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < nCores; ++i)
            m_vecThreads.emplace_back([this] {
                while (!m_bStop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~CBackgroundLoad() {
        m_bStop.store(true);
        for (auto& thread : m_vecThreads) thread.join();
    }
    CBackgroundLoad(const CBackgroundLoad&) = delete;
    CBackgroundLoad& operator=(const CBackgroundLoad&) = delete;

  private:
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_vecThreads;
};

// What the floor writes, the cheapest way: the log-in's own log lines (as it wrote them), each
// with one write to a file kept open, and a cache file holding the "/nas" answer, replaced as a
// whole by a temporary exchanged with it and removed (the cheapest atomic replacement: a rename
// over the old file makes ext4 write the data out at once).
class CFloorFiles {
  public:
    CFloorFiles(const std::string& strDir, std::vector<std::string> vecLines, std::string strCache)
        : m_strCache(strDir + "/floor-nas.cache"),
          m_strTemp(m_strCache + ".tmp"),
          m_strCacheData(std::move(strCache)),
          m_vecLines(std::move(vecLines)),
          m_fdLog(::open((strDir + "/floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                         0600)) {
        std::ofstream(m_strCache) << m_strCacheData;
    }
    ~CFloorFiles() {
        if (m_fdLog >= 0) ::close(m_fdLog);
    }
    CFloorFiles(const CFloorFiles&) = delete;
    CFloorFiles& operator=(const CFloorFiles&) = delete;

    bool Lines() const {
        for (const std::string& strLine : m_vecLines)
            if (::write(m_fdLog, strLine.data(), strLine.size()) !=
                static_cast<ssize_t>(strLine.size()))
                return false;
        return true;
    }

    bool ReplaceCache() const {
        const int fd = ::open(m_strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool bWritten = ::write(fd, m_strCacheData.data(), m_strCacheData.size()) ==
                              static_cast<ssize_t>(m_strCacheData.size());
        if (::close(fd) != 0 || !bWritten) return false;
        if (::renameat2(AT_FDCWD, m_strTemp.c_str(), AT_FDCWD, m_strCache.c_str(),
                        RENAME_EXCHANGE) != 0)
            return false;
        return ::unlink(m_strTemp.c_str()) == 0;
    }

  private:
    std::string m_strCache;
    std::string m_strTemp;
    std::string m_strCacheData;
    std::vector<std::string> m_vecLines;
    int m_fdLog;
};

// The lower bound and the floor of one log-in. Both make the plug-in's own "/nas" and "/acl"
// request targets with plain libcurl on one reused handle ("/acl", and the next round's "/nas",
// go out on the connection the last request was answered on). The bound adds one TCP connect
// when there is a probe (two or more candidates). The floor does the log-in's own steps the
// cheapest way: on a new thread, the two requests, the cache file replaced, the log-in's log
// lines, and a connect and a close for every probed candidate, one thread for all.
class CLowerBound {
  public:
    CLowerBound(std::string strNasUrl, std::string strAclUrl, int nXmppPort,
                const CFloorFiles& files)
        : m_strNasUrl(std::move(strNasUrl)),
          m_strAclUrl(std::move(strAclUrl)),
          m_nXmppPort(nXmppPort),
          m_files(files),
          m_pNasHandle(curl_easy_init()) {}
    ~CLowerBound() { curl_easy_cleanup(m_pNasHandle); }
    CLowerBound(const CLowerBound&) = delete;
    CLowerBound& operator=(const CLowerBound&) = delete;

    struct tagTimes {
        Clock::duration bound;  // the requests and one connect when there is a probe
        Clock::duration floor;  // the log-in's steps the cheapest way, on a thread of its own
    };

    // vecEachPort: every candidate's port (none for one candidate, which is taken untested).
    // Both figures share the one pair of requests.
    std::optional<tagTimes> Once(const std::vector<int>& vecEachPort) {
        bool bOk = false;
        Clock::duration requests{};
        Clock::time_point end;
        const auto start = Clock::now();
        std::thread worker([&] {
            const auto requestsStart = Clock::now();
            if (!Requests()) return;
            requests = Clock::now() - requestsStart;
            if (!m_files.ReplaceCache() || !m_files.Lines()) return;
            if (!vecEachPort.empty() && !ConnectEach(vecEachPort)) return;
            end = Clock::now();
            bOk = true;
        });
        worker.join();
        if (!bOk) return std::nullopt;
        Clock::duration single{};
        if (m_nXmppPort > 0) {
            const auto connectStart = Clock::now();
            if (!TcpConnect(m_nXmppPort)) return std::nullopt;
            single = Clock::now() - connectStart;
        }
        return tagTimes{requests + single, end - start};
    }

  private:
    // Both on the one handle: "/acl" takes up the connection "/nas" was answered on.
    bool Requests() {
        return CurlGet(m_pNasHandle, m_strNasUrl) && CurlGet(m_pNasHandle, m_strAclUrl);
    }

    std::string m_strNasUrl;
    std::string m_strAclUrl;
    int m_nXmppPort;
    const CFloorFiles& m_files;
    CURL* m_pNasHandle;
};

// The lines a file gained from byte nFrom to nTo, each with its newline.
std::vector<std::string> LinesBetween(const std::string& strPath, std::uint64_t nFrom,
                                      std::uint64_t nTo) {
    const std::string strAll = vanto::test::ReadFile(strPath);
    std::vector<std::string> vecLines;
    if (nTo > strAll.size() || nFrom > nTo) return vecLines;
    std::size_t nPos = nFrom;
    while (nPos < nTo) {
        const std::size_t nEnd = strAll.find('\n', nPos);
        if (nEnd == std::string::npos || nEnd >= nTo) break;
        vecLines.push_back(strAll.substr(nPos, nEnd + 1 - nPos));
        nPos = nEnd + 1;
    }
    return vecLines;
}

std::string TargetOf(const vanto::service::CReferenceService& service, const char* pszPath) {
    for (const auto& request : service.Requests())
        if (request.strPath == pszPath) return request.strTarget;
    return "";
}

void BM_WholeLogin(benchmark::State& state) {
    const int nCandidates = static_cast<int>(state.range(0));
    CLoginRig rig(nCandidates);
    if (!rig.Ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The first log-in with nothing in the client's connection cache.
    CHttpClient::CloseIdleConnections();
    const std::uint64_t nBeforeFirst = rig.Service().ConnectionCount();
    // Warm up both sides (the cache file, the code paths, the allocator), and learn the
    // targets the plug-in asks for, so the bound makes byte for byte the same requests.
    for (int i = 0; i < 5; ++i) {
        if (!rig.LoginOnce()) {
            state.SkipWithError("the log-in did not reach StartLogin");
            return;
        }
        if (i == 0)
            state.counters["connections_first_login"] =
                static_cast<double>(rig.Service().ConnectionCount() - nBeforeFirst);
    }
    const std::string strNas = TargetOf(rig.Service(), "/nas");
    const std::string strAcl = TargetOf(rig.Service(), "/acl");
    if (strNas.empty() || strAcl.empty()) {
        state.SkipWithError("no /nas or /acl request seen");
        return;
    }
    // The floor writes what the last warm-up log-in wrote: its log lines and its cache file.
    const CFloorFiles files(rig.Settings().Dir().Path(),
                            LinesBetween(rig.LogPath(), rig.LogAtLogin(), rig.LogAtStartLogin()),
                            vanto::test::ReadFile(rig.Settings().UserCachePath()));
    // One candidate is taken untested: its bound has no connect.
    CLowerBound bound(rig.Service().BaseUrl() + strNas, rig.Service().BaseUrl() + strAcl,
                      nCandidates > 1 ? rig.Service().XmppPorts().front() : 0, files);
    // The floor connects to every candidate; one candidate is taken untested.
    std::vector<int> vecEachPort;
    if (nCandidates > 1) vecEachPort = rig.Service().XmppPorts();
    for (int i = 0; i < 5; ++i) bound.Once(vecEachPort);
    CBackgroundLoad load(state.range(1) != 0);

    std::vector<double> vecLogin, vecBound, vecThread, vecFloor;
    std::uint64_t nLoginConnections = 0;
    for (auto _ : state) {
        const std::uint64_t nBefore = rig.Service().ConnectionCount();
        const auto login = rig.LoginOnce();
        nLoginConnections += rig.Service().ConnectionCount() - nBefore;
        if (!login) {
            state.SkipWithError("the log-in did not reach StartLogin");
            break;
        }
        rig.Service().ClearRequests();
        const auto lower = bound.Once(vecEachPort);
        if (!lower) {
            state.SkipWithError("the lower bound's requests failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*login).count());
        vecLogin.push_back(Micros(*login));
        vecThread.push_back(Micros(ThreadStart()));
        vecBound.push_back(Micros(lower->bound));
        vecFloor.push_back(Micros(lower->floor));
    }
    const std::string strCase =
        "login_" + std::to_string(nCandidates) + (state.range(1) != 0 ? "_loaded" : "");
    vanto::bench::WriteSamples(strCase + "_us", vecLogin);
    vanto::bench::WriteSamples(strCase + "_bound_us", vecBound);
    const double dLogin = vanto::bench::Median(vecLogin);
    const double dBound = vanto::bench::Median(vecBound);
    state.counters["login_us"] = dLogin;
    state.counters["bound_us"] = dBound;
    state.counters["thread_start_us"] = vanto::bench::Median(vecThread);
    state.counters["ratio"] = dBound > 0 ? dLogin / dBound : 0;
    const double dFloor = vanto::bench::Median(vecFloor);
    state.counters["floor_us"] = dFloor;
    state.counters["floor_log_lines"] = static_cast<double>(
        LinesBetween(rig.LogPath(), rig.LogAtLogin(), rig.LogAtStartLogin()).size());
    state.counters["ratio_to_floor"] = dFloor > 0 ? dLogin / dFloor : 0;
    // After the first: a log-in takes up the connection the last one left.
    state.counters["connections_per_login"] =
        vecLogin.empty() ? 0 : static_cast<double>(nLoginConnections) / vecLogin.size();
}
BENCHMARK(BM_WholeLogin)
    ->ArgNames({"candidates", "load"})
    ->ArgsProduct({{1, 2, 3, 4, 8, 16, 32, 64}, {0}})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- A server that closes kept connections.

void BM_LoginsAgainstAClosingServer(benchmark::State& state) {
    using vanto::test::tagKeptBehaviour;
    CLoginRig rig(1, tagKeptBehaviour{tagKeptBehaviour::EKind::kCloseAfter, 5ms});
    if (!rig.Ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    CHttpClient::CloseIdleConnections();
    vanto::test::CLogCapture log;
    const std::uint64_t nBefore = rig.Service().ConnectionCount();
    int nOnline = 0;
    int nLogIns = 0;
    std::vector<double> vecLogin;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(nLogIns % 11));
        ++nLogIns;
        const auto login = rig.LoginOnce();
        rig.Service().ClearRequests();
        if (!login) continue;
        ++nOnline;
        vecLogin.push_back(Micros(*login));
        state.SetIterationTime(std::chrono::duration<double>(*login).count());
    }
    std::size_t nFailedRequests = 0;
    for (const std::string& strLine : log.Lines())
        if (strLine.find("HttpClient: ") != std::string::npos) ++nFailedRequests;
    state.counters["logins"] = nLogIns;
    state.counters["online"] = nOnline;
    state.counters["failed_requests"] = static_cast<double>(nFailedRequests);
    state.counters["connections_per_login"] =
        nLogIns == 0 ? 0 : static_cast<double>(rig.Service().ConnectionCount() - nBefore) / nLogIns;
    state.counters["kept_connections_closed"] = rig.Relay()->Dropped();
    state.counters["login_us"] = vanto::bench::Median(vecLogin);
}
BENCHMARK(BM_LoginsAgainstAClosingServer)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- Peak memory.

// A vanto-service child on a free loopback port with the configuration at strConfig, and the
// settings of a host that asks it (a machine id of its own for the hand-over). false, with a
// line on standard error, when the service didn't start.
bool StartServiceChild(vanto::test::CTestSettings& settings, const std::string& strConfig,
                       std::optional<vanto::test::CChildProcess>& service) {
    service.emplace(std::vector<std::string>{std::string(VANTO_BIN_DIR) + "/vanto-service",
                                             "--config", strConfig, "--listen", "127.0.0.1:0"},
                    true);
    const auto line = service->ReadLine(10s);
    const std::string kPrefix = "listening on ";
    if (!line || line->rfind(kPrefix, 0) != 0) {
        std::fprintf(stderr, "vanto-service did not start\n");
        return false;
    }
    std::ofstream(settings.Dir().File("machine-id")) << "00112233445566778899aabbccddeeff\n";
    settings.Values()["MachineIdFile"] = settings.Dir().File("machine-id");
    settings.Values()["NASAddr"] = line->substr(kPrefix.size());
    settings.Apply();
    return true;
}

// The child: a host with the plug-in loaded and one log-in done, against a service in another
// process. Prints "VmHWM <KiB>" (and the resident size before the plug-in was loaded).
int PeakMemoryMain() {
    vanto::test::CTestSettings settings;
    const std::string strConfig = settings.Dir().File("service.json");
    {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["xmpp_listen"] = Json::Value(Json::arrayValue);
        config["xmpp_listen"].append("127.0.0.1:0");
        std::ofstream(strConfig) << config.toStyledString();
    }
    std::optional<vanto::test::CChildProcess> service;
    if (!StartServiceChild(settings, strConfig, service)) return 1;

    const long nBeforeKiB = StatusKiB("VmRSS");
    vanto::test::CPluginHost host(VANTO_PLUGIN_PATH);
    if (!host.Loaded()) {
        std::fprintf(stderr, "%s\n", host.Error().c_str());
        return 1;
    }
    auto& network = host.Core().RecordingNetwork();
    network.SetAfterStartLogin(vanto::host::CRecordingNetwork::EAfter::kOnline);
    if (host.Login()->Login(u"alice", u"secret", 0) != 0 ||
        !network.WaitForCall("StartLogin", 20s) || !host.WaitNotBusy(20s)) {
        std::fprintf(stderr, "the log-in did not complete\n");
        return 1;
    }
    host.Login()->Logout();
    host.Core().EventManager().WaitIdle(20s);
    std::printf("VmHWM %ld\nBeforeLoad %ld\n", StatusKiB("VmHWM"), nBeforeKiB);
    std::fflush(stdout);
    host.Unload();
    return 0;
}

void BM_PeakMemory(benchmark::State& state) {
    long nHwm = -1, nBefore = -1;
    for (auto _ : state) {
        char szExe[4096] = {};
        if (::readlink("/proc/self/exe", szExe, sizeof szExe - 1) <= 0) {
            state.SkipWithError("no path to this program");
            return;
        }
        vanto::test::CChildProcess child({szExe, "--peak-memory"}, true);
        while (const auto line = child.ReadLine(30s)) {
            std::sscanf(line->c_str(), "VmHWM %ld", &nHwm);
            std::sscanf(line->c_str(), "BeforeLoad %ld", &nBefore);
        }
        if (child.Wait(10s) != 0 || nHwm < 0) {
            state.SkipWithError("the peak-memory child failed");
            return;
        }
    }
    state.counters["VmHWM_KiB"] = static_cast<double>(nHwm);
    state.counters["before_load_KiB"] = static_cast<double>(nBefore);
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Ten thousand candidates that all fail.

constexpr int kManyCandidates = 10000;

// The child: a minimal host with the plug-in loaded, against a vanto-service child whose
// directory lists kManyCandidates refusing loopback ports. Prints the time from Login to the
// 103 event and the process's VmHWM.
int ManyFailingMain() {
    // One socket per candidate still connecting: a host with many candidates allows as many.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    vanto::test::CTestSettings settings;
    const std::string strConfig = settings.Dir().File("service.json");
    std::vector<std::unique_ptr<vanto::test::CRefusingPort>> vecRefusing;
    {
        Json::Value config = vanto::test::DefaultServiceConfig();
        Json::Value im(Json::arrayValue);
        // A few hundred refusing ports, each named many times: the kernel refuses them all.
        for (int i = 0; i < 100; ++i)
            vecRefusing.push_back(std::make_unique<vanto::test::CRefusingPort>());
        for (int i = 0; i < kManyCandidates; ++i)
            im.append("127.0.0.1:" + std::to_string(vecRefusing[i % vecRefusing.size()]->Port()));
        config["directory"]["im"] = im;
        std::ofstream(strConfig) << config.toStyledString();
    }
    std::optional<vanto::test::CChildProcess> service;
    if (!StartServiceChild(settings, strConfig, service)) return 1;

    vanto::bench::CMinimalHostCore core;
    vanto::host::CPluginLoader loader;
    if (!loader.Load(VANTO_PLUGIN_PATH, &core) || !core.Login()) {
        std::fprintf(stderr, "the plug-in did not load\n");
        return 1;
    }
    const auto start = Clock::now();
    if (core.Login()->Login(u"alice", u"secret", 0) != 0 || !core.WaitEvent(108, 103, 120s)) {
        std::fprintf(stderr, "the log-in did not end with 103\n");
        return 1;
    }
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("Seconds %f\nVmHWM %ld\n", dSeconds, StatusKiB("VmHWM"));
    std::fflush(stdout);
    loader.Unload();
    return 0;
}

void BM_TenThousandFailing(benchmark::State& state) {
    double dSeconds = -1;
    long nHwm = -1;
    for (auto _ : state) {
        char szExe[4096] = {};
        if (::readlink("/proc/self/exe", szExe, sizeof szExe - 1) <= 0) {
            state.SkipWithError("no path to this program");
            return;
        }
        vanto::test::CChildProcess child({szExe, "--many-failing"}, true);
        while (const auto line = child.ReadLine(150s)) {
            std::sscanf(line->c_str(), "Seconds %lf", &dSeconds);
            std::sscanf(line->c_str(), "VmHWM %ld", &nHwm);
        }
        if (child.Wait(10s) != 0 || dSeconds < 0) {
            state.SkipWithError("the many-failing child failed");
            return;
        }
    }
    state.counters["seconds_to_103"] = dSeconds;
    state.counters["VmHWM_KiB"] = static_cast<double>(nHwm);
}
BENCHMARK(BM_TenThousandFailing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--peak-memory") == 0) return PeakMemoryMain();
    if (argc == 2 && std::strcmp(argv[1], "--many-failing") == 0) return ManyFailingMain();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
