// Conversions between UTF-16 and UTF-8 for the host side: settings file values (JSON, UTF-8)
// and readable test output. A malformed sequence or an unpaired surrogate becomes U+FFFD, so
// nothing fails and nothing is dropped silently.
#pragma once

#include <string>
#include <string_view>

#include <vanto/HostCoreApi.h>

namespace vanto::host {

VANTO_HOSTCORE_API std::string Utf8FromUtf16(std::u16string_view strText);
VANTO_HOSTCORE_API std::u16string Utf16FromUtf8(std::string_view strText);

}  // namespace vanto::host
