/*
 * Keeps named int and text values in memory and answers the question of which proxy to use.
 * CurrentProxy takes the first answer it finds: one forced by SetProxyAnswer, then one given
 * through SetProxySetting, then the "Proxy" object of the settings file, which is read afresh each
 * time. GetProxySetting copies that answer into the caller's fixed-size ANSI buffers. m_mutex
 * guards the values and both stored answers.
 */
#include <json/json.h>

#include <cstring>
#include <memory>

#include <vanto/LumoFunction.h>
#include <vanto/SettingStore.h>
#include <vanto/Utf8Text.h>

#include "platform/TextConv.h"

namespace vanto::host {

namespace {

constexpr std::size_t kProxyTextBytes = 256;

// ANSI text cut to at most nMax bytes without splitting a character: whole UTF-16 code points
// are dropped from the end until the ANSI form fits, whatever the code set.
std::string CutAnsi(const std::string& strAnsi, std::size_t nMax) {
    // Text that fits is returned as it is, without a round trip through UTF-16 that might alter
    // it.
    if (strAnsi.size() <= nMax) return strAnsi;
    std::u16string strWide = platform::Utf16FromAnsi(strAnsi);
    for (;;) {
        std::string strNarrow = platform::AnsiFromUtf16(strWide);
        // With a limit of 255, 128 two-byte characters take 256 bytes; dropping one leaves 254,
        // and no half character at the end.
        if (strNarrow.size() <= nMax) return strNarrow;
        if (strWide.empty()) return std::string();
        strWide.pop_back();
        // The unit just dropped was the second half of a pair, so its first half has to go too.
        if (!strWide.empty() && strWide.back() >= 0xD800 && strWide.back() <= 0xDBFF)
            strWide.pop_back();
    }
}

void WriteText(char* pszOut, const std::string& strText) {
    if (!pszOut) return;
    // One byte is kept for the terminator. Up to 256 bytes are written without a size from the
    // caller, so each buffer must hold that many.
    const std::string strCut = CutAnsi(strText, kProxyTextBytes - 1);
    std::memcpy(pszOut, strCut.data(), strCut.size());
    pszOut[strCut.size()] = '\0';
}

std::string JsonText(const Json::Value& obj, const char* pszKey) {
    const Json::Value& v = obj[pszKey];
    // A missing key reads as null and a wrong type isn't converted; both give an empty text.
    if (!v.isString()) return std::string();
    // The settings file is UTF-8; the interface speaks the host's ANSI text.
    return platform::AnsiFromUtf16(Utf16FromUtf8(v.asString()));
}

int JsonInt(const Json::Value& obj, const char* pszKey) {
    const Json::Value& v = obj[pszKey];
    // "auth" and "type" have to be numbers in the file: a JSON true isn't an int and reads as 0.
    return v.isInt() ? v.asInt() : 0;
}

// The "Proxy" object of the settings file as an answer; no proxy when it is absent or not an
// object (the common library reports a wrongly typed setting itself).
tagProxyAnswer ProxyFromSettingsFile() {
    tagProxyAnswer answer;
    std::string strJson;
    if (!LumoFunction::GetVantoSettingJson(u"Proxy", strJson)) return answer;
    Json::Value value;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
        std::string strErrors;
        if (!pReader->parse(strJson.data(), strJson.data() + strJson.size(), &value, &strErrors))
            return answer;
    } catch (...) {
        return answer;  // nested past the reader's depth limit
    }
    // Looking up a key is valid only on an object or null, so anything else, such as an array,
    // must stop here.
    if (value.isNull() || !value.isObject()) return answer;
    answer.nType = JsonInt(value, "type");
    answer.strHost = JsonText(value, "host");
    answer.nPort = JsonInt(value, "port");
    answer.bAuth = JsonInt(value, "auth");
    answer.strUser = JsonText(value, "user");
    answer.strPassword = JsonText(value, "password");
    // Type 0 means no proxy: the other fields are still filled in, but the result is 0.
    answer.nResult = answer.nType != 0 ? 1 : 0;
    return answer;
}

}  // namespace

int CSettingStore::GetIntValue(const char16_t* pszName, int* pnValue) {
    if (!pszName || !pnValue) return -1;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_values.find(pszName);
        // Values aren't converted: a name that holds text is refused here, and *pnValue stays
        // unchanged.
        if (it == m_values.end() || !std::holds_alternative<int>(it->second)) return -1;
        *pnValue = std::get<int>(it->second);
        return 0;
    } catch (...) {
        return -1;
    }
}

