/* chost: a host written in C17 that uses only the common library's C face (<vanto/vanto_c.h>)
 * and the interfaces' virtual tables, declared here in C, and needs no C++ runtime of its own.
 * It is the pattern for a host built by any compiler (an MSVC host on Windows): its core, event
 * manager, settings, properties and network module are C structs whose first member points to a
 * table of function pointers in the interface's slot order (the object's pointer first), which
 * is all a C++ caller reads; ILumoLogin is called through its table the same way.
 *
 *   VANTO_PASSWORD=... chost PLUGIN USER
 *
 * It loads the plug-in, logs in once, follows the log-in to its end on its main thread (which
 * is also its event delivery thread), logs out and unloads. Its network module copies the P2P
 * list through the C face during SetP2PServers and reports the log-in done (101 with 4) after
 * StartLogin has returned; a real module logs in to szSrvHost:nSrvPort there. Its log sinks (one
 * UTF-8, one UTF-16) count the plug-in's lines. Everything it saw is printed, one fact a line
 * (the project's tests read them). It builds for Linux and Windows; what differs is in one
 * section below.
 *
 * Exit status: 0 online and every check held, 1 not online or a check failed, 2 usage or
 * settings error, 3 Winsock could not be started, 4 the plug-in could not be loaded.
 */
#ifndef _WIN32
/* clock_gettime, the monotonic condition clock and dlopen under -std=c17. */
#define _POSIX_C_SOURCE 200809L
#endif
#ifdef _WIN32
#include <winsock2.h>
/* After winsock2.h: */
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#endif

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include <vanto/vanto_c.h>
#include <vanto/vanto_outcome.h>

/* ---- The interfaces, in C: one table of slots each, in declaration order. A C++ interface
 * pointer is the address of an object whose first word points to its first slot. */

typedef struct IEventHandler IEventHandler;
typedef struct {
    int (*OnEvent)(IEventHandler* pThis, int nEvent, int nParam, void* pReserved);
} IEventHandlerVtbl;
struct IEventHandler {
    const IEventHandlerVtbl* pVtbl;
};

typedef struct IAppCore IAppCore;
typedef struct {
    int (*RegisterInterface)(IAppCore* pThis, const char16_t* pszName, void* pInterface);
    int (*UnregisterInterface)(IAppCore* pThis, int nCookie);
    int (*GetInterface)(IAppCore* pThis, const char16_t* pszName, void** ppInterface);
    int (*PostEvent)(IAppCore* pThis, int nEvent, int nParam1, const char16_t* pszParam2,
                     int nParam3);
} IAppCoreVtbl;
struct IAppCore {
    const IAppCoreVtbl* pVtbl;
};

typedef struct IEventManager IEventManager;
typedef struct {
    int (*AddEventHandler)(IEventManager* pThis, int nPriority, IEventHandler* pHandler);
    int (*RemoveEventHandler)(IEventManager* pThis, IEventHandler* pHandler);
} IEventManagerVtbl;
struct IEventManager {
    const IEventManagerVtbl* pVtbl;
};

/* tagNetServerInfo: 1040 bytes, NUL-terminated 8-bit texts. */
typedef struct {
    int32_t bUseProxy;
    char szSrvHost[256];
    int32_t nSrvPort;
    int32_t nProxyType;
    char szProxyHost[256];
    int32_t nProxyPort;
    char szProxyUser[256];
    char szProxyPassword[256];
} tagNetServerInfo;
_Static_assert(sizeof(tagNetServerInfo) == 1040, "tagNetServerInfo is 1040 bytes");
_Static_assert(offsetof(tagNetServerInfo, nSrvPort) == 260, "nSrvPort at 260");
_Static_assert(offsetof(tagNetServerInfo, szProxyPassword) == 784, "szProxyPassword at 784");

typedef struct INetwork INetwork;
typedef struct {
    int (*GetState)(INetwork* pThis);
    int (*Reset)(INetwork* pThis);
    int (*SetServerInfo)(INetwork* pThis, const tagNetServerInfo* pInfo);
    int (*SetP2PServers)(INetwork* pThis, const VantoP2PList* pList);
    int (*GetServerInfo)(INetwork* pThis, tagNetServerInfo* pInfo);
    int (*StartLogin)(INetwork* pThis, const char16_t* pszUserName, const char16_t* pszPassword,
                      const char16_t* pszResource, int nLoginParam);
    int (*Disconnect)(INetwork* pThis);
} INetworkVtbl;
struct INetwork {
    const INetworkVtbl* pVtbl;
};

typedef struct ISetting ISetting;
typedef struct {
    int (*GetIntValue)(ISetting* pThis, const char16_t* pszName, int* pnValue);
    int (*SetIntValue)(ISetting* pThis, const char16_t* pszName, int nValue);
    int (*GetStringValue)(ISetting* pThis, const char16_t* pszName, char16_t* pszValue, int nSize);
    int (*SetStringValue)(ISetting* pThis, const char16_t* pszName, const char16_t* pszValue);
    int (*RemoveValue)(ISetting* pThis, const char16_t* pszName);
    int (*Save)(ISetting* pThis);
    int (*Reload)(ISetting* pThis);
    int (*SetProxySetting)(ISetting* pThis, int nType, const char* pszHost, int nPort, int bAuth,
                           const char* pszUser, const char* pszPassword);
    int (*GetProxySetting)(ISetting* pThis, int* pnType, char* pszHost, int* pnPort, int* pbAuth,
                           char* pszUser, char* pszPassword);
} ISettingVtbl;
struct ISetting {
    const ISettingVtbl* pVtbl;
};

