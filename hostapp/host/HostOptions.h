// The command line of vanto-host:
//
//   vanto-host [--settings FILE] [--plugin PATH] [--network record|xmpp] [--json]
//              [--password-stdin] COMMAND [OPTIONS]
//   login  --user U [--param N] [--timeout S]
//   props  --user U [--param N] [--timeout S]
//   bind   --user U --company KEY [--param N] [--timeout S]
//   unbind --user U --company KEY [--param N] [--timeout S]
//   check [--user U]                (judges the deployment without logging in)
//
// Options may stand before or after the command, as "--name value" or "--name=value"; "-h" is
// "--help". A mistyped command or option is refused with the nearest known one. There is
// no password option: a password on the command line would be visible to every user of the
// machine, so "--password" is refused with a pointer to the three ways that are offered.
#pragma once

#include <string>
#include <vector>

namespace vanto::hostapp {

enum class ECommand { kNone, kLogin, kProps, kBind, kUnbind, kCheck };
enum class ENetwork { kXmpp, kRecord };

// The XMPP module is Linux-only: vanto-host.exe logs in with the recording one unless told.
#ifdef _WIN32
inline constexpr ENetwork kDefaultNetwork = ENetwork::kRecord;
#else
inline constexpr ENetwork kDefaultNetwork = ENetwork::kXmpp;
#endif

struct tagHostOptions {
    bool bHelp = false;
    bool bVersion = false;
    std::string strSettings;  // empty: $VANTO_SETTINGS or the XDG place
    std::string strPlugin;    // empty: the libVantoLogin.so beside the program
    ENetwork eNetwork = kDefaultNetwork;
    bool bJson = false;
    bool bPasswordStdin = false;
    ECommand eCommand = ECommand::kNone;
    std::string strUser;
    std::string strCompany;
    int nParam = 0;
    double dTimeoutSeconds = 90.0;
};

// Parses the arguments after the program name. true with the options filled (for --help or
// --version the rest need not be complete); false with a one-line reason in *pError.
[[nodiscard]] bool ParseHostOptions(const std::vector<std::string>& vecArgs,
                                    tagHostOptions* pOptions, std::string* pError);

// The help text of the program (kNone) or of one command, ending in a line end: a usage line,
// a description, the options, the exit codes (the form help2man reads).
std::string HostUsage(ECommand eCommand = ECommand::kNone);

// "login", "props", "bind", "unbind", "check".
const char* CommandName(ECommand eCommand);

// The known word nearest to strWord (a few typing errors away at most), or "" when none is.
std::string NearestWord(const std::string& strWord, const std::vector<std::string>& vecKnown);

// true when vecArgs asks for JSON output (--json stands among them), parsed or not: a usage
// error is answered in the form the caller asked for.
bool WantsJson(const std::vector<std::string>& vecArgs);

}  // namespace vanto::hostapp
