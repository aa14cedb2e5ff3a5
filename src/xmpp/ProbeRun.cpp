#include "xmpp/ProbeRun.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include <vanto/LumoFunction.h>

#include "xmpp/ServerProbe.h"

namespace vanto {

std::atomic<int32_t> g_nXMPPSrvIndex{-1};

namespace {

// Which selection is the latest; a claim of an older run doesn't publish.
std::mutex g_publishMutex;
uint64_t g_nLatestRunId = 0;  // guarded by g_publishMutex

}  // namespace

tagProbeRun::tagProbeRun(std::vector<std::u16string> arrServersIn, uint64_t nRunIdIn)
    : arrServers(std::move(arrServersIn)),
      nRunId(nRunIdIn),
      wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void tagProbeRun::EndPinging() { bPinging.store(0); }

void tagProbeRun::Cancel() {
    bCancelled.store(true);
    EndPinging();
    if (wakeFd.IsValid()) {
        const uint64_t nOne = 1;
        // The counter only needs to be non-zero; a full counter is readable as well.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd.Fd(), &nOne, sizeof nOne);
    }
    hPingEvent.Set();
    httpCancel.Cancel(CRunCancel::EStage::kStop);
}

uint64_t BeginSelection(int32_t nIndex) {
    std::lock_guard<std::mutex> lock(g_publishMutex);
    if (nIndex != kKeepIndex) g_nXMPPSrvIndex.store(nIndex);
    return ++g_nLatestRunId;
}

bool Claim(tagProbeRun& run, int nIndex) {
    int32_t nExpected = -1;
    if (!run.nClaimedIndex.compare_exchange_strong(nExpected, nIndex)) return false;
    {
        std::lock_guard<std::mutex> lock(g_publishMutex);
        if (run.nRunId == g_nLatestRunId) g_nXMPPSrvIndex.store(nIndex);
    }
    run.hPingEvent.Set();
    return true;
}

void Reached(tagProbeRun& run, int nIndex, const std::u16string& strShown, uint32_t nElapsedMs) {
    LumoFunction::WriteLogFormat(u"PingXMPPSrvThread \"%s\" Elaspe:%d ", strShown,
                                 static_cast<int>(nElapsedMs));
    Claim(run, nIndex);
}

void Fail(tagProbeRun& run, const std::u16string& strShown) {
    if (run.bPinging.load() == 1) {
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread \"%s\" Error.", strShown);
        const int nFailed = run.nPingFailed.fetch_add(1) + 1;
        if (nFailed == static_cast<int>(run.arrServers.size())) run.hPingEvent.Set();
    } else {
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread \"%s\" Cancelled.", strShown);
    }
}

bool AllFailed(const tagProbeRun& run) {
    return run.nPingFailed.load() == static_cast<int>(run.arrServers.size());
}

}  // namespace vanto
