#include "directory/DirectoryLookup.h"

namespace vanto {
int RunDirectoryLookup(CVantoLogin&) { return -1; }
int FetchDirectory(CVantoLogin&, const std::u16string&) { return -1; }
}  // namespace vanto
