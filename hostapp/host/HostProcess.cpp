/*
 * The POSIX side of what the program needs from its system: signal setup, finding the plug-in, its
 * arguments and the settings variable.
 */
#include "HostProcess.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace vanto::hostapp {

#ifndef VANTO_PLUGIN_FROM_BINDIR
#define VANTO_PLUGIN_FROM_BINDIR "../lib/vantologin/libVantoLogin.so"
#endif

void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

std::string DefaultPluginPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link can't be read, the current directory stands in for the program's own.
    const std::filesystem::path dir = ec ? std::filesystem::current_path(ec) : self.parent_path();
    for (const std::filesystem::path& candidate :
         {dir / "libVantoLogin.so", dir / ".." / "lib" / "libVantoLogin.so",
          dir / VANTO_PLUGIN_FROM_BINDIR}) {
        if (std::filesystem::exists(candidate, ec)) return candidate.lexically_normal().string();
    }
    // When no candidate exists, the first one is returned anyway.
    return (dir / "libVantoLogin.so").string();
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

// The final 1 replaces a value inherited from the environment.
void SetSettingsVariable(const std::string& strPath) {
    setenv("VANTO_SETTINGS", strPath.c_str(), 1);
}

}  // namespace vanto::hostapp
