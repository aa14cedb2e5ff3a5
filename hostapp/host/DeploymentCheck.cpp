/*
 * Runs the whole deployment check: it goes through what a log-in depends on, reports each finding
 * as an item and ends with one verdict. Run drives the stages in order: settings, configured
 * directory servers, cache files and the failover servers they name, service key, proxy, account
 * service, XMPP servers. Later stages use what earlier ones left behind: the first accepted
 * directory answer supplies the account service's address and the XMPP candidates, and the key and
 * the proxy are judged from requests already made. Interrupt may cut in at any point; the stages
 * look at its signal between steps.
 */
#include "DeploymentCheck.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>
#include <vanto/ReferenceHostCore.h>
#include <vanto/Utf8Text.h>

#include "CacheFileJudge.h"
#include "CheckItems.h"
#include "HostRun.h"
#include "SettingsCheck.h"
#include "SystemDefaults.h"
#include "account/AuthProp.h"
#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/LoginTexts.h"
#include "core/LookupLock.h"
#include "core/RunCancel.h"
#include "directory/DirectoryData.h"
#include "directory/DirectoryLookup.h"
#include "httpclient/TlsOnly.h"
#include "platform/TextConv.h"
#include "service/HostProxySetting.h"
#include "service/ServiceChannel.h"
#include "service/StepOutcome.h"
#include "xmpp/ServerProbe.h"

namespace vanto::hostapp {

namespace {

using Clock = std::chrono::steady_clock;
using vanto::EStep;
using vanto::EStepKind;
using vanto::host::Utf16FromUtf8;
using vanto::host::Utf8FromUtf16;

// More candidates than this are not probed: a directory that lists so many is itself the
// finding, and a thread per probe must stay bounded.
constexpr std::size_t kMaxProbedCandidates = 32;
// Entries of a cache file shown on its line; the rest are counted.
constexpr std::size_t kMaxShownEntries = 8;

// Only kFail adds to the problem count. kWarn marks something a log-in may get past, and kSkip
// something that was not judged at all.
enum class EStatus { kOk, kWarn, kFail, kSkip };

// Item pads these words to four characters in a buffer of eight, so a longer word needs both
// changed.
const char* StatusWord(EStatus e) {
    switch (e) {
        case EStatus::kOk:
            return "ok";
        case EStatus::kWarn:
            return "warn";
        case EStatus::kFail:
            return "FAIL";
        case EStatus::kSkip:
            return "skip";
    }
    return "";
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An integer member as text, "?" for anything else (asInt would throw on it).
std::string IntText(const Json::Value& value) {
    // A missing member reads as a null value, so it too becomes "?".
    return value.isInt() ? std::to_string(value.asInt()) : std::string("?");
}

// Ten entries give the first eight, separated by commas, and then " and 2 more"; exactly eight
// give no such ending.
std::string JoinEntries(const std::vector<std::u16string>& arr) {
    std::string strOut;
    for (std::size_t i = 0; i < arr.size() && i < kMaxShownEntries; ++i)
        strOut += (i ? ", " : "") + Utf8FromUtf16(arr[i]);
    if (arr.size() > kMaxShownEntries)
        strOut += " and " + std::to_string(arr.size() - kMaxShownEntries) + " more";
    return strOut;
}

// The host's proxy setting as the plug-in's requests meet it (the plug-in's own reader, on
// the check's core), its password left out: the reader's record wipes it as it goes.
struct tagProxy {
    bool bSet = false;
    // 1 is HTTP and 2 is SOCKS5; CheckProxy fails any other value.
    int nType = 0;
    std::string strHost;
    int nPort = 0;
    bool bAuth = false;
    std::string strUser;
    bool bPassword = false;  // a password is set
};

// Only whether the password's first character is set leaves this function, so a tagProxy can be
// put into a report line without showing the password.
tagProxy ReadProxy(IAPP_interface::IAppCore& core) {
    tagHostProxySetting setting;
    ReadHostProxySetting(setting, &core);
    tagProxy proxy;
    proxy.bSet = setting.bSet;
    proxy.nType = setting.nType;
    proxy.strHost = setting.szHost;
    proxy.nPort = setting.nPort;
    proxy.bAuth = setting.bAuth != 0;
    proxy.strUser = setting.szUser;
    proxy.bPassword = setting.szPassword[0] != '\0';
    return proxy;
}

// What one directory server's "/nas" came to.
struct tagDirectoryResult {
    // The lists and counts below are filled only when this is true, strReason only when it is
    // false; the outcome and the time are taken in both cases.
    bool bAccepted = false;
    vanto::tagStepOutcome outcome;  // the fetch's record
    std::string strReason;          // why not, when not
    long long nMs = 0;
    std::vector<std::u16string> arrIm;
    std::size_t nApi = 0;
    std::vector<std::u16string> arrApi;
    std::size_t nP2p = 0;
};

}  // namespace

// The state one run shares between its stages. Interrupt touches only nSignal, progress and pRun;
// the rest belongs to the thread that executes Run, apart from the core, which the probe threads
// also use.
struct CDeploymentCheck::tagImpl {
    tagImpl(CProgress& progressIn, std::string strUserIn)
        : progress(progressIn), strUser(std::move(strUserIn)) {}

