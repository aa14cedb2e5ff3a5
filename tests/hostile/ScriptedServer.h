// A raw TCP server on 127.0.0.1 that misbehaves on purpose, one scripted reply per request
// path: bytes as they are (then a clean close or a reset), a body that never ends, a body that
// drips, headers that never end, or silence. It speaks no HTTP beyond reading the request head
// and taking its path, so every byte the client sees is the script's.
//
// Threads: one thread accepts and serves connections one after another (the log-in makes its
// requests one at a time). SetReply and the counters may be used from any thread. The
// destructor wakes whatever the script is doing, closes the connection and joins the thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "LoopbackServers.h"

namespace vanto::test {

struct tagReply {
    enum class EKind {
        kRaw,             // strHead, then a clean close
        kReset,           // strHead, then a reset (SO_LINGER 0)
        kFlood,           // strHead, then nChunk bytes every pause until the client closes
        kDrip,            // strHead, then one byte every pause until the client closes
        kEndlessHeaders,  // strHead, then header lines until the client closes
        kStall,           // nothing at all, until the client closes
    };
    EKind eKind = EKind::kRaw;
    std::string strHead;
    std::chrono::milliseconds delay{0};  // before anything is sent
    std::size_t nChunk = 64 * 1024;
    std::chrono::milliseconds pause{0};
};

// An answer of the given status and body, with a Content-Length that tells the truth.
inline std::string HttpAnswer(const std::string& strBody, const char* pszStatus = "200 OK") {
    return std::string("HTTP/1.1 ") + pszStatus +
           "\r\nContent-Length: " + std::to_string(strBody.size()) +
           "\r\nConnection: close\r\n\r\n" + strBody;
}

inline tagReply RawReply(std::string strBytes) {
    tagReply reply;
    reply.strHead = std::move(strBytes);
    return reply;
}

class CScriptedServer {
  public:
    // A script that has written this much without the client going away gives up: the
    // client failed to stop it.
    static constexpr std::uint64_t kWriteLimit = 256ull * 1024 * 1024;

    CScriptedServer() {
        if (m_listen.Fd() < 0 || ::pipe2(m_arrWake, O_CLOEXEC) != 0) return;
        m_nPort = m_listen.Port();
        m_thread = std::thread([this] { Run(); });
    }
    ~CScriptedServer() {
        if (m_thread.joinable()) {
            const char c = 0;
            [[maybe_unused]] ssize_t n = ::write(m_arrWake[1], &c, 1);
            m_thread.join();
        }
        for (int fd : {m_arrWake[0], m_arrWake[1]})
            if (fd >= 0) ::close(fd);
    }
    CScriptedServer(const CScriptedServer&) = delete;
    CScriptedServer& operator=(const CScriptedServer&) = delete;

    bool Ready() const { return m_nPort > 0; }
    int Port() const { return m_nPort; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_nPort); }

