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

#include "TcpRace.h"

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
    std::vector<SOCKET> vecSockets;             // by slot; INVALID_SOCKET once closed
    std::vector<bool> vecUndecided;             // by slot
    std::unordered_map<SOCKET, Slot> mapSlots;  // the open sockets' slots
    std::vector<Slot> vecFailedAtOnce;          // connects that failed at once, not yet reported
    std::size_t nUndecided = 0;
    SOCKET wake = INVALID_SOCKET;  // loopback UDP, readable once woken
    sockaddr_in wakeAddress{};
    std::atomic<bool> bWoken{false};
    CSocketSet readSet, writeSet, exceptSet;
    std::vector<Slot> vecReady;

    void Decide(Slot nSlot, bool bMade, std::vector<tagDecided>& vecDecided) {
        vecUndecided[nSlot] = false;
        --nUndecided;
        vecDecided.push_back({nSlot, bMade});
    }
};

bool ParseIpv4(const std::string& strHost, uint32_t& nAddress) {
    if (!HasOnlyIpv4Numerals(strHost)) return false;
    const unsigned long n = ::inet_addr(strHost.c_str());
    if (n == INADDR_NONE) return false;
    nAddress = static_cast<uint32_t>(n);
    return true;
}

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
    for (const SOCKET s : m_pImpl->vecSockets)
        if (s != INVALID_SOCKET) ::closesocket(s);
    if (m_pImpl->wake != INVALID_SOCKET) ::closesocket(m_pImpl->wake);
}

CTcpRace::tagConnect CTcpRace::Connect(uint32_t nAddress, uint16_t nPort) {
    tagImpl& impl = *m_pImpl;
    tagConnect result;
    // Room first, so that keeping an open socket can't fail between its open and its slot.
    try {
        impl.vecSockets.reserve(impl.vecSockets.size() + 1);
        impl.vecUndecided.reserve(impl.vecUndecided.size() + 1);
        impl.vecFailedAtOnce.reserve(impl.vecFailedAtOnce.size() + 1);
        impl.mapSlots.reserve(impl.mapSlots.size() + 1);
    } catch (const std::bad_alloc&) {
        result.nError = WSAENOBUFS;
        return result;
    }
    const SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        result.nError = ::WSAGetLastError();
        return result;
    }
    u_long nNonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nNonBlocking);  // its result is not looked at
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = nAddress;
    const Slot nSlot = impl.vecSockets.size();
    impl.vecSockets.push_back(s);
    impl.vecUndecided.push_back(true);
    impl.mapSlots.emplace(s, nSlot);
    ++impl.nUndecided;
    result.bOpened = true;
    result.nSlot = nSlot;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int nError = ::WSAGetLastError();
        if (nError != WSAEWOULDBLOCK) {
            // Reported failed by the next Wait, as a refused connect would be.
            result.nError = nError;
            impl.vecFailedAtOnce.push_back(nSlot);
        }
    }
    return result;
}

bool CTcpRace::IsOutOfSockets(int nError) { return nError == WSAEMFILE || nError == WSAENOBUFS; }

bool CTcpRace::Wait(std::chrono::nanoseconds limit, std::vector<tagDecided>& vecDecided,
                    int& nError) {
    tagImpl& impl = *m_pImpl;
    if (impl.bWoken.load()) return true;
    const std::size_t nFirst = vecDecided.size();
    // Connects that failed at once are decided already: reported now, and the others only
    // looked at, without waiting.
    for (const Slot nSlot : impl.vecFailedAtOnce) {
        if (impl.vecUndecided[nSlot]) impl.Decide(nSlot, false, vecDecided);
    }
    impl.vecFailedAtOnce.clear();
    if (vecDecided.size() > nFirst) limit = std::chrono::nanoseconds::zero();
    // Without a wake, a stop is seen within 500 microseconds.
    static constexpr std::chrono::nanoseconds k500us = std::chrono::microseconds(500);
    if (impl.wake == INVALID_SOCKET && limit > k500us) limit = k500us;

    impl.readSet.Clear();
    impl.writeSet.Clear();
    impl.exceptSet.Clear();
    try {
        if (impl.wake != INVALID_SOCKET) impl.readSet.Add(impl.wake);
        for (Slot nSlot = 0; nSlot < impl.vecSockets.size(); ++nSlot) {
            if (!impl.vecUndecided[nSlot]) continue;
            impl.writeSet.Add(impl.vecSockets[nSlot]);
            impl.exceptSet.Add(impl.vecSockets[nSlot]);
        }
    } catch (const std::bad_alloc&) {
        nError = WSAENOBUFS;
        return false;
    }
    if (impl.readSet.Count() == 0 && impl.writeSet.Count() == 0) {
        // Winsock refuses a select without any socket: nothing to wait on but the time.
        if (vecDecided.size() == nFirst && limit > std::chrono::nanoseconds::zero())
            ::Sleep(static_cast<DWORD>(
                std::min<long long>((limit.count() + 999999) / 1000000, 0x7FFFFFFF)));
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
        vecDecided.resize(nFirst);  // nothing is decided by a failed wait
        return false;
    }
    if (nReady == 0) return true;

    // The sets now hold only what is ready; each socket is judged once, in slot order.
    impl.vecReady.clear();
    const auto slotOf = [&](SOCKET s) -> Slot {
        const auto it = impl.mapSlots.find(s);
        return it == impl.mapSlots.end() ? impl.vecSockets.size() : it->second;
    };
    for (std::size_t i = 0; i < impl.exceptSet.Count(); ++i) {
        const Slot nSlot = slotOf(impl.exceptSet.At(i));
        if (nSlot < impl.vecSockets.size() && impl.vecUndecided[nSlot])
            impl.Decide(nSlot, false, vecDecided);
    }
    for (std::size_t i = 0; i < impl.writeSet.Count(); ++i) {
        const Slot nSlot = slotOf(impl.writeSet.At(i));
        if (nSlot < impl.vecSockets.size() && impl.vecUndecided[nSlot])
            impl.Decide(nSlot, true, vecDecided);
    }
    std::sort(vecDecided.begin() + static_cast<std::ptrdiff_t>(nFirst), vecDecided.end(),
              [](const tagDecided& a, const tagDecided& b) { return a.nSlot < b.nSlot; });
    return true;
}

void CTcpRace::Close(Slot nSlot) {
    tagImpl& impl = *m_pImpl;
    if (nSlot >= impl.vecSockets.size() || impl.vecSockets[nSlot] == INVALID_SOCKET) return;
    if (impl.vecUndecided[nSlot]) {
        impl.vecUndecided[nSlot] = false;
        --impl.nUndecided;
    }
    impl.mapSlots.erase(impl.vecSockets[nSlot]);
    ::closesocket(impl.vecSockets[nSlot]);
    impl.vecSockets[nSlot] = INVALID_SOCKET;
}

std::size_t CTcpRace::Undecided() const { return m_pImpl->nUndecided; }

void CTcpRace::Wake() {
    tagImpl& impl = *m_pImpl;
    if (impl.bWoken.exchange(true) || impl.wake == INVALID_SOCKET) return;
    // One datagram to the wake itself: it stays unread, so the wake stays readable.
    const char chWake = 1;
    ::sendto(impl.wake, &chWake, 1, 0, reinterpret_cast<const sockaddr*>(&impl.wakeAddress),
             sizeof impl.wakeAddress);
}

}  // namespace vanto::platform