    // Held by reference, so the caller's object must outlive the check.
    CProgress& progress;
    const std::string strUser;
    host::CReferenceHostCore core;
    // The one cancel switch of the run: directory fetches share its ownership, while the account
    // fetch and the XMPP probes borrow the raw pointer for the length of their call.
    const std::shared_ptr<CRunCancel> pRun = std::make_shared<CRunCancel>();
    // 0 means not interrupted; otherwise the first signal that came. It is atomic because
    // Interrupt may be called while Run is at work on another thread.
    std::atomic<int> nSignal{0};
    int nProblems = 0;
    std::string strSettingsError;   // the settings file's fault, "" when it is sound
    bool bKeyRefused = false;       // an answer or a cache file was no cipher text under the key
    std::string strAccountProblem;  // --user names an account a log-in can't use: why

    bool Running() const { return nSignal.load() == 0; }

    // Every item of the report passes through here, and nProblems is raised nowhere else, so it
    // equals the number of FAIL items. strJsonExtra is appended to the record as it stands: it
    // must begin with a comma and hold finished JSON members, with strings already passed through
    // JsonString.
    void Item(EStatus eStatus, const std::string& strItem, const std::string& strName,
              const std::string& strText, const std::string& strJsonExtra = std::string()) {
        if (eStatus == EStatus::kFail) ++nProblems;
        char szWord[8];
        // Padding keeps the texts aligned: "ok" becomes "ok  ", and two more spaces follow before
        // the text. The JSON status carries the bare word in lower case, so "FAIL" is "fail"
        // there.
        std::snprintf(szWord, sizeof szWord, "%-4s", StatusWord(eStatus));
        progress.Record("check", std::string(szWord) + "  " + strText,
                        ",\"item\":" + JsonString(strItem) +
                            ",\"status\":" + JsonString(Lower(StatusWord(eStatus))) +
                            ",\"name\":" + JsonString(strName) +
                            ",\"text\":" + JsonString(strText) + strJsonExtra);
    }

