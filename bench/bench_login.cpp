// A whole log-in as the host meets it: from Login to the network module's StartLogin, through
// the shipped plug-in in the reference host core, against the reference service on loopback,
// with one and with three XMPP candidates. Beside it, in the same run and interleaved with
// it, its lower bound: the same "/nas" and "/acl" requests made with plain libcurl (the
// directory fetch on a reused handle, as the plug-in reuses its client, the property fetch
// on a fresh one, as the plug-in makes a fresh client for it), plus one TCP connect to an XMPP
// listener. Target: the log-in within 1.5 times its lower bound.
//
// BM_PeakMemory runs this program again as a child in its peak-memory mode (--peak-memory):
// a process that loads the plug-in into a host core and does one log-in, against a
// vanto-service child process so that the service's memory is not counted, and reports its
// VmHWM.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ReferenceService.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> vec) {
    if (vec.empty()) return 0;
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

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

bool TcpConnect(int nPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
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
// plug-in loaded into a reference host core set to use it.
class CLoginRig {
  public:
    explicit CLoginRig(int nCandidates) {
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
        std::ofstream(m_settings.Dir().File("machine-id")) << "00112233445566778899aabbccddeeff\n";
        m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("machine-id");
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
        m_pHost = std::make_unique<vanto::test::CPluginHost>(VANTO_PLUGIN_PATH);
        if (!m_pHost->Loaded()) return;
        m_nObserver = m_pHost->Core().RecordingNetwork().AddCallObserver(
            [this](const vanto::host::tagNetCall& call) {
                if (call.strName != "StartLogin") return;
                const auto now = Clock::now();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_startLoginAt = now;
                    m_bStartLoginSeen = true;
                }
                m_cvStartLogin.notify_all();
            });
        m_bReady = true;
    }
    ~CLoginRig() {
        if (m_pHost && m_pHost->Loaded())
            m_pHost->Core().RecordingNetwork().RemoveCallObserver(m_nObserver);
        m_pHost.reset();
        if (m_pService) m_pService->Stop();
    }
    bool Ready() const { return m_bReady; }
    vanto::service::CReferenceService& Service() { return *m_pService; }

    // One log-in, Login to StartLogin; then back to offline and idle, untimed. None when the
    // log-in did not reach StartLogin.
    std::optional<Clock::duration> LoginOnce() {
        auto& core = m_pHost->Core();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStartLoginSeen = false;
        }
        const auto start = Clock::now();
        if (m_pHost->Login()->Login(u"alice", u"secret", 0) != 0) return std::nullopt;
        Clock::duration elapsed{};
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cvStartLogin.wait_for(lock, 20s, [this] { return m_bStartLoginSeen; }))
                return std::nullopt;
            elapsed = m_startLoginAt - start;
        }
        // The network module would report its end; back to offline and idle for the next.
        core.EventManager().RaiseEvent(100, 0);
        if (!core.EventManager().WaitIdle(20s) || m_pHost->Login()->IsBusy() != 0)
            return std::nullopt;
        core.RecordingNetwork().ClearCalls();
        core.ClearPostedEvents();
        core.ClearCoreCalls();
        core.Properties().Clear();
        return elapsed;
    }

  private:
    vanto::test::CTestSettings m_settings;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    std::unique_ptr<vanto::test::CPluginHost> m_pHost;
    std::mutex m_mutex;
    std::condition_variable m_cvStartLogin;
    Clock::time_point m_startLoginAt;  // when the network module saw StartLogin
    bool m_bStartLoginSeen = false;
    int m_nObserver = 0;
    bool m_bReady = false;
};

// The lower bound of one log-in: the plug-in's own "/nas" and "/acl" request targets, fetched
// with plain libcurl, and one TCP connect.
class CLowerBound {
  public:
    CLowerBound(std::string strNasUrl, std::string strAclUrl, int nXmppPort)
        : m_strNasUrl(std::move(strNasUrl)),
          m_strAclUrl(std::move(strAclUrl)),
          m_nXmppPort(nXmppPort),
          m_pNasHandle(curl_easy_init()) {}
    ~CLowerBound() { curl_easy_cleanup(m_pNasHandle); }
    CLowerBound(const CLowerBound&) = delete;
    CLowerBound& operator=(const CLowerBound&) = delete;

