// The XMPP probe run as the host meets it, through the shipped plug-in in the reference host
// core and the reference service, with the product's own limits (60 s for the run):
// - CPU used while 16 candidates never answer, over 2 s of the run. Target: under 0.2% of
//   one core per waiting probe. For scale, the same number of threads polling every 500
//   microseconds (the poll the probe would need without a wake) is measured beside it.
// - Logout while the probes wait. Target: under 100 ms.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServers.h"
#include "ReferenceService.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWaitingProbes = 16;

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A reference service whose directory names kWaitingProbes servers that never answer, and the
// plug-in loaded into a reference host core, set to use it.
class CWaitingRun {
  public:
    CWaitingRun() {
        Json::Value config = vanto::test::DefaultServiceConfig();
        Json::Value im(Json::arrayValue);
        for (auto& pSilent : m_arrSilent) {
            pSilent = std::make_unique<vanto::test::CSilentListener>();
            im.append("127.0.0.1:" + std::to_string(pSilent->Port()));
        }
        config["directory"]["im"] = im;
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        if (!m_pService->Start()) return;
        std::ofstream(m_settings.Dir().File("machine-id")) << "00112233445566778899aabbccddeeff\n";
        m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("machine-id");
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
        m_pHost = std::make_unique<vanto::test::CPluginHost>();
    }
    ~CWaitingRun() {
        m_pHost.reset();
        if (m_pService) m_pService->Stop();
    }
    bool Ready() const { return m_pHost && m_pHost->Loaded(); }
    vanto::test::CPluginHost& Host() { return *m_pHost; }

    // Starts a log-in and returns once its probes are waiting.
    bool StartWaiting() {
        m_pHost->Core().ClearPostedEvents();
        if (m_pHost->Login()->Login(u"alice", u"secret", 0) != 0) return false;
        if (!m_pHost->WaitForPosted(108, 1, 30s)) return false;
        std::this_thread::sleep_for(20ms);  // every probe thread is in its wait by now
        return true;
    }

  private:
    vanto::test::CTestSettings m_settings;
    std::unique_ptr<vanto::test::CSilentListener> m_arrSilent[kWaitingProbes];
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    std::unique_ptr<vanto::test::CPluginHost> m_pHost;
};

void BM_LogoutDuringProbeRun(benchmark::State& state) {
    CWaitingRun run;
    if (!run.Ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    double dWorstMs = 0;
    for (auto _ : state) {
        if (!run.StartWaiting()) {
            state.SkipWithError("the probe run did not begin");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        run.Host().Login()->Logout();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        dWorstMs = std::max(dWorstMs, elapsed.count() * 1e3);
    }
    state.counters["worst_ms"] = dWorstMs;
}
BENCHMARK(BM_LogoutDuringProbeRun)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WaitingProbesCpu(benchmark::State& state) {
    CWaitingRun run;
    if (!run.Ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    double dPerProbePercent = 0;
    for (auto _ : state) {
        if (!run.StartWaiting()) {
            state.SkipWithError("the probe run did not begin");
            break;
        }
        const double dCpuStart = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2s);
        const double dCpu = ProcessCpuSeconds() - dCpuStart;
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        run.Host().Login()->Logout();
        // The whole process is counted (service, host core, plug-in): an upper bound.
        dPerProbePercent = dCpu / wall.count() / kWaitingProbes * 100.0;
    }
    state.counters["cpu_pct_per_probe"] = dPerProbePercent;
}
BENCHMARK(BM_WaitingProbesCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// For scale: threads that wait by polling every 500 microseconds instead of sleeping.
void BM_Reference500usPollCpu(benchmark::State& state) {
    double dPerThreadPercent = 0;
    for (auto _ : state) {
        std::atomic<bool> bStop{false};
        std::vector<std::thread> threads;
        const double dCpuStart = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kWaitingProbes; ++i) {
            threads.emplace_back([&] {
                static constexpr timespec k500us{0, 500 * 1000};
                while (!bStop.load()) ::ppoll(nullptr, 0, &k500us, nullptr);
            });
        }
        std::this_thread::sleep_for(2s);
        bStop.store(true);
        for (auto& t : threads) t.join();
        const double dCpu = ProcessCpuSeconds() - dCpuStart;
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        dPerThreadPercent = dCpu / wall.count() / kWaitingProbes * 100.0;
    }
    state.counters["cpu_pct_per_probe"] = dPerThreadPercent;
}
BENCHMARK(BM_Reference500usPollCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
