// Why one thread: a thread start costs about as much as a loopback connect, and each hop
// between threads pays the scheduler again on a loaded machine. A connect started
// non-blocking needs nobody to wait beside it; one wait over every socket and the run's wake
// sees each connection decided as soon as the kernel knows.
#include "xmpp/TcpProbe.h"

#include <cstddef>
#include <string>
#include <vector>

#include <vanto/LumoFunction.h>

#include "platform/Sync.h"
#include "platform/TcpRace.h"
#include "platform/TextConv.h"
#include "xmpp/XmppEntry.h"

namespace vanto {
namespace {

using Clock = std::chrono::steady_clock;
using platform::CTcpRace;
using platform::GetTickCount;

class CTcpProbes {
  public:
    explicit CTcpProbes(CProbeRun& run) : m_run(run) {
        m_vecIndex.reserve(run.arrServers.size());
        m_vecStartTicks.reserve(run.arrServers.size());
    }

    CTcpRace& Race() { return m_race; }

    void StartAll() {
        // A stop ends the run at once, also while a long list is being started.
        for (std::size_t i = 0; i < m_run.arrServers.size() && !Stopped(); ++i)
            Start(static_cast<int>(i));
    }

    // Waits until the run is decided, stopped or past its deadline; true unless the deadline
    // ran out.
    bool Wait(Clock::time_point deadline) {
        for (;;) {
            if (m_run.IsDecided()) return true;
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            if (!WaitOnce(left)) return true;
        }
    }

    // After the run stopped taking results: a connection the kernel has decided by now still
    // logs what it met (a late success still claims); the others log "Cancelled.".
    void Finish(bool bLastLook) {
        if (bLastLook && m_race.Undecided() > 0) WaitOnce(Clock::duration::zero());
        for (std::size_t nSlot = 0; nSlot < m_vecIndex.size(); ++nSlot) {
            if (m_vecIndex[nSlot] < 0) continue;
            m_race.Close(nSlot);
            Fail(m_run, m_vecIndex[nSlot], Text(m_vecIndex[nSlot]), Outcome(nSlot));
            m_vecIndex[nSlot] = -1;
        }
    }

  private:
    const std::u16string& Text(int nIndex) const {
        return m_run.arrServers[static_cast<std::size_t>(nIndex)];
    }

    bool Stopped() const { return m_run.State().ePhase == EProbePhase::kCancelled; }

    static tagStepOutcome Probe(EStepKind eKind, int nSystemError = 0) {
        tagStepOutcome outcome;
        outcome.eStep = EStep::kTcpProbe;
        outcome.eKind = eKind;
        outcome.nSystemError = nSystemError;
        return outcome;
    }
    // A socket's record so far: the error its connect met at once, if any (its end decides
    // the rest).
    tagStepOutcome Outcome(std::size_t nSlot) const {
        tagStepOutcome outcome = Probe(EStepKind::kNone, m_vecConnectError[nSlot]);
        return outcome;
    }

