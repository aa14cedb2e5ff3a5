// One run of vanto-host: the reference host core with the chosen network module, the plug-in
// loaded into it, a log-in, the command's operation, the log-out, and the plug-in shut down and
// unloaded again, on every way out.
//
// Threads: Run on the main thread; Interrupt from any thread (the signal watcher), once or
// more. Everything Run starts has ended when it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <vanto/IAppCore.h>
#include <vanto/ILumoLogin.h>

#include "HostOptions.h"
#include "Progress.h"
#include "platform/Secret.h"

namespace vanto::hostapp {

struct tagHostRunConfig {
    tagHostOptions options;
    std::string strPluginPath;     // resolved
    std::string strXmppDomain;     // "XmppDomain"; empty: the chosen server's host
    bool bAllowPlaintext = false;  // "XmppAllowPlaintext"
    // --network record only: how long its Disconnect holds the log-out (for tests of a signal
    // that arrives during it); from VANTO_HOST_RECORD_DISCONNECT_MS.
    std::chrono::milliseconds recordDisconnectHold{0};
};

// Exit codes, as the command line documents them.
enum EExitCode : int {
    kExitDone = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitTimedOut = 3,
    kExitPluginLoad = 4,
    kExitInterrupted = 130,  // SIGINT; other signals end with 128 + their number
    kExitTerminated = 143,   // SIGTERM
};

// The exit code of a run stopped by the signal nSignal.
int ExitCodeOfSignal(int nSignal);
// The line that says a signal came: "interrupted (SIGINT): stopping; ...", or, bBeforeRun,
// that it came before there was anything to stop.
std::string InterruptedLine(int nSignal, bool bBeforeRun = false);

class CHostRun final : private IAPP_interface::IEventHandler {
  public:
    CHostRun(tagHostRunConfig config, CProgress& progress);
    CHostRun(const CHostRun&) = delete;
    CHostRun& operator=(const CHostRun&) = delete;

    // Runs the command and returns its exit code. The password is wiped from strPassword once
    // the plug-in has its copy.
    int Run(vanto::platform::CSecret& strPassword);
    // Asks a running Run to stop as soon as it can: it logs out and unloads, then returns
    // ExitCodeOfSignal(nSignal).
    void Interrupt(int nSignal = 2);

  private:
    // What the run has seen so far, written by the observers on the plug-in's, the core's and
    // the network module's threads, read by Run. Guarded by m_mutex.
    struct tagSeen {
        bool bBegun = false;       // the log-in worker has shown signs of life
        bool bHandedOver = false;  // StartLogin reached the network module
        bool bOnline = false;      // 101 with 4
        bool bOffline = false;     // 100 (after online: logged out)
        bool bFailed = false;      // an error event, 101 with 6, or 100 before online
        int nErrorCode = 0;        // the error event's code, 0 for none
        std::string strFailure;    // what failed, readable
        bool bInterrupted = false;
        int nSignal = 0;
        // The hand-over: GetState seen (with its result), and when.
        bool bStateAsked = false;
        int nStateResult = 0;
        std::chrono::steady_clock::time_point stateAsked;
    };
    enum class EOutcome { kOnline, kFailed, kTimedOut, kInterrupted };

    // The network module's events 100 and 101, delivered by the core's event manager after the
    // plug-in's own handler has seen them.
    int OnEvent(int nEvent, int nParam, void* pReserved) override;
    void OnPosted(int nEvent, int nParam);
    void OnNetCall(const std::string& strName, int nResult);
    // Runs fnStop; when it takes longer than half a second, says what it is waiting for.
    void WatchedStop(const std::string& strWhat, const std::function<void()>& fnStop);
    void OnLogLine();
    // nExit, or the exit code of the signal when one came.
    int ExitCode(int nExit);

    EOutcome WaitForOutcome(ILumoLogin& login);
    int RunCommand(ILumoLogin& login);

    const tagHostRunConfig m_config;
    CProgress& m_progress;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    tagSeen m_seen;
};

}  // namespace vanto::hostapp
