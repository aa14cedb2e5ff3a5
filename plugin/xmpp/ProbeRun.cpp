#include "xmpp/ProbeRun.h"

#include <mutex>
#include <utility>

#include <vanto/LumoFunction.h>

#include "core/HostGate.h"
#include "platform/TextConv.h"
#include "xmpp/ServerProbe.h"

namespace vanto {

std::atomic<int32_t> g_nXMPPSrvIndex{-1};

namespace {

// Which selection is the latest; a claim of an older run doesn't publish.
std::mutex g_publishMutex;
uint64_t g_nLatestRunId = 0;  // guarded by g_publishMutex

// The packed state: the phase in bits 0-1, the claim plus one in bits 2-32, the failure count
// in bits 33-63. A run has fewer than 2^31 candidates (each is a string in memory).
constexpr uint64_t kPhaseMask = 0x3;
constexpr int kClaimShift = 2;
constexpr uint64_t kClaimMask = 0x7FFFFFFF;
constexpr int kFailedShift = 33;
constexpr uint64_t kFailedMask = 0x7FFFFFFF;

void Publish(const CProbeRun& run, int32_t nIndex) {
    std::lock_guard<std::mutex> lock(g_publishMutex);
    if (run.nRunId == g_nLatestRunId) g_nXMPPSrvIndex.store(nIndex);
}

}  // namespace

CProbeRun::CProbeRun(std::vector<std::u16string> arrServersIn, uint64_t nRunIdIn,
                     bool bKeepOutcomes)
    : arrServers(std::move(arrServersIn)),
      nRunId(nRunIdIn),
      m_nState(Pack(tagProbeState{})),
      m_vecOutcomes(bKeepOutcomes ? arrServers.size() : 0),
      m_vecRecorded(bKeepOutcomes ? 0 : arrServers.size(), false) {}

void CProbeRun::Record(int nIndex, tagStepOutcome outcome) {
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= arrServers.size()) return;
    const std::size_t i = static_cast<std::size_t>(nIndex);
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        if (!m_vecOutcomes.empty()) {
            if (m_vecOutcomes[i].eKind != EStepKind::kNone) return;
            m_vecOutcomes[i] = outcome;
        } else {
            if (m_vecRecorded[i]) return;
            m_vecRecorded[i] = true;
        }
        if (outcome.eKind != EStepKind::kNone && !outcome.Accepted()) m_lastFailure = outcome;
    }
    // The probe's end, once, outside the lock: a sink may take as long as it takes.
    PublishStep(EStepPhase::kEnded, outcome);
}

std::vector<tagStepOutcome> CProbeRun::Outcomes() const {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_vecOutcomes;
}

tagStepOutcome CProbeRun::LastFailure() const {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_lastFailure;
}

uint64_t CProbeRun::Pack(const tagProbeState& state) {
    return static_cast<uint64_t>(state.ePhase) |
           (static_cast<uint64_t>(state.nClaimedIndex + 1) & kClaimMask) << kClaimShift |
           (static_cast<uint64_t>(state.nFailed) & kFailedMask) << kFailedShift;
}

tagProbeState CProbeRun::Unpack(uint64_t nValue) {
    tagProbeState state;
    state.ePhase = static_cast<EProbePhase>(nValue & kPhaseMask);
    state.nClaimedIndex = static_cast<int32_t>((nValue >> kClaimShift) & kClaimMask) - 1;
    state.nFailed = static_cast<uint32_t>((nValue >> kFailedShift) & kFailedMask);
    return state;
}

tagProbeState CProbeRun::State() const { return Unpack(m_nState.load()); }

bool CProbeRun::IsDecided(const tagProbeState& state, std::size_t nCandidates) {
    return state.ePhase == EProbePhase::kCancelled || state.nClaimedIndex != -1 ||
           state.nFailed >= nCandidates;
}

