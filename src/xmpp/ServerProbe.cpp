// XMPP server probing: every candidate at once, the first to answer is chosen.
//
// Lifetime hazards, and how they are met:
// - A probe thread may outlive the selection that started it (an HTTP request still running
//   when the selector's wait for it has run out). Everything a probe touches lives in its
//   run's record, tagProbeRun, shared by the selector and the probes of that run and freed with
//   the last of them: a copy of the candidate texts, the claim, the failure count, the event,
//   the pinging flag, the wake of the TCP probes and the cancel of the HTTP probes. A probe
//   never reaches the login object, so a later log-in can't change what an old probe reads.
// - g_nXMPPSrvIndex is the only value that outlives a run. A claim publishes to it only while
//   its run is still the latest selection (g_publishMutex and the run id), so a late probe
//   of an old run never changes the outcome of a newer one.
// - Nothing is detached: the selector joins its probes after the run; the few still running
//   after LoginTimings().nProbeThreadWaitMs go to a process-wide list that the next selection
//   reaps when they have ended and WaitForProbeThreads (Dll_Shutdown) joins.
//
// Waiting TCP probes sleep in poll(2) on their socket and the run's eventfd; the selector
// clears the pinging flag and then signals the eventfd, so a probe ends as soon as the run
// does without waking every 500 microseconds in between.
#include "xmpp/ServerProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/LoginError.h"
#include "core/PluginContext.h"
#include "core/RunCancel.h"
#include "host/IAppCore.h"
#include "host/LumoFunction.h"
#include "platform/Sync.h"
#include "platform/TextConv.h"
#include "platform/Thread.h"
#include "service/ServiceChannel.h"
#include "xmpp/XmppEntry.h"

namespace vanto {

std::atomic<int32_t> g_nXMPPSrvIndex{-1};

namespace {

using platform::CThread;
using platform::GetTickCount;

// One probe run: created by the selector, shared with its probe threads.
struct tagProbeRun {
    tagProbeRun(std::vector<std::u16string> arrServersIn, uint64_t nRunIdIn)
        : arrServers(std::move(arrServersIn)),
          nRunId(nRunIdIn),
          nWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~tagProbeRun() {
        if (nWakeFd >= 0) ::close(nWakeFd);
    }
    tagProbeRun(const tagProbeRun&) = delete;
    tagProbeRun& operator=(const tagProbeRun&) = delete;

    // Ends the taking of results: the flag first, then the wake, so a woken probe always
    // finds the flag cleared. Any thread; idempotent.
    void EndPinging() {
        g_bPinging.store(0);
        if (nWakeFd >= 0) {
            const uint64_t nOne = 1;
            // The counter only needs to be non-zero; a full counter is readable as well.
            [[maybe_unused]] const ssize_t n = ::write(nWakeFd, &nOne, sizeof nOne);
        }
    }

    // The log-in was stopped: end the wait, the TCP probes and the HTTP requests at once.
    // Runs on the stopper's thread, under the log-in's cancel lock.
    void Cancel() {
        bCancelled.store(true);
        EndPinging();
        g_hPingEvent.Set();
        httpCancel.Cancel(CRunCancel::EStage::kStop);
    }

