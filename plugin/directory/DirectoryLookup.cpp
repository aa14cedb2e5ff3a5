// The directory lookup: asks the directory servers in a fixed order for "/nas" and makes the
// first one whose answer is accepted the service address.
//
// An accepted answer is written to the user cache file at once, inside the lookup's lock, so
// the file always holds the answer that was accepted last, by whichever lookup.
//
// Stages, each entered only when the one before found nothing: the configured list ("NASAddr",
// else the two built-in servers of "DirectoryHost"), then the "api" entries of the user cache
// file, then those of the installed cache file. Every server is asked once per run.
//
// "TlsOnly" (httpclient/TlsOnly.h) makes the base URLs that the lookup forms itself https://
// ones and refuses a "NASAddr" entry that isn't one: a directory answer names the XMPP server
// that gets the user's password, so with it set no directory traffic goes out in plain text.
//
// Threads: runs on the log-in worker or on a host thread that calls GetNAS; ctx.lock makes
// runs follow one another. A host thread may hold it across the events it is delivered, so
// it is waited for only while the log-in runs. A stop cancels the run: the fetch in progress
// ends early (or is never sent, as the request tests the run after it is prepared), and the
// lookup ends as cancelled at its next check.
#include "directory/DirectoryLookup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <vanto/LumoFunction.h>

#include "core/PluginContext.h"
#include "directory/DirectoryData.h"
#include "httpclient/TlsOnly.h"
#include "httpclient/UrlHost.h"
#include "platform/TextConv.h"
#include "service/ServiceChannel.h"

namespace vanto {
namespace {

std::atomic<DirectoryFetchHook> g_pFetchHook{nullptr};

// Errors recorded during the lookup only stay in m_nErrorCode (the worker reports the last
// one after a failed lookup); the flag is 1 again on every way out, an exception included.
class CNotifyErrorsOff {
  public:
    explicit CNotifyErrorsOff(CLoginErrors& errors) : m_errors(errors) {
        m_errors.SetNotifying(false);
    }
    ~CNotifyErrorsOff() { m_errors.SetNotifying(true); }
    CNotifyErrorsOff(const CNotifyErrorsOff&) = delete;
    CNotifyErrorsOff& operator=(const CNotifyErrorsOff&) = delete;

  private:
    CLoginErrors& m_errors;
};

// Leaves the lookup lock on every way out.
class CLookupLockHeld {
  public:
    explicit CLookupLockHeld(vanto::CLookupLock& lock) : m_lock(lock) {}
    ~CLookupLockHeld() { m_lock.unlock(); }
    CLookupLockHeld(const CLookupLockHeld&) = delete;
    CLookupLockHeld& operator=(const CLookupLockHeld&) = delete;

