// UTF-8 <-> UTF-16 for what the common library reads and writes: the settings file (JSON,
// UTF-8), file names (the file system's names are UTF-8 here) and log lines. A malformed
// sequence or an unpaired surrogate becomes U+FFFD: nothing fails, nothing is dropped.
#pragma once

#include "platform/TextConv.h"

namespace vanto::common {

using vanto::platform::Utf16FromUtf8;
using vanto::platform::Utf8FromUtf16;

}  // namespace vanto::common
