/*
 * Turns the words after the program name into a filled tagHostOptions or a one-line refusal, and
 * builds the help texts. ParseHostOptions makes one pass over the words, gathers everything in a
 * local copy, then checks that the chosen command has what it needs; the caller's struct is
 * written only on success. Refusals of unknown words go through NearestWord, which offers a likely
 * spelling. The command table serves the parser, the suggestions and CommandName, while option
 * names are spelled out both in the parser and in the suggestion lists, so those two must change
 * together.
 */
#include "HostOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace vanto::hostapp {

namespace {

struct tagCommandName {
    ECommand eCommand;
    const char* pszName;
};
// kNone has no row, so CommandName gives "" for it and no typed word can select it. A new command
// needs a row here, a case in HostUsage and, if it has demands of its own, a check at the end of
// ParseHostOptions.
constexpr tagCommandName kCommands[] = {
    {ECommand::kLogin, "login"},   {ECommand::kProps, "props"}, {ECommand::kBind, "bind"},
    {ECommand::kUnbind, "unbind"}, {ECommand::kCheck, "check"},
};

// This list and the next only feed the suggestions; the parser compares against its own literals.
// A name added here but not there would be suggested and then refused. "-h" is absent because the
// parser rewrites it to "--help" first.
constexpr const char* kFlagNames[] = {"--help", "--version", "--json", "--password-stdin"};
constexpr const char* kValueNames[] = {"--settings", "--plugin", "--network", "--user",
                                       "--company",  "--param",  "--timeout"};

// "unknown ... \"x\"", with the nearest known word when there is one.
std::string Unknown(const char* pszWhat, const std::string& strWord,
                    const std::vector<std::string>& vecKnown) {
    // Empty when no known word is close, and the message then ends after the quoted word. "lgoin"
    // gives: unknown command "lgoin" (did you mean login?).
    const std::string strNearest = NearestWord(strWord, vecKnown);
    return std::string("unknown ") + pszWhat + " \"" + strWord + "\"" +
           (strNearest.empty() ? std::string() : " (did you mean " + strNearest + "?)");
}

std::vector<std::string> CommandNames() {
    std::vector<std::string> vec;
    for (const auto& entry : kCommands) vec.push_back(entry.pszName);
    return vec;
}

std::vector<std::string> OptionNames() {
    std::vector<std::string> vec(std::begin(kFlagNames), std::end(kFlagNames));
    vec.insert(vec.end(), std::begin(kValueNames), std::end(kValueNames));
    return vec;
}

// The result is false whatever the reason, so a caller can report and leave in one return
// statement. A null pError just drops the reason.
bool Fail(std::string* pError, std::string strWhy) {
    if (pError) *pError = std::move(strWhy);
    return false;
}

// Takes the whole text as a decimal integer or leaves *pnValue untouched. strtol stops at the
// first character it can't use, so "12x" leaves pEnd on the x and is refused. Leading blanks and a
// sign are accepted, as strtol accepts them.
bool ParseInt(const std::string& strText, int* pnValue) {
    // Empty text would otherwise pass as 0: strtol reports no error that can be relied on, and
    // pEnd would already stand on the terminator.
    if (strText.empty()) return false;
    // A successful strtol doesn't clear errno, so an error left by an earlier call would look like
    // an overflow here.
    errno = 0;
    char* pEnd = nullptr;
    const long nValue = std::strtol(strText.c_str(), &pEnd, 10);
    // Where long has 64 bits, 3000000000 converts without error and only the range test refuses
    // it; where long has 32 bits, strtol itself sets errno.
    if (errno != 0 || *pEnd != '\0' || nValue < INT32_MIN || nValue > INT32_MAX) return false;
    *pnValue = static_cast<int>(nValue);
    return true;
}

// The same scheme as ParseInt, for a number that may have a fraction: "1.5" passes, "1.5s"
// doesn't. The accepted range is above 0 up to and including 86400, which is one day.
bool ParseSeconds(const std::string& strText, double* pdValue) {
    if (strText.empty()) return false;
    errno = 0;
    char* pEnd = nullptr;
    const double dValue = std::strtod(strText.c_str(), &pEnd);
    // strtod also reads "inf" and "nan". NaN makes both range comparisons false and would slip
    // past them, so the isfinite test is needed besides the limits.
    if (errno != 0 || *pEnd != '\0' || !std::isfinite(dValue) || dValue <= 0 || dValue > 86400)
        return false;
    *pdValue = dValue;
    return true;
}

}  // namespace