tagProbeMove CProbeRun::Next(const tagProbeState& before, EProbeEvent eEvent, int nIndex,
                             std::size_t nCandidates) {
    tagProbeMove move;
    move.before = before;
    move.after = before;
    switch (eEvent) {
        case EProbeEvent::kReached:
            if (before.nClaimedIndex == -1 && nIndex >= 0) {
                move.after.nClaimedIndex = nIndex;
                move.bClaimed = true;
            }
            break;
        case EProbeEvent::kFailed:
            if (before.ePhase == EProbePhase::kTaking) ++move.after.nFailed;
            break;
        case EProbeEvent::kEnd:
            if (before.ePhase == EProbePhase::kTaking) move.after.ePhase = EProbePhase::kEnded;
            break;
        case EProbeEvent::kCancel:
            move.after.ePhase = EProbePhase::kCancelled;
            break;
    }
    move.bDecided = !IsDecided(move.before, nCandidates) && IsDecided(move.after, nCandidates);
    return move;
}

tagProbeMove CProbeRun::Move(EProbeEvent eEvent, int nIndex,
                             const std::function<void(const tagProbeMove&)>& fnMoved) {
    tagProbeMove move;
    uint64_t nValue = m_nState.load();
    for (;;) {
        move = Next(Unpack(nValue), eEvent, nIndex, arrServers.size());
        if (m_nState.compare_exchange_weak(nValue, Pack(move.after))) break;
    }
    if (fnMoved) fnMoved(move);
    if (move.bClaimed) Publish(*this, move.after.nClaimedIndex);
    if (move.bDecided) m_decided.Set();
    return move;
}

uint64_t BeginSelection(int32_t nIndex, const CRunCancel* pCancel) {
    std::lock_guard<std::mutex> lock(g_publishMutex);
    // Under the lock: a newer log-in begins its selection only after this one's stop, so a
    // stopped log-in either began before it or sees the stop here.
    if ((pCancel && !pCancel->IsRunning()) || HostGateClosed()) return 0;
    if (nIndex != kKeepIndex) g_nXMPPSrvIndex.store(nIndex);
    return ++g_nLatestRunId;
}

namespace {

// The candidate as the probe's record names it: the entry as listed.
std::string CandidateText(const CProbeRun& run, int nIndex) {
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= run.arrServers.size()) return {};
    return platform::Utf8FromUtf16(run.arrServers[static_cast<std::size_t>(nIndex)]);
}

}  // namespace

void Reached(CProbeRun& run, int nIndex, const std::u16string& strShown, uint32_t nElapsedMs,
             tagStepOutcome outcome) {
    outcome.eKind = EStepKind::kAccepted;
    outcome.strWhere = CandidateText(run, nIndex);
    outcome.nElapsedMs = static_cast<int32_t>(nElapsedMs);
    LumoFunction::WriteLogFormat(u"PingXMPPSrvThread \"%s\" Elaspe:%d ", strShown,
                                 static_cast<int>(outcome.nElapsedMs));
    run.Record(nIndex, std::move(outcome));
    (void)run.Move(EProbeEvent::kReached, nIndex);
}

void Fail(CProbeRun& run, int nIndex, const std::u16string& strShown, tagStepOutcome outcome) {
    outcome.strWhere = CandidateText(run, nIndex);
    // Logged before the move is published, so the run's last failure is in the log before
    // whatever the selector writes once the count has decided the run.
    (void)run.Move(EProbeEvent::kFailed, -1, [&](const tagProbeMove& move) {
        const bool bCounted = move.after.nFailed != move.before.nFailed;
        if (!bCounted && outcome.eKind == EStepKind::kNone) {
            outcome.eKind = move.after.ePhase == EProbePhase::kCancelled ? EStepKind::kCancelled
                                                                         : EStepKind::kUnfinished;
        }
        run.Record(nIndex, outcome);
        if (bCounted)
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread \"%s\" Error.", strShown);
        else
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread \"%s\" Cancelled.", strShown);
    });
}

}  // namespace vanto
