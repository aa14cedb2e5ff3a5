// How long CHttpClient::Request takes to return after CancelRequest from another thread,
// while it waits on a server that has read the request and never answers.
// Target: every cancel under 20 ms (the counters show the median and the worst).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServers.h"
#include "httpclient/HttpClient.h"

namespace {

using std::chrono::steady_clock;

// Accepts, reads each request to its blank line, counts it, and never answers.
class CStalledServer {
  public:
    CStalledServer() {
        if (m_socket.Fd() >= 0) m_thread = std::thread([this] { Serve(); });
    }
    ~CStalledServer() {
        shutdown(m_socket.Fd(), SHUT_RDWR);  // ends the accept
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_arrHeld) close(fd);
    }
    CStalledServer(const CStalledServer&) = delete;
    CStalledServer& operator=(const CStalledServer&) = delete;

    int Port() const { return m_socket.Port(); }
    int Requests() const { return m_nRequests.load(); }

  private:
    void Serve() {
        for (;;) {
            const int fd = accept(m_socket.Fd(), nullptr, nullptr);
            if (fd < 0) return;
            // A client that never finishes its request can't hold the server for long.
            timeval timeout{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            std::string strRequest;
            char buf[1024];
            while (strRequest.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                strRequest.append(buf, static_cast<size_t>(n));
            }
            m_arrHeld.push_back(fd);
            m_nRequests.fetch_add(1);
        }
    }

    vanto::test::CBoundSocket m_socket{"127.0.0.1", 64, true};
    std::atomic<int> m_nRequests{0};
    std::vector<int> m_arrHeld;  // the server thread's until it is joined
    std::thread m_thread;
};

void BM_CancelStalledRequest(benchmark::State& state) {
    CStalledServer server;
    if (server.Port() == 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(server.Port()) + "/stall";
    CHttpClient client;
    std::vector<double> arrMs;
    for (auto _ : state) {
        tagHttpTransferParam param{};
        param.nReserved3 = 1;
        std::memcpy(param.szUrl, strUrl.c_str(), strUrl.size() + 1);
        client.SetTransferParam(0, &param);
        const int nBefore = server.Requests();
        steady_clock::time_point tReturned;
        int nResult = 0;
        std::thread requester([&] {
            nResult = client.Request();
            tReturned = steady_clock::now();
        });
        // Cancel only once the request is on the wire and the client is waiting for the answer.
        while (server.Requests() == nBefore)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto tCancel = steady_clock::now();
        client.CancelRequest();
        requester.join();
        std::free(param.pBlock);
        if (nResult == 0) {
            state.SkipWithError("a cancelled request reported success");
            break;
        }
        const double dSeconds = std::chrono::duration<double>(tReturned - tCancel).count();
        state.SetIterationTime(dSeconds);
        arrMs.push_back(dSeconds * 1000.0);
    }
    if (!arrMs.empty()) {
        std::sort(arrMs.begin(), arrMs.end());
        state.counters["median_ms"] = arrMs[arrMs.size() / 2];
        state.counters["worst_ms"] = arrMs.back();
    }
}
BENCHMARK(BM_CancelStalledRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
