#include "Settings.h"

#include <json/reader.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "Log.h"
#include "System.h"
#include "Utf8.h"
#include "platform/File.h"

namespace vanto::common {
namespace {

// A settings file is a handful of keys; anything near this is not one, and the cap keeps a
// wrong path (a device, a huge file) from costing memory.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

enum class EKind { kString, kServiceKey, kInt, kBool, kObject };

struct tagKnownKey {
    const char* pszName;
    EKind eKind;
};

// The keys whose type is fixed. Unknown keys are kept as they are and never judged.
constexpr tagKnownKey kKnownKeys[] = {
    {"NASAddr", EKind::kString},        {"DirectoryHost", EKind::kString},
    {"ServiceKey", EKind::kServiceKey}, {"Mode", EKind::kInt},
    {"AppDirectory", EKind::kString},   {"DataDirectory", EKind::kString},
    {"LogFile", EKind::kString},        {"XmppDomain", EKind::kString},
    {"Proxy", EKind::kObject},          {"MachineIdFile", EKind::kString},
    {"TlsCaFile", EKind::kString},      {"TlsOnly", EKind::kBool},
};

struct tagProxyMember {
    const char* pszName;
    bool bInt;  // else a string
};
constexpr tagProxyMember kProxyMembers[] = {{"type", true}, {"host", false}, {"port", true},
                                            {"auth", true}, {"user", false}, {"password", false}};

bool IsInt(const Json::Value& v) {
    return (v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt();
}

// Why the value does not fit the kind; empty when it does. Never quotes the value: the
// service key and the proxy password must not reach the log through a type error.
std::string TypeFault(const Json::Value& v, EKind eKind) {
    switch (eKind) {
        case EKind::kString:
            return v.isString() ? std::string() : "not a string";
        case EKind::kServiceKey: {
            if (!v.isString()) return "not a string";
            const std::string s = v.asString();
            bool bAscii = s.size() == 16;
            for (unsigned char c : s) bAscii = bAscii && c != 0 && c < 0x80;
            return bAscii ? std::string() : "not 16 ASCII characters";
        }
        case EKind::kInt:
            return IsInt(v) ? std::string() : "not an integer";
        case EKind::kBool:
            return v.isBool() ? std::string() : "not true or false";
        case EKind::kObject:
            if (v.isNull() || !v.isObject()) return "not an object";
            for (const auto& member : kProxyMembers) {
                if (!v.isMember(member.pszName)) continue;
                const Json::Value& m = v[member.pszName];
                if (member.bInt ? !IsInt(m) : !m.isString())
                    return std::string("an object whose member \"") + member.pszName + "\" is " +
                           (member.bInt ? "not an integer" : "not a string");
            }
            return {};
    }
    return {};
}

// JsonCpp's messages are fixed texts that quote single syntax characters ('}', ','); one that
// quotes anything longer might quote the file's text, which may hold the service key.
bool QuotesOnlySyntax(const std::string& strMessage) {
    if (strMessage.find('"') != std::string::npos) return false;
    for (std::size_t n = strMessage.find('\''); n != std::string::npos;
         n = strMessage.find('\'', n + 3)) {
        if (n + 2 >= strMessage.size() || strMessage[n + 2] != '\'') return false;
    }
    return true;
}

// A parse error as "line L, column C: message", with JsonCpp's message kept when it quotes
// nothing of the text.
std::string ParseFault(const std::string& strErrors) {
    std::size_t nLine = 0;
    std::size_t nColumn = 0;
    std::string strMessage;
    std::istringstream lines(strErrors);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        std::size_t l = 0;
        std::size_t c = 0;
        if (nLine == 0 && std::sscanf(strLine.c_str(), "* Line %zu, Column %zu", &l, &c) == 2) {
            nLine = l;
            nColumn = c;
        } else if (nLine != 0 && strMessage.empty()) {
            const std::size_t nStart = strLine.find_first_not_of(' ');
            if (nStart != std::string::npos) strMessage = strLine.substr(nStart);
        }
    }
    std::string strFault = "not valid JSON";
    if (nLine != 0)
        strFault += " at line " + std::to_string(nLine) + ", column " + std::to_string(nColumn);
    if (!strMessage.empty() && QuotesOnlySyntax(strMessage)) strFault += ": " + strMessage;
    return strFault;
}

// Judges a settings text read from strPath, collecting each fault as a log line.
std::shared_ptr<tagSettingsSnapshot> JudgeSettingsText(const std::string& strPath,
                                                       std::string_view strText,
                                                       std::vector<std::string>& arrFaults) {
    auto pSnap = std::make_shared<tagSettingsSnapshot>();
    pSnap->strPath = strPath;
    pSnap->bExists = true;
    auto fault = [&](const std::string& strReason) {
        const std::string strLine = strPath + ": " + strReason;
        if (pSnap->strError.empty()) pSnap->strError = strLine;
        arrFaults.push_back("settings file " + strLine);
    };
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["skipBom"] = true;
    builder.settings_["strictRoot"] = false;  // a root that is no object gets its own reason
    const std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
    Json::Value root;
    bool bParsed = false;
    std::string strErrors;
    try {
        bParsed =
            pReader->parse(strText.data(), strText.data() + strText.size(), &root, &strErrors);
    } catch (const std::exception&) {
        // JsonCpp throws past its nesting limit: a file like that is not a settings file.
        fault("not valid JSON (nested too deeply)");
        return pSnap;
    }
    if (!bParsed) {
        fault(ParseFault(strErrors));
        return pSnap;
    }
    if (root.isNull() || !root.isObject()) {
        fault("not a JSON object");
        return pSnap;
    }
    for (const auto& key : kKnownKeys) {
        if (!root.isMember(key.pszName)) continue;
        const std::string strWhy = TypeFault(root[key.pszName], key.eKind);
        if (strWhy.empty()) continue;
        fault(std::string("\"") + key.pszName + "\" is " + strWhy);
        root.removeMember(key.pszName);
    }
    pSnap->root = std::move(root);
    return pSnap;
}

// Builds a snapshot from the file, collecting each fault as a log line.
std::shared_ptr<tagSettingsSnapshot> LoadSnapshot(const std::string& strPath,
                                                  std::vector<std::string>& arrFaults) {
    if (strPath.empty()) {
        auto pSnap = std::make_shared<tagSettingsSnapshot>();
        pSnap->strPath = strPath;
        return pSnap;
    }
    std::string strText;
    const platform::EReadResult eRead =
        platform::ReadWholeFile(strPath, kMaxSettingsBytes, strText);
    if (eRead == platform::EReadResult::kOk) return JudgeSettingsText(strPath, strText, arrFaults);
    auto pSnap = std::make_shared<tagSettingsSnapshot>();
    pSnap->strPath = strPath;
    if (eRead == platform::EReadResult::kMissing) return pSnap;
    pSnap->bExists = true;
    const std::string strReason =
        eRead == platform::EReadResult::kTooLarge
            ? "larger than " + std::to_string(kMaxSettingsBytes) + " bytes"
        : eRead == platform::EReadResult::kNotAFile
            ? std::string("not a regular file (a directory, a FIFO or a device), so not read")
            : std::string("cannot be read");
    pSnap->strError = strPath + ": " + strReason;
    arrFaults.push_back("settings file " + pSnap->strError);
    return pSnap;
}

class CSettingsCache {
  public:
    std::shared_ptr<const tagSettingsSnapshot> Current() {
        const std::string strPath = ResolveSettingsPath();
        std::vector<std::string> arrFaults;
        std::shared_ptr<const tagSettingsSnapshot> pSnap;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            if (!m_pSnap || strPath != m_strPath || now - m_lastLook >= kFileRecheckInterval) {
                const sys::tagFileStamp id = sys::StampOf(strPath);
                m_lastLook = now;
                if (!m_pSnap || strPath != m_strPath || !(id == m_id)) {
                    m_pSnap = LoadSnapshot(strPath, arrFaults);
                    m_strPath = strPath;
                    m_id = id;
                }
            }
            pSnap = m_pSnap;
        }
        // Logged outside the lock: the log asks for its own path through here.
        for (const auto& strFault : arrFaults) EmitLogLine(Utf16FromUtf8(strFault));
        return pSnap;
    }

