// How long the XMPP server selection takes when every candidate answers, against the time of
// one raw loopback connect measured in the same run. Target: the selection within 1 ms of the
// raw connect, for 1, 4 and 64 candidates.
//
// The selection runs on the benchmark's thread through the static plug-in core, without a
// host core: the TCP probes, their log lines and the joins are all counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackServers.h"
#include "TestSupport.h"
#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/LoginTexts.h"
#include "xmpp/ServerProbe.h"

namespace {

// One blocking connect to the listener and its close, in microseconds, averaged.
double RawConnectMicros(int nPort, int nRounds) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nRounds; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        ::close(fd);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           nRounds;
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

    double dTotalMicros = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int nResult = vanto::SelectXMPPSrv(lists, errors, nullptr);
        dTotalMicros +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if (nResult != 0) {
            state.SkipWithError("no candidate chosen");
            break;
        }
    }
    vanto::WaitForProbeThreads();
    const double dMeanMicros =
        state.iterations() ? dTotalMicros / static_cast<double>(state.iterations()) : 0;
    state.counters["raw_connect_us"] = dRawMicros;
    state.counters["over_raw_us"] = dMeanMicros - dRawMicros;
}
BENCHMARK(BM_SelectAnsweringCandidates)
    ->Arg(1)
    ->Arg(4)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
