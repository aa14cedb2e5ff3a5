#include "HostRun.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <tuple>

#include <vanto/LumoFunction.h>
#include <vanto/ReferenceHostCore.h>
#include <vanto/Utf8Text.h>
#include <vanto/vanto_outcome.h>

#include "NetworkTap.h"
#include "Password.h"
#include "XmppNetwork.h"

namespace vanto::hostapp {

namespace {

using namespace std::chrono_literals;

// How long the log-out may take to be confirmed by event 100.
constexpr auto kLogoutWait = 5s;
// The XMPP session's own limit; a shorter --timeout takes over.
constexpr auto kXmppLoginLimit = 30s;
// The hand-over follows GetState within microseconds; this long without StartLogin means the
// plug-in gave it up (it does so silently).
constexpr auto kHandoverQuiet = 500ms;
// A stop that takes longer than this says what it waits for.
constexpr auto kStopPatience = 500ms;
// The longest a stop of the plug-in's worker waits for it.
constexpr const char* kStopLimit = "5 s";

}  // namespace

int ExitCodeOfSignal(int nSignal) { return nSignal > 0 ? 128 + nSignal : kExitInterrupted; }

std::string InterruptedLine(int nSignal, bool bBeforeRun) {
    const char* pszName = nSignal == 2    ? "SIGINT"
                          : nSignal == 15 ? "SIGTERM"
                          : nSignal == 1  ? "SIGHUP"
                                          : nullptr;
    return std::string(nSignal == 15 ? "terminated" : "interrupted") + " (" +
           (pszName ? pszName : "signal " + std::to_string(nSignal)) +
           (bBeforeRun ? "): before the log-in began, so nothing is left to stop"
                       : "): stopping; the log-out and the shutdown still run");
}

CHostRun::CHostRun(tagHostRunConfig config, CProgress& progress)
    : m_config(std::move(config)), m_progress(progress) {}

void CHostRun::Interrupt(int nSignal) {
    bool bFirst = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.bInterrupted = true;
        if (m_seen.nSignal == 0) {
            m_seen.nSignal = nSignal;
            bFirst = true;
        }
    }
    m_cv.notify_all();
    // Said here, whatever stage the run is in: a signal during the log-out or the shutdown
    // has no waiting step left to say it.
    if (bFirst) m_progress.Note(InterruptedLine(nSignal));
}

int CHostRun::ExitCode(int nExit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen.bInterrupted ? ExitCodeOfSignal(m_seen.nSignal) : nExit;
}

void CHostRun::WatchedStop(const std::string& strWhat, const std::function<void()>& fnStop) {
    std::mutex mutex;
    std::condition_variable cv;
    bool bDone = false;
    std::thread watcher([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (cv.wait_for(lock, kStopPatience, [&] { return bDone; })) return;
        const std::string strOutstanding = m_progress.Outstanding();
        m_progress.Note(strWhat + " waits for " +
                        (strOutstanding.empty() ? std::string("the log-in worker to end")
                                                : "the request to " + strOutstanding + " to end") +
                        ", at most " + kStopLimit);
    });
    try {
        fnStop();
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        bDone = true;
    }
    cv.notify_all();
    watcher.join();
}

int CHostRun::OnEvent(int nEvent, int nParam, void* /*pReserved*/) {
    try {
        if (nEvent != 100 && nEvent != 101) return 0;
        std::string strState;
        std::string strWhy;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (nEvent == 101 && nParam == 4) {
                m_seen.bOnline = true;
                strState = "online";
                strWhy = "the network module reports the log-in done (event 101/4)";
            } else if (nEvent == 101 && nParam == 6) {
                m_seen.bFailed = true;
                if (m_seen.strFailure.empty())
                    m_seen.strFailure = "the network module reports the XMPP log-in failed";
                strState = "failed";
                strWhy = "the network module reports the log-in failed (event 101/6)";
            } else if (nEvent == 100) {
                m_seen.bOffline = true;
                if (!m_seen.bOnline) {
                    m_seen.bFailed = true;
                    if (m_seen.strFailure.empty())
                        m_seen.strFailure = "the network module reports it is not logged in";
                }
                strState = "offline";
                strWhy = "the network module reports it is not logged in (event 100)";
            } else {
                return 0;
            }
            // Printed before the waiting run can see the state, so that no line the run
            // prints next (a log-out, say) comes before it.
            m_progress.State(strState, strWhy);
        }
        m_cv.notify_all();
    } catch (...) {
    }
    return 0;
}

