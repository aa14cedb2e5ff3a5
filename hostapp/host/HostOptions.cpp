#include "HostOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace vanto::hostapp {

namespace {

struct tagCommandName {
    ECommand eCommand;
    const char* pszName;
};
constexpr tagCommandName kCommands[] = {
    {ECommand::kLogin, "login"},
    {ECommand::kProps, "props"},
    {ECommand::kBind, "bind"},
    {ECommand::kUnbind, "unbind"},
};

bool Fail(std::string* pError, std::string strWhy) {
    if (pError) *pError = std::move(strWhy);
    return false;
}

bool ParseInt(const std::string& strText, int* pnValue) {
    if (strText.empty()) return false;
    errno = 0;
    char* pEnd = nullptr;
    const long nValue = std::strtol(strText.c_str(), &pEnd, 10);
    if (errno != 0 || *pEnd != '\0' || nValue < INT32_MIN || nValue > INT32_MAX) return false;
    *pnValue = static_cast<int>(nValue);
    return true;
}

bool ParseSeconds(const std::string& strText, double* pdValue) {
    if (strText.empty()) return false;
    errno = 0;
    char* pEnd = nullptr;
    const double dValue = std::strtod(strText.c_str(), &pEnd);
    if (errno != 0 || *pEnd != '\0' || !std::isfinite(dValue) || dValue <= 0 || dValue > 86400)
        return false;
    *pdValue = dValue;
    return true;
}

}  // namespace

const char* CommandName(ECommand eCommand) {
    for (const auto& entry : kCommands) {
        if (entry.eCommand == eCommand) return entry.pszName;
    }
    return "";
}

namespace {

#ifdef _WIN32
// vanto-host.exe: the places of Windows, and the XMPP module is Linux-only.
constexpr const char* kGeneralOptions =
    "  --settings FILE    the settings file (default: %VANTO_SETTINGS%, else\n"
    "                     %APPDATA%\\Vanto\\settings.json)\n"
    "  --plugin PATH      the plug-in (default: VantoLogin.dll beside the program)\n"
    "  --network MODULE   record (default): record the calls and report the log-in done\n"
    "                     at once; xmpp: Linux-only (vanto-host on Linux logs in to the\n"
    "                     chosen XMPP server for real), refused here\n"
    "  --json             one JSON object per line instead of readable lines\n"
    "  --password-stdin   read the password from the first line of standard input\n";
#else
constexpr const char* kGeneralOptions =
    "  --settings FILE    the settings file (default: $VANTO_SETTINGS, else\n"
    "                     $XDG_CONFIG_HOME/vanto/settings.json)\n"
    "  --plugin PATH      the plug-in (default: libVantoLogin.so beside the program or in\n"
    "                     ../lib, else in the plug-in's installed private folder)\n"
    "  --network MODULE   xmpp (default): log in to the chosen XMPP server for real;\n"
    "                     record: record the calls and report the log-in done at once\n"
    "  --json             one JSON object per line instead of readable lines\n"
    "  --password-stdin   read the password from the first line of standard input\n";
#endif

constexpr const char* kLoginOptions =
    "  --user U           the account's user name\n"
    "  --param N          the login parameter handed to the network module (default 0)\n"
    "  --timeout S        give up after S seconds without an outcome (default 90)\n";

constexpr const char* kTail =
    "  --help             this text (also after a command: vanto-host login --help)\n"
    "  --version          the program's version\n"
    "\n"
    "The password comes from a prompt without echo, from --password-stdin, or from the\n"
    "environment variable VANTO_PASSWORD; never from the command line.\n"
    "\n"
    "Exit status:\n"
    "  0    done\n"
    "  1    the log-in or the operation failed (the reason is printed)\n"
    "  2    usage or settings error\n"
    "  3    timed out\n"
    "  4    the plug-in could not be loaded (the file and the loader's reason are printed)\n"
    "  130  interrupted (SIGINT, Ctrl-C); a second Ctrl-C ends the program at once\n"
    "  143  terminated (SIGTERM); another stop signal (SIGHUP) gives 128 + its number\n";

}  // namespace

std::string HostUsage(ECommand eCommand) {
    std::string strText;
    switch (eCommand) {
        case ECommand::kLogin:
            strText =
                "Usage: vanto-host [OPTIONS] login --user U [--param N] [--timeout S]\n"
                "Log in with the plug-in, wait until the network module reports online (or an\n"
                "error arrives, or S seconds pass), then log out.\n";
            break;
        case ECommand::kProps:
            strText =
                "Usage: vanto-host [OPTIONS] props --user U [--param N] [--timeout S]\n"
                "Log in, then fetch and print the account's property document.\n";
            break;
        case ECommand::kBind:
        case ECommand::kUnbind: {
            const bool bBind = eCommand == ECommand::kBind;
            strText = std::string("Usage: vanto-host [OPTIONS] ") + (bBind ? "bind" : "unbind") +
                      " --user U --company KEY [--param N] [--timeout S]\n" +
                      (bBind ? "Log in, bind the account to the company KEY, print the result "
                               "and the\nrefreshed property document (the company's limits).\n"
                             : "Log in, unbind the account from the company KEY, print the "
                               "result and the\nrefreshed property document (the account's "
                               "own limits).\n");
            break;
        }
        case ECommand::kNone:
            return "Usage: vanto-host [OPTIONS] COMMAND [COMMAND OPTIONS]\n"
                   "The reference host program: loads the VantoLogin plug-in and drives a log-in\n"
                   "from the command line.\n"
                   "\n"
                   "Commands:\n"
                   "  login  --user U [--param N] [--timeout S]  log in, wait until online, log "
                   "out\n"
                   "  props  --user U                            log in, then fetch and print the\n"
                   "                                             account's property document\n"
                   "  bind   --user U --company KEY              log in, bind the account to a\n"
                   "                                             company, print the result and "
                   "the\n"
                   "                                             new properties\n"
                   "  unbind --user U --company KEY              the same, unbinding\n"
                   "Every command takes --param and --timeout; \"vanto-host COMMAND --help\"\n"
                   "describes one.\n"
                   "\n"
                   "Options:\n" +
                   std::string(kGeneralOptions) + kLoginOptions +
                   "  --company KEY      the company key (bind and unbind)\n" + kTail;
    }
    strText += "\nOptions:\n" + std::string(kGeneralOptions) + kLoginOptions;
    if (eCommand == ECommand::kBind || eCommand == ECommand::kUnbind)
        strText += "  --company KEY      the company key\n";
    strText += kTail;
    return strText;
}

