// The Win32 form of the platform layer where it is the system's own: text in the ANSI code page
// (CP_ACP, which Wine takes from LANG: 1252 under en_US, 1251 under ru_RU), and files under paths
// outside that page.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/File.h"
#include "platform/Sync.h"
#include "platform/TextConv.h"
#include "platform/Thread.h"

namespace {

namespace fs = std::filesystem;
using namespace vanto::platform;
using namespace std::chrono_literals;

// What a code page makes of text. Each case holds for one page only; no strAnsi: the page
// can't hold the text (no best fit, no "?"), and its first such character is at nBadIndex.
struct tagPageCase {
    UINT nCodePage;
    const char* pszWhy;
    std::u16string strWide;
    std::optional<std::string> strAnsi;
    std::size_t nBadIndex = 0;
};

TEST(WindowsTextTest, AnsiTextIsTheCodePagesOwn) {
    const UINT nPage = ::GetACP();
    // The test run names the page that it put Wine under (LANG).
    if (const char* pszExpected = std::getenv("VANTO_EXPECT_ACP")) {
        ASSERT_EQ(std::stoul(pszExpected), nPage);
    }
    EXPECT_EQ("CP" + std::to_string(nPage), CurrentCodeSet());
    const tagPageCase kCases[] = {
        {0, "ASCII as itself", u"user@10.0.0.5:5222", "user@10.0.0.5:5222"},
        {1252, "e acute", u"caf\u00e9", "caf\xe9"},
        {1252, "Cyrillic is not in 1252", u"\u0439", std::nullopt, 0},
        {1252, "a with macron: no best fit to a", u"x\u0101", std::nullopt, 1},
        {1251, "short i", u"\u0439", "\xe9"},
        {1251, "a Russian user name", u"\u0418\u0432\u0430\u043d", "\xc8\xe2\xe0\xed"},
        {1251, "e acute is not in 1251", u"caf\u00e9", std::nullopt, 3},
        {0, "an unpaired surrogate", u"a\xd800z", std::nullopt, 1},
        {0, "outside the BMP", u"ab\U0001F600", std::nullopt, 2},
    };
    int nChecked = 0;
    for (const tagPageCase& c : kCases) {
        if (c.nCodePage != 0 && c.nCodePage != nPage) continue;
        SCOPED_TRACE(c.pszWhy);
        ++nChecked;
        tagAnsiFailure failure;
        EXPECT_EQ(c.strAnsi, TryAnsiFromUtf16(c.strWide, &failure));
        EXPECT_EQ(c.strAnsi.value_or(""), AnsiFromUtf16(c.strWide));
        if (c.strAnsi) {
            EXPECT_EQ(c.strWide, Utf16FromAnsi(*c.strAnsi)) << "and back";
        } else {
            EXPECT_EQ(c.nBadIndex, failure.nIndex);
            EXPECT_EQ("CP" + std::to_string(nPage), failure.strCodeSet);
        }
    }
    if (nPage != 1252 && nPage != 1251) GTEST_SKIP() << "code page " << nPage << ": ASCII only";
    EXPECT_GE(nChecked, 5);
}

// Puts the calling thread under a locale until destroyed.
class CScopedThreadLocale {
  public:
    explicit CScopedThreadLocale(LCID lcid) : m_old(::GetThreadLocale()) {
        m_bSet = ::SetThreadLocale(lcid) != 0;
    }
    ~CScopedThreadLocale() { ::SetThreadLocale(m_old); }
    CScopedThreadLocale(const CScopedThreadLocale&) = delete;
    CScopedThreadLocale& operator=(const CScopedThreadLocale&) = delete;
    bool Set() const { return m_bSet; }

  private:
    LCID m_old;
    bool m_bSet = false;
};

// A host thread whose locale differs from the process's: the conversion follows the thread
// (CP_THREAD_ACP), not GetACP(), and so does a thread that it starts (the log-in worker).
TEST(WindowsTextTest, TheCallingThreadsCodePageDecides) {
    const std::u16string strIvan = u"\u0418\u0432\u0430\u043d";
    const struct {
        LCID lcid;
        const char* pszCodeSet;
        std::optional<std::string> strIvan;
    } kCases[] = {
        {MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_RUSSIAN_RUSSIA), SORT_DEFAULT), "CP1251",
         "\xc8\xe2\xe0\xed"},
        {MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT), "CP1252",
         std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszCodeSet);
        CScopedThreadLocale locale(c.lcid);
        ASSERT_TRUE(locale.Set());
        EXPECT_EQ(c.pszCodeSet, CurrentCodeSet());
        tagAnsiFailure failure;
        EXPECT_EQ(c.strIvan, TryAnsiFromUtf16(strIvan, &failure));
        if (!c.strIvan) {
            EXPECT_EQ(c.pszCodeSet, failure.strCodeSet);
            EXPECT_EQ(0x0418u, static_cast<unsigned>(failure.chCharacter));
        } else {
            EXPECT_EQ(strIvan, Utf16FromAnsi(*c.strIvan));
        }
        std::string strCodeSetInThread;
        std::optional<std::string> ivanInThread;
        CThread thread;
        ASSERT_TRUE(thread.Start([&] {
            strCodeSetInThread = CurrentCodeSet();
            ivanInThread = TryAnsiFromUtf16(strIvan);
        }));
        thread.Close();
        EXPECT_EQ(c.pszCodeSet, strCodeSetInThread);
        EXPECT_EQ(c.strIvan, ivanInThread);
    }
}

