// ANSI text follows the calling thread's locale: UTF-8 under a UTF-8 locale, ASCII with "?"
// for the rest under "C", the code page's bytes under a single-byte locale.
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/TextConv.h"

// glibc keeps the LOCPATH list of a loaded locale for the life of the process, as it keeps
// the locale; the leak checker sees that one list as lost. Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

using vanto::platform::AnsiFromUtf16;
using vanto::platform::CurrentCodeSet;
using vanto::platform::Utf16FromAnsi;

// Puts the calling thread under a locale until destroyed. Valid() false when the machine
// has no such locale.
class CThreadLocale {
  public:
    // newlocale() returns null for an unknown name, and the thread then keeps the locale it had.
    // uselocale() acts on the calling thread alone, so the object has to be destroyed on the
    // thread that made it.
    explicit CThreadLocale(const char* pszName)
        : m_loc(::newlocale(LC_ALL_MASK, pszName, nullptr)) {
        if (m_loc) m_old = ::uselocale(m_loc);
    }
    // The old locale goes back first: freeing one that is still in use is undefined.
    ~CThreadLocale() {
        if (!m_loc) return;
        ::uselocale(m_old);
        ::freelocale(m_loc);
    }
    // A copy would free the same locale twice.
    CThreadLocale(const CThreadLocale&) = delete;
    CThreadLocale& operator=(const CThreadLocale&) = delete;
    bool Valid() const { return m_loc != nullptr; }

  private:
    locale_t m_loc;
    // May be LC_GLOBAL_LOCALE, which uselocale() returns for a thread that had no locale of its
    // own.
    locale_t m_old = nullptr;
};

// Both texts are string objects and not pointers, so a row can hold embedded NULs.
struct tagToAnsi {
    const char* pszWhy;
    std::u16string strWide;
    std::string strAnsi;
};

struct tagFromAnsi {
    const char* pszWhy;
    std::string strAnsi;
    std::u16string strWide;
};

void CheckToAnsi(const tagToAnsi* pCases, std::size_t nCases) {
    for (std::size_t i = 0; i < nCases; ++i) {
        // Names the row in a failure, since the loop goes on past a mismatch.
        SCOPED_TRACE(pCases[i].pszWhy);
        EXPECT_EQ(pCases[i].strAnsi, AnsiFromUtf16(pCases[i].strWide));
    }
}

void CheckFromAnsi(const tagFromAnsi* pCases, std::size_t nCases) {
    for (std::size_t i = 0; i < nCases; ++i) {
        SCOPED_TRACE(pCases[i].pszWhy);
        EXPECT_EQ(pCases[i].strWide, Utf16FromAnsi(pCases[i].strAnsi));
    }
}

