/*
 * Rewrites UTF-8 text so that control characters, line separators and bidirectional marks show up
 * as escapes. EscapeWith walks the input with DecodeUtf8, copies the sequences that may stay and
 * hands the others to a callback, which appends the escape. The two public escapers differ only in
 * that callback, and no state is kept between calls.
 */
#include "TerminalText.h"

#include <cstdio>

namespace vanto::hostapp {

namespace {

bool NeedsEscape(unsigned long nCode) {
    return nCode < 0x20 || nCode == 0x7F || (nCode >= 0x80 && nCode <= 0x9F) || nCode == 0x2028 ||
           nCode == 0x2029 || (nCode >= 0x202A && nCode <= 0x202E) ||
           (nCode >= 0x2066 && nCode <= 0x2069) || nCode == 0x200E || nCode == 0x200F ||
           nCode == 0x061C;
}

}  // namespace

// The caller must pass i below strText.size(), as the first byte is read unchecked. *pCode is
// written only on success.
std::size_t DecodeUtf8(std::string_view strText, std::size_t i, unsigned long* pCode) {
    const unsigned char c = static_cast<unsigned char>(strText[i]);
    const std::size_t nLen = c < 0x80         ? 1
                             : (c >> 5) == 6  ? 2
                             : (c >> 4) == 14 ? 3
                             : (c >> 3) == 30 ? 4
                                              : 0;
    // Checked before the loop, so that strText[i + k] stays inside the text when a sequence is cut
    // short.
    if (nLen == 0 || i + nLen > strText.size()) return 0;
    unsigned long nCode = nLen == 1   ? c
                          : nLen == 2 ? (c & 0x1F)
                          : nLen == 3 ? (c & 0x0F)
                                      : (c & 0x07);
    for (std::size_t k = 1; k < nLen; ++k) {
        const unsigned char cc = static_cast<unsigned char>(strText[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 80 AE goes 0x2, 0x80, 0x202E.
        nCode = (nCode << 6) | (cc & 0x3F);
    }
    // Overlong forms fail here: C0 AF would decode to 0x2F, which fits in one byte.
    if ((nLen == 2 && nCode < 0x80) || (nLen == 3 && nCode < 0x800) ||
        (nLen == 4 && (nCode < 0x10000 || nCode > 0x10FFFF)) ||
        (nCode >= 0xD800 && nCode <= 0xDFFF))
        return 0;
    *pCode = nCode;
    return nLen;
}

namespace {

// Walks strText by code point: valid ones that need no escape are kept as they are; for the
// others (an invalid byte: nLen 0, nCode the byte) fnEscape writes the escape.
template <typename FnEscape>
std::string EscapeWith(std::string_view strText, FnEscape fnEscape) {
    std::string strOut;
    strOut.reserve(strText.size());
    std::size_t i = 0;
    while (i < strText.size()) {
        unsigned long nCode = 0;
        const std::size_t nLen = DecodeUtf8(strText, i, &nCode);
        if (nLen == 0) {
            fnEscape(static_cast<unsigned long>(static_cast<unsigned char>(strText[i])), false,
                     strOut);
            // Skips one byte only, so a valid character after a broken lead byte survives: E2 41
            // gives the escape for E2, then "A".
            ++i;
            continue;
        }
        if (NeedsEscape(nCode)) {
            fnEscape(nCode, true, strOut);
        } else {
            strOut.append(strText.substr(i, nLen));
        }
        i += nLen;
    }
    return strOut;
}

void AppendUnicodeEscape(unsigned long nCode, std::string& strOut) {
    char szEscape[16];
    // Four digits are enough: the highest code NeedsEscape picks is 0x2069, so no surrogate pair
    // is needed.
    std::snprintf(szEscape, sizeof szEscape, "\\u%04x", static_cast<unsigned>(nCode));
    strOut += szEscape;
}

}  // namespace

std::string EscapeForTerminal(std::string_view strText) {
    return EscapeWith(strText, [](unsigned long nCode, bool bValid, std::string& strOut) {
        if (bValid && nCode == '\n') {
            strOut += "\\n";
        } else if (bValid && nCode == '\r') {
            strOut += "\\r";
        } else if (bValid && nCode == '\t') {
            strOut += "\\t";
        } else if (bValid && nCode == 0x1B) {
            // Precedes the general branch, which would write \x1b.
            strOut += "\\e";
        } else if (!bValid || nCode < 0x80) {
            // An invalid byte, or a C0 control or DEL.
            char szEscape[16];
            std::snprintf(szEscape, sizeof szEscape, "\\x%02x", static_cast<unsigned>(nCode));
            strOut += szEscape;
        } else {
            AppendUnicodeEscape(nCode, strOut);
        }
    });
}

std::string EscapeForJsonRecord(std::string_view strJson) {
    return EscapeWith(strJson, [](unsigned long nCode, bool bValid, std::string& strOut) {
        // JSON has no escape for a raw byte, so each invalid one becomes the replacement character
        // and its value is lost.
        AppendUnicodeEscape(bValid ? nCode : 0xFFFD, strOut);
    });
}

}  // namespace vanto::hostapp
