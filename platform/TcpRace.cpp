// POSIX form: sockets with SOCK_NONBLOCK, an eventfd as the wake, one ppoll over everything.
#include "platform/TcpRace.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/TcpRaceSlots.h"
#include "platform/UniqueFd.h"

namespace vanto::platform {

namespace {

// A connection counts only when it was really made: Linux reports a refused or failed connect
// as readable and writable too, so readiness alone proves nothing. An error or hang-up in the
// poll's answer, or an error left on the socket, is a failed connection. TCP's poll adds
// POLLERR whenever an error is pending, so a socket reported writable without it is connected:
// asking the socket for its error as well would only cost a system call per candidate.
bool ConnectionMade(int nSocket, short nRevents) {
    if ((nRevents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if ((nRevents & POLLOUT) != 0) return true;
    int nError = 0;
    socklen_t nLen = sizeof nError;
    return ::getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLen) == 0 && nError == 0;
}

}  // namespace

struct CTcpRace::tagImpl {
    CUniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    TRaceSlots<int> slots{-1};
    std::vector<pollfd> vecFds;  // the wake, then the wait list's sockets
};

int AddressNotAvailableError() { return EADDRNOTAVAIL; }

CTcpRace::CTcpRace() : m_pImpl(std::make_unique<tagImpl>()) {}

CTcpRace::~CTcpRace() {
    for (const int nFd : m_pImpl->slots.Handles())
        if (nFd >= 0) ::close(nFd);
}

CTcpRace::tagConnect CTcpRace::Connect(uint32_t nAddress, uint16_t nPort) {
    tagConnect result;
    // Room first, so keeping the socket can't fail once its connect has started.
    if (!m_pImpl->slots.MakeRoom()) {
        result.nError = ENOMEM;
        return result;
    }
    // Non-blocking from its creation: there is no later switch that could fail.
    CUniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!sock.IsValid()) {
        result.nError = errno;
        return result;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = nAddress;
    if (::connect(sock.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        // Kept in the race all the same: the failed socket is reported at once, as failed.
        result.nError = errno;
    }
    result.bOpened = true;
    result.nSlot = m_pImpl->slots.Add(sock.Release(), result.nError != 0);
    return result;
}

bool CTcpRace::IsOutOfSockets(int nError) { return nError == EMFILE || nError == ENFILE; }

bool CTcpRace::Wait(std::chrono::nanoseconds limit, std::vector<tagDecided>& vecDecided,
                    int& nError) {
    tagImpl& impl = *m_pImpl;
    const std::vector<Slot>& vecWait = impl.slots.WaitList();
    impl.vecFds.clear();
    impl.vecFds.push_back({impl.wake.Fd(), POLLIN, 0});
    for (const Slot nSlot : vecWait)
        impl.vecFds.push_back({impl.slots.Handle(nSlot), POLLIN | POLLOUT, 0});
    limit = RaceWaitLimit(limit, impl.wake.IsValid(), impl.slots.HasFailedAtOnce());
    const timespec spec{static_cast<time_t>(limit.count() / 1000000000),
                        static_cast<long>(limit.count() % 1000000000)};
    const int nReady = ::ppoll(impl.vecFds.data(), impl.vecFds.size(), &spec, nullptr);
    if (nReady < 0 && errno != EINTR) {
        nError = errno;
        return false;
    }
    const std::size_t nFirst = vecDecided.size();
    if (nReady > 0) {
        vecDecided.reserve(nFirst + static_cast<std::size_t>(nReady));
        for (std::size_t i = 0; i < vecWait.size(); ++i) {
            const short nRevents = impl.vecFds[i + 1].revents;
            if (nRevents == 0) continue;
            const Slot nSlot = vecWait[i];
            impl.slots.Decide(nSlot, ConnectionMade(impl.slots.Handle(nSlot), nRevents),
                              vecDecided);
        }
    }
    impl.slots.FinishWait(vecDecided, nFirst);
    return true;
}

void CTcpRace::Close(Slot nSlot) {
    const int nFd = m_pImpl->slots.TakeForClose(nSlot);
    if (nFd >= 0) ::close(nFd);
}

std::size_t CTcpRace::Undecided() const { return m_pImpl->slots.Undecided(); }

void CTcpRace::Wake() {
    if (!m_pImpl->wake.IsValid()) return;
    const uint64_t nOne = 1;
    // The counter only needs to be non-zero; a full counter is readable as well.
    [[maybe_unused]] const ssize_t n = ::write(m_pImpl->wake.Fd(), &nOne, sizeof nOne);
}

}  // namespace vanto::platform
