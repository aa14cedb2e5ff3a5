// The Win32 form: ANSI text is text in the calling thread's ANSI code page (CP_THREAD_ACP),
// converted by the system. The page follows the thread's locale (SetThreadLocale), not only
// the process's GetACP(): a host thread may speak another page than the system.
#include <windows.h>

#include <optional>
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
bool EncodeOne(UINT nPage, std::u16string_view strCharacter, std::string& out) {
    char buf[8];
    BOOL bDefaultUsed = FALSE;
    const int n = ::WideCharToMultiByte(
        nPage, WC_NO_BEST_FIT_CHARS, reinterpret_cast<LPCWCH>(strCharacter.data()),
        static_cast<int>(strCharacter.size()), buf, sizeof buf, nullptr, &bDefaultUsed);
    if (n <= 0 || bDefaultUsed) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The UTF-16 units of the bytes, or false when they are no valid sequence of the code page.
bool DecodeStrict(UINT nPage, std::string_view strBytes, std::u16string& out) {
    if (strBytes.empty()) return true;
    const int n = ::MultiByteToWideChar(nPage, MB_ERR_INVALID_CHARS, strBytes.data(),
                                        static_cast<int>(strBytes.size()), nullptr, 0);
    if (n <= 0) return false;
    const std::size_t nAt = out.size();
    out.resize(nAt + static_cast<std::size_t>(n));
    // The second call must give what the first one measured: never a text of NULs.
    if (::MultiByteToWideChar(nPage, MB_ERR_INVALID_CHARS, strBytes.data(),
                              static_cast<int>(strBytes.size()),
                              reinterpret_cast<LPWSTR>(&out[nAt]), n) != n) {
        out.resize(nAt);
        return false;
    }
    return true;
}

// The calling thread's ANSI code page, as CP_THREAD_ACP resolves it, by number: the number
// names the page in a failure, and UTF-8 (65001) takes the UTF-8 codec, since the system's
// calls refuse the no-best-fit flag and the used-default test for it.
UINT ThreadCodePage() {
    DWORD nPage = 0;
    const int n =
        ::GetLocaleInfoW(::GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                         reinterpret_cast<LPWSTR>(&nPage), sizeof nPage / sizeof(WCHAR));
    // A locale without an ANSI page of its own (0) converts in the system's page.
    return n > 0 && nPage != 0 ? static_cast<UINT>(nPage) : ::GetACP();
}

constexpr char16_t kReplacement = u'\uFFFD';

}  // namespace

std::string CurrentCodeSet() { return "CP" + std::to_string(ThreadCodePage()); }

std::optional<std::string> TryAnsiFromUtf16(std::u16string_view strText, tagAnsiFailure* pFailure) {
    std::string out;
    out.reserve(strText.size());
    if (IsAscii(strText)) {
        // Every ANSI code page holds ASCII as itself.
        out.assign(strText.begin(), strText.end());
        return out;
    }
    const UINT nPage = ThreadCodePage();
    for (std::size_t i = 0; i < strText.size();) {
        const std::size_t nAt = i;
        const std::u16string_view strCharacter = NextCharacter(strText, i);
        bool bHeld = !strCharacter.empty();
        if (bHeld && nPage == CP_UTF8) {
            std::size_t k = 0;
            utf::AppendUtf8(out, utf::NextUtf16(strCharacter, k));
        } else if (bHeld) {
            bHeld = EncodeOne(nPage, strCharacter, out);
        }
        if (!bHeld) {
            if (pFailure) {
                std::size_t k = nAt;
                const char32_t c = utf::NextUtf16(strText, k);
                pFailure->chCharacter = c == utf::kInvalid ? strText[nAt] : c;
                pFailure->nIndex = nAt;
                pFailure->strCodeSet = "CP" + std::to_string(nPage);
            }
            return std::nullopt;
        }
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
    const UINT nPage = ThreadCodePage();
    if (nPage == CP_UTF8) {
        for (std::size_t i = 0; i < strText.size();) {
            const char32_t c = utf::NextUtf8(strText, i);
            utf::AppendUtf16(out, c == utf::kInvalid ? kReplacement : c);
        }
        return out;
    }
    if (DecodeStrict(nPage, strText, out)) return out;
    // Somewhere a byte sequence isn't valid in the code page (a lead byte without its trail
    // byte in a double-byte page, an unassigned byte): one U+FFFD for its first byte, then on.
    out.clear();
    for (std::size_t i = 0; i < strText.size();) {
        const unsigned char b = static_cast<unsigned char>(strText[i]);
        const std::size_t nLength = ::IsDBCSLeadByteEx(nPage, b) && i + 1 < strText.size() ? 2 : 1;
        if (DecodeStrict(nPage, strText.substr(i, nLength), out)) {
            i += nLength;
        } else if (nLength == 2 && DecodeStrict(nPage, strText.substr(i, 1), out)) {
            i += 1;
        } else {
            out += kReplacement;
            i += 1;
        }
    }
    return out;
}

}  // namespace vanto::platform
