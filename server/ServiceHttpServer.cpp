#include "ServiceHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace vanto::service {
namespace {

// Bounds a read or a write that waits for its peer.
constexpr int kIoTimeoutMs = 2000;
// How long a worker waits on a connection for its next request before it parks it: a client's
// next request mostly follows within a millisecond or two (a log-in's "/acl" after its "/nas").
constexpr int kLingerMs = 2;
// How often the poll thread looks at deadlines when no socket wakes it.
constexpr int kPollTickMs = 250;
// After a refusal: how long, and how much, of what the client still sends is read and dropped.
constexpr std::chrono::milliseconds kDrainTime{1000};
constexpr std::size_t kMaxDrainBytes = std::size_t{1} << 20;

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

// One request's bytes for httplib's request handling, already read whole by the connection
// layer: reads never wait for the peer, and end where the request ends, so httplib can neither
// block on a slow client nor read into the next request. Writes go to the socket, each wait
// for room bounded by the write time-out only, so the answers that a stop releases (a stalled
// request's 503) go out.
class CRequestStream final : public httplib::Stream {
  public:
    CRequestStream(int nSocket, SSL* pSsl, std::string_view strRequest)
        : m_nSocket(nSocket), m_pSsl(pSsl), m_strRequest(strRequest) {}

    bool is_readable() const override { return !m_strRequest.empty(); }
    bool is_writable() const override { return Wait(POLLOUT); }

    ssize_t read(char* pData, size_t nSize) override {
        const size_t nCopied = std::min(nSize, m_strRequest.size());
        std::memcpy(pData, m_strRequest.data(), nCopied);
        m_strRequest.remove_prefix(nCopied);
        return static_cast<ssize_t>(nCopied);
    }

