// The Win32 form: ANSI text is text in the ANSI code page (CP_ACP), converted by the system.
#include <windows.h>

#include <string>

#include "TextConv.h"
#include "UtfCodec.h"

namespace vanto::platform {
namespace {

// One code point's UTF-16 units from i on; advances i. An unpaired surrogate is one unit.
std::u16string_view NextCharacter(std::u16string_view s, std::size_t& i) {
    const std::size_t nFrom = i;
    const char32_t c = utf::NextUtf16(s, i);
    if (c == utf::kInvalid) return {};
    return s.substr(nFrom, i - nFrom);
}

bool IsAscii(std::u16string_view s) {
    for (const char16_t ch : s)
        if (ch >= 0x80) return false;
    return true;
}

bool IsAscii(std::string_view s) {
    for (const char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

// The code page's bytes for the character, or false when the code page can't hold it. No
// best-fit mapping: a character the page lacks must not turn into a look-alike (an "a" for
// an "a" with a macron), which would change a user name or a host without a trace.
bool EncodeOne(std::u16string_view strCharacter, std::string& out) {
    char buf[8];
    BOOL bDefaultUsed = FALSE;
    const int n = ::WideCharToMultiByte(
        CP_ACP, WC_NO_BEST_FIT_CHARS, reinterpret_cast<LPCWCH>(strCharacter.data()),
        static_cast<int>(strCharacter.size()), buf, sizeof buf, nullptr, &bDefaultUsed);
    if (n <= 0 || bDefaultUsed) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The UTF-16 units of the bytes, or false when they are no valid sequence of the code page.
bool DecodeStrict(std::string_view strBytes, std::u16string& out) {
    if (strBytes.empty()) return true;
    const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, strBytes.data(),
                                        static_cast<int>(strBytes.size()), nullptr, 0);
    if (n <= 0) return false;
    const std::size_t nAt = out.size();
    out.resize(nAt + static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, strBytes.data(),
                          static_cast<int>(strBytes.size()), reinterpret_cast<LPWSTR>(&out[nAt]),
                          n);
    return true;
}

}  // namespace

std::string CurrentCodeSet() { return "CP" + std::to_string(::GetACP()); }

std::string AnsiFromUtf16(std::u16string_view strText) {
    std::string out;
    out.reserve(strText.size());
    if (IsAscii(strText)) {
        // Every ANSI code page holds ASCII as itself.
        out.assign(strText.begin(), strText.end());
        return out;
    }
    for (std::size_t i = 0; i < strText.size();) {
        const std::u16string_view strCharacter = NextCharacter(strText, i);
        if (strCharacter.empty() || !EncodeOne(strCharacter, out)) out += '?';
    }
    return out;
}

std::u16string Utf16FromAnsi(std::string_view strText) {
    std::u16string out;
    out.reserve(strText.size());
    if (IsAscii(strText)) {
        out.assign(strText.begin(), strText.end());
        return out;
    }
    if (DecodeStrict(strText, out)) return out;
    // Somewhere a byte sequence isn't valid in the code page (a lead byte without its trail
    // byte in a double-byte page, an unassigned byte): one "?" for its first byte, then on.
    out.clear();
    for (std::size_t i = 0; i < strText.size();) {
        const unsigned char b = static_cast<unsigned char>(strText[i]);
        const std::size_t nLength = ::IsDBCSLeadByte(b) && i + 1 < strText.size() ? 2 : 1;
        if (DecodeStrict(strText.substr(i, nLength), out)) {
            i += nLength;
        } else if (nLength == 2 && DecodeStrict(strText.substr(i, 1), out)) {
            i += 1;
        } else {
            out += u'?';
            i += 1;
        }
    }
    return out;
}

}  // namespace vanto::platform