void CHostRun::OnPosted(int nEvent, int nParam) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.bBegun = true;
        const bool bError = (nEvent == 108 && nParam > 100) || nEvent == 109;
        if (bError && !m_seen.bFailed) {
            m_seen.bFailed = true;
            m_seen.nErrorCode = nParam;
            const char* pszMeaning = ErrorMeaning(nParam);
            m_seen.strFailure = "error " + std::to_string(nParam) +
                                (*pszMeaning ? std::string(": ") + pszMeaning : std::string());
        }
    }
    m_cv.notify_all();
}

void CHostRun::OnNetCall(const std::string& strName, int nResult) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (strName == "GetState") {
            m_seen.bStateAsked = true;
            m_seen.nStateResult = nResult;
            m_seen.stateAsked = std::chrono::steady_clock::now();
        }
        if (strName != "StartLogin") return;
        m_seen.bHandedOver = true;
        m_seen.bBegun = true;
    }
    m_cv.notify_all();
}

void CHostRun::OnLogLine() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.bBegun = true;
}

CHostRun::EOutcome CHostRun::WaitForOutcome(ILumoLogin& login) {
    const auto deadline = CProgress::Clock::now() +
                          std::chrono::duration_cast<CProgress::Clock::duration>(
                              std::chrono::duration<double>(m_config.options.dTimeoutSeconds));
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Woken by every event; the short slice is for IsBusy, which no event announces:
            // a worker that ends without an error event (no directory server answered in
            // transport) only shows as "not busy" any more.
            m_cv.wait_for(lock, 50ms,
                          [&] { return m_seen.bOnline || m_seen.bFailed || m_seen.bInterrupted; });
            if (m_seen.bInterrupted) return EOutcome::kInterrupted;
            if (m_seen.bOnline) return EOutcome::kOnline;
            if (m_seen.bFailed) return EOutcome::kFailed;
        }
        if (CProgress::Clock::now() >= deadline) return EOutcome::kTimedOut;
        const bool bBusy = login.IsBusy() != 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        // A hand-over that gave up leaves the log-in busy and the plug-in silent.
        if (m_seen.bStateAsked && !m_seen.bHandedOver && !m_seen.bFailed &&
            std::chrono::steady_clock::now() - m_seen.stateAsked >= kHandoverQuiet) {
            m_seen.bFailed = true;
            m_seen.strFailure =
                m_seen.nStateResult != 0
                    ? "the hand-over to the network module gave up: the module reported state " +
                          std::to_string(m_seen.nStateResult) + " (busy) after Reset"
                    : "the hand-over to the network module gave up after Reset and GetState, "
                      "without StartLogin: likely an XMPP server entry that is empty, too long "
                      "(254 bytes at most) or holds a control character or a space, or no "
                      "machine id (/etc/machine-id, "
                      "/var/lib/dbus/machine-id or the MachineIdFile setting)";
            return EOutcome::kFailed;
        }
        if (bBusy) {
            m_seen.bBegun = true;
        } else if (m_seen.bBegun && !m_seen.bHandedOver && !m_seen.bOnline && !m_seen.bFailed) {
            int nCode = 100;
            char16_t szMessage[1024] = {};
            login.GetLoginError(&nCode, szMessage);
            m_seen.bFailed = true;
            m_seen.nErrorCode = nCode;
            m_seen.strFailure =
                nCode == 100 ? (m_progress.DirectoryAnswered()
                                    ? "no directory server gave a usable answer (the reasons are "
                                      "above), and neither cache file named one that did"
                                    : "no directory server answered, and neither cache file "
                                      "named one that did")
                             : "error " + std::to_string(nCode) + ": " + ErrorMeaning(nCode);
            return EOutcome::kFailed;
        }
    }
}