    const std::vector<std::u16string> arrServers;  // the candidates as the run began
    const uint64_t nRunId;                         // which selection this run is
    std::atomic<int32_t> nClaimedIndex{-1};        // the run's claim, changed once from -1
    std::atomic<int32_t> g_bPinging{1};            // 1 while the run takes results
    std::atomic<int32_t> g_nPingFailed{0};         // probes failed while g_bPinging was 1
    std::atomic<bool> bCancelled{false};           // ended by a stop of the log-in
    platform::CManualResetEvent g_hPingEvent;      // first success, last failure, or a stop
    const int nWakeFd;                             // eventfd, readable once the run has ended
    CRunCancel httpCancel;                         // the HTTP probes' requests
};

// Which selection is the latest; a claim of an older run doesn't publish.
std::mutex g_publishMutex;
uint64_t g_nLatestRunId = 0;  // guarded by g_publishMutex

// Starts a selection: from now on only its own run publishes. nIndex becomes the value of
// g_nXMPPSrvIndex, unless it is kKeepIndex.
constexpr int32_t kKeepIndex = -2;
uint64_t BeginSelection(int32_t nIndex) {
    std::lock_guard<std::mutex> lock(g_publishMutex);
    if (nIndex != kKeepIndex) g_nXMPPSrvIndex.store(nIndex);
    return ++g_nLatestRunId;
}

// Probe threads that outlived the selector's wait, with the run each belongs to.
struct tagLingeringProbe {
    std::shared_ptr<tagProbeRun> pRun;
    CThread thread;
};
std::mutex g_lingerMutex;
std::vector<tagLingeringProbe> g_vecLingering;  // guarded by g_lingerMutex

void LingerProbeThread(const std::shared_ptr<tagProbeRun>& pRun, CThread& thread) {
    try {
        std::lock_guard<std::mutex> lock(g_lingerMutex);
        // Grown before anything is moved, so the thread is never lost in a failed push.
        if (g_vecLingering.size() == g_vecLingering.capacity()) {
            g_vecLingering.reserve(std::max<std::size_t>(8, 2 * g_vecLingering.size()));
        }
        g_vecLingering.push_back({pRun, std::move(thread)});
    } catch (...) {
        // No room to keep it: end its request and join it here instead.
        pRun->httpCancel.Cancel(CRunCancel::EStage::kStop);
        thread.Close();
    }
}

// Joins the lingering probes that have ended meanwhile, so the list doesn't grow over
// log-ins; the others stay.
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

// ---- The probe

// The claim: one compare-and-set from -1, so exactly one probe of a run wins and signals.
void Claim(tagProbeRun& run, int nIndex) {
    int32_t nExpected = -1;
    if (!run.nClaimedIndex.compare_exchange_strong(nExpected, nIndex)) return;
    {
        std::lock_guard<std::mutex> lock(g_publishMutex);
        if (run.nRunId == g_nLatestRunId) g_nXMPPSrvIndex.store(nIndex);
    }
    run.g_hPingEvent.Set();
}

int Fail(tagProbeRun& run, const std::u16string& strShown) {
    if (run.g_bPinging.load() == 1) {
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread \"%s\" Error.", strShown);
        const int nFailed = run.g_nPingFailed.fetch_add(1) + 1;
        if (nFailed == static_cast<int>(run.arrServers.size())) run.g_hPingEvent.Set();
    } else {
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread \"%s\" Cancelled.", strShown);
    }
    return -1;
}

int Reached(tagProbeRun& run, int nIndex, const std::u16string& strShown, uint32_t nElapsedMs) {
    LumoFunction::WriteLogFormat(u"PingXMPPSrvThread \"%s\" Elaspe:%d ", strShown,
                                 static_cast<int>(nElapsedMs));
    Claim(run, nIndex);
    return 0;
}

// A connection counts only when it was really made: Linux reports a refused or failed
// connect as readable and writable, so readiness alone proves nothing.
bool ConnectionMade(int nSocket) {
    int nError = 0;
    socklen_t nLen = sizeof nError;
    if (::getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 || nError != 0)
        return false;
    sockaddr_in peer{};
    socklen_t nPeerLen = sizeof peer;
    return ::getpeername(nSocket, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) == 0;
}

class CSocket {
  public:
    explicit CSocket(int nFd) : m_nFd(nFd) {}
    ~CSocket() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    int Fd() const { return m_nFd; }

  private:
    int m_nFd;
};

int ProbeTcp(tagProbeRun& run, int nIndex, const std::u16string& strText) {
    CSocket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (sock.Fd() < 0) {
        // Not counted: like an empty entry, it can't say anything about the server.
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s Socket Error(%d).", strText, errno);
        return -1;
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
        return Fail(run, strText);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(entry.nPort);
    addr.sin_addr.s_addr = nAddr;
    if (::connect(sock.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        // Logged, then polled all the same: the failed socket is reported at once and ends
        // as a failed connection below.
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket connect error(%d).", strText,
                                     errno);
    }

    // Without a wake (no eventfd could be had) the probe falls back to short polls.
    static constexpr timespec k500us{0, 500 * 1000};
    bool bReached = false;
    for (;;) {
        pollfd fds[2] = {{sock.Fd(), POLLIN | POLLOUT, 0}, {run.nWakeFd, POLLIN, 0}};
        const nfds_t nFds = run.nWakeFd >= 0 ? 2 : 1;
        const int nReady = ::ppoll(fds, nFds, run.nWakeFd >= 0 ? nullptr : &k500us, nullptr);
        if (nReady < 0) {
            if (errno == EINTR) continue;
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket select error(%d).", strText,
                                         errno);
            break;
        }
        if (fds[0].revents != 0) {
            bReached = ConnectionMade(sock.Fd());
            if (!bReached) {
                LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %s socket select error occur.",
                                             strText);
            }
            break;
        }
        if (run.g_bPinging.load() == 0) break;
    }
    const uint32_t nEnd = GetTickCount();
    if (bReached) return Reached(run, nIndex, strText, nEnd - nStart);
    return Fail(run, strText);
}

