#include "core/PluginContext.h"

#include <mutex>

namespace vanto {

std::atomic<IAPP_interface::IAppCore*> g_pAppCore{nullptr};
int g_nRegisterCookie = 0;

void PostHostEvent(int nEvent, int nParam1, const char16_t* pszParam2,
                   IAPP_interface::IAppCore* pGiven) {
    if (IAPP_interface::IAppCore* pCore = CoreOr(pGiven))
        pCore->PostEvent(nEvent, nParam1, pszParam2, 1);
}

namespace {
std::mutex g_timingsMutex;
tagLoginTimings g_timings;
}  // namespace

tagLoginTimings LoginTimings() {
    std::lock_guard<std::mutex> lock(g_timingsMutex);
    return g_timings;
}

void SetLoginTimings(const tagLoginTimings& timings) {
    std::lock_guard<std::mutex> lock(g_timingsMutex);
    g_timings = timings;
}

}  // namespace vanto