typedef struct IProperty IProperty;
typedef struct {
    int (*GetUserPropLength)(IProperty* pThis, const char16_t* pszUserName);
    int (*GetUserProp)(IProperty* pThis, const char16_t* pszUserName, char16_t* pszText, int nSize);
    int (*SetUserProp)(IProperty* pThis, const char16_t* pszUserName, const char16_t* pszText,
                       int nLength);
} IPropertyVtbl;
struct IProperty {
    const IPropertyVtbl* pVtbl;
};

/* ILumoLogin: only called. */
typedef struct ILumoLogin ILumoLogin;
typedef struct {
    int (*Login)(ILumoLogin* pThis, const char16_t* pszUserName, const char16_t* pszPassword,
                 int nLoginParam);
    int (*Logout)(ILumoLogin* pThis);
    int (*IsBusy)(ILumoLogin* pThis);
    int (*GetAccount)(ILumoLogin* pThis, char16_t* pszUserName, char16_t* pszPassword);
    int (*GetLoginError)(ILumoLogin* pThis, int* pnErrorCode, char16_t* pszErrorMsg);
    int (*GetNAS)(ILumoLogin* pThis);
    int (*BindCompany)(ILumoLogin* pThis, const char16_t* pszCompanyKey, int nReserved);
    int (*UnbindCompany)(ILumoLogin* pThis, const char16_t* pszCompanyKey, int nReserved);
    int (*FetchAuthProp)(ILumoLogin* pThis);
    int (*GetServiceUrl)(ILumoLogin* pThis, char16_t* pszUrl);
} ILumoLoginVtbl;
struct ILumoLogin {
    const ILumoLoginVtbl* pVtbl;
};

typedef int (*DllStartupFn)(IAppCore* pAppCore);
typedef void (*tagEntry)(void); /* an entry point of either type */
typedef int (*DllShutdownFn)(void);

/* ---- What differs between Windows and POSIX: a lock with a condition, the time, the thread's
 * identity, loading the plug-in and starting Winsock. */
#ifdef _WIN32
typedef struct {
    SRWLOCK lock;
    CONDITION_VARIABLE cond;
} tagMonitor;
static void MonitorInit(tagMonitor* p) {
    InitializeSRWLock(&p->lock);
    InitializeConditionVariable(&p->cond);
}
static void MonitorLock(tagMonitor* p) { AcquireSRWLockExclusive(&p->lock); }
static void MonitorUnlock(tagMonitor* p) { ReleaseSRWLockExclusive(&p->lock); }
static void MonitorNotify(tagMonitor* p) { WakeAllConditionVariable(&p->cond); }
static void MonitorWait(tagMonitor* p, unsigned nMs) {
    SleepConditionVariableSRW(&p->cond, &p->lock, nMs, 0);
}
static uint64_t NowMs(void) { return GetTickCount64(); }
typedef DWORD tagThreadId;
static tagThreadId ThisThread(void) { return GetCurrentThreadId(); }
static int SameThread(tagThreadId a, tagThreadId b) { return a == b; }

typedef HMODULE tagPlugin;
static tagPlugin OpenPlugin(const char* pszPath) { return LoadLibraryA(pszPath); }
static tagEntry PluginEntry(tagPlugin hPlugin, const char* pszName) {
    /* void (*)(void) converts to any function type without a warning. */
    return (tagEntry)GetProcAddress(hPlugin, pszName);
}
static void ClosePlugin(tagPlugin hPlugin) { FreeLibrary(hPlugin); }
static int StartSockets(void) {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
static void StopSockets(void) { WSACleanup(); }
#else
typedef struct {
    pthread_mutex_t lock;
    pthread_cond_t cond;
} tagMonitor;
static void MonitorInit(tagMonitor* p) {
    pthread_condattr_t attr;
    pthread_mutex_init(&p->lock, NULL);
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&p->cond, &attr);
    pthread_condattr_destroy(&attr);
}
static void MonitorLock(tagMonitor* p) { pthread_mutex_lock(&p->lock); }
static void MonitorUnlock(tagMonitor* p) { pthread_mutex_unlock(&p->lock); }
static void MonitorNotify(tagMonitor* p) { pthread_cond_broadcast(&p->cond); }
static void MonitorWait(tagMonitor* p, unsigned nMs) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += nMs / 1000;
    until.tv_nsec += (long)(nMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&p->cond, &p->lock, &until);
}
static uint64_t NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}
typedef pthread_t tagThreadId;
static tagThreadId ThisThread(void) { return pthread_self(); }
static int SameThread(tagThreadId a, tagThreadId b) { return pthread_equal(a, b); }

