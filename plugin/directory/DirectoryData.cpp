// The directory data of an accepted "/nas" answer and the two cache files that keep it.
//
// Answers and cache files are handled only in the form in which the directory server sent
// them (enciphered); the deciphered text lives in this file's locals and is never logged or
// stored. None of these routines logs or records anything on its file paths: a cache that
// can't be read or written only makes the lookup skip a stage.
//
// Threads: called by the lookup, which holds its lock, or on a single test thread; the lists
// take their own lock for the update. The cache files are replaced atomically, so a concurrent
// reader in another process sees the old or the new answer whole.
#include "directory/DirectoryData.h"

#include <json/json.h>

#include <optional>
#include <string_view>

#include <vanto/LumoFunction.h>

#include "platform/File.h"
#include "platform/TextConv.h"
#include "service/ServiceChannel.h"

namespace vanto {

using vanto::platform::Utf16FromAnsi;
using vanto::platform::Utf8FromUtf16;

namespace {

// The host's directory buffers hold 260 UTF-16 units, terminator included.
constexpr int kDirectoryBufferUnits = 260;

std::string UpToFirstNul(const std::string& strText) {
    const std::size_t nNul = strText.find('\0');
    return nNul == std::string::npos ? strText : strText.substr(0, nNul);
}

// Deciphers and parses a directory answer or cache file text. kAccepted with the root when the
// text deciphers into a JSON object or null (null counting as an object without members).
EStepKind DecipherDirectoryObject(const std::string& strCipherText, Json::Value& root) {
    return JudgeAnswer(strCipherText, root);
}

// Appends the string elements of an "im" or "api" value; null and non-arrays add nothing.
void AppendStrings(const Json::Value& value, std::vector<std::u16string>& arrList) {
    if (!value.isArray()) return;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        const Json::Value& element = value[i];
        if (element.isString()) arrList.push_back(JsonStringText(element));
    }
}

// Stores the lists of an accepted root, members in ascending byte order of their names
// (getMemberNames' order, which the object's own iteration follows), so "IM" is applied
// before "im".
void StoreDirectoryData(CDirectoryLists& lists, const Json::Value& root) {
    if (root.isNull()) return;  // an object without members
    std::vector<std::u16string> arrIm;
    std::vector<std::u16string> arrApi;
    std::optional<std::vector<std::string>> p2p;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const char* pszEnd = nullptr;
        const char* pszName = it.memberName(&pszEnd);
        const std::string_view strName(pszName, static_cast<std::size_t>(pszEnd - pszName));
        const Json::Value& value = *it;
        if (NameEquals(strName, "im")) {
            AppendStrings(value, arrIm);
        } else if (NameEquals(strName, "api")) {
            AppendStrings(value, arrApi);
        } else if (NameEquals(strName, "p2p")) {
            // null is an empty array here: it empties the list; any other non-array is ignored.
            if (!value.isNull() && !value.isArray()) continue;
            p2p.emplace();
            if (value.isNull()) continue;
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                // Kept as ANSI text; an entry that the code page can't hold is left out
                // rather than handed on with another character in its place.
                if (!value[i].isString()) continue;
                if (auto ansi = vanto::platform::TryAnsiFromUtf16(JsonStringText(value[i])))
                    p2p->push_back(std::move(*ansi));
            }
        }
    }
    lists.Store(arrIm, arrApi, p2p);
}

std::u16string DirectoryWith(int (*pGetDirectory)(char16_t*), const char16_t* pszFile) {
    char16_t szDirectory[kDirectoryBufferUnits] = {};
    if (!pGetDirectory(szDirectory)) return {};
    szDirectory[kDirectoryBufferUnits - 1] = u'\0';
    const std::u16string strDirectory(szDirectory);
    if (strDirectory.empty()) return {};
    // The directory text ends in the separator; the file name goes right after it.
    return strDirectory + pszFile;
}

