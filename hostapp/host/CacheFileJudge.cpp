/*
 * Judges one directory cache file by taking it through a fixed series of checks, stopping at the
 * first that fails and leaving the reason in the record it returns. The file system is asked
 * first, then comes a bounded read by the platform layer, then the plug-in's own read,
 * decipherment, JSON parse and extraction of the "api" entries. Fields are filled as the steps
 * pass, so a refused file still carries what was learned before the refusal. bUsable is set only
 * after the last step.
 */
#include "CacheFileJudge.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <vanto/Utf8Text.h>

#include "directory/DirectoryData.h"
#include "platform/File.h"
#include "service/ServiceChannel.h"

namespace vanto::hostapp {

// A unit is kept until the next one reaches 2, so "1 min", "1 h" and "1 days" can't appear: 119
// gives "119 s old", 120 gives "2 min old", 7200 gives "2 h old". Remainders are dropped.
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
    // The file system's view first, in the portable form: the plug-in's own reader below only
    // says whether it could read the file, not why not.
    const std::filesystem::path path(judgement.strPath);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) {
        // A plain absence leaves strWhy empty; that is how CheckCacheFile tells it from a path
        // that could not be looked at.
        if (ec && ec != std::errc::no_such_file_or_directory) judgement.strWhy = ec.message();
        return judgement;
    }
    judgement.bPresent = true;
    const auto modified = std::filesystem::last_write_time(path, ec);
    // A time that can't be read is no ground for refusal: strAge just stays empty.
    if (!ec) {
        judgement.strAge = AgeText(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::filesystem::file_time_type::clock::now() - modified)
                                       .count());
    }
    auto refuse = [&](std::string strWhy) {
        judgement.strWhy = std::move(strWhy);
        return judgement;
    };
    if (std::filesystem::is_directory(status)) return refuse("it is a directory");
    const std::uintmax_t nSize = std::filesystem::file_size(path, ec);
    if (!ec && nSize > kMaxCacheFileBytes)
        return refuse("it is " + std::to_string(nSize) + " bytes, over the " +
                      std::to_string(kMaxCacheFileBytes) + " a log-in reads");
    // The platform's reader, as the plug-in's: a FIFO or a device in the file's place is named
    // as such and never opened for a blocking read.
    {
        // The text read here is dropped. This read only finds the reason for a failure; the text
        // judged below comes from the plug-in's reader.
        std::string strWhole;
        errno = 0;
        switch (vanto::platform::ReadWholeFile(judgement.strPath, kMaxCacheFileBytes, strWhole)) {
            case vanto::platform::EReadResult::kOk:
                break;
            case vanto::platform::EReadResult::kNotAFile:
                return refuse("it is not a regular file (a FIFO or a device), so it is not read");
            case vanto::platform::EReadResult::kTooLarge:
                return refuse("it is over the " + std::to_string(kMaxCacheFileBytes) +
                              " bytes a log-in reads");
            case vanto::platform::EReadResult::kMissing:
            case vanto::platform::EReadResult::kError: {
                // errno is copied before the strings below are built, since their allocations may
                // change it.
                const int nError = errno;
                return refuse(
                    std::string("it can't be read") +
                    (nError != 0 ? std::string(": ") + std::strerror(nError) : std::string()));
            }
        }
    }
    std::string strText;
    if (!ReadDirectoryCache(nWhich, strText)) return refuse("it can't be read");
    judgement.nBytes = strText.size();
    if (strText.empty()) return refuse("it is empty (" + judgement.strAge + ")");
    // Without a key nothing deciphers: that says nothing about the file.
    if (!HasServiceKey()) {
        judgement.bNoKey = true;
        return refuse("not checked: no key (no ServiceKey to decipher it; " +
                      std::to_string(judgement.nBytes) + " bytes, " + judgement.strAge + ")");
    }
    const std::string strPlain = DecipherAnswer(strText);
    // An empty result is the sign that decipherment failed. The flag lets the check blame the key
    // as well as the file.
    judgement.bOtherKey = strPlain.empty();
    if (strPlain.empty())
        return refuse(
            "it is not cipher text under this ServiceKey (damaged, or made with "
            "another key; " +
            judgement.strAge + ")");
    Json::Value root;
    if (!ParseJsonText(strPlain, root)) return refuse("it deciphers, but not into JSON");
    // A JSON null passes here and is left to the plug-in's loader.
    if (!root.isNull() && !root.isObject())
        return refuse("it deciphers into JSON that is not an object");
    // The loader is given the cipher text, not strPlain.
    if (!LoadApiServersFromText(strText, judgement.arrApi))
        return refuse("the plug-in does not accept it");
    judgement.bUsable = true;
    return judgement;
}

}  // namespace vanto::hostapp