typedef void* tagPlugin;
static tagPlugin OpenPlugin(const char* pszPath) { return dlopen(pszPath, RTLD_NOW | RTLD_LOCAL); }
static tagEntry PluginEntry(tagPlugin hPlugin, const char* pszName) {
    /* A data pointer to a function pointer, as POSIX's dlsym needs. */
    void* pEntry = dlsym(hPlugin, pszName);
    tagEntry pfnEntry;
    memcpy(&pfnEntry, &pEntry, sizeof pfnEntry);
    return pfnEntry;
}
static void ClosePlugin(tagPlugin hPlugin) { dlclose(hPlugin); }
static int StartSockets(void) { return 1; }
static void StopSockets(void) {}
#endif
/* ---- End of what differs. */

/* ---- UTF-16 texts: this host speaks ASCII, which is all its tests give it. */
static size_t Utf16Length(const char16_t* psz) {
    size_t n = 0;
    while (psz[n]) ++n;
    return n;
}
static int Utf16EqualsAscii(const char16_t* psz, const char* pszAscii) {
    size_t i = 0;
    for (; psz[i] && pszAscii[i]; ++i)
        if (psz[i] != (unsigned char)pszAscii[i]) return 0;
    return psz[i] == 0 && pszAscii[i] == 0;
}
/* Zero when the text is not ASCII or does not fit nUnits with its terminator. */
static int AsciiToUtf16(const char* pszAscii, char16_t* pszOut, size_t nUnits) {
    size_t i = 0;
    for (; pszAscii[i]; ++i) {
        if ((unsigned char)pszAscii[i] >= 0x80 || i + 1 >= nUnits) return 0;
        pszOut[i] = (char16_t)pszAscii[i];
    }
    pszOut[i] = 0;
    return 1;
}
/* Non-ASCII units as '?': for printing only. */
static void Utf16ToAscii(const char16_t* psz, size_t nUnits, char* pszOut, size_t nSize) {
    size_t i = 0;
    for (; i < nUnits && i + 1 < nSize; ++i) pszOut[i] = psz[i] < 0x80 ? (char)psz[i] : '?';
    pszOut[i] = 0;
}

/* ---- The core: every interface it gives out, and what it saw. Shared state is guarded by
 * monitor; the main thread delivers the events. */
enum { kMaxHandlers = 8, kMaxQueue = 64, kMaxRegistered = 8, kMaxP2P = 8, kEntrySize = 256 };

typedef struct {
    int nPriority;
    IEventHandler* pHandler;
} tagSubscription;

typedef struct {
    char16_t szName[64];
    void* pInterface;
    int nCookie;
} tagRegistered;

static struct {
    IAppCore app;
    IEventManager events;
    INetwork network;
    ISetting settings;
    IProperty properties;

    tagMonitor monitor;
    tagThreadId deliveryThread;
    tagSubscription arrHandlers[kMaxHandlers];
    int nHandlers;
    IEventHandler* pDelivering;
    int arrQueue[kMaxQueue][2];
    int nQueueHead, nQueued;
    tagRegistered arrRegistered[kMaxRegistered];
    int nLastCookie;

    /* What the plug-in did. */
    int nPosted;
    int nLastPosted, nLastPostedParam;
    int nSetServerInfo, nStartLogin, nGetState, nDisconnect;
    char szServer[300];
    int nP2P; /* entries read, or -1 when the C face refused the list */
    char arrP2P[kMaxP2P][kEntrySize];
    int bP2PFault; /* a copy-rule check that did not hold */
    char szProperties[1024];
    int nUtf8Lines, nUtf16Lines, bNasLine;
    /* The step sink's count, and how the steps the story follows ended. */
    int nBegun, nEnded, nDirectoryKind, nAccountKind, nAccountStatus;
    int bSinkFault;
} g_core;

static void Queue(int nEvent, int nParam) {
    MonitorLock(&g_core.monitor);
    if (g_core.nQueued < kMaxQueue) {
        const int nAt = (g_core.nQueueHead + g_core.nQueued) % kMaxQueue;
        g_core.arrQueue[nAt][0] = nEvent;
        g_core.arrQueue[nAt][1] = nParam;
        ++g_core.nQueued;
    }
    MonitorUnlock(&g_core.monitor);
    MonitorNotify(&g_core.monitor);
}

