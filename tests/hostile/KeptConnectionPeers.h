// Peers on 127.0.0.1 that behave like servers which close kept connections when they like:
// a scripted HTTP server (CKeptConnectionServer) and a relay in front of a real service
// (CKeptConnectionRelay). Both are well-behaved on a connection's first request and do what
// their behaviour says once a connection has been answered and is kept.
//
// Threads: a thread accepts; every connection is served on a thread of its own (a client keeps
// one connection idle while it opens another). The counters may be read from any thread. The
// destructor wakes every connection's thread, closes what is open and joins them all.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServers.h"

namespace vanto::test {

// What a peer does with a connection once its answer has gone out.
struct tagKeptBehaviour {
    enum class EKind {
        kKeep,        // nothing: it answers every request on it
        kCloseAfter,  // closes it delay after each answer, whether a request came in or not
        kResetAfter,  // the same with a reset
        kCloseIdle,   // closes it when no request has begun within delay of the last answer
        kDropNext,    // reads the next request and closes without an answer
        kLoseAnswer,  // as kDropNext; a relay passes the request on and drops the answer
        kHalfClose,   // delay after an answer, shuts its sending side; reads and drops the rest
        kUnasked,     // delay after an answer, an answer nobody asked for; then as kKeep
        kSilent,      // reads the next requests and never answers again
    };
    EKind eKind = EKind::kKeep;
    std::chrono::milliseconds delay{0};
};

// Accepts on 127.0.0.1 (an ephemeral port) and hands every connection to Serve on a thread of
// its own. A subclass calls Start at the end of its constructor and Stop first in its
// destructor, so that no thread runs Serve while the subclass is torn down.
class CLoopbackAcceptor {
  public:
    CLoopbackAcceptor() = default;
    virtual ~CLoopbackAcceptor() { Stop(); }
    CLoopbackAcceptor(const CLoopbackAcceptor&) = delete;
    CLoopbackAcceptor& operator=(const CLoopbackAcceptor&) = delete;

    bool Ready() const { return m_nPort > 0; }
    int Port() const { return m_nPort; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
    int Connections() const { return m_nConnections.load(); }

  protected:
    virtual void Serve(int fd) = 0;

    void Start() {
        m_pListen = std::make_unique<CBoundSocket>("127.0.0.1", 64, true);
        if (m_pListen->Fd() < 0 || ::pipe2(m_arrWake, O_CLOEXEC) != 0) return;
        m_nPort = m_pListen->Port();
        m_acceptor = std::thread([this] { Accept(); });
    }

    void Stop() {
        if (m_acceptor.joinable()) {
            const char c = 0;
            [[maybe_unused]] ssize_t n = ::write(m_arrWake[1], &c, 1);
            m_acceptor.join();
        }
        std::list<std::thread> listThreads;
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            listThreads.swap(m_listThreads);
        }
        for (std::thread& thread : listThreads) thread.join();
        m_pListen.reset();
        for (int* pFd : {&m_arrWake[0], &m_arrWake[1]}) {
            if (*pFd >= 0) ::close(*pFd);
            *pFd = -1;
        }
    }

    enum class EWait { kReady, kTimedOut, kClosed, kStop };

