#include "xmpp/LingeringProbes.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "xmpp/ServerProbe.h"

namespace vanto {
namespace {

using platform::CThread;

struct tagLingeringProbe {
    std::shared_ptr<tagProbeRun> pRun;
    CThread thread;
};
std::mutex g_lingerMutex;
std::vector<tagLingeringProbe> g_vecLingering;  // guarded by g_lingerMutex

}  // namespace

void LingerProbeThread(const std::shared_ptr<tagProbeRun>& pRun, CThread& thread) {
    try {
        std::lock_guard<std::mutex> lock(g_lingerMutex);
        // Grown before anything is moved, so the thread is never lost in a failed push.
        if (g_vecLingering.size() == g_vecLingering.capacity()) {
            g_vecLingering.reserve(std::max<std::size_t>(8, 2 * g_vecLingering.size()));
        }
        g_vecLingering.push_back({pRun, std::move(thread)});
    } catch (...) {
        pRun->httpCancel.Cancel(CRunCancel::EStage::kStop);
        thread.Close();
    }
}

void ReapEndedProbeThreads() {
    std::vector<tagLingeringProbe> vecEnded;
    {
        std::lock_guard<std::mutex> lock(g_lingerMutex);
        for (auto it = g_vecLingering.begin(); it != g_vecLingering.end();) {
            if (it->thread.Wait(0)) {
                vecEnded.push_back(std::move(*it));
                it = g_vecLingering.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& probe : vecEnded) probe.thread.Close();
}

void WaitForProbeThreads() {
    for (;;) {
        std::vector<tagLingeringProbe> vecProbes;
        {
            std::lock_guard<std::mutex> lock(g_lingerMutex);
            vecProbes.swap(g_vecLingering);
        }
        if (vecProbes.empty()) return;
        // The plug-in is going away: no result of these runs matters, so end their requests.
        for (auto& probe : vecProbes) probe.pRun->Cancel();
        for (auto& probe : vecProbes) probe.thread.Close();
    }
}

}  // namespace vanto
