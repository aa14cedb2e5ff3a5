// A cache file judged the way the plug-in reads it, step by step, so that a refused one can be
// named with its reason: missing, unreadable, too large, empty, not cipher text under this
// ServiceKey, not JSON, not an object. Uses the plug-in's own paths, reader and decipherment
// (its static core library); reads the file, never writes it.
#pragma once

#include <string>
#include <vector>

namespace vanto::hostapp {

struct tagCacheJudgement {
    const char* pszWhat = "";  // "user cache file" or "installed cache file"
    std::string strPath;       // "" when the directory can't be had
    bool bPresent = false;     // the file exists (usable or not)
    bool bUsable = false;      // a log-in takes its "api" entries
    std::string strWhy;        // not usable: why (stat's reason for an absent path but ENOENT)
    bool bNoKey = false;       // present, not judged: there is no ServiceKey to decipher it
    bool bOtherKey = false;    // refused: it is no cipher text under this ServiceKey
    std::string strAge;        // present: "3 min old", ...
    std::size_t nBytes = 0;
    std::vector<std::u16string> arrApi;  // usable: its "api" entries, as a log-in reads them
};

// nWhich 0: the user cache file; 1: the installed one.
tagCacheJudgement JudgeCacheFile(int nWhich);

// The age of a file modified nSeconds ago, as "N s old", "N min old", "N h old", "N days old".
std::string AgeText(long long nSeconds);

}  // namespace vanto::hostapp
