// A tiny host: loads the installed plug-in through the installed reference host core, logs in
// once (the recording network module reports the XMPP log-in done), prints what it saw, logs
// out and unloads. The settings come from $VANTO_SETTINGS, the password from $VANTO_PASSWORD.
//
//   tinyhost USER     exit 0 once online, 1 otherwise
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <vanto/ILumoLogin.h>
#include <vanto/ReferenceHostCore.h>

namespace {

// Sees the network module's outcome after the plug-in has (priority 10 comes after its 3).
class COutcome final : public IAPP_interface::IEventHandler {
  public:
    int OnEvent(int nEvent, int nParam, void*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (nEvent == 101) m_nOutcome = nParam;
        m_cv.notify_all();
        return 0;
    }
    int Wait(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, timeout, [&] { return m_nOutcome != 0; });
        return m_nOutcome;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nOutcome = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* pszPassword = std::getenv("VANTO_PASSWORD");
    if (argc != 2 || !pszPassword) {
        std::fprintf(stderr, "usage: VANTO_PASSWORD=... tinyhost USER\n");
        return 2;
    }
    vanto::host::CReferenceHostCore core;
    core.RecordingNetwork().SetAfterStartLogin(vanto::host::CRecordingNetwork::EAfter::kOnline);
    COutcome outcome;
    core.EventManager().AddEventHandler(10, &outcome);

    int nExit = 1;
    {
        vanto::host::CPluginLoader loader;
        std::string strError;
        if (!loader.Load(VANTO_PLUGIN_FILE, &core, &strError)) {
            std::fprintf(stderr, "tinyhost: %s\n", strError.c_str());
            core.EventManager().RemoveEventHandler(&outcome);
            return 1;
        }
        ILumoLogin* pLogin = vanto::host::CPluginLoader::LoginInterface(&core);
        const std::u16string strUser = vanto::host::Utf16FromUtf8(argv[1]);
        const std::u16string strPassword = vanto::host::Utf16FromUtf8(pszPassword);
        if (pLogin && pLogin->Login(strUser.c_str(), strPassword.c_str(), 0) == 0 &&
            outcome.Wait(std::chrono::seconds(30)) == 4) {
            char16_t szUrl[1024] = {};
            pLogin->GetServiceUrl(szUrl);
            const auto doc = core.Properties().Document(strUser);
            std::printf("tinyhost: online; service %s; properties %s\n",
                        vanto::host::Utf8FromUtf16(szUrl).c_str(),
                        doc ? vanto::host::Utf8FromUtf16(*doc).c_str() : "(none)");
            pLogin->Logout();
            nExit = 0;
        } else {
            int nCode = 0;
            char16_t szMessage[1024] = {};
            if (pLogin) pLogin->GetLoginError(&nCode, szMessage);
            std::printf("tinyhost: not online (last error %d)\n", nCode);
        }
        loader.Unload();
    }
    core.EventManager().RemoveEventHandler(&outcome);
    return nExit;
}
