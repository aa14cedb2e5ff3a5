// The application's directories and this machine's XMPP resource.
#include <nettle/hmac.h>
#include <nettle/sha2.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include <vanto/LumoFunction.h>

#include "Settings.h"
#include "System.h"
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

namespace sys = vanto::common::sys;

// A folder given by a setting ends in a separator as the default ones do; on Windows either
// "/" or "\\" counts as one.
std::string WithSlash(std::string strPath) {
    const bool bEnds = !strPath.empty() && (strPath.back() == '/' ||
                                            (sys::kBackslashSeparates && strPath.back() == '\\'));
    if (!bEnds) strPath += sys::kSeparator;
    return strPath;
}

std::string DataDirectory(const vanto::common::tagSettingsSnapshot& settings) {
    std::string strPath;
    if (vanto::common::SettingText(settings, "DataDirectory", strPath, true))
        return WithSlash(strPath);
    return sys::DefaultDataDirectory();
}

// A packaged build's application directory is the package's data folder, found from this
// library's own place (VANTO_APP_DIRECTORY_FROM_LIBDIR is the way from its folder there): every
// host that loads the library finds the installed cache file there, wherever the package was
// unpacked, and /usr/bin holds no data. Any other build keeps the program's directory.
#ifdef VANTO_APP_DIRECTORY_FROM_LIBDIR
constexpr const char* kAppDirectoryFromLibDir = VANTO_APP_DIRECTORY_FROM_LIBDIR;
#else
constexpr const char* kAppDirectoryFromLibDir = nullptr;
#endif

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

// A file's times have the kernel's coarse tick: a file changed within that tick of its stat
// can keep its identity. One changed in the last seconds is therefore read every time, and
// any change after it has settled gives a new change time.
constexpr int kSettledSeconds = 2;

// A log-in asks for the resource every time, and the id file hardly ever changes: the resource
// of the last file read is kept while the file's identity stays the same, saving the open, the
// reads and the HMAC for a stat.
class CResourceCache {
  public:
    // The resource for the machine-id file at strPath, or empty when it holds no usable id.
    std::string ResourceOf(const std::string& strPath) {
        const sys::tagFileStamp identity = sys::StampOf(strPath);
        const bool bStat = identity.bExists;
        if (bStat) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bValid && m_strPath == strPath && m_identity == identity) return m_strResource;
        }
        const std::string strId = MachineIdFrom(strPath);
        if (strId.empty()) return {};
        std::string strResource = ResourceFromMachineId(strId);
        if (bStat && sys::HasSettled(identity, kSettledSeconds)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strPath = strPath;
            m_identity = identity;
            m_strResource = strResource;
            m_bValid = true;
        }
        return strResource;
    }

  private:
    std::mutex m_mutex;
    bool m_bValid = false;  // all below guarded by m_mutex
    std::string m_strPath;
    sys::tagFileStamp m_identity;
    std::string m_strResource;
};

CResourceCache& ResourceCache() {
    static CResourceCache s_cache;
    return s_cache;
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
            if (kAppDirectoryFromLibDir)
                strDir = sys::FromLibraryDirectory(kAppDirectoryFromLibDir);
            if (strDir.empty()) strDir = sys::ProgramDirectory();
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
        std::string strResource;
        // "MachineIdFile" stands in for the system's file (tests, images without one); when
        // it is set, only it counts, so a bad override is seen instead of papered over.
        if (vanto::common::SettingText(*pSettings, "MachineIdFile", strOverride, true)) {
            strResource = ResourceCache().ResourceOf(strOverride);
        } else {
            for (const std::string& strPath : sys::MachineIdFiles()) {
                strResource = ResourceCache().ResourceOf(strPath);
                if (!strResource.empty()) break;
            }
            if (const std::string strId = sys::MachineIdOfSystem();
                strResource.empty() && !strId.empty())
                strResource = ResourceFromMachineId(strId);
        }
        if (strResource.empty()) return CopyOut({}, pszBuffer, kResBufferUnits);
        return CopyOut(vanto::common::Utf16FromUtf8(strResource), pszBuffer, kResBufferUnits);
    } catch (...) {
        pszBuffer[0] = u'\0';
        return 0;
    }
}

}  // namespace LumoFunction
