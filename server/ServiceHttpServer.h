// The reference service's HTTP server: cpp-httplib's request handling, with connections of its
// own keeping. A kept-alive connection that waits for its next request waits in one poll
// thread, not on a request worker, so 200 idle clients take no worker from 32, and Stop closes
// the waiting ones at once instead of waiting out their keep-alive time.
//
// Threads: httplib's accept loop (the thread that runs listen_after_bind) hands each accepted
// connection to a worker; a worker serves the requests that are already there, then parks the
// connection with the poll thread, which hands it back to a worker when its next request
// arrives. A connection belongs to exactly one of them at a time.
// Lifetime: OpenParking before listening, BeginStop before httplib's stop(), Join after the
// listening thread has ended. After BeginStop every wait for a request or for a parked
// connection ends at once; a request being answered finishes (its write bounded by the write
// time-out).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vanto::service {

class CServiceHttpServer final : public httplib::Server {
  public:
    // nWorkers request workers; a connection waits at most keepAlive for its next request and
    // carries at most nMaxRequests requests.
    CServiceHttpServer(std::size_t nWorkers, std::chrono::milliseconds keepAlive,
                       std::size_t nMaxRequests);
    ~CServiceHttpServer() override;
    CServiceHttpServer(const CServiceHttpServer&) = delete;
    CServiceHttpServer& operator=(const CServiceHttpServer&) = delete;

    // Receives "connection N accepted" for every accepted connection (N counts from 1 over
    // the server's life). Before OpenParking.
    void SetConnectionLog(std::function<void(const std::string&)> fnLog);

    // Starts the poll thread; false with the reason when it can't.
    bool OpenParking(std::string* pError);
    // Ends every wait for a request: parked connections are closed, reads in progress fail.
    // Idempotent; any thread.
    void BeginStop();
    // Joins the poll thread (after BeginStop). Idempotent.
    void Join();

    // Connections accepted since construction.
    std::uint64_t AcceptedConnections() const { return m_nAccepted.load(); }

  private:
    struct tagConnection {
        std::size_t nServed = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    bool process_and_close_socket(socket_t sock) override;
    // Serves the requests that have arrived on sock, then parks or closes it.
    void Serve(int nSocket, std::size_t nServed);
    // Hands sock to the poll thread, or closes it when stopping or the limit is reached.
    void Park(int nSocket, std::size_t nServed);
    void PollLoop();
    static void CloseSocket(int nSocket);

    const std::size_t m_nWorkers;
    const std::chrono::milliseconds m_keepAlive;
    const std::size_t m_nMaxRequests;

    std::atomic<std::uint64_t> m_nAccepted{0};
    std::function<void(const std::string&)> m_fnConnectionLog;
    std::atomic<httplib::TaskQueue*> m_pQueue{nullptr};  // httplib owns it while it listens

    int m_nEpoll = -1;
    int m_nStopEvent = -1;  // an eventfd, readable from BeginStop on
    std::atomic<bool> m_bStopping{false};
    std::mutex m_mutex;                        // guards m_mapParked
    std::map<int, tagConnection> m_mapParked;  // the poll thread's connections
    std::thread m_pollThread;
};

}  // namespace vanto::service
