// vanto-host: the reference host program. Loads the plug-in through the reference host core and
// drives it from the command line (HostOptions.h has the command line, HostRun.h the run).
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <vanto/LumoFunction.h>
#include <vanto/Utf8Text.h>

#include "DeploymentCheck.h"
#include "HostOptions.h"
#include "HostProcess.h"
#include "HostRun.h"
#include "Password.h"
#include "Progress.h"
#include "SettingsCheck.h"
#include "SignalWatch.h"
#include "TerminalText.h"
#include "httpclient/HttpClient.h"

namespace {

using namespace vanto::hostapp;

constexpr const char* kHowToNameSettings = "--settings FILE or VANTO_SETTINGS";

// The settings file must be there and sound before anything else happens. false with the
// reason (naming the file) in *pError.
bool CheckSettings(tagHostRunConfig& config, std::string* pError) {
    if (!CheckSettingsPresent(kHowToNameSettings, pError)) return false;
    const std::string strPath = LumoFunction::SettingsFilePath();
    // The network module's own settings, which the common library does not know.
    std::string strJson;
    if (LumoFunction::GetVantoSettingJson(u"XmppAllowPlaintext", strJson) != 0) {
        if (strJson != "true" && strJson != "false") {
            *pError = strPath + ": XmppAllowPlaintext must be true or false";
            return false;
        }
        config.bAllowPlaintext = strJson == "true";
    }
    if (LumoFunction::GetVantoSettingJson(u"XmppDomain", strJson) != 0) {
        std::u16string strDomain;
        if (LumoFunction::GetVantoSetting(u"XmppDomain", strDomain) == 0 || strJson.empty() ||
            strJson[0] != '"') {
            *pError = strPath + ": XmppDomain must be a string";
            return false;
        }
        config.strXmppDomain = vanto::host::Utf8FromUtf16(strDomain);
    }
    return CheckMachineIdFile(strPath, pError);
}

// The pointer a usage error ends with: to the help of the command given, if one was.
std::string HelpPointer(const std::vector<std::string>& vecArgs) {
    for (const std::string& strArg : vecArgs) {
        for (ECommand eCommand : {ECommand::kLogin, ECommand::kProps, ECommand::kBind,
                                  ECommand::kUnbind, ECommand::kCheck}) {
            if (strArg == CommandName(eCommand)) return "see vanto-host " + strArg + " --help";
        }
    }
    return "see vanto-host --help";
}

// VANTO_HOST_RECORD_DISCONNECT_MS: how long the recording network module holds a log-out
// (0 to 60000 ms; anything else is none).
std::chrono::milliseconds RecordDisconnectHold() {
    const char* psz = std::getenv("VANTO_HOST_RECORD_DISCONNECT_MS");
    if (!psz || !*psz) return std::chrono::milliseconds(0);
    char* pEnd = nullptr;
    const long n = std::strtol(psz, &pEnd, 10);
    if (*pEnd != '\0' || n < 0 || n > 60000) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(n);
}

// The handler of the stop signals: the first asks the run to stop, a second ends at once.
template <typename FnStop>
auto SignalHandler(FnStop fnStop) {
    return [fnStop](int nSignal) {
        static std::atomic<int> s_nFirst{0};
        int nFirst = 0;
        if (!s_nFirst.compare_exchange_strong(nFirst, nSignal)) {
            // The user insists: no clean shutdown, no waiting for anything.
            std::fprintf(stderr, "vanto-host: a second signal (%d): ending at once\n", nSignal);
            std::fflush(stdout);
            std::_Exit(ExitCodeOfSignal(nFirst));
        }
        // Requests the plug-in runs on this program's main thread (bind, unbind, props, the
        // check's own) are out of reach of the log-out: they end here, with their failure.
        CHttpClient::CancelAllRequests();
        fnStop(nSignal);
    };
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a stop signal from here on waits as pending and ends the run with its exit
    // record, however early it comes (before the settings are read, at the password prompt).
    CSignalWatch::BlockStopSignals();
    std::setlocale(LC_ALL, "");
    // Output to a pipe that closed (vanto-host ... | head) must not end the program before it
    // has logged out and unloaded the plug-in: the write just fails.
    PrepareProcess();
    tagHostRunConfig config;
    std::string strError;
    const std::vector<std::string> vecArgs = ProgramArguments(argc, argv);
    const bool bParsed = ParseHostOptions(vecArgs, &config.options, &strError);
    // A usage error is answered in the form asked for, even when the rest can't be parsed.
    const bool bJson = bParsed ? config.options.bJson : WantsJson(vecArgs);
    // Lines before the run (usage and settings errors); the run's own count from its start, so
    // that time spent at the password prompt doesn't show as time of the first stage.
    CProgress early(bJson, stdout, stderr);
    // A usage or settings error: one line on standard error, or an error and an exit record.
    auto usageError = [&](const std::string& strText, bool bExitLine) {
        if (bJson) {
            early.Error(strText);
            early.Exit(kExitUsage);
        } else {
            std::fprintf(stderr, "vanto-host: %s\n", EscapeForTerminal(strText).c_str());
            if (bExitLine) early.Exit(kExitUsage);
        }
        return kExitUsage;
    };
    // A stop signal taken before the run began: said, and the exit code it gives.
    auto stoppedEarly = [&](int nSignal) {
        const int nExit = ExitCodeOfSignal(nSignal);
        early.Note(InterruptedLine(nSignal, true));
        early.Exit(nExit);
        return nExit;
    };
    if (!bParsed) return usageError(strError + " (" + HelpPointer(vecArgs) + ")", false);
    if (config.options.bHelp) {
        const std::string strHelp = HostUsage(config.options.eCommand);
        if (bJson) {
            early.Record("help", std::string(), ",\"text\":" + JsonString(strHelp));
            early.Exit(kExitDone);
        } else {
            std::fputs(strHelp.c_str(), stdout);
        }
        return kExitDone;
    }
    if (config.options.bVersion) {
        std::u16string strVersion;
        LumoFunction::GetAppVersion(strVersion);
        const std::string strVersion8 = vanto::host::Utf8FromUtf16(strVersion);
        if (bJson) {
            early.Record("version", std::string(),
                         ",\"program\":\"vanto-host\",\"version\":" + JsonString(strVersion8));
            early.Exit(kExitDone);
        } else {
            std::printf("vanto-host %s\n", strVersion8.c_str());
        }
        return kExitDone;
    }

    // Before any thread exists: the environment is read by the common library from now on.
    if (!config.options.strSettings.empty()) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(config.options.strSettings, ec);
        SetSettingsVariable(ec ? config.options.strSettings : absolute.string());
    }

