// How long the XMPP server selection takes when every candidate answers, against the fastest
// raw loopback connect measured in the same run (medians of 300). Target: the selection within
// 1 ms of the raw connect, for 1, 4 and 64 candidates, with every candidate tried
// (tried_share 1: each listener saw a connection from every selection).
//
// one_thread_floor_us is what no race on one thread can go below: the candidates' non-blocking
// connects made one after another with nothing else, interleaved with the selections.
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

// The floor of any race run on one thread: a non-blocking connect to every listener, one
// after another, in microseconds. On loopback each connect runs the whole handshake, and
// wakes the listener's thread, inside the call, so this grows with the candidates whatever
// the race does around it. The connections are closed outside the time taken.
double SequentialConnectsMicros(const std::vector<sockaddr_in>& vecAddrs) {
    std::vector<int> vecFds;
    vecFds.reserve(vecAddrs.size());
    const auto start = std::chrono::steady_clock::now();
    for (const sockaddr_in& addr : vecAddrs) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) break;
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        vecFds.push_back(fd);
    }
    const double d =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    for (const int fd : vecFds) ::close(fd);
    return vecFds.size() == vecAddrs.size() ? d : -1;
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

    std::vector<sockaddr_in> vecAddrs;
    for (const auto& pListener : listeners) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(pListener->Port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        vecAddrs.push_back(addr);
    }
    // One candidate is taken untested: nothing to connect.
    const bool bProbes = nCandidates > 1;

    std::vector<double> vecMicros, vecFloor;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int nResult = vanto::SelectXMPPSrv(lists, errors, nullptr);
        const std::chrono::duration<double, std::micro> elapsed =
            std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count() / 1e6);
        vecMicros.push_back(elapsed.count());
        if (nResult < 0) {
            state.SkipWithError("no candidate chosen");
            break;
        }
        if (bProbes) {
            // Interleaved with the selections, so both meet the same machine.
            const double dFloor = SequentialConnectsMicros(vecAddrs);
            if (dFloor < 0) {
                state.SkipWithError("the floor's connects failed");
                break;
            }
            vecFloor.push_back(dFloor);
        }
    }
    // Every candidate of every selection got its connection (the listeners accept them all).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Every selection and every floor connected to each listener once.
    const long nExpected =
        bProbes ? static_cast<long>(vecMicros.size() + vecFloor.size()) * nCandidates : 0;
    while (accepted() - nBefore < nExpected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::sort(vecMicros.begin(), vecMicros.end());
    const double dMedian = vecMicros.empty() ? 0 : vecMicros[vecMicros.size() / 2];
    state.counters["median_us"] = dMedian;
    state.counters["fastest_raw_connect_us"] = dRawMicros;
    state.counters["over_raw_us"] = dMedian - dRawMicros;
    std::sort(vecFloor.begin(), vecFloor.end());
    const double dFloor = vecFloor.empty() ? 0 : vecFloor[vecFloor.size() / 2];
    state.counters["one_thread_floor_us"] = dFloor;
    state.counters["over_floor_us"] = bProbes ? dMedian - dFloor : 0;
    state.counters["tried_share"] =
        nExpected ? static_cast<double>(accepted() - nBefore) / static_cast<double>(nExpected) : 1;
}
BENCHMARK(BM_SelectAnsweringCandidates)
    ->ArgNames({"candidates"})
    ->Arg(1)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