    void Start(int nIndex) {
        const std::u16string& strText = Text(nIndex);
        if (strText.empty()) {
            m_run.Record(nIndex, Probe(EStepKind::kSkipped));
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %d Error.", nIndex);
            return;
        }
        const tagXmppEntry entry = SplitEntryForProbe(strText);
        // Dotted IPv4 only, no name look-up: a name is never connected to.
        uint32_t nAddress = 0;
        const bool bAddress = platform::ParseIpv4(platform::AnsiFromUtf16(entry.strHost), nAddress);
        if (!bAddress) {
            const tagStepOutcome outcome =
                Probe(EStepKind::kNotIpv4, platform::AddressNotAvailableError());
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket connect error(%d).", strText,
                                         outcome.nSystemError);
            Fail(m_run, nIndex, strText, outcome);
            return;
        }
        uint32_t nStart = GetTickCount();
        CTcpRace::tagConnect connect = m_race.Connect(nAddress, entry.nPort);
        if (!connect.bOpened && CTcpRace::IsOutOfSockets(connect.nError) &&
            m_race.Undecided() > 0) {
            // Out of descriptors: settle those decided already, which closes theirs, and try
            // once more, so a long list can't starve its own later candidates.
            WaitOnce(Clock::duration::zero());
            nStart = GetTickCount();
            connect = m_race.Connect(nAddress, entry.nPort);
        }
        if (!connect.bOpened) {
            // Not counted: like an empty entry, it can't say anything about the server.
            m_run.Record(nIndex, Probe(EStepKind::kConnectFailed, connect.nError));
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s Socket Error(%d).", strText,
                                         connect.nError);
            return;
        }
        if (connect.nError != 0) {
            // Logged, then waited on all the same: the failed socket is reported at once and
            // ends as a failed connection.
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket connect error(%d).", strText,
                                         connect.nError);
        }
        m_vecIndex.resize(connect.nSlot + 1, -1);
        m_vecStartTicks.resize(connect.nSlot + 1, 0);
        m_vecConnectError.resize(connect.nSlot + 1, 0);
        m_vecIndex[connect.nSlot] = nIndex;
        m_vecStartTicks[connect.nSlot] = nStart;
        m_vecConnectError[connect.nSlot] = connect.nError;
    }

    // One wait over the wake and every connecting socket; the sockets it reports are settled
    // in slot (and so index) order. false when the wait itself failed: every connecting probe
    // has then failed.
    bool WaitOnce(Clock::duration limit) {
        m_vecDecided.clear();
        int nError = 0;
        if (!m_race.Wait(std::chrono::duration_cast<std::chrono::nanoseconds>(limit), m_vecDecided,
                         nError)) {
            for (std::size_t nSlot = 0; nSlot < m_vecIndex.size(); ++nSlot) {
                const int nIndex = m_vecIndex[nSlot];
                if (nIndex < 0) continue;
                m_race.Close(nSlot);
                m_vecIndex[nSlot] = -1;
                LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket select error(%d).",
                                             Text(nIndex), nError);
                Fail(m_run, nIndex, Text(nIndex), Probe(EStepKind::kConnectFailed, nError));
            }
            return false;
        }
        for (const CTcpRace::tagDecided& decided : m_vecDecided) Settle(decided);
        return true;
    }

    // The probe's end: the end time, then the socket closed, then the log line and the claim.
    void Settle(const CTcpRace::tagDecided& decided) {
        const uint32_t nEnd = GetTickCount();
        m_race.Close(decided.nSlot);
        const int nIndex = m_vecIndex[decided.nSlot];
        m_vecIndex[decided.nSlot] = -1;
        const std::u16string& strText = Text(nIndex);
        tagStepOutcome outcome = Outcome(decided.nSlot);
        outcome.nElapsedMs = static_cast<int32_t>(nEnd - m_vecStartTicks[decided.nSlot]);
        if (decided.bMade) {
            Reached(m_run, nIndex, strText, nEnd - m_vecStartTicks[decided.nSlot], outcome);
            return;
        }
        outcome.eKind = EStepKind::kConnectFailed;
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket select error occur.", strText);
        Fail(m_run, nIndex, strText, outcome);
    }

    CProbeRun& m_run;
    CTcpRace m_race;
    std::vector<int> m_vecIndex;            // by slot: the candidate, -1 once settled
    std::vector<uint32_t> m_vecStartTicks;  // by slot
    std::vector<int> m_vecConnectError;     // by slot: the error the connect met at once, or 0
    std::vector<CTcpRace::tagDecided> m_vecDecided;
};

}  // namespace

bool RunTcpRace(CProbeRun& run, CRunCancel* pCancel, std::chrono::milliseconds limit) {
    CTcpProbes probes(run);
    bool bInTime = false;
    {
        // Released before the race: a stop's wake reaches only a race that still lives. The
        // run's own stop (registered by the selector before this) has set its phase first.
        CRunCancel::CRegistration wake(pCancel, CRunCancel::EStage::kStop,
                                       [&probes] { probes.Race().Wake(); });
        probes.StartAll();
        bInTime = probes.Wait(Clock::now() + limit);
        (void)run.Move(EProbeEvent::kEnd);
    }
    // Past the limit, a connection made meanwhile still claims, though too late to be chosen.
    probes.Finish(!bInTime && run.State().ePhase != EProbePhase::kCancelled);
    return bInTime;
}

}  // namespace vanto
