// The UTF-8 and UTF-16 coding steps that every form of the text conversions shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vanto::platform::utf {

// Out: a std::string, or anything else that takes characters by +=.
template <typename Out>
void AppendUtf8(Out& out, char32_t c) {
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

// Decodes one code point starting at i; advances i. Returns U+FFFF-less sentinel on error.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

inline char32_t NextUtf16(std::u16string_view s, size_t& i) {
    const char16_t u = s[i++];
    if (u < 0xD800 || u > 0xDFFF) return u;
    if (u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        const char16_t l = s[i++];
        return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(l) - 0xDC00);
    }
    return kInvalid;
}

inline char32_t NextUtf8(std::string_view s, size_t& i) {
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
        return kInvalid;
    }
    size_t j = i;
    for (int k = 0; k < nMore; ++k, ++j) {
        if (j >= s.size()) return kInvalid;
        const unsigned char b = static_cast<unsigned char>(s[j]);
        if ((b & 0xC0) != 0x80) return kInvalid;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < nMin || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
    i = j;
    return c;
}

template <typename Out>
void AppendUtf16(Out& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// How many units from i on are ASCII.
inline size_t AsciiRun(std::u16string_view s, size_t i) {
    size_t j = i;
    while (j < s.size() && s[j] < 0x80) ++j;
    return j - i;
}
inline size_t AsciiRun(std::string_view s, size_t i) {
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    return j - i;
}

// Appends s[i, i + n), ASCII only, each unit widened or narrowed as itself: a run in one
// append instead of one append per unit (each of which checks the capacity).
template <typename Out, typename In>
void AppendAsciiRun(Out& out, In s, size_t i, size_t n) {
    using Unit = typename Out::value_type;
    const size_t nAt = out.size();
    out.resize(nAt + n);
    for (size_t k = 0; k < n; ++k) out[nAt + k] = static_cast<Unit>(s[i + k]);
}

}  // namespace vanto::platform::utf
