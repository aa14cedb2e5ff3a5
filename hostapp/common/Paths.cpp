// The application's directories and this machine's XMPP resource.
#include <nettle/hmac.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>

#include <vanto/LumoFunction.h>

#include "Settings.h"
#include "Utf8.h"
#include "platform/File.h"

namespace {

constexpr std::size_t kDirBufferUnits = 260;
constexpr std::size_t kResBufferUnits = 256;

// Copies the text with its terminator when it fits; otherwise leaves the buffer empty.
int CopyOut(const std::u16string& strText, char16_t* pszBuffer, std::size_t nUnits) {
    if (strText.empty() || strText.size() + 1 > nUnits) {
        pszBuffer[0] = u'\0';
        return 0;
    }
    std::memcpy(pszBuffer, strText.data(), strText.size() * sizeof(char16_t));
    pszBuffer[strText.size()] = u'\0';
    return 1;
}

std::string WithSlash(std::string strPath) {
    if (strPath.empty() || strPath.back() != '/') strPath += '/';
    return strPath;
}

std::string DataDirectory(const vanto::common::tagSettingsSnapshot& settings) {
    std::string strPath;
    if (vanto::common::SettingText(settings, "DataDirectory", strPath, true))
        return WithSlash(strPath);
    if (std::string strXdg = vanto::common::XdgDirectory("XDG_DATA_HOME"); !strXdg.empty())
        return WithSlash(strXdg) + "vanto/";
    const std::string strHome = vanto::common::HomeDirectory();
    if (strHome.empty()) return {};
    return WithSlash(strHome) + ".local/share/vanto/";
}

std::string ProgramDirectory() {
    char szExe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", szExe, sizeof szExe);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof szExe) return {};
    const std::string strExe(szExe, static_cast<std::size_t>(n));
    const std::size_t nSlash = strExe.rfind('/');
    if (nSlash == std::string::npos) return {};
    return strExe.substr(0, nSlash + 1);
}

// The machine id's 32 hex digits (lower case) from a machine-id file, or empty.
std::string MachineIdFrom(const std::string& strPath) {
    std::string strText;
    if (vanto::platform::ReadWholeFile(strPath, 4096, strText) != vanto::platform::EReadResult::kOk)
        return {};
    std::string strId;
    for (const char ch : strText) {
        if (std::isxdigit(static_cast<unsigned char>(ch))) {
            strId += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else if (!std::isspace(static_cast<unsigned char>(ch))) {
            return {};
        }
    }
    return strId.size() == 32 ? strId : std::string();
}

// The resource is derived from the machine id, not the id itself: the id is meant to stay
// on the machine, and an application-keyed hash is stable for this machine all the same
// while telling a peer nothing about the id or about other programs' identifiers.
std::string ResourceFromMachineId(const std::string& strId) {
    static constexpr char kApplicationKey[] = "VantoLogin XMPP resource";
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, strId.size(), reinterpret_cast<const uint8_t*>(strId.data()));
    hmac_sha256_update(&ctx, sizeof kApplicationKey - 1,
                       reinterpret_cast<const uint8_t*>(kApplicationKey));
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string strRes = "vanto-";
    for (int i = 0; i < 6; ++i) {
        strRes += kHex[digest[i] >> 4];
        strRes += kHex[digest[i] & 15];
    }
    return strRes;
}

}  // namespace

namespace LumoFunction {

int GetAppDataDirectory(char16_t* pszBuffer, int nFlag) {
    if (!pszBuffer) return 0;
    try {
        const auto pSettings = vanto::common::CurrentSettings();
        const std::string strDir = DataDirectory(*pSettings);
        if (strDir.empty() ||
            !CopyOut(vanto::common::Utf16FromUtf8(strDir), pszBuffer, kDirBufferUnits))
            return CopyOut({}, pszBuffer, kDirBufferUnits);
        if (nFlag == 1 && !vanto::platform::MakeDirectories(strDir))
            return CopyOut({}, pszBuffer, kDirBufferUnits);
        return 1;
    } catch (...) {
        pszBuffer[0] = u'\0';
        return 0;
    }
}

int GetAppDirectory(char16_t* pszBuffer) {
    if (!pszBuffer) return 0;
    try {
        const auto pSettings = vanto::common::CurrentSettings();
        std::string strDir;
        if (vanto::common::SettingText(*pSettings, "AppDirectory", strDir, true)) {
            strDir = WithSlash(strDir);
        } else {
            strDir = ProgramDirectory();
        }
        return CopyOut(vanto::common::Utf16FromUtf8(strDir), pszBuffer, kDirBufferUnits);
    } catch (...) {
        pszBuffer[0] = u'\0';
        return 0;
    }
}

int QueryMachineXMPPRes(char16_t* pszBuffer) {
    if (!pszBuffer) return 0;
    try {
        const auto pSettings = vanto::common::CurrentSettings();
        std::string strOverride;
        std::string strId;
        // "MachineIdFile" stands in for the system's file (tests, images without one); when
        // it is set, only it counts, so a bad override is seen instead of papered over.
        if (vanto::common::SettingText(*pSettings, "MachineIdFile", strOverride, true)) {
            strId = MachineIdFrom(strOverride);
        } else {
            strId = MachineIdFrom("/etc/machine-id");
            if (strId.empty()) strId = MachineIdFrom("/var/lib/dbus/machine-id");
        }
        if (strId.empty()) return CopyOut({}, pszBuffer, kResBufferUnits);
        return CopyOut(vanto::common::Utf16FromUtf8(ResourceFromMachineId(strId)), pszBuffer,
                       kResBufferUnits);
    } catch (...) {
        pszBuffer[0] = u'\0';
        return 0;
    }
}

}  // namespace LumoFunction
