// The Win32 form of the platform layer where it is the system's own: a process's ANSI code page
// (CP_ACP, which Wine takes from LANG: 1252 under en_US, 1251 under ru_RU), a reader holding a
// file that is to be replaced, and both separators in a path. The pieces' contracts are
// tests/platform's files, which this program runs as well.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/File.h"
#include "platform/TextConv.h"
#include "platform/Thread.h"

namespace {

namespace fs = std::filesystem;
using namespace vanto::platform;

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

// A reader holding the file is what keeps a Windows file from being replaced (the contract's
// cases are tests/platform/FileTest.cpp).
TEST_F(WindowsFileTest, AReaderHoldingTheFileFailsOrDelaysTheReplacement) {
    const std::string strPath = Path("nas.cache");
    std::string strOut;
    ASSERT_TRUE(ReplaceFileAtomically(strPath, std::string("second\0!", 8)));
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
    int nFiles = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_dir)) ++nFiles;
    EXPECT_EQ(1, nFiles) << "a failed replacement leaves no temporary either";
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