/* ---- IAppCore */
static int CoreGive(void* pInterface, void** ppInterface) {
    *ppInterface = pInterface;
    return 0;
}
static int CoreRegisterInterface(IAppCore* pThis, const char16_t* pszName, void* pInterface) {
    int nResult = -1;
    (void)pThis;
    if (!pszName || !*pszName || !pInterface || Utf16Length(pszName) >= 64) return -1;
    MonitorLock(&g_core.monitor);
    for (int i = 0; i < kMaxRegistered; ++i) {
        if (g_core.arrRegistered[i].pInterface) continue;
        memcpy(g_core.arrRegistered[i].szName, pszName, (Utf16Length(pszName) + 1) * 2);
        g_core.arrRegistered[i].pInterface = pInterface;
        g_core.arrRegistered[i].nCookie = nResult = ++g_core.nLastCookie;
        break;
    }
    MonitorUnlock(&g_core.monitor);
    return nResult;
}
static int CoreUnregisterInterface(IAppCore* pThis, int nCookie) {
    int nResult = -1;
    (void)pThis;
    MonitorLock(&g_core.monitor);
    for (int i = 0; i < kMaxRegistered; ++i) {
        if (g_core.arrRegistered[i].pInterface && g_core.arrRegistered[i].nCookie == nCookie) {
            g_core.arrRegistered[i].pInterface = NULL;
            nResult = 0;
        }
    }
    MonitorUnlock(&g_core.monitor);
    return nResult;
}
static int CoreGetInterface(IAppCore* pThis, const char16_t* pszName, void** ppInterface) {
    int nResult = -1;
    (void)pThis;
    if (!pszName || !ppInterface) return -1;
    if (Utf16EqualsAscii(pszName, "core_eventmagr")) return CoreGive(&g_core.events, ppInterface);
    if (Utf16EqualsAscii(pszName, "net_network")) return CoreGive(&g_core.network, ppInterface);
    if (Utf16EqualsAscii(pszName, "setting_interface"))
        return CoreGive(&g_core.settings, ppInterface);
    if (Utf16EqualsAscii(pszName, "prop_interface"))
        return CoreGive(&g_core.properties, ppInterface);
    MonitorLock(&g_core.monitor);
    for (int i = 0; i < kMaxRegistered; ++i) {
        const tagRegistered* p = &g_core.arrRegistered[i];
        if (p->pInterface && Utf16Length(p->szName) == Utf16Length(pszName) &&
            memcmp(p->szName, pszName, Utf16Length(pszName) * 2) == 0) {
            nResult = CoreGive(p->pInterface, ppInterface);
            break;
        }
    }
    MonitorUnlock(&g_core.monitor);
    return nResult;
}
static int CorePostEvent(IAppCore* pThis, int nEvent, int nParam1, const char16_t* pszParam2,
                         int nParam3) {
    (void)pThis;
    (void)pszParam2; /* valid only during the call; the plug-in's is empty */
    (void)nParam3;
    MonitorLock(&g_core.monitor);
    ++g_core.nPosted;
    g_core.nLastPosted = nEvent;
    g_core.nLastPostedParam = nParam1;
    MonitorUnlock(&g_core.monitor);
    printf("event %d with %d\n", nEvent, nParam1);
    fflush(stdout);
    Queue(nEvent, nParam1);
    return 0;
}
static const IAppCoreVtbl kAppCoreVtbl = {CoreRegisterInterface, CoreUnregisterInterface,
                                          CoreGetInterface, CorePostEvent};

/* ---- IEventManager: handlers by ascending priority, then subscription order. */
static int EventsAdd(IEventManager* pThis, int nPriority, IEventHandler* pHandler) {
    int nResult = -1;
    (void)pThis;
    if (!pHandler) return -1;
    MonitorLock(&g_core.monitor);
    if (g_core.nHandlers < kMaxHandlers) {
        int nAt = g_core.nHandlers;
        while (nAt > 0 && g_core.arrHandlers[nAt - 1].nPriority > nPriority) {
            g_core.arrHandlers[nAt] = g_core.arrHandlers[nAt - 1];
            --nAt;
        }
        g_core.arrHandlers[nAt].nPriority = nPriority;
        g_core.arrHandlers[nAt].pHandler = pHandler;
        ++g_core.nHandlers;
        nResult = 0;
    }
    MonitorUnlock(&g_core.monitor);
    return nResult;
}
/* When it returns, no delivery to pHandler runs or will start (from the delivery thread
 * itself it only unsubscribes). */
static int EventsRemove(IEventManager* pThis, IEventHandler* pHandler) {
    int nResult = -1;
    (void)pThis;
    MonitorLock(&g_core.monitor);
    for (int i = 0; i < g_core.nHandlers; ++i) {
        if (g_core.arrHandlers[i].pHandler != pHandler) continue;
        memmove(&g_core.arrHandlers[i], &g_core.arrHandlers[i + 1],
                (size_t)(g_core.nHandlers - i - 1) * sizeof g_core.arrHandlers[0]);
        --g_core.nHandlers;
        nResult = 0;
        break;
    }
    if (!SameThread(ThisThread(), g_core.deliveryThread)) {
        while (g_core.pDelivering == pHandler) MonitorWait(&g_core.monitor, 100);
    }
    MonitorUnlock(&g_core.monitor);
    return nResult;
}
static const IEventManagerVtbl kEventManagerVtbl = {EventsAdd, EventsRemove};

/* Delivers one queued event to every handler, on the calling (delivery) thread. Zero when
 * nothing was queued. */
static int DeliverOne(int* pnEvent, int* pnParam);

/* Delivers events until nWanted has been delivered; zero when nTimeoutMs passed first. */
static int DeliverUntil(int nWanted, unsigned nTimeoutMs) {
    const uint64_t nUntil = NowMs() + nTimeoutMs;
    for (;;) {
        int nEvent = 0, nParam = 0;
        while (DeliverOne(&nEvent, &nParam))
            if (nEvent == nWanted) return 1;
        if (NowMs() >= nUntil) return 0;
        MonitorLock(&g_core.monitor);
        if (g_core.nQueued == 0) MonitorWait(&g_core.monitor, 50);
        MonitorUnlock(&g_core.monitor);
    }
}

