// Why one thread: a thread start costs about as much as a loopback connect, and each hop
// between threads pays the scheduler again on a loaded machine. A connect started
// non-blocking needs nobody to wait beside it; one poll over every socket and the run's wake
// sees each connection decided as soon as the kernel knows.
#include "xmpp/TcpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include <vanto/LumoFunction.h>

#include "platform/TextConv.h"
#include "xmpp/ServerProbe.h"
#include "xmpp/XmppEntry.h"

namespace vanto {
namespace {

using Clock = std::chrono::steady_clock;
using platform::CUniqueFd;
using platform::GetTickCount;

// One candidate whose connect is under way.
struct tagTcpAttempt {
    int nIndex = 0;
    CUniqueFd sock;
    uint32_t nStartTicks = 0;
};

// A connection counts only when it was really made: Linux reports a refused or failed
// connect as readable and writable too, so readiness alone proves nothing. An error or hang-up
// in the poll's answer, or an error left on the socket, is a failed connection. TCP's poll
// adds POLLERR whenever an error is pending, so a socket reported writable without it is
// connected: asking the socket for its error as well would only cost a system call per
// candidate.
bool ConnectionMade(int nSocket, short nRevents) {
    if ((nRevents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if ((nRevents & POLLOUT) != 0) return true;
    int nError = 0;
    socklen_t nLen = sizeof nError;
    return ::getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLen) == 0 && nError == 0;
}

class CTcpRace {
  public:
    CTcpRace(tagProbeRun& run, std::vector<CUniqueFd>* pMadeConnections)
        : m_run(run), m_pMade(pMadeConnections) {
        m_vecPending.reserve(run.arrServers.size());
        m_vecFds.reserve(run.arrServers.size() + 1);
    }

    void StartAll() {
        // A stop ends the run at once, also while a long list is being started.
        for (std::size_t i = 0; i < m_run.arrServers.size() && !m_run.bCancelled.load(); ++i)
            Start(static_cast<int>(i));
    }

    // Polls until the run is decided, cancelled or past its deadline; true unless the
    // deadline ran out.
    bool Wait(Clock::time_point deadline) {
        for (;;) {
            if (Decided()) return true;
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec limit{static_cast<time_t>(nanos / 1000000000),
                                 static_cast<long>(nanos % 1000000000)};
            if (!PollOnce(&limit)) return true;
        }
    }

    // After the run stopped taking results: a connection the kernel has decided by now still
    // logs what it met (a late success still claims); the others log "Cancelled.".
    void Finish(bool bLastLook) {
        if (bLastLook && !m_vecPending.empty()) {
            static constexpr timespec kNow{0, 0};
            PollOnce(&kNow);
        }
        for (tagTcpAttempt& attempt : m_vecPending) Fail(m_run, Text(attempt.nIndex));
        m_vecPending.clear();
    }

  private:
    const std::u16string& Text(int nIndex) const {
        return m_run.arrServers[static_cast<std::size_t>(nIndex)];
    }

    bool Decided() const {
        // Nothing pending is not the end: a candidate that never counts (an empty entry) leaves
        // the run to its limit or a stop.
        return m_run.bCancelled.load() || m_run.nClaimedIndex.load() != -1 || AllFailed(m_run);
    }

    void Start(int nIndex) {
        const std::u16string& strText = Text(nIndex);
        if (strText.empty()) {
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %d Error.", nIndex);
            return;
        }
        CUniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!sock.IsValid() && (errno == EMFILE || errno == ENFILE) &&
            (!m_vecPending.empty() || (m_pMade && !m_pMade->empty()))) {
            // Out of descriptors: close the connections kept for later and settle those
            // decided already, which frees theirs, and try once more, so a long list can't
            // starve its own later candidates.
            if (m_pMade) m_pMade->clear();
            static constexpr timespec kNow{0, 0};
            if (!m_vecPending.empty()) PollOnce(&kNow);
            sock = CUniqueFd(
                ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        }
        if (!sock.IsValid()) {
            // Not counted: like an empty entry, it can't say anything about the server.
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s Socket Error(%d).", strText, errno);
            return;
        }

        const tagXmppEntry entry = SplitEntryForProbe(strText);
        const std::string strHost = platform::AnsiFromUtf16(entry.strHost);
        // Dotted IPv4 only, no name look-up. A name, a text with a NUL inside, or
        // 255.255.255.255 (which inet_addr can't tell from a failure) is never connected to.
        const in_addr_t nAddr =
            strHost.find('\0') == std::string::npos ? ::inet_addr(strHost.c_str()) : INADDR_NONE;
        const uint32_t nStart = GetTickCount();
        if (nAddr == INADDR_NONE) {
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket connect error(%d).", strText,
                                         EADDRNOTAVAIL);
            Fail(m_run, strText);
            return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(entry.nPort);
        addr.sin_addr.s_addr = nAddr;
        if (::connect(sock.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
            // Logged, then polled all the same: the failed socket is reported at once and ends
            // as a failed connection.
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket connect error(%d).", strText,
                                         errno);
        }
        m_vecPending.push_back({nIndex, std::move(sock), nStart});
    }

    // One poll over the wake and every pending socket; the sockets it reports are settled in
    // index order and leave the list. false when the poll itself failed: every pending probe
    // has then failed.
    bool PollOnce(const timespec* pLimit) {
        m_vecFds.clear();
        m_vecFds.push_back({m_run.wakeFd.Fd(), POLLIN, 0});
        for (const tagTcpAttempt& attempt : m_vecPending)
            m_vecFds.push_back({attempt.sock.Fd(), POLLIN | POLLOUT, 0});
        // Without a wake (no eventfd could be had) a stop is seen within 500 microseconds.
        static constexpr timespec k500us{0, 500 * 1000};
        const bool bShort =
            !m_run.wakeFd.IsValid() && (pLimit->tv_sec > 0 || pLimit->tv_nsec > k500us.tv_nsec);
        const int nReady =
            ::ppoll(m_vecFds.data(), m_vecFds.size(), bShort ? &k500us : pLimit, nullptr);
        if (nReady < 0) {
            if (errno == EINTR) return true;
            const int nError = errno;
            for (const tagTcpAttempt& attempt : m_vecPending) {
                LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket select error(%d).",
                                             Text(attempt.nIndex), nError);
                Fail(m_run, Text(attempt.nIndex));
            }
            m_vecPending.clear();
            return false;
        }
        if (nReady == 0) return true;
        // Settled in index order and the rest kept in it, so ties go to the earlier candidate.
        std::size_t nKept = 0;
        for (std::size_t i = 0; i < m_vecPending.size(); ++i) {
            tagTcpAttempt& attempt = m_vecPending[i];
            if (m_vecFds[i + 1].revents == 0) {
                if (nKept != i) m_vecPending[nKept] = std::move(attempt);
                ++nKept;
                continue;
            }
            Settle(attempt, m_vecFds[i + 1].revents);
        }
        m_vecPending.resize(nKept);
        return true;
    }

    void Settle(tagTcpAttempt& attempt, short nRevents) {
        const bool bReached = ConnectionMade(attempt.sock.Fd(), nRevents);
        const uint32_t nEnd = GetTickCount();
        if (bReached && m_pMade && m_pMade->size() < kMaxKeptConnections) {
            m_pMade->push_back(std::move(attempt.sock));
        } else {
            attempt.sock.Reset();
        }
        const std::u16string& strText = Text(attempt.nIndex);
        if (bReached) {
            Reached(m_run, attempt.nIndex, strText, nEnd - attempt.nStartTicks);
            return;
        }
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket select error occur.", strText);
        Fail(m_run, strText);
    }

    tagProbeRun& m_run;
    std::vector<CUniqueFd>* m_pMade;          // where made connections go; null: closed at once
    std::vector<tagTcpAttempt> m_vecPending;  // in index order
    std::vector<pollfd> m_vecFds;             // the wake, then m_vecPending's sockets
};

}  // namespace

bool RunTcpRace(tagProbeRun& run, std::chrono::milliseconds limit,
                std::vector<CUniqueFd>* pMadeConnections) {
    // Reserved first: keeping a socket never throws between its result and its log line.
    if (pMadeConnections) pMadeConnections->reserve(kMaxKeptConnections);
    CTcpRace race(run, pMadeConnections);
    race.StartAll();
    const bool bInTime = race.Wait(Clock::now() + limit);
    run.EndPinging();
    // Past the limit, a connection made meanwhile still claims, though too late to be chosen.
    race.Finish(!bInTime && !run.bCancelled.load());
    return bInTime;
}

}  // namespace vanto
