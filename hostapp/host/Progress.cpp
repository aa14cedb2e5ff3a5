#include "Progress.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <vanto/LumoFunction.h>
#include <vanto/Utf8Text.h>

#include "CacheFileJudge.h"
#include "TerminalText.h"
#include "directory/DirectoryLookup.h"
#include "httpclient/TlsOnly.h"

namespace vanto::hostapp {

namespace {

struct tagCodeMeaning {
    int nCode;
    const char* pszMeaning;
};

constexpr tagCodeMeaning kErrorMeanings[] = {
    {101, "the directory answer could not be deciphered (E_NAS_ERROR_DECRYPT_FAILED)"},
    {102, "the directory answer could not be deciphered or was not JSON (check ServiceKey)"},
    {103, "no XMPP server answered"},
    {104, "the directory lookup reached its retry limit (E_NAS_ERROR_RETRY_LIMIT)"},
    {105, "a directory server answered with an HTTP status other than 200"},
    {151, "registration: enciphering failed (E_MREG_ERROR_ECRYPT_FAILED)"},
    {152, "registration: the answer was not valid (E_MREG_ERROR_DATA_INVALID)"},
    {155, "registration: retry limit reached (E_MREG_ERROR_RETRY_LIMIT)"},
    {156, "registration: could not connect (E_MREG_ERROR_CONNECT_FAILED)"},
};

constexpr tagCodeMeaning kBindMeanings[] = {
    {-1, "the request failed: no service address, no answer, or an answer that could not be read"},
    {0, "done"},
    {1, "unknown account or wrong password"},
    {2, "unknown company key"},
    {3, "a bind while bound to another company, or an unbind while not bound to this one"},
    {4, "the service could not read the request"},
};

// A code that is not in the table gives an empty string, not null, so callers test the first
// character.
const char* Lookup(const tagCodeMeaning* pTable, std::size_t nSize, int nCode) {
    for (std::size_t i = 0; i < nSize; ++i) {
        if (pTable[i].nCode == nCode) return pTable[i].pszMeaning;
    }
    return "";
}

bool StartsWith(std::string_view strText, std::string_view strPrefix) {
    // substr stops at the end of the text, so a text shorter than the prefix compares unequal and
    // needs no length check.
    return strText.substr(0, strPrefix.size()) == strPrefix;
}

// The plug-in's log lines that --json passes on as they stand ("kind":"log"): what it asks and
// how its steps end, never an answer (long cipher text) nor request data.
constexpr const char* kJsonLogPrefixes[] = {
    "Go get NAS: ",   "Skipped directory entry ", "Refused directory entry ", "Get nas failed.",
    "Do Auth Prop: ", "Get valid xmpp server: ",  "PingXMPPSrvThread ",
};

// A record's text within its array.
template <std::size_t N>
std::string_view TextOf(const char (&sz)[N]) {
    return {sz, strnlen(sz, N)};
}

// Why an answer that came can't be used as the plug-in judged it; "" when the kind is no such
// reason. The words of RefusedAnswerReason, which judges the cipher text itself.
std::string AnswerRefusal(int32_t eKind) {
    switch (eKind) {
        case VANTO_STEP_KIND_NO_SERVICE_KEY:
            return "no usable ServiceKey in the settings, so nothing can be deciphered";
        case VANTO_STEP_KIND_NOT_CIPHER_TEXT:
            return "it is not cipher text under this ServiceKey (check ServiceKey against the "
                   "service's key)";
        case VANTO_STEP_KIND_NOT_JSON_OBJECT:
            return "it deciphers, but not into a JSON object";
        default:
            return std::string();
    }
}

// The URL of a step's request as the HTTP client shows it: its record's "scheme://host:port"
// (no user part) and the rest of the base URL, then the path; a URL without a scheme, which
// the client refuses, as it stands.
std::string RequestUrl(const VantoLoginOutcome& outcome, const char* pszPath) {
    const std::string_view strBase = TextOf(outcome.szWhere);
    const std::string_view strHttpWhere = TextOf(outcome.http.szWhere);
    const std::size_t nScheme = strBase.find("://");
    if (strHttpWhere.empty() || nScheme == std::string_view::npos)
        return std::string(strBase) + pszPath;
    const std::size_t nRest = strBase.find('/', nScheme + 3);
    return std::string(strHttpWhere) +
           std::string(nRest == std::string_view::npos ? std::string_view()
                                                       : strBase.substr(nRest)) +
           pszPath;
}

// How a probe ended, after "XMPP server CANDIDATE".
std::string ProbeEnd(const VantoLoginOutcome& outcome) {
    switch (outcome.eKind) {
        case VANTO_STEP_KIND_ACCEPTED:
            return " answered the probe after " + std::to_string(outcome.nElapsedMs) + " ms";
        case VANTO_STEP_KIND_CONNECT_FAILED:
        case VANTO_STEP_KIND_NOT_IPV4:
            if (outcome.nSystemError != 0)
                return std::string(": ") + std::strerror(outcome.nSystemError);
            return " did not answer";
        case VANTO_STEP_KIND_CANCELLED:
        case VANTO_STEP_KIND_UNFINISHED:
            return ": probe cancelled";
        default:
            return " did not answer";
    }
}

std::string Fixed3(double d) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.3f", d);
    return sz;
}

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // No indentation keeps the value on one line, which the one-object-per-line output depends on.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // JsonCpp keeps the comments it read and writes them back, on lines of their own.
    builder["commentStyle"] = "None";
    return Json::writeString(builder, value);
}