static int DeliverOne(int* pnEvent, int* pnParam) {
    MonitorLock(&g_core.monitor);
    if (g_core.nQueued == 0) {
        MonitorUnlock(&g_core.monitor);
        return 0;
    }
    *pnEvent = g_core.arrQueue[g_core.nQueueHead][0];
    *pnParam = g_core.arrQueue[g_core.nQueueHead][1];
    g_core.nQueueHead = (g_core.nQueueHead + 1) % kMaxQueue;
    --g_core.nQueued;
    tagSubscription arrHandlers[kMaxHandlers];
    const int nHandlers = g_core.nHandlers;
    memcpy(arrHandlers, g_core.arrHandlers, sizeof arrHandlers);
    for (int i = 0; i < nHandlers; ++i) {
        int bSubscribed = 0;
        for (int k = 0; k < g_core.nHandlers; ++k)
            bSubscribed |= g_core.arrHandlers[k].pHandler == arrHandlers[i].pHandler;
        if (!bSubscribed) continue; /* removed by an earlier handler */
        g_core.pDelivering = arrHandlers[i].pHandler;
        MonitorUnlock(&g_core.monitor);
        arrHandlers[i].pHandler->pVtbl->OnEvent(arrHandlers[i].pHandler, *pnEvent, *pnParam, NULL);
        MonitorLock(&g_core.monitor);
        g_core.pDelivering = NULL;
        MonitorNotify(&g_core.monitor);
    }
    MonitorUnlock(&g_core.monitor);
    return 1;
}

/* ---- INetwork: called on the plug-in's worker, one call after the other. */
static void CountCall(int* pnCalls) {
    MonitorLock(&g_core.monitor);
    ++*pnCalls;
    MonitorUnlock(&g_core.monitor);
}
static int NetGetState(INetwork* pThis) {
    (void)pThis;
    CountCall(&g_core.nGetState);
    return 0;
}
static int NetReset(INetwork* pThis) {
    (void)pThis;
    return 0;
}
static int NetSetServerInfo(INetwork* pThis, const tagNetServerInfo* pInfo) {
    (void)pThis;
    if (!pInfo) return -1;
    MonitorLock(&g_core.monitor);
    ++g_core.nSetServerInfo;
    /* The record is valid only during the call: copied. */
    snprintf(g_core.szServer, sizeof g_core.szServer, "%.255s:%d proxy %d", pInfo->szSrvHost,
             (int)pInfo->nSrvPort, (int)pInfo->bUseProxy);
    MonitorUnlock(&g_core.monitor);
    return 0;
}
/* Copies the list through the C face now: it may change with the plug-in's next directory
 * answer. Every form of the copy rule is checked on the way. */
static int NetSetP2PServers(INetwork* pThis, const VantoP2PList* pList) {
    int bFault = 0;
    int nCopied = 0;
    char arrEntries[kMaxP2P][kEntrySize];
    (void)pThis;
    const int nCount = VantoP2PServerCount(pList);
    for (int i = 0; i < nCount && i < kMaxP2P; ++i) {
        size_t nNeeded = 0;
        char16_t szWide[kEntrySize];
        char szShort[2] = {'x', 'x'};
        /* The size first, then the entry in both forms; a buffer too small gets no cut text. */
        if (VantoP2PServerUtf8(pList, (size_t)i, NULL, 0, &nNeeded) != VANTO_E_BUFFER_TOO_SMALL ||
            nNeeded < 1 || nNeeded > kEntrySize) {
            bFault = 1;
            break;
        }
        if (VantoP2PServerUtf8(pList, (size_t)i, arrEntries[i], nNeeded, NULL) != VANTO_OK ||
            strlen(arrEntries[i]) + 1 != nNeeded ||
            VantoP2PServerUtf16(pList, (size_t)i, szWide, kEntrySize, NULL) != VANTO_OK ||
            !Utf16EqualsAscii(szWide, arrEntries[i])) {
            bFault = 1;
        }
        if (nNeeded > 2 && (VantoP2PServerUtf8(pList, (size_t)i, szShort, sizeof szShort, NULL) !=
                                VANTO_E_BUFFER_TOO_SMALL ||
                            szShort[0] != 0)) {
            bFault = 1;
        }
        ++nCopied;
    }
    if (VantoP2PServerUtf8(pList, (size_t)(nCount < 0 ? 0 : nCount), arrEntries[0], 0, NULL) !=
        VANTO_E_INVALID_ARGUMENT) {
        bFault = 1; /* past the end */
    }
    MonitorLock(&g_core.monitor);
    g_core.nP2P = nCount < 0 ? -1 : nCopied;
    memcpy(g_core.arrP2P, arrEntries, sizeof arrEntries);
    g_core.bP2PFault |= bFault;
    MonitorUnlock(&g_core.monitor);
    return 0;
}
static int NetGetServerInfo(INetwork* pThis, tagNetServerInfo* pInfo) {
    (void)pThis;
    if (pInfo) memset(pInfo, 0, sizeof *pInfo);
    return 0;
}
static int NetStartLogin(INetwork* pThis, const char16_t* pszUserName, const char16_t* pszPassword,
                         const char16_t* pszResource, int nLoginParam) {
    char szUser[128];
    (void)pThis;
    (void)pszPassword;
    (void)pszResource;
    Utf16ToAscii(pszUserName, Utf16Length(pszUserName), szUser, sizeof szUser);
    CountCall(&g_core.nStartLogin);
    printf("network module: StartLogin %s param %d\n", szUser, nLoginParam);
    fflush(stdout);
    /* The outcome comes after this call has returned, on the delivery thread. */
    Queue(101, 4);
    return 0;
}
static int NetDisconnect(INetwork* pThis) {
    (void)pThis;
    CountCall(&g_core.nDisconnect);
    Queue(100, 0);
    return 0;
}
static const INetworkVtbl kNetworkVtbl = {NetGetState,      NetReset,         NetSetServerInfo,
                                          NetSetP2PServers, NetGetServerInfo, NetStartLogin,
                                          NetDisconnect};

