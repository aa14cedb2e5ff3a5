// UTF-8 <-> UTF-16 for what the common library reads and writes: the settings file (JSON,
// UTF-8), file names (the file system's names are UTF-8 here) and log lines. A malformed
// sequence or an unpaired surrogate becomes U+FFFD: nothing fails, nothing is dropped.
#pragma once

#include <string>
#include <string_view>

namespace vanto::common {

std::string Utf8FromUtf16(std::u16string_view strText);
std::u16string Utf16FromUtf8(std::string_view strText);

}  // namespace vanto::common
