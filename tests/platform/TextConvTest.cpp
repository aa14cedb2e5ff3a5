// The text conversions' promises (platform/TextConv.h), one file for both systems: ANSI text
// follows the calling thread's code set (POSIX: its locale, UTF-8 also under "C" and "POSIX";
// Win32: its thread's ANSI code page), the code page's bytes under a single-byte one. A
// character that the code set can't hold has no form (and the failure says which and where);
// bytes that are no valid sequence decode to U+FFFD. Nothing becomes "?". UTF-8 is UTF-8
// whatever the code set.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ThreadCodeSet.h"
#include "platform/TextConv.h"

#ifndef _WIN32
// glibc keeps the LOCPATH list of a loaded locale for the life of the process, as it keeps
// the locale; the leak checker sees that one list as lost. Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }
#endif

namespace {

using vanto::platform::AnsiFromUtf16;
using vanto::platform::CurrentCodeSet;
using vanto::platform::DescribeAnsiFailure;
using vanto::platform::tagAnsiFailure;
using vanto::platform::TryAnsiFromUtf16;
using vanto::platform::Utf16FromAnsi;

using vanto::test::CThreadCodeSet;
using vanto::test::ECodeSet;

struct tagToAnsi {
    const char* pszWhy;
    std::u16string strWide;
    std::optional<std::string> strAnsi;
    std::size_t nBadIndex = 0;
    char32_t chBad = 0;
};

struct tagFromAnsi {
    const char* pszWhy;
    std::string strAnsi;
    std::u16string strWide;
};

void CheckToAnsi(const tagToAnsi* pCases, std::size_t nCases) {
    for (std::size_t i = 0; i < nCases; ++i) {
        const tagToAnsi& c = pCases[i];
        SCOPED_TRACE(c.pszWhy);
        tagAnsiFailure failure;
        EXPECT_EQ(c.strAnsi, TryAnsiFromUtf16(c.strWide, &failure));
        EXPECT_EQ(c.strAnsi.value_or(""), AnsiFromUtf16(c.strWide));
        if (c.strAnsi) continue;
        EXPECT_EQ(c.nBadIndex, failure.nIndex);
        EXPECT_EQ(static_cast<uint32_t>(c.chBad), static_cast<uint32_t>(failure.chCharacter));
        EXPECT_EQ(CurrentCodeSet(), failure.strCodeSet);
    }
}

void CheckFromAnsi(const tagFromAnsi* pCases, std::size_t nCases) {
    for (std::size_t i = 0; i < nCases; ++i) {
        SCOPED_TRACE(pCases[i].pszWhy);
        EXPECT_EQ(pCases[i].strWide, Utf16FromAnsi(pCases[i].strAnsi));
    }
}

TEST(TextConvTest, Utf8Locale) {
#ifdef _WIN32
    GTEST_SKIP() << "a Win32 thread locale has an ANSI page of its own, never UTF-8";
#else
    vanto::test::CThreadLocale loc("C.UTF-8");
    ASSERT_TRUE(loc.Valid());
    EXPECT_EQ("UTF-8", CurrentCodeSet());
    const tagToAnsi kTo[] = {
        {"ASCII", u"http://127.0.0.1:80/nas?v=1.0.0", "http://127.0.0.1:80/nas?v=1.0.0"},
        {"two bytes", u"caf\u00e9", "caf\xC3\xA9"},
        {"three bytes", u"\u4e2d", "\xE4\xB8\xAD"},
        {"a surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"a lone high surrogate",
         std::u16string(u"a\xD800"
                        u"b"),
         std::nullopt, 1, 0xD800},
        {"a high surrogate at the end", std::u16string(u"a\xD83D"), std::nullopt, 1, 0xD83D},
        {"a lone low surrogate",
         std::u16string(u"\xDE00"
                        u"x"),
         std::nullopt, 0, 0xDE00},
        {"a pair the wrong way round", std::u16string(u"\xDE00\xD83D"), std::nullopt, 0, 0xDE00},
        {"an embedded NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    CheckToAnsi(kTo, std::size(kTo));
    const tagFromAnsi kFrom[] = {
        {"valid", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", u"caf\u00e9 \u4e2d \U0001F600"},
        {"a stray byte",
         "a\xFF"
         "b",
         u"a\uFFFDb"},
        {"an overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"a cut sequence", "\xE4\xB8", u"\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        // Code-page bytes (1251's "Иван") are no UTF-8: a lead byte whose next byte is no
        // continuation byte is one U+FFFD, never a character made of the two.
        {"a code page's bytes", "\xC8\xE2\xE0\xED", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    CheckFromAnsi(kFrom, std::size(kFrom));
#endif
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

// A host that never calls setlocale runs in "C": its 8-bit text is UTF-8, so a user name
// beyond ASCII keeps its characters (it once went out as "????").
TEST(TextConvTest, CAndPosixLocalesAreUtf8) {
#ifdef _WIN32
    GTEST_SKIP() << "the C and POSIX locales are POSIX's";
#else
    for (const char* pszName : {"C", "POSIX"}) {
        SCOPED_TRACE(pszName);
        vanto::test::CThreadLocale loc(pszName);
        ASSERT_TRUE(loc.Valid());
        EXPECT_EQ("UTF-8", CurrentCodeSet());
        const tagToAnsi kTo[] = {
            {"ASCII", u"alice@127.0.0.1", "alice@127.0.0.1"},
            {"Cyrillic", u"\u0418\u0432\u0430\u043d", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
            {"a pair is one character", u"\U0001F600!", "\xF0\x9F\x98\x80!"},
            {"a lone surrogate", std::u16string(u"a\xD800"), std::nullopt, 1, 0xD800},
        };
        CheckToAnsi(kTo, std::size(kTo));
        const tagFromAnsi kFrom[] = {
            {"ASCII", "alice", u"alice"},
            {"UTF-8", "caf\xC3\xA9", u"caf\u00e9"},
            {"ASCII past one buffer", std::string(1000, 'x'), std::u16string(1000, u'x')},
            {"control bytes and NUL", std::string("\0\x01\x7F", 3),
             std::u16string(u"\0\x01\x7F", 3)},
            {"a stray byte after much ASCII", std::string(600, 'x') + "\xE9",
             std::u16string(600, u'x') + u"\uFFFD"},
        };
        CheckFromAnsi(kFrom, std::size(kFrom));
    }
#endif
}

// UTF-8 is UTF-8 under every code set, whichever the thread's is.
TEST(TextConvTest, Utf8IsUtf8WhateverTheCodeSet) {
    for (const ECodeSet eCodeSet : {ECodeSet::kWestern, ECodeSet::kCyrillic}) {
        CThreadCodeSet codeSet(eCodeSet);
        SCOPED_TRACE(codeSet.Name());
        if (!codeSet.Valid()) continue;
        EXPECT_EQ("caf\xc3\xa9 \xd0\xb9", vanto::platform::Utf8FromUtf16(u"caf\u00e9 \u0439"));
        EXPECT_EQ(u"caf\u00e9 \u0439", vanto::platform::Utf16FromUtf8("caf\xc3\xa9 \xd0\xb9"));
        EXPECT_EQ(u"\ufffd", vanto::platform::Utf16FromUtf8("\xff"));
    }
}

TEST(TextConvTest, AFailureSaysWhichCharacterAndWhichCodeSet) {
    const tagAnsiFailure kCyrillic{0x0418, 3, "CP1252"};
    EXPECT_EQ(u"the character \"\u0418\" (U+0418) at position 3 has no form in the code set CP1252",
              DescribeAnsiFailure(kCyrillic));
    const tagAnsiFailure kSurrogate{0xD800, 0, "ISO-8859-1"};
    EXPECT_EQ(u"the character (U+D800) at position 0 has no form in the code set ISO-8859-1",
              DescribeAnsiFailure(kSurrogate));
    const tagAnsiFailure kBeyondBmp{0x1F600, 12, "CP1251"};
    EXPECT_EQ(
        u"the character \"\U0001F600\" (U+1F600) at position 12 has no form in the code "
        u"set CP1251",
        DescribeAnsiFailure(kBeyondBmp));
}

// A Latin-1 code page: ISO-8859-1 on POSIX, 1252 on Windows; the cases hold in both.
TEST(TextConvTest, SingleByteLocaleUsesItsCodePage) {
    CThreadCodeSet loc(ECodeSet::kWestern);
    if (!loc.Valid()) GTEST_SKIP() << "no " << loc.Name() << " locale here and none can be made";
    ASSERT_EQ(loc.Name(), CurrentCodeSet());
    const tagToAnsi kTo[] = {
        {"Latin-1", u"caf\u00e9 \u00ff", "caf\xE9 \xFF"},
        {"a with macron: no best fit to a", u"x\u0101", std::nullopt, 1, 0x0101},
        {"outside the code page", u"caf\u00e9 \u4e2d\u20ac", std::nullopt, 5, 0x4e2d},
        {"Cyrillic", u"\u0418\u0432\u0430\u043d", std::nullopt, 0, 0x0418},
        {"beyond the BMP", u"ab\U0001F600", std::nullopt, 2, 0x1F600},
        {"a lone surrogate",
         std::u16string(u"\xDC00"
                        u"a"),
         std::nullopt, 0, 0xDC00},
    };
    CheckToAnsi(kTo, std::size(kTo));
    const tagFromAnsi kFrom[] = {
        {"every byte is a character", "caf\xE9 \xFF", u"caf\u00e9 \u00ff"},
        // Where the two pages differ: 1252 has the euro sign in the C1 controls' place.
        {"0x80", "\x80", loc.Name() == std::string("CP1252") ? u"\u20AC" : u"\u0080"},
        {"more than one buffer", std::string(1000, '\xE9'), std::u16string(1000, u'\u00e9')},
    };
    CheckFromAnsi(kFrom, std::size(kFrom));
}

// Code page 1251, where "Иван" is four bytes that are no UTF-8: they come back as themselves.
TEST(TextConvTest, Cp1251LocaleKeepsCyrillicInItsOwnBytes) {
    CThreadCodeSet loc(ECodeSet::kCyrillic);
    if (!loc.Valid()) GTEST_SKIP() << "no CP1251 locale here and none can be made";
    ASSERT_EQ("CP1251", CurrentCodeSet());
    const tagToAnsi kTo[] = {
        {"Cyrillic", u"\u0418\u0432\u0430\u043d", "\xC8\xE2\xE0\xED"},
        {"short i", u"\u0439", "\xE9"},
        {"Latin-1 is not in 1251", u"zo\u00eb", std::nullopt, 2, 0x00eb},
    };
    CheckToAnsi(kTo, std::size(kTo));
    const tagFromAnsi kFrom[] = {
        {"Cyrillic", "\xC8\xE2\xE0\xED", u"\u0418\u0432\u0430\u043d"},
    };
    CheckFromAnsi(kFrom, std::size(kFrom));
#ifndef _WIN32
    // The one byte that glibc's CP1251 leaves unassigned. (Windows skips this case: Wine's
    // table of the page gives that byte the C1 control U+0098, so there it is no invalid byte.)
    const tagFromAnsi kUnassigned[] = {{"the one unassigned byte", "a\x98", u"a\uFFFD"}};
    CheckFromAnsi(kUnassigned, std::size(kUnassigned));
#endif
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