/* ---- ISetting: no proxy. Slots 1 to 8 are the host's own store, which this host lacks. */
static int SetGetInt(ISetting* p, const char16_t* n, int* v) {
    (void)p, (void)n, (void)v;
    return -1;
}
static int SetSetInt(ISetting* p, const char16_t* n, int v) {
    (void)p, (void)n, (void)v;
    return -1;
}
static int SetGetString(ISetting* p, const char16_t* n, char16_t* v, int s) {
    (void)p, (void)n, (void)v, (void)s;
    return -1;
}
static int SetSetString(ISetting* p, const char16_t* n, const char16_t* v) {
    (void)p, (void)n, (void)v;
    return -1;
}
static int SetRemove(ISetting* p, const char16_t* n) {
    (void)p, (void)n;
    return -1;
}
static int SetSave(ISetting* p) {
    (void)p;
    return 0;
}
static int SetSetProxy(ISetting* p, int t, const char* h, int n, int a, const char* u,
                       const char* w) {
    (void)p, (void)t, (void)h, (void)n, (void)a, (void)u, (void)w;
    return -1;
}
static int SetGetProxy(ISetting* pThis, int* pnType, char* pszHost, int* pnPort, int* pbAuth,
                       char* pszUser, char* pszPassword) {
    (void)pThis;
    *pnType = *pnPort = *pbAuth = 0;
    pszHost[0] = pszUser[0] = pszPassword[0] = 0;
    return 0;
}
static const ISettingVtbl kSettingVtbl = {SetGetInt,    SetSetInt,   SetGetString,
                                          SetSetString, SetRemove,   SetSave,
                                          SetSave,      SetSetProxy, SetGetProxy};

/* ---- IProperty: the last document, as ASCII, for printing. */
static int PropLength(IProperty* pThis, const char16_t* pszUserName) {
    (void)pThis, (void)pszUserName;
    return -1;
}
static int PropGet(IProperty* pThis, const char16_t* pszUserName, char16_t* pszText, int nSize) {
    (void)pThis, (void)pszUserName, (void)pszText, (void)nSize;
    return -1;
}
static int PropSet(IProperty* pThis, const char16_t* pszUserName, const char16_t* pszText,
                   int nLength) {
    (void)pThis, (void)pszUserName;
    if (!pszText || nLength < 0) return -1;
    MonitorLock(&g_core.monitor);
    Utf16ToAscii(pszText, (size_t)nLength, g_core.szProperties, sizeof g_core.szProperties);
    MonitorUnlock(&g_core.monitor);
    return 0;
}
static const IPropertyVtbl kPropertyVtbl = {PropLength, PropGet, PropSet};

/* ---- The log sinks: on the writing thread, which must not write to the log itself. */
static void SinkUtf8(void* pUser, const char* pszLine, size_t nBytes) {
    (void)pUser;
    MonitorLock(&g_core.monitor);
    ++g_core.nUtf8Lines;
    if (pszLine[nBytes] != 0 || strlen(pszLine) != nBytes) g_core.bSinkFault = 1;
    if (strncmp(pszLine, "Go get NAS: ", 12) == 0) g_core.bNasLine = 1;
    MonitorUnlock(&g_core.monitor);
}
static void SinkUtf16(void* pUser, const char16_t* pszLine, size_t nUnits) {
    (void)pUser;
    MonitorLock(&g_core.monitor);
    ++g_core.nUtf16Lines;
    if (pszLine[nUnits] != 0 || Utf16Length(pszLine) != nUnits) g_core.bSinkFault = 1;
    MonitorUnlock(&g_core.monitor);
}

/* ---- The step sink: each step's record as it begins and ends, on the plug-in's thread. A
 * host that tells the user what happened reads these, never the log's wording. */
static void StepSink(void* pUser, int nPhase, const VantoLoginOutcome* pOutcome) {
    (void)pUser;
    MonitorLock(&g_core.monitor);
    if (nPhase == VANTO_STEP_BEGUN) {
        ++g_core.nBegun;
    } else {
        ++g_core.nEnded;
        if (pOutcome->eStep == VANTO_STEP_DIRECTORY) g_core.nDirectoryKind = pOutcome->eKind;
        if (pOutcome->eStep == VANTO_STEP_ACCOUNT) {
            g_core.nAccountKind = pOutcome->eKind;
            g_core.nAccountStatus = pOutcome->bHttp ? pOutcome->http.nHttpStatus : 0;
        }
    }
    MonitorUnlock(&g_core.monitor);
}

