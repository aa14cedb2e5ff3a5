// Loopback endpoints that give XMPP candidates their real shapes, for the probe tests and the
// probe benchmark: a server that answers, a port that refuses, a server that never answers, a
// slow HTTP proxy, and a real tinyproxy. Everything binds to 127.0.0.x on an ephemeral port
// and is closed (threads joined, children reaped) by its destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace vanto::test {

// A socket bound to host:0 (an ephemeral port), optionally listening.
class CBoundSocket {
  public:
    CBoundSocket(const char* pszHost, int nBacklog, bool bListen) {
        m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_nFd < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, pszHost, &addr.sin_addr);
        socklen_t nLen = sizeof addr;
        if (::bind(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (bListen && ::listen(m_nFd, nBacklog) != 0) ||
            ::getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
            ::close(m_nFd);
            m_nFd = -1;
            return;
        }
        m_nPort = ntohs(addr.sin_port);
    }
    ~CBoundSocket() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    CBoundSocket(const CBoundSocket&) = delete;
    CBoundSocket& operator=(const CBoundSocket&) = delete;
    int Fd() const { return m_nFd; }
    int Port() const { return m_nPort; }

  private:
    int m_nFd = -1;
    int m_nPort = 0;
};

// A port with nothing listening: bound, so no one else takes it, and every connect is refused.
class CRefusingPort {
  public:
    explicit CRefusingPort(const char* pszHost = "127.0.0.1") : m_socket(pszHost, 0, false) {}
    int Port() const { return m_socket.Port(); }

  private:
    CBoundSocket m_socket;
};

// The thread of a test server and the pipe that wakes it to end: the body polls WakeFd() beside
// its sockets and returns when it turns readable. Declare it last in its owner, so that it is
// joined before the members the body uses are destroyed.
class CServerThread {
  public:
    CServerThread() = default;
    ~CServerThread() {
        if (m_thread.joinable()) {
            const char c = 0;
            [[maybe_unused]] ssize_t n = ::write(m_arrWake[1], &c, 1);
            m_thread.join();
        }
        for (int fd : m_arrWake)
            if (fd >= 0) ::close(fd);
    }
    CServerThread(const CServerThread&) = delete;
    CServerThread& operator=(const CServerThread&) = delete;
    void Start(std::function<void()> body) {
        if (::pipe2(m_arrWake, O_CLOEXEC) != 0) return;
        m_thread = std::thread(std::move(body));
    }
    int WakeFd() const { return m_arrWake[0]; }

    static constexpr int kWoken = -2;
    // The next connection on the listening socket: its descriptor, -1 when none could be taken
    // (try again), or kWoken once the thread is told to end.
    int Accept(int fdListen) const {
        pollfd fds[2] = {{fdListen, POLLIN, 0}, {WakeFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) return -1;
        if (fds[1].revents) return kWoken;
        return ::accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int m_arrWake[2] = {-1, -1};
    std::thread m_thread;
};

// A listener that accepts every connection and closes it: a server that answers.
class CAnsweringListener {
  public:
    explicit CAnsweringListener(const char* pszHost = "127.0.0.1") : m_socket(pszHost, 1024, true) {
        m_thread.Start([this] { Run(); });
    }
    CAnsweringListener(const CAnsweringListener&) = delete;
    CAnsweringListener& operator=(const CAnsweringListener&) = delete;
    int Port() const { return m_socket.Port(); }
    int Accepted() const { return m_nAccepted.load(); }

  private:
    void Run() {
        for (;;) {
            const int fd = m_thread.Accept(m_socket.Fd());
            if (fd == CServerThread::kWoken) return;
            if (fd >= 0) {
                ++m_nAccepted;
                ::close(fd);
            }
        }
    }

    CBoundSocket m_socket;
    std::atomic<int> m_nAccepted{0};
    CServerThread m_thread;  // last: joined first
};

// A listener whose accept queue is full: the kernel drops every further connection request,
// so a connect to it stays in progress until it gives up. A server that never answers.
class CSilentListener {
  public:
    explicit CSilentListener(const char* pszHost = "127.0.0.1") : m_socket(pszHost, 0, true) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_socket.Port()));
        ::inet_pton(AF_INET, pszHost, &addr.sin_addr);
        // A backlog of 0 holds one connection; the second filler makes sure it is taken.
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            m_vecFillers.push_back(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~CSilentListener() {
        for (int fd : m_vecFillers) ::close(fd);
    }
    CSilentListener(const CSilentListener&) = delete;
    CSilentListener& operator=(const CSilentListener&) = delete;
    int Port() const { return m_socket.Port(); }

  private:
    CBoundSocket m_socket;
    std::vector<int> m_vecFillers;
};

// An HTTP "proxy" that answers every request after a delay (cut short when it is destroyed),
// with 200 and no body unless told otherwise, and remembers the request lines it got.
class CSlowHttpProxy {
  public:
    explicit CSlowHttpProxy(std::chrono::milliseconds delay, std::string strStatus = "200 OK",
                            std::size_t nBodyBytes = 0)
        : m_delay(delay),
          m_strHead("HTTP/1.0 " + strStatus + "\r\nContent-Length: " + std::to_string(nBodyBytes) +
                    "\r\n\r\n"),
          m_nBodyBytes(nBodyBytes),
          m_socket("127.0.0.1", 64, true) {
        m_thread.Start([this] { Run(); });
    }
    CSlowHttpProxy(const CSlowHttpProxy&) = delete;
    CSlowHttpProxy& operator=(const CSlowHttpProxy&) = delete;
    int Port() const { return m_socket.Port(); }
    std::vector<std::string> RequestLines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecLines;
    }

