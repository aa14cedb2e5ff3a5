// The reference service's HTTP server: cpp-httplib's request handling, with connections of its
// own keeping. A worker is given a connection only once a whole request (head and body) has
// arrived: a connection that waits for its next request, or is still sending one, waits in
// one poll thread, not on a request worker, so 200 idle clients or 40 that send a byte a
// second take no worker from 32, and Stop closes the waiting ones at once instead of waiting
// out their keep-alive time.
//
// Bounds (tagRequestLimits): a request head of at most 16 KiB and 100 header lines, a body of
// at most 16 KiB with a Content-Length, all of it within 5 s of its first byte. A request
// beyond them is answered by the connection layer (431, 413, 411, 415, 400 or 408, then the
// connection is closed) without reaching the service, so what a connection holds is at most
// one request's bounds, whatever its client sends.
//
// HTTPS (SetTlsContext): the same connection layer over OpenSSL, its sockets non-blocking. The
// handshake is made like a request head, before any worker serves the connection and within
// the request time of its accept (a peer that speaks no TLS, or stalls, is closed without an
// answer); the request then arrives whole as over HTTP. The connection layer is its own rather
// than httplib's SSLServer, whose handshake waits on a worker with a time-out per read, as
// httplib's plain reads did. The process must ignore SIGPIPE (OpenSSL writes with write(2)).
//
// Threads: httplib's accept loop (the thread that runs listen_after_bind) hands each accepted
// connection to a worker; a worker serves the requests that are already there, then parks the
// connection with the poll thread, which reads the next request and hands the connection back
// to a worker when it is whole. A connection belongs to exactly one of them at a time.
// Lifetime: OpenParking before listening; BeginStop, then Join, then httplib's stop(): the
// poll thread, the only one that hands connections to httplib's worker queue apart from the
// accept loop, has ended before that queue is shut down. After BeginStop every wait for a
// request or for a parked connection ends at once; a request being answered finishes (its
// write bounded by the write time-out).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "RequestFrame.h"
#include "TlsContext.h"

namespace vanto::service {

class CServiceHttpServer final : public httplib::Server {
  public:
    // nWorkers request workers; a connection waits at most keepAlive for its next request and
    // carries at most nMaxRequests requests.
    CServiceHttpServer(std::size_t nWorkers, std::chrono::milliseconds keepAlive,
                       std::size_t nMaxRequests, tagRequestLimits limits = {});
    ~CServiceHttpServer() override;
    CServiceHttpServer(const CServiceHttpServer&) = delete;
    CServiceHttpServer& operator=(const CServiceHttpServer&) = delete;

    // Receives "connection N accepted" for every accepted connection (N counts from 1 over
    // the server's life), and "connection N refused: REASON (STATUS)" for every request the
    // connection layer answers itself. Called on the workers and the poll thread. Before
    // OpenParking.
    void SetConnectionLog(std::function<void(const std::string&)> fnLog);

    // Serves HTTPS with this context from now on (null: plain HTTP): connections accepted from
    // then on take it; those already made keep theirs. Any thread, any time.
    void SetTlsContext(TlsContextPtr pContext);
    bool IsTls() const;

    // Starts the poll thread; false with the reason when it can't.
    bool OpenParking(std::string* pError);
    // Ends every wait for a request: parked connections are closed, reads in progress fail.
    // Idempotent; any thread.
    void BeginStop();
    // Joins the poll thread (after BeginStop, before httplib's stop()). Idempotent.
    void Join();

    // A test seam: called on the poll thread each time it is about to hand whole requests to
    // the worker queue, after its last look at the stop flag. Before OpenParking.
    void SetHandOverHook(std::function<void()> fnHook) { m_fnHandOverHook = std::move(fnHook); }

    // Connections accepted since construction.
    std::uint64_t AcceptedConnections() const { return m_nAccepted.load(); }

  private:
    // One client connection and what it has sent that is not served yet.
    struct tagConnection {
        enum class EState {
            Waiting,   // for (the rest of) its next request
            Draining,  // answered by a refusal and half-closed: what still comes is discarded
        };
        tagConnection() = default;
        tagConnection(const tagConnection&) = delete;
        tagConnection& operator=(const tagConnection&) = delete;
        ~tagConnection() {
            if (pSsl) SSL_free(pSsl);  // releases only: the socket is closed by its owner
        }
        int nSocket = -1;
        SSL* pSsl = nullptr;        // HTTPS: the connection's TLS state, else null
        bool bHandshaken = false;   // HTTPS: the handshake has completed
        bool bWantWrite = false;    // HTTPS: TLS must write before it can read on
        std::uint64_t nNumber = 0;  // as logged, from 1
        std::size_t nServed = 0;
        EState eState = EState::Waiting;
        std::string strBuffer;  // at most one request's bounds (head and body)
        bool bPeerEnded = false;
        std::chrono::steady_clock::time_point accepted;
        std::chrono::steady_clock::time_point idleSince;     // buffer empty since
        std::chrono::steady_clock::time_point requestStart;  // first byte of the buffered request
        std::chrono::steady_clock::time_point drainUntil;
        std::size_t nDrained = 0;
    };
    using ConnectionPtr = std::shared_ptr<tagConnection>;

    bool process_and_close_socket(socket_t sock) override;
    // Serves the whole requests in the connection's buffer (and those that follow within the
    // linger), then parks or closes it.
    void Serve(ConnectionPtr pConnection);
    // Hands a connection to the poll thread, or closes it when stopping or the limit is reached.
    void Park(ConnectionPtr pConnection);
    void PollLoop();
    // The poll thread's part when a parked connection's socket is readable: reads, drains or
    // refuses; true when the connection leaves the poll thread, *pWhole when to a worker (else
    // to be closed).
    bool OnReadable(const ConnectionPtr& pConnection, bool* pWhole);
    // Reads what the socket holds without waiting, until the buffered request is whole or
    // refused; false when the peer ended the connection or it failed.
    bool ReadAvailable(tagConnection& connection) const;
    // Answers the refusal without waiting, half-closes, and turns the connection to Draining.
    void Refuse(tagConnection& connection, const tagFrame& frame);
    // When the poll thread acts on a parked connection unless its socket does first.
    std::chrono::steady_clock::time_point Deadline(const tagConnection& connection) const;
    void Log(const std::string& strLine) const;
    static void CloseSocket(int nSocket);

    const std::size_t m_nWorkers;
    const std::chrono::milliseconds m_keepAlive;
    const std::size_t m_nMaxRequests;
    const tagRequestLimits m_limits;

    std::atomic<std::uint64_t> m_nAccepted{0};
    std::function<void(const std::string&)> m_fnConnectionLog;
    std::function<void()> m_fnHandOverHook;
    std::atomic<httplib::TaskQueue*> m_pQueue{nullptr};  // httplib owns it while it listens
    mutable std::mutex m_tlsMutex;                       // guards m_pTlsContext
    TlsContextPtr m_pTlsContext;

    int m_nEpoll = -1;
    int m_nStopEvent = -1;  // an eventfd, readable from BeginStop on
    std::atomic<bool> m_bStopping{false};
    std::mutex m_mutex;                        // guards m_mapParked
    std::map<int, ConnectionPtr> m_mapParked;  // the poll thread's connections, by socket
    std::thread m_pollThread;
};

}  // namespace vanto::service