/* ---- The log-in, followed to its end on the delivery thread. */
enum EEnding { kRunning, kOnline, kFailed, kError, kStopped, kSilent, kTimedOut };

static const char* EndingText(enum EEnding e) {
    switch (e) {
        case kOnline:
            return "online";
        case kFailed:
            return "the network module's log-in failed";
        case kError:
            return "an error event";
        case kStopped:
            return "stopped";
        case kSilent:
            return "ended without an event";
        case kTimedOut:
            return "timed out";
        default:
            return "running";
    }
}

/* The recipe of docs/host-integration.md: begun at the first sign (busy, an event, a network
 * module call, a log line after nLinesBefore), ended at an ending event, or silently when it
 * is no longer busy without a hand-over. */
static enum EEnding Follow(ILumoLogin* pLogin, int nLinesBefore, unsigned nTimeoutMs) {
    const uint64_t nUntil = NowMs() + nTimeoutMs;
    int bBegun = 0;
    for (;;) {
        int nEvent = 0, nParam = 0;
        while (DeliverOne(&nEvent, &nParam)) {
            bBegun = 1;
            if (nEvent == 101 && nParam == 4) return kOnline;
            if (nEvent == 100 || (nEvent == 101 && nParam == 6)) return kFailed;
            if ((nEvent == 108 && nParam > 100) || nEvent == 109) return kError;
            if (nEvent == 108 && nParam == 3) return kStopped;
        }
        const int bBusy = pLogin->pVtbl->IsBusy(pLogin);
        MonitorLock(&g_core.monitor);
        bBegun |= bBusy || g_core.nUtf8Lines > nLinesBefore || g_core.nGetState > 0;
        const int bStarted = g_core.nStartLogin > 0;
        if (!bBusy && bBegun && !bStarted && g_core.nQueued == 0) {
            MonitorUnlock(&g_core.monitor);
            return kSilent;
        }
        if (NowMs() >= nUntil) {
            MonitorUnlock(&g_core.monitor);
            return kTimedOut;
        }
        if (g_core.nQueued == 0) MonitorWait(&g_core.monitor, 50);
        MonitorUnlock(&g_core.monitor);
    }
}

