// own-core-host: a host with a core of its own (COwnCore) that loads the plug-in, logs in
// once, follows the log-in to its end whatever the ending (CLoginEnding), logs out and
// unloads. It links only libVantoCommon (VantoLogin::Common), for the log's sink: the log is
// where the plug-in writes its reasons.
//
//   VANTO_PASSWORD=... own-core-host PLUGIN USER
//
// The settings (directory servers, service key, ...) come from the settings file that the
// plug-in reads itself: $VANTO_SETTINGS, else $XDG_CONFIG_HOME/vanto/settings.json.
// Exit status: 0 online (then logged out), 1 the log-in did not get online, 2 usage error,
// 4 the plug-in could not be loaded.
#include <dlfcn.h>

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
    const char* pszPassword = std::getenv("VANTO_PASSWORD");
    if (argc != 3 || !pszPassword || !*pszPassword) {
        std::fprintf(stderr, "usage: VANTO_PASSWORD=... own-core-host PLUGIN USER\n");
        return 2;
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
    void* hPlugin = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto pfnStartup =
        hPlugin
            ? reinterpret_cast<int (*)(IAPP_interface::IAppCore*)>(::dlsym(hPlugin, "Dll_Startup"))
            : nullptr;
    auto pfnShutdown =
        hPlugin ? reinterpret_cast<int (*)()>(::dlsym(hPlugin, "Dll_Shutdown")) : nullptr;
    if (!pfnStartup || !pfnShutdown) {
        std::fprintf(stderr, "own-core-host: cannot load %s: %s\n", argv[1],
                     hPlugin ? "no Dll_Startup or Dll_Shutdown" : ::dlerror());
        if (hPlugin) ::dlclose(hPlugin);
        nExit = 4;
    } else {
        pfnStartup(static_cast<IAPP_interface::IAppCore*>(&core));
        void* p = nullptr;
        ILumoLogin* pLogin = core.GetInterface(u"login_interface", &p) == 0
                                 ? static_cast<ILumoLogin*>(p)  // registered as ILumoLogin*
                                 : nullptr;
        const std::u16string strUser = Utf16(argv[2]);
        const std::u16string strPassword = Utf16(pszPassword);
        ending.Arm();
        if (!pLogin || pLogin->Login(strUser.c_str(), strPassword.c_str(), 0) != 0) {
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
        ::dlclose(hPlugin);
    }
    core.RemoveEventHandler(ending.Handler());
    LumoFunction::RemoveLogSink(nSink);
    core.Stop();
    return nExit;
}