    // Waits until fd is readable (or writable with bWrite), up to timeout (negative: no
    // limit). kClosed: an error or hang-up without anything left to read.
    EWait WaitFor(int fd, std::chrono::milliseconds timeout, bool bWrite = false) const {
        pollfd fds[2] = {{fd, static_cast<short>(bWrite ? POLLOUT : POLLIN), 0},
                         {m_arrWake[0], POLLIN, 0}};
        int n = 0;
        do {
            n = ::poll(fds, 2, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        if (fds[1].revents) return EWait::kStop;
        if (n == 0) return EWait::kTimedOut;
        if ((fds[0].revents & (POLLIN | POLLOUT)) != 0) return EWait::kReady;
        return EWait::kClosed;
    }

    // false when the peer went away or the acceptor stops.
    bool SendAll(int fd, const std::string& strBytes) const {
        std::size_t nDone = 0;
        while (nDone < strBytes.size()) {
            if (WaitFor(fd, std::chrono::seconds(30), true) != EWait::kReady) return false;
            const ssize_t k = ::send(fd, strBytes.data() + nDone, strBytes.size() - nDone,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (k <= 0) return false;
            nDone += static_cast<std::size_t>(k);
        }
        return true;
    }

    // Appends what is there to *pBuffer; false when the peer closed or failed.
    static bool ReadSome(int fd, std::string* pBuffer) {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) return false;
            pBuffer->append(buf, static_cast<std::size_t>(n));
            return true;
        }
    }

    // Reads and drops whatever comes until the peer closes or the acceptor stops.
    void DrainUntilClosed(int fd) const {
        std::string strDropped;
        while (WaitFor(fd, std::chrono::seconds(60)) == EWait::kReady && ReadSome(fd, &strDropped))
            strDropped.clear();
    }

    static void Reset(int fd) {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }

  private:
    void Accept() {
        for (;;) {
            if (WaitFor(m_pListen->Fd(), std::chrono::hours(1)) == EWait::kStop) return;
            const int fd = ::accept4(m_pListen->Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int nOn = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
            ++m_nConnections;
            std::lock_guard<std::mutex> lock(m_threadMutex);
            m_listThreads.emplace_back([this, fd] {
                Serve(fd);
                ::close(fd);
            });
        }
    }

    std::unique_ptr<CBoundSocket> m_pListen;
    int m_nPort = -1;
    int m_arrWake[2] = {-1, -1};
    std::atomic<int> m_nConnections{0};
    std::thread m_acceptor;
    std::mutex m_threadMutex;
    std::list<std::thread> m_listThreads;
};

// An HTTP server that answers every GET with a 200 whose body names the request ("answer to
// /nas?n=3"), keeps the connection and then behaves as told. It counts the requests whose head
// it read, by their whole target.
class CKeptConnectionServer : public CLoopbackAcceptor {
  public:
    explicit CKeptConnectionServer(tagKeptBehaviour behaviour) : m_behaviour(behaviour) { Start(); }
    ~CKeptConnectionServer() override { Stop(); }

    static std::string AnswerTo(const std::string& strTarget) { return "answer to " + strTarget; }
    static constexpr char kUnaskedBody[] = "an answer nobody asked for";

    // How often a request for this target (path and query) reached the server.
    int Received(const std::string& strTarget) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_mapReceived.find(strTarget);
        return it == m_mapReceived.end() ? 0 : it->second;
    }
    // Requests that arrived on a connection that had been answered before.
    int OnKeptConnections() const { return m_nOnKept.load(); }

  protected:
    void Serve(int fd) override {
        using EKind = tagKeptBehaviour::EKind;
        const EKind eKind = m_behaviour.eKind;
        std::string strBuffer;
        bool bAnswered = false;
        bool bUnaskedSent = false;
        for (;;) {
            // The next request head.
            std::size_t nEnd = std::string::npos;
            while ((nEnd = strBuffer.find("\r\n\r\n")) == std::string::npos) {
                const bool bTimed =
                    bAnswered && strBuffer.empty() &&
                    (eKind == EKind::kCloseIdle || (eKind == EKind::kUnasked && !bUnaskedSent));
                const EWait eWait =
                    WaitFor(fd, bTimed ? m_behaviour.delay : std::chrono::milliseconds(60000));
                if (eWait == EWait::kTimedOut && bTimed) {
                    if (eKind == EKind::kCloseIdle) return;
                    bUnaskedSent = true;
                    if (!SendAll(fd, Answer(kUnaskedBody))) return;
                    continue;
                }
                if (eWait != EWait::kReady || !ReadSome(fd, &strBuffer)) return;
            }
            const std::string strHead = strBuffer.substr(0, nEnd);
            strBuffer.erase(0, nEnd + 4);
            const std::size_t nStart = strHead.find(' ');
            const std::size_t nStop = strHead.find(' ', nStart + 1);
            if (nStart == std::string::npos || nStop == std::string::npos) return;
            const std::string strTarget = strHead.substr(nStart + 1, nStop - nStart - 1);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_mapReceived[strTarget];
            }
            if (bAnswered) {
                ++m_nOnKept;
                if (eKind == EKind::kDropNext || eKind == EKind::kLoseAnswer) return;
                if (eKind == EKind::kSilent) {
                    DrainUntilClosed(fd);
                    return;
                }
            }
            if (!SendAll(fd, Answer(AnswerTo(strTarget)))) return;
            bAnswered = true;
            bUnaskedSent = false;
            if (eKind == EKind::kCloseAfter || eKind == EKind::kResetAfter ||
                eKind == EKind::kHalfClose) {
                // What comes in meanwhile is left unread: a close then resets the connection.
                if (WaitFor(-1, m_behaviour.delay) == EWait::kStop) return;
                if (eKind == EKind::kResetAfter) Reset(fd);
                if (eKind != EKind::kHalfClose) return;
                ::shutdown(fd, SHUT_WR);
                DrainUntilClosed(fd);
                return;
            }
        }
    }