    ssize_t write(const char* pData, size_t nSize) override {
        if (nSize == 0) return 0;
        if (m_pSsl) return WriteTls(pData, nSize);
        for (;;) {
            if (!Wait(POLLOUT)) return -1;
            const ssize_t nWritten = ::send(m_nSocket, pData, nSize, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (nWritten >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                return nWritten;
        }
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

  private:
    // Each wait bounded by the write time-out; TLS may need to read before it writes on.
    ssize_t WriteTls(const char* pData, size_t nSize) {
        for (;;) {
            const int nLength = static_cast<int>(std::min<size_t>(nSize, 1 << 30));
            const int nWritten = SSL_write(m_pSsl, pData, nLength);
            if (nWritten > 0) return nWritten;
            const int nError = SSL_get_error(m_pSsl, nWritten);
            if (nError == SSL_ERROR_WANT_WRITE) {
                if (!Wait(POLLOUT)) return -1;
            } else if (nError == SSL_ERROR_WANT_READ) {
                if (!Wait(POLLIN)) return -1;
            } else {
                ERR_clear_error();
                return -1;
            }
        }
    }
    bool Wait(short nEvents) const {
        pollfd fd{m_nSocket, nEvents, 0};
        int nReady = 0;
        do {
            nReady = ::poll(&fd, 1, kIoTimeoutMs);
        } while (nReady < 0 && errno == EINTR);
        return nReady > 0 && (fd.revents & (nEvents | POLLERR | POLLHUP)) != 0;
    }

    int m_nSocket;
    SSL* m_pSsl;
    std::string_view m_strRequest;
};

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
                                       std::size_t nMaxRequests, tagRequestLimits limits)
    : m_nWorkers(nWorkers),
      m_keepAlive(keepAlive),
      m_nMaxRequests(std::max<std::size_t>(nMaxRequests, 1)),
      m_limits(limits) {
    // A backstop only: no request with a larger body reaches httplib.
    set_payload_max_length(m_limits.nMaxBodyBytes);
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

void CServiceHttpServer::SetTlsContext(TlsContextPtr pContext) {
    std::lock_guard<std::mutex> lock(m_tlsMutex);
    m_pTlsContext = std::move(pContext);
}

bool CServiceHttpServer::IsTls() const {
    std::lock_guard<std::mutex> lock(m_tlsMutex);
    return m_pTlsContext != nullptr;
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

void CServiceHttpServer::Log(const std::string& strLine) const {
    if (!m_fnConnectionLog) return;
    try {
        m_fnConnectionLog(strLine);
    } catch (...) {
        // A log sink's failure must not take the connection down.
    }
}

bool CServiceHttpServer::process_and_close_socket(socket_t sock) {
    auto pConnection = std::make_shared<tagConnection>();
    pConnection->nSocket = sock;
    pConnection->nNumber = ++m_nAccepted;
    pConnection->idleSince = std::chrono::steady_clock::now();
    // An answer goes out as two writes (head, body); on a kept-alive connection Nagle would
    // hold the body back until the client's delayed acknowledgement of the head.
    int nYes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nYes, sizeof nYes);
    Log("connection " + std::to_string(pConnection->nNumber) + " accepted");
    TlsContextPtr pContext;
    {
        std::lock_guard<std::mutex> lock(m_tlsMutex);
        pContext = m_pTlsContext;
    }
    if (pContext) {
        // The connection keeps the context it was made with (SSL_new takes a reference),
        // whatever a reload puts in its place.
        pConnection->pSsl = SSL_new(pContext.get());
        ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
        if (!pConnection->pSsl || SSL_set_fd(pConnection->pSsl, sock) != 1) {
            ERR_clear_error();
            CloseSocket(sock);
            return true;
        }
    }
    pConnection->accepted = pConnection->idleSince;
    Serve(std::move(pConnection));
    return true;
}

// One non-blocking read: bytes, 0 when the peer ended the connection or it failed, -1 when
// nothing is there yet.
static ssize_t ReadSome(int nSocket, SSL* pSsl, char* pBuffer, std::size_t nWant,
                        bool* pWantWrite) {
    *pWantWrite = false;
    if (!pSsl) {
        for (;;) {
            const ssize_t nRead = ::recv(nSocket, pBuffer, nWant, MSG_DONTWAIT);
            if (nRead < 0 && errno == EINTR) continue;
            if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
            return std::max<ssize_t>(nRead, 0);
        }
    }
    const int nRead = SSL_read(pSsl, pBuffer, static_cast<int>(nWant));
    if (nRead > 0) return nRead;
    const int nError = SSL_get_error(pSsl, nRead);
    if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE) {
        *pWantWrite = nError == SSL_ERROR_WANT_WRITE;
        return -1;
    }
    ERR_clear_error();
    return 0;
}

bool CServiceHttpServer::ReadAvailable(tagConnection& connection) const {
    if (connection.pSsl && !connection.bHandshaken) {
        const int nDone = SSL_accept(connection.pSsl);
        if (nDone != 1) {
            const int nError = SSL_get_error(connection.pSsl, nDone);
            connection.bWantWrite = nError == SSL_ERROR_WANT_WRITE;
            if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE) return true;
            // Not TLS, or a handshake TLS 1.2 and 1.3 can't complete: no channel to answer on.
            ERR_clear_error();
            connection.bPeerEnded = true;
            return false;
        }
        connection.bHandshaken = true;
        connection.bWantWrite = false;
    }
    const std::size_t nCapacity = m_limits.nMaxHeadBytes + m_limits.nMaxBodyBytes;
    char buffer[16384];
    while (connection.strBuffer.size() < nCapacity) {
        const std::size_t nWant = std::min(sizeof buffer, nCapacity - connection.strBuffer.size());
        const ssize_t nRead =
            ReadSome(connection.nSocket, connection.pSsl, buffer, nWant, &connection.bWantWrite);
        if (nRead < 0) return true;
        if (nRead == 0) {
            connection.bPeerEnded = true;
            return false;
        }
        if (connection.strBuffer.empty())
            connection.requestStart = std::chrono::steady_clock::now();
        connection.strBuffer.append(buffer, static_cast<std::size_t>(nRead));
        if (FrameRequest(connection.strBuffer, m_limits).eState != tagFrame::EState::Incomplete)
            return true;
    }
    return true;
}

void CServiceHttpServer::Refuse(tagConnection& connection, const tagFrame& frame) {
    Log("connection " + std::to_string(connection.nNumber) +
        " refused: " + DescribeRefusal(frame, m_limits) + " (" +
        std::to_string(RefusalStatus(frame.eRefusal)) + ")");
    // A few dozen bytes into an empty send buffer: they go at once or the client is gone.
    const std::string strAnswer = RefusalAnswer(frame.eRefusal);
    if (connection.pSsl) {
        if (connection.bHandshaken &&
            SSL_write(connection.pSsl, strAnswer.data(), static_cast<int>(strAnswer.size())) > 0)
            SSL_shutdown(connection.pSsl);
        ERR_clear_error();
    } else {
        [[maybe_unused]] const ssize_t nSent = ::send(
            connection.nSocket, strAnswer.data(), strAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Half-closed, and what the client still sends read and dropped for a moment, so that the
    // answer isn't lost to the reset a close with unread bytes would send.
    ::shutdown(connection.nSocket, SHUT_WR);
    connection.eState = tagConnection::EState::Draining;
    connection.drainUntil = std::chrono::steady_clock::now() + kDrainTime;
    std::string().swap(connection.strBuffer);
}

std::chrono::steady_clock::time_point CServiceHttpServer::Deadline(
    const tagConnection& connection) const {
    if (connection.eState == tagConnection::EState::Draining) return connection.drainUntil;
    if (connection.pSsl && !connection.bHandshaken)
        return connection.accepted + m_limits.requestTime;
    if (connection.strBuffer.empty()) return connection.idleSince + m_keepAlive;
    return connection.requestStart + m_limits.requestTime;
}

void CServiceHttpServer::Serve(ConnectionPtr pConnection) {
    tagConnection& connection = *pConnection;
    bool bLingered = false;
    for (;;) {
        if (m_bStopping.load()) break;
        const tagFrame frame = FrameRequest(connection.strBuffer, m_limits);
        if (frame.eState == tagFrame::EState::Refused) {
            Refuse(connection, frame);
            Park(std::move(pConnection));
            return;
        }
        if (frame.eState == tagFrame::EState::Incomplete) {
            if (connection.bPeerEnded) break;
            // TLS may hold decrypted bytes that no socket event will announce.
            if (connection.pSsl && connection.bHandshaken && SSL_has_pending(connection.pSsl)) {
                ReadAvailable(connection);
                if (FrameRequest(connection.strBuffer, m_limits).eState !=
                    tagFrame::EState::Incomplete)
                    continue;
            }
            // The next request is here, or comes within the linger: served on this worker,
            // without the two thread hand-overs of a parked connection. Anything slower waits
            // in the poll thread.
            if (bLingered || !ReadableWithin(connection.nSocket, m_nStopEvent, kLingerMs)) {
                Park(std::move(pConnection));
                return;
            }
            bLingered = true;
            ReadAvailable(connection);
            continue;
        }
        bLingered = false;
        const bool bLast = connection.nServed + 1 >= m_nMaxRequests;
        bool bClosed = false;
        bool bOk = false;
        {
            CRequestStream stream(connection.nSocket, connection.pSsl,
                                  std::string_view(connection.strBuffer).substr(0, frame.nBytes));
            bOk = process_request(stream, bLast, bClosed, nullptr);
        }
        connection.strBuffer.erase(0, frame.nBytes);
        const auto now = std::chrono::steady_clock::now();
        connection.idleSince = now;
        connection.requestStart = now;  // a pipelined request's rest starts its clock now
        ++connection.nServed;
        if (!bOk || bClosed || bLast) break;
    }
    CloseSocket(connection.nSocket);
}

void CServiceHttpServer::Park(ConnectionPtr pConnection) {
    const int nSocket = pConnection->nSocket;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStopping.load()) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | (pConnection->bWantWrite ? EPOLLOUT : 0u);
            event.data.fd = nSocket;
            if (::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nSocket, &event) == 0) {
                m_mapParked[nSocket] = std::move(pConnection);
                return;
            }
        }
    }
    CloseSocket(nSocket);
}