bool ParseHostOptions(const std::vector<std::string>& vecArgs, tagHostOptions* pOptions,
                      std::string* pError) {
    tagHostOptions options;
    bool bHaveCompany = false;
    bool bHaveUser = false;
    for (std::size_t i = 0; i < vecArgs.size(); ++i) {
        const std::string& strArg = vecArgs[i];
        if (strArg.size() < 2 || strArg.compare(0, 2, "--") != 0) {
            if (options.eCommand != ECommand::kNone)
                return Fail(pError, "unexpected argument \"" + strArg + "\"");
            for (const auto& entry : kCommands) {
                if (strArg == entry.pszName) options.eCommand = entry.eCommand;
            }
            if (options.eCommand == ECommand::kNone)
                return Fail(pError, "unknown command \"" + strArg + "\"");
            continue;
        }
        std::string strName = strArg;
        std::string strValue;
        bool bInlineValue = false;
        if (const std::size_t nEq = strArg.find('='); nEq != std::string::npos) {
            strName = strArg.substr(0, nEq);
            strValue = strArg.substr(nEq + 1);
            bInlineValue = true;
        }
        // Flags take no value.
        if (strName == "--help" || strName == "--version" || strName == "--json" ||
            strName == "--password-stdin") {
            if (bInlineValue) return Fail(pError, strName + " takes no value");
            if (strName == "--help") options.bHelp = true;
            if (strName == "--version") options.bVersion = true;
            if (strName == "--json") options.bJson = true;
            if (strName == "--password-stdin") options.bPasswordStdin = true;
            continue;
        }
        if (strName == "--password" || strName == "--pass" || strName == "--passwd") {
            return Fail(pError,
                        "no password on the command line (others could read it there): use "
                        "the prompt, --password-stdin or VANTO_PASSWORD");
        }
        const bool bKnown = strName == "--settings" || strName == "--plugin" ||
                            strName == "--network" || strName == "--user" ||
                            strName == "--company" || strName == "--param" ||
                            strName == "--timeout";
        if (!bKnown) return Fail(pError, "unknown option \"" + strName + "\"");
        if (!bInlineValue) {
            if (i + 1 >= vecArgs.size()) return Fail(pError, strName + " needs a value");
            strValue = vecArgs[++i];
        }
        if (strName == "--settings") {
            if (strValue.empty()) return Fail(pError, "--settings needs a file");
            options.strSettings = strValue;
        } else if (strName == "--plugin") {
            if (strValue.empty()) return Fail(pError, "--plugin needs a path");
            options.strPlugin = strValue;
        } else if (strName == "--network") {
            if (strValue == "xmpp") {
                options.eNetwork = ENetwork::kXmpp;
            } else if (strValue == "record") {
                options.eNetwork = ENetwork::kRecord;
            } else {
                return Fail(pError,
                            "--network is \"record\" or \"xmpp\", not \"" + strValue + "\"");
            }
        } else if (strName == "--user") {
            if (strValue.empty()) return Fail(pError, "--user needs a user name");
            options.strUser = strValue;
            bHaveUser = true;
        } else if (strName == "--company") {
            if (strValue.empty()) return Fail(pError, "--company needs a company key");
            options.strCompany = strValue;
            bHaveCompany = true;
        } else if (strName == "--param") {
            if (!ParseInt(strValue, &options.nParam))
                return Fail(pError, "--param needs an integer, not \"" + strValue + "\"");
        } else if (strName == "--timeout") {
            if (!ParseSeconds(strValue, &options.dTimeoutSeconds))
                return Fail(pError, "--timeout needs a number of seconds above 0, not \"" +
                                        strValue + "\"");
        }
    }
    if (!options.bHelp && !options.bVersion) {
        if (options.eCommand == ECommand::kNone) return Fail(pError, "no command given");
        if (!bHaveUser)
            return Fail(pError, std::string(CommandName(options.eCommand)) + " needs --user");
        const bool bNeedsCompany =
            options.eCommand == ECommand::kBind || options.eCommand == ECommand::kUnbind;
        if (bNeedsCompany && !bHaveCompany)
            return Fail(pError, std::string(CommandName(options.eCommand)) + " needs --company");
        if (!bNeedsCompany && bHaveCompany)
            return Fail(pError, std::string("--company belongs to bind and unbind, not ") +
                                    CommandName(options.eCommand));
    }
    if (pOptions) *pOptions = std::move(options);
    return true;
}

}  // namespace vanto::hostapp