// The longest URL a request can carry (the transfer record's field, less its terminator).
constexpr std::size_t kMaxUrlBytes = 1023;

// Valid UTF-8 as it is; every byte of an invalid sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view strText) {
    std::string strOut;
    strOut.reserve(strText.size());
    std::size_t i = 0;
    while (i < strText.size()) {
        unsigned long nCode = 0;
        // A length of 0 marks an invalid sequence. The loop then steps a single byte, so it moves
        // forward on any input and picks up again at the next valid character. A stray byte grows
        // to three in the output, so the reserved size is only a starting point.
        if (const std::size_t nLen = DecodeUtf8(strText, i, &nCode); nLen > 0) {
            strOut.append(strText.substr(i, nLen));
            i += nLen;
        } else {
            strOut += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return strOut;
}

// Log lines of the host's HTTP client: "HttpClient: URL: REASON", for a service request.
bool IsServiceFailureLine(std::string_view strLine) {
    if (!StartsWith(strLine, "HttpClient: ")) return false;
    for (const char* pszPath : {"/nas: ", "/acl: ", "/sub: "}) {
        if (strLine.find(pszPath) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

bool SplitFailureLine(std::string_view strLine, std::string* pUrl, std::string* pReason) {
    if (!StartsWith(strLine, "HttpClient: ")) return false;
    const std::string_view strRest = strLine.substr(std::strlen("HttpClient: "));
    // The URL's own "://" is passed over; a reason may hold one too ("not an http:// URL"),
    // so a URL without a scheme is cut at the first ": ".
    std::size_t nFrom = 0;
    for (std::string_view strScheme : {"http://", "https://"}) {
        if (StartsWith(strRest, strScheme)) nFrom = strScheme.size();
    }
    const std::size_t nColon = strRest.find(": ", nFrom);
    *pUrl = std::string(strRest.substr(0, nColon));
    *pReason =
        nColon == std::string_view::npos ? std::string() : std::string(strRest.substr(nColon + 2));
    return true;
}

// Gives "" for an unknown code, and Event puts its own wording in its place.
const char* ErrorMeaning(int nCode) {
    return Lookup(kErrorMeanings, std::size(kErrorMeanings), nCode);
}

const char* BindResultMeaning(int nResult) {
    const char* psz = Lookup(kBindMeanings, std::size(kBindMeanings), nResult);
    // Unlike ErrorMeaning this does not return an empty text, so Result can append it as it is.
    return *psz ? psz : "a result the service does not document";
}

std::string JsonString(std::string_view strText) {
    // The result carries its own quotes, so callers put it straight after a key. Invalid bytes are
    // replaced first, which keeps the output line valid UTF-8.
    return Json::valueToQuotedString(ValidUtf8(strText).c_str());
}

namespace {
std::string ServiceKey() {
    std::u16string strKey;
    // A missing setting becomes an empty key, which RefusedAnswerReason reports as unusable
    // because of its length.
    if (LumoFunction::GetVantoSetting(u"ServiceKey", strKey) == 0) return std::string();
    return host::Utf8FromUtf16(strKey);
}
}  // namespace

namespace {

// The base URLs that the settings name: NASAddr's entries, else the two built-in ones.
std::vector<std::string> ConfiguredDirectories() {
    std::vector<std::string> vecBases;
    for (const std::u16string& strEntry :
         vanto::ConfiguredDirectoryServers(vanto::http::TlsOnlySetting()))
        vecBases.push_back(host::Utf8FromUtf16(strEntry));
    return vecBases;
}

// Which cache file lists strBase (an "api" entry with its scheme in front): its description,
// or "".
std::string CacheFileListing(const std::string& strBase) {
    const bool bTlsOnly = vanto::http::TlsOnlySetting();
    for (int nWhich : {0, 1}) {
        const tagCacheJudgement judgement = JudgeCacheFile(nWhich);
        for (const std::u16string& strEntry : judgement.arrApi) {
            std::u16string strUrl;
            if (vanto::FormDirectoryBase(vanto::EDirectorySource::kCacheFile, strEntry, bTlsOnly,
                                         strUrl) == vanto::EEntryVerdict::kAsked &&
                host::Utf8FromUtf16(strUrl) == strBase)
                return std::string("the ") + judgement.pszWhat + " " + judgement.strPath;
        }
    }
    return std::string();
}

// Why each cache file that is there was of no use, for the line that says the lookup failed:
// "the cache files did not help" alone leaves the user guessing which and why.
std::vector<std::string> RefusedCacheFiles() {
    std::vector<std::string> vecLines;
    for (int nWhich : {0, 1}) {
        const tagCacheJudgement judgement = JudgeCacheFile(nWhich);
        // A file that isn't there is passed over, since its absence is not a refusal.
        if (judgement.bPresent && !judgement.bUsable)
            vecLines.push_back(std::string("the ") + judgement.pszWhat + " " + judgement.strPath +
                               " was refused: " + judgement.strWhy);
    }
    return vecLines;
}

}  // namespace

// Deciphers the text with the ServiceKey setting and parses the result as JSON. *pValue is written
// only on success, and pValue may be null when only the verdict matters, as in
// RefusedAnswerReason.
bool DecipherAnswer(std::string_view strCipherText, Json::Value* pValue) {
    const std::string strKey = ServiceKey();
    std::string strPlain;
    LumoFunction::BlowFishDecode(
        strPlain, strCipherText.data(), static_cast<int>(strCipherText.size()),
        reinterpret_cast<const unsigned char*>(strKey.data()), static_cast<int>(strKey.size()));
    if (strPlain.empty()) return false;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
    std::string strErrors;
    Json::Value value;
    // JsonCpp reports bad syntax through the return value but throws on some input, such as
    // nesting that is too deep. Both count as an answer that can't be read.
    try {
        if (!pReader->parse(strPlain.data(), strPlain.data() + strPlain.size(), &value, &strErrors))
            return false;
    } catch (...) {
        return false;
    }
    // A JSON null passes as well as an object, so a caller that wants members must check isObject
    // itself, as Log does.
    if (!value.isObject() && !value.isNull()) return false;
    if (pValue) *pValue = value;
    return true;
}

// Runs the checks in the order in which an answer is processed, so the first one that fails names
// the cause: body, key, deciphering, JSON. An empty result means that the answer is accepted.
std::string RefusedAnswerReason(std::string_view strCipherText) {
    if (strCipherText.empty()) return "an empty body";
    const std::string strKey = ServiceKey();
    // The length is counted in UTF-8 bytes. A key of 15 bytes, or none at all, stops here, before
    // its length could be blamed on the answer.
    if (strKey.size() != 16)
        return "no usable ServiceKey in the settings, so nothing can be deciphered";
    std::string strPlain;
    LumoFunction::BlowFishDecode(strPlain, strCipherText.data(),
                                 static_cast<int>(strCipherText.size()),
                                 reinterpret_cast<const unsigned char*>(strKey.data()), 16);
    if (strPlain.empty())
        return "it is not cipher text under this ServiceKey (check ServiceKey against the "
               "service's key)";
    // strPlain is known to be non-empty here, so a failure can only come from the parsing or from
    // the type of the value.
    if (!DecipherAnswer(strCipherText, nullptr)) return "it deciphers, but not into a JSON object";
    return std::string();
}

// Without an error stream, diagnostics go to pOut among the other lines.
CProgress::CProgress(bool bJson, std::FILE* pOut, std::FILE* pErr, Clock::time_point start)
    : m_bJson(bJson), m_pOut(pOut), m_pErr(pErr ? pErr : pOut), m_start(start) {}

double CProgress::Seconds() const {
    return std::chrono::duration<double>(Clock::now() - m_start).count();
}

void CProgress::Write(const std::string& strReadable, const std::string& strJsonMembers,
                      bool bDiagnostic) {
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        const double dSeconds = Seconds();
        std::string strLine;
        std::FILE* pStream = m_pOut;
        if (m_bJson) {
            // The whole record, as every readable line below: outside text reaches it by more
            // ways (documents, lists, log lines) than any one member's escaping can know.
            strLine =
                EscapeForJsonRecord("{\"t\":" + Fixed3(dSeconds) + strJsonMembers + "}") + "\n";
        } else {
            char szTime[32];
            std::snprintf(szTime, sizeof szTime, "%7.3fs  ", dSeconds);
            // The whole line, not only the parts known to come from outside: a text that
            // reaches a line by a way nobody thought of is escaped all the same.
            strLine = szTime + EscapeForTerminal(strReadable) + "\n";
            if (bDiagnostic) pStream = m_pErr;
        }
        // Both streams flushed line by line, under one lock: merged, they keep their order.
        std::fwrite(strLine.data(), 1, strLine.size(), pStream);
        std::fflush(pStream);
    } catch (...) {
    }
}

void CProgress::Record(const std::string& strKind, const std::string& strReadable,
                       const std::string& strJsonMembers, bool bDiagnostic) {
    // The kind is quoted here, but strJsonMembers goes through as it is and must follow the comma
    // rule of Write.
    Write(strReadable, ",\"kind\":" + JsonString(strKind) + strJsonMembers, bDiagnostic);
}

// Puts words to the known number pairs. Event 108 is a stage for parameters 0 to 3 and an error
// above 100, while 109 is an error whatever its parameter. Any other pair is shown as bare
// numbers, such as "event 108/50".
void CProgress::Event(int nEvent, int nParam, const std::optional<std::u16string>& strText) {
    std::string strReadable;
    if (nEvent == 108 && nParam == 0) {
        strReadable = "asking a directory server (event 108/0)";
    } else if (nEvent == 108 && nParam == 1) {
        strReadable = "probing the XMPP servers the directory listed (event 108/1)";
    } else if (nEvent == 108 && nParam == 2) {
        strReadable = "XMPP server chosen (event 108/2)";
    } else if (nEvent == 108 && nParam == 3) {
        strReadable = "the running log-in was stopped (event 108/3)";
    } else if ((nEvent == 108 && nParam > 100) || nEvent == 109) {
        const char* pszMeaning = ErrorMeaning(nParam);
        strReadable = "error " + std::to_string(nParam) + ": " +
                      (*pszMeaning ? pszMeaning : "an error code the plug-in does not document") +
                      " (event " + std::to_string(nEvent) + "/" + std::to_string(nParam) + ")";
    } else {
        strReadable = "event " + std::to_string(nEvent) + "/" + std::to_string(nParam);
    }
    // A missing text becomes null, so a reader can tell it from an empty one.
    const std::string strJsonText = strText ? JsonString(host::Utf8FromUtf16(*strText)) : "null";
    Write(strReadable, ",\"kind\":\"event\",\"event\":" + std::to_string(nEvent) +
                           ",\"param\":" + std::to_string(nParam) + ",\"text\":" + strJsonText);
}

// Starts both forms with the call's name and adds details for the four calls known here. A call by
// another name is still written, with its name alone.
void CProgress::Net(const host::tagNetCall& call) {
    std::string strReadable = "network module: " + call.strName;
    std::string strJson = ",\"kind\":\"net\",\"call\":" + JsonString(call.strName);
    if (call.strName == "GetState") {
        strReadable += " -> " + std::to_string(call.nResult) +
                       (call.nResult == 0 ? " (free for a log-in)" : " (busy)");
        strJson += ",\"result\":" + std::to_string(call.nResult);
    } else if (call.strName == "SetP2PServers") {
        std::string strList;
        Json::Value list(Json::arrayValue);
        for (const std::string& s : call.vecP2p) {
            strList += (strList.empty() ? "" : ", ") + s;
            // The JSON list gets repaired text because JsonCpp writes it out directly; the
            // readable list stays raw, since Write escapes the whole line.
            list.append(ValidUtf8(s));
        }
        strReadable += ": " + (strList.empty() ? std::string("none") : strList);
        strJson += ",\"list\":" + CompactJson(list);
    } else if (call.strName == "SetServerInfo") {
        const tagNetServerInfo& info = call.info;
        // The record's texts are meant to be terminated; read them within their arrays.
        const std::string strHost(info.szSrvHost, strnlen(info.szSrvHost, sizeof info.szSrvHost));
        const std::string strProxyHost(info.szProxyHost,
                                       strnlen(info.szProxyHost, sizeof info.szProxyHost));
        const std::string strProxyUser(info.szProxyUser,
                                       strnlen(info.szProxyUser, sizeof info.szProxyUser));
        strReadable += ": " + strHost + ":" + std::to_string(info.nSrvPort);
        // The readable line mentions the proxy only when it is in use, while the JSON members
        // below carry the proxy fields either way.
        if (info.bUseProxy) {
            strReadable += ", proxy type " + std::to_string(info.nProxyType) + " at " +
                           strProxyHost + ":" + std::to_string(info.nProxyPort) +
                           (strProxyUser.empty() ? "" : " as " + strProxyUser);
        } else {
            strReadable += ", no proxy";
        }
        strJson += ",\"use_proxy\":" + std::to_string(info.bUseProxy) +
                   ",\"host\":" + JsonString(strHost) +
                   ",\"port\":" + std::to_string(info.nSrvPort) +
                   ",\"proxy_type\":" + std::to_string(info.nProxyType) +
                   ",\"proxy_host\":" + JsonString(strProxyHost) +
                   ",\"proxy_port\":" + std::to_string(info.nProxyPort) +
                   ",\"proxy_user\":" + JsonString(strProxyUser);
    } else if (call.strName == "StartLogin") {
        const std::string strUser = host::Utf8FromUtf16(call.strUser);
        const std::string strResource = host::Utf8FromUtf16(call.strResource);
        strReadable += " as " + strUser + ", resource " + strResource + ", parameter " +
                       std::to_string(call.nParam);
        strJson += ",\"user\":" + JsonString(strUser) + ",\"resource\":" + JsonString(strResource) +
                   ",\"param\":" + std::to_string(call.nParam);
    }
    Write(strReadable, strJson);
}

void CProgress::Prop(const std::u16string& strUser, const std::u16string& strDocument) {
    const std::string strUser8 = host::Utf8FromUtf16(strUser);
    const std::string strDoc8 = host::Utf8FromUtf16(strDocument);
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
    std::string strErrors;
    bool bParsed = false;
    // As in DecipherAnswer the parser may throw, and the document is then handled as plain text.
    try {
        bParsed = pReader->parse(strDoc8.data(), strDoc8.data() + strDoc8.size(), &doc, &strErrors);
    } catch (...) {
        bParsed = false;
    }
    // A document that parses is embedded as JSON, and one that does not as a quoted string. The
    // line stays valid either way, but a reader of "doc" has to expect both.
    const std::string strDocJson = bParsed ? CompactJson(doc) : JsonString(strDoc8);
    Write("account properties of " + strUser8 + ": " + (bParsed ? strDocJson : strDoc8),
          ",\"kind\":\"prop\",\"user\":" + JsonString(strUser8) + ",\"doc\":" + strDocJson);
}

void CProgress::State(const std::string& strState, const std::string& strWhy) {
    // An empty reason is left out of both forms; there is no empty "why" member.
    Write(strState + (strWhy.empty() ? "" : ": " + strWhy),
          ",\"kind\":\"state\",\"state\":" + JsonString(strState) +
              (strWhy.empty() ? "" : ",\"why\":" + JsonString(strWhy)));
}

void CProgress::Result(const std::string& strOperation, int nResult) {
    Write(strOperation + " result " + std::to_string(nResult) + ": " + BindResultMeaning(nResult),
          ",\"kind\":\"result\",\"op\":" + JsonString(strOperation) +
              ",\"result\":" + std::to_string(nResult));
}

void CProgress::Log(std::u16string_view strLine16) {
    const std::string strLine = host::Utf8FromUtf16(strLine16);
    // Request data carries the password, enciphered: never shown, in any form.
    if (strLine.find("data=") != std::string::npos) return;
    if (IsServiceFailureLine(strLine)) {
        // --json passes the HTTP client's line on as it stands, taken apart; the readable
        // line and the run's last failure come from the step's record (Step).
        if (!m_bJson) return;
        std::string strUrl;
        std::string strReason;
        SplitFailureLine(strLine, &strUrl, &strReason);
        Write(std::string(),
              ",\"kind\":\"log\",\"line\":" + JsonString(strLine) +
                  ",\"url\":" + JsonString(strUrl) + ",\"reason\":" + JsonString(strReason),
              true);
        return;
    }
    if (!m_bJson) return;
    for (const char* pszPrefix : kJsonLogPrefixes) {
        if (StartsWith(strLine, pszPrefix)) {
            Write(std::string(), ",\"kind\":\"log\",\"line\":" + JsonString(strLine));
            return;
        }
    }
}

void CProgress::Step(int nPhase, const VantoLoginOutcome& outcome) {
    const std::string strWhere(TextOf(outcome.szWhere));
    const char* pszPath = outcome.eStep == VANTO_STEP_DIRECTORY ? "/nas"
                          : outcome.eStep == VANTO_STEP_ACCOUNT ? "/acl"
                          : outcome.eStep == VANTO_STEP_BIND    ? "/sub"
                                                                : nullptr;
    // A line of the story (readable only), a diagnostic, a warning (both forms).
    auto story = [this](const std::string& strText) {
        if (!m_bJson) Write("  " + strText, std::string());
    };
    auto warning = [this](const std::string& strReadable, const std::string& strJson) {
        if (m_bJson)
            Write(std::string(), ",\"kind\":\"warning\",\"text\":" + JsonString(strJson));
        else
            Write("  " + strReadable, std::string(), true);
    };

    if (nPhase == VANTO_STEP_BEGUN) {
        if (!pszPath) return;
        const std::string strUrl = strWhere + pszPath;
        std::string strSource;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_strOutstanding = strUrl;
            // A directory server that the settings don't name comes from a cache file: said
            // once for each file, as its stage begins.
            const std::vector<std::string> vecConfigured = outcome.eStep == VANTO_STEP_DIRECTORY
                                                               ? ConfiguredDirectories()
                                                               : std::vector<std::string>();
            if (outcome.eStep == VANTO_STEP_DIRECTORY &&
                std::find(vecConfigured.begin(), vecConfigured.end(), strWhere) ==
                    vecConfigured.end()) {
                const std::string strFile = CacheFileListing(strWhere);
                if (!strFile.empty() && strFile != m_strCacheSource) {
                    m_strCacheSource = strFile;
                    strSource = "the next directory servers come from " + strFile +
                                " (its \"api\" list), since the configured ones gave nothing";
                }
            }
        }
        if (!strSource.empty())
            Write("  " + strSource, ",\"kind\":\"note\",\"text\":" + JsonString(strSource));
        // A URL that can't be carried is refused before any request: nothing else would say so.
        if (outcome.nUrlBytes > static_cast<int32_t>(kMaxUrlBytes)) {
            const std::string strText = "the request to " + strUrl + " was not sent: its URL is " +
                                        std::to_string(outcome.nUrlBytes) +
                                        " bytes long, over the " + std::to_string(kMaxUrlBytes) +
                                        " a request can carry";
            Write("  " + strText, ",\"kind\":\"warning\",\"text\":" + JsonString(strText), true);
        }
        story("asking " + strUrl +
              (outcome.eStep == VANTO_STEP_BIND ? " (request data not shown)" : ""));
        return;
    }
    if (nPhase != VANTO_STEP_ENDED) return;

    const bool bAnswered = outcome.nAnswerBytes > 0;
    std::string strAnswered;
    // A request without a usable answer, in the HTTP client's own words (its record's).
    const bool bFailed = pszPath && outcome.bHttp && outcome.http.eKind != VANTO_HTTP_ANSWERED &&
                         outcome.http.szDetail[0] != '\0';
    const std::string strFailedUrl = bFailed ? RequestUrl(outcome, pszPath) : std::string();
    const std::string strReason(bFailed ? TextOf(outcome.http.szDetail) : std::string_view());
    if (pszPath) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (bAnswered && outcome.eStep == VANTO_STEP_DIRECTORY) m_bDirectoryAnswered = true;
        strAnswered = std::move(m_strOutstanding);
        m_strOutstanding.clear();
        if (bFailed) {
            m_strFailedUrl = strFailedUrl;
            m_strFailedReason = strReason;
        }
    }
    if (bFailed && !m_bJson)
        Write("  no usable answer from " + strFailedUrl + ": " + strReason, std::string(), true);
    switch (outcome.eStep) {
        case VANTO_STEP_DIRECTORY: {
            if (outcome.eKind == VANTO_STEP_KIND_SKIPPED) {
                story("not asked: the cache file's entry \"" + strWhere +
                      "\", which is not a host with an optional port");
                return;
            }
            if (outcome.eKind == VANTO_STEP_KIND_NOT_HTTPS) {
                story("not asked: \"" + strWhere +
                      "\", which is not an https:// URL, and TlsOnly is true");
                return;
            }
            if (!bAnswered) return;
            story((strAnswered.empty() ? std::string("the directory server") : strAnswered) +
                  " answered (" + std::to_string(outcome.nAnswerBytes) +
                  " characters of cipher text)");
            if (const std::string strRefused = AnswerRefusal(outcome.eKind); !strRefused.empty())
                warning("its answer was refused: " + strRefused,
                        "the directory answer was refused: " + strRefused);
            return;
        }
        case VANTO_STEP_LOOKUP: {
            if (outcome.eKind != VANTO_STEP_KIND_NOT_FOUND) return;
            bool bAnyAnswered = false;
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                bAnyAnswered = m_bDirectoryAnswered;
            }
            story(bAnyAnswered ? "no directory server gave a usable answer (see above), and the "
                                 "cache files did not help"
                               : "no directory server answered, and the cache files did not help");
            for (const std::string& strRefusedFile : RefusedCacheFiles())
                warning(strRefusedFile, strRefusedFile);
            return;
        }
        case VANTO_STEP_ACCOUNT: {
            if (!bAnswered) return;
            std::string strAccount;
            if (const std::string strWhy = AnswerRefusal(outcome.eKind); !strWhy.empty()) {
                strAccount = "the account service's answer was refused: " + strWhy +
                             "; the default properties are used";
            } else if (outcome.eKind == VANTO_STEP_KIND_REFUSED) {
                strAccount = "the account service refused the account (RetCode " +
                             (outcome.nRetCode >= 0 ? std::to_string(outcome.nRetCode)
                                                    : std::string("missing")) +
                             "); the default properties are used";
            }
            if (!strAccount.empty())
                warning(strAccount, strAccount);
            else
                story("the account service answered");
            return;
        }
        case VANTO_STEP_BIND:
            if (bAnswered) story("the account service answered");
            return;
        case VANTO_STEP_TCP_PROBE:
        case VANTO_STEP_HTTP_PROBE:
            story("XMPP server " + strWhere + ProbeEnd(outcome));
            return;
        case VANTO_STEP_CHOICE:
            story("XMPP server " + strWhere + " chosen");
            return;
        default:
            return;
    }
}

