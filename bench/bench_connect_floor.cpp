// What a race can't go below on this machine, whatever it does around its connects: a
// non-blocking connect to each of N loopback listeners (each with a thread of its own that
// accepts, as the other benchmarks' listeners do), made one after another on one thread, or
// shared out over T threads that are kept parked and woken for each round (the first share on
// the benchmark's own thread). Medians of 300 rounds, from the start of the first connect to
// the end of the last; the connections are closed outside the time taken.
//
// On loopback the kernel runs the whole handshake, and wakes the listener's thread, inside each
// connect call, so the one-thread figure is what a race on one thread pays for trying every
// candidate, and the other figures show what spreading the connects over threads would buy.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LoopbackServers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Helper threads parked between rounds; helper t connects to every T-th listener from t on.
class CConnectCrew {
  public:
    CConnectCrew(const std::vector<sockaddr_in>& vecAddrs, int nThreads)
        : m_vecAddrs(vecAddrs), m_nThreads(nThreads), m_vecFds(vecAddrs.size(), -1) {
        for (int t = 1; t < nThreads; ++t) m_vecHelpers.emplace_back([this, t] { Help(t); });
    }
    ~CConnectCrew() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bEnd = true;
        }
        m_start.notify_all();
        for (std::thread& helper : m_vecHelpers) helper.join();
    }
    CConnectCrew(const CConnectCrew&) = delete;
    CConnectCrew& operator=(const CConnectCrew&) = delete;

    // One round; false when a socket couldn't be had.
    bool Round(Clock::duration& elapsed) {
        const auto start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nRound;
            m_nBusy = m_nThreads - 1;
        }
        m_start.notify_all();
        ConnectShare(0);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_done.wait(lock, [this] { return m_nBusy == 0; });
        }
        elapsed = Clock::now() - start;
        bool bOk = true;
        for (int& fd : m_vecFds) {
            if (fd < 0)
                bOk = false;
            else
                ::close(fd);
            fd = -1;
        }
        return bOk;
    }

  private:
    void ConnectShare(int nFirst) {
        for (std::size_t i = static_cast<std::size_t>(nFirst); i < m_vecAddrs.size();
             i += static_cast<std::size_t>(m_nThreads)) {
            const int fd =
                ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
            if (fd >= 0)
                ::connect(fd, reinterpret_cast<const sockaddr*>(&m_vecAddrs[i]),
                          sizeof m_vecAddrs[i]);
            m_vecFds[i] = fd;
        }
    }

    void Help(int nFirst) {
        long nSeen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_start.wait(lock, [&] { return m_bEnd || m_nRound != nSeen; });
                if (m_bEnd) return;
                nSeen = m_nRound;
            }
            ConnectShare(nFirst);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (--m_nBusy == 0) m_done.notify_one();
        }
    }

    const std::vector<sockaddr_in>& m_vecAddrs;
    const int m_nThreads;
    std::vector<int> m_vecFds;  // each written by the one thread whose share it is
    std::mutex m_mutex;
    std::condition_variable m_start;
    std::condition_variable m_done;
    long m_nRound = 0;  // guarded by m_mutex
    int m_nBusy = 0;    // guarded by m_mutex
    bool m_bEnd = false;
    std::vector<std::thread> m_vecHelpers;
};

void BM_ConnectEveryCandidate(benchmark::State& state) {
    const int nCandidates = static_cast<int>(state.range(0));
    const int nThreads = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<vanto::test::CAnsweringListener>> listeners;
    std::vector<sockaddr_in> vecAddrs;
    for (int i = 0; i < nCandidates; ++i) {
        listeners.push_back(std::make_unique<vanto::test::CAnsweringListener>());
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(listeners.back()->Port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        vecAddrs.push_back(addr);
    }
    CConnectCrew crew(vecAddrs, nThreads);
    std::vector<double> vecMicros;
    for (auto _ : state) {
        Clock::duration elapsed{};
        if (!crew.Round(elapsed)) {
            state.SkipWithError("no socket");
            break;
        }
        const double dMicros = std::chrono::duration<double, std::micro>(elapsed).count();
        state.SetIterationTime(dMicros / 1e6);
        vecMicros.push_back(dMicros);
        // The listeners take the round's connections before the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::sort(vecMicros.begin(), vecMicros.end());
    state.counters["median_us"] = vecMicros.empty() ? 0 : vecMicros[vecMicros.size() / 2];
}
BENCHMARK(BM_ConnectEveryCandidate)
    ->ArgNames({"candidates", "threads"})
    ->Apply([](benchmark::internal::Benchmark* pBench) {
        // No more threads than candidates: a thread without a share would only be woken.
        for (const int nCandidates : {3, 4, 64})
            for (const int nThreads : {1, 2, 4, 8})
                if (nThreads <= nCandidates) pBench->Args({nCandidates, nThreads});
    })
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
