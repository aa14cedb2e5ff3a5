// Lists, user ids, the version, the application's directories and the machine's resource.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "CommonTestUtil.h"

namespace {

using vanto::commontest::CEnvVar;
using vanto::commontest::CSettingsFile;

// Checks LumoFunction's helpers for lists, short user ids, the version, directories and the
// machine's resource against tables of inputs and expected text. The directory and resource tests
// write settings through m_file, call a helper that fills a char16_t buffer, and compare the
// buffer with the return value, where zero means failure. Buffers start with u'x' where an emptied
// buffer is the expected outcome, so an untouched one can't pass. MachineResTest builds on
// DirectoryTest and adds an id file that the settings point to. U16 widens byte by byte, so it is
// right for ASCII text alone, and non-ASCII expectations are written as u"" literals.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(StringListTest, SplitsAtEverySeparatorAndDropsEmptyPieces) {
    const struct {
        std::u16string strText;
        // May be longer than one character: "a::b:c::" split at "::" gives "a" and "b:c", because
        // a lone colon doesn't match. A null or empty separator leaves the text as one piece.
        const char16_t* pszSeparator;
        std::vector<std::u16string> expected;
    } kCases[] = {
        {u"http://127.0.0.1:1|http://127.0.0.2:2",
         u"|",
         {u"http://127.0.0.1:1", u"http://127.0.0.2:2"}},
        {u"||a||b|", u"|", {u"a", u"b"}},
        {u"a", u"|", {u"a"}},
        {u"", u"|", {}},
        {u"|||", u"|", {}},
        {u"a::b:c::", u"::", {u"a", u"b:c"}},
        {u"a|b", u"", {u"a|b"}},
        {u"a|b", nullptr, {u"a|b"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(vanto::commontest::Utf8(c.strText));
        // The list starts with an entry, so the helper must append instead of replacing. For
        // "||a||b|" it returns 2, the number of added pieces, while the list ends as kept, a, b.
        std::vector<std::u16string> arrList = {u"kept"};
        EXPECT_EQ(static_cast<int>(c.expected.size()),
                  LumoFunction::GetStringList(c.strText, arrList, c.pszSeparator));
        std::vector<std::u16string> expected = {u"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(expected, arrList);
    }
}

TEST(ShortUidTest, IsTheNameUpToItsFirstAt) {
    // The first "@" ends the id, so "a@b@c" gives "a". A name that starts with "@" has an empty
    // id, and accented letters pass through unchanged.
    const std::pair<std::u16string, std::u16string> kCases[] = {
        {u"alice", u"alice"}, {u"alice@example.org", u"alice"},
        {u"a@b@c", u"a"},     {u"@host", u""},
        {u"", u""},           {u"\u00e9l\u00e8ve@x", u"\u00e9l\u00e8ve"},
    };
    for (const auto& [strName, strUid] : kCases)
        EXPECT_EQ(strUid, LumoFunction::GetShortUID(strName));
}

TEST(VersionTest, IsTheProjectVersion) {
    std::u16string strVersion;
    ASSERT_NE(0, LumoFunction::GetAppVersion(strVersion));
    EXPECT_EQ(u"1.0.0", strVersion);
}

class DirectoryTest : public ::testing::Test {
  protected:
    // Runs GetAppDataDirectory on a local buffer and returns the text up to its terminator. A
    // failing call must still write that terminator at the front for the result to be empty.
    // pnResult, when given, receives the raw return value.
    std::u16string DataDirectory(int nFlag, int* pnResult = nullptr) {
        char16_t szBuffer[260];
        // Without a terminator in the fill, a stale or zeroed buffer can't be mistaken for a
        // result.
        std::fill(std::begin(szBuffer), std::end(szBuffer), u'x');
        const int nResult = LumoFunction::GetAppDataDirectory(szBuffer, nFlag);
        if (pnResult) *pnResult = nResult;
        return szBuffer;
    }
    CSettingsFile m_file;
};

TEST_F(DirectoryTest, DataDirectoryComesFromSettingThenXdgThenHome) {
    const std::string strTree = m_file.Tree().Path();
    // An empty setting counts as none, and a relative XDG path is passed over in favour of HOME. A
    // slash already at the end isn't doubled: "/xdg/" becomes "/xdg/vanto/".
    const struct {
        const char* pszSetting;  // DataDirectory, or nullptr for none
        const char* pszXdg;
        std::string strExpected;
    } kCases[] = {
        {"/srv/vanto-data", "/xdg", "/srv/vanto-data/"},
        {"/srv/vanto-data/", "/xdg", "/srv/vanto-data/"},
        {"", "/xdg", "/xdg/vanto/"},
        {nullptr, "/xdg/", "/xdg/vanto/"},
        {nullptr, "relative", strTree + "/home/.local/share/vanto/"},
        {nullptr, nullptr, strTree + "/home/.local/share/vanto/"},
    };
    CEnvVar home("HOME", (strTree + "/home").c_str());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.strExpected);
        // Made anew in each round, while HOME stays the same for the whole table.
        CEnvVar xdg("XDG_DATA_HOME", c.pszXdg);
        // Without a setting the member text is empty, so the key is missing rather than set to "".
        m_file.Write(c.pszSetting ? "\"DataDirectory\": \"" + std::string(c.pszSetting) + "\""
                                  : "");
        int nResult = 0;
        EXPECT_EQ(U16(c.strExpected), DataDirectory(0, &nResult));
        EXPECT_NE(0, nResult);
    }
}

TEST_F(DirectoryTest, DataDirectoryIsCreatedOnlyWhenAskedAndPrivate) {
    const std::string strDir = m_file.Tree().File("data/\xC3\xA9t\xC3\xA9");  // UTF-8 "été"
    m_file.Write("\"DataDirectory\": \"" + strDir + "\"");
    struct stat st {};
    EXPECT_EQ(u'/', DataDirectory(0).back());
    EXPECT_NE(0, ::stat(strDir.c_str(), &st)) << "flag 0 creates nothing";
    // The 10 units are "/data/" (6), "été" (3) and "/" (1). In UTF-8 the same text takes 12 bytes,
    // so a helper that widened bytes would miss this size. This first call with flag 1 also
    // creates the directory.
    EXPECT_EQ(m_file.Tree().Path().size() + 10, DataDirectory(1).size());  // "/data/été/"
    // The directory exists by now, and asking for its creation again must still succeed.
    EXPECT_EQ(std::u16string(u"/data/\u00e9t\u00e9/"),
              DataDirectory(1).substr(m_file.Tree().Path().size()));
    ASSERT_EQ(0, ::stat(strDir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for group and others.
    EXPECT_EQ(0700u, st.st_mode & 0777u);

    // A file in the way: the directory can't be had.
    std::ofstream(m_file.Tree().File("blocker")) << "x";
    // "blocker" is a regular file, so no directory can be made below it. The helper must then
    // empty the buffer and return 0.
    m_file.Write("\"DataDirectory\": \"" + m_file.Tree().File("blocker/sub") + "\"");
    int nResult = 1;
    EXPECT_EQ(u"", DataDirectory(1, &nResult));
    EXPECT_EQ(0, nResult);
}

TEST_F(DirectoryTest, PathsThatDoNotFitTheBufferGiveNothing) {
    // With the "/" added: 259 units fit with the terminator, 260 do not.
    for (const std::size_t nLength : {258u, 259u, 260u, 400u}) {
        SCOPED_TRACE(nLength);
        // For 259 this is "/" and 257 letters, 258 units. The added "/" makes 259 and the
        // terminator 260, which just fills the buffer.
        const std::string strDir = "/" + std::string(nLength - 2, 'd');  // + "/" = nLength units
        m_file.Write("\"DataDirectory\": \"" + strDir + "\", \"AppDirectory\": \"" + strDir + "\"");
        // The extra 1 is the terminator: 259 + 1 fits in 260, 260 + 1 doesn't.
        const bool bFits = nLength + 1 <= 260;
        int nResult = -1;
        // With flag 0 the path is returned although no such directory was made.
        EXPECT_EQ(bFits ? U16(strDir + "/") : u"", DataDirectory(0, &nResult));
        EXPECT_EQ(bFits, nResult != 0);
        char16_t szApp[260];
        szApp[0] = u'x';
        EXPECT_EQ(bFits, LumoFunction::GetAppDirectory(szApp) != 0);
        EXPECT_EQ(bFits ? U16(strDir + "/") : u"", std::u16string(szApp));
    }
    // A null buffer is refused with 0 by the three helpers that fill one.
    EXPECT_EQ(0, LumoFunction::GetAppDataDirectory(nullptr, 0));
    EXPECT_EQ(0, LumoFunction::GetAppDirectory(nullptr));
    EXPECT_EQ(0, LumoFunction::QueryMachineXMPPRes(nullptr));
}

TEST_F(DirectoryTest, AppDirectoryIsTheSettingElseTheProgramsOwn) {
    char16_t szBuffer[260];
    // No AppDirectory has been written yet, so this is the fallback to the program's own
    // directory.
    ASSERT_NE(0, LumoFunction::GetAppDirectory(szBuffer));
    char szExe[4096];
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", szExe, sizeof szExe - 1);
    ASSERT_GT(n, 0);
    std::string strExe(szExe, static_cast<std::size_t>(n));
    // Cutting one past the last slash keeps it: "/a/b" becomes "/a/".
    EXPECT_EQ(U16(strExe.substr(0, strExe.rfind('/') + 1)), std::u16string(szBuffer));

    m_file.Write(R"("AppDirectory": "/opt/vanto")");
    ASSERT_NE(0, LumoFunction::GetAppDirectory(szBuffer));
    EXPECT_EQ(u"/opt/vanto/", std::u16string(szBuffer));
}

class MachineResTest : public DirectoryTest {
  protected:
    // The resource for a machine-id file with this text, "" when there is none.
    std::u16string ResourceFor(const std::string& strIdText) {
        const std::string strPath = m_file.Tree().File("machine-id");
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before the query reads it.
        std::ofstream(strPath, std::ios::trunc) << strIdText;
        m_file.Write("\"MachineIdFile\": \"" + strPath + "\"");
        char16_t szBuffer[256];
        szBuffer[0] = u'x';
        const int nResult = LumoFunction::QueryMachineXMPPRes(szBuffer);
        // The return value and the text must agree: nonzero goes with a resource, zero with an
        // empty buffer.
        EXPECT_EQ(nResult != 0, szBuffer[0] != u'\0');
        return szBuffer;
    }
};

TEST_F(MachineResTest, IsStableForAMachineAndDiffersBetweenMachines) {
    const std::string kId = "0123456789abcdef0123456789abcdef";
    const std::u16string strRes = ResourceFor(kId + "\n");
    EXPECT_TRUE(std::regex_match(vanto::commontest::Utf8(strRes), std::regex("vanto-[0-9a-f]{12}")))
        << vanto::commontest::Utf8(strRes);
    // Neither the missing newline here nor the upper-case digits in the next check may change the
    // resource.
    EXPECT_EQ(strRes, ResourceFor(kId));
    EXPECT_EQ(strRes, ResourceFor("0123456789ABCDEF0123456789ABCDEF\n"));
    EXPECT_NE(strRes, ResourceFor("fedcba9876543210fedcba9876543210\n"));
    // The id itself stays on the machine.
    EXPECT_EQ(std::u16string::npos, strRes.find(u"0123456789ab"));
}

TEST_F(MachineResTest, NoUsableIdGivesNothing) {
    // The cases are an empty text, a lone newline, 16 digits, 32 characters with a "g" among them,
    // and 34 digits. An id needs exactly 32 hexadecimal digits.
    for (const std::string strText :
         {"", "\n", "0123456789abcdef", "0123456789abcdef0123456789abcdeg",
          "0123456789abcdef0123456789abcdef00"}) {
        SCOPED_TRACE(strText);
        EXPECT_EQ(u"", ResourceFor(strText));
    }
    // An override that names a missing file must fail, not fall back to the system's id.
    m_file.Write("\"MachineIdFile\": \"" + m_file.Tree().File("missing") + "\"");
    char16_t szBuffer[256];
    EXPECT_EQ(0, LumoFunction::QueryMachineXMPPRes(szBuffer));
}

TEST_F(MachineResTest, AChangedIdFileGivesTheNewResource) {
    const std::string kFirst = "0123456789abcdef0123456789abcdef\n";
    const std::string kSecond = "fedcba9876543210fedcba9876543210\n";
    // The expected resources come from the helper itself; the test is about which one is returned
    // after each change.
    const std::u16string strFirst = ResourceFor(kFirst);
    const std::u16string strSecond = ResourceFor(kSecond);
    ASSERT_NE(u"", strFirst);
    ASSERT_NE(strFirst, strSecond);
    const std::string strPath = m_file.Tree().File("machine-id");
    // Queries without rewriting the settings, so a change has to be noticed from the id file
    // itself.
    auto query = [] {
        char16_t szBuffer[256];
        szBuffer[0] = u'x';
        LumoFunction::QueryMachineXMPPRes(szBuffer);
        return std::u16string(szBuffer);
    };

    // A file left alone for a while is the one whose resource is kept.
    std::ofstream(strPath, std::ios::trunc) << kFirst;
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    EXPECT_EQ(strFirst, query());
    EXPECT_EQ(strFirst, query());

    // Rewritten in place with as many bytes, at once after the read.
    std::ofstream(strPath, std::ios::in | std::ios::out) << kSecond;
    // Both ids take 33 bytes with the newline, so the file's size can't reveal the change. The
    // second query checks that the new answer lasts.
    EXPECT_EQ(strSecond, query());
    EXPECT_EQ(strSecond, query());

    // Replaced by another file, and then removed.
    const std::string strOther = m_file.Tree().File("machine-id.new");
    std::ofstream(strOther, std::ios::trunc) << kFirst;
    // The rename puts a different file at the same path in one step.
    ASSERT_EQ(0, std::rename(strOther.c_str(), strPath.c_str()));
    EXPECT_EQ(strFirst, query());
    ASSERT_EQ(0, std::remove(strPath.c_str()));
    // A resource kept from earlier must not outlive its file.
    EXPECT_EQ(u"", query());
}

TEST_F(MachineResTest, SystemIdIsUsedWithoutAnOverride) {
    std::ifstream etc("/etc/machine-id");
    std::ifstream dbus("/var/lib/dbus/machine-id");
    if (!etc && !dbus) GTEST_SKIP() << "this machine has no machine id";
    char16_t szBuffer[256];
    ASSERT_NE(0, LumoFunction::QueryMachineXMPPRes(szBuffer));
    // rfind with position 0 tests the prefix alone, since the digits depend on the machine.
    EXPECT_EQ(0u, std::u16string(szBuffer).rfind(u"vanto-", 0));
}

}  // namespace