  private:
    vanto::CLookupLock& m_lock;
};

enum class EStage { kFound, kNotFound, kCancelled };

bool Running(const tagDirectoryContext& ctx) { return ctx.pRun->IsRunning(); }

// An entry that can't become a URL, or may not be asked, ends as a server that could not be
// asked: its attempt is announced (108 with 0) and leaves the code at 100 as a transport
// failure does, so the code the lookup ends with is never one that an earlier server left
// behind.
void SkipDirectoryEntry(tagDirectoryContext& ctx, const std::u16string& strEntry,
                        EEntryVerdict eVerdict) {
    PostHostEvent(108, 0, nullptr, ctx.pCore);
    ctx.errors.SetCode(kNoError);
    tagStepOutcome& outcome = ctx.tried.emplace_back();
    outcome.eStep = EStep::kDirectory;
    outcome.strWhere = platform::Utf8FromUtf16(strEntry);
    outcome.eKind =
        eVerdict == EEntryVerdict::kNotHttps ? EStepKind::kNotHttps : EStepKind::kSkipped;
    if (outcome.eKind == EStepKind::kNotHttps) {
        LumoFunction::WriteLogFormat(AppCore(),
                                     u"Refused directory entry \"%s\": TlsOnly is true and it "
                                     u"is not an https:// URL.",
                                     strEntry);
    } else {
        LumoFunction::WriteLogFormat(AppCore(),
                                     u"Skipped directory entry \"%s\": not a host with an "
                                     u"optional port.",
                                     strEntry);
    }
    PublishStep(EStepPhase::kEnded, outcome);
}

// One entry of a stage: asked when it forms a base URL that may be asked, skipped otherwise.
bool AskEntry(tagDirectoryContext& ctx, EDirectorySource eSource, const std::u16string& strEntry,
              bool bTlsOnly, std::u16string& strFound) {
    std::u16string strBaseUrl;
    const EEntryVerdict eVerdict = FormDirectoryBase(eSource, strEntry, bTlsOnly, strBaseUrl);
    if (eVerdict != EEntryVerdict::kAsked) {
        SkipDirectoryEntry(ctx, strEntry, eVerdict);
        return false;
    }
    if (FetchDirectory(ctx, strBaseUrl) != 0) return false;
    strFound = std::move(strBaseUrl);
    return true;
}

EStage AskConfiguredServers(tagDirectoryContext& ctx, bool bTlsOnly, std::u16string& strFound) {
    for (const std::u16string& strEntry : ConfiguredDirectoryServers(bTlsOnly)) {
        if (!Running(ctx)) return EStage::kCancelled;
        if (AskEntry(ctx, EDirectorySource::kGiven, strEntry, bTlsOnly, strFound))
            return EStage::kFound;
    }
    return EStage::kNotFound;
}

// A cache stage: the "api" entries of one cache file, each tried with the formed scheme in
// front ("http://", or "https://" under TlsOnly).
EStage AskCachedServers(tagDirectoryContext& ctx, int nWhich, bool bTlsOnly,
                        std::u16string& strFound) {
    ctx.lists.SetApiServers({});
    std::vector<std::u16string> arrCached;
    if (!LoadCachedApiServers(nWhich, arrCached)) return EStage::kNotFound;
    ctx.lists.SetApiServers(std::move(arrCached));
    // An accepted answer appends to the list, so its size is read anew for every entry and
    // the entry is copied before the fetch can change the list.
    for (std::size_t i = 0;; ++i) {
        const std::optional<std::u16string> entry = ctx.lists.ApiServerAt(i);
        if (!entry) break;
        if (!Running(ctx)) return EStage::kCancelled;
        if (AskEntry(ctx, EDirectorySource::kCacheFile, *entry, bTlsOnly, strFound))
            return EStage::kFound;
    }
    return EStage::kNotFound;
}

// The account's short user id must reach the service as itself: a character that the ANSI
// code set can't hold would go out as another one, and the log-in would go on as somebody
// else. Such a log-in makes no request at all: it fails here as a lookup whose request
// could not be made (no code recorded beyond 100, so no error event), with a line that says
// which character and which code set.
bool AccountCanBeSent(tagDirectoryContext& ctx) {
    const std::u16string strUid = LumoFunction::GetShortUID(ctx.texts.UserName());
    platform::tagAnsiFailure failure;
    if (platform::TryAnsiFromUtf16(strUid, &failure)) return true;
    ctx.errors.SetCode(kNoError);
    LumoFunction::WriteLogFormat(AppCore(),
                                 u"Get nas refused: the user id \"%s\" can't be sent, %s; "
                                 u"no request was made.",
                                 strUid, platform::DescribeAnsiFailure(failure));
    return false;
}

// The lookup's result to the host's step sinks: the server found, none, or a stop.
void PublishLookup(EStepKind eKind, const std::u16string& strFound) {
    if (!StepSinkAdded()) return;
    tagStepOutcome outcome;
    outcome.eStep = EStep::kLookup;
    outcome.eKind = eKind;
    outcome.strWhere = platform::Utf8FromUtf16(strFound);
    PublishStep(EStepPhase::kEnded, outcome);
}

int LookupLocked(tagDirectoryContext& ctx) {
    // Read once, so that every stage of one run follows the same choice.
    const bool bTlsOnly = http::TlsOnlySetting();
    std::u16string strFound;
    auto stopped = [] {
        PublishLookup(EStepKind::kCancelled, {});
        return -1;
    };
    EStage eStage = AskConfiguredServers(ctx, bTlsOnly, strFound);
    if (eStage == EStage::kCancelled || !Running(ctx)) return stopped();

    if (eStage == EStage::kNotFound) {
        eStage = AskCachedServers(ctx, 0, bTlsOnly, strFound);
        if (eStage == EStage::kCancelled || !Running(ctx)) return stopped();
    }
    if (eStage == EStage::kNotFound) {
        // The last stage: a server found here stands even when the flag was cleared during
        // its fetch.
        eStage = AskCachedServers(ctx, 1, bTlsOnly, strFound);
        if (eStage == EStage::kCancelled) return stopped();
    }
    if (eStage == EStage::kNotFound) {
        LumoFunction::WriteLogFormat(AppCore(), u"Get nas failed. No valid server.");
        PublishLookup(EStepKind::kNotFound, {});
        return -1;
    }
    PublishLookup(EStepKind::kAccepted, strFound);
    ctx.texts.SetServiceUrl(std::move(strFound));
    return 0;
}

}  // namespace

std::vector<std::u16string> ConfiguredDirectoryServers(bool bTlsOnly) {
    std::vector<std::u16string> arrServers;
    std::u16string strValue;
    if (LumoFunction::GetVantoSetting(u"NASAddr", strValue)) {
        LumoFunction::GetStringList(strValue, arrServers, u"|");
    }
    if (arrServers.empty()) {
        std::u16string strHost;
        if (LumoFunction::GetVantoSetting(u"DirectoryHost", strHost) && !strHost.empty())
            arrServers = http::BuiltInDirectoryServers(strHost, bTlsOnly);
    }
    return arrServers;
}

EEntryVerdict FormDirectoryBase(EDirectorySource eSource, const std::u16string& strEntry,
                                bool bTlsOnly, std::u16string& strUrl) {
    strUrl.clear();
    if (eSource == EDirectorySource::kGiven) {
        // Taken as given; under TlsOnly only a URL that names TLS itself may go out (one
        // without a scheme is refused by the HTTP client anyway, but here with the reason).
        if (bTlsOnly && !http::IsHttpsUrl(strEntry)) return EEntryVerdict::kNotHttps;
        strUrl = strEntry;
        return EEntryVerdict::kAsked;
    }
    // The entry goes into the URL as it stands, so only a host with an optional port may:
    // anything more (a user part, a path, a query) would change the request, not only its
    // target, and the cache file is as much outside input as the answer it came from.
    if (!http::IsHostAndPort(platform::AnsiFromUtf16(strEntry)))
        return EEntryVerdict::kNotHostAndPort;
    strUrl = http::FormedScheme(bTlsOnly) + strEntry;
    return EEntryVerdict::kAsked;
}

void SetDirectoryFetchHook(DirectoryFetchHook pHook) { g_pFetchHook.store(pHook); }

int RunDirectoryLookup(tagDirectoryContext& ctx) {
    try {
        // A lookup outside a running log-in asks nobody (and so needs no lock).
        if (!Running(ctx)) {
            CNotifyErrorsOff notifyOff(ctx.errors);
            PublishLookup(EStepKind::kCancelled, {});
            return -1;
        }
        if (!ctx.lock.LockUnlessStopped(*ctx.pRun)) {
            PublishLookup(EStepKind::kCancelled, {});
            return -1;
        }
        CLookupLockHeld held(ctx.lock);
        CNotifyErrorsOff notifyOff(ctx.errors);
        if (!AccountCanBeSent(ctx)) {
            PublishLookup(EStepKind::kNotSent, {});
            return -1;
        }
        return LookupLocked(ctx);
    } catch (...) {
        // The guards above have restored the flag and left the lock by now.
        LumoFunction::WriteLog(u"Directory lookup failed with an exception.");
        return -1;
    }
}

int FetchDirectory(tagDirectoryContext& ctx, const std::u16string& strBaseUrl) {
    if (DirectoryFetchHook pHook = g_pFetchHook.load()) pHook(ctx, strBaseUrl);

    const auto tStart = std::chrono::steady_clock::now();
    tagStepOutcome& outcome = ctx.tried.emplace_back();
    outcome.eStep = EStep::kDirectory;
    outcome.strWhere = platform::Utf8FromUtf16(strBaseUrl);
    // The record's time and kind are final on every way out; its HTTP part once a request ran.
    struct tagFinish {
        tagStepOutcome& outcome;
        std::chrono::steady_clock::time_point tStart;
        ~tagFinish() {
            outcome.nElapsedMs =
                static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - tStart)
                                         .count());
            PublishStep(EStepPhase::kEnded, outcome);
        }
    } finish{outcome, tStart};

    PostHostEvent(108, 0, nullptr, ctx.pCore);
    ctx.errors.SetCode(kNoError);
    ctx.client.CancelRequest();
    ApplyProxySettings(ctx.client, ctx.pCore);

    const std::u16string strUrl = strBaseUrl + u"/nas" + BuildServiceQuery(nullptr);
    LumoFunction::WriteLogFormat(AppCore(), u"Go get NAS: %s", strUrl);
    if (StepSinkAdded()) {
        outcome.nUrlBytes = static_cast<int32_t>(
            std::min<std::size_t>(platform::Utf8FromUtf16(strUrl).size(), INT32_MAX));
        PublishStep(EStepPhase::kBegun, outcome);
    }

    tagRequestOptions options;
    // The run's stop ends the request; one that came before it was sent keeps it unsent.
    options.pCancel = ctx.pRun.get();
    options.eStage = CRunCancel::EStage::kStop;
    options.bSkipWhenStopped = true;
    options.bApplyProxy = false;
    options.pCore = ctx.pCore;
    const tagRequestResult result = RunServiceRequest(ctx.client, strUrl, options);
    outcome.bHttp = result.bRequested;
    outcome.http = result.http;
    if (result.eOutcome != ERequestOutcome::kAnswer) {
        outcome.eKind =
            !result.bRequested && !Running(ctx) ? EStepKind::kCancelled : KindOfUnanswered(result);
    }
    switch (result.eOutcome) {
        case ERequestOutcome::kTransportFailure:
            // Nothing recorded: the code stays 100, so a lookup that ends here reports no
            // error event.
            return -1;
        case ERequestOutcome::kNoAnswer:
            SetLoginError(ctx.errors, E_NAS_ERROR_STATUS);
            return -1;
        case ERequestOutcome::kEmptyAnswer:
            SetLoginError(ctx.errors, E_NAS_ERROR_DATA_INVALID);
            return -1;
        case ERequestOutcome::kAnswer:
            break;
    }
    outcome.nAnswerBytes =
        static_cast<int32_t>(std::min<std::size_t>(result.strAnswer.size(), INT32_MAX));
    // Logged once per received answer, as received (enciphered); never deciphered.
    LumoFunction::WriteLogFormat(AppCore(), u"Got NAS Data: %s",
                                 vanto::platform::Utf16FromAnsi(result.strAnswer));
    // Accepted here means cached here: the user cache file holds the last accepted answer from
    // this moment on, whatever the log-in meets after.
    return ctx.bCacheAccepted
               ? ParseDirectoryData(ctx.lists, ctx.errors, result.strAnswer, &outcome.eKind)
               : ParseDirectoryDataNoCache(ctx.lists, ctx.errors, result.strAnswer, &outcome.eKind);
}

}  // namespace vanto