// The host goes into "http://HOST" as it is, so only characters that can't change what the
// URL names (no user part, path, query or port) are let through.
bool IsPlainHost(const std::u16string& strHost) {
    if (strHost.empty()) return false;
    for (char16_t c : strHost) {
        const bool bOk = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                         (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' || c == u'_';
        if (!bOk) return false;
    }
    return true;
}

int ProbeHttp(tagProbeRun& run, int nIndex, const std::u16string& strText) {
    // The port is dropped: the proxy is asked for the host on the HTTP default port.
    const std::u16string strHost = SplitEntryForHandover(strText).strHost;
    const std::u16string strUrl = u"http://" + strHost;
    if (!IsPlainHost(strHost)) return Fail(run, strUrl);

    CHttpClient client;
    tagRequestOptions options;
    options.pCancel = &run.httpCancel;
    options.eStage = CRunCancel::EStage::kStop;
    options.bReadBody = false;
    const uint32_t nStart = GetTickCount();
    const tagRequestResult result = RunServiceRequest(client, strUrl, options);
    const uint32_t nEnd = GetTickCount();
    // Request() gave 0: a response came back, whatever its status.
    if (result.eOutcome == ERequestOutcome::kAnswer)
        return Reached(run, nIndex, strUrl, nEnd - nStart);
    return Fail(run, strUrl);
}

bool ProxyConfigured() {
    ISetting* pSetting = GetHostInterface<ISetting>(u"setting_interface");
    if (!pSetting) return false;
    int nType = 0;
    int nPort = 0;
    int bAuth = 0;
    char szHost[256] = {};
    char szUser[256] = {};
    char szPassword[256] = {};
    const bool bProxy =
        pSetting->GetProxySetting(&nType, szHost, &nPort, &bAuth, szUser, szPassword) != 0;
    ::explicit_bzero(szPassword, sizeof szPassword);
    return bProxy;
}

int PingXMPPSrvThread(tagProbeRun& run, int nIndex) {
    try {
        const std::u16string strText =
            nIndex >= 0 && static_cast<std::size_t>(nIndex) < run.arrServers.size()
                ? run.arrServers[nIndex]
                : std::u16string();
        if (strText.empty()) {
            LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %d Error.", nIndex);
            return -1;
        }
        return ProxyConfigured() ? ProbeHttp(run, nIndex, strText) : ProbeTcp(run, nIndex, strText);
    } catch (...) {
        // Nothing leaves a probe thread; an uncounted probe leaves the run to the others.
        LumoFunction::WriteLogFormat(u"PingXMPPSrvThread %d Error.", nIndex);
        return -1;
    }
}

// ---- The selector's side

// The probe threads of one run. Finish (also on every way out, by the destructor) ends the
// run and joins them, each within the thread wait; the rest go to the lingering list.
class CProbeThreads {
  public:
    CProbeThreads(std::shared_ptr<tagProbeRun> pRun) : m_pRun(std::move(pRun)) {
        m_vecThreads.reserve(m_pRun->arrServers.size());  // so keeping a started thread can't throw
    }
    // A way out before Finish (an exception) ends everything of the run.
    ~CProbeThreads() {
        if (!m_bFinished) Finish(true);
    }
    CProbeThreads(const CProbeThreads&) = delete;
    CProbeThreads& operator=(const CProbeThreads&) = delete;

    // A thread that can't be started is skipped: it never counts.
    void Start(int nIndex) {
        if (m_vecThreads.size() >= m_nNextSweep) CloseEnded();
        CThread thread;
        if (!thread.Start([pRun = m_pRun, nIndex] { PingXMPPSrvThread(*pRun, nIndex); })) return;
        m_vecThreads.push_back(std::move(thread));
    }

    // bCancelRequests: end the HTTP probes' requests too (they can't change the outcome
    // any more); otherwise they run on, and a late success still sets this run's claim.
    void Finish(bool bCancelRequests) {
        m_bFinished = true;
        m_pRun->EndPinging();
        if (bCancelRequests) m_pRun->httpCancel.Cancel(CRunCancel::EStage::kStop);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(LoginTimings().nProbeThreadWaitMs);
        for (CThread& thread : m_vecThreads) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (thread.Wait(static_cast<uint32_t>(std::max<int64_t>(0, left.count())))) {
                thread.Close();
            } else {
                LingerProbeThread(m_pRun, thread);
            }
        }
        m_vecThreads.clear();
    }

  private:
    // Joins the probes that have ended already. An ended thread keeps its stack until it is
    // joined, so without this a long list of candidates that fail at once (a directory answer
    // may hold any number) would hold one stack per candidate until the run ends.
    void CloseEnded() {
        std::size_t nKept = 0;
        for (std::size_t i = 0; i < m_vecThreads.size(); ++i) {
            if (m_vecThreads[i].Wait(0)) {
                m_vecThreads[i].Close();
                continue;
            }
            if (nKept != i) m_vecThreads[nKept] = std::move(m_vecThreads[i]);
            ++nKept;
        }
        m_vecThreads.erase(m_vecThreads.begin() + static_cast<std::ptrdiff_t>(nKept),
                           m_vecThreads.end());
        // Swept again once as many more have started, so sweeping costs O(1) a start on average.
        m_nNextSweep = std::max<std::size_t>(kFirstSweep, 2 * nKept);
    }

    static constexpr std::size_t kFirstSweep = 64;
    std::shared_ptr<tagProbeRun> m_pRun;
    std::vector<CThread> m_vecThreads;
    std::size_t m_nNextSweep = kFirstSweep;
    bool m_bFinished = false;
};

