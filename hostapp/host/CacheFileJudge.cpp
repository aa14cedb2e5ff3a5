#include "CacheFileJudge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <vanto/Utf8Text.h>

#include "directory/DirectoryData.h"
#include "service/ServiceChannel.h"

namespace vanto::hostapp {

std::string AgeText(long long nSeconds) {
    if (nSeconds < 0) return "dated in the future";
    if (nSeconds < 120) return std::to_string(nSeconds) + " s old";
    if (nSeconds < 7200) return std::to_string(nSeconds / 60) + " min old";
    if (nSeconds < 172800) return std::to_string(nSeconds / 3600) + " h old";
    return std::to_string(nSeconds / 86400) + " days old";
}

tagCacheJudgement JudgeCacheFile(int nWhich) {
    tagCacheJudgement judgement;
    judgement.pszWhat = nWhich == 0 ? "user cache file" : "installed cache file";
    judgement.strPath =
        host::Utf8FromUtf16(nWhich == 0 ? UserCacheFilePath() : InstalledCacheFilePath());
    if (judgement.strPath.empty()) {
        judgement.strWhy = std::string("no path (no ") +
                           (nWhich == 0 ? "per-user data" : "application") + " directory)";
        return judgement;
    }
    struct stat info {};
    if (::stat(judgement.strPath.c_str(), &info) != 0) {
        if (errno != ENOENT) judgement.strWhy = std::strerror(errno);
        return judgement;
    }
    judgement.bPresent = true;
    judgement.strAge =
        AgeText(static_cast<long long>(std::time(nullptr)) - static_cast<long long>(info.st_mtime));
    auto refuse = [&](std::string strWhy) {
        judgement.strWhy = std::move(strWhy);
        return judgement;
    };
    if (S_ISDIR(info.st_mode)) return refuse("it is a directory");
    if (static_cast<std::size_t>(info.st_size) > kMaxCacheFileBytes)
        return refuse("it is " + std::to_string(info.st_size) + " bytes, over the " +
                      std::to_string(kMaxCacheFileBytes) + " a log-in reads");
    if (::access(judgement.strPath.c_str(), R_OK) != 0)
        return refuse(std::string("it can't be read: ") + std::strerror(errno));
    std::string strText;
    if (!ReadDirectoryCache(nWhich, strText)) return refuse("it can't be read");
    judgement.nBytes = strText.size();
    if (strText.empty()) return refuse("it is empty (" + judgement.strAge + ")");
    const std::string strPlain = DecipherAnswer(strText);
    if (strPlain.empty())
        return refuse(
            "it is not cipher text under this ServiceKey (damaged, or made with "
            "another key; " +
            judgement.strAge + ")");
    Json::Value root;
    if (!ParseJsonText(strPlain, root)) return refuse("it deciphers, but not into JSON");
    if (!root.isNull() && !root.isObject())
        return refuse("it deciphers into JSON that is not an object");
    if (!LoadApiServersFromText(strText, judgement.arrApi))
        return refuse("the plug-in does not accept it");
    judgement.bUsable = true;
    return judgement;
}

}  // namespace vanto::hostapp