    if (config.options.eCommand == ECommand::kCheck) {
        // A settings file that is missing or bad is one of the check's findings, not a reason
        // to refuse it.
        CProgress progress(bJson, stdout, stderr);
        int nExit = kExitFailed;
        std::unique_ptr<CDeploymentCheck> pCheck;
        {
            std::atomic<CDeploymentCheck*> pInterruptible{nullptr};
            // Before the check's host core starts a thread, so that every thread inherits the
            // blocked signals; the check is destroyed only once the watcher has ended.
            CSignalWatch signals(SignalHandler([&](int nSignal) {
                if (CDeploymentCheck* p = pInterruptible.load()) p->Interrupt(nSignal);
            }));
            pCheck = std::make_unique<CDeploymentCheck>(progress, config.options.strUser);
            pInterruptible.store(pCheck.get());
            if (const int nSignal = signals.Signal(); nSignal != 0) pCheck->Interrupt(nSignal);
            nExit = pCheck->Run();
        }
        pCheck.reset();
        if (const int nLate = CSignalWatch::TakePendingSignal(); nLate != 0) {
            progress.Note(InterruptedLine(nLate));
            nExit = ExitCodeOfSignal(nLate);
        }
        progress.Exit(nExit);
        return nExit;
    }

    if (const int nSignal = CSignalWatch::TakePendingSignal(); nSignal != 0)
        return stoppedEarly(nSignal);
    if (!CheckSettings(config, &strError)) return usageError(strError, true);
    for (const std::string& strWarning : SettingsWarnings(LumoFunction::SettingsFilePath()))
        early.Warning(strWarning);
    config.strPluginPath =
        config.options.strPlugin.empty() ? DefaultPluginPath() : config.options.strPlugin;
    config.recordDisconnectHold = RecordDisconnectHold();

    vanto::platform::CSecret strPassword;
    if (const int nSignal = CSignalWatch::TakePendingSignal(); nSignal != 0)
        return stoppedEarly(nSignal);
    const bool bPassword =
        ReadPassword(config.options.bPasswordStdin, "Password for " + config.options.strUser + ": ",
                     &strPassword, &strError);
    // One that came during the prompt ended it; one that came just after it still counts.
    if (const int nSignal = CSignalWatch::TakePendingSignal(); nSignal != 0)
        return stoppedEarly(nSignal);
    if (!bPassword) return usageError(strError, true);

    CProgress progress(bJson, stdout, stderr);
    int nExit = kExitFailed;
    {
        CHostRun run(config, progress);
        // Before the run starts any thread, so that all of them inherit the blocked signals.
        CSignalWatch signals(SignalHandler([&](int nSignal) { run.Interrupt(nSignal); }));
        try {
            nExit = run.Run(strPassword);
        } catch (const std::exception& e) {
            // Run's own clean-up has unloaded the plug-in while this unwound.
            progress.Error(std::string("unexpected failure: ") + e.what());
            nExit = kExitFailed;
        } catch (...) {
            progress.Error("unexpected failure");
            nExit = kExitFailed;
        }
        strPassword.Clear();
        // A signal taken after Run's last look decides the exit code all the same.
        if (const int nSignal = signals.Signal(); nSignal != 0) nExit = ExitCodeOfSignal(nSignal);
    }
    // One that came after the watcher ended is still pending (the signals stay blocked).
    if (const int nLate = CSignalWatch::TakePendingSignal(); nLate != 0) {
        progress.Note(InterruptedLine(nLate));
        nExit = ExitCodeOfSignal(nLate);
    }
    progress.Exit(nExit);
    return nExit;
}