    std::optional<Clock::duration> Once() {
        const auto start = Clock::now();
        if (!CurlGet(m_pNasHandle, m_strNasUrl)) return std::nullopt;
        CURL* pAcl = curl_easy_init();
        const bool bAcl = pAcl && CurlGet(pAcl, m_strAclUrl);
        curl_easy_cleanup(pAcl);
        if (!bAcl || !TcpConnect(m_nXmppPort)) return std::nullopt;
        return Clock::now() - start;
    }

  private:
    std::string m_strNasUrl;
    std::string m_strAclUrl;
    int m_nXmppPort;
    CURL* m_pNasHandle;
};

std::string TargetOf(const vanto::service::CReferenceService& service, const char* pszPath) {
    for (const auto& request : service.Requests())
        if (request.strPath == pszPath) return request.strTarget;
    return "";
}

void BM_WholeLogin(benchmark::State& state) {
    CLoginRig rig(static_cast<int>(state.range(0)));
    if (!rig.Ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Warm up both sides (the cache file, the code paths, the allocator), and learn the
    // targets the plug-in asks for, so the bound makes byte for byte the same requests.
    for (int i = 0; i < 5; ++i) {
        if (!rig.LoginOnce()) {
            state.SkipWithError("the log-in did not reach StartLogin");
            return;
        }
    }
    const std::string strNas = TargetOf(rig.Service(), "/nas");
    const std::string strAcl = TargetOf(rig.Service(), "/acl");
    if (strNas.empty() || strAcl.empty()) {
        state.SkipWithError("no /nas or /acl request seen");
        return;
    }
    CLowerBound bound(rig.Service().BaseUrl() + strNas, rig.Service().BaseUrl() + strAcl,
                      rig.Service().XmppPorts().front());
    for (int i = 0; i < 5; ++i) bound.Once();

    std::vector<double> vecLogin, vecBound, vecThread;
    for (auto _ : state) {
        const auto login = rig.LoginOnce();
        if (!login) {
            state.SkipWithError("the log-in did not reach StartLogin");
            break;
        }
        rig.Service().ClearRequests();
        const auto lower = bound.Once();
        if (!lower) {
            state.SkipWithError("the lower bound's requests failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*login).count());
        vecLogin.push_back(Micros(*login));
        vecThread.push_back(Micros(ThreadStart()));
        vecBound.push_back(Micros(*lower));
    }
    const double dLogin = Median(vecLogin);
    const double dBound = Median(vecBound);
    state.counters["login_us"] = dLogin;
    state.counters["bound_us"] = dBound;
    state.counters["thread_start_us"] = Median(vecThread);
    state.counters["ratio"] = dBound > 0 ? dLogin / dBound : 0;
}
BENCHMARK(BM_WholeLogin)
    ->ArgName("candidates")
    ->Arg(1)
    ->Arg(3)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- Peak memory.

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
    vanto::test::CChildProcess service({std::string(VANTO_BIN_DIR) + "/vanto-service", "--config",
                                        strConfig, "--listen", "127.0.0.1:0"},
                                       true);
    const auto line = service.ReadLine(10s);
    const std::string kPrefix = "listening on ";
    if (!line || line->rfind(kPrefix, 0) != 0) {
        std::fprintf(stderr, "vanto-service did not start\n");
        return 1;
    }
    std::ofstream(settings.Dir().File("machine-id")) << "00112233445566778899aabbccddeeff\n";
    settings.Values()["MachineIdFile"] = settings.Dir().File("machine-id");
    settings.Values()["NASAddr"] = line->substr(kPrefix.size());
    settings.Apply();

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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--peak-memory") == 0) return PeakMemoryMain();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
