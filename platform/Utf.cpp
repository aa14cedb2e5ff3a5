// The conversions that are the same on every platform: UTF-8 is UTF-8 whatever the locale or
// the code page, and the wide integer reading follows wcstol everywhere.
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "TextConv.h"
#include "UtfCodec.h"

namespace vanto::platform {

using utf::AppendAsciiRun;
using utf::AppendUtf16;
using utf::AppendUtf8;
using utf::AsciiRun;
using utf::kInvalid;
using utf::NextUtf16;
using utf::NextUtf8;

std::string Utf8FromUtf16(std::u16string_view strText) {
    std::string out;
    out.reserve(strText.size());
    for (size_t i = 0; i < strText.size();) {
        // A run of ASCII, most of any text here, is copied whole: appending unit by unit was
        // a good part of writing a log line.
        const size_t nRun = AsciiRun(strText, i);
        if (nRun > 0) {
            AppendAsciiRun(out, strText, i, nRun);
            i += nRun;
            continue;
        }
        const char32_t c = NextUtf16(strText, i);
        AppendUtf8(out, c == kInvalid ? U'\uFFFD' : c);
    }
    return out;
}

std::u16string Utf16FromUtf8(std::string_view strText) {
    std::u16string out;
    out.reserve(strText.size());
    for (size_t i = 0; i < strText.size();) {
        const size_t nRun = AsciiRun(strText, i);
        if (nRun > 0) {
            AppendAsciiRun(out, strText, i, nRun);
            i += nRun;
            continue;
        }
        const char32_t c = NextUtf8(strText, i);
        AppendUtf16(out, c == kInvalid ? U'\uFFFD' : c);
    }
    return out;
}

std::string AnsiFromUtf16(std::u16string_view strText) {
    std::optional<std::string> ansi = TryAnsiFromUtf16(strText);
    return ansi ? std::move(*ansi) : std::string();
}

std::string Utf8FromAnsi(std::string_view strText) {
    bool bAscii = true;
    for (const char ch : strText) bAscii = bAscii && static_cast<unsigned char>(ch) < 0x80;
    if (bAscii) return std::string(strText);
    return Utf8FromUtf16(Utf16FromAnsi(strText));
}

std::u16string DescribeAnsiFailure(const tagAnsiFailure& failure) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    const char32_t c = failure.chCharacter;
    std::u16string strCode;
    for (char32_t v = c; v != 0 || strCode.size() < 4; v >>= 4)
        strCode.insert(strCode.begin(), kHex[v & 0xF]);
    const auto ascii = [](std::string_view s) { return std::u16string(s.begin(), s.end()); };
    std::u16string out = u"the character ";
    // The character itself where it is one (and no control), so the reader sees which.
    if (c >= 0x20 && !(c >= 0x7F && c < 0xA0) && !(c >= 0xD800 && c <= 0xDFFF)) {
        out += u'"';
        AppendUtf16(out, c);
        out += u"\" ";
    }
    out += u"(U+" + strCode + u") at position " + ascii(std::to_string(failure.nIndex)) +
           u" has no form in the code set " + ascii(failure.strCodeSet);
    return out;
}

int WideTextToInt(std::u16string_view strText) {
    const auto isSpace = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    std::size_t i = 0;
    while (i < strText.size() && isSpace(strText[i])) ++i;
    bool bNegative = false;
    if (i < strText.size() && (strText[i] == u'+' || strText[i] == u'-')) {
        bNegative = strText[i] == u'-';
        ++i;
    }
    // Accumulated in 64 bits and stopped at the saturation point: no digit count overflows.
    constexpr int64_t kLimit = static_cast<int64_t>(INT_MAX) + 1;
    int64_t nValue = 0;
    for (; i < strText.size() && strText[i] >= u'0' && strText[i] <= u'9'; ++i) {
        nValue = nValue * 10 + (strText[i] - u'0');
        if (nValue > kLimit) nValue = kLimit;
    }
    if (bNegative) nValue = -nValue;
    if (nValue > INT_MAX) return INT_MAX;
    if (nValue < INT_MIN) return INT_MIN;
    return static_cast<int>(nValue);
}

}  // namespace vanto::platform
