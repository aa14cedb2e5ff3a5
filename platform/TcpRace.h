// The system calls of a TCP connection race: many non-blocking IPv4 connects, one wait over
// all of them that another thread can end, the verdict of each, and the close.
//
// One form per system (TcpRace.cpp: POSIX sockets and poll; TcpRace_win32.cpp: Winsock),
// chosen by the build, over one bookkeeping of the slots (TcpRaceSlots.h) and one ParseIpv4
// (TcpRaceShared.cpp). The race itself (which candidate, which log line, who claims) knows
// nothing of either.
//
// Error codes are the system's own, as its calls leave them: errno on POSIX, the value of
// WSAGetLastError() on Windows (an immediate connect that is under way, EINPROGRESS or
// WSAEWOULDBLOCK 10035, is no error and never reported). They go into log lines unchanged.
//
// Threads: a CTcpRace is used by one thread (the one that runs the race), except Wake, which
// any thread may call at any time while the object lives. On Windows the host has started
// Winsock; nothing here starts or cleans it up.
//
// Size: any number of sockets can connect at once (10,000 candidates is an ordinary race);
// a form whose wait primitive takes a bounded set per call covers them all in each Wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::platform {

// An IPv4 address in network byte order, from its dotted text, without any name look-up. false
// for anything else: a name, a text with a NUL inside, a text with anything after the address
// (the system's parser stops at white space and takes what came before it, so "127.0.0.2
// 127.0.0.3" would be 127.0.0.2), and 255.255.255.255, which the system's parser can't tell
// from its own failure.
[[nodiscard]] bool ParseIpv4(const std::string& strHost, uint32_t& nAddress);

// Whether the text holds only what the forms the system's parser reads can hold (decimal, octal
// and hex numbers between dots): the parser then reads it whole or refuses it. ParseIpv4 asks
// this first.
inline bool HasOnlyIpv4Numerals(std::string_view strHost) {
    for (const char c : strHost) {
        const bool bOk = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                         (c >= 'A' && c <= 'F') || c == 'x' || c == 'X' || c == '.';
        if (!bOk) return false;
    }
    return !strHost.empty();
}

// The system's code for "this is no address" (EADDRNOTAVAIL, WSAEADDRNOTAVAIL 10049), for the
// log line of a host that ParseIpv4 refused.
int AddressNotAvailableError();

class CTcpRace {
  public:
    // A socket's place in the race: 0, 1, 2 … in the order Connect opened them.
    using Slot = std::size_t;

    // What Connect did.
    struct tagConnect {
        bool bOpened = false;  // a socket is open and in the race: Wait will report it
        int nError = 0;        // !bOpened: why no socket could be had; bOpened: why the connect
                               // failed at once (its socket is then reported failed), or 0
        Slot nSlot = 0;        // bOpened: the socket's place
    };

    // A socket whose connect the kernel has decided.
    struct tagDecided {
        Slot nSlot = 0;
        bool bMade = false;  // the connection was made (not refused, reset or failed)
    };

    // Makes the wake. A race without one (the system refused it) still works: each Wait then
    // returns within 500 microseconds, so the caller's own checks see a stop that soon.
    CTcpRace();
    // Closes every socket still open, and the wake.
    ~CTcpRace();
    CTcpRace(const CTcpRace&) = delete;
    CTcpRace& operator=(const CTcpRace&) = delete;

    // Opens a non-blocking IPv4 TCP socket (not inherited by child processes) and starts its
    // connect to nAddress (network byte order) on nPort (host byte order). Never blocks: a
    // socket that can't be made non-blocking is closed unconnected (bOpened false, with the
    // system's code).
    [[nodiscard]] tagConnect Connect(uint32_t nAddress, uint16_t nPort);

    // true when nError (from Connect, with bOpened false) says the process or the system is out
    // of sockets, so closing decided ones may let a retry succeed.
    static bool IsOutOfSockets(int nError);

    // Waits up to limit (0: only a look) until at least one open, undecided socket is decided
    // or the wake is set. Appends the decided ones to vecDecided in slot order; each is
    // reported once and waited on no more (it stays open until Close). Returns early with
    // nothing decided when the wake is set (at once, for as long as it stays set), on a signal,
    // or when there is no wake (500 microseconds). false when the wait itself failed: nError
    // then holds the system's code and nothing is decided.
    [[nodiscard]] bool Wait(std::chrono::nanoseconds limit, std::vector<tagDecided>& vecDecided,
                            int& nError);

    // Closes the socket of nSlot (decided or not); it is never reported after. Idempotent.
    void Close(Slot nSlot);

    // How many sockets are open and not yet decided.
    std::size_t Undecided() const;

    // Any thread: ends the current Wait and every later one at once. Never blocks; idempotent.
    void Wake();

    // The system-specific part (sockets, the wake), defined by each form.
    struct tagImpl;

  private:
    std::unique_ptr<tagImpl> m_pImpl;
};

}  // namespace vanto::platform