// The pointer is to a string literal in the table, so it stays valid for the whole run and the
// caller must not free it.
const char* CommandName(ECommand eCommand) {
    for (const auto& entry : kCommands) {
        if (entry.eCommand == eCommand) return entry.pszName;
    }
    return "";
}

// Measures the distance to each known word, keeps the smallest, then decides whether it is close
// enough to offer. Two errors are accepted for "login" (2 * 2 = 4, below its 5 letters) but not
// for "bind" (4 is not below 4). An exact match also gives "", since there is nothing to correct.
std::string NearestWord(const std::string& strWord, const std::vector<std::string>& vecKnown) {
    // Edit distance (insert, delete, change, swap of neighbours), as git suggests commands.
    auto distance = [](const std::string& a, const std::string& b) {
        // d[i][j] is the cost of turning the first i letters of a into the first j letters of b.
        // The extra row and column stand for the empty prefix.
        std::vector<std::vector<std::size_t>> d(a.size() + 1,
                                                std::vector<std::size_t>(b.size() + 1));
        // Against an empty prefix the only way is to delete or insert every letter, so the borders
        // simply count up. The loops below build on them.
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t nCost = a[i - 1] == b[j - 1] ? 0 : 1;
                // The cheapest of dropping a letter of a, inserting a letter of b, or pairing the
                // two letters, which is free when they are equal.
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + nCost});
                // Counts two swapped neighbours as one error instead of two. For "lgoin" against
                // "login", the cell at i = 3, j = 3 drops from 2 to d[1][1] + 1 = 1. The tests on
                // i and j come first because the indexes are unsigned and would wrap below zero.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
        return d[a.size()][b.size()];
    };
    // A word this long can't be a typo of a short one; the bound keeps the table small.
    if (strWord.size() > 64) return std::string();
    std::string strBest;
    std::size_t nBest = 0;
    for (const std::string& strKnown : vecKnown) {
        const std::size_t n = distance(strWord, strKnown);
        // The comparison is strict, so on a tie the word listed first stays. nBest means nothing
        // until strBest is set, hence the test for empty.
        if (strBest.empty() || n < nBest) {
            strBest = strKnown;
            nBest = n;
        }
    }
    // At most two errors, and fewer than half the word: "x" is nobody's typo of "login".
    if (strBest.empty() || nBest == 0 || nBest > 2 || nBest * 2 >= strBest.size())
        return std::string();
    return strBest;
}

