// Conversions between UTF-16 and ANSI text: 8-bit text in the code set of the calling
// thread's locale (uselocale, else the global one). Under a UTF-8 locale the ANSI text is
// UTF-8. A character that the code set can't hold, an unpaired surrogate, or a byte sequence
// that isn't valid in the code set becomes "?": nothing is dropped silently and nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace vanto::platform {

std::string AnsiFromUtf16(std::u16string_view strText);
std::u16string Utf16FromAnsi(std::string_view strText);

// UTF-8 text, whatever the locale: for what is UTF-8 by definition (JSON files, file names,
// log lines). A malformed sequence or an unpaired surrogate becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view strText);
std::u16string Utf16FromUtf8(std::string_view strText);

// A decimal integer read the way the host platform's wide wcstol/atoi read base 10: leading
// white space, an optional sign, then digits up to the first other character; no digits
// give 0. A value past the range of int is held at its end instead of overflowing.
int WideTextToInt(std::u16string_view strText);

// The code set name of the calling thread's locale ("UTF-8", "ANSI_X3.4-1968", ...).
std::string CurrentCodeSet();

}  // namespace vanto::platform
