#include "TextConv.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "UtfCodec.h"

namespace vanto::platform {
namespace {

using utf::AppendAsciiRun;
using utf::AppendUtf16;
using utf::AppendUtf8;
using utf::AsciiRun;
using utf::kInvalid;
using utf::NextUtf16;
using utf::NextUtf8;

bool IsUtf8(const std::string& strCodeSet) {
    return strCodeSet == "UTF-8" || strCodeSet == "utf8" || strCodeSet == "UTF8";
}

// Decoded in place of a byte sequence that the code set doesn't hold.
constexpr char32_t kReplacement = U'\uFFFD';

// The C and POSIX locales: their code set is plain ASCII, which a host that never called
// setlocale runs in without having chosen it. Their 8-bit text is taken as UTF-8 (as Python
// does for them), so a name like "Иван" keeps its characters instead of having none.
bool IsCOrPosixLocale() {
#ifdef _NL_LOCALE_NAME
    const char* pszName = nl_langinfo(_NL_LOCALE_NAME(LC_CTYPE));
    if (pszName) return std::strcmp(pszName, "C") == 0 || std::strcmp(pszName, "POSIX") == 0;
#endif
    return true;  // no name to ask: an ASCII code set is the C locale's
}

bool IsAscii(std::string_view s) {
    for (const char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

// One iconv descriptor per direction, kept per thread for the code set it was opened for.
class CIconv {
  public:
    CIconv(const char* pszTo, const char* pszFrom) : m_cd(iconv_open(pszTo, pszFrom)) {}
    ~CIconv() {
        if (Ok()) iconv_close(m_cd);
    }
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;
    bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return m_cd; }

  private:
    iconv_t m_cd;
};

struct tagThreadConverters {
    std::string strCodeSet;
    std::unique_ptr<CIconv> pToAnsi;    // code set <- UTF-32
    std::unique_ptr<CIconv> pFromAnsi;  // UTF-32 <- code set
};

tagThreadConverters& ConvertersFor(const std::string& strCodeSet) {
    thread_local tagThreadConverters converters;
    if (converters.strCodeSet != strCodeSet || !converters.pToAnsi) {
        converters.strCodeSet = strCodeSet;
        converters.pToAnsi = std::make_unique<CIconv>(strCodeSet.c_str(), "UTF-32LE");
        converters.pFromAnsi = std::make_unique<CIconv>("UTF-32LE", strCodeSet.c_str());
    }
    return converters;
}

// Converts one code point to the code set; false when it can't hold it.
bool EncodeOne(iconv_t cd, char32_t c, std::string& out) {
    unsigned char in[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                           static_cast<unsigned char>(c >> 16),
                           static_cast<unsigned char>(c >> 24)};
    char buf[16];
    char* pIn = reinterpret_cast<char*>(in);
    size_t nIn = sizeof in;
    char* pOut = buf;
    size_t nOut = sizeof buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &pIn, &nIn, &pOut, &nOut) == static_cast<size_t>(-1)) return false;
    // Flush a possible shift state back to the initial one.
    iconv(cd, nullptr, nullptr, &pOut, &nOut);
    out.append(buf, static_cast<size_t>(pOut - buf));
    return true;
}

}  // namespace

std::string CurrentCodeSet() {
    // nl_langinfo answers for the calling thread's locale: uselocale's, else the global one.
    const char* psz = nl_langinfo(CODESET);
    const std::string strCodeSet = psz && *psz ? psz : "ANSI_X3.4-1968";
    if (strCodeSet == "ANSI_X3.4-1968" && IsCOrPosixLocale()) return "UTF-8";
    return strCodeSet;
}

std::optional<std::string> TryAnsiFromUtf16(std::u16string_view strText, tagAnsiFailure* pFailure) {
    std::string out;
    out.reserve(strText.size());
    const std::string strCodeSet = CurrentCodeSet();
    const bool bUtf8 = IsUtf8(strCodeSet);
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    for (size_t i = 0; i < strText.size();) {
        // Every code set in use here holds ASCII as itself: a run of it is copied whole.
        if (const size_t nRun = AsciiRun(strText, i); nRun > 0) {
            AppendAsciiRun(out, strText, i, nRun);
            i += nRun;
            continue;
        }
        const size_t nAt = i;
        const char32_t c = NextUtf16(strText, i);
        bool bHeld = true;
        if (c == kInvalid) {
            bHeld = false;
        } else if (bUtf8) {
            AppendUtf8(out, c);
        } else {
            if (cd == reinterpret_cast<iconv_t>(-1)) {
                auto& conv = ConvertersFor(strCodeSet);
                if (conv.pToAnsi->Ok()) cd = conv.pToAnsi->Get();
            }
            bHeld = cd != reinterpret_cast<iconv_t>(-1) && EncodeOne(cd, c, out);
        }
        if (!bHeld) {
            if (pFailure) {
                pFailure->chCharacter = c == kInvalid ? strText[nAt] : c;
                pFailure->nIndex = nAt;
                pFailure->strCodeSet = strCodeSet;
            }
            return std::nullopt;
        }
    }
    return out;
}

std::u16string Utf16FromAnsi(std::string_view strText) {
    std::u16string out;
    out.reserve(strText.size());
    const std::string strCodeSet = CurrentCodeSet();
    if (IsUtf8(strCodeSet)) {
        for (size_t i = 0; i < strText.size();) {
            if (const size_t nRun = AsciiRun(strText, i); nRun > 0) {
                AppendAsciiRun(out, strText, i, nRun);
                i += nRun;
                continue;
            }
            const char32_t c = NextUtf8(strText, i);
            AppendUtf16(out, c == kInvalid ? kReplacement : c);
        }
        return out;
    }
    // In these code sets every byte below 0x80 is that ASCII character, as iconv would give
    // it; text of such bytes only (an answer of the service) needs no iconv call per buffer.
    if ((strCodeSet == "ANSI_X3.4-1968" || strCodeSet == "ISO-8859-1") && IsAscii(strText)) {
        out.assign(strText.begin(), strText.end());
        return out;
    }
    auto& conv = ConvertersFor(strCodeSet);
    if (!conv.pFromAnsi->Ok()) {
        for (unsigned char b : strText) out += b < 0x80 ? char16_t(b) : char16_t(kReplacement);
        return out;
    }
    iconv_t cd = conv.pFromAnsi->Get();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* pIn = const_cast<char*>(strText.data());
    size_t nIn = strText.size();
    while (nIn > 0) {
        char32_t buf[256];
        char* pOut = reinterpret_cast<char*>(buf);
        size_t nOut = sizeof buf;
        const size_t r = iconv(cd, &pIn, &nIn, &pOut, &nOut);
        const size_t nGot = (sizeof buf - nOut) / sizeof(char32_t);
        for (size_t k = 0; k < nGot; ++k) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(&buf[k]);
            AppendUtf16(out, char32_t(p[0]) | char32_t(p[1]) << 8 | char32_t(p[2]) << 16 |
                                 char32_t(p[3]) << 24);
        }
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // An invalid or incomplete sequence: one U+FFFD for its first byte, then go on.
            out += char16_t(kReplacement);
            ++pIn;
            --nIn;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace vanto::platform