// Looks at the raw words because a failed parse leaves the options struct unfilled. Only the exact
// word counts: "--json=1" doesn't, while a "--json" standing as another option's value does.
bool WantsJson(const std::vector<std::string>& vecArgs) {
    return std::find(vecArgs.begin(), vecArgs.end(), "--json") != vecArgs.end();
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
// Both platform variants carry the same name, so HostUsage needs no platform branch. The network
// default stated here must agree with kDefaultNetwork in the header.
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

// The defaults 0 and 90 repeat the initial values in tagHostOptions; change them together.
constexpr const char* kLoginOptions =
    "  --user U           the account's user name\n"
    "  --param N          the login parameter handed to the network module (default 0)\n"
    "  --timeout S        give up after S seconds without an outcome (default 90)\n";

constexpr const char* kHelpVersion =
    "  -h, --help         this text (also after a command: vanto-host login --help)\n"
    "  --version          the program's version\n";

// Begins with an empty line because it is appended straight after the last option line.
constexpr const char* kTail =
    "\n"
    "The password comes from a prompt without echo, from --password-stdin, or from the\n"
    "environment variable VANTO_PASSWORD; never from the command line.\n"
    "\n"
    "Exit status:\n"
    "  0    done\n"
    "  1    the log-in or the operation failed (the reason is printed); for check: a\n"
    "       log-in would not find its way\n"
    "  2    usage or settings error\n"
    "  3    timed out\n"
    "  4    the plug-in could not be loaded (the file and the loader's reason are printed)\n"
    "  130  interrupted (SIGINT, Ctrl-C); a second Ctrl-C ends the program at once\n"
    "  143  terminated (SIGTERM); another stop signal (SIGHUP) gives 128 + its number\n";

constexpr const char* kCheckHelp =
    "Usage: vanto-host [OPTIONS] check [--user U]\n"
    "Judge the deployment without logging in, one line per item: the settings file and\n"
    "every key's value (the ServiceKey's form only), the proxy, each configured directory\n"
    "server (its answer deciphered under the ServiceKey), the user and installed cache\n"
    "files, and each XMPP server the directory lists (probed as a log-in probes them). It\n"
    "sends only what a log-in sends: /acl only for the user --user names (without one it\n"
    "is said to be skipped), /sub never. The cache files are read, never written. A\n"
    "verdict ends it.\n"
    "\n"
    "Options:\n"
    "  --settings FILE    the settings file (default: $VANTO_SETTINGS, else\n"
    "                     $XDG_CONFIG_HOME/vanto/settings.json)\n"
    "  --json             one JSON object per line instead of readable lines\n"
    "  --user U           also ask the account service (/acl) about this user\n";

// Stands in for kTail in the help of check, whose exit codes mean something else and which takes
// no password.
constexpr const char* kCheckExit =
    "\n"
    "Exit status:\n"
    "  0    a log-in would find its way: a directory server answers under the key and an\n"
    "       XMPP server it lists is reachable\n"
    "  1    it would not (the lines marked FAIL say why)\n"
    "  2    usage error\n"
    "  130  interrupted (SIGINT); 143 terminated (SIGTERM)\n";

}  // namespace

// The check and kNone cases return a complete text of their own. The others only set the usage
// line and description, then leave the switch to get the shared options and exit codes appended
// below.
std::string HostUsage(ECommand eCommand) {
    std::string strText;
    switch (eCommand) {
        // kCheckHelp already holds its own, shorter option list, so kGeneralOptions and
        // kLoginOptions must not be added to it.
        case ECommand::kCheck:
            return std::string(kCheckHelp) + kHelpVersion + kCheckExit;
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
            // The two commands share one case and differ only in wording, so a change to their
            // syntax is made once.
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
                   "  login   log in, wait until online (or an error, or --timeout), log out\n"
                   "  props   log in, then fetch and print the account's property document\n"
                   "  bind    log in, bind the account to a company (--company KEY), print the\n"
                   "          result and the new property document\n"
                   "  unbind  the same, unbinding\n"
                   "  check   judge the deployment without logging in (settings, proxy,\n"
                   "          directory servers, cache files, XMPP servers)\n"
                   "\"vanto-host COMMAND --help\" describes one.\n"
                   "\n"
                   "Options:\n" +
                   std::string(kGeneralOptions) + kLoginOptions +
                   "  --company KEY      the company key (bind and unbind)\n" + kHelpVersion +
                   kTail;
    }
    // Reached only by the commands that log in. The order matters: option lines must stay together
    // under "Options:", and kTail closes the list.
    strText += "\nOptions:\n" + std::string(kGeneralOptions) + kLoginOptions;
    if (eCommand == ECommand::kBind || eCommand == ECommand::kUnbind)
        strText += "  --company KEY      the company key\n";
    strText += kHelpVersion;
    strText += kTail;
    return strText;
}