  private:
    // One connection at a time is enough for the probes that use it.
    void Run() {
        for (;;) {
            const int fd = m_thread.Accept(m_socket.Fd());
            if (fd == CServerThread::kWoken) return;
            if (fd < 0) continue;
            std::string strRequest;
            char buf[1024];
            while (strRequest.find("\r\n\r\n") == std::string::npos) {
                pollfd in[2] = {{fd, POLLIN, 0}, {m_thread.WakeFd(), POLLIN, 0}};
                if (::poll(in, 2, 2000) <= 0 || in[1].revents) break;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                strRequest.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vecLines.push_back(strRequest.substr(0, strRequest.find("\r\n")));
            }
            pollfd wake{m_thread.WakeFd(), POLLIN, 0};
            const bool bStopping = ::poll(&wake, 1, static_cast<int>(m_delay.count())) > 0;
            if (!bStopping) Answer(fd);
            ::close(fd);
            if (bStopping) return;
        }
    }

    // The head, then the body for as long as the client reads it: a client that has seen
    // enough closes, and the rest is dropped (MSG_NOSIGNAL: no SIGPIPE for the test).
    void Answer(int fd) {
        if (!SendAll(fd, m_strHead.data(), m_strHead.size())) return;
        const std::string strChunk(64 * 1024, 'x');
        for (std::size_t nSent = 0; nSent < m_nBodyBytes;) {
            const std::size_t n = std::min(strChunk.size(), m_nBodyBytes - nSent);
            if (!SendAll(fd, strChunk.data(), n)) return;
            nSent += n;
        }
    }
    bool SendAll(int fd, const char* pData, std::size_t nSize) {
        while (nSize > 0) {
            pollfd out[2] = {{fd, POLLOUT, 0}, {m_thread.WakeFd(), POLLIN, 0}};
            if (::poll(out, 2, 5000) <= 0 || out[1].revents) return false;
            const ssize_t n = ::send(fd, pData, nSize, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            pData += n;
            nSize -= static_cast<std::size_t>(n);
        }
        return true;
    }

    const std::chrono::milliseconds m_delay;
    const std::string m_strHead;
    const std::size_t m_nBodyBytes;
    CBoundSocket m_socket;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_vecLines;
    CServerThread m_thread;  // last: joined first
};

// A real tinyproxy on 127.0.0.1, logging to a file of its own.
class CTinyProxy {
  public:
    CTinyProxy() {
        m_nPort = FreeLoopbackPort();
        const std::string strConf = m_dir.File("tinyproxy.conf");
        std::ofstream(strConf) << "Port " << m_nPort
                               << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 64\n"
                               << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << LogPath()
                               << "\"\n";
        m_pChild = std::make_unique<CChildProcess>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", strConf});
        m_bReady =
            m_pChild->Started() && WaitForListening("127.0.0.1", m_nPort, std::chrono::seconds(10));
    }
    bool Ready() const { return m_bReady; }
    int Port() const { return m_nPort; }
    std::string LogPath() const { return m_dir.File("tinyproxy.log"); }
    std::string Log() const {
        std::ifstream in(LogPath());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // true once the log holds strText.
    bool WaitForLog(const std::string& strText, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (Log().find(strText) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    CTempDir m_dir;
    int m_nPort = -1;
    std::unique_ptr<CChildProcess> m_pChild;
    bool m_bReady = false;
};

}  // namespace vanto::test
