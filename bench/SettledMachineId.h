// A machine-id file for the log-ins of a benchmark, settled as a host's /etc/machine-id is:
// the plug-in reads the resource of a file that changed in the last 2 seconds anew every time,
// so the file is written once per process and left alone for a few seconds before its first use.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace vanto::bench {

inline const std::string& SettledMachineIdFile() {
    static const vanto::test::CTempDir s_dir;
    static const std::string s_strPath = [] {
        const std::string strPath = s_dir.File("machine-id");
        std::ofstream(strPath) << "00112233445566778899aabbccddeeff\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        return strPath;
    }();
    return s_strPath;
}

}  // namespace vanto::bench