  private:
    std::mutex m_mutex;
    std::string m_strPath;
    sys::tagFileStamp m_id;
    std::chrono::steady_clock::time_point m_lastLook;  // of the last stat of m_strPath
    std::shared_ptr<const tagSettingsSnapshot> m_pSnap;
};

CSettingsCache& Cache() {
    static CSettingsCache* pCache = new CSettingsCache;  // outlives every static destructor
    return *pCache;
}

}  // namespace

std::shared_ptr<tagSettingsSnapshot> ParseSettingsText(const std::string& strPath,
                                                       std::string_view strText,
                                                       std::vector<std::string>& arrFaults) {
    return JudgeSettingsText(strPath, strText, arrFaults);
}

std::string ResolveSettingsPath() {
    if (std::string strPath = sys::Environment("VANTO_SETTINGS"); !strPath.empty()) return strPath;
    return sys::DefaultSettingsPath();
}

std::shared_ptr<const tagSettingsSnapshot> CurrentSettings() { return Cache().Current(); }

const Json::Value* FindSetting(const tagSettingsSnapshot& snapshot, const std::string& strKey) {
    return snapshot.root.find(strKey.data(), strKey.data() + strKey.size());
}

bool SettingText(const tagSettingsSnapshot& snapshot, const std::string& strKey,
                 std::string& strValue, bool bNonEmpty) {
    const Json::Value* pValue = FindSetting(snapshot, strKey);
    if (!pValue) return false;
    std::string strText;
    if (pValue->isString()) {
        strText = pValue->asString();
    } else if (pValue->type() == Json::intValue) {
        strText = std::to_string(pValue->asLargestInt());
    } else if (pValue->type() == Json::uintValue) {
        strText = std::to_string(pValue->asLargestUInt());
    } else {
        return false;
    }
    if (bNonEmpty && strText.empty()) return false;
    strValue = std::move(strText);
    return true;
}

}  // namespace vanto::common