TEST(WindowsTextTest, Utf8IsUtf8WhateverThePage) {
    EXPECT_EQ("caf\xc3\xa9 \xd0\xb9", Utf8FromUtf16(u"caf\u00e9 \u0439"));
    EXPECT_EQ(u"caf\u00e9 \u0439", Utf16FromUtf8("caf\xc3\xa9 \xd0\xb9"));
    EXPECT_EQ(u"\ufffd", Utf16FromUtf8("\xff"));
    EXPECT_EQ(443, WideTextToInt(u" 443x"));
}

class WindowsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A folder name outside every single-byte page at once: Cyrillic and Greek.
        // In the working folder (the build's): the prefix's temporary folder depends on the
        // language Wine runs under.
        m_dir =
            fs::current_path() /
            fs::path(u"vanto-\u0444\u0430\u0439\u043b-\u03a9-" +
                     std::u16string(1, static_cast<char16_t>(u'a' + ::GetCurrentProcessId() % 26)));
        fs::remove_all(m_dir);
        ASSERT_TRUE(fs::create_directories(m_dir));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // The UTF-8 path that the platform layer takes.
    std::string Path(const std::string& strName) const {
        const std::u16string strWide = (m_dir / strName).u16string();
        return Utf8FromUtf16(strWide);
    }
    fs::path m_dir;
};

TEST_F(WindowsFileTest, ReadsUnderTheCapAndReplacesWhole) {
    const std::string strPath = Path("nas.cache");
    std::string strOut = "untouched";
    EXPECT_EQ(EReadResult::kMissing, ReadWholeFile(strPath, 100, strOut));
    EXPECT_EQ(EReadResult::kMissing, ReadWholeFile(Path("no/such/file"), 100, strOut));
    EXPECT_EQ(EReadResult::kNotAFile, ReadWholeFile(Utf8FromUtf16(m_dir.u16string()), 100, strOut));
    EXPECT_EQ(EReadResult::kNotAFile, ReadWholeFile("NUL", 100, strOut));
    EXPECT_EQ("untouched", strOut);

    for (const auto durability : {EReplaceDurability::kFlushed, EReplaceDurability::kAtomicOnly}) {
        SCOPED_TRACE(static_cast<int>(durability));
        ASSERT_TRUE(ReplaceFileAtomically(strPath, "first", durability));
        ASSERT_TRUE(ReplaceFileAtomically(strPath, std::string("second\0!", 8), durability));
        ASSERT_EQ(EReadResult::kOk, ReadWholeFile(strPath, 8, strOut));
        EXPECT_EQ(std::string("second\0!", 8), strOut);
        EXPECT_EQ(EReadResult::kTooLarge, ReadWholeFile(strPath, 7, strOut));
    }
    int nFiles = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_dir)) ++nFiles;
    EXPECT_EQ(1, nFiles) << "no temporary left beside the file";

    // A file held open by a reader keeps it from being replaced on Windows, even when the
    // reader shares it for deleting: the replacement fails after its retries and the old
    // content stays whole.
    const std::wstring strWide = (m_dir / "nas.cache").wstring();
    for (const DWORD dwShare :
         {DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), DWORD(FILE_SHARE_READ)}) {
        SCOPED_TRACE(dwShare);
        const HANDLE hReader = ::CreateFileW(strWide.c_str(), GENERIC_READ, dwShare, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hReader);
        EXPECT_FALSE(ReplaceFileAtomically(strPath, "third"));
        ::CloseHandle(hReader);
        ASSERT_EQ(EReadResult::kOk, ReadWholeFile(strPath, 100, strOut));
        EXPECT_EQ(std::string("second\0!", 8), strOut);
    }
    // A reader that lets go within the replacement's retries doesn't make it fail.
    const HANDLE hBrief = ::CreateFileW(strWide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hBrief);
    CThread closer;
    ASSERT_TRUE(closer.Start([hBrief] {
        ::Sleep(20);
        ::CloseHandle(hBrief);
    }));
    EXPECT_TRUE(ReplaceFileAtomically(strPath, "third"));
    closer.Close();
    ASSERT_EQ(EReadResult::kOk, ReadWholeFile(strPath, 100, strOut));
    EXPECT_EQ("third", strOut);
    nFiles = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_dir)) ++nFiles;
    EXPECT_EQ(1, nFiles) << "a failed replacement leaves no temporary either";

    // A directory in the file's place is not replaced; a missing folder fails.
    ASSERT_TRUE(fs::create_directory(m_dir / "dir"));
    EXPECT_FALSE(ReplaceFileAtomically(Path("dir"), "x"));
    EXPECT_FALSE(ReplaceFileAtomically(Path("missing/file"), "x"));
    EXPECT_TRUE(fs::is_directory(m_dir / "dir"));
}

TEST_F(WindowsFileTest, MakeDirectoriesTakesEitherSeparator) {
    const std::string strBase = Path("");
    const std::string strNested = strBase + "Data\\\u0434/x";  // both separators
    ASSERT_TRUE(MakeDirectories(strNested));
    EXPECT_TRUE(fs::is_directory(m_dir / "Data" / fs::path(u"\u0434") / "x"));
    EXPECT_TRUE(MakeDirectories(strNested)) << "there already";
    ASSERT_TRUE(ReplaceFileAtomically(strBase + "plain", "x"));
    EXPECT_FALSE(MakeDirectories(strBase + "plain")) << "a file is no directory";
    EXPECT_FALSE(MakeDirectories(strBase + "plain\\sub"));
    EXPECT_FALSE(MakeDirectories(""));
}

}  // namespace
