/*
 * Converts whole strings between UTF-8 and UTF-16 one code point at a time: a decoding step yields
 * a char32_t and an Append helper encodes it in the other form. Malformed input doesn't stop a
 * conversion: the offending byte or unit becomes U+FFFD and decoding goes on right behind it.
 */
#include "Utf8.h"

namespace vanto::common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The lead byte's high bits tell the length and each further byte carries 6 bits, so U+20AC gives
// E2 82 AC. Surrogates aren't checked for here; Utf8FromUtf16 has to sort them out first.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // The 20 bits left after the subtraction are split into two halves of 10: U+1F600 leaves
        // 0xF600, which gives D83D and DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// One code point from s at i (advanced past it); U+FFFD for a malformed sequence, of which
// only the first byte is consumed so that the next valid character is kept.
char32_t NextUtf8(std::string_view s, std::size_t& i) {
    const unsigned char b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    int nMore;
    char32_t c;
    char32_t nMin;
    if ((b0 & 0xE0) == 0xC0) {
        nMore = 1, c = b0 & 0x1F, nMin = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        nMore = 2, c = b0 & 0x0F, nMin = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        nMore = 3, c = b0 & 0x07, nMin = 0x10000;
    } else {
        return kReplacement;
    }
    // i moves on to j only when the whole sequence is good. E2 82 41 therefore gives U+FFFD for
    // E2, another for 82, and then 'A'.
    std::size_t j = i;
    for (int k = 0; k < nMore; ++k, ++j) {
        if (j >= s.size()) return kReplacement;
        const unsigned char b = static_cast<unsigned char>(s[j]);
        if ((b & 0xC0) != 0x80) return kReplacement;
        c = (c << 6) | (b & 0x3F);
    }
    // nMin catches overlong forms: C1 81 would decode to 0x41, which is below 0x80 and belongs in
    // one byte.
    if (c < nMin || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    i = j;
    return c;
}

}  // namespace

std::string Utf8FromUtf16(std::u16string_view strText) {
    std::string out;
    out.reserve(strText.size());
    for (std::size_t i = 0; i < strText.size();) {
        const char16_t u = strText[i++];
        if (u < 0xD800 || u > 0xDFFF) {
            AppendUtf8(out, u);
        } else if (u <= 0xDBFF && i < strText.size() && strText[i] >= 0xDC00 &&
                   strText[i] <= 0xDFFF) {
            const char16_t l = strText[i++];
            // The reverse of AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(l) - 0xDC00));
        } else {
            AppendUtf8(out, kReplacement);
        }
    }
    return out;
}

std::u16string Utf16FromUtf8(std::string_view strText) {
    std::u16string out;
    // One unit per input byte is enough: even the longest sequence, 4 bytes, gives just 2 units.
    out.reserve(strText.size());
    for (std::size_t i = 0; i < strText.size();) AppendUtf16(out, NextUtf8(strText, i));
    return out;
}

}  // namespace vanto::common
