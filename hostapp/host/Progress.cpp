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

const char* Lookup(const tagCodeMeaning* pTable, std::size_t nSize, int nCode) {
    for (std::size_t i = 0; i < nSize; ++i) {
        if (pTable[i].nCode == nCode) return pTable[i].pszMeaning;
    }
    return "";
}

// The address of a request URL without its query: what was asked of whom, never the values.
std::string WithoutQuery(std::string_view strUrl) {
    return std::string(strUrl.substr(0, strUrl.find('?')));
}

std::string Between(std::string_view strText, char cOpen, char cClose) {
    const std::size_t nOpen = strText.find(cOpen);
    if (nOpen == std::string_view::npos) return std::string();
    const std::size_t nClose = strText.find(cClose, nOpen + 1);
    if (nClose == std::string_view::npos) return std::string();
    return std::string(strText.substr(nOpen + 1, nClose - nOpen - 1));
}

bool StartsWith(std::string_view strText, std::string_view strPrefix) {
    return strText.substr(0, strPrefix.size()) == strPrefix;
}

// The log lines worth showing, and how they read. bJson: the raw line may go into --json output
// (answers, which are long cipher texts, don't).
struct tagLogView {
    const char* pszPrefix;
    bool bJson;
    std::string (*pfnReadable)(std::string_view strLine);
};

std::string ProbeTarget(std::string_view strLine) {
    // "PingXMPPSrvThread "HOST:PORT" ..." or "PingXMPPSrvThread HOST:PORT ..."
    std::string strTarget = Between(strLine, '"', '"');
    if (!strTarget.empty()) return strTarget;
    std::string_view strRest = strLine.substr(std::strlen("PingXMPPSrvThread "));
    return std::string(strRest.substr(0, strRest.find(' ')));
}

const tagLogView kLogViews[] = {
    {"Go get NAS: ", true,
     [](std::string_view s) { return "  asking " + WithoutQuery(s.substr(12)); }},
    {"Skipped directory entry ", true,
     [](std::string_view s) {
         // "Skipped directory entry "ENTRY": not a host ...": the entry may hold quotes itself.
         const std::string_view strRest = s.substr(std::strlen("Skipped directory entry "));
         return "  not asked: the cache file's entry " +
                std::string(strRest.substr(0, strRest.rfind(": not a host"))) +
                ", which is not a host with an optional port";
     }},
    {"Refused directory entry ", true,
     [](std::string_view s) {
         // "Refused directory entry "ENTRY": TlsOnly is true ...": the entry may hold quotes.
         const std::string_view strRest = s.substr(std::strlen("Refused directory entry "));
         return "  not asked: " + std::string(strRest.substr(0, strRest.rfind(": TlsOnly"))) +
                ", which is not an https:// URL, and TlsOnly is true";
     }},
    {"Got NAS Data: ", false,
     [](std::string_view s) {
         return "  the directory server answered (" + std::to_string(s.size() - 14) +
                " characters of cipher text)";
     }},
    {"Get nas failed.", true,
     [](std::string_view) {
         return std::string("  no directory server answered, and the cache files did not help");
     }},
    {"Do Auth Prop: ", true,
     [](std::string_view s) { return "  asking " + WithoutQuery(s.substr(14)); }},
    {"Got Auth Prop Data: ", false,
     [](std::string_view) { return std::string("  the account service answered"); }},
    {"Do Bind Company: ", false,
     [](std::string_view s) {
         return "  asking " + WithoutQuery(s.substr(17)) + " (request data not shown)";
     }},
    {"Got Bind Company Data: ", false,
     [](std::string_view) { return std::string("  the account service answered"); }},
    {"Get valid xmpp server: ", true,
     [](std::string_view s) { return "  XMPP server " + std::string(s.substr(23)) + " chosen"; }},
    {"PingXMPPSrvThread ", true,
     [](std::string_view s) -> std::string {
         const std::string strTarget = ProbeTarget(s);
         if (const std::size_t n = s.find("Elaspe:"); n != std::string_view::npos) {
             std::string strMs(s.substr(n + 7));
             while (!strMs.empty() && strMs.back() == ' ') strMs.pop_back();
             return "  XMPP server " + strTarget + " answered the probe after " + strMs + " ms";
         }
         if (const std::size_t n = s.find("connect error("); n != std::string_view::npos) {
             const int nErrno = std::atoi(std::string(s.substr(n + 14)).c_str());
             return "  XMPP server " + strTarget + ": " + std::strerror(nErrno);
         }
         if (s.find("Cancelled.") != std::string_view::npos)
             return "  XMPP server " + strTarget + ": probe cancelled";
         if (s.find("Error.") != std::string_view::npos)
             return "  XMPP server " + strTarget + " did not answer";
         return std::string();
     }},
};

std::string Fixed3(double d) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.3f", d);
    return sz;
}

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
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

