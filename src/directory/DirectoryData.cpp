#include "directory/DirectoryData.h"

namespace vanto {
int ParseDirectoryData(CVantoLogin&, const std::string&) { return -1; }
int ParseDirectoryDataNoCache(CVantoLogin&, const std::string&) { return -1; }
int WriteDirectoryCache(const std::string&) { return 0; }
int ReadDirectoryCache(int, std::string&) { return 0; }
int LoadCachedApiServers(int, std::vector<std::u16string>&) { return 0; }
int LoadApiServersFromText(const std::string&, std::vector<std::u16string>&) { return 0; }
std::u16string UserCacheFilePath() { return {}; }
std::u16string InstalledCacheFilePath() { return {}; }
}  // namespace vanto