TEST(TextConvTest, Utf8Locale) {
    CThreadLocale loc("C.UTF-8");
    ASSERT_TRUE(loc.Valid());
    EXPECT_EQ("UTF-8", CurrentCodeSet());
    // Each unpaired surrogate becomes one "?", so a reversed pair gives two. Some literals are
    // split because a hex escape takes every hex digit after it: "\xD800" followed directly by "b"
    // would be read as one longer number.
    const tagToAnsi kTo[] = {
        {"ASCII", u"http://127.0.0.1:80/nas?v=1.0.0", "http://127.0.0.1:80/nas?v=1.0.0"},
        {"two bytes", u"caf\u00e9", "caf\xC3\xA9"},
        {"three bytes", u"\u4e2d", "\xE4\xB8\xAD"},
        {"a surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"a lone high surrogate",
         std::u16string(u"a\xD800"
                        u"b"),
         "a?b"},
        {"a high surrogate at the end", std::u16string(u"a\xD83D"), "a?"},
        {"a lone low surrogate",
         std::u16string(u"\xDE00"
                        u"x"),
         "?x"},
        {"a pair the wrong way round", std::u16string(u"\xDE00\xD83D"), "??"},
        {"an embedded NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    CheckToAnsi(kTo, std::size(kTo));
    const tagFromAnsi kFrom[] = {
        {"valid", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", u"caf\u00e9 \u4e2d \U0001F600"},
        {"a stray byte",
         "a\xFF"
         "b",
         u"a?b"},
        {"an overlong form", "\xC0\xAF", u"??"},
        {"a cut sequence", "\xE4\xB8", u"??"},
        {"an encoded surrogate", "\xED\xA0\x80", u"???"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"????"},
    };
    CheckFromAnsi(kFrom, std::size(kFrom));
}

// No locale is set here, since this conversion is to UTF-8 by name. A lone surrogate becomes
// U+FFFD (EF BF BD) and not the "?" of the ANSI conversions.
TEST(TextConvTest, Utf8FromUtf16KeepsRunsOfAsciiAroundTheRest) {
    const std::string strLong(300, 'a');
    EXPECT_EQ(strLong, vanto::platform::Utf8FromUtf16(std::u16string(300, u'a')));
    EXPECT_EQ("", vanto::platform::Utf8FromUtf16(u""));
    EXPECT_EQ("ab\xC3\xA9" + strLong + "\xEF\xBF\xBDz\xF0\x9F\x98\x80",
              vanto::platform::Utf8FromUtf16(u"ab\u00e9" + std::u16string(300, u'a') +
                                             std::u16string(u"\xDC00") + u"z\U0001F600"));
    // The edges of the one-byte range: 0x7F stays one byte, 0x80 is the first to need two (C2 80),
    // and NUL is kept as data.
    EXPECT_EQ(std::string("\0\x7F\xC2\x80", 4),
              vanto::platform::Utf8FromUtf16(std::u16string(u"\0\x7F\x80", 3)));
}

TEST(TextConvTest, CLocaleKeepsAsciiAndMarksTheRest) {
    CThreadLocale loc("C");
    ASSERT_TRUE(loc.Valid());
    // glibc's name for plain ASCII, the code set of its "C" locale.
    EXPECT_EQ("ANSI_X3.4-1968", CurrentCodeSet());
    // One "?" stands for one character, so the two units of a surrogate pair give a single mark.
    const tagToAnsi kTo[] = {
        {"ASCII", u"alice@127.0.0.1", "alice@127.0.0.1"},
        {"non-ASCII", u"caf\u00e9 \u4e2d", "caf? ?"},
        {"a pair is one character", u"\U0001F600!", "?!"},
        {"a lone surrogate", std::u16string(u"\xD800"), "?"},
    };
    CheckToAnsi(kTo, std::size(kTo));
    const tagFromAnsi kFrom[] = {
        {"ASCII", "alice", u"alice"},
        {"high bytes", "caf\xC3\xA9", u"caf??"},
        {"ASCII past one buffer", std::string(1000, 'x'), std::u16string(1000, u'x')},
        {"control bytes and NUL", std::string("\0\x01\x7F", 3), std::u16string(u"\0\x01\x7F", 3)},
        {"a high byte after much ASCII", std::string(600, 'x') + "\xE9",
         std::u16string(600, u'x') + u"?"},
    };
    CheckFromAnsi(kFrom, std::size(kFrom));
}

// The machine's own ISO-8859-1 locale, else one compiled for the test (glibc's localedef and
// the charmap of Debian's "locales" package) into a temporary LOCPATH.
class CLatin1Locale {
  public:
    // Leaves m_pLocale null whenever no step yields a usable locale; the test then skips instead
    // of failing.
    CLatin1Locale() {
        for (const char* pszName :
             {"en_US.ISO-8859-1", "en_US.iso88591", "de_DE.ISO-8859-1", "C.ISO-8859-1"}) {
            m_pLocale = std::make_unique<CThreadLocale>(pszName);
            if (m_pLocale->Valid()) return;
        }
        // Valid() looks only at the pointer, so the last candidate that failed to load has to be
        // dropped here.
        m_pLocale.reset();
        if (::access("/usr/share/i18n/charmaps/ISO-8859-1.gz", R_OK) != 0) return;
        std::string strTemplate =
            (std::filesystem::temp_directory_path() / "vanto-locale-XXXXXX").string();
        if (!::mkdtemp(strTemplate.data())) return;
        // Set only once the directory exists, and before localedef runs, so the destructor also
        // removes what a failed compile leaves.
        m_strDir = strTemplate;
        const std::string strCommand =
            "localedef -i en_US -f ISO-8859-1 " + m_strDir + "/en_US.ISO-8859-1 >/dev/null 2>&1";
        if (std::system(strCommand.c_str()) != 0) return;
        ::setenv("LOCPATH", m_strDir.c_str(), 1);
        // newlocale() searches LOCPATH, so the variable must be set around this call. It belongs
        // to the whole process, hence the short time it stays set.
        m_pLocale = std::make_unique<CThreadLocale>("en_US.ISO-8859-1");
        ::unsetenv("LOCPATH");  // the locale is loaded; nothing else should look there
        if (!m_pLocale->Valid()) m_pLocale.reset();
    }
    ~CLatin1Locale() {
        // The thread leaves the locale before the directory it was loaded from is deleted.
        m_pLocale.reset();
        std::error_code ec;
        if (!m_strDir.empty()) std::filesystem::remove_all(m_strDir, ec);
    }
    CLatin1Locale(const CLatin1Locale&) = delete;
    CLatin1Locale& operator=(const CLatin1Locale&) = delete;
    bool Valid() const { return m_pLocale != nullptr; }

  private:
    // Empty when the machine's own locale was used, and the destructor then deletes nothing.
    std::string m_strDir;
    std::unique_ptr<CThreadLocale> m_pLocale;
};

TEST(TextConvTest, SingleByteLocaleUsesItsCodePage) {
    CLatin1Locale loc;
    if (!loc.Valid()) GTEST_SKIP() << "no ISO-8859-1 locale here and none can be made";
    ASSERT_EQ("ISO-8859-1", CurrentCodeSet());
    // The euro sign isn't in ISO-8859-1, and the surrogate pair counts once, so four UTF-16 units
    // give three marks.
    const tagToAnsi kTo[] = {
        {"Latin-1", u"caf\u00e9 \u00ff", "caf\xE9 \xFF"},
        {"outside the code page", u"\u4e2d\u20ac\U0001F600", "???"},
        {"a lone surrogate",
         std::u16string(u"\xDC00"
                        u"a"),
         "?a"},
    };
    CheckToAnsi(kTo, std::size(kTo));
    // ISO-8859-1 bytes map to the code points of the same value, so even 0x80 becomes U+0080 and
    // no byte is marked.
    const tagFromAnsi kFrom[] = {
        {"every byte is a character", "caf\xE9 \xFF\x80", u"caf\u00e9 \u00ff\u0080"},
        {"more than one buffer", std::string(1000, '\xE9'), std::u16string(1000, u'\u00e9')},
    };
    CheckFromAnsi(kFrom, std::size(kFrom));
}

}  // namespace

TEST(TextConvTest, WideTextToIntReadsAsWcstolAndSaturates) {
    struct tagCase {
        std::u16string strText;
        int nValue;
    };
    // Leading white space and one sign are taken, and reading stops at the first non-digit: "-17x"
    // gives -17, and text without digits gives 0. The limits are those of int, even where long is
    // wider: 2147483648 fits a 64-bit long yet gives INT_MAX. The longest rows overflow such a
    // long as well.
    const tagCase cases[] = {
        {u"42", 42},
        {u"  \t\n-17x", -17},
        {u"+8", 8},
        {u"", 0},
        {u"abc", 0},
        {u"-", 0},
        {u"2147483647", INT_MAX},
        {u"2147483648", INT_MAX},
        {u"-2147483648", INT_MIN},
        {u"-99999999999999999999", INT_MIN},
        {u"99999999999999999999999", INT_MAX},
    };
    for (const tagCase& c : cases) {
        // Converted to UTF-8 so that a failure shows the row's text in readable form.
        SCOPED_TRACE(vanto::platform::Utf8FromUtf16(c.strText));
        EXPECT_EQ(vanto::platform::WideTextToInt(c.strText), c.nValue);
    }
}