  private:
    static std::string Answer(const std::string& strBody) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
    }

    const tagKeptBehaviour m_behaviour;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_mapReceived;
    std::atomic<int> m_nOnKept{0};
};

// A relay to a real service on 127.0.0.1:nUpstreamPort: every connection it accepts gets one
// of its own to the service, and bytes go through both ways as they come. Only kKeep,
// kCloseAfter, kResetAfter, kCloseIdle, kDropNext (the next request never reaches the service)
// and kLoseAnswer (it does, and its answer never reaches the client) are relayed behaviours: an
// answer is what the service sent since the client last sent something, and "the next request"
// is the client's first bytes after it.
class CKeptConnectionRelay : public CLoopbackAcceptor {
  public:
    CKeptConnectionRelay(int nUpstreamPort, tagKeptBehaviour behaviour)
        : m_nUpstreamPort(nUpstreamPort), m_behaviour(behaviour) {
        Start();
    }
    ~CKeptConnectionRelay() override { Stop(); }

    // Kept connections it closed or reset, and requests it dropped.
    int Dropped() const { return m_nDropped.load(); }

  protected:
    void Serve(int fd) override {
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_nUpstreamPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (up >= 0) ::close(up);
            return;
        }
        const int nOn = 1;
        ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
        Relay(fd, up);
        ::close(up);
    }

  private:
    void Relay(int fd, int up) {
        using EKind = tagKeptBehaviour::EKind;
        using Clock = std::chrono::steady_clock;
        const EKind eKind = m_behaviour.eKind;
        // Once answered, a connection of these is not read any more until it is ended.
        const bool bDeaf = eKind == EKind::kCloseAfter || eKind == EKind::kResetAfter;
        const bool bTimed = bDeaf || eKind == EKind::kCloseIdle;
        bool bAnswered = false;  // the service sent something since the client last did
        Clock::time_point lastAnswer;
        for (;;) {
            int nTimeoutMs = 100;
            if (bAnswered && bTimed) {
                const auto left = m_behaviour.delay - (Clock::now() - lastAnswer);
                if (left <= Clock::duration::zero()) {
                    if (eKind == EKind::kResetAfter) Reset(fd);
                    ++m_nDropped;
                    return;
                }
                nTimeoutMs =
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            pollfd fds[2] = {{bAnswered && bDeaf ? -1 : fd, POLLIN, 0}, {up, POLLIN, 0}};
            int n = 0;
            do {
                n = ::poll(fds, 2, nTimeoutMs);
            } while (n < 0 && errno == EINTR);
            if (Stopping()) return;
            if (n <= 0) continue;
            std::string strBytes;
            if (fds[1].revents != 0) {
                if (!ReadSome(up, &strBytes)) return;
                if (strBytes.empty()) continue;
                if (!SendAll(fd, strBytes)) return;
                bAnswered = true;
                lastAnswer = Clock::now();
                continue;
            }
            if (!ReadSome(fd, &strBytes)) return;
            if (strBytes.empty()) continue;
            if (bAnswered && eKind == EKind::kDropNext) {
                ++m_nDropped;
                return;
            }
            if (bAnswered && eKind == EKind::kLoseAnswer) {
                // The service has acted on it once its answer begins; the client never learns.
                ++m_nDropped;
                std::string strLost;
                if (SendAll(up, strBytes) && WaitFor(up, std::chrono::seconds(10)) == EWait::kReady)
                    ReadSome(up, &strLost);
                return;
            }
            bAnswered = false;
            if (!SendAll(up, strBytes)) return;
        }
    }

    bool Stopping() const { return WaitFor(-1, std::chrono::milliseconds(0)) == EWait::kStop; }

    const int m_nUpstreamPort;
    const tagKeptBehaviour m_behaviour;
    std::atomic<int> m_nDropped{0};
};

}  // namespace vanto::test
