// How long Logout takes while the worker's directory fetch is in progress, with the Logout
// landing at random moments (before the worker starts, between its run-flag test and the
// request, inside the request). Target: median under 20 ms, worst under 50 ms, p99 at most
// 1 ms.
//
// And how long Logout takes while the worker is inside a host call that doesn't return (the
// host's StartLogin blocks): the stop's 5000 ms wait, its cancel and grace, then it lets the
// worker go. Target: at most 5.1 s. Also with four host threads calling the plug-in at once,
// at random, while every log-in's StartLogin blocks: no call waits more than one stop.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "BenchSamples.h"
#include "MinimalHost.h"
#include "ReferenceService.h"
#include "TestSupport.h"
#include "platform/Sync.h"

namespace {

// A directory server that accepts connections and never answers.
class CSilentServer {
  public:
    CSilentServer() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t n = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &n);
        m_nPort = ntohs(addr.sin_port);
        listen(m_fd, 512);
        m_thread = std::thread([this] {
            while (!m_bStop.load()) {
                const int fd = accept(m_fd, nullptr, nullptr);
                if (fd < 0) break;
                m_held.push_back(fd);
            }
        });
    }
    ~CSilentServer() {
        m_bStop.store(true);
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
        for (int fd : m_held) close(fd);
    }
    int Port() const { return m_nPort; }

  private:
    int m_fd = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::vector<int> m_held;
    std::thread m_thread;
};

void BM_LogoutDuringDirectoryFetch(benchmark::State& state) {
    CSilentServer silent;
    vanto::test::CTestSettings settings;
    settings.Values()["NASAddr"] = "http://127.0.0.1:" + std::to_string(silent.Port());
    settings.Apply();
    vanto::test::CPluginHost host(VANTO_PLUGIN_PATH);
    if (!host.Loaded()) {
        state.SkipWithError(host.Error().c_str());
        return;
    }
    ILumoLogin* pLogin = host.Login();
    std::mt19937 rng(7);
    std::vector<double> samples;
    for (auto _ : state) {
        pLogin->Login(u"alice", u"secret", 0);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        const auto start = std::chrono::steady_clock::now();
        pLogin->Logout();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1000.0);
    }
    std::sort(samples.begin(), samples.end());
    vanto::bench::WriteSamples("logout_during_fetch_ms", samples);
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[samples.size() * 99 / 100];
    state.counters["max_ms"] = samples.back();
    host.Unload();
}
BENCHMARK(BM_LogoutDuringDirectoryFetch)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// The reference service with one XMPP candidate (a log-in goes straight to StartLogin) and the
// plug-in in the minimal host.
class CHandOverBench {
  public:
    // false (the benchmark skipped with the reason) when something didn't start.
    bool Start(benchmark::State& state) {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["directory"]["im"] = Json::Value(Json::arrayValue);
        config["directory"]["im"].append("127.0.0.1:5222");
        config["directory"]["api"] = Json::Value(Json::arrayValue);
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        if (!m_pService->Start()) {
            state.SkipWithError("the reference service did not start");
            return false;
        }
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
        if (!m_host.Load(VANTO_PLUGIN_PATH)) {
            state.SkipWithError(m_host.Error().c_str());
            return false;
        }
        return true;
    }
    void Stop() {
        m_host.SetStartLoginHook(nullptr);
        m_host.Unload();
        if (m_pService) m_pService->Stop();
    }
    vanto::test::CMinimalHost& Host() { return m_host; }

  private:
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    vanto::test::CTestSettings m_settings;
    vanto::test::CMinimalHost m_host;
};

void BM_LogoutWithTheWorkerInABlockingHostCall(benchmark::State& state) {
    CHandOverBench bench;
    if (!bench.Start(state)) return;
    vanto::test::CMinimalHost& host = bench.Host();
    // Each log-in's StartLogin blocks until the Logout that it measures has returned.
    auto pEntered = std::make_shared<vanto::platform::CManualResetEvent>();
    auto pRelease = std::make_shared<vanto::platform::CManualResetEvent>();
    host.SetStartLoginHook([pEntered, pRelease] {
        pEntered->Set();
        pRelease->Wait(60000);
    });
    ILumoLogin* pLogin = host.Login();
    std::vector<double> samples;
    for (auto _ : state) {
        pEntered->Reset();
        pRelease->Reset();
        pLogin->Login(u"alice", u"secret", 0);
        if (!pEntered->Wait(10000)) {
            state.SkipWithError("the log-in never reached StartLogin");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        pLogin->Logout();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        pRelease->Set();
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1000.0);
    }
    pRelease->Set();
    bench.Stop();
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["max_ms"] = samples.back();
}
BENCHMARK(BM_LogoutWithTheWorkerInABlockingHostCall)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Four host threads call Login, Logout and the readers at random while every log-in's
// StartLogin blocks (each stop then lets its worker go). Every call's time counts.
void BM_FourThreadsCallingWhileTheWorkerBlocks(benchmark::State& state) {
    CHandOverBench bench;
    if (!bench.Start(state)) return;
    vanto::test::CMinimalHost& host = bench.Host();
    auto pRelease = std::make_shared<vanto::platform::CManualResetEvent>();
    host.SetStartLoginHook([pRelease] { pRelease->Wait(120000); });
    ILumoLogin* pLogin = host.Login();
    std::mutex mutex;
    std::vector<double> samples;
    double longestLoginLogout = 0;
    int nRound = 0;
    for (auto _ : state) {
        std::vector<std::thread> vecThreads;
        for (int t = 0; t < 4; ++t) {
            vecThreads.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(nRound * 4 + t + 1));
                for (int i = 0; i < 5; ++i) {
                    const unsigned nOp = rng() % 6;
                    char16_t szA[1024] = {}, szB[128] = {};
                    int nCode = 0;
                    const auto start = std::chrono::steady_clock::now();
                    switch (nOp) {
                        case 0:
                        case 1:
                            pLogin->Login(u"alice", u"secret", 0);
                            break;
                        case 2:
                        case 3:
                            pLogin->Logout();
                            break;
                        case 4:
                            pLogin->GetAccount(szB, szA);
                            break;
                        default:
                            pLogin->GetLoginError(&nCode, szA);
                            pLogin->GetServiceUrl(szA);
                            pLogin->IsBusy();
                            break;
                    }
                    const std::chrono::duration<double, std::milli> elapsed =
                        std::chrono::steady_clock::now() - start;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        samples.push_back(elapsed.count());
                        if (nOp < 4)
                            longestLoginLogout = std::max(longestLoginLogout, elapsed.count());
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3000));
                }
            });
        }
        const auto start = std::chrono::steady_clock::now();
        for (auto& thread : vecThreads) thread.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++nRound;
    }
    pLogin->Logout();
    pRelease->Set();
    bench.Stop();
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["calls"] = static_cast<double>(samples.size());
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[samples.size() * 99 / 100];
    state.counters["max_ms"] = samples.back();
    state.counters["max_login_logout_ms"] = longestLoginLogout;
}
BENCHMARK(BM_FourThreadsCallingWhileTheWorkerBlocks)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
