// own-core-host: a host with a core of its own (COwnCore) that loads the plug-in, logs in
// once, follows the log-in to its end whatever the ending (CLoginEnding), logs out and
// unloads. It links only the common support library (VantoLogin::Common: libVantoCommon.so,
// VantoCommon.dll), for the log's sink: the log is where the plug-in writes its reasons.
//
//   VANTO_PASSWORD=... own-core-host PLUGIN USER
//
// It builds for Linux and for Windows; what differs (loading the plug-in, starting Winsock,
// the command line's text) is in one section below. The settings (directory servers, service
// key, ...) come from the settings file that the plug-in reads itself: $VANTO_SETTINGS, else
// $XDG_CONFIG_HOME/vanto/settings.json (Windows: %APPDATA%\Vanto\settings.json).
// Exit status: 0 online (then logged out), 1 the log-in did not get online, 2 usage error,
// 3 Winsock could not be started, 4 the plug-in could not be loaded.
#ifdef _WIN32
#define NOMINMAX
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#else
#include <dlfcn.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <vanto/ILumoLogin.h>
#include <vanto/LumoFunction.h>

#include "LoginEnding.h"
#include "OwnCore.h"

namespace {

// UTF-8 (the command line) to UTF-16 (the plug-in's text) and back; invalid bytes become
// U+FFFD.
std::u16string Utf16(std::string_view str) {
    std::u16string out;
    for (std::size_t i = 0; i < str.size();) {
        const unsigned char c = static_cast<unsigned char>(str[i]);
        const std::size_t nLen = c < 0x80         ? 1
                                 : (c >> 5) == 6  ? 2
                                 : (c >> 4) == 14 ? 3
                                 : (c >> 3) == 30 ? 4
                                                  : 0;
        char32_t cp = nLen == 1 ? c : nLen == 2 ? (c & 0x1F) : nLen == 3 ? (c & 0x0F) : (c & 0x07);
        bool bValid = nLen > 0 && i + nLen <= str.size();
        for (std::size_t k = 1; bValid && k < nLen; ++k) {
            const unsigned char cc = static_cast<unsigned char>(str[i + k]);
            bValid = (cc >> 6) == 2;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!bValid || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += nLen;
    }
    return out;
}

std::string Utf8(std::u16string_view str) {
    std::string out;
    for (std::size_t i = 0; i < str.size(); ++i) {
        char32_t cp = str[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < str.size() && str[i + 1] >= 0xDC00 &&
            str[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (str[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// ---- What differs between Windows and Linux. The rest of the host speaks UTF-8 and sees
// the plug-in as a handle with two entry points.
#ifdef _WIN32
using PluginHandle = HMODULE;

// Winsock is the host's: the plug-in's probes need it started before the first log-in, and
// use it until the plug-in is unloaded.
bool StartSockets() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
void StopSockets() { ::WSACleanup(); }

// The plug-in's DLLs (VantoCommon.dll, HttpClient.dll, libcurl.dll, ...) are found on the DLL
// search path, as this program's own VantoCommon.dll is: the package's bin/ beside the .exe or
// on PATH.
PluginHandle OpenPlugin(const std::string& strPath, std::string* pstrError) {
    const std::u16string strWide = Utf16(strPath);
    const HMODULE hPlugin = ::LoadLibraryW(reinterpret_cast<const wchar_t*>(strWide.c_str()));
    if (!hPlugin) *pstrError = "LoadLibraryW failed with error " + std::to_string(::GetLastError());
    return hPlugin;
}
template <typename TFunction>
TFunction PluginEntry(PluginHandle hPlugin, const char* pszName) {
    // Through void (*)(), which converts to any function type without a warning.
    return reinterpret_cast<TFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(hPlugin, pszName)));
}
void ClosePlugin(PluginHandle hPlugin) { ::FreeLibrary(hPlugin); }

// main's argv and getenv give ANSI text, which loses what the code page lacks: the wide
// forms, in UTF-8.
std::vector<std::string> Arguments(int, char**) {
    int nArgs = 0;
    wchar_t** ppszArgs = ::CommandLineToArgvW(::GetCommandLineW(), &nArgs);
    std::vector<std::string> vecArgs;
    for (int i = 0; ppszArgs && i < nArgs; ++i)
        vecArgs.push_back(Utf8(reinterpret_cast<const char16_t*>(ppszArgs[i])));
    ::LocalFree(ppszArgs);
    return vecArgs;
}
std::string Environment(const char* pszName) {
    const std::wstring strName(pszName, pszName + std::strlen(pszName));  // an ASCII name
    const wchar_t* pszValue = ::_wgetenv(strName.c_str());
    return pszValue ? Utf8(reinterpret_cast<const char16_t*>(pszValue)) : std::string();
}
#else
using PluginHandle = void*;

// The sockets need no start-up.
bool StartSockets() { return true; }
void StopSockets() {}

PluginHandle OpenPlugin(const std::string& strPath, std::string* pstrError) {
    void* hPlugin = ::dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!hPlugin) *pstrError = ::dlerror();
    return hPlugin;
}
template <typename TFunction>
TFunction PluginEntry(PluginHandle hPlugin, const char* pszName) {
    return reinterpret_cast<TFunction>(::dlsym(hPlugin, pszName));
}
void ClosePlugin(PluginHandle hPlugin) { ::dlclose(hPlugin); }

// The command line and the environment are UTF-8 already.
std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}
std::string Environment(const char* pszName) {
    const char* pszValue = std::getenv(pszName);
    return pszValue ? std::string(pszValue) : std::string();
}
#endif
// ---- End of what differs.

// The log lines written while the host runs; a sink must not write to the log itself.
class CLogLines {
  public:
    void Add(std::u16string_view strLine) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecLines.push_back(Utf8(strLine));
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecLines;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_vecLines;
};

const char* EndingText(CLoginEnding::EEnding eEnding) {
    switch (eEnding) {
        case CLoginEnding::EEnding::kOnline:
            return "online";
        case CLoginEnding::EEnding::kNetworkFailed:
            return "the network module's log-in failed";
        case CLoginEnding::EEnding::kErrorEvent:
            return "an error event";
        case CLoginEnding::EEnding::kSilent:
            return "ended without an event";
        case CLoginEnding::EEnding::kStopped:
            return "stopped";
        case CLoginEnding::EEnding::kHandoverGaveUp:
            return "the hand-over to the network module gave up";
        case CLoginEnding::EEnding::kTimedOut:
            return "timed out";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> vecArgs = Arguments(argc, argv);
    const std::string strPassword = Environment("VANTO_PASSWORD");
    if (vecArgs.size() != 3 || strPassword.empty()) {
        std::fprintf(stderr, "usage: VANTO_PASSWORD=... own-core-host PLUGIN USER\n");
        return 2;
    }
    // Winsock before the plug-in is loaded, and up until it has been unloaded.
    if (!StartSockets()) {
        std::fprintf(stderr, "own-core-host: Winsock could not be started\n");
        return 3;
    }

    COwnCore core;
    CLoginEnding ending;
    CLogLines log;
    core.onPosted = [&](int nEvent, int nParam1, const char16_t* pszText) {
        ending.OnPosted(nEvent, nParam1);
        std::printf("event %d with %d%s%s\n", nEvent, nParam1, pszText ? ", text " : "",
                    pszText ? ("\"" + Utf8(pszText) + "\"").c_str() : "");
    };
    core.onNetworkCall = [&](const char* pszCall) {
        ending.OnNetworkCall(std::strcmp(pszCall, "GetState") == 0,
                             std::strcmp(pszCall, "StartLogin") == 0);
        std::printf("network module: %s\n", pszCall);
    };
    // After the plug-in's handler (priority 3): the plug-in has taken an event in when the
    // recipe sees it.
    core.AddEventHandler(10, ending.Handler());
    const int nSink = LumoFunction::AddLogSink([&](std::u16string_view strLine) {
        ending.OnLogLine();
        log.Add(strLine);
    });

    int nExit = 1;
    std::string strError = "no Dll_Startup or Dll_Shutdown";
    const PluginHandle hPlugin = OpenPlugin(vecArgs[1], &strError);
    auto pfnStartup =
        hPlugin ? PluginEntry<int (*)(IAPP_interface::IAppCore*)>(hPlugin, "Dll_Startup") : nullptr;
    auto pfnShutdown = hPlugin ? PluginEntry<int (*)()>(hPlugin, "Dll_Shutdown") : nullptr;
    if (!pfnStartup || !pfnShutdown) {
        std::fprintf(stderr, "own-core-host: cannot load %s: %s\n", vecArgs[1].c_str(),
                     strError.c_str());
        if (hPlugin) ClosePlugin(hPlugin);
        nExit = 4;
    } else {
        pfnStartup(static_cast<IAPP_interface::IAppCore*>(&core));
        void* p = nullptr;
        ILumoLogin* pLogin = core.GetInterface(u"login_interface", &p) == 0
                                 ? static_cast<ILumoLogin*>(p)  // registered as ILumoLogin*
                                 : nullptr;
        const std::u16string strUser = Utf16(vecArgs[2]);
        const std::u16string strPassword16 = Utf16(strPassword);
        ending.Arm();
        if (!pLogin || pLogin->Login(strUser.c_str(), strPassword16.c_str(), 0) != 0) {
            std::fprintf(stderr, "own-core-host: the log-in did not start\n");
        } else {
            const CLoginEnding::tagEnding result = ending.Wait(*pLogin, std::chrono::seconds(90));
            if (result.eEnding == CLoginEnding::EEnding::kOnline) {
                char16_t szUrl[1024] = {};
                pLogin->GetServiceUrl(szUrl);
                std::printf("own-core-host: online; service %s; properties %s\n",
                            Utf8(szUrl).c_str(), Utf8(core.Document(strUser)).c_str());
                nExit = 0;
            } else {
                std::fprintf(stderr, "own-core-host: not online: %s (code %d); the log says:\n",
                             EndingText(result.eEnding), result.nCode);
                for (const std::string& strLine : log.Lines())
                    std::fprintf(stderr, "  %s\n", strLine.c_str());
            }
            // Ends the session, stops a log-in still running, and frees a hand-over that gave
            // up (it stays busy until then). After the other endings there is nothing to end:
            // a Logout would only reap the ended worker and post 108 with 3 all the same.
            if (result.eEnding == CLoginEnding::EEnding::kOnline ||
                result.eEnding == CLoginEnding::EEnding::kHandoverGaveUp ||
                result.eEnding == CLoginEnding::EEnding::kTimedOut) {
                pLogin->Logout();
            }
        }
        // Nothing of the plug-in runs once Dll_Shutdown has returned; then it can be unloaded.
        pfnShutdown();
        ClosePlugin(hPlugin);
    }
    core.RemoveEventHandler(ending.Handler());
    LumoFunction::RemoveLogSink(nSink);
    core.Stop();
    StopSockets();
    return nExit;
}
