/*
 * Opens a set of TCP sockets and runs one thread that polls them together with a pipe, accepting
 * connections just to close them. Open builds the sockets first, then the pipe, then the thread,
 * so Run can use those members without a lock: they change only while no thread runs. Close goes
 * the other way, waking and joining the thread before it closes the descriptors. A failure
 * part-way through Open is undone by Close, which copes with a half-built state.
 */
#include "ProbeListeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ServiceConfig.h"

namespace vanto::service {
namespace {

// Opens one listening socket; -1 with a reason when the address can't be had.
int OpenListener(const std::string& strAddress, int* pPort, std::string* pError) {
    std::string strHost;
    int nPort = 0;
    if (!ParseHostPort(strAddress, &strHost, &nPort, pError)) return -1;

    sockaddr_storage storage{};
    socklen_t nLength = 0;
    auto* pV4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* pV6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, strHost.c_str(), &pV4->sin_addr) == 1) {
        pV4->sin_family = AF_INET;
        pV4->sin_port = htons(static_cast<uint16_t>(nPort));
        nLength = sizeof *pV4;
    } else if (inet_pton(AF_INET6, strHost.c_str(), &pV6->sin6_addr) == 1) {
        pV6->sin6_family = AF_INET6;
        pV6->sin6_port = htons(static_cast<uint16_t>(nPort));
        nLength = sizeof *pV6;
    } else {
        if (pError) *pError = "\"" + strAddress + "\": the host must be a numeric address";
        return -1;
    }

    // Run's accept loop relies on SOCK_NONBLOCK: with an empty backlog accept4 must return -1, not
    // block the thread.
    const int nSocket = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nSocket < 0) {
        if (pError) *pError = "\"" + strAddress + "\": socket: " + std::strerror(errno);
        return -1;
    }
    const int nOne = 1;
    setsockopt(nSocket, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    if (bind(nSocket, reinterpret_cast<sockaddr*>(&storage), nLength) != 0 ||
        listen(nSocket, 64) != 0) {
        // The errno text is taken before close, which may overwrite errno.
        if (pError) *pError = "\"" + strAddress + "\": " + std::strerror(errno);
        close(nSocket);
        return -1;
    }
    // For port 0 only the kernel knows the port it picked, so it is read back from the socket.
    sockaddr_storage bound{};
    socklen_t nBound = sizeof bound;
    getsockname(nSocket, reinterpret_cast<sockaddr*>(&bound), &nBound);
    *pPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return nSocket;
}

}  // namespace

bool CProbeListeners::Open(const std::vector<std::string>& arrAddresses, std::string* pError) {
    Close();
    if (arrAddresses.empty()) return true;
    for (const std::string& strAddress : arrAddresses) {
        int nPort = 0;
        const int nSocket = OpenListener(strAddress, &nPort, pError);
        if (nSocket < 0) {
            Close();
            return false;
        }
        // Both lists grow in step, so entry i of Ports belongs to address i.
        m_arrSockets.push_back(nSocket);
        m_arrPorts.push_back(nPort);
    }
    if (pipe2(m_arrWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (pError) *pError = std::string("pipe: ") + std::strerror(errno);
        // Minus one marks "no pipe", so Close leaves these two alone and just closes the sockets.
        m_arrWake[0] = m_arrWake[1] = -1;
        Close();
        return false;
    }
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
        if (pError) *pError = std::string("cannot start the xmpp listener thread: ") + e.what();
        Close();
        return false;
    }
    return true;
}

void CProbeListeners::Run() {
    std::vector<pollfd> arrPoll;
    // Slot 0 is the pipe and the listeners start at 1, which the checks below depend on.
    arrPoll.push_back({m_arrWake[0], POLLIN, 0});
    for (int nSocket : m_arrSockets) arrPoll.push_back({nSocket, POLLIN, 0});
    for (;;) {
        if (poll(arrPoll.data(), arrPoll.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The byte is not read: anything reported on the pipe ends the thread.
        if (arrPoll[0].revents != 0) return;
        for (std::size_t i = 1; i < arrPoll.size(); ++i) {
            if ((arrPoll[i].revents & POLLIN) == 0) continue;
            // Drain the backlog: each accepted connection is closed on the spot.
            for (;;) {
                const int nClient = accept4(arrPoll[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (nClient < 0) break;
                close(nClient);
            }
        }
    }
}

void CProbeListeners::Close() {
    if (m_thread.joinable()) {
        const char c = 'x';
        // The pipe is empty (only Close writes), so one byte always fits.
        [[maybe_unused]] const ssize_t n = write(m_arrWake[1], &c, 1);
        m_thread.join();
    }
    // The thread is joined by now, so no poll can touch a descriptor number that the system has
    // given out again.
    for (int& nFd : m_arrWake) {
        if (nFd >= 0) close(nFd);
        nFd = -1;
    }
    for (int nSocket : m_arrSockets) close(nSocket);
    m_arrSockets.clear();
    m_arrPorts.clear();
}

}  // namespace vanto::service