bool CServiceHttpServer::OnReadable(const ConnectionPtr& pConnection, bool* pWhole) {
    tagConnection& connection = *pConnection;
    *pWhole = false;
    if (connection.eState == tagConnection::EState::Draining) {
        char buffer[16384];
        ssize_t nRead = 0;
        while ((nRead = ::recv(connection.nSocket, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            connection.nDrained += static_cast<std::size_t>(nRead);
            if (connection.nDrained > kMaxDrainBytes) return true;
        }
        return nRead == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    const bool bOpen = ReadAvailable(connection);
    const tagFrame frame = FrameRequest(connection.strBuffer, m_limits);
    if (frame.eState == tagFrame::EState::Complete) {
        *pWhole = true;
        return true;
    }
    if (frame.eState == tagFrame::EState::Refused) {
        Refuse(connection, frame);
        return false;
    }
    return !bOpen;
}

void CServiceHttpServer::PollLoop() {
    std::vector<epoll_event> arrEvents(64);
    for (;;) {
        // A connection parked while this thread waits has its deadline looked at within a tick.
        int nTimeoutMs = kPollTickMs;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& [nSocket, pConnection] : m_mapParked)
                nTimeoutMs = std::min(nTimeoutMs, MsUntil(Deadline(*pConnection)));
        }
        const int nReady = ::epoll_wait(m_nEpoll, arrEvents.data(),
                                        static_cast<int>(arrEvents.size()), nTimeoutMs);
        if (nReady < 0 && errno != EINTR) break;
        if (m_bStopping.load()) break;

        // A parked connection is this thread's alone: its bytes are read without the lock,
        // which guards only the map that workers add to.
        std::vector<ConnectionPtr> arrReady;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int i = 0; i < nReady; ++i) {
                const auto it = m_mapParked.find(arrEvents[static_cast<std::size_t>(i)].data.fd);
                if (it != m_mapParked.end()) arrReady.push_back(it->second);
            }
        }
        std::vector<ConnectionPtr> arrLeaving;
        std::vector<ConnectionPtr> arrWhole;
        for (const ConnectionPtr& pConnection : arrReady) {
            bool bWhole = false;
            const bool bWantedWrite = pConnection->bWantWrite;
            if (!OnReadable(pConnection, &bWhole)) {
                // A TLS handshake that must write on waits for room as well as for bytes.
                if (pConnection->bWantWrite != bWantedWrite) {
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP | (pConnection->bWantWrite ? EPOLLOUT : 0u);
                    event.data.fd = pConnection->nSocket;
                    ::epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, pConnection->nSocket, &event);
                }
                continue;
            }
            arrLeaving.push_back(pConnection);
            if (bWhole) arrWhole.push_back(pConnection);
        }
        std::vector<ConnectionPtr> arrLate;
        std::vector<int> arrClosing;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const ConnectionPtr& pConnection : arrLeaving) {
                ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, pConnection->nSocket, nullptr);
                m_mapParked.erase(pConnection->nSocket);
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto it = m_mapParked.begin(); it != m_mapParked.end();) {
                const tagConnection& connection = *it->second;
                if (Deadline(connection) > now) {
                    ++it;
                } else if (connection.eState == tagConnection::EState::Waiting &&
                           !connection.strBuffer.empty()) {
                    arrLate.push_back(it->second);  // answered 408, then drained
                    ++it;
                } else {
                    ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, it->first, nullptr);
                    arrClosing.push_back(it->first);
                    it = m_mapParked.erase(it);
                }
            }
        }
        for (const ConnectionPtr& pConnection : arrLate) {
            tagFrame late;
            late.eState = tagFrame::EState::Refused;
            late.eRefusal = ERefusal::TooSlow;
            Refuse(*pConnection, late);
        }
        for (const int nSocket : arrClosing) CloseSocket(nSocket);
        for (const ConnectionPtr& pConnection : arrLeaving)
            if (std::find(arrWhole.begin(), arrWhole.end(), pConnection) == arrWhole.end())
                CloseSocket(pConnection->nSocket);
        if (m_fnHandOverHook && !arrWhole.empty()) m_fnHandOverHook();
        httplib::TaskQueue* pQueue = m_pQueue.load();
        for (ConnectionPtr& pConnection : arrWhole) {
            if (!pQueue) {
                CloseSocket(pConnection->nSocket);
                continue;
            }
            pQueue->enqueue([this, pConnection = std::move(pConnection)]() mutable {
                Serve(std::move(pConnection));
            });
        }
    }
    // Stopping: the connections that wait for a request are closed now.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [nSocket, pConnection] : m_mapParked) CloseSocket(nSocket);
    m_mapParked.clear();
}

}  // namespace vanto::service