int CHostRun::RunCommand(ILumoLogin& login) {
    const ECommand eCommand = m_config.options.eCommand;
    if (eCommand == ECommand::kLogin) return kExitDone;
    if (eCommand == ECommand::kProps) {
        m_progress.Note("fetching the account's property document");
        login.FetchAuthProp();  // always 0; the document arrives through "prop_interface"
        return kExitDone;
    }
    const bool bBind = eCommand == ECommand::kBind;
    const std::u16string strKey = host::Utf16FromUtf8(m_config.options.strCompany);
    m_progress.Note(std::string(bBind ? "binding" : "unbinding") + " the account " +
                    (bBind ? "to" : "from") + " company " + m_config.options.strCompany);
    const int nResult =
        bBind ? login.BindCompany(strKey.c_str(), 0) : login.UnbindCompany(strKey.c_str(), 0);
    m_progress.Result(CommandName(eCommand), nResult);
    return nResult == 0 ? kExitDone : kExitFailed;
}

int CHostRun::Run(vanto::platform::CSecret& strPassword) {
    const tagHostOptions& options = m_config.options;
    auto pCore = std::make_unique<host::CReferenceHostCore>();
    host::CReferenceHostCore& core = *pCore;

    std::unique_ptr<host::CXmppNetwork> pXmpp;
    INetwork* pInner = &core.RecordingNetwork();
    if (options.eNetwork == ENetwork::kRecord) {
        core.RecordingNetwork().SetAfterStartLogin(host::CRecordingNetwork::EAfter::kOnline);
    } else {
        host::tagXmppOptions xmpp;
        xmpp.strDomain = m_config.strXmppDomain;
        xmpp.bAllowPlaintext = m_config.bAllowPlaintext;
        const auto timeout =
            std::chrono::milliseconds(static_cast<long long>(options.dTimeoutSeconds * 1000.0));
        xmpp.loginTimeout = std::min<std::chrono::milliseconds>(kXmppLoginLimit, timeout);
        xmpp.fnStatus = [this](const std::string& strLine) { m_progress.Network(strLine); };
        pXmpp = std::make_unique<host::CXmppNetwork>(core.EventManager(), std::move(xmpp));
        pInner = pXmpp.get();
    }
    CNetworkTap tap(*pInner, [this](const host::tagNetCall& call) {
        m_progress.Net(call);
        OnNetCall(call.strName, call.nResult);
    });
    if (options.eNetwork == ENetwork::kRecord) tap.SetDisconnectHold(m_config.recordDisconnectHold);
    core.SetNetworkModule(&tap);

    const int nPostObserver = core.AddPostObserver([this](const host::tagPostedEvent& ev) {
        m_progress.Event(ev.nEvent, ev.nParam1, ev.strParam2);
        OnPosted(ev.nEvent, ev.nParam1);
    });
    const int nPropObserver = core.Properties().AddObserver(
        [this](const std::u16string& strUser, const std::u16string& strDoc) {
            m_progress.Prop(strUser, strDoc);
        });
    const int nLogSink = LumoFunction::AddLogSink([this](std::u16string_view strLine) {
        m_progress.Log(strLine);
        OnLogLine();
    });
    // The story's lines are made from the steps' records, never read back from the log.
    const int nStepSink = VantoAddLoginStepSink(
        [](void* pUser, int nPhase, const VantoLoginOutcome* pOutcome) {
            static_cast<CProgress*>(pUser)->Step(nPhase, *pOutcome);
        },
        &m_progress);
    // After the plug-in's handler (priority 3): when the run sees "online", so has the plug-in.
    core.EventManager().AddEventHandler(10, this);

    host::CPluginLoader loader;
    // Every way out: the plug-in shut down and unloaded first, then the network module ended,
    // then the observers withdrawn, then the core.
    struct tagCleanup {
        CHostRun& run;
        host::CReferenceHostCore& core;
        host::CPluginLoader& loader;
        std::unique_ptr<host::CXmppNetwork>& pXmpp;
        int nPostObserver, nPropObserver, nLogSink, nStepSink;
        ~tagCleanup() {
            loader.Unload();
            core.SetNetworkModule(nullptr);
            pXmpp.reset();
            core.EventManager().RemoveEventHandler(&run);
            LumoFunction::RemoveLogSink(nLogSink);
            if (nStepSink > 0) VantoRemoveLoginStepSink(nStepSink);
            core.Properties().RemoveObserver(nPropObserver);
            core.RemovePostObserver(nPostObserver);
        }
    } cleanup{*this, core, loader, pXmpp, nPostObserver, nPropObserver, nLogSink, nStepSink};

    std::string strError;
    if (!loader.Load(m_config.strPluginPath, &core, &strError)) {
        m_progress.Error("the plug-in could not be loaded: " + strError);
        return kExitPluginLoad;
    }
    ILumoLogin* pLogin = host::CPluginLoader::LoginInterface(&core);
    if (!pLogin) {
        m_progress.Error("the plug-in " + m_config.strPluginPath +
                         " registered no \"login_interface\"");
        return kExitFailed;
    }

    m_progress.Note(std::string(CommandName(options.eCommand)) + ": logging in as " +
                    options.strUser + " (network module " +
                    (options.eNetwork == ENetwork::kRecord ? "record" : "xmpp") + ")");
    int nLogin = -1;
    {
        std::u16string strUser16 = host::Utf16FromUtf8(options.strUser);
        vanto::platform::CSecret16 strPassword16 =
            vanto::platform::Utf16SecretFromUtf8(strPassword.View());
        strPassword.Clear();
        nLogin = pLogin->Login(strUser16.c_str(), strPassword16.CStr(), options.nParam);
    }
    if (nLogin != 0) {
        m_progress.Error("the plug-in refused the log-in (Login answered " +
                         std::to_string(nLogin) + ")");
        return kExitFailed;
    }

    int nExit = kExitFailed;
    const EOutcome eOutcome = WaitForOutcome(*pLogin);
    bool bOnline = false;
    switch (eOutcome) {
        case EOutcome::kOnline:
            bOnline = true;
            nExit = RunCommand(*pLogin);
            break;
        case EOutcome::kFailed: {
            std::string strFailure;
            int nCode = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                strFailure = m_seen.strFailure;
                nCode = m_seen.nErrorCode;
            }
            // 100 means "nothing to report": the lookup failed in transport, and the reason
            // is that of the last request, not a code.
            std::string strUrl;
            std::string strReason;
            if (nCode == 100) {
                std::tie(strUrl, strReason) = m_progress.LastFailure();
                nCode = 0;
            }
            m_progress.Error("log-in failed: " + strFailure,
                             nCode > 0 ? std::optional<int>(nCode) : std::nullopt, strReason,
                             strUrl);
            nExit = kExitFailed;
            break;
        }
        case EOutcome::kTimedOut:
            m_progress.Error("timed out: no outcome within the --timeout of " +
                             std::to_string(static_cast<long long>(options.dTimeoutSeconds)) +
                             " s");
            nExit = kExitTimedOut;
            break;
        case EOutcome::kInterrupted:
            // Interrupt has said so.
            nExit = kExitInterrupted;
            break;
    }

    // A log-in that ended by itself needs no stop (the shutdown reaps its worker); one that
    // runs or is online is stopped or logged out here.
    if (bOnline) {
        m_progress.Note("logging out");
        int nLogout = -1;
        WatchedStop("the log-out", [&] { nLogout = pLogin->Logout(); });
        // Not cut short by an interrupt: event 100 follows the log-out at once, and saying it
        // did not come just before its own line would be wrong.
        if (nLogout == 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, kLogoutWait, [&] { return m_seen.bOffline; })) {
                lock.unlock();
                m_progress.Note("the log-out was not confirmed by event 100 in time");
            }
        }
    } else if (pLogin->IsBusy() != 0) {
        m_progress.Note("stopping the log-in");
        WatchedStop("the stop", [&] { pLogin->Logout(); });
    }
    m_progress.Note("shutting the plug-in down");
    WatchedStop("the shutdown", [&] { loader.Unload(); });
    // A signal at any stage, the log-out and the shutdown included, decides the exit code.
    return ExitCode(nExit);
}

}  // namespace vanto::hostapp
