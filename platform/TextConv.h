// Conversions between UTF-16 and ANSI text: 8-bit text in the code set of the calling
// thread's locale.
//
// POSIX: the thread's locale (uselocale, else the global one). The C and POSIX locales, which
// a host that never calls setlocale runs in, count as UTF-8; every other locale keeps its own
// code set. Win32: the calling thread's ANSI code page (CP_THREAD_ACP), which follows
// SetThreadLocale and may differ from the process's GetACP().
//
// A thread started by platform::CThread takes its starter's locale (Thread.h), so the log-in
// worker and its probes convert as the host thread that called Login does.
//
// Nothing turns into another character. A character that the code set can't hold (or an
// unpaired surrogate) has no ANSI form: TryAnsiFromUtf16 says which one and in which code
// set, and AnsiFromUtf16 gives the empty text. Bytes that are no valid sequence of the code
// set decode to U+FFFD, never to a character that could stand in a name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::platform {

// Why a text has no ANSI form: its first character that the code set can't hold.
struct tagAnsiFailure {
    char32_t chCharacter = 0;  // the code point; an unpaired surrogate as its own unit
    std::size_t nIndex = 0;    // where it stands in the text, in UTF-16 units
    std::string strCodeSet;    // the code set that can't hold it (CurrentCodeSet's name)
};

// The ANSI form of the whole text, or nothing (and, with pFailure, why) when a character
// has none.
std::optional<std::string> TryAnsiFromUtf16(std::u16string_view strText,
                                            tagAnsiFailure* pFailure = nullptr);

// The ANSI form, or the empty text when a character has none: for texts that a check
// refuses when empty (host names, addresses). What must say why uses TryAnsiFromUtf16.
std::string AnsiFromUtf16(std::u16string_view strText);

std::u16string Utf16FromAnsi(std::string_view strText);

// The failure in words, for a log line or a message: "the character U+0418 at position 0
// has no form in the code set CP1252".
std::u16string DescribeAnsiFailure(const tagAnsiFailure& failure);

// UTF-8 text, whatever the locale: for what is UTF-8 by definition (JSON files, file names,
// log lines). A malformed sequence or an unpaired surrogate becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view strText);
std::u16string Utf16FromUtf8(std::string_view strText);

// ANSI text re-encoded as UTF-8 (Utf8FromUtf16 of Utf16FromAnsi), for a parser whose escapes
// produce UTF-8: so every string it gives back is in one form, whichever way it was written.
std::string Utf8FromAnsi(std::string_view strText);

// A decimal integer read the way the host platform's wide wcstol/atoi read base 10: leading
// white space, an optional sign, then digits up to the first other character; no digits
// give 0. A value past the range of int is held at its end instead of overflowing.
int WideTextToInt(std::u16string_view strText);

// The name of the calling thread's ANSI code set: "UTF-8" (also for the C and POSIX
// locales), "ISO-8859-1", ... on POSIX; "CP1251", ... on Win32.
std::string CurrentCodeSet();

}  // namespace vanto::platform
