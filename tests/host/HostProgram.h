// vanto-host run as a child process, its two streams kept apart, and the directory answers
// the host tests serve it.
#pragma once

#include <json/json.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ProxyServers.h"
#include "TestSupport.h"

namespace vanto::test {

struct tagHostProgramRun {
    std::optional<int> nExit;
    std::vector<std::string> lines;  // standard output
    std::vector<std::string> err;    // standard error
};

// Runs vanto-host with vecArgs and vecEnv, standard error through strErrFile; onLine sees each
// output line as it arrives (it may signal the child). Bounded at 60 s.
inline tagHostProgramRun RunHostProgram(
    const std::vector<std::string>& vecArgs, const std::string& strErrFile,
    const std::vector<std::string>& vecEnv = {},
    const std::function<void(const std::string&, CChildProcess&)>& onLine = nullptr) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>\"" + strErrFile + "\"",
                                     std::string(VANTO_BIN_DIR) + "/vanto-host"};
    argv.insert(argv.end(), vecArgs.begin(), vecArgs.end());
    CChildProcess child(argv, true, vecEnv);
    tagHostProgramRun run;
    if (!child.Started()) {
        ADD_FAILURE() << child.Error();
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto line = child.ReadLine(200ms)) {
            run.lines.push_back(*line);
            if (onLine) onLine(*line, child);
            continue;
        }
        if (!child.Running()) break;
    }
    while (auto line = child.ReadLine(100ms)) run.lines.push_back(*line);
    run.nExit = child.Wait(10s);
    std::istringstream err(ReadFile(strErrFile));
    for (std::string line; std::getline(err, line);) run.err.push_back(line);
    return run;
}

// A directory answer with these entries.
inline Json::Value DirectoryAnswer(const std::vector<std::string>& vecIm,
                                   const std::vector<std::string>& vecApi,
                                   const std::vector<std::string>& vecP2p) {
    Json::Value directory(Json::objectValue);
    for (const auto& [pszName, pList] :
         {std::pair{"im", &vecIm}, std::pair{"api", &vecApi}, std::pair{"p2p", &vecP2p}}) {
        Json::Value& list = directory[pszName] = Json::Value(Json::arrayValue);
        for (const std::string& s : *pList) list.append(s);
    }
    return directory;
}

// The settings' "Proxy" object for a test proxy on 127.0.0.1; credentials when strUser is set.
inline Json::Value ProxySetting(const CTestProxy& proxy, const std::string& strUser = "",
                                const std::string& strPassword = "") {
    Json::Value setting(Json::objectValue);
    setting["type"] = proxy.HostType();
    setting["host"] = "127.0.0.1";
    setting["port"] = proxy.Port();
    if (!strUser.empty()) {
        setting["auth"] = 1;
        setting["user"] = strUser;
        setting["password"] = strPassword;
    }
    return setting;
}

}  // namespace vanto::test