// Returns a copy made under the lock, so later log lines don't change it in the caller's hands. It
// is empty before the first request and once the last one has been answered or has failed.
std::string CProgress::Outstanding() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_strOutstanding;
}

bool CProgress::DirectoryAnswered() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // True says that some directory answer came in, not that it could be used.
    return m_bDirectoryAnswered;
}

// Both texts are empty until a service request fails. A later success does not clear them, so they
// tell of the latest failure and not of the present state.
std::pair<std::string, std::string> CProgress::LastFailure() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return {m_strFailedUrl, m_strFailedReason};
}

void CProgress::Network(const std::string& strLine) {
    Write(strLine, ",\"kind\":\"xmpp\",\"text\":" + JsonString(strLine));
}

void CProgress::Note(const std::string& strText) {
    Write(strText, ",\"kind\":\"note\",\"text\":" + JsonString(strText));
}

void CProgress::Warning(const std::string& strText) {
    Write("warning: " + strText, ",\"kind\":\"warning\",\"text\":" + JsonString(strText), true);
}

void CProgress::Error(const std::string& strText, std::optional<int> nCode,
                      const std::string& strReason, const std::string& strUrl) {
    std::string strJson = ",\"kind\":\"error\",\"text\":" + JsonString(strText);
    // Code, reason and URL appear only in the JSON form, and only when given. The readable line
    // shows strText alone, so anything the user must see belongs in it.
    if (nCode) strJson += ",\"code\":" + std::to_string(*nCode);
    if (!strReason.empty()) strJson += ",\"reason\":" + JsonString(strReason);
    if (!strUrl.empty()) strJson += ",\"url\":" + JsonString(strUrl);
    Write("error: " + strText, strJson, true);
}

// Exit codes without a wording of their own, for example 5, all read as "interrupted".
void CProgress::Exit(int nCode) {
    const char* pszWhat = nCode == 0     ? "done"
                          : nCode == 1   ? "failed"
                          : nCode == 2   ? "usage or settings error"
                          : nCode == 3   ? "timed out"
                          : nCode == 4   ? "the plug-in could not be loaded"
                          : nCode == 143 ? "terminated"
                                         : "interrupted";
    Write(std::string("exit ") + std::to_string(nCode) + " (" + pszWhat + ")",
          ",\"kind\":\"exit\",\"code\":" + std::to_string(nCode));
}

}  // namespace vanto::hostapp