    // The reply to requests for strPath ("/nas", "/acl"); other paths get 404.
    void SetReply(const std::string& strPath, tagReply reply) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapReplies[strPath] = std::move(reply);
    }
    int Requests(const std::string& strPath) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapRequests.find(strPath);
        return it == m_mapRequests.end() ? 0 : it->second;
    }
    int Connections() const { return m_nConnections.load(); }
    // Bytes the last script wrote before the client went away (or it gave up).
    std::uint64_t LastBytesWritten() const { return m_nLastBytes.load(); }
    // true when the last script hit kWriteLimit.
    bool LastHitLimit() const { return m_bLastHitLimit.load(); }
    // true once no connection is being served (the last script has ended) within the timeout.
    bool WaitIdle(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_bServing.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

  private:
    enum class EWait { kReady, kClosed, kStop };

    // Waits until fd is ready for ev, the client closed, the time ran out (kReady with
    // bTimedOut) or the server stops.
    EWait WaitFor(int fd, short ev, std::chrono::milliseconds timeout, bool* pTimedOut = nullptr) {
        pollfd fds[2] = {{fd, ev, 0}, {m_arrWake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
        if (fds[1].revents) return EWait::kStop;
        if (pTimedOut) *pTimedOut = n == 0;
        if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return EWait::kClosed;
        return EWait::kReady;
    }

    // false when the client went away or the server stops.
    bool Send(int fd, const char* p, std::size_t n, std::uint64_t& nWritten) {
        while (n > 0) {
            if (WaitFor(fd, POLLOUT, std::chrono::seconds(30)) != EWait::kReady) return false;
            const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
            nWritten += static_cast<std::uint64_t>(k);
        }
        return true;
    }
    bool Send(int fd, const std::string& s, std::uint64_t& nWritten) {
        return Send(fd, s.data(), s.size(), nWritten);
    }
    // false when the server stops; true when the pause ran out.
    bool Pause(std::chrono::milliseconds pause) {
        if (pause.count() <= 0) return true;
        pollfd wake{m_arrWake[0], POLLIN, 0};
        return ::poll(&wake, 1, static_cast<int>(pause.count())) == 0;
    }

    // The request head's path without its query; empty when no head came.
    std::string ReadPath(int fd) {
        std::string strHead;
        char buf[4096];
        while (strHead.find("\r\n\r\n") == std::string::npos && strHead.size() < 65536) {
            if (WaitFor(fd, POLLIN, std::chrono::seconds(5)) != EWait::kReady) return {};
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return {};
            strHead.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t nStart = strHead.find(' ');
        if (nStart == std::string::npos) return {};
        const std::size_t nEnd = strHead.find_first_of(" ?", nStart + 1);
        return strHead.substr(nStart + 1, nEnd == std::string::npos ? nEnd : nEnd - nStart - 1);
    }

    void Serve(int fd) {
        const std::string strPath = ReadPath(fd);
        if (strPath.empty()) return;
        tagReply reply = RawReply(HttpAnswer("", "404 Not Found"));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_mapRequests[strPath];
            if (auto it = m_mapReplies.find(strPath); it != m_mapReplies.end()) reply = it->second;
        }
        if (!Pause(reply.delay)) return;
        std::uint64_t nWritten = 0;
        bool bLimit = false;
        bool bOk = Send(fd, reply.strHead, nWritten);
        switch (reply.eKind) {
            case tagReply::EKind::kRaw:
                break;
            case tagReply::EKind::kReset: {
                const linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                break;
            }
            case tagReply::EKind::kFlood:
            case tagReply::EKind::kDrip:
            case tagReply::EKind::kEndlessHeaders: {
                std::string strPiece;
                if (reply.eKind == tagReply::EKind::kFlood) strPiece.assign(reply.nChunk, 'A');
                if (reply.eKind == tagReply::EKind::kDrip) strPiece = "A";
                if (reply.eKind == tagReply::EKind::kEndlessHeaders)
                    strPiece = "X-Filler: " + std::string(1000, 'a') + "\r\n";
                while (bOk && !(bLimit = nWritten >= kWriteLimit)) {
                    bOk = Send(fd, strPiece, nWritten) && Pause(reply.pause);
                }
                break;
            }
            case tagReply::EKind::kStall: {
                // Reads and drops whatever comes, until the client closes.
                char buf[256];
                for (;;) {
                    if (WaitFor(fd, POLLIN, std::chrono::seconds(60)) != EWait::kReady) break;
                    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    if (n <= 0) break;
                }
                break;
            }
        }
        m_nLastBytes.store(nWritten);
        m_bLastHitLimit.store(bLimit);
    }

    void Run() {
        for (;;) {
            if (WaitFor(m_listen.Fd(), POLLIN, std::chrono::hours(1)) == EWait::kStop) return;
            const int fd = ::accept4(m_listen.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A small send buffer keeps what the kernel holds for the client near the client's
            // own reading, so the bytes written tell how much the client took.
            const int nSendBuffer = 64 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &nSendBuffer, sizeof nSendBuffer);
            ++m_nConnections;
            m_bServing.store(true);
            Serve(fd);
            ::close(fd);
            m_bServing.store(false);
        }
    }

    CBoundSocket m_listen{"127.0.0.1", 16, true};
    int m_nPort = -1;
    int m_arrWake[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::map<std::string, tagReply> m_mapReplies;
    std::map<std::string, int> m_mapRequests;
    std::atomic<int> m_nConnections{0};
    std::atomic<std::uint64_t> m_nLastBytes{0};
    std::atomic<bool> m_bLastHitLimit{false};
    std::atomic<bool> m_bServing{false};
    std::thread m_thread;
};

}  // namespace vanto::test
