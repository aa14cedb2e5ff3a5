// The directory data routines of the static core, on a login object made here (no host core,
// so nothing is posted): how an answer fills the three lists, what a cache file's text gives,
// and how the cache files are read and replaced on disk.
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/LoginTexts.h"
#include "directory/DirectoryData.h"
#include "httpclient/UrlHost.h"

namespace {

using vanto::test::CTestSettings;
using vanto::test::Encipher;
using vanto::test::ReadFile;
using vanto::test::WriteFile;
using U16List = std::vector<std::u16string>;
using Str8List = std::vector<std::string>;

// Files in a directory other than the ones named: a leftover temporary file shows up here.
std::vector<std::string> FileNames(const std::string& strDir) {
    // The iterator's order is unspecified. The callers expect a single name, so nothing is sorted;
    // comparing with several names would need that.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(strDir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// ---- ParseDirectoryData

struct tagParseCase {
    // Doubles as the name of the generated test, so it must be unique and made of letters, digits
    // or underscores.
    const char* pszName;
    std::string strAnswer;  // as the server sends it
    // An answer is taken or refused as a whole. A refused one must leave all three lists as they
    // were.
    bool bAccepted;
    // The lists afterwards; each starts as {"pre"}.
    U16List im;
    U16List api;
    Str8List p2p;
};

// The entry that is there beforehand tells three outcomes apart: appended to, replaced and
// untouched. Accepted im and api entries go after it, while a p2p array or null takes its place.
const U16List kPreIm = {u"pre"};
const U16List kPreApi = {u"pre"};
const Str8List kPreP2p = {"pre"};

std::vector<tagParseCase> ParseCases() {
    const std::string strDeep = std::string(5000, '[') + std::string(5000, ']');
    return {
        {"AllThreeLists",
         Encipher(R"({"im":["a.example:5223","b"],"api":["10.0.0.5:80"],"p2p":["p1","p2"]})"),
         true,
         {u"pre", u"a.example:5223", u"b"},
         {u"pre", u"10.0.0.5:80"},
         {"p1", "p2"}},
        // Byte order of names: "IM" (0x49) before "im", whatever the document's order.
        {"UpperAndLowerImInByteOrder",
         Encipher(R"({"im":["lower"],"IM":["upper"]})"),
         true,
         {u"pre", u"upper", u"lower"},
         kPreApi,
         kPreP2p},
        {"MixedCaseApi", Encipher(R"({"Api":["x:1"]})"), true, kPreIm, {u"pre", u"x:1"}, kPreP2p},
        {"NonStringsSkipped",
         Encipher(R"({"im":["a",5,"b",null,{"h":1},["c"],true]})"),
         true,
         {u"pre", u"a", u"b"},
         kPreApi,
         kPreP2p},
        {"NullRoot", Encipher("null"), true, kPreIm, kPreApi, kPreP2p},
        {"EmptyObject", Encipher("{}"), true, kPreIm, kPreApi, kPreP2p},
        {"OtherMembersIgnored", Encipher(R"({"imx":["a"],"apis":["b"],"xp2p":[]})"), true, kPreIm,
         kPreApi, kPreP2p},
        {"P2pEmptyArrayEmpties", Encipher(R"({"p2p":[]})"), true, kPreIm, kPreApi, {}},
        {"P2pNullEmpties", Encipher(R"({"p2p":null})"), true, kPreIm, kPreApi, {}},
        {"P2pStringIgnored", Encipher(R"({"p2p":"p9"})"), true, kPreIm, kPreApi, kPreP2p},
        {"P2pObjectIgnored", Encipher(R"({"p2p":{"a":"b"}})"), true, kPreIm, kPreApi, kPreP2p},
        // "P2p" (0x50) is applied first, "p2p" last, and the last wins.
        {"LastP2pInByteOrderWins",
         Encipher(R"({"p2p":["lower"],"P2p":["upper"]})"),
         true,
         kPreIm,
         kPreApi,
         {"lower"}},
        // A JSON escape and the character's own bytes are one entry either way.
        {"EscapesAndOwnBytesAreOneForm",
         Encipher("{\"im\":[\"\\u00e9.example\",\"\xC3\xA9.example\"],\"p2p\":[\"\\u00e9p\"]}"),
         true,
         {u"pre", u"\u00e9.example", u"\u00e9.example"},
         kPreApi,
         {"\xC3\xA9p"}},
        {"ImNullOrStringAddsNothing", Encipher(R"({"im":null,"api":"x"})"), true, kPreIm, kPreApi,
         kPreP2p},
        // The plain text counts up to its first NUL.
        {"PlainTextCutAtNul",
         Encipher(std::string(R"({"im":["a"]})") + '\0' + "trailing junk"),
         true,
         {u"pre", u"a"},
         kPreApi,
         kPreP2p},
        {"ArrayRoot", Encipher(R"(["a","b"])"), false, kPreIm, kPreApi, kPreP2p},
        {"NumberRoot", Encipher("5"), false, kPreIm, kPreApi, kPreP2p},
        {"StringRoot", Encipher(R"("im")"), false, kPreIm, kPreApi, kPreP2p},
        {"NotJson", Encipher(R"({"im":["a")"), false, kPreIm, kPreApi, kPreP2p},
        {"NestedPastDepthLimit", Encipher(strDeep), false, kPreIm, kPreApi, kPreP2p},
        {"EmptyPlainText", Encipher(""), false, kPreIm, kPreApi, kPreP2p},
        {"NotCipherText", R"({"im":["plain"]})", false, kPreIm, kPreApi, kPreP2p},
        {"TruncatedCipherText", Encipher(R"({"im":["a"]})").substr(0, 20), false, kPreIm, kPreApi,
         kPreP2p},
    };
}

class CParseTest : public ::testing::TestWithParam<tagParseCase> {
  protected:
    // Without these entries, a refused answer that emptied a list could not be told from one that
    // left it alone.
    void Prefill(vanto::CDirectoryLists& lists) {
        lists.SetImServers(kPreIm);
        lists.SetApiServers(kPreApi);
        lists.SetP2pServers(kPreP2p);
    }
    // gtest builds a new fixture for each test, so the settings are in place before the body runs
    // and go away after it. The checks for a missing cache file depend on starting without one.
    CTestSettings m_settings;
};

TEST_P(CParseTest, FillsListsOrRejectsWhole) {
    const tagParseCase& c = GetParam();
    // Catches an enciphering that failed and gave nothing. Even the row with empty plain text has
    // a non-empty answer once enciphered.
    ASSERT_FALSE(c.strAnswer.empty());
    vanto::CDirectoryLists lists;
    vanto::CLoginErrors errors;
    Prefill(lists);
    EXPECT_EQ(vanto::ParseDirectoryDataNoCache(lists, errors, c.strAnswer), c.bAccepted ? 0 : -1);
    // The error code is set on success too: 100 for an accepted answer and 102 for a refused one,
    // whichever stage refused it.
    EXPECT_EQ(errors.Code(), c.bAccepted ? 100u : 102u);
    EXPECT_EQ(lists.ImServers(), c.im);
    EXPECT_EQ(lists.ApiServers(), c.api);
    EXPECT_EQ(lists.P2pServers(), c.p2p);
    // Holds for accepted answers as well: this function fills the lists and never writes the
    // cache.
    EXPECT_FALSE(std::filesystem::exists(m_settings.UserCachePath()));
}

TEST_P(CParseTest, CachesExactlyTheAcceptedAnswer) {
    const tagParseCase& c = GetParam();
    vanto::CDirectoryLists lists;
    vanto::CLoginErrors errors;
    Prefill(lists);
    EXPECT_EQ(vanto::ParseDirectoryData(lists, errors, c.strAnswer), c.bAccepted ? 0 : -1);
    EXPECT_EQ(lists.ImServers(), c.im);
    if (c.bAccepted) {
        // The cache holds the answer as it was received, still enciphered, not the plain text or a
        // rebuilt document. For the row with junk behind a NUL, the cached text therefore still
        // includes that junk in enciphered form.
        EXPECT_EQ(ReadFile(m_settings.UserCachePath()), c.strAnswer);
    } else {
        // A refused answer must not create a cache file, or a later start would read something
        // unusable.
        EXPECT_FALSE(std::filesystem::exists(m_settings.UserCachePath()));
    }
}

// Each row runs through both tests above, once without the cache and once with it. The lambda
// takes the row's name, so a failure names the case and not just an index.
INSTANTIATE_TEST_SUITE_P(Answers, CParseTest, ::testing::ValuesIn(ParseCases()),
                         [](const auto& info) { return std::string(info.param.pszName); });

// ---- LoadApiServersFromText

struct tagApiCase {
    const char* pszName;
    std::string strText;
    // 1 means the text was deciphered and its root was an object or null, even if it held no api
    // entries. 0 means the text could not be used.
    int nResult;
    U16List list;  // starts as {"pre"}
};

// Several rows expect 1 with nothing appended, so a result of 1 does not promise a server. A
// caller has to look at the list as well.
std::vector<tagApiCase> ApiCases() {
    return {
        {"ApiOnlyImAndP2pUnread",
         Encipher(R"({"im":["x:5222"],"api":["h:1","h:2"],"p2p":["p"]})"),
         1,
         {u"pre", u"h:1", u"h:2"}},
        {"BothCasesInByteOrder",
         Encipher(R"({"api":["lower"],"API":["upper"]})"),
         1,
         {u"pre", u"upper", u"lower"}},
        {"SchemeKeptAsItStands", Encipher(R"({"api":["http://h:1"]})"), 1, {u"pre", u"http://h:1"}},
        {"NonStringsSkipped", Encipher(R"({"api":[1,"a",null,"b"]})"), 1, {u"pre", u"a", u"b"}},
        {"NullRoot", Encipher("null"), 1, {u"pre"}},
        {"NoApi", Encipher(R"({"im":["x"]})"), 1, {u"pre"}},
        {"ApiNull", Encipher(R"({"api":null})"), 1, {u"pre"}},
        {"ApiString", Encipher(R"({"api":"h:1"})"), 1, {u"pre"}},
        {"ArrayRoot", Encipher(R"(["h:1"])"), 0, {u"pre"}},
        {"NotJson", Encipher("api"), 0, {u"pre"}},
        {"NotCipherText", R"({"api":["h:1"]})", 0, {u"pre"}},
        {"Empty", "", 0, {u"pre"}},
    };
}

class CApiTextTest : public ::testing::TestWithParam<tagApiCase> {
  protected:
    CTestSettings m_settings;  // the service key
};

TEST_P(CApiTextTest, AppendsApiEntries) {
    const tagApiCase& c = GetParam();
    // Filled beforehand to show that entries are appended behind what is there, and that a refused
    // text leaves the list alone.
    U16List list = {u"pre"};
    // Success is 1 and failure 0 here, unlike ParseDirectoryData, which answers 0 and -1.
    EXPECT_EQ(vanto::LoadApiServersFromText(c.strText, list), c.nResult);
    EXPECT_EQ(list, c.list);
}

INSTANTIATE_TEST_SUITE_P(CacheTexts, CApiTextTest, ::testing::ValuesIn(ApiCases()),
                         [](const auto& info) { return std::string(info.param.pszName); });

// ---- Cache files on disk

class CCacheFileTest : public ::testing::Test {
  protected:
    CTestSettings m_settings;
};

TEST_F(CCacheFileTest, PathsFollowTheSettings) {
    EXPECT_EQ(vanto::test::Utf8(vanto::UserCacheFilePath()), m_settings.UserCachePath());
    EXPECT_EQ(vanto::test::Utf8(vanto::InstalledCacheFilePath()), m_settings.InstalledCachePath());
}

TEST_F(CCacheFileTest, ReadsUpToFirstNulWithinTheCap) {
    struct tagCase {
        const char* pszName;
        bool bCreate;
        std::string strContent;
        int nResult;
        std::string strText;
    };
    // The rows straddle this limit: exactly nCap bytes are read whole, and nCap + 1 are refused.
    const std::size_t nCap = vanto::kMaxCacheFileBytes;
    // Contents with a NUL inside are built with an explicit length, such as 7 for abc, NUL, def.
    // Built from the bare literal, the string would end at the NUL and the row would test nothing.
    const tagCase cases[] = {
        {"Whole", true, "abc-def_0123", 1, "abc-def_0123"},
        {"CutAtNul", true, std::string("abc\0def", 7), 1, "abc"},
        {"LeadingNul", true, std::string("\0abc", 4), 1, ""},
        {"EmptyFile", true, "", 1, ""},
        {"ExactlyTheCap", true, std::string(nCap, 'x'), 1, std::string(nCap, 'x')},
        {"OverTheCap", true, std::string(nCap + 1, 'x'), 0, "untouched"},
        // Over the cap even though its text would end early: the length is judged, not the text.
        {"OverTheCapWithNul", true, "abc" + std::string(1, '\0') + std::string(nCap, 'x'), 0,
         "untouched"},
        {"Missing", false, "", 0, "untouched"},
    };
    // 0 chooses the user's cache; 1 and 7 both choose the installed one, so the number is not
    // limited to 0 and 1.
    for (int nWhich : {0, 1, 7}) {
        const std::string strPath =
            nWhich == 0 ? m_settings.UserCachePath() : m_settings.InstalledCachePath();
        for (const tagCase& c : cases) {
            SCOPED_TRACE(std::string(c.pszName) + " in file " + std::to_string(nWhich));
            // The runs for 1 and 7 share one path, and so do all rows of a run. Without the
            // removal, the row for a missing file would find the file of the row before it.
            std::filesystem::remove(strPath);
            if (c.bCreate) WriteFile(strPath, c.strContent);
            // Shows whether the output was written. A failed read leaves this word in place, while
            // an empty file counts as a success and replaces it with an empty text.
            std::string strText = "untouched";
            EXPECT_EQ(vanto::ReadDirectoryCache(nWhich, strText), c.nResult);
            EXPECT_EQ(strText, c.strText);
        }
    }
}

TEST_F(CCacheFileTest, DirectoryInPlaceOfFileIsUnreadable) {
    // Puts a directory at the very path of the cache file. On Linux a directory can be opened for
    // reading and fails only when it is read, so a successful open is not enough to go by.
    std::filesystem::create_directories(m_settings.UserCachePath());
    std::string strText;
    EXPECT_EQ(vanto::ReadDirectoryCache(0, strText), 0);
    U16List list;
    EXPECT_EQ(vanto::LoadCachedApiServers(0, list), 0);
}

TEST_F(CCacheFileTest, LoadsApiEntriesOfTheChosenFile) {
    // The junk behind the NUL is not cipher text. The entry loads only if the file's text is cut
    // at the NUL before it is deciphered.
    WriteFile(m_settings.UserCachePath(), Encipher(R"({"api":["user:1"]})") + '\0' + "junk");
    WriteFile(m_settings.InstalledCachePath(), Encipher(R"({"api":["installed:1"]})"));
    // Both loads append to the same list, so the result shows the order of the calls as well as
    // which file each one read.
    U16List list;
    EXPECT_EQ(vanto::LoadCachedApiServers(0, list), 1);
    EXPECT_EQ(vanto::LoadCachedApiServers(1, list), 1);
    EXPECT_EQ(list, (U16List{u"user:1", u"installed:1"}));
}

TEST_F(CCacheFileTest, WriteReplacesWholeAndLeavesNoTemporaryFile) {
    // Much longer than the 12 bytes written next. Overwriting in place without truncating would
    // leave thousands of the old bytes behind them.
    WriteFile(m_settings.UserCachePath(), std::string(4096, 'o'));
    ASSERT_EQ(vanto::WriteDirectoryCache("short-answer"), 1);
    EXPECT_EQ(ReadFile(m_settings.UserCachePath()), "short-answer");
    // The file holds the text up to its first NUL and nothing after.
    ASSERT_EQ(vanto::WriteDirectoryCache(std::string("cut\0here", 8)), 1);
    EXPECT_EQ(ReadFile(m_settings.UserCachePath()), "cut");
    // Two writes have gone through by now, and neither may leave another file beside the cache.
    EXPECT_EQ(FileNames(m_settings.DataDir()), std::vector<std::string>{"nas.cache"});
}

// File names are UTF-8 whatever the locale: under the C locale (a host that never calls
// setlocale) a data and application directory with non-ASCII names still hold both caches.
TEST_F(CCacheFileTest, NonAsciiDirectoriesHoldTheCachesInTheCLocale) {
    ::setlocale(LC_ALL, "C");
    // The name is spelled as UTF-8 bytes, so it does not depend on the encoding of the source. The
    // slash at the end is needed because file names are appended directly.
    const std::string strData = m_settings.Dir().File("d\xC3\xA4ten/");
    const std::string strApp = m_settings.Dir().File("\xE6\x97\xA5\xE6\x9C\xAC/");
    m_settings.Values()["DataDirectory"] = strData;
    m_settings.Values()["AppDirectory"] = strApp;
    m_settings.Apply();
    // The file is then looked up by its byte path, so a name that was converted through the locale
    // and lost its non-ASCII letters would not be found.
    ASSERT_EQ(vanto::WriteDirectoryCache("answer"), 1);
    EXPECT_EQ(ReadFile(strData + "nas.cache"), "answer");
    std::string strText;
    EXPECT_EQ(vanto::ReadDirectoryCache(0, strText), 1);
    EXPECT_EQ(strText, "answer");
    // The installed cache lies in Data below the application directory, while the user's cache
    // lies directly in the data directory.
    WriteFile(strApp + "Data/nas.cache", "installed");
    EXPECT_EQ(vanto::ReadDirectoryCache(1, strText), 1);
    EXPECT_EQ(strText, "installed");
}

TEST_F(CCacheFileTest, DataDirectoryThatCannotBeMadeIsNoCache) {
    // A regular file where a parent directory is needed makes creation fail for every user.
    // Removed permissions would not stop a test that runs as root.
    const std::string strBlocker = m_settings.Dir().File("blocker");
    WriteFile(strBlocker, "a file, not a directory");
    m_settings.Values()["DataDirectory"] = strBlocker + "/data/";
    m_settings.Apply();
    // The failure is reported as 0 and does not throw, and the read below fails in the same quiet
    // way.
    EXPECT_EQ(vanto::WriteDirectoryCache("answer"), 0);
    std::string strText;
    EXPECT_EQ(vanto::ReadDirectoryCache(0, strText), 0);
}

// A full disk, as the file size limit makes one: writes past it fail with EFBIG.
class CFileSizeLimit {
  public:
    // Going past the limit raises SIGXFSZ, which ends the process by default. The signal is
    // ignored before the limit is set, so that the write itself returns an error.
    explicit CFileSizeLimit(rlim_t nBytes) {
        m_bOk = ::getrlimit(RLIMIT_FSIZE, &m_old) == 0;
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        // Starts from the current values so that only the soft limit is lowered. The hard limit
        // stays as it was, which lets an unprivileged process raise the soft one again.
        rlimit limit = m_old;
        limit.rlim_cur = nBytes;
        m_bOk = m_bOk && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Restores the limit first and the signal handler second, so at no time is the low limit in
    // force while the signal could end the process.
    ~CFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldHandler);
    }
    // To be asserted before the test relies on the limit; if it was not set, the write would
    // simply succeed.
    bool Ok() const { return m_bOk; }

  private:
    rlimit m_old{};
    // Kept because the signal's handling belongs to the whole process and has to be put back for
    // the tests that follow.
    sighandler_t m_oldHandler;
    bool m_bOk = false;
};

TEST_F(CCacheFileTest, FailedWriteKeepsTheOldCacheAndTheAnswerStands) {
    // A valid cache, so that losing it to a failed write would mean losing usable servers.
    const std::string strOld = Encipher(R"({"api":["old:1"]})");
    WriteFile(m_settings.UserCachePath(), strOld);
    // An answer too large for the disk that is left.
    std::string strPlain = R"({"im":["new:5222"],"p2p":[)";
    // The 4000 names come to about 70 KB of plain text. The comma is left out before the first one
    // only, which keeps the array valid JSON.
    for (int i = 0; i < 4000; ++i)
        strPlain += std::string(i ? "," : "") + "\"p2p-server-" + std::to_string(i) + "\"";
    strPlain += "]}";
    const std::string strAnswer = Encipher(strPlain);
    // Makes sure the answer is well over the 8192 bytes allowed below; a smaller one could be
    // written and the test would miss its point.
    ASSERT_GT(strAnswer.size(), 16384u);

    vanto::CDirectoryLists lists;
    vanto::CLoginErrors errors;
    // The results are stored and checked only after the block, because the limit holds for every
    // file the process writes, a redirected test log included. Neither call is expected to give
    // -1, so a call that did not run would show.
    int nWrite = -1;
    int nParse = -1;
    {
        CFileSizeLimit limit(8192);
        ASSERT_TRUE(limit.Ok());
        nWrite = vanto::WriteDirectoryCache(strAnswer);
        nParse = vanto::ParseDirectoryData(lists, errors, strAnswer);
    }
    // The two zeros mean opposite things: for the write, 0 says that nothing was stored, and for
    // the parse, 0 says that the answer was accepted.
    EXPECT_EQ(nWrite, 0);
    EXPECT_EQ(nParse, 0);
    // The lists are filled although the cache could not be written, so a full disk does not cost
    // the servers just received.
    EXPECT_EQ(lists.ImServers(), U16List{u"new:5222"});
    EXPECT_EQ(lists.P2pServers().size(), 4000u);
    // The old file is unchanged to the last byte, so the new text cannot have been written over it
    // directly.
    EXPECT_EQ(ReadFile(m_settings.UserCachePath()), strOld);
    EXPECT_EQ(FileNames(m_settings.DataDir()), std::vector<std::string>{"nas.cache"});
    // With room again, the same answer is written whole.
    EXPECT_EQ(vanto::WriteDirectoryCache(strAnswer), 1);
    EXPECT_EQ(ReadFile(m_settings.UserCachePath()), strAnswer);
}

// ---- Which entries may become URLs

// The one check of a host that goes into a composed URL, and of a directory entry (a host
// with an optional port) that becomes a base URL.
TEST(UrlHostCheck, EntriesThatCanOnlyNameAServer) {
    struct tagCase {
        std::string strText;
        bool bHostAndPort;  // IsHostAndPort: a directory entry
        bool bPlainHost;    // IsPlainHost: a host in a proxy URL
    };
    const tagCase cases[] = {
        {"127.0.0.1", true, true},
        {"127.0.0.1:8080", true, false},
        {"dir-1.example.org:80", true, false},
        {"dir-1.example.org", true, true},
        {"127.0.0.1:1", true, false},
        {"127.0.0.1:65535", true, false},
        {"127.0.0.1:0", false, false},
        {"127.0.0.1:65536", false, false},
        {"127.0.0.1:", false, false},
        {"127.0.0.1:080a", false, false},
        // Only hex digits, colons and dots: in brackets it can name no more than a host.
        {"127.0.0.1:1:7", false, true},
        {":443", false, false},
        {"", false, false},
        {"127.0.0.1:80?q=1", false, false},
        {"127.0.0.1:80#frag", false, false},
        {"user:pass@127.0.0.1:80", false, false},
        {"a@127.0.0.1", false, false},
        {"/../x", false, false},
        {"127.0.0.1:80/../x", false, false},
        {"http://127.0.0.1:80", false, false},
        {"host_name", false, false},
        {"127.0.0.1 ", false, false},
        {std::string("127.0.0.1\0:80", 13), false, false},
        {"\x1b[2J", false, false},
        {"::1", false, true},
        // In brackets an IPv6 literal takes a port after its "]" as any host does.
        {"[::1]:80", true, false},
        {"[::1]", true, true},
        {"[::1]:0", false, false},
        {"[::1]:", false, false},
        {"[::1]x:80", false, false},
        {"[::1]]:80", false, false},
        {"[127.0.0.1]:80", false, false},
        {"[]:80", false, false},
        {"[::1:80", false, false},
        {"[::1/x]:80", false, false},
        {"[fe80::1%25eth0]:80", false, false},
        {"fe80::1%eth0", false, false},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.strText);
        EXPECT_EQ(vanto::http::IsHostAndPort(c.strText), c.bHostAndPort);
        EXPECT_EQ(vanto::http::IsPlainHost(c.strText), c.bPlainHost);
    }
}

}  // namespace