const char* ErrorMeaning(int nCode) {
    return Lookup(kErrorMeanings, std::size(kErrorMeanings), nCode);
}

const char* BindResultMeaning(int nResult) {
    const char* psz = Lookup(kBindMeanings, std::size(kBindMeanings), nResult);
    return *psz ? psz : "a result the service does not document";
}

std::string JsonString(std::string_view strText) {
    return Json::valueToQuotedString(ValidUtf8(strText).c_str());
}

namespace {
std::string ServiceKey() {
    std::u16string strKey;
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
        if (judgement.bPresent && !judgement.bUsable)
            vecLines.push_back(std::string("the ") + judgement.pszWhat + " " + judgement.strPath +
                               " was refused: " + judgement.strWhy);
    }
    return vecLines;
}

}  // namespace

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
    try {
        if (!pReader->parse(strPlain.data(), strPlain.data() + strPlain.size(), &value, &strErrors))
            return false;
    } catch (...) {
        return false;
    }
    if (!value.isObject() && !value.isNull()) return false;
    if (pValue) *pValue = value;
    return true;
}

std::string RefusedAnswerReason(std::string_view strCipherText) {
    if (strCipherText.empty()) return "an empty body";
    const std::string strKey = ServiceKey();
    if (strKey.size() != 16)
        return "no usable ServiceKey in the settings, so nothing can be deciphered";
    std::string strPlain;
    LumoFunction::BlowFishDecode(strPlain, strCipherText.data(),
                                 static_cast<int>(strCipherText.size()),
                                 reinterpret_cast<const unsigned char*>(strKey.data()), 16);
    if (strPlain.empty())
        return "it is not cipher text under this ServiceKey (check ServiceKey against the "
               "service's key)";
    if (!DecipherAnswer(strCipherText, nullptr)) return "it deciphers, but not into a JSON object";
    return std::string();
}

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
    Write(strReadable, ",\"kind\":" + JsonString(strKind) + strJsonMembers, bDiagnostic);
}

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
    const std::string strJsonText = strText ? JsonString(host::Utf8FromUtf16(*strText)) : "null";
    Write(strReadable, ",\"kind\":\"event\",\"event\":" + std::to_string(nEvent) +
                           ",\"param\":" + std::to_string(nParam) + ",\"text\":" + strJsonText);
}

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
    try {
        bParsed = pReader->parse(strDoc8.data(), strDoc8.data() + strDoc8.size(), &doc, &strErrors);
    } catch (...) {
        bParsed = false;
    }
    const std::string strDocJson = bParsed ? CompactJson(doc) : JsonString(strDoc8);
    Write("account properties of " + strUser8 + ": " + (bParsed ? strDocJson : strDoc8),
          ",\"kind\":\"prop\",\"user\":" + JsonString(strUser8) + ",\"doc\":" + strDocJson);
}