// Stops at the first word it can't accept. When an option is repeated, the last value stands. A
// wrong word is refused even when --help is also given, because the completeness checks are all
// that --help and --version skip.
bool ParseHostOptions(const std::vector<std::string>& vecArgs, tagHostOptions* pOptions,
                      std::string* pError) {
    // Filled instead of *pOptions, so a refusal halfway leaves the caller's struct as it was.
    tagHostOptions options;
    bool bHaveCompany = false;
    bool bHaveUser = false;
    for (std::size_t i = 0; i < vecArgs.size(); ++i) {
        // Rewriting "-h" here, before the single-dash test below, is what keeps it from being
        // refused as an unknown option.
        const std::string strArg = vecArgs[i] == "-h" ? std::string("--help") : vecArgs[i];
        // Any other single-dash word is an option, not a command, so its suggestion comes from the
        // option names: "-json" is one error from "--json". A negative number such as in "--param
        // -5" never gets here, as it is consumed as a value.
        if (strArg.size() >= 2 && strArg[0] == '-' && strArg[1] != '-')
            return Fail(pError, Unknown("option", strArg, OptionNames()));
        // What is left without a leading "--" is the command, including "" and a lone "-", which
        // then fail as unknown commands.
        if (strArg.size() < 2 || strArg.compare(0, 2, "--") != 0) {
            // Only one command is allowed, even if the second word repeats the first.
            if (options.eCommand != ECommand::kNone)
                return Fail(pError, "unexpected argument \"" + strArg + "\"");
            for (const auto& entry : kCommands) {
                if (strArg == entry.pszName) options.eCommand = entry.eCommand;
            }
            if (options.eCommand == ECommand::kNone)
                return Fail(pError, Unknown("command", strArg, CommandNames()));
            continue;
        }
        std::string strName = strArg;
        std::string strValue;
        bool bInlineValue = false;
        // Splits at the first "=", so "--user=a=b" gives the user "a=b".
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
        // Tested on the name without its value, so "--password=x" is caught as well and the value
        // isn't repeated in the message.
        if (strName == "--password" || strName == "--pass" || strName == "--passwd") {
            return Fail(pError,
                        "no password on the command line (others could read it there): use "
                        "the prompt, --password-stdin or VANTO_PASSWORD");
        }
        // Must be settled before a value is fetched; otherwise a mistyped option at the end would
        // be reported as lacking a value instead of as unknown.
        const bool bKnown = strName == "--settings" || strName == "--plugin" ||
                            strName == "--network" || strName == "--user" ||
                            strName == "--company" || strName == "--param" ||
                            strName == "--timeout";
        if (!bKnown) return Fail(pError, Unknown("option", strName, OptionNames()));
        // "--user=" counts as an inline value, though an empty one: it doesn't swallow the next
        // word and is refused by the test for empty further down.
        if (!bInlineValue) {
            if (i + 1 >= vecArgs.size()) return Fail(pError, strName + " needs a value");
            // Takes the next word whatever it looks like, even one starting with a dash, and moves
            // i past it so that it isn't parsed again.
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
    // For --help and --version the options may be incomplete, so "login --help" passes without a
    // user.
    if (!options.bHelp && !options.bVersion) {
        if (options.eCommand == ECommand::kNone) return Fail(pError, "no command given");
        if (options.eCommand == ECommand::kCheck) {
            // check logs nobody in: with --user it asks /acl for that user, as a log-in does,
            // and nothing needs a company or a password.
            if (bHaveCompany)
                return Fail(pError,
                            "--company belongs to bind and unbind, not check (check logs nobody "
                            "in)");
            if (options.bPasswordStdin)
                return Fail(pError,
                            "--password-stdin belongs to the commands that log in, "
                            "not check");
            // Leaves before the checks below, which demand a user; for check the user is optional.
            if (pOptions) *pOptions = std::move(options);
            return true;
        }
        if (!bHaveUser)
            return Fail(pError, std::string(CommandName(options.eCommand)) + " needs --user");
        // One flag drives both tests: bind and unbind are refused without a company, login and
        // props with one.
        const bool bNeedsCompany =
            options.eCommand == ECommand::kBind || options.eCommand == ECommand::kUnbind;
        if (bNeedsCompany && !bHaveCompany)
            return Fail(pError, std::string(CommandName(options.eCommand)) + " needs --company");
        if (!bNeedsCompany && bHaveCompany)
            return Fail(pError, std::string("--company belongs to bind and unbind, not ") +
                                    CommandName(options.eCommand));
    }
    // A null pOptions is allowed and turns the call into a mere test of the arguments.
    if (pOptions) *pOptions = std::move(options);
    return true;
}

}  // namespace vanto::hostapp
