#include "Utf8Text.h"

#include <cstdint>

namespace vanto::host {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& strOut, char32_t c) {
    if (c < 0x80) {
        strOut += static_cast<char>(c);
    } else if (c < 0x800) {
        strOut += static_cast<char>(0xC0 | (c >> 6));
        strOut += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        strOut += static_cast<char>(0xE0 | (c >> 12));
        strOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        strOut += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        strOut += static_cast<char>(0xF0 | (c >> 18));
        strOut += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        strOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        strOut += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& strOut, char32_t c) {
    if (c < 0x10000) {
        strOut += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        strOut += static_cast<char16_t>(0xD800 | (c >> 10));
        strOut += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

}  // namespace

std::string Utf8FromUtf16(std::u16string_view strText) {
    std::string strOut;
    strOut.reserve(strText.size());
    for (std::size_t i = 0; i < strText.size(); ++i) {
        const char16_t u = strText[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < strText.size() && strText[i + 1] >= 0xDC00 &&
            strText[i + 1] <= 0xDFFF) {
            const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                               (static_cast<char32_t>(strText[i + 1]) - 0xDC00);
            AppendUtf8(strOut, c);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(strOut, kReplacement);
        } else {
            AppendUtf8(strOut, u);
        }
    }
    return strOut;
}

std::u16string Utf16FromUtf8(std::string_view strText) {
    std::u16string strOut;
    strOut.reserve(strText.size());
    std::size_t i = 0;
    while (i < strText.size()) {
        const auto b0 = static_cast<uint8_t>(strText[i]);
        int nMore = 0;
        char32_t c = 0;
        char32_t cMin = 0;
        if (b0 < 0x80) {
            c = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            nMore = 1, c = b0 & 0x1F, cMin = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            nMore = 2, c = b0 & 0x0F, cMin = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            nMore = 3, c = b0 & 0x07, cMin = 0x10000;
        } else {
            AppendUtf16(strOut, kReplacement);
            ++i;
            continue;
        }
        std::size_t j = 1;
        bool bOk = true;
        for (; j <= static_cast<std::size_t>(nMore); ++j) {
            if (i + j >= strText.size() || (static_cast<uint8_t>(strText[i + j]) & 0xC0) != 0x80) {
                bOk = false;
                break;
            }
            c = (c << 6) | (static_cast<uint8_t>(strText[i + j]) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        if (!bOk || c < cMin || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            AppendUtf16(strOut, kReplacement);
            i += j;  // the lead byte and the continuation bytes read so far
            continue;
        }
        AppendUtf16(strOut, c);
        i += j;
    }
    return strOut;
}

}  // namespace vanto::host
