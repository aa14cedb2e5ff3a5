#include "Progress.h"

#include <json/json.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "Utf8Text.h"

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
    {105, "a directory server answered with an HTTP error"},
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
    return Json::writeString(builder, value);
}

}  // namespace

const char* ErrorMeaning(int nCode) {
    return Lookup(kErrorMeanings, std::size(kErrorMeanings), nCode);
}

const char* BindResultMeaning(int nResult) {
    const char* psz = Lookup(kBindMeanings, std::size(kBindMeanings), nResult);
    return *psz ? psz : "a result the service does not document";
}

std::string JsonString(std::string_view strText) {
    return Json::valueToQuotedString(std::string(strText).c_str());
}

CProgress::CProgress(bool bJson, std::FILE* pOut, Clock::time_point start)
    : m_bJson(bJson), m_pOut(pOut), m_start(start) {}

double CProgress::Seconds() const {
    return std::chrono::duration<double>(Clock::now() - m_start).count();
}

void CProgress::Write(const std::string& strReadable, const std::string& strJsonMembers) {
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        const double dSeconds = Seconds();
        std::string strLine;
        if (m_bJson) {
            strLine = "{\"t\":" + Fixed3(dSeconds) + strJsonMembers + "}\n";
        } else {
            char szTime[32];
            std::snprintf(szTime, sizeof szTime, "%7.3fs  ", dSeconds);
            strLine = szTime + strReadable + "\n";
        }
        std::fwrite(strLine.data(), 1, strLine.size(), m_pOut);
        std::fflush(m_pOut);
    } catch (...) {
    }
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
            list.append(s);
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
    if (!m_bJson) {
        // The plug-in logs each directory server it asks and each answer, not a server that
        // gave none: that shows as a question without an answer before the next step.
        std::string strUnanswered;
        std::string strAnswered;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            const bool bAsk = StartsWith(strLine, "Go get NAS: ");
            const bool bAnswer = StartsWith(strLine, "Got NAS Data: ");
            if (bAsk || StartsWith(strLine, "Get nas failed.")) {
                strUnanswered = std::move(m_strAskedDirectory);
                m_strAskedDirectory = bAsk ? WithoutQuery(strLine.substr(12)) : std::string();
            } else if (bAnswer) {
                strAnswered = std::move(m_strAskedDirectory);
                m_strAskedDirectory.clear();
            }
        }
        if (!strUnanswered.empty())
            Write("  no usable answer from " + strUnanswered, std::string());
        if (!strAnswered.empty()) {
            Write("  " + strAnswered + " answered (" + std::to_string(strLine.size() - 14) +
                      " characters of cipher text)",
                  std::string());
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

void CProgress::Network(const std::string& strLine) {
    Write(strLine, ",\"kind\":\"xmpp\",\"text\":" + JsonString(strLine));
}

void CProgress::Note(const std::string& strText) {
    Write(strText, ",\"kind\":\"note\",\"text\":" + JsonString(strText));
}

void CProgress::Error(const std::string& strText, std::optional<int> nCode) {
    std::string strJson = ",\"kind\":\"error\",\"text\":" + JsonString(strText);
    if (nCode) strJson += ",\"code\":" + std::to_string(*nCode);
    Write("error: " + strText, strJson);
}

void CProgress::Exit(int nCode) {
    const char* pszWhat = nCode == 0   ? "done"
                          : nCode == 1 ? "failed"
                          : nCode == 2 ? "usage or settings error"
                          : nCode == 3 ? "timed out"
                                       : "interrupted";
    Write(std::string("exit ") + std::to_string(nCode) + " (" + pszWhat + ")",
          ",\"kind\":\"exit\",\"code\":" + std::to_string(nCode));
}

}  // namespace vanto::hostapp
