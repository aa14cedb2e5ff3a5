// What vanto-host asks of its operating system around a run: HostProcess.cpp (POSIX) and
// HostProcess_win32.cpp (Windows).
#pragma once

#include <string>
#include <vector>

namespace vanto::hostapp {

// Before anything else. POSIX: a write to a closed pipe fails instead of ending the program.
// Windows: Winsock is started (the host's part: the plug-in never starts it) and the console
// shows the program's UTF-8 output.
void PrepareProcess();

// The plug-in beside the program: in its own directory or in the lib/ directory beside its
// bin/ directory (the build tree), else in its private folder of an installed tree (POSIX);
// VantoLogin.dll beside vanto-host.exe (Windows).
std::string DefaultPluginPath();

// The program's arguments after its name, as UTF-8. POSIX: argv as given. Windows: from the
// wide command line, since argv holds them in the ANSI code page, which loses every character
// outside it (a user name in another script).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Sets VANTO_SETTINGS for this process (a UTF-8 path). Before any thread exists.
void SetSettingsVariable(const std::string& strPath);

}  // namespace vanto::hostapp
