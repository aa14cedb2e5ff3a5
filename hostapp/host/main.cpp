// vanto-host: the reference host program. Loads the plug-in through the reference host core and
// drives it from the command line (HostOptions.h has the command line, HostRun.h the run).
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "HostOptions.h"
#include "HostRun.h"
#include "Password.h"
#include "Progress.h"
#include "SignalWatch.h"
#include "Utf8Text.h"
#include "host/LumoFunction.h"

namespace {

using namespace vanto::hostapp;

#ifndef VANTO_PLUGIN_FROM_BINDIR
#define VANTO_PLUGIN_FROM_BINDIR "../lib/vantologin/libVantoLogin.so"
#endif

// The plug-in beside the program: in its own directory or in the lib/ directory beside its
// bin/ directory (the build tree), else in its private folder of an installed tree.
std::string DefaultPluginPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::current_path(ec) : self.parent_path();
    for (const std::filesystem::path& candidate :
         {dir / "libVantoLogin.so", dir / ".." / "lib" / "libVantoLogin.so",
          dir / VANTO_PLUGIN_FROM_BINDIR}) {
        if (std::filesystem::exists(candidate, ec)) return candidate.lexically_normal().string();
    }
    return (dir / "libVantoLogin.so").string();
}

// The settings file must be there and sound before anything else happens. false with the
// reason (naming the file) in *pError.
bool CheckSettings(tagHostRunConfig& config, std::string* pError) {
    const std::string strPath = LumoFunction::SettingsFilePath();
    if (strPath.empty()) {
        *pError =
            "no settings file: there is no home directory; give one with --settings FILE "
            "or VANTO_SETTINGS";
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::exists(strPath, ec)) {
        *pError = strPath +
                  ": no such settings file (give one with --settings FILE or "
                  "VANTO_SETTINGS)";
        return false;
    }
    if (std::filesystem::is_directory(strPath, ec)) {
        *pError = strPath + ": is a directory, not a settings file";
        return false;
    }
    std::string strError;
    if (LumoFunction::CheckSettingsFile(strError) == 0) {
        *pError = strError;
        return false;
    }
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
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // Output to a pipe that closed (vanto-host ... | head) must not end the program before it
    // has logged out and unloaded the plug-in: the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    tagHostRunConfig config;
    std::string strError;
    const std::vector<std::string> vecArgs(argv + 1, argv + argc);
    const bool bParsed = ParseHostOptions(vecArgs, &config.options, &strError);
    const bool bJson = bParsed && config.options.bJson;
    // Lines before the run (usage and settings errors); the run's own count from its start, so
    // that time spent at the password prompt doesn't show as time of the first stage.
    CProgress early(bJson, stdout);
    auto usageError = [&](const std::string& strText) {
        std::fprintf(stderr, "vanto-host: %s\n", strText.c_str());
        if (bJson) early.Error(strText);
        early.Exit(kExitUsage);
        return kExitUsage;
    };
    if (!bParsed) {
        std::fprintf(stderr, "vanto-host: %s\n\n%s", strError.c_str(), HostUsage().c_str());
        return kExitUsage;
    }
    if (config.options.bHelp) {
        std::fputs(HostUsage().c_str(), stdout);
        return kExitDone;
    }
    if (config.options.bVersion) {
        std::u16string strVersion;
        LumoFunction::GetAppVersion(strVersion);
        std::printf("vanto-host %s\n", vanto::host::Utf8FromUtf16(strVersion).c_str());
        return kExitDone;
    }

    // Before any thread exists: the environment is read by the common library from now on.
    if (!config.options.strSettings.empty()) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(config.options.strSettings, ec);
        setenv("VANTO_SETTINGS", (ec ? config.options.strSettings : absolute.string()).c_str(), 1);
    }
    if (!CheckSettings(config, &strError)) return usageError(strError);
    config.strPluginPath =
        config.options.strPlugin.empty() ? DefaultPluginPath() : config.options.strPlugin;

    std::string strPassword;
    if (!ReadPassword(config.options.bPasswordStdin,
                      "Password for " + config.options.strUser + ": ", &strPassword, &strError))
        return usageError(strError);

    CProgress progress(bJson, stdout);
    int nExit = kExitFailed;
    {
        CHostRun run(config, progress);
        // Before the run starts any thread, so that all of them inherit the blocked signals.
        CSignalWatch signals([&](int nSignal) {
            static std::atomic<int> s_nCount{0};
            if (s_nCount.fetch_add(1) > 0) {
                std::fprintf(stderr, "vanto-host: still shutting down cleanly (signal %d)\n",
                             nSignal);
            }
            run.Interrupt();
        });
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
        WipeSecret(strPassword);
    }
    progress.Exit(nExit);
    return nExit;
}