void CProgress::State(const std::string& strState, const std::string& strWhy) {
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
    if (strLine.find("data=") != std::string::npos && !StartsWith(strLine, "Do Bind Company: "))
        return;
    const bool bFailure = IsServiceFailureLine(strLine);
    // What the plug-in asks and what it was answered, so a stop can say what it waits for and
    // a failed lookup can say whether anyone answered.
    std::string strAnswered;
    std::string strSource;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (StartsWith(strLine, "Go get NAS: ")) {
            // A server that the settings don't name comes from a cache file: said once for
            // each file, as its stage begins.
            std::string strBase = WithoutQuery(strLine.substr(12));
            if (strBase.size() >= 4 && strBase.compare(strBase.size() - 4, 4, "/nas") == 0)
                strBase.resize(strBase.size() - 4);
            const std::vector<std::string> vecConfigured = ConfiguredDirectories();
            if (std::find(vecConfigured.begin(), vecConfigured.end(), strBase) ==
                vecConfigured.end()) {
                const std::string strFile = CacheFileListing(strBase);
                if (!strFile.empty() && strFile != m_strCacheSource) {
                    m_strCacheSource = strFile;
                    strSource = "the next directory servers come from " + strFile +
                                " (its \"api\" list), since the configured ones gave nothing";
                }
            }
        }
        for (const char* pszAsk : {"Go get NAS: ", "Do Auth Prop: ", "Do Bind Company: "}) {
            if (StartsWith(strLine, pszAsk))
                m_strOutstanding = WithoutQuery(strLine.substr(std::strlen(pszAsk)));
        }
        if (StartsWith(strLine, "Got NAS Data: ")) {
            m_bDirectoryAnswered = true;
            strAnswered = std::move(m_strOutstanding);
            m_strOutstanding.clear();
        } else if (bFailure || StartsWith(strLine, "Got Auth Prop Data: ") ||
                   StartsWith(strLine, "Got Bind Company Data: ")) {
            m_strOutstanding.clear();
        }
    }
    if (!strSource.empty())
        Write("  " + strSource, ",\"kind\":\"note\",\"text\":" + JsonString(strSource));
    if (bFailure) {
        std::string strUrl;
        std::string strReason;
        SplitFailureLine(strLine, &strUrl, &strReason);
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_strFailedUrl = strUrl;
            m_strFailedReason = strReason;
        }
        Write("  no usable answer from " + strUrl + ": " + strReason,
              ",\"kind\":\"log\",\"line\":" + JsonString(strLine) +
                  ",\"url\":" + JsonString(strUrl) + ",\"reason\":" + JsonString(strReason),
              true);
        return;
    }
    // A URL that can't be carried is refused before any request: nothing else would say so.
    for (const char* pszAsk : {"Go get NAS: ", "Do Auth Prop: ", "Do Bind Company: "}) {
        if (!StartsWith(strLine, pszAsk)) continue;
        const std::string strUrl = strLine.substr(std::strlen(pszAsk));
        if (strUrl.size() <= kMaxUrlBytes) break;
        const std::string strText = "the request to " + WithoutQuery(strUrl) +
                                    " was not sent: its URL is " + std::to_string(strUrl.size()) +
                                    " bytes long, over the " + std::to_string(kMaxUrlBytes) +
                                    " a request can carry";
        Write("  " + strText, ",\"kind\":\"warning\",\"text\":" + JsonString(strText), true);
        break;
    }
    std::string strRefused;
    std::string strAccount;
    if (StartsWith(strLine, "Got NAS Data: ")) {
        strRefused = RefusedAnswerReason(std::string_view(strLine).substr(14));
    } else if (StartsWith(strLine, "Got Auth Prop Data: ")) {
        const std::string_view strAnswer = std::string_view(strLine).substr(20);
        Json::Value answer;
        if (const std::string strWhy = RefusedAnswerReason(strAnswer); !strWhy.empty()) {
            strAccount = "the account service's answer was refused: " + strWhy +
                         "; the default properties are used";
        } else if (DecipherAnswer(strAnswer, &answer) && answer.isObject()) {
            const Json::Value& ret = answer["RetCode"];
            if (!ret.isInt() || ret.asInt() != 0)
                strAccount = "the account service refused the account (RetCode " +
                             (ret.isInt() ? std::to_string(ret.asInt()) : std::string("missing")) +
                             "); the default properties are used";
        }
    }
    if (!m_bJson) {
        if (StartsWith(strLine, "Got NAS Data: ")) {
            Write("  " + (strAnswered.empty() ? std::string("the directory server") : strAnswered) +
                      " answered (" + std::to_string(strLine.size() - 14) +
                      " characters of cipher text)",
                  std::string());
            if (!strRefused.empty())
                Write("  its answer was refused: " + strRefused, std::string(), true);
            return;
        }
        if (StartsWith(strLine, "Get nas failed.")) {
            bool bAnswered = false;
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                bAnswered = m_bDirectoryAnswered;
            }
            Write(bAnswered ? "  no directory server gave a usable answer (see above), and the "
                              "cache files did not help"
                            : "  no directory server answered, and the cache files did not help",
                  std::string());
            for (const std::string& strRefusedFile : RefusedCacheFiles())
                Write("  " + strRefusedFile, std::string(), true);
            return;
        }
    } else if (StartsWith(strLine, "Get nas failed.")) {
        for (const std::string& strRefusedFile : RefusedCacheFiles())
            Write(std::string(), ",\"kind\":\"warning\",\"text\":" + JsonString(strRefusedFile));
    } else if (!strRefused.empty()) {
        Write(std::string(), ",\"kind\":\"warning\",\"text\":" +
                                 JsonString("the directory answer was refused: " + strRefused));
    }
    if (!strAccount.empty()) {
        if (m_bJson) {
            Write(std::string(), ",\"kind\":\"warning\",\"text\":" + JsonString(strAccount));
        } else {
            Write("  " + strAccount, std::string(), true);
            return;
        }
    }
    for (const tagLogView& view : kLogViews) {
        if (!StartsWith(strLine, view.pszPrefix)) continue;
        if (m_bJson) {
            if (view.bJson && strLine.find("data=") == std::string::npos)
                Write(std::string(), ",\"kind\":\"log\",\"line\":" + JsonString(strLine));
        } else {
            const std::string strReadable = view.pfnReadable(strLine);
            if (!strReadable.empty()) Write(strReadable, std::string());
        }
        return;
    }
}

std::string CProgress::Outstanding() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_strOutstanding;
}

bool CProgress::DirectoryAnswered() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_bDirectoryAnswered;
}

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
    if (nCode) strJson += ",\"code\":" + std::to_string(*nCode);
    if (!strReason.empty()) strJson += ",\"reason\":" + JsonString(strReason);
    if (!strUrl.empty()) strJson += ",\"url\":" + JsonString(strUrl);
    Write("error: " + strText, strJson, true);
}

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
