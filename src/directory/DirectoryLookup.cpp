// The directory lookup: asks the directory servers in a fixed order for "/nas" and makes the
// first one whose answer is accepted the service address.
//
// Stages, each entered only when the one before found nothing: the configured list ("NASAddr",
// else the two built-in servers of "DirectoryHost"), then the "api" entries of the user cache
// file, then those of the installed cache file. Every server is asked once per run.
//
// Threads: runs on the log-in worker or on a host thread that calls GetNAS; login.m_lock
// makes runs follow one another. A stopper clears m_bRunning and then cancels m_httpClient
// from another thread: the fetch in progress ends early (or is never sent, as the request
// tests the flag after it is prepared), and the run ends as cancelled at its next check.
#include "directory/DirectoryLookup.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "directory/DirectoryData.h"
#include "host/LumoFunction.h"
#include "platform/TextConv.h"
#include "plugin/LoginError.h"
#include "plugin/PluginContext.h"
#include "plugin/VantoLogin.h"
#include "service/ServiceChannel.h"

namespace vanto {
namespace {

std::atomic<DirectoryFetchHook> g_pFetchHook{nullptr};

// Errors recorded during the lookup only stay in m_nErrorCode (the worker reports the last
// one after a failed lookup); the flag is 1 again on every way out, an exception included.
class CNotifyErrorsOff {
  public:
    explicit CNotifyErrorsOff(CVantoLogin& login) : m_login(login) {
        m_login.m_bNotifyErrors.store(0);
    }
    ~CNotifyErrorsOff() { m_login.m_bNotifyErrors.store(1); }
    CNotifyErrorsOff(const CNotifyErrorsOff&) = delete;
    CNotifyErrorsOff& operator=(const CNotifyErrorsOff&) = delete;

  private:
    CVantoLogin& m_login;
};

enum class EStage { kFound, kNotFound, kCancelled };

bool Running(const CVantoLogin& login) { return login.m_bRunning.load() != 0; }

// The configured directory servers: "NASAddr" split at "|", else the two built-in servers
// on "DirectoryHost" (port 80, then 8000). Neither set: no entry at all.
std::vector<std::u16string> ConfiguredServers() {
    std::vector<std::u16string> arrServers;
    std::u16string strValue;
    if (LumoFunction::GetVantoSetting(u"NASAddr", strValue)) {
        LumoFunction::GetStringList(strValue, arrServers, u"|");
    }
    if (arrServers.empty()) {
        std::u16string strHost;
        if (LumoFunction::GetVantoSetting(u"DirectoryHost", strHost) && !strHost.empty()) {
            arrServers.push_back(u"http://" + strHost + u":80");
            arrServers.push_back(u"http://" + strHost + u":8000");
        }
    }
    return arrServers;
}

EStage AskConfiguredServers(CVantoLogin& login, std::u16string& strFound) {
    for (const std::u16string& strBaseUrl : ConfiguredServers()) {
        if (!Running(login)) return EStage::kCancelled;
        if (FetchDirectory(login, strBaseUrl) == 0) {
            strFound = strBaseUrl;
            return EStage::kFound;
        }
    }
    return EStage::kNotFound;
}

// A cache stage: the "api" entries of one cache file, each tried with "http://" in front.
EStage AskCachedServers(CVantoLogin& login, int nWhich, std::u16string& strFound) {
    login.m_arrApiServers.clear();
    if (!LoadCachedApiServers(nWhich, login.m_arrApiServers)) return EStage::kNotFound;
    // An accepted answer appends to the list, so its size is read anew for every entry and
    // the entry is copied before the fetch can move it.
    for (std::size_t i = 0; i < login.m_arrApiServers.size(); ++i) {
        if (!Running(login)) return EStage::kCancelled;
        const std::u16string strBaseUrl = u"http://" + login.m_arrApiServers[i];
        if (FetchDirectory(login, strBaseUrl) == 0) {
            strFound = strBaseUrl;
            return EStage::kFound;
        }
    }
    return EStage::kNotFound;
}

int LookupLocked(CVantoLogin& login) {
    std::u16string strFound;
    EStage eStage = AskConfiguredServers(login, strFound);
    if (eStage == EStage::kCancelled || !Running(login)) return -1;

    if (eStage == EStage::kNotFound) {
        eStage = AskCachedServers(login, 0, strFound);
        if (eStage == EStage::kCancelled || !Running(login)) return -1;
    }
    if (eStage == EStage::kNotFound) {
        // The last stage: a server found here stands even when the flag was cleared during
        // its fetch.
        eStage = AskCachedServers(login, 1, strFound);
        if (eStage == EStage::kCancelled) return -1;
    }
    if (eStage == EStage::kNotFound) {
        LumoFunction::WriteLogFormat(AppCore(), u"Get nas failed. No valid server.");
        return -1;
    }
    login.SetServiceUrl(std::move(strFound));
    return 0;
}

}  // namespace

void SetDirectoryFetchHook(DirectoryFetchHook pHook) { g_pFetchHook.store(pHook); }

int RunDirectoryLookup(CVantoLogin& login) {
    try {
        std::lock_guard<vanto::platform::CCriticalSection> lock(login.m_lock);
        CNotifyErrorsOff notifyOff(login);
        return LookupLocked(login);
    } catch (...) {
        // The guards above have restored the flag and left the lock by now.
        LumoFunction::WriteLog(u"Directory lookup failed with an exception.");
        return -1;
    }
}

int FetchDirectory(CVantoLogin& login, const std::u16string& strBaseUrl) {
    if (DirectoryFetchHook pHook = g_pFetchHook.load()) pHook(login, strBaseUrl);

    PostHostEvent(108, 0, nullptr);
    login.m_nErrorCode.store(kNoError);
    login.m_httpClient.CancelRequest();

    const std::u16string strUrl = strBaseUrl + u"/nas" + BuildServiceQuery(login, false);
    LumoFunction::WriteLogFormat(AppCore(), u"Go get NAS: %s", strUrl);

    tagRequestOptions options;
    // A stop that cleared the flag before this request was sent keeps it from being sent.
    options.pRunFlag = &login.m_bRunning;
    const tagRequestResult result = RunServiceRequest(login.m_httpClient, strUrl, options);
    switch (result.eOutcome) {
        case ERequestOutcome::kTransportFailure:
            // Nothing recorded: m_nErrorCode stays 100, so a lookup that ends here reports
            // no error event.
            return -1;
        case ERequestOutcome::kNoAnswer:
            SetLoginError(login, E_NAS_ERROR_STATUS);
            return -1;
        case ERequestOutcome::kEmptyAnswer:
            SetLoginError(login, E_NAS_ERROR_DATA_INVALID);
            return -1;
        case ERequestOutcome::kAnswer:
            break;
    }
    // Logged once per received answer, as received (enciphered); never deciphered.
    LumoFunction::WriteLogFormat(AppCore(), u"Got NAS Data: %s",
                                 vanto::platform::Utf16FromAnsi(result.strAnswer));
    return ParseDirectoryData(login, result.strAnswer);
}

}  // namespace vanto
