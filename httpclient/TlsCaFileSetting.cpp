// The TlsCaFile setting, judged the same way for every TLS connection of the client side (built
// into the HTTP client and into the XMPP module).
#include <vanto/LumoFunction.h>

#include "httpclient/TlsTrust.h"
#include "platform/File.h"
#include "platform/TextConv.h"

namespace vanto::httpclient {

namespace {

// A bundle of every public authority is some 200 KB; a file far beyond that is not one.
constexpr std::size_t kMaxCaFileBytes = 16 * 1024 * 1024;

}  // namespace

bool ReadTlsCaFile(std::string& strPath, std::string& strPem, std::string& strWhy) {
    strPath.clear();
    strPem.clear();
    std::u16string strPath16;
    if (LumoFunction::GetVantoSetting(u"TlsCaFile", strPath16) == 0) return true;
    strPath = vanto::platform::Utf8FromUtf16(strPath16);
    const std::string strWhat = "the TlsCaFile setting (\"" + strPath + "\")";
    if (strPath.empty()) {
        strWhy = strWhat + " is empty";
        return false;
    }
    switch (vanto::platform::ReadWholeFile(strPath, kMaxCaFileBytes, strPem)) {
        case vanto::platform::EReadResult::kOk:
            break;
        case vanto::platform::EReadResult::kMissing:
            strWhy = strWhat + " names a file that does not exist";
            return false;
        case vanto::platform::EReadResult::kTooLarge:
            strWhy = strWhat + " names a file over " + std::to_string(kMaxCaFileBytes) +
                     " bytes, not a bundle of authorities";
            return false;
        case vanto::platform::EReadResult::kNotAFile:
            strWhy = strWhat + " names a directory or something else that is not a file";
            return false;
        case vanto::platform::EReadResult::kError:
            strWhy = strWhat + " names a file that can't be read";
            return false;
    }
    if (strPem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        strWhy = strWhat + " names a file without a PEM certificate in it";
        strPem.clear();
        return false;
    }
    return true;
}

bool ReadTlsCaFileSetting(std::string& strPath, std::string& strWhy) {
    std::string strPem;
    return ReadTlsCaFile(strPath, strPem, strWhy);
}

}  // namespace vanto::httpclient
