// The defaults of the settings that differ by system, worded as `vanto-host check` shows them
// for a key that is not set: SystemDefaults.cpp (POSIX) and SystemDefaults_win32.cpp.
#pragma once

#include <string>

namespace vanto::hostapp {

// Where the log goes without LogFile.
std::string DefaultLogFileText();

// Where the machine's identity comes from without MachineIdFile.
std::string DefaultMachineIdText();

}  // namespace vanto::hostapp