int SelectGuarded(const CDirectoryLists& lists, CLoginErrors& errors, CRunCancel* pCancel) {
    ReapEndedProbeThreads();
    // A copy: the lists' lock is held for nothing longer, and the run keeps what it probes.
    std::vector<std::u16string> arrServers = lists.ImServers();
    const std::size_t n = arrServers.size();
    if (n == 0) {
        BeginSelection(kKeepIndex);
        SetLoginError(errors, E_NAS_ERROR_XMPP_SRV_INVALID);
        return -1;
    }
    if (n == 1) {
        // The only candidate is the choice, reachable or not: nothing to compare it with.
        BeginSelection(0);
        PostHostEvent(108, 2, nullptr);
        return 0;
    }
    PostHostEvent(108, 1, nullptr);

    auto pRun = std::make_shared<tagProbeRun>(std::move(arrServers), BeginSelection(-1));
    // Registered first and released last: a stop also ends the joins below at once.
    CRunCancel::CRegistration cancel(pCancel, CRunCancel::EStage::kStop,
                                     [pRun] { pRun->Cancel(); });
    bool bSignalled = false;
    {
        CProbeThreads threads(pRun);
        // Starting a thread costs about as much as a loopback connect, so once the run is
        // decided (a claim, or a stop) the remaining candidates are not started: they could
        // only log, and their servers are spared a connection nobody uses.
        for (std::size_t i = 0;
             i < n && !pRun->bCancelled.load() && pRun->nClaimedIndex.load() == -1; ++i) {
            threads.Start(static_cast<int>(i));
        }
        bSignalled = pRun->g_hPingEvent.Wait(LoginTimings().nProbeRunWaitMs);
        threads.Finish(pRun->nClaimedIndex.load() != -1 || pRun->bCancelled.load());
    }
    // A stopped log-in posts no error: its stopper has told the host.
    if (pRun->bCancelled.load()) return -1;
    const int32_t nIndex = pRun->nClaimedIndex.load();
    // A claim after the time limit is ignored here, though it stays in g_nXMPPSrvIndex.
    if (!bSignalled || nIndex < 0) {
        SetLoginError(errors, E_NAS_ERROR_XMPP_SRV_INVALID);
        return -1;
    }
    LumoFunction::WriteLogFormat(AppCore(), u"Get valid xmpp server: %s", pRun->arrServers[nIndex]);
    PostHostEvent(108, 2, nullptr);
    return 0;
}

}  // namespace

int SelectXMPPSrv(const CDirectoryLists& lists, CLoginErrors& errors, CRunCancel* pCancel) {
    try {
        return SelectGuarded(lists, errors, pCancel);
    } catch (...) {
        // The run's threads have been ended and joined on the way out; no server was chosen.
        LumoFunction::WriteLog(u"SelectXMPPSrv failed.");
        SetLoginError(errors, E_NAS_ERROR_XMPP_SRV_INVALID);
        return -1;
    }
}

std::u16string GetXMPPSrv(const CDirectoryLists& lists, int nIndex) {
    return lists.ImServerAt(nIndex);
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
