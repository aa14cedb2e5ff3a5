// The Winsock form of the TCP race: every socket's non-blocking connect, then select over all
// of them with the wake among them.
//
// Why select: WSAPoll has no wake and, on many Windows versions, never reports a refused
// connect; WaitForMultipleObjects takes 64 handles a call, and a race of 10,000 candidates
// would need a thread per 63 of them. Winsock's select reads as many sockets as its sets hold
// (fd_count), so the sets are made as large as the race, and the wake is a loopback UDP socket
// of the race's own, which a datagram to itself makes readable. A connect that succeeded is
// reported writable, one that failed in the exception set.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>

#include "platform/TcpRace.h"
#include "platform/TcpRaceSlots.h"

namespace vanto::platform {
namespace {

// An fd_set as large as it needs to be: Winsock walks fd_count entries, whatever FD_SETSIZE
// says.
class CSocketSet {
  public:
    void Clear() { m_buffer.assign(1, 0); }
    void Add(SOCKET s) {
        m_buffer.push_back(static_cast<uint64_t>(s));
        ++m_buffer[0];
    }
    std::size_t Count() const { return static_cast<std::size_t>(Set()->fd_count); }
    SOCKET At(std::size_t i) const { return Set()->fd_array[i]; }
    fd_set* Set() { return reinterpret_cast<fd_set*>(m_buffer.data()); }
    const fd_set* Set() const { return reinterpret_cast<const fd_set*>(m_buffer.data()); }

