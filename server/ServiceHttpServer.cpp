#include "ServiceHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vanto::service {
namespace {

// Bounds a read or a write that waits for its peer.
constexpr int kIoTimeoutMs = 2000;
// How long a worker waits on a connection for its next request before it parks it: a client's
// next request mostly follows within a millisecond or two (a log-in's "/acl" after its "/nas").
constexpr int kLingerMs = 2;

int MsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

void AddressOf(const sockaddr_storage& address, std::string& strIp, int& nPort) {
    char sz[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, sz, sizeof sz);
        nPort = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, sz, sizeof sz);
        nPort = ntohs(in6.sin6_port);
    }
    strIp = sz;
}

// One connection's byte stream for httplib's request handling: buffered reads. A wait for the
// peer's bytes ends at the time-out or as soon as the stop event is readable; a wait to write
// only at the time-out, so the answers that a stop releases (a stalled request's 503) go out.
class CConnectionStream final : public httplib::Stream {
  public:
    CConnectionStream(int nSocket, int nStopEvent) : m_nSocket(nSocket), m_nStopEvent(nStopEvent) {}

    bool is_readable() const override { return m_nBegin < m_nEnd || Wait(POLLIN); }
    bool is_writable() const override { return Wait(POLLOUT); }

    ssize_t read(char* pData, size_t nSize) override {
        if (m_nBegin == m_nEnd) {
            if (!Wait(POLLIN)) return -1;
            ssize_t nRead = 0;
            do {
                nRead = ::recv(m_nSocket, m_buffer, sizeof m_buffer, 0);
            } while (nRead < 0 && errno == EINTR);
            if (nRead <= 0) return nRead;
            m_nBegin = 0;
            m_nEnd = static_cast<size_t>(nRead);
        }
        const size_t nCopied = std::min(nSize, m_nEnd - m_nBegin);
        std::memcpy(pData, m_buffer + m_nBegin, nCopied);
        m_nBegin += nCopied;
        return static_cast<ssize_t>(nCopied);
    }

    ssize_t write(const char* pData, size_t nSize) override {
        if (!Wait(POLLOUT)) return -1;
        ssize_t nWritten = 0;
        do {
            nWritten = ::send(m_nSocket, pData, nSize, MSG_NOSIGNAL);
        } while (nWritten < 0 && errno == EINTR);
        return nWritten;
    }

