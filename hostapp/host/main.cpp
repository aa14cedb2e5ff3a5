// vanto-host: the reference host program. Loads the plug-in through the reference host core and
// drives it from the command line (HostOptions.h has the command line, HostRun.h the run).
#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vanto/LumoFunction.h>
#include <vanto/Utf8Text.h>

#include "HostOptions.h"
#include "HostProcess.h"
#include "HostRun.h"
#include "Password.h"
#include "Progress.h"
#include "SignalWatch.h"
#include "httpclient/HttpClient.h"

namespace {

using namespace vanto::hostapp;

// The settings that are sound JSON but can't work as meant: each gets a warning naming the
// setting and the fix. Never quotes the service key.
std::vector<std::string> SettingsWarnings(const std::string& strPath) {
    std::vector<std::string> vecWarnings;
    std::u16string strValue;
    if (LumoFunction::GetVantoSetting(u"NASAddr", strValue) != 0) {
        std::vector<std::u16string> vecEntries;
        LumoFunction::GetStringList(strValue, vecEntries, u"|");
        for (const std::u16string& strEntry16 : vecEntries) {
            const std::string strEntry = vanto::host::Utf8FromUtf16(strEntry16);
            if (strEntry.rfind("http://", 0) != 0 && strEntry.rfind("https://", 0) != 0) {
                vecWarnings.push_back(
                    strPath + ": the NASAddr entry \"" + strEntry +
                    "\" is not an http:// or https:// URL: write it as \"http://" + strEntry +
                    "\"");
            } else if (!strEntry.empty() && strEntry.back() == '/') {
                vecWarnings.push_back(strPath + ": the NASAddr entry \"" + strEntry +
                                      "\" ends in \"/\", so its request asks for \"//nas\": drop "
                                      "the trailing \"/\"");
            }
        }
        if (vecEntries.empty()) strValue.clear();
    }
    if (strValue.empty()) {
        std::u16string strHost;
        if (LumoFunction::GetVantoSetting(u"DirectoryHost", strHost) != 0 && !strHost.empty()) {
            const std::string strHost8 = vanto::host::Utf8FromUtf16(strHost);
            vecWarnings.push_back(strPath +
                                  ": no directory server is configured (no NASAddr): "
                                  "the built-in ones are asked, http://" +
                                  strHost8 + ":80 and http://" + strHost8 + ":8000");
        } else {
            vecWarnings.push_back(strPath +
                                  ": no directory server is configured (no NASAddr, "
                                  "no DirectoryHost for the built-in ones): only the cache files "
                                  "can name one");
        }
    }
    std::u16string strKey;
    if (LumoFunction::GetVantoSetting(u"ServiceKey", strKey) == 0)
        vecWarnings.push_back(strPath +
                              ": no ServiceKey: no request can be enciphered and no "
                              "answer deciphered; set the service's 16-character key");
    if (!strKey.empty()) std::fill(strKey.begin(), strKey.end(), u'\0');
    return vecWarnings;
}

// A MachineIdFile that is set must give a machine id: without one the hand-over gives up
// silently.
bool CheckMachineIdFile(const std::string& strPath, std::string* pError) {
    std::u16string strFile16;
    if (LumoFunction::GetVantoSetting(u"MachineIdFile", strFile16) == 0) return true;
    const std::string strFile = vanto::host::Utf8FromUtf16(strFile16);
    std::error_code ec;
    const char* pszWhy = nullptr;
    std::string strLine;
    if (strFile.empty()) {
        pszWhy = "is empty";
    } else if (!std::filesystem::exists(strFile, ec)) {
        pszWhy = "names a file that does not exist";
    } else if (std::filesystem::is_directory(strFile, ec)) {
        pszWhy = "names a directory";
    } else {
        std::ifstream in(strFile);
        if (!in) {
            pszWhy = "names a file that can't be read";
        } else if (!std::getline(in, strLine) ||
                   strLine.find_first_not_of(" \t\r") == std::string::npos) {
            pszWhy = "names a file whose first line is empty";
        }
    }
    if (!pszWhy) return true;
    *pError = strPath + ": MachineIdFile \"" + strFile + "\" " + pszWhy +
              " (it must hold the machine id on its first line)";
    return false;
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
    return CheckMachineIdFile(strPath, pError);
}

// The pointer a usage error ends with: to the help of the command given, if one was.
std::string HelpPointer(const std::vector<std::string>& vecArgs) {
    for (const std::string& strArg : vecArgs) {
        for (ECommand eCommand :
             {ECommand::kLogin, ECommand::kProps, ECommand::kBind, ECommand::kUnbind}) {
            if (strArg == CommandName(eCommand)) return "see vanto-host " + strArg + " --help";
        }
    }
    return "see vanto-host --help";
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // Output to a pipe that closed (vanto-host ... | head) must not end the program before it
    // has logged out and unloaded the plug-in: the write just fails.
    PrepareProcess();
    tagHostRunConfig config;
    std::string strError;
    const std::vector<std::string> vecArgs = ProgramArguments(argc, argv);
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
        std::fprintf(stderr, "vanto-host: %s (%s)\n", strError.c_str(),
                     HelpPointer(vecArgs).c_str());
        return kExitUsage;
    }
    if (config.options.bHelp) {
        std::fputs(HostUsage(config.options.eCommand).c_str(), stdout);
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
        SetSettingsVariable(ec ? config.options.strSettings : absolute.string());
    }
    if (!CheckSettings(config, &strError)) return usageError(strError);
    for (const std::string& strWarning : SettingsWarnings(LumoFunction::SettingsFilePath()))
        early.Warning(strWarning);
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
            static std::atomic<int> s_nFirst{0};
            int nFirst = 0;
            if (!s_nFirst.compare_exchange_strong(nFirst, nSignal)) {
                // The user insists: no clean shutdown, no waiting for anything.
                std::fprintf(stderr, "vanto-host: a second signal (%d): ending at once\n", nSignal);
                std::fflush(stdout);
                std::_Exit(ExitCodeOfSignal(nFirst));
            }
            // bind, unbind and props run the plug-in's own requests on this program's main
            // thread, out of reach of the log-out: they end here, with their failure.
            CHttpClient::CancelAllRequests();
            run.Interrupt(nSignal);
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
