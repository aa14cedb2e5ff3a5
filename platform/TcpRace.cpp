// POSIX form: sockets with SOCK_NONBLOCK, an eventfd as the wake, one ppoll over everything.
#include "platform/TcpRace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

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

template <typename T>
void RoomForOne(std::vector<T>& vec) {
    if (vec.size() == vec.capacity()) vec.reserve(2 * vec.size() + 16);
}

}  // namespace

struct CTcpRace::tagImpl {
    CUniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::vector<CUniqueFd> vecSockets;  // by slot; closed ones are invalid
    std::vector<bool> vecDecided;       // by slot: reported by a Wait already
    std::vector<Slot> vecUndecided;     // in slot order; may still hold slots closed since
    std::size_t nUndecided = 0;         // open and undecided
    std::vector<pollfd> vecFds;         // the wake, then vecUndecided's sockets
};

bool ParseIpv4(const std::string& strHost, uint32_t& nAddress) {
    if (!HasOnlyIpv4Numerals(strHost)) return false;
    const in_addr_t nParsed = ::inet_addr(strHost.c_str());
    if (nParsed == INADDR_NONE) return false;
    nAddress = nParsed;
    return true;
}

int AddressNotAvailableError() { return EADDRNOTAVAIL; }

CTcpRace::CTcpRace() : m_pImpl(std::make_unique<tagImpl>()) {}

CTcpRace::~CTcpRace() = default;

CTcpRace::tagConnect CTcpRace::Connect(uint32_t nAddress, uint16_t nPort) {
    tagConnect result;
    CUniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!sock.IsValid()) {
        result.nError = errno;
        return result;
    }
    // Room first, so keeping the socket can't throw once its connect has started.
    RoomForOne(m_pImpl->vecSockets);
    RoomForOne(m_pImpl->vecDecided);
    RoomForOne(m_pImpl->vecUndecided);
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
    result.nSlot = m_pImpl->vecSockets.size();
    m_pImpl->vecSockets.push_back(std::move(sock));
    m_pImpl->vecDecided.push_back(false);
    m_pImpl->vecUndecided.push_back(result.nSlot);
    ++m_pImpl->nUndecided;
    return result;
}

bool CTcpRace::IsOutOfSockets(int nError) { return nError == EMFILE || nError == ENFILE; }

bool CTcpRace::Wait(std::chrono::nanoseconds limit, std::vector<tagDecided>& vecDecided,
                    int& nError) {
    tagImpl& impl = *m_pImpl;
    // Slots closed undecided leave the list here, so a Close costs nothing.
    std::size_t nOpen = 0;
    for (Slot nSlot : impl.vecUndecided)
        if (!impl.vecDecided[nSlot]) impl.vecUndecided[nOpen++] = nSlot;
    impl.vecUndecided.resize(nOpen);
    impl.vecFds.clear();
    impl.vecFds.push_back({impl.wake.Fd(), POLLIN, 0});
    for (Slot nSlot : impl.vecUndecided)
        impl.vecFds.push_back({impl.vecSockets[nSlot].Fd(), POLLIN | POLLOUT, 0});
    static constexpr std::chrono::nanoseconds k500us = std::chrono::microseconds(500);
    if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
    if (!impl.wake.IsValid() && limit > k500us) limit = k500us;
    const timespec spec{static_cast<time_t>(limit.count() / 1000000000),
                        static_cast<long>(limit.count() % 1000000000)};
    const int nReady = ::ppoll(impl.vecFds.data(), impl.vecFds.size(), &spec, nullptr);
    if (nReady < 0) {
        if (errno == EINTR) return true;
        nError = errno;
        return false;
    }
    if (nReady == 0) return true;
    // Reported in slot order and the rest kept in it, so ties go to the earlier socket.
    vecDecided.reserve(vecDecided.size() + static_cast<std::size_t>(nReady));
    std::size_t nKept = 0;
    for (std::size_t i = 0; i < impl.vecUndecided.size(); ++i) {
        const Slot nSlot = impl.vecUndecided[i];
        const short nRevents = impl.vecFds[i + 1].revents;
        if (nRevents == 0) {
            impl.vecUndecided[nKept++] = nSlot;
            continue;
        }
        impl.vecDecided[nSlot] = true;
        --impl.nUndecided;
        vecDecided.push_back({nSlot, ConnectionMade(impl.vecSockets[nSlot].Fd(), nRevents)});
    }
    impl.vecUndecided.resize(nKept);
    return true;
}

void CTcpRace::Close(Slot nSlot) {
    tagImpl& impl = *m_pImpl;
    if (nSlot >= impl.vecSockets.size() || !impl.vecSockets[nSlot].IsValid()) return;
    impl.vecSockets[nSlot].Reset();
    if (impl.vecDecided[nSlot]) return;
    impl.vecDecided[nSlot] = true;
    --impl.nUndecided;
}

std::size_t CTcpRace::Undecided() const { return m_pImpl->nUndecided; }

void CTcpRace::Wake() {
    if (!m_pImpl->wake.IsValid()) return;
    const uint64_t nOne = 1;
    // The counter only needs to be non-zero; a full counter is readable as well.
    [[maybe_unused]] const ssize_t n = ::write(m_pImpl->wake.Fd(), &nOne, sizeof nOne);
}

}  // namespace vanto::platform
