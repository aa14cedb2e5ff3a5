#include <vanto/Utf8Text.h>

#include "platform/TextConv.h"

namespace vanto::host {

// Exported by the core for its users; the platform layer stays private to the library.
std::string Utf8FromUtf16(std::u16string_view strText) {
    return vanto::platform::Utf8FromUtf16(strText);
}

std::u16string Utf16FromUtf8(std::string_view strText) {
    return vanto::platform::Utf16FromUtf8(strText);
}

}  // namespace vanto::host
