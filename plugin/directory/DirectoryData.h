// The directory data of an accepted "/nas" answer and the two cache files that keep it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "service/StepOutcome.h"

namespace vanto {

// A cache file larger than this is treated as unreadable.
inline constexpr std::size_t kMaxCacheFileBytes = 1024 * 1024;

// Deciphers the answer (ANSI cipher text as received) and, for a JSON object (or null), fills
// the "im", "api" and "p2p" lists and writes the answer to the user cache file. 0 when
// accepted; -1 after recording error 102 otherwise. pKind (may be null): what the answer was
// judged to be (kAccepted, or why not: ServiceChannel.h, JudgeAnswer).
[[nodiscard]] int ParseDirectoryData(CDirectoryLists& lists, CLoginErrors& errors,
                                     const std::string& strAnswer, EStepKind* pKind = nullptr);

// The same without writing the cache file (for vanto-host check, fuzzing and tests of the
// parse alone).
[[nodiscard]] int ParseDirectoryDataNoCache(CDirectoryLists& lists, CLoginErrors& errors,
                                            const std::string& strAnswer,
                                            EStepKind* pKind = nullptr);

// Replaces the user cache file with the answer text as a whole. 1 when written, 0 otherwise
// (the previous file then stays whole).
int WriteDirectoryCache(const std::string& strAnswer);

// Reads the user cache file (nWhich 0) or the installed one (any other value) up to its
// first NUL byte. 1 when it could be read, 0 otherwise (missing, unreadable, over the cap).
int ReadDirectoryCache(int nWhich, std::string& strText);

// Appends the "api" entries of the chosen cache file to arrList. 1 when the file's text
// deciphers into a JSON object (or null), 0 otherwise.
int LoadCachedApiServers(int nWhich, std::vector<std::u16string>& arrList);

// The same on a cache file's bytes, without reading a file (for fuzzing and tests).
int LoadApiServersFromText(const std::string& strText, std::vector<std::u16string>& arrList);

// The paths of the two cache files ("" when the directory can't be had). File names are
// UTF-8 on this platform, whatever the locale: the paths are opened in that form.
std::u16string UserCacheFilePath();
std::u16string InstalledCacheFilePath();

}  // namespace vanto