int GetUserDataDirectory(char16_t* pszBuffer) {
    return LumoFunction::GetAppDataDirectory(pszBuffer, 1);
}
int GetUserDataDirectoryAsIs(char16_t* pszBuffer) {
    return LumoFunction::GetAppDataDirectory(pszBuffer, 0);
}
int GetApplicationDirectory(char16_t* pszBuffer) {
    return LumoFunction::GetAppDirectory(pszBuffer);
}

}  // namespace

int ParseDirectoryDataNoCache(CDirectoryLists& lists, CLoginErrors& errors,
                              const std::string& strAnswer, EStepKind* pKind) {
    Json::Value root;
    const EStepKind eKind = DecipherDirectoryObject(strAnswer, root);
    if (pKind) *pKind = eKind;
    if (eKind != EStepKind::kAccepted) {
        SetLoginError(errors, E_NAS_ERROR_DATA_INVALID);
        return -1;
    }
    // The answer is judged whole before any list changes: a rejected answer changes nothing.
    StoreDirectoryData(lists, root);
    return 0;
}

int ParseDirectoryData(CDirectoryLists& lists, CLoginErrors& errors, const std::string& strAnswer,
                       EStepKind* pKind) {
    // "Got NAS Data" is logged once, by the fetch that received the answer, not here again.
    if (ParseDirectoryDataNoCache(lists, errors, strAnswer, pKind) != 0) return -1;
    // A cache that can't be written costs only the next start's fallback; the answer stands.
    (void)WriteDirectoryCache(strAnswer);
    return 0;
}

int WriteDirectoryCache(const std::string& strAnswer) {
    // The file holds the answer as received up to its first NUL, with nothing added. It is
    // replaced as a whole: a crash, a full disk or a reader never meets half an answer. It is
    // not flushed to disk: it is written on every log-in, where two fsyncs take longer than
    // either service request, and a cache lost to a power cut only sends the next start to
    // the installed cache or the built-in servers.
    const std::string strData = UpToFirstNul(strAnswer);
    const auto replace = [&strData](const std::u16string& strPath) {
        return !strPath.empty() && vanto::platform::ReplaceFileAtomically(
                                       Utf8FromUtf16(strPath), strData,
                                       vanto::platform::EReplaceDurability::kAtomicOnly);
    };
    // The user data directory is nearly always there: the file is written first, and only
    // when that fails is the directory made and the write tried again (a look at the
    // directory less on every log-in).
    if (replace(DirectoryWith(&GetUserDataDirectoryAsIs, u"nas.cache"))) return 1;
    return replace(UserCacheFilePath()) ? 1 : 0;
}

int ReadDirectoryCache(int nWhich, std::string& strText) {
    const std::u16string strPath = nWhich == 0 ? UserCacheFilePath() : InstalledCacheFilePath();
    if (strPath.empty()) return 0;
    std::string strData;
    // Over the cap the file is treated as unreadable rather than trusted for its length.
    if (vanto::platform::ReadWholeFile(Utf8FromUtf16(strPath), kMaxCacheFileBytes, strData) !=
        vanto::platform::EReadResult::kOk) {
        return 0;
    }
    strText = UpToFirstNul(strData);
    return 1;
}

int LoadApiServersFromText(const std::string& strText, std::vector<std::u16string>& arrList) {
    Json::Value root;
    if (DecipherDirectoryObject(strText, root) != EStepKind::kAccepted) return 0;
    if (root.isNull()) return 1;
    // A cache file gives only directory servers; its "im" and "p2p" are not read.
    for (const std::string& strName : root.getMemberNames()) {
        if (NameEquals(strName, "api")) AppendStrings(root[strName], arrList);
    }
    return 1;
}

int LoadCachedApiServers(int nWhich, std::vector<std::u16string>& arrList) {
    std::string strText;
    if (!ReadDirectoryCache(nWhich, strText)) return 0;
    return LoadApiServersFromText(strText, arrList);
}

std::u16string UserCacheFilePath() { return DirectoryWith(&GetUserDataDirectory, u"nas.cache"); }

std::u16string InstalledCacheFilePath() {
    const std::u16string strFile =
        u"Data" + std::u16string(platform::PathSeparator()) + u"nas.cache";
    return DirectoryWith(&GetApplicationDirectory, strFile.c_str());
}

}  // namespace vanto
