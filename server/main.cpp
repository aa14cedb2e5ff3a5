// vanto-service: the reference directory and account service as a program.
//
// Standard output carries only the addresses it listens on, each line flushed at once so
// that a parent process can read the port; everything else (request lines, errors) goes to
// standard error. Exit codes: 0 after SIGINT/SIGTERM, 1 when it cannot start serving, 2 for a
// usage or config error or an address it cannot listen on (a port in use, above all).
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ReferenceService.h"
#include "ServiceConfig.h"
#include "platform/File.h"

namespace {

constexpr const char* kUsage =
    "Usage: vanto-service --config FILE [--listen HOST:PORT] [--allow-remote]\n"
    "The reference directory and account service of VantoLogin: answers /nas, /acl and /sub\n"
    "with enciphered JSON, for tests, demos and as a model for operators.\n"
    "\n"
    "Options:\n"
    "  --config FILE       the service's JSON config (service_key, directory, xmpp_listen,\n"
    "                      accounts, companies, faults); keep it at mode 600, it holds the\n"
    "                      service key\n"
    "  --listen HOST:PORT  where to answer HTTP (default 127.0.0.1:0; port 0 picks a free\n"
    "                      one); a port in use is refused\n"
    "  --allow-remote      permit addresses other than loopback (127.0.0.0/8, ::1)\n"
    "  -h, --help          this text\n"
    "  --version           the program's version\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGINT or SIGTERM\n"
    "  1  the service could not start serving\n"
    "  2  usage or config error, or an address it cannot listen on (a port in use)\n";

// Far above any config a test, a demo or an operator's model needs.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

int Usage(const std::string& strWhy) {
    std::fprintf(stderr, "vanto-service: %s (see vanto-service --help)\n", strWhy.c_str());
    return 2;
}

bool ReadConfig(const std::string& strPath, Json::Value* pConfig, std::string* pError) {
    // Bounded and only a regular file: "/dev/zero" or a FIFO without a writer given as the
    // config is refused at once instead of read for ever or waited on.
    std::string strText;
    errno = 0;
    switch (vanto::platform::ReadWholeFile(strPath, kMaxConfigBytes, strText)) {
        case vanto::platform::EReadResult::kOk:
            break;
        case vanto::platform::EReadResult::kNotAFile: {
            struct stat info {};
            *pError = stat(strPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
                          ? "is a directory"
                          : "is not a regular file (a FIFO or a device)";
            return false;
        }
        case vanto::platform::EReadResult::kTooLarge:
            *pError = "is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
            return false;
        case vanto::platform::EReadResult::kMissing:
        case vanto::platform::EReadResult::kError:
            *pError = errno != 0 ? std::strerror(errno) : "cannot be read";
            return false;
    }
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["failIfExtra"] = true;
        std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
        std::string strErrors;
        if (!pReader->parse(strText.data(), strText.data() + strText.size(), pConfig, &strErrors)) {
            *pError = vanto::service::DescribeJsonErrors(strErrors);
            return false;
        }
    } catch (const std::exception& e) {
        *pError = std::string("not valid JSON: ") + e.what();
        return false;
    }
    return vanto::service::CReferenceService::ValidateConfig(*pConfig, pError);
}

// The service key is a secret: a config that holds it and that others can read is said, with
// the fix (docs/operating.md asks for mode 600).
void WarnIfReadableByOthers(const std::string& strPath, const Json::Value& config) {
    struct stat info {};
    if (!config.isMember("service_key") || stat(strPath.c_str(), &info) != 0) return;
    const unsigned nMode = static_cast<unsigned>(info.st_mode) & 0777u;
    if ((nMode & 077u) == 0) return;
    std::fprintf(stderr,
                 "vanto-service: warning: %s holds the service key and can be read by %s (mode "
                 "%04o): chmod 600 %s\n",
                 strPath.c_str(),
                 (nMode & 044u) == 044u ? "group and others"
                 : (nMode & 040u)       ? "its group"
                                        : "others",
                 nMode, strPath.c_str());
}

std::string HostForUrl(const std::string& strHost) {
    return strHost.find(':') != std::string::npos ? "[" + strHost + "]" : strHost;
}

}  // namespace

int main(int argc, char** argv) {
    std::string strConfigPath;
    std::string strListen = "127.0.0.1:0";
    bool bAllowRemote = false;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--help" || strArg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (strArg == "--version") {
            std::printf("vanto-service %s\n", VANTO_VERSION);
            return 0;
        } else if (strArg == "--allow-remote") {
            bAllowRemote = true;
        } else if ((strArg == "--config" || strArg == "--listen") && i + 1 < argc) {
            (strArg == "--config" ? strConfigPath : strListen) = argv[++i];
        } else {
            return Usage("unknown or incomplete argument \"" + strArg + "\"");
        }
    }
    if (strConfigPath.empty()) return Usage("--config FILE is required");

    std::string strHost;
    int nPort = 0;
    std::string strError;
    if (!vanto::service::ParseHostPort(strListen, &strHost, &nPort, &strError))
        return Usage("--listen " + strError);
    if (!bAllowRemote && !vanto::service::IsLoopbackHost(strHost))
        return Usage("--listen " + strListen +
                     " is not a loopback address; add --allow-remote to permit it");

    Json::Value config;
    if (!ReadConfig(strConfigPath, &config, &strError)) {
        std::fprintf(stderr, "vanto-service: %s: %s\n", strConfigPath.c_str(), strError.c_str());
        return 2;
    }
    WarnIfReadableByOthers(strConfigPath, config);

    // Signals are taken by sigwait below; blocked before any thread starts, so every thread
    // inherits the mask and none of them is interrupted by one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vanto::service::CReferenceService service(config);
    service.SetAllowRemote(bAllowRemote);
    service.SetRequestLog([](const std::string& strLine) {
        std::fprintf(stderr, "vanto-service: %s\n", strLine.c_str());
    });
    if (!service.Start(strHost, nPort, &strError)) {
        std::fprintf(stderr, "vanto-service: %s\n", strError.c_str());
        // A port in use, the HTTP one or an XMPP listener's, is an address it can't listen on.
        const bool bAddress = strError.rfind("cannot listen on ", 0) == 0 ||
                              strError.find("already in use") != std::string::npos;
        return bAddress ? 2 : 1;
    }
    std::printf("listening on http://%s:%d\n", HostForUrl(strHost).c_str(), service.Port());
    std::fflush(stdout);
    std::string strXmppHost;
    int nIgnored = 0;
    const auto arrPorts = service.XmppPorts();
    const Json::Value& listen = config["xmpp_listen"];
    for (std::size_t i = 0; i < arrPorts.size(); ++i) {
        vanto::service::ParseHostPort(listen[static_cast<Json::ArrayIndex>(i)].asString(),
                                      &strXmppHost, &nIgnored, nullptr);
        std::printf("xmpp listening on %s:%d\n", HostForUrl(strXmppHost).c_str(), arrPorts[i]);
        std::fflush(stdout);
    }

    int nSignal = 0;
    while (sigwait(&signals, &nSignal) != 0) {
    }
    std::fprintf(stderr, "vanto-service: %s, stopping\n", nSignal == SIGINT ? "SIGINT" : "SIGTERM");
    service.Stop();
    return 0;
}