    // ---- The items.
    bool CheckSettingsFile();
    void ListSettings();
    tagDirectoryResult AskDirectory(const std::u16string& strBase);
    void CheckTls(const std::string& strBase, const vanto::tagStepOutcome& outcome, EStatus eDead);
    void CheckProxy(const std::vector<vanto::tagStepOutcome>& vecAsked);
    void CheckAccount(const std::string& strBase);
    // *pApi is written only when this returns true.
    bool CheckCacheFile(int nWhich, std::vector<std::u16string>* pApi);
    void JudgeServiceKey(const std::string& strDecipheredBy);
    std::vector<vanto::tagStepOutcome> ProbeCandidates(const std::vector<std::u16string>& arrIm);
};

// ---- Settings

bool CDeploymentCheck::tagImpl::CheckSettingsFile() {
    // Returns whether the settings file is sound, which the verdict requires. The fault is also
    // kept in strSettingsError, where ListSettings looks for the name of a refused key, so this
    // has to run before it.
    const std::string strPath = LumoFunction::SettingsFilePath();
    std::string strError;
    if (!CheckSettingsPresent("--settings FILE or VANTO_SETTINGS", &strError)) {
        // The common library treats a key it can't use as absent, a file it can't read whole.
        std::error_code ec;
        // Tells a file of which nothing can be used from one with a single bad key. Apart from the
        // file's type, this goes by phrases in the message of CheckSettingsPresent, so rewording
        // them there changes what is said here. A path that can't be examined makes
        // is_regular_file false and counts as the whole file.
        const bool bWhole = !std::filesystem::is_regular_file(strPath, ec) ||
                            strError.find("not valid JSON") != std::string::npos ||
                            strError.find("not a JSON object") != std::string::npos;
        strSettingsError = strError;
        Item(EStatus::kFail, "settings", strPath,
             "settings file " + strError +
                 (bWhole ? "; every key below is at its default"
                         : "; a log-in treats that key as absent"));
        return false;
    }
    Item(EStatus::kOk, "settings", strPath, "settings file " + strPath + ": found and parsed");
    // A bad MachineIdFile is reported and counted, but the function still returns true: it alone
    // does not make the verdict fail.
    if (!CheckMachineIdFile(strPath, &strError)) {
        Item(EStatus::kFail, "setting", "MachineIdFile", strError);
    }
    for (const std::string& strWarning : SettingsWarnings(strPath))
        Item(EStatus::kWarn, "settings", strPath, strWarning);
    return true;
}

void CDeploymentCheck::tagImpl::ListSettings() {
    // Puts the value's text into *pValue and returns false for a key that is not set; the lines
    // below use strValue only after a true result.
    auto json = [](const char16_t* pszKey, std::string* pValue) {
        return LumoFunction::GetVantoSettingJson(pszKey, *pValue) != 0;
    };
    // The status defaults to ok because a listed value is shown, not judged; of the keys listed
    // here only a ServiceKey that can't be used is passed as a failure.
    auto line = [&](const char* pszKey, const std::string& strText, EStatus e = EStatus::kOk) {
        Item(e, "setting", pszKey, std::string(pszKey) + ": " + strText);
    };
    std::string strValue;
    line("NASAddr", json(u"NASAddr", &strValue)
                        ? strValue
                        : "not set (the built-in servers of DirectoryHost are asked)");
    line("DirectoryHost",
         json(u"DirectoryHost", &strValue) ? strValue : "not set (no built-in directory servers)");
    if (HasServiceKey()) {
        // Judged after the directory servers and cache files (JudgeServiceKey): what they met
        // under it decides whether it is "ok".
    } else {
        // The settings fault names the key in quotes when its value was refused. This tells a
        // malformed key from one that was never set, without showing the value.
        const bool bRefused = strSettingsError.find("\"ServiceKey\"") != std::string::npos;
        line("ServiceKey",
             std::string(bRefused ? "set, but not a string of 16 ASCII characters (not shown)"
                                  : "not set") +
                 ": no request can be enciphered and no answer deciphered (set the service's "
                 "16-character key)",
             EStatus::kFail);
    }
    const int nMode = LumoFunction::GetLumoMode();
    // A mode outside 0 to 2 has no letter and shows an empty pair of quotes. " (default)" is added
    // when the key is not set, so the number then comes from GetLumoMode alone.
    const char* pszLetter = nMode == 0 ? "e" : nMode == 1 ? "p" : nMode == 2 ? "m" : "";
    line("Mode", std::to_string(nMode) + (json(u"Mode", &strValue) ? "" : " (default)") +
                     ", the letter \"" + pszLetter + "\"");
    char16_t szDir[260] = {};
    const bool bAppDir = LumoFunction::GetAppDirectory(szDir) != 0;
    line("AppDirectory", (json(u"AppDirectory", &strValue) ? strValue + ": " : "not set: ") +
                             (bAppDir ? Utf8FromUtf16(szDir) : std::string("(none)")));
    // The buffer is filled a second time here; the application directory's text is already copied
    // into its own line.
    const bool bDataDir = LumoFunction::GetAppDataDirectory(szDir, 0) != 0;
    line("DataDirectory", (json(u"DataDirectory", &strValue) ? strValue + ": " : "not set: ") +
                              (bDataDir ? Utf8FromUtf16(szDir) : std::string("(none)")));
    line("LogFile",
         json(u"LogFile", &strValue) ? strValue : "not set (" + DefaultLogFileText() + ")");
    line("XmppDomain",
         json(u"XmppDomain", &strValue) ? strValue : "not set (the chosen server's host)");
    line("TlsOnly",
         json(u"TlsOnly", &strValue)
             ? strValue + (strValue == "true" ? " (https:// for cache entries and the built-in "
                                                "servers, no http:// NASAddr entry, XMPP over TLS "
                                                "only)"
                                              : "")
             : "not set (false: cache entries and the built-in servers are asked "
               "over http://)");
    // The remark about being overruled goes by the TlsOnly setting in effect and appears only if
    // plain text was asked for, since otherwise there is nothing to overrule.
    line("XmppAllowPlaintext", json(u"XmppAllowPlaintext", &strValue)
                                   ? strValue + (strValue == "true" && vanto::http::TlsOnlySetting()
                                                     ? " (overruled by TlsOnly: TLS is required)"
                                                     : "")
                                   : "not set (false: TLS is required)");
    line("MachineIdFile",
         json(u"MachineIdFile", &strValue) ? strValue : "not set (" + DefaultMachineIdText() + ")");
    const tagProxy proxy = ReadProxy(core);
    if (proxy.bSet) {
        line("Proxy", std::string(proxy.nType == 1   ? "HTTP"
                                  : proxy.nType == 2 ? "SOCKS5"
                                                     : "type " + std::to_string(proxy.nType)) +
                          " " + proxy.strHost + ":" + std::to_string(proxy.nPort) +
                          (proxy.bAuth ? " as " + proxy.strUser + ", password " +
                                             (proxy.bPassword ? "set (not shown)" : "empty")
                                       : std::string(", no credentials")));
    } else {
        line("Proxy", "not set (no proxy)");
    }
}

// ---- Directory servers: the plug-in's own fetch, on a context of the check's own that leaves
// the cache files alone.

tagDirectoryResult CDeploymentCheck::tagImpl::AskDirectory(const std::u16string& strBase) {
    // Lists, errors, texts, client and lock are new for each server, so nothing from one answer
    // can show up in the result of the next. Only the core and the cancel switch are shared. The
    // context refers to these locals and must not outlive the call.
    tagDirectoryResult result;
    CDirectoryLists lists;
    CLoginErrors errors;
    errors.SetNotifying(false);  // no log-in to tell
    CLoginTexts texts;
    CHttpClient client;
    CLookupLock lock;
    tagDirectoryContext ctx{.lists = lists,
                            .errors = errors,
                            .texts = texts,
                            .client = client,
                            .lock = lock,
                            .pRun = pRun,
                            .bCacheAccepted = false,
                            .pCore = &core};
    result.bAccepted = FetchDirectory(ctx, strBase) == 0;
    // The fetch appends a record for what it tried, and the last one tells how it ended. If it
    // tried nothing, the default record stays and the time is taken from that.
    if (!ctx.tried.empty()) result.outcome = ctx.tried.back();
    result.nMs = result.outcome.nElapsedMs;
    if (result.bAccepted) {
        result.arrIm = lists.ImServers();
        result.arrApi = lists.ApiServers();
        result.nApi = result.arrApi.size();
        result.nP2p = lists.P2pServers().size();
        return result;
    }
    // Once a signal has come, the record may only show the effect of the cancellation, so the
    // signal is named instead of blaming the server.
    result.strReason = Running() ? DirectoryReason(result.outcome) : "interrupted";
    return result;
}

// ---- TLS of a server reached over https: verified or why not, and the certificate's last day.

void CDeploymentCheck::tagImpl::CheckTls(const std::string& strBase,
                                         const vanto::tagStepOutcome& outcome, EStatus eDead) {
    if (!outcome.bHttp) return;
    // Certificate dates are calendar time, so they are compared with the system clock and not with
    // a steady one.
    const auto nNow = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const tagTlsLine tls = TlsLine(outcome.http, nNow);
    if (!tls.bShown) return;
    // A failed verification outranks a last day that is near. eDead is the status the caller gives
    // a server without a usable answer, so a failover server's bad certificate is a warning and a
    // configured server's a failure.
    const EStatus eStatus = !tls.bVerified ? eDead : tls.bEndsSoon ? EStatus::kWarn : EStatus::kOk;
    Item(eStatus, "tls", strBase, "TLS of " + strBase + ": " + tls.strText,
         std::string(",\"verified\":") + (tls.bVerified ? "true" : "false") +
             ",\"not_after\":" + std::to_string(outcome.http.nCertNotAfter));
}

// ---- The proxy: judged by what the directory requests through it met, so that nothing is
// sent to it that a log-in doesn't send: reached unless a request could not connect to it, its
// credentials accepted unless it answered 407 (or 401, as tinyproxy answers a plain request).

void CDeploymentCheck::tagImpl::CheckProxy(const std::vector<vanto::tagStepOutcome>& vecAsked) {
    const tagProxy proxy = ReadProxy(core);
    if (!proxy.bSet) return;
    const std::string strName = proxy.strHost + ":" + std::to_string(proxy.nPort);
    const std::string strWhat =
        std::string("proxy ") + (proxy.nType == 2 ? "SOCKS5 " : "HTTP ") + strName + ": ";
    // A type the requests don't use is settled before any record is looked at: what those requests
    // met says nothing about this proxy.
    if (proxy.nType != 1 && proxy.nType != 2) {
        Item(EStatus::kFail, "proxy", strName,
             strWhat + "type " + std::to_string(proxy.nType) +
                 " is neither 1 (HTTP) nor 2 (SOCKS5): a log-in's requests don't use it");
        return;
    }
    // Each verdict keeps the reason of the last request that gave it. They are then ranked,
    // whatever their order: unreached before refused, refused before through. With one answer
    // through the proxy and one 407 the item is therefore a failure that quotes the 407.
    std::string strUnreached;
    std::string strRefused;
    bool bThrough = false;
    for (const vanto::tagStepOutcome& outcome : vecAsked) {
        switch (ProxyVerdict(outcome)) {
            case EProxyVerdict::kUnreached:
                strUnreached = DirectoryReason(outcome);
                break;
            case EProxyVerdict::kRefused:
                strRefused = DirectoryReason(outcome);
                break;
            case EProxyVerdict::kThrough:
                bThrough = true;
                break;
            case EProxyVerdict::kNothingSaid:
                break;
        }
    }
    if (!strUnreached.empty()) {
        Item(EStatus::kFail, "proxy", strName, strWhat + "not reached: " + strUnreached);
    } else if (!strRefused.empty()) {
        Item(EStatus::kFail, "proxy", strName,
             strWhat + "reached, but it refused " +
                 (proxy.bAuth ? "the credentials of " + proxy.strUser
                              : std::string("to serve without credentials (the settings give "
                                            "none)")) +
                 ": " + strRefused);
    } else if (bThrough) {
        Item(EStatus::kOk, "proxy", strName,
             strWhat + "reached; " +
                 (proxy.bAuth ? "it accepted the credentials of " + proxy.strUser
                              : std::string("it served without credentials")) +
                 " (a directory request went through it)");
    } else if (vecAsked.empty()) {
        Item(EStatus::kSkip, "proxy", strName,
             strWhat + "not judged: no directory request was made through it");
    } else {
        Item(EStatus::kWarn, "proxy", strName,
             strWhat +
                 "reached, but no directory request got an answer through it (see the "
                 "directory servers above)");
    }
}

// ---- The account service: the plug-in's own property fetch, as a log-in of the user makes it
// against the server whose answer it accepted, its document handed to this check's core.

void CDeploymentCheck::tagImpl::CheckAccount(const std::string& strBase) {
    const std::string strName = strBase + "/acl";
    const std::string strHead = "account service " + strName + " for " + strUser + ": ";
    // A user id without an 8-bit form here: a log-in of this user sends nothing at all.
    platform::tagAnsiFailure failure;
    const std::u16string strUid = LumoFunction::GetShortUID(Utf16FromUtf8(strUser));
    // This is tested before the request is made, so that an id which can't be sent is not mistaken
    // for a service that doesn't answer. The short form of the id is tested; the fetch and the
    // document look-up below take the full one.
    if (!platform::TryAnsiFromUtf16(strUid, &failure)) {
        strAccountProblem = "the user id " + strUser + " can't be sent in this code set";
        Item(EStatus::kFail, "account", strName,
             strHead + "not asked: the user id can't be sent, " +
                 Utf8FromUtf16(platform::DescribeAnsiFailure(failure)) +
                 " (a log-in of this user makes no request)");
        return;
    }
    CLoginTexts texts;
    const std::u16string strUser16 = Utf16FromUtf8(strUser);
    texts.SetAccount(strUser16, std::u16string());
    texts.SetServiceUrl(Utf16FromUtf8(strBase));
    vanto::tagStepOutcome outcome;
    (void)FetchAuthProp(texts, pRun.get(), &core, &outcome);
    const std::string strDefaults = " (a log-in goes on with the default properties)";
    switch (outcome.eKind) {
        case EStepKind::kAccepted: {
            // The document the plug-in handed to this check's core.
            Json::Value answer;
            // The document is looked up under the same full id that was set in the texts. If none
            // is there, or it does not parse, the account still counts as known and the line shows
            // "role ?, level ?".
            const std::optional<std::u16string> document = core.Properties().Document(strUser16);
            if (document) (void)ParseJsonText(*document, answer);
            Item(EStatus::kOk, "account", strName,
                 strHead + "known, role " + IntText(answer["role"]) + ", level " +
                     IntText(answer["level"]));
            return;
        }
        case EStepKind::kRefused:
            // An unknown user and an id that can't be sent are the two cases that set
            // strAccountProblem and so fail the verdict. The other failures of this function only
            // add to the problem count.
            strAccountProblem = "the account service does not know the user " + strUser;
            Item(EStatus::kFail, "account", strName,
                 strHead + "the service does not know the account (RetCode " +
                     (outcome.nRetCode != -1 ? std::to_string(outcome.nRetCode)
                                             : std::string("missing")) +
                     "; a log-in goes on with the default properties)");
            return;
        case EStepKind::kOtherAccount:
            Item(EStatus::kFail, "account", strName,
                 strHead + "its answer was refused: it is the document of another account" +
                     strDefaults);
            return;
        case EStepKind::kNoServiceKey:
        case EStepKind::kNotCipherText:
        case EStepKind::kNotJsonObject:
            // "its answer was refused: ..."
            Item(EStatus::kFail, "account", strName, strHead + DirectoryReason(outcome));
            return;
        default:
            break;
    }
    // Only a request that the HTTP client itself saw fail has a reason worth quoting. An
    // interrupted run, a record without HTTP data or a request that was answered gets the short
    // line at the end.
    if (Running() && outcome.bHttp && outcome.http.eKind != EHttpOutcome::kAnswered) {
        const std::string strReason = DirectoryReason(outcome);
        Item(EStatus::kFail, "account", strName,
             strHead + "no usable answer: " + strReason + strDefaults,
             ",\"reason\":" + JsonString(strReason));
        return;
    }
    Item(EStatus::kFail, "account", strName, strHead + (Running() ? "no answer" : "interrupted"));
}

// ---- Cache files: the plug-in's own paths, reader and decipherment; the reason a file is
// refused is judged step by step in the order the plug-in takes them.

bool CDeploymentCheck::tagImpl::CheckCacheFile(int nWhich, std::vector<std::u16string>* pApi) {
    tagCacheJudgement judgement = JudgeCacheFile(nWhich);
    const std::string strItem = nWhich == 0 ? "user_cache" : "installed_cache";
    const std::string strHead = std::string(judgement.pszWhat) +
                                (judgement.strPath.empty() ? "" : " " + judgement.strPath) + ": ";
    // The judgement is sorted from the most to the least specific state: usable, not judged for
    // want of a key, present but refused, path not examinable, and last a plain absence, which is
    // ok because neither file is required.
    if (judgement.bUsable) {
        Item(EStatus::kOk, strItem, judgement.strPath,
             strHead + "deciphers, " + std::to_string(judgement.nBytes) + " bytes, " +
                 judgement.strAge + "; " +
                 (judgement.arrApi.empty() ? std::string("it names no directory server")
                                           : "directory servers " + JoinEntries(judgement.arrApi)));
        *pApi = std::move(judgement.arrApi);
        return true;
    }
    if (judgement.bNoKey) {
        Item(EStatus::kSkip, strItem, judgement.strPath, strHead + judgement.strWhy);
    } else if (judgement.bPresent) {
        // The flag is only ever raised: a file refused for another reason must not clear what an
        // earlier answer or file showed about the key.
        bKeyRefused = bKeyRefused || judgement.bOtherKey;
        Item(EStatus::kFail, strItem, judgement.strPath, strHead + "refused: " + judgement.strWhy);
    } else if (!judgement.strWhy.empty()) {
        Item(EStatus::kFail, strItem, judgement.strPath, strHead + judgement.strWhy);
    } else {
        Item(EStatus::kOk, strItem, judgement.strPath,
             strHead + (nWhich == 0 ? "absent (a log-in writes it after an accepted answer)"
                                    : "absent (optional: it comes with the application)"));
    }
    return false;
}

// ---- The service key, by what the directory servers and cache files met under it: "ok"
// only when something deciphered under it, never beside a line that says it didn't.

void CDeploymentCheck::tagImpl::JudgeServiceKey(const std::string& strDecipheredBy) {
    if (!HasServiceKey()) return;  // listed with the settings already, as the failure it is
    const std::string strHead = "ServiceKey: set, 16 ASCII characters (not shown)";
    // An accepted answer proves the key, so it outranks a file or a server whose text did not
    // decipher; those have their own lines already. Only without such an answer does bKeyRefused
    // turn the item into a warning.
    if (!strDecipheredBy.empty()) {
        Item(EStatus::kOk, "setting", "ServiceKey",
             strHead + "; the answer of " + strDecipheredBy + " deciphers under it");
    } else if (bKeyRefused) {
        Item(EStatus::kWarn, "setting", "ServiceKey",
             strHead +
                 ", but nothing deciphers under it (see above): check it against the "
                 "service's key");
    } else {
        Item(EStatus::kSkip, "setting", "ServiceKey",
             strHead + "; not judged: no answer came to decipher");
    }
}

// ---- XMPP candidates: the log-in's own selection, one per candidate, all at once, each
// probing its lone candidate as a log-in probes one of several; its record says what the
// probe met.

std::vector<vanto::tagStepOutcome> CDeploymentCheck::tagImpl::ProbeCandidates(
    const std::vector<std::u16string>& arrIm) {
    const std::size_t n = std::min(arrIm.size(), kMaxProbedCandidates);
    // The results have their full size before any thread starts and are not resized afterwards, so
    // each thread can write its own element without a lock.
    std::vector<vanto::tagStepOutcome> vecResults(n);
    std::vector<std::thread> vecThreads;
    vecThreads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run; the rest is captured by reference and stays alive until the joins below.
        vecThreads.emplace_back([&, i] {
            std::vector<vanto::tagStepOutcome> vecProbes;
            tagSelectionContext context;
            context.pCore = &core;
            context.pCancel = pRun.get();
            context.bOwnCore = true;
            context.bProbeLone = true;
            context.pProbes = &vecProbes;
            (void)SelectServer({arrIm[i]}, context);
            // A selection that leaves no probe record keeps the default one, which Run then words
            // with the help of the proxy setting.
            if (!vecProbes.empty()) vecResults[i] = vecProbes.front();
        });
    }
    // Each selection ends within its 60 s limit, sooner on Interrupt.
    for (std::thread& thread : vecThreads) thread.join();
    return vecResults;
}

// ---- The whole check

CDeploymentCheck::CDeploymentCheck(CProgress& progress, std::string strUser)
    : m_pImpl(std::make_unique<tagImpl>(progress, std::move(strUser))) {}

// Defined here and not in the class, because destroying tagImpl needs its complete type, which
// exists only in this file.
CDeploymentCheck::~CDeploymentCheck() = default;

void CDeploymentCheck::Interrupt(int nSignal) {
    int nExpected = 0;
    // Only the first signal gets past this line; a later one changes nothing, so the exit code
    // stays that of the first. nSignal must not be 0, which would leave Running() true.
    if (!m_pImpl->nSignal.compare_exchange_strong(nExpected, nSignal)) return;
    m_pImpl->progress.Note(InterruptedLine(nSignal));
    // Cancelling comes after the signal is stored: a step that returns because of it then finds
    // Running() false and is reported as interrupted, not as a failure of the server.
    m_pImpl->pRun->Cancel(CRunCancel::EStage::kForce);
}

// Returns 0 when a log-in would succeed, 1 when it would not, and the signal's exit code when
// interrupted. A fault in one stage does not stop the later ones, so a single run shows as many
// problems as it can; only a signal cuts it short.
int CDeploymentCheck::Run() {
    tagImpl& impl = *m_pImpl;
    const bool bSettings = impl.CheckSettingsFile();
    impl.ListSettings();
    const bool bKey = HasServiceKey();

    // The configured directory servers, every one of them, in the log-in's order.
    const bool bTlsOnly = vanto::http::TlsOnlySetting();
    const std::vector<std::u16string> arrBases = ConfiguredDirectoryServers(bTlsOnly);
    if (arrBases.empty())
        impl.Item(EStatus::kWarn, "directory", "",
                  "no directory server is configured (no NASAddr, no DirectoryHost): only the "
                  "cache files can name one");
    std::vector<vanto::tagStepOutcome> vecAsked;  // every request's record
    // Holds the first accepted answer, from a configured server or, failing those, a failover one.
    // Later answers are reported but don't replace it, since the account and XMPP stages are to
    // follow the server a log-in would have stopped at.
    std::optional<tagDirectoryResult> accepted;
    std::string strAcceptedBase;
    std::vector<std::u16string> arrAsked;
    // eDead: the status of a server that gives no usable answer (a failover's is a warning).
    auto ask = [&](const std::u16string& strBase, const std::string& strFrom, EStatus eDead) {
        // Noted before the request, so a server that fails is not asked again as a failover
        // either.
        arrAsked.push_back(strBase);
        const std::string strBase8 = Utf8FromUtf16(strBase);
        const tagDirectoryResult result = impl.AskDirectory(strBase);
        vecAsked.push_back(result.outcome);
        const std::string strHead = "directory server " + strBase8 + strFrom + ": ";
        if (result.bAccepted) {
            impl.Item(
                EStatus::kOk, "directory", strBase8,
                strHead + "answered in " + std::to_string(result.nMs) +
                    " ms, deciphers under this ServiceKey: " + std::to_string(result.arrIm.size()) +
                    " im, " + std::to_string(result.nApi) + " api, " + std::to_string(result.nP2p) +
                    " p2p entries",
                ",\"ms\":" + std::to_string(result.nMs) +
                    ",\"im\":" + std::to_string(result.arrIm.size()) + ",\"api\":" +
                    std::to_string(result.nApi) + ",\"p2p\":" + std::to_string(result.nP2p));
            if (!accepted) {
                accepted = result;
                strAcceptedBase = strBase8;
            }
        } else {
            // Only this kind speaks against the key. Text that deciphers but is no JSON object
            // does not raise the flag.
            if (result.outcome.eKind == EStepKind::kNotCipherText) impl.bKeyRefused = true;
            impl.Item(eDead, "directory", strBase8,
                      strHead + "no usable answer: " + result.strReason,
                      ",\"reason\":" + JsonString(result.strReason));
        }
        // Runs for an accepted server and a failed one alike: a good answer may come with a
        // certificate about to end, and a bad certificate may be why there was no answer.
        impl.CheckTls(strBase8, result.outcome, eDead);
        return result.bAccepted;
    };
    for (const std::u16string& strBase : arrBases) {
        if (!impl.Running()) break;
        std::u16string strUrl;
        if (FormDirectoryBase(EDirectorySource::kGiven, strBase, bTlsOnly, strUrl) ==
            EEntryVerdict::kNotHttps) {
            // Refused as a log-in refuses it: never asked, so nothing goes out in plain text.
            const std::string strBase8 = Utf8FromUtf16(strBase);
            // No request was made, so a record is built by hand to get the same wording as
            // elsewhere. It is not added to vecAsked, which keeps it out of the proxy's verdict.
            vanto::tagStepOutcome refused;
            refused.eKind = EStepKind::kNotHttps;
            const std::string strWhy = DirectoryReason(refused);
            impl.Item(EStatus::kFail, "directory", strBase8,
                      "directory server " + strBase8 + ": " + strWhy,
                      ",\"reason\":" + JsonString(strWhy));
            continue;
        }
        // The result is ignored on purpose: unlike a log-in, the check goes on after the first
        // good server, so that a dead one further down the list is found too.
        ask(strUrl, "", EStatus::kFail);
    }

    // The failover servers: the "api" entries of the cache files, which a log-in asks in this
    // order when no configured server answers, and those of the accepted answer, which become
    // the user cache file's once a log-in accepts it. Every one is asked, as a log-in may come
    // to need any of them; one that gives no usable answer is a warning (the verdict says
    // whether any way is left). A server already asked is not asked again.
    const auto askFailover = [&](const std::u16string& strEntry, const std::string& strFrom) {
        // Entries carry no scheme, so it is put in front before comparing with the full addresses
        // already asked. The comparison is of the whole text: an entry listed in both cache files
        // is asked once, but two spellings of one server are asked separately.
        const std::u16string strBase = vanto::http::FormedScheme(bTlsOnly) + strEntry;
        for (const std::u16string& strAsked : arrAsked)
            if (strAsked == strBase) return;
        ask(strBase, strFrom, EStatus::kWarn);
    };
    for (int nWhich : {0, 1}) {
        if (!impl.Running()) break;
        std::vector<std::u16string> arrApi;
        // A file that is not usable has already reported itself, so the loop just goes on to the
        // next one.
        if (!impl.CheckCacheFile(nWhich, &arrApi)) continue;
        for (const std::u16string& strEntry : arrApi) {
            if (!impl.Running()) break;
            askFailover(strEntry, nWhich == 0 ? " (failover, from the user cache file)"
                                              : " (failover, from the installed cache file)");
        }
    }
    if (accepted) {
        // Only the entries of the first accepted answer are followed, not those that the failover
        // servers return in turn, so this round is bounded by one list.
        const std::vector<std::u16string> arrApi = accepted->arrApi;
        const std::string strFrom = " (failover, from the answer of " + strAcceptedBase + ")";
        for (const std::u16string& strEntry : arrApi) {
            if (!impl.Running()) break;
            askFailover(strEntry, strFrom);
        }
    }
    // Has to wait until every server and cache file has been tried, as any of them may prove the
    // key or raise bKeyRefused.
    if (impl.Running()) impl.JudgeServiceKey(accepted ? strAcceptedBase : std::string());
    // Placed after the last directory request so that vecAsked is complete. The account request
    // and the XMPP probes are not part of this verdict.
    if (impl.Running()) impl.CheckProxy(vecAsked);

    // Without a user or an accepted answer there is nobody to ask about or no address to ask at;
    // one skipped item says which, with the missing user named first.
    if (impl.strUser.empty() || !accepted) {
        impl.Item(EStatus::kSkip, "account", "/acl",
                  impl.strUser.empty()
                      ? "account service /acl and /sub: not asked (they need a user: --user U "
                        "asks /acl as a log-in of U does; bind and unbind ask /sub)"
                      : "account service /acl: not asked (no directory server answered)");
    } else if (impl.Running()) {
        impl.CheckAccount(strAcceptedBase);
        impl.Item(EStatus::kSkip, "account", "/sub",
                  "account service /sub: not asked (bind and unbind ask it)");
    }

    // The XMPP servers of the answer a log-in would accept.
    bool bXmpp = false;
    std::string strReachable;
    if (!accepted) {
        impl.Item(EStatus::kSkip, "xmpp", "",
                  "XMPP servers: not probed (no directory answer lists them)");
    } else if (accepted->arrIm.empty()) {
        impl.Item(EStatus::kFail, "xmpp", "",
                  "XMPP servers: the accepted answer of " + strAcceptedBase +
                      " lists none (a log-in ends with error 103)");
    } else if (impl.Running()) {
        // Read once for all candidates. It only serves to word a probe that left no step in its
        // record.
        const bool bProxy = ReadProxy(impl.core).bSet;
        const std::vector<vanto::tagStepOutcome> vecProbes = impl.ProbeCandidates(accepted->arrIm);
        for (std::size_t i = 0; i < accepted->arrIm.size(); ++i) {
            const std::string strEntry = Utf8FromUtf16(accepted->arrIm[i]);
            // The probe results may be fewer than the candidates: with 40 listed, 0 to 31 have a
            // result and 32 to 39 are reported as skipped, so none goes missing from the report.
            if (i >= vecProbes.size()) {
                impl.Item(EStatus::kSkip, "xmpp", strEntry,
                          "XMPP server " + strEntry + ": not probed (only the first " +
                              std::to_string(kMaxProbedCandidates) + " are)");
                continue;
            }
            const vanto::tagStepOutcome& probe = vecProbes[i];
            if (probe.Accepted()) {
                bXmpp = true;
                // Keeps the first reachable server in the directory's order, not the fastest one;
                // the verdict names it.
                if (strReachable.empty()) strReachable = strEntry;
                impl.Item(EStatus::kOk, "xmpp", strEntry,
                          "XMPP server " + strEntry + ": reachable in " +
                              std::to_string(probe.nElapsedMs) + " ms",
                          ",\"ms\":" + std::to_string(probe.nElapsedMs));
            } else {
                const std::string strWhy =
                    !impl.Running()
                        ? std::string("interrupted")
                        : ProbeReason(probe, probe.eStep == EStep::kHttpProbe ||
                                                 (probe.eStep == EStep::kNone && bProxy));
                impl.Item(EStatus::kFail, "xmpp", strEntry,
                          "XMPP server " + strEntry + ": not reachable: " + strWhy,
                          ",\"reason\":" + JsonString(strWhy));
            }
        }
    }

    // An interrupted run writes no verdict, since stages that were cut short would count as
    // failures.
    if (!impl.Running()) return ExitCodeOfSignal(impl.nSignal.load());
    std::string strVerdict;
    // The verdict needs a sound settings file, a key, one accepted directory answer, one reachable
    // XMPP server and no account problem. nProblems is not part of it: with two configured servers
    // of which one is dead, the verdict can be ok and end in "(1 other item failed)".
    const bool bOk = bSettings && bKey && accepted && bXmpp && impl.strAccountProblem.empty();
    if (bOk) {
        strVerdict = "a log-in would find its way: the directory server " + strAcceptedBase +
                     " answers, and XMPP server " + strReachable + " is reachable";
        if (impl.nProblems > 0)
            strVerdict += " (" + std::to_string(impl.nProblems) + " other item" +
                          (impl.nProblems == 1 ? "" : "s") + " failed)";
    } else {
        // Names the first missing condition in the order a log-in meets them, because a later one
        // is often just its consequence: without a key, for example, no directory answer can be
        // accepted.
        strVerdict = "a log-in would not find its way: " +
                     std::string(!bSettings  ? "the settings file is not usable"
                                 : !bKey     ? "there is no ServiceKey"
                                 : !accepted ? "no directory server gives an answer it accepts"
                                 : !bXmpp    ? "no XMPP server the directory lists is reachable"
                                             : impl.strAccountProblem);
    }
    impl.progress.Record("verdict", std::string(bOk ? "ok  " : "FAIL") + "  verdict: " + strVerdict,
                         std::string(",\"ok\":") + (bOk ? "true" : "false") +
                             ",\"problems\":" + std::to_string(impl.nProblems) +
                             ",\"text\":" + JsonString(strVerdict));
    // The exit code follows the verdict alone, so failed items that a log-in can get past still
    // give 0.
    return bOk ? 0 : 1;
}

}  // namespace vanto::hostapp