    void get_remote_ip_and_port(std::string& strIp, int& nPort) const override {
        sockaddr_storage address{};
        socklen_t nLength = sizeof address;
        if (::getpeername(m_nSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
            AddressOf(address, strIp, nPort);
    }
    void get_local_ip_and_port(std::string& strIp, int& nPort) const override {
        sockaddr_storage address{};
        socklen_t nLength = sizeof address;
        if (::getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
            AddressOf(address, strIp, nPort);
    }
    socket_t socket() const override { return m_nSocket; }

    // Bytes of a next request already read into the buffer (a pipelining client).
    bool HasBuffered() const { return m_nBegin < m_nEnd; }

  private:
    // A wait for the peer's bytes also ends at the stop event; a wait to write does not.
    bool Wait(short nEvents) const {
        pollfd arrFds[2] = {{m_nSocket, nEvents, 0}, {m_nStopEvent, POLLIN, 0}};
        const nfds_t nFds = nEvents == POLLIN ? 2 : 1;
        int nReady = 0;
        do {
            nReady = ::poll(arrFds, nFds, kIoTimeoutMs);
        } while (nReady < 0 && errno == EINTR);
        return nReady > 0 && arrFds[1].revents == 0 && arrFds[0].revents != 0;
    }

    int m_nSocket;
    int m_nStopEvent;
    char m_buffer[4096];
    size_t m_nBegin = 0;
    size_t m_nEnd = 0;
};

// true when sock has bytes (or its end) to read right now.
bool ReadableNow(int nSocket) {
    pollfd fd{nSocket, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

// true when sock has bytes (or its end) to read within nMs, and no stop came first.
bool ReadableWithin(int nSocket, int nStopEvent, int nMs) {
    pollfd arrFds[2] = {{nSocket, POLLIN, 0}, {nStopEvent, POLLIN, 0}};
    int nReady = 0;
    do {
        nReady = ::poll(arrFds, 2, nMs);
    } while (nReady < 0 && errno == EINTR);
    return nReady > 0 && arrFds[1].revents == 0 && arrFds[0].revents != 0;
}

}  // namespace

CServiceHttpServer::CServiceHttpServer(std::size_t nWorkers, std::chrono::milliseconds keepAlive,
                                       std::size_t nMaxRequests)
    : m_nWorkers(nWorkers),
      m_keepAlive(keepAlive),
      m_nMaxRequests(std::max<std::size_t>(nMaxRequests, 1)) {
    new_task_queue = [this] {
        auto* pQueue = new httplib::ThreadPool(m_nWorkers);
        m_pQueue.store(pQueue);
        return pQueue;
    };
}

CServiceHttpServer::~CServiceHttpServer() {
    // The owner has stopped and joined; these only release what OpenParking made.
    if (m_nEpoll >= 0) ::close(m_nEpoll);
    if (m_nStopEvent >= 0) ::close(m_nStopEvent);
}

void CServiceHttpServer::SetConnectionLog(std::function<void(const std::string&)> fnLog) {
    m_fnConnectionLog = std::move(fnLog);
}

bool CServiceHttpServer::OpenParking(std::string* pError) {
    m_nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_nStopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_nStopEvent;
    if (m_nEpoll < 0 || m_nStopEvent < 0 ||
        ::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nStopEvent, &event) != 0) {
        if (pError)
            *pError = std::string("cannot set up the connection poll: ") + std::strerror(errno);
        return false;
    }
    try {
        m_pollThread = std::thread([this] { PollLoop(); });
    } catch (const std::exception& e) {
        if (pError) *pError = std::string("cannot start the connection poll thread: ") + e.what();
        return false;
    }
    return true;
}

void CServiceHttpServer::BeginStop() {
    if (m_bStopping.exchange(true)) return;
    if (m_nStopEvent >= 0) {
        const std::uint64_t nOne = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_nStopEvent, &nOne, sizeof nOne);
    }
}

void CServiceHttpServer::Join() {
    if (m_pollThread.joinable()) m_pollThread.join();
}

void CServiceHttpServer::CloseSocket(int nSocket) {
    ::shutdown(nSocket, SHUT_RDWR);
    ::close(nSocket);
}

bool CServiceHttpServer::process_and_close_socket(socket_t sock) {
    const std::uint64_t nNumber = ++m_nAccepted;
    // An answer goes out as two writes (head, body); on a kept-alive connection Nagle would
    // hold the body back until the client's delayed acknowledgement of the head.
    int nYes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nYes, sizeof nYes);
    if (m_fnConnectionLog) {
        try {
            m_fnConnectionLog("connection " + std::to_string(nNumber) + " accepted");
        } catch (...) {
            // A log sink's failure must not take the connection down.
        }
    }
    // A client that has not sent its request yet waits in the poll thread, not on a worker.
    if (ReadableNow(sock))
        Serve(sock, 0);
    else
        Park(sock, 0);
    return true;
}

void CServiceHttpServer::Serve(int nSocket, std::size_t nServed) {
    CConnectionStream stream(nSocket, m_nStopEvent);
    for (;;) {
        if (m_bStopping.load()) break;
        const bool bLast = nServed + 1 >= m_nMaxRequests;
        bool bClosed = false;
        const bool bOk = process_request(stream, bLast, bClosed, nullptr);
        ++nServed;
        if (!bOk || bClosed || bLast) break;
        // The next request is here, or comes within the linger: serve it on this worker, without
        // the two thread hand-overs of a parked connection.
        if (stream.HasBuffered() || ReadableWithin(nSocket, m_nStopEvent, kLingerMs)) continue;
        Park(nSocket, nServed);
        return;
    }
    CloseSocket(nSocket);
}

void CServiceHttpServer::Park(int nSocket, std::size_t nServed) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStopping.load()) {
            m_mapParked[nSocket] = {nServed, std::chrono::steady_clock::now() + m_keepAlive};
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = nSocket;
            if (::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nSocket, &event) == 0) return;
            m_mapParked.erase(nSocket);
        }
    }
    CloseSocket(nSocket);
}

void CServiceHttpServer::PollLoop() {
    std::vector<epoll_event> arrEvents(64);
    for (;;) {
        int nTimeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& [nSocket, connection] : m_mapParked)
                nTimeoutMs = nTimeoutMs < 0 ? MsUntil(connection.deadline)
                                            : std::min(nTimeoutMs, MsUntil(connection.deadline));
        }
        const int nReady = ::epoll_wait(m_nEpoll, arrEvents.data(),
                                        static_cast<int>(arrEvents.size()), nTimeoutMs);
        if (nReady < 0 && errno != EINTR) break;
        if (m_bStopping.load()) break;

        std::vector<std::pair<int, std::size_t>> arrWoken;
        std::vector<int> arrExpired;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int i = 0; i < nReady; ++i) {
                const int nSocket = arrEvents[static_cast<std::size_t>(i)].data.fd;
                const auto it = m_mapParked.find(nSocket);
                if (it == m_mapParked.end()) continue;
                ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, nSocket, nullptr);
                arrWoken.emplace_back(nSocket, it->second.nServed);
                m_mapParked.erase(it);
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto it = m_mapParked.begin(); it != m_mapParked.end();) {
                if (it->second.deadline > now) {
                    ++it;
                    continue;
                }
                ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, it->first, nullptr);
                arrExpired.push_back(it->first);
                it = m_mapParked.erase(it);
            }
        }
        for (const int nSocket : arrExpired) CloseSocket(nSocket);
        httplib::TaskQueue* pQueue = m_pQueue.load();
        for (const auto& [nSocket, nServed] : arrWoken) {
            if (!pQueue) {
                CloseSocket(nSocket);
                continue;
            }
            pQueue->enqueue(
                [this, nSocket = nSocket, nServed = nServed] { Serve(nSocket, nServed); });
        }
    }
    // Stopping: the connections that wait for a request are closed now.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [nSocket, connection] : m_mapParked) CloseSocket(nSocket);
    m_mapParked.clear();
}

}  // namespace vanto::service
