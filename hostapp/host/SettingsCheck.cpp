#include "SettingsCheck.h"

#include <algorithm>
#include <filesystem>

#include <vanto/LumoFunction.h>

#include "httpclient/TlsOnly.h"
#include "platform/File.h"
#include "platform/Secret.h"
#include "platform/TextConv.h"

namespace vanto::hostapp {

namespace {
// The common library reads no more of a machine id file than this.
constexpr std::size_t kMaxMachineIdFileBytes = 4096;

bool StartsWith(const std::string& strText, const char* pszPrefix) {
    return strText.rfind(pszPrefix, 0) == 0;
}
}  // namespace

// The tests go from the general to the particular, so each failure gets its own wording before the
// content is checked. pError must not be null.
bool CheckSettingsPresent(const std::string& strHowToName, std::string* pError) {
    const std::string strPath = LumoFunction::SettingsFilePath();
    if (strPath.empty()) {
        *pError = "no settings file: there is no home directory; give one with " + strHowToName;
        return false;
    }
    std::error_code ec;
    // The error_code form does not throw; a path that can't be examined counts as missing.
    if (!std::filesystem::exists(strPath, ec)) {
        *pError = strPath + ": no such settings file (give one with " + strHowToName + ")";
        return false;
    }
    if (std::filesystem::is_directory(strPath, ec)) {
        *pError = strPath + ": is a directory, not a settings file";
        return false;
    }
    std::string strError;
    if (LumoFunction::CheckSettingsFile(strError) == 0) {
        *pError = strError;
        return false;
    }
    return true;
}

bool CheckMachineIdFile(const std::string& strPath, std::string* pError) {
    std::u16string strFile16;
    if (LumoFunction::GetVantoSetting(u"MachineIdFile", strFile16) == 0) return true;
    const std::string strFile = vanto::platform::Utf8FromUtf16(strFile16);
    const char* pszWhy = nullptr;
    std::string strText;
    if (strFile.empty()) {
        pszWhy = "is empty";
    } else {
        // Read as the common library reads it: whole, bounded, and only when it is a regular
        // file, so "/dev/zero" or a FIFO without a writer is an answer, not an endless read.
        switch (vanto::platform::ReadWholeFile(strFile, kMaxMachineIdFileBytes, strText)) {
            case vanto::platform::EReadResult::kOk:
                strText = strText.substr(0, strText.find('\n'));
                if (strText.find_first_not_of(" \t\r") == std::string::npos)
                    pszWhy = "names a file whose first line is empty";
                break;
            case vanto::platform::EReadResult::kMissing:
                pszWhy = "names a file that does not exist";
                break;
            case vanto::platform::EReadResult::kNotAFile: {
                std::error_code ec;
                pszWhy = std::filesystem::is_directory(strFile, ec)
                             ? "names a directory"
                             : "names something that is not a regular file (a FIFO or a device)";
                break;
            }
            case vanto::platform::EReadResult::kTooLarge:
                pszWhy = "names a file larger than a machine id file can be (4096 bytes)";
                break;
            case vanto::platform::EReadResult::kError:
                pszWhy = "names a file that can't be read";
                break;
        }
    }
    if (!pszWhy) return true;
    *pError = strPath + ": MachineIdFile \"" + strFile + "\" " + pszWhy +
              " (it must hold the machine id on its first line)";
    return false;
}

std::string SuggestedNasEntry(const std::string& strEntry) {
    std::string strFixed = strEntry;
    const bool bHttp = StartsWith(strFixed, "http://") || StartsWith(strFixed, "https://");
    if (!bHttp) {
        // Another scheme is replaced, no scheme is added.
        const std::size_t nScheme = strFixed.find("://");
        strFixed =
            "http://" + (nScheme == std::string::npos ? strFixed : strFixed.substr(nScheme + 3));
    }
    const std::size_t nHostStart = strFixed.find("://") + 3;
    while (strFixed.size() > nHostStart && strFixed.back() == '/') strFixed.pop_back();
    return strFixed == strEntry ? std::string() : strFixed;
}

std::vector<std::string> SettingsWarnings(const std::string& strPath) {
    std::vector<std::string> vecWarnings;
    const bool bTlsOnly = vanto::http::TlsOnlySetting();
    std::u16string strValue;
    if (LumoFunction::GetVantoSetting(u"NASAddr", strValue) != 0) {
        std::vector<std::u16string> vecEntries;
        LumoFunction::GetStringList(strValue, vecEntries, u"|");
        for (const std::u16string& strEntry16 : vecEntries) {
            const std::string strEntry = vanto::platform::Utf8FromUtf16(strEntry16);
            if (bTlsOnly && !vanto::http::IsHttpsUrl(strEntry16)) {
                vecWarnings.push_back(strPath + ": the NASAddr entry \"" + strEntry +
                                      "\" is not asked while TlsOnly is true, as it is not an "
                                      "https:// URL: give the server's https:// URL instead");
                continue;
            }
            const std::string strFixed = SuggestedNasEntry(strEntry);
            if (strFixed.empty()) continue;
            if (!StartsWith(strEntry, "http://") && !StartsWith(strEntry, "https://")) {
                vecWarnings.push_back(strPath + ": the NASAddr entry \"" + strEntry +
                                      "\" is not an http:// or https:// URL: write it as \"" +
                                      strFixed + "\"");
            } else {
                vecWarnings.push_back(strPath + ": the NASAddr entry \"" + strEntry +
                                      "\" ends in \"/\", so its request asks for \"//nas\": "
                                      "write it as \"" +
                                      strFixed + "\"");
            }
        }
        if (vecEntries.empty()) strValue.clear();
    }
    if (strValue.empty()) {
        std::u16string strHost;
        if (LumoFunction::GetVantoSetting(u"DirectoryHost", strHost) != 0 && !strHost.empty()) {
            const std::vector<std::u16string> vecBuiltIn =
                vanto::http::BuiltInDirectoryServers(strHost, bTlsOnly);
            vecWarnings.push_back(strPath +
                                  ": no directory server is configured (no NASAddr): "
                                  "the built-in ones are asked, " +
                                  vanto::platform::Utf8FromUtf16(vecBuiltIn[0]) + " and " +
                                  vanto::platform::Utf8FromUtf16(vecBuiltIn[1]));
        } else {
            vecWarnings.push_back(strPath +
                                  ": no directory server is configured (no NASAddr, "
                                  "no DirectoryHost for the built-in ones): only the cache files "
                                  "can name one");
        }
    }
    std::u16string strKey;
    if (LumoFunction::GetVantoSetting(u"ServiceKey", strKey) == 0)
        vecWarnings.push_back(strPath +
                              ": no ServiceKey: no request can be enciphered and no "
                              "answer deciphered; set the service's 16-character key");
    // Only its presence counts; the key itself is wiped, by stores the optimiser keeps.
    vanto::platform::WipeMemory(strKey.data(), strKey.size() * sizeof(char16_t));
    return vecWarnings;
}

}  // namespace vanto::hostapp
