// Module-wide values of the plug-in and small helpers to reach the host through them.
//
// g_pAppCore is set only by Dll_Startup and Dll_Shutdown, which the host calls on one thread
// while nothing else of the plug-in runs; it is atomic so that the threads of the plug-in
// read it without a race.
#pragma once

#include <atomic>
#include <cstdint>

#include <vanto/IAppCore.h>

#include "core/HostGate.h"

namespace vanto {

extern std::atomic<IAPP_interface::IAppCore*> g_pAppCore;
extern int g_nRegisterCookie;

// The host core; on a log-in worker's thread seen through the thread's gate, and null once
// its stop has let it go (HostGate.h).
inline IAPP_interface::IAppCore* AppCore() {
    return GatedCore(g_pAppCore.load(std::memory_order_acquire));
}

// The core a routine reaches the host through: pGiven, a core of the caller's own (vanto-host
// check's), used as it is; null for the module's, AppCore().
inline IAPP_interface::IAppCore* CoreOr(IAPP_interface::IAppCore* pGiven) {
    return pGiven ? pGiven : AppCore();
}

// The host interface registered under pszName, or null (also without a core). The pointer
// alone decides: a host that fills it in and answers non-zero still gives the interface.
// pGiven: as for CoreOr.
template <typename T>
T* GetHostInterface(const char16_t* pszName, IAPP_interface::IAppCore* pGiven = nullptr) {
    IAPP_interface::IAppCore* pCore = CoreOr(pGiven);
    if (!pCore) return nullptr;
    void* p = nullptr;
    pCore->GetInterface(pszName, &p);
    return static_cast<T*>(p);
}

// PostEvent on the host core when there is one; param3 is always 1. pGiven: as for CoreOr.
void PostHostEvent(int nEvent, int nParam1, const char16_t* pszParam2,
                   IAPP_interface::IAppCore* pGiven = nullptr);

// Time limits of the log-in. The product uses the defaults; tests shorten them through
// SetLoginTimings, a seam of the static core library that the shipped plug-in never calls.
struct tagLoginTimings {
    uint32_t nStopWaitMs = 5000;         // StopWorker's wait for the worker
    uint32_t nProbeRunWaitMs = 60000;    // SelectXMPPSrv's wait for a probe to answer
    uint32_t nProbeThreadWaitMs = 5000;  // its wait for each probe thread afterwards
    int nHttpConnectTimeoutMs = 0;       // 0: the HTTP client's own time-outs
    int nHttpRequestTimeoutMs = 0;
};
tagLoginTimings LoginTimings();
void SetLoginTimings(const tagLoginTimings& timings);

}  // namespace vanto
