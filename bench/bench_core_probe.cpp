// How long the XMPP server selection takes when every candidate answers, against the fastest
// raw loopback connect measured in the same run (medians of 300). Target: the selection within
// 1 ms of the raw connect, for 1, 4 and 64 candidates, with every candidate tried
// (tried_share 1: each listener saw a connection from every selection).
//
// The selection runs on the benchmark's thread through the static plug-in core, without a
// host core: the TCP probes, their log lines and the joins are all counted. closes_later:0
// closes every probe connection inside the selection; closes_later:1 leaves the connections
// made to its caller, as the log-in does (it closes them after the hand-over), and closes them
// outside the timed part.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServers.h"
#include "TestSupport.h"
#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/LoginTexts.h"
#include "xmpp/ServerProbe.h"

namespace {

// One blocking connect to the listener and its close, in microseconds: the fastest of nRounds.
double RawConnectMicros(int nPort, int nRounds) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double dFastest = -1;
    for (int i = 0; i < nRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (!bOk) return -1;
        const double d =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if (dFastest < 0 || d < dFastest) dFastest = d;
    }
    return dFastest;
}

void BM_RawLoopbackConnect(benchmark::State& state) {
    vanto::test::CAnsweringListener listener;
    for (auto _ : state) {
        if (RawConnectMicros(listener.Port(), 1) < 0) state.SkipWithError("connect failed");
    }
}
BENCHMARK(BM_RawLoopbackConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SelectAnsweringCandidates(benchmark::State& state) {
    vanto::test::CTestSettings settings;  // the probes' log lines go to a file of the run's own
    const int nCandidates = static_cast<int>(state.range(0));
    const bool bClosesLater = state.range(1) != 0;
    std::vector<std::unique_ptr<vanto::test::CAnsweringListener>> listeners;
    vanto::CDirectoryLists lists;
    vanto::CLoginErrors errors;
    std::vector<std::u16string> arrCandidates;
    for (int i = 0; i < nCandidates; ++i) {
        listeners.push_back(std::make_unique<vanto::test::CAnsweringListener>());
        arrCandidates.push_back(
            vanto::test::U16("127.0.0.1:" + std::to_string(listeners.back()->Port())));
    }
    lists.SetImServers(std::move(arrCandidates));
    const double dRawMicros = RawConnectMicros(listeners.front()->Port(), 200);
    auto accepted = [&] {
        long n = 0;
        for (const auto& pListener : listeners) n += pListener->Accepted();
        return n;
    };
    // The raw connects reach the first listener as well; wait until it has taken them.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (accepted() < 200 && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long nBefore = accepted();

    std::vector<double> vecMicros;
    for (auto _ : state) {
        std::vector<vanto::platform::CUniqueFd> vecMade;
        const auto start = std::chrono::steady_clock::now();
        const int nResult =
            vanto::SelectXMPPSrv(lists, errors, nullptr, bClosesLater ? &vecMade : nullptr);
        const std::chrono::duration<double, std::micro> elapsed =
            std::chrono::steady_clock::now() - start;
        vecMade.clear();
        state.SetIterationTime(elapsed.count() / 1e6);
        vecMicros.push_back(elapsed.count());
        if (nResult != 0) {
            state.SkipWithError("no candidate chosen");
            break;
        }
    }
    vanto::WaitForProbeThreads();
    // Every candidate of every selection got its connection (the listeners accept them all).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // One candidate is taken untested: nothing to try.
    const long nExpected = nCandidates > 1 ? static_cast<long>(vecMicros.size()) * nCandidates : 0;
    while (accepted() - nBefore < nExpected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::sort(vecMicros.begin(), vecMicros.end());
    const double dMedian = vecMicros.empty() ? 0 : vecMicros[vecMicros.size() / 2];
    state.counters["median_us"] = dMedian;
    state.counters["fastest_raw_connect_us"] = dRawMicros;
    state.counters["over_raw_us"] = dMedian - dRawMicros;
    state.counters["tried_share"] =
        nExpected ? static_cast<double>(accepted() - nBefore) / static_cast<double>(nExpected) : 1;
}
BENCHMARK(BM_SelectAnsweringCandidates)
    ->ArgNames({"candidates", "closes_later"})
    ->ArgsProduct({{1, 4, 64}, {0, 1}})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