  private:
    // u_int fd_count, padded to 8 bytes, then the SOCKETs: the layout of fd_set on x64.
    static_assert(sizeof(SOCKET) == sizeof(uint64_t) && offsetof(fd_set, fd_array) == 8);
    std::vector<uint64_t> m_buffer = std::vector<uint64_t>(1, 0);
};

}  // namespace

struct CTcpRace::tagImpl {
    TRaceSlots<SOCKET> slots{INVALID_SOCKET};
    std::unordered_map<SOCKET, Slot> mapSlots;  // the open sockets' slots, for select's answer
    SOCKET wake = INVALID_SOCKET;               // loopback UDP, readable once woken
    sockaddr_in wakeAddress{};
    std::atomic<bool> bWoken{false};
    CSocketSet readSet, writeSet, exceptSet;
};

int AddressNotAvailableError() { return WSAEADDRNOTAVAIL; }

CTcpRace::CTcpRace() : m_pImpl(std::make_unique<tagImpl>()) {
    tagImpl& impl = *m_pImpl;
    SOCKET wake =
        ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (wake == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nLength = sizeof address;
    u_long nNonBlocking = 1;
    if (::bind(wake, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(wake, reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
        ::ioctlsocket(wake, FIONBIO, &nNonBlocking) != 0) {
        ::closesocket(wake);
        return;
    }
    impl.wake = wake;
    impl.wakeAddress = address;
}

CTcpRace::~CTcpRace() {
    for (const SOCKET s : m_pImpl->slots.Handles())
        if (s != INVALID_SOCKET) ::closesocket(s);
    if (m_pImpl->wake != INVALID_SOCKET) ::closesocket(m_pImpl->wake);
}

CTcpRace::tagConnect CTcpRace::Connect(uint32_t nAddress, uint16_t nPort) {
    tagImpl& impl = *m_pImpl;
    tagConnect result;
    // Room first, so that keeping an open socket can't fail between its open and its slot.
    if (!impl.slots.MakeRoom()) {
        result.nError = WSAENOBUFS;
        return result;
    }
    const SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        result.nError = ::WSAGetLastError();
        return result;
    }
    // A Winsock socket is born blocking: a connect on it would wait for the peer. A socket that
    // can't be switched is never connected; the attempt ends as a failure.
    u_long nNonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nNonBlocking) != 0) {
        result.nError = ::WSAGetLastError();
        ::closesocket(s);
        return result;
    }
    // The map's entry (a node of its own) before the connect starts: without it the socket
    // could never be judged.
    try {
        impl.mapSlots.emplace(s, impl.slots.Count());
    } catch (const std::bad_alloc&) {
        ::closesocket(s);
        result.nError = WSAENOBUFS;
        return result;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = nAddress;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int nError = ::WSAGetLastError();
        // Reported failed by the next Wait, as a refused connect would be.
        if (nError != WSAEWOULDBLOCK) result.nError = nError;
    }
    result.bOpened = true;
    result.nSlot = impl.slots.Add(s, result.nError != 0);
    return result;
}

bool CTcpRace::IsOutOfSockets(int nError) { return nError == WSAEMFILE || nError == WSAENOBUFS; }

bool CTcpRace::Wait(std::chrono::nanoseconds limit, std::vector<tagDecided>& vecDecided,
                    int& nError) {
    tagImpl& impl = *m_pImpl;
    if (impl.bWoken.load()) return true;
    limit = RaceWaitLimit(limit, impl.wake != INVALID_SOCKET, impl.slots.HasFailedAtOnce());
    const std::vector<Slot>& vecWait = impl.slots.WaitList();
    impl.readSet.Clear();
    impl.writeSet.Clear();
    impl.exceptSet.Clear();
    try {
        if (impl.wake != INVALID_SOCKET) impl.readSet.Add(impl.wake);
        for (const Slot nSlot : vecWait) {
            impl.writeSet.Add(impl.slots.Handle(nSlot));
            impl.exceptSet.Add(impl.slots.Handle(nSlot));
        }
    } catch (const std::bad_alloc&) {
        nError = WSAENOBUFS;
        return false;
    }
    const std::size_t nFirst = vecDecided.size();
    if (impl.readSet.Count() == 0 && impl.writeSet.Count() == 0) {
        // Winsock refuses a select without any socket: nothing to wait on but the time.
        if (limit > std::chrono::nanoseconds::zero())
            ::Sleep(static_cast<DWORD>(
                std::min<long long>((limit.count() + 999999) / 1000000, 0x7FFFFFFF)));
        impl.slots.FinishWait(vecDecided, nFirst);
        return true;
    }
    const long long nMicros = (limit.count() + 999) / 1000;
    timeval timeout{};
    timeout.tv_sec = static_cast<long>(std::min<long long>(nMicros / 1000000, 0x7FFFFFFF));
    timeout.tv_usec = static_cast<long>(nMicros % 1000000);
    const int nReady = ::select(0, impl.readSet.Count() ? impl.readSet.Set() : nullptr,
                                impl.writeSet.Count() ? impl.writeSet.Set() : nullptr,
                                impl.exceptSet.Count() ? impl.exceptSet.Set() : nullptr, &timeout);
    if (nReady == SOCKET_ERROR) {
        nError = ::WSAGetLastError();
        return false;  // nothing is decided by a failed wait
    }
    // The sets now hold only what is ready: a failed connect in the exception set, a made one
    // in the write set. Each socket is judged once; FinishWait puts them in slot order.
    const auto judge = [&](const CSocketSet& set, bool bMade) {
        for (std::size_t i = 0; i < set.Count(); ++i) {
            const auto it = impl.mapSlots.find(set.At(i));
            if (it != impl.mapSlots.end() && impl.slots.IsUndecided(it->second))
                impl.slots.Decide(it->second, bMade, vecDecided);
        }
    };
    if (nReady > 0) {
        judge(impl.exceptSet, false);
        judge(impl.writeSet, true);
    }
    impl.slots.FinishWait(vecDecided, nFirst);
    return true;
}

void CTcpRace::Close(Slot nSlot) {
    tagImpl& impl = *m_pImpl;
    const SOCKET s = impl.slots.TakeForClose(nSlot);
    if (s == INVALID_SOCKET) return;
    impl.mapSlots.erase(s);
    ::closesocket(s);
}

std::size_t CTcpRace::Undecided() const { return m_pImpl->slots.Undecided(); }

void CTcpRace::Wake() {
    tagImpl& impl = *m_pImpl;
    if (impl.bWoken.exchange(true) || impl.wake == INVALID_SOCKET) return;
    // One datagram to the wake itself: it stays unread, so the wake stays readable.
    const char chWake = 1;
    ::sendto(impl.wake, &chWake, 1, 0, reinterpret_cast<const sockaddr*>(&impl.wakeAddress),
             sizeof impl.wakeAddress);
}

}  // namespace vanto::platform