int main(int argc, char** argv) {
    char16_t szUser[128], szPassword[128];
    const char* pszPassword = getenv("VANTO_PASSWORD");
    if (argc != 3 || !pszPassword || !*pszPassword || !AsciiToUtf16(argv[2], szUser, 128) ||
        !AsciiToUtf16(pszPassword, szPassword, 128)) {
        fprintf(stderr, "usage: VANTO_PASSWORD=... chost PLUGIN USER (ASCII)\n");
        return 2;
    }

    /* The settings file that the plug-in will read, judged before it is loaded. */
    char szPath[1024], szError[1024];
    size_t nNeeded = 0;
    if (VantoSettingsPathUtf8(szPath, sizeof szPath, &nNeeded) != VANTO_OK) {
        fprintf(stderr, "chost: no settings path (%zu bytes needed)\n", nNeeded);
        return 2;
    }
    printf("settings: %s\n", szPath);
    if (VantoCheckSettingsFileUtf8(szError, sizeof szError, NULL) != VANTO_OK) {
        fprintf(stderr, "chost: %s\n", szError);
        return 2;
    }
    if (!StartSockets()) {
        fprintf(stderr, "chost: Winsock could not be started\n");
        return 3;
    }

    MonitorInit(&g_core.monitor);
    g_core.deliveryThread = ThisThread();
    g_core.app.pVtbl = &kAppCoreVtbl;
    g_core.events.pVtbl = &kEventManagerVtbl;
    g_core.network.pVtbl = &kNetworkVtbl;
    g_core.settings.pVtbl = &kSettingVtbl;
    g_core.properties.pVtbl = &kPropertyVtbl;
    g_core.nP2P = -2; /* never called */

    const int nSink8 = VantoAddLogSinkUtf8(SinkUtf8, NULL);
    const int nSink16 = VantoAddLogSinkUtf16(SinkUtf16, NULL);
    const int nStepSink = VantoAddLoginStepSink(StepSink, NULL);
    VantoWriteLogUtf8("chost: loading the plug-in");

    const tagPlugin hPlugin = OpenPlugin(argv[1]);
    DllStartupFn pfnStartup = NULL;
    DllShutdownFn pfnShutdown = NULL;
    if (hPlugin) {
        pfnStartup = (DllStartupFn)PluginEntry(hPlugin, "Dll_Startup");
        pfnShutdown = (DllShutdownFn)PluginEntry(hPlugin, "Dll_Shutdown");
    }
    if (!pfnStartup || !pfnShutdown) {
        fprintf(stderr, "chost: cannot load %s\n", argv[1]);
        if (hPlugin) ClosePlugin(hPlugin);
        StopSockets();
        return 4;
    }

    int nExit = 1;
    pfnStartup(&g_core.app);
    void* p = NULL;
    MonitorLock(&g_core.monitor);
    const int nLinesAtLogin = g_core.nUtf8Lines;
    MonitorUnlock(&g_core.monitor);
    ILumoLogin* pLogin = CoreGetInterface(&g_core.app, u"login_interface", &p) == 0 ? p : NULL;
    if (!pLogin || pLogin->pVtbl->Login(pLogin, szUser, szPassword, 0) != 0) {
        fprintf(stderr, "chost: the log-in did not start\n");
    } else {
        const enum EEnding eEnding = Follow(pLogin, nLinesAtLogin, 60000);
        if (eEnding == kOnline) {
            char16_t szUrl[1024];
            char szUrlText[1024];
            szUrl[0] = 0;
            pLogin->pVtbl->GetServiceUrl(pLogin, szUrl);
            Utf16ToAscii(szUrl, Utf16Length(szUrl), szUrlText, sizeof szUrlText);
            MonitorLock(&g_core.monitor);
            printf("chost: online; service %s; server %s; properties %s\n", szUrlText,
                   g_core.szServer, g_core.szProperties);
            printf("p2p: %d entries\n", g_core.nP2P);
            for (int i = 0; i < g_core.nP2P; ++i) printf("p2p %d: %s\n", i, g_core.arrP2P[i]);
            const int bChecks = g_core.nSetServerInfo == 1 && g_core.nStartLogin == 1 &&
                                g_core.nP2P >= 1 && !g_core.bP2PFault;
            MonitorUnlock(&g_core.monitor);
            nExit = bChecks ? 0 : 1;
            if (!bChecks) fprintf(stderr, "chost: a network module or P2P list check failed\n");
            /* Why a step failed, as a value: the last one that did, if any. */
            VantoLoginOutcome outcome;
            memset(&outcome, 0, sizeof outcome);
            outcome.nSize = sizeof outcome;
            if (VantoLoginLastOutcome(&outcome) != VANTO_OK) {
                fprintf(stderr, "chost: no last outcome\n");
                nExit = 1;
            } else if (outcome.eKind == VANTO_STEP_KIND_NONE) {
                printf("last failed step: none\n");
            } else {
                printf("last failed step: step %d, kind %d, at %s; HTTP status %d (%s)\n",
                       (int)outcome.eStep, (int)outcome.eKind, outcome.szWhere,
                       outcome.bHttp ? (int)outcome.http.nHttpStatus : 0,
                       outcome.bHttp ? outcome.http.szDetail : "no request");
            }
            /* Ends the session: Disconnect, then 100 on the delivery thread. */
            pLogin->pVtbl->Logout(pLogin);
            if (!DeliverUntil(100, 10000)) {
                fprintf(stderr, "chost: no event 100 after the log-out\n");
                nExit = 1;
            }
        } else {
            int nCode = 0;
            char16_t szMessage[1024];
            pLogin->pVtbl->GetLoginError(pLogin, &nCode, szMessage);
            fprintf(stderr, "chost: not online: %s (code %d)\n", EndingText(eEnding), nCode);
            if (eEnding == kTimedOut) pLogin->pVtbl->Logout(pLogin);
        }
    }
    /* Nothing of the plug-in runs once Dll_Shutdown has returned; then it can be unloaded. */
    pfnShutdown();
    ClosePlugin(hPlugin);

    /* The sinks: removed once, unknown the second time, and deaf from then on. */
    MonitorLock(&g_core.monitor);
    const int nLinesBefore = g_core.nUtf8Lines;
    MonitorUnlock(&g_core.monitor);
    const int bRemoved = VantoRemoveLogSink(nSink8) == VANTO_OK &&
                         VantoRemoveLogSink(nSink16) == VANTO_OK &&
                         VantoRemoveLogSink(nSink8) == VANTO_E_NOT_FOUND;
    VantoWriteLogUtf8("chost: after the sinks were removed");
    if (nStepSink <= 0 || VantoRemoveLoginStepSink(nStepSink) != VANTO_OK ||
        VantoRemoveLoginStepSink(nStepSink) != VANTO_E_NOT_FOUND) {
        fprintf(stderr, "chost: a step sink check failed\n");
        nExit = 1;
    }
    MonitorLock(&g_core.monitor);
    printf("steps: %s begun and ended; directory kind %d, account kind %d (HTTP status %d)\n",
           g_core.nBegun > 0 && g_core.nBegun <= g_core.nEnded ? "each" : "NOT each",
           g_core.nDirectoryKind, g_core.nAccountKind, g_core.nAccountStatus);
    MonitorUnlock(&g_core.monitor);
    MonitorLock(&g_core.monitor);
    printf("log: %d lines (UTF-8), %d (UTF-16)%s\n", g_core.nUtf8Lines, g_core.nUtf16Lines,
           g_core.bNasLine ? ", with the directory request" : "");
    if (nSink8 <= 0 || nSink16 <= 0 || !bRemoved || g_core.nUtf8Lines != nLinesBefore ||
        g_core.nUtf8Lines != g_core.nUtf16Lines || g_core.nUtf8Lines < 2 || !g_core.bNasLine ||
        g_core.bSinkFault) {
        fprintf(stderr, "chost: a log sink check failed\n");
        nExit = 1;
    }
    MonitorUnlock(&g_core.monitor);
    StopSockets();
    return nExit;
}