int CSettingStore::SetIntValue(const char16_t* pszName, int nValue) {
    if (!pszName || !*pszName) return -1;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Replaces whatever the name held, even a text; GetStringValue then fails for it.
        m_values[pszName] = nValue;
        return 0;
    } catch (...) {
        return -1;
    }
}

int CSettingStore::GetStringValue(const char16_t* pszName, char16_t* pszValue, int nSize) {
    if (!pszName || !pszValue || nSize <= 0) return -1;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        // From here on a failure leaves an empty string in the buffer, unlike GetIntValue, which
        // leaves the output alone.
        pszValue[0] = u'\0';
        auto it = m_values.find(pszName);
        if (it == m_values.end() || !std::holds_alternative<std::u16string>(it->second)) return -1;
        const std::u16string& str = std::get<std::u16string>(it->second);
        // nSize counts char16_t units with the terminator, so a 7-unit text needs 8. A text that
        // doesn't fit is refused, not cut.
        if (str.size() + 1 > static_cast<std::size_t>(nSize)) return -1;
        std::memcpy(pszValue, str.c_str(), (str.size() + 1) * sizeof(char16_t));
        return 0;
    } catch (...) {
        return -1;
    }
}

int CSettingStore::SetStringValue(const char16_t* pszName, const char16_t* pszValue) {
    if (!pszName || !*pszName || !pszValue) return -1;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values[pszName] = std::u16string(pszValue);
        return 0;
    } catch (...) {
        return -1;
    }
}

int CSettingStore::RemoveValue(const char16_t* pszName) {
    if (!pszName) return -1;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values.erase(pszName) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

// The values live in memory alone, so Save and Reload do nothing and report success; Reload
// doesn't undo earlier changes.
int CSettingStore::Save() { return 0; }

int CSettingStore::Reload() { return 0; }

int CSettingStore::SetProxySetting(int nType, const char* pszHost, int nPort, int bAuth,
                                   const char* pszUser, const char* pszPassword) {
    try {
        tagProxyAnswer answer;
        answer.nType = nType;
        // Null texts are taken as empty, since a std::string can't be built from null.
        answer.strHost = pszHost ? pszHost : "";
        answer.nPort = nPort;
        answer.bAuth = bAuth;
        answer.strUser = pszUser ? pszUser : "";
        answer.strPassword = pszPassword ? pszPassword : "";
        answer.nResult = nType != 0 ? 1 : 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Type 0 is stored too and then counts as "no proxy", which keeps the settings file from
        // being asked until ClearProxySetting.
        m_setProxy = std::move(answer);
        return 0;
    } catch (...) {
        return -1;
    }
}

tagProxyAnswer CSettingStore::CurrentProxy() const {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_forcedAnswer) return *m_forcedAnswer;
        if (m_setProxy) return *m_setProxy;
    }
    // The lock is released before the file is read, so a slow read doesn't hold up the other
    // calls.
    return ProxyFromSettingsFile();
}

int CSettingStore::GetProxySetting(int* pnType, char* pszHost, int* pnPort, int* pbAuth,
                                   char* pszUser, char* pszPassword) {
    try {
        const tagProxyAnswer answer = CurrentProxy();
        // Each output may be null when the caller doesn't want it.
        if (pnType) *pnType = answer.nType;
        if (pnPort) *pnPort = answer.nPort;
        if (pbAuth) *pbAuth = answer.bAuth;
        WriteText(pszHost, answer.strHost);
        WriteText(pszUser, answer.strUser);
        WriteText(pszPassword, answer.strPassword);
        // 1 means use a proxy and 0 means none, except for a forced answer, whose nResult is
        // passed on as given. A failure also ends as 0, not -1.
        return answer.nResult;
    } catch (...) {
        return 0;
    }
}

void CSettingStore::SetProxyAnswer(const tagProxyAnswer& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Hides the proxy from SetProxySetting without erasing it; ClearProxyAnswer brings it back.
    m_forcedAnswer = answer;
}

void CSettingStore::ClearProxyAnswer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forcedAnswer.reset();
}

void CSettingStore::ClearProxySetting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Lets the settings file decide again, unless a forced answer is still in place.
    m_setProxy.reset();
}

}  // namespace vanto::host
