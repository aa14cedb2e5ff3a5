// The fuzz entries (see FuzzEntries.h). Every entry starts from the same state, so a finding
// replays the same way alone, in a run of many inputs, and in the regression test.
#include "FuzzEntries.h"

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <vanto/LumoFunction.h>

#include "account/AuthProp.h"
#include "account/CompanyBind.h"
#include "common/Settings.h"
#include "core/LoginError.h"
#include "directory/DirectoryData.h"
#include "platform/TextConv.h"
#include "service/ServiceChannel.h"
#include "xmpp/XmppEntry.h"

namespace vanto::fuzz {
namespace {

// The key of every test and of the fuzz settings file: the plain-JSON targets encipher with
// it, and the service-key setting holds the same value.
constexpr char kFuzzServiceKey[] = "VantoTestKey0001";
constexpr int kServiceKeyLen = 16;

const unsigned char* KeyBytes() { return reinterpret_cast<const unsigned char*>(kFuzzServiceKey); }

std::string Encipher(std::string_view strPlain) {
    std::string strCipher;
    LumoFunction::BlowFishEncode(strCipher, reinterpret_cast<const unsigned char*>(strPlain.data()),
                                 static_cast<int>(strPlain.size()), KeyBytes(), kServiceKeyLen);
    return strCipher;
}

std::string UpToFirstNul(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// The views a parse works on, for the whole run and never destroyed; the lists are reset
// before every input.
struct tagFuzzViews {
    CDirectoryLists lists;
    CLoginErrors errors;
    CLoginTexts texts;
};
tagFuzzViews& FuzzViews() {
    static tagFuzzViews* pViews = [] {
        auto* p = new tagFuzzViews;
        p->texts.SetAccount(u"alice@example.test", u"");
        return p;
    }();
    return *pViews;
}

// Marks that let an entry see whether a rejected input changed anything.
const std::u16string kImMark = u"im.mark:1";
const std::u16string kApiMark = u"api.mark:2";
const std::string kP2pMark = "p2p.mark:3";

// ---- BlowFishDecode

// Deciphers under the service key into strPlain (which is emptied first by the call, whatever
// it held). false when the text was refused; strFault names a broken promise of the call.
bool DecodeChecked(std::string_view strCipher, std::string& strPlain, std::string& strFault) {
    strPlain = "left from before";
    const int nResult = LumoFunction::BlowFishDecode(
        strPlain, strCipher.data(), static_cast<int>(strCipher.size()), KeyBytes(), kServiceKeyLen);
    if (nResult == 0 && !strPlain.empty()) strFault = "a refused text left output behind";
    if (nResult != 0 && strPlain.find('\0') != std::string::npos)
        strFault = "a deciphered text went past a NUL byte";
    return nResult != 0;
}

std::string RunBlowFishDecode(std::string_view strInput) {
    std::string strPlain;
    std::string strFault;
    if (DecodeChecked(strInput, strPlain, strFault) && strFault.empty()) {
        // What deciphered once must survive a fresh encipherment unchanged.
        std::string strAgain;
        if (!DecodeChecked(Encipher(strPlain), strAgain, strFault) || strAgain != strPlain)
            return "a deciphered text did not survive enciphering again";
    }
    if (!strFault.empty()) return strFault;
    // The same bytes under a key of any other length must be refused.
    if (!strInput.empty()) {
        static const unsigned char kLongKey[] = "VantoTestKey0001VantoTestKey0001";
        const int nKeyLen = static_cast<unsigned char>(strInput[0]) % 33;
        if (nKeyLen != kServiceKeyLen) {
            std::string strOut = "left from before";
            if (LumoFunction::BlowFishDecode(strOut, strInput.data(),
                                             static_cast<int>(strInput.size()), kLongKey,
                                             nKeyLen) != 0 ||
                !strOut.empty())
                return "a key that is not 16 bytes deciphered or left output";
        }
    }
    return {};
}

std::string RunBlowFishRoundTrip(std::string_view strInput) {
    const std::string strCipher = Encipher(strInput);
    if (strCipher.empty()) return "enciphering under a 16-byte key failed";
    for (unsigned char c : strCipher) {
        const bool bAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                               (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!bAlphabet) return "cipher text outside the base64url alphabet";
    }
    std::string strPlain;
    std::string strFault;
    if (!DecodeChecked(strCipher, strPlain, strFault)) return "own cipher text was refused";
    if (!strFault.empty()) return strFault;
    if (strPlain != UpToFirstNul(strInput)) return "the round trip changed the text";
    return {};
}

// ---- The directory answer and the cache file text

std::string RunDirectoryAnswerText(const std::string& strAnswer) {
    tagFuzzViews& views = FuzzViews();
    views.lists.SetImServers({kImMark});
    views.lists.SetApiServers({kApiMark});
    views.lists.SetP2pServers({kP2pMark});
    views.errors.SetCode(100);
    const int nResult = ParseDirectoryDataNoCache(views.lists, views.errors, strAnswer);
    const std::vector<std::u16string> arrIm = views.lists.ImServers();
    const std::vector<std::u16string> arrApi = views.lists.ApiServers();
    if (nResult == -1) {
        if (views.errors.Code() != E_NAS_ERROR_DATA_INVALID)
            return "a rejected answer did not record 102";
        if (arrIm != std::vector<std::u16string>{kImMark} ||
            arrApi != std::vector<std::u16string>{kApiMark} ||
            views.lists.P2pServers() != std::vector<std::string>{kP2pMark})
            return "a rejected answer changed the lists";
        return {};
    }
    if (nResult != 0) return "a result other than 0 or -1";
    if (views.errors.Code() != 100) return "an accepted answer recorded an error";
    // Lists only grow by appending: the marks stay first (p2p may be replaced as a whole).
    if (arrIm.empty() || arrIm.front() != kImMark || arrApi.empty() || arrApi.front() != kApiMark)
        return "an accepted answer dropped earlier entries";
    return {};
}

std::string RunDirectoryAnswer(std::string_view strInput) {
    return RunDirectoryAnswerText(std::string(strInput));
}
std::string RunDirectoryJson(std::string_view strInput) {
    return RunDirectoryAnswerText(Encipher(strInput));
}

std::string RunApiCacheText(const std::string& strText) {
    std::vector<std::u16string> arrList{kApiMark};
    const int nResult = LoadApiServersFromText(strText, arrList);
    if (nResult != 0 && nResult != 1) return "a result other than 1 or 0";
    if (arrList.empty() || arrList.front() != kApiMark) return "earlier entries were dropped";
    if (nResult == 0 && arrList.size() != 1) return "an unusable cache file added entries";
    return {};
}

std::string RunApiCache(std::string_view strInput) {
    return RunApiCacheText(std::string(strInput));
}
std::string RunApiCacheJson(std::string_view strInput) {
    return RunApiCacheText(Encipher(strInput));
}

// ---- The property document

std::string RunAuthProp(std::string_view strInput) {
    // The deciphered answer reaches the check as FetchAuthProp gives it: ANSI to UTF-16.
    const std::u16string strOriginal = vanto::platform::Utf16FromAnsi(strInput);
    std::u16string strText = strOriginal;
    ValidateAuthProp(strText, FuzzViews().texts.UserName());
    if (!strText.empty() && strText != strOriginal) return "the document was changed, not judged";
    return {};
}

// ---- The bind answer

std::string RunBindAnswerText(const std::string& strAnswer) {
    const int nResult = ParseBindResponse(strAnswer);
    if (DecipherAnswer(strAnswer).empty() && nResult != -1)
        return "an answer that does not decipher gave a result other than -1";
    return {};
}

std::string RunBindResponse(std::string_view strInput) {
    return RunBindAnswerText(std::string(strInput));
}
std::string RunBindJson(std::string_view strInput) { return RunBindAnswerText(Encipher(strInput)); }

// ---- XMPP entries

std::string RunXmppEntry(std::string_view strInput) {
    // Two bytes per UTF-16 unit, little-endian: every unit value is reachable.
    std::u16string strEntry;
    for (std::size_t i = 0; i + 1 < strInput.size(); i += 2) {
        strEntry.push_back(static_cast<char16_t>(static_cast<unsigned char>(strInput[i]) |
                                                 static_cast<unsigned char>(strInput[i + 1]) << 8));
    }
    const tagXmppEntry probe = SplitEntryForProbe(strEntry);
    const tagXmppEntry handover = SplitEntryForHandover(strEntry);
    if (probe.strHost != handover.strHost) return "the two readings disagree on the host";
    if (strEntry.compare(0, probe.strHost.size(), probe.strHost) != 0)
        return "the host is not the start of the entry";
    if (probe.strHost.size() < strEntry.size() && strEntry[probe.strHost.size()] != u':')
        return "the host does not end at a colon";
    const bool bHasPort = strEntry.size() >= 2 && strEntry.find(u':', 1) != std::u16string::npos;
    if (!bHasPort && (probe.strHost != strEntry || probe.nPort != 5222 || handover.nPort != 5222))
        return "an entry without a port did not read as a whole host on 5222";
    if (bHasPort && std::count(strEntry.begin(), strEntry.end(), u':') == 1 &&
        probe.nPort != handover.nPort)
        return "an entry with one colon read two ports";
    return {};
}

// ---- The settings file

std::string RunSettingsText(std::string_view strInput) {
    static const std::string kPath = "/fuzz/settings.json";
    std::vector<std::string> arrFaults;
    const auto pSnap = vanto::common::ParseSettingsText(kPath, strInput, arrFaults);
    if (!pSnap) return "no snapshot";
    if (pSnap->strError.empty() != arrFaults.empty()) return "faults and error disagree";
    if (!pSnap->strError.empty() && pSnap->strError.rfind(kPath + ": ", 0) != 0)
        return "the error does not name the file";
    if (pSnap->root.isNull() || !pSnap->root.isObject()) return "the usable keys are no object";
    // A service key that made it through is one that every cipher call can use.
    static constexpr std::string_view kKey = "ServiceKey";
    if (const Json::Value* pKey = pSnap->root.find(kKey.data(), kKey.data() + kKey.size())) {
        if (!pKey->isString() || pKey->asString().size() != 16) return "a bad service key was kept";
    }
    return {};
}

// Every entry runs in the code set that the host program gives the plug-in (it starts with
// setlocale(LC_ALL, "")), UTF-8 on any current system, whatever the caller's locale: the 8-bit
// texts then go through the multi-byte reading, and a finding replays under the same one.
locale_t HostLocale() {
    static const locale_t hUtf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return hUtf8;
}

template <std::string (*pfnRun)(std::string_view)>
std::string InHostLocale(std::string_view strInput) {
    const locale_t hUtf8 = HostLocale();
    if (!hUtf8) return "no C.UTF-8 locale on this system";
    const locale_t hOld = ::uselocale(hUtf8);
    std::string strFault = pfnRun(strInput);
    ::uselocale(hOld);
    return strFault;
}

constexpr tagFuzzEntry kEntries[] = {
    {"blowfish_decode", &InHostLocale<&RunBlowFishDecode>, "nas", ESeedForm::kEnciphered},
    {"blowfish_roundtrip", &InHostLocale<&RunBlowFishRoundTrip>, "acl", ESeedForm::kPlain},
    {"directory_answer", &InHostLocale<&RunDirectoryAnswer>, "nas", ESeedForm::kEnciphered},
    {"directory_json", &InHostLocale<&RunDirectoryJson>, "nas", ESeedForm::kPlain},
    {"api_cache", &InHostLocale<&RunApiCache>, "nas", ESeedForm::kEnciphered},
    {"api_cache_json", &InHostLocale<&RunApiCacheJson>, "nas", ESeedForm::kPlain},
    {"auth_prop", &InHostLocale<&RunAuthProp>, "acl", ESeedForm::kPlain},
    {"bind_response", &InHostLocale<&RunBindResponse>, "sub", ESeedForm::kEnciphered},
    {"bind_json", &InHostLocale<&RunBindJson>, "sub", ESeedForm::kPlain},
    {"xmpp_entry", &InHostLocale<&RunXmppEntry>, "xmpp", ESeedForm::kPlain},
    {"settings_text", &InHostLocale<&RunSettingsText>, "settings", ESeedForm::kPlain},
};

}  // namespace

const tagFuzzEntry* FuzzEntries(std::size_t& nCount) {
    nCount = std::size(kEntries);
    return kEntries;
}

const tagFuzzEntry* FindFuzzEntry(std::string_view strName) {
    for (const auto& entry : kEntries) {
        if (strName == entry.pszName) return &entry;
    }
    return nullptr;
}

bool SetUpFuzzEnvironment() {
    std::string strDir;
    if (const char* psz = std::getenv("VANTO_FUZZ_WORKDIR"); psz && *psz) {
        strDir = psz;
    } else {
        char szTemplate[] = "/tmp/vanto-fuzz-XXXXXX";
        if (!::mkdtemp(szTemplate)) return false;
        strDir = szTemplate;
    }
    const std::string strPath = strDir + "/settings-" + std::to_string(::getpid()) + ".json";
    std::FILE* pFile = std::fopen(strPath.c_str(), "w");
    if (!pFile) return false;
    // The cache directories point into the work directory, though no entry writes a file.
    std::fprintf(pFile,
                 "{\"ServiceKey\": \"%s\", \"LogFile\": \"/dev/null\", \"Mode\": 0,\n"
                 " \"DataDirectory\": \"%s/data/\", \"AppDirectory\": \"%s/app/\"}\n",
                 kFuzzServiceKey, strDir.c_str(), strDir.c_str());
    const bool bWritten = std::fclose(pFile) == 0;
    return bWritten && ::setenv("VANTO_SETTINGS", strPath.c_str(), 1) == 0;
}

}  // namespace vanto::fuzz
