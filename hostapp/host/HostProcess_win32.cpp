#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <filesystem>

#include "HostProcess.h"
#include "platform/TextConv.h"

namespace vanto::hostapp {

void PrepareProcess() {
    // The host starts Winsock for the process: the plug-in's probes and libcurl rely on it.
    // Never cleaned up: the plug-in's lingering probes may still close sockets at exit.
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    // The program writes UTF-8; a console shows it as such.
    ::SetConsoleOutputCP(CP_UTF8);
}

std::string DefaultPluginPath() {
    std::wstring strExe(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, strExe.data(), static_cast<DWORD>(strExe.size()));
    strExe.resize(n < strExe.size() ? n : 0);
    const std::filesystem::path dir = strExe.empty() ? std::filesystem::current_path()
                                                     : std::filesystem::path(strExe).parent_path();
    return vanto::platform::Utf8FromUtf16((dir / L"VantoLogin.dll").u16string());
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int nArgs = 0;
    LPWSTR* ppArgs = ::CommandLineToArgvW(::GetCommandLineW(), &nArgs);
    if (!ppArgs) return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> vecArgs;
    for (int i = 1; i < nArgs; ++i) {
        vecArgs.push_back(vanto::platform::Utf8FromUtf16(std::u16string_view(
            reinterpret_cast<const char16_t*>(ppArgs[i]), ::wcslen(ppArgs[i]))));
    }
    ::LocalFree(ppArgs);
    return vecArgs;
}

void SetSettingsVariable(const std::string& strPath) {
    const std::u16string strWide = vanto::platform::Utf16FromUtf8(strPath);
    ::SetEnvironmentVariableW(L"VANTO_SETTINGS", reinterpret_cast<LPCWSTR>(strWide.c_str()));
}

}  // namespace vanto::hostapp
