// The C face of the common library: the copy rule of every text it gives out (size queries,
// short buffers, never a cut text), the P2P list read through its opaque pointer, log sinks as
// C callbacks, and the settings file's path and check. A host in C logs in through it in
// tests/chost; these are the cases a log-in doesn't reach.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <vanto/LumoFunction.h>
#include <vanto/vanto_c.h>

#include "CommonTestUtil.h"

namespace {

using vanto::commontest::CSettingsFile;
using vanto::commontest::ReadFile;

const VantoP2PList* AsC(const std::vector<std::string>& vecList) {
    return reinterpret_cast<const VantoP2PList*>(&vecList);
}

// What a UTF-8 and a UTF-16 call gave for one entry, in one form to compare.
struct tagCopy {
    int nResult;
    size_t nNeeded;
    std::string strText;  // the buffer's text (UTF-16 given as UTF-8 of its ASCII units)
};

tagCopy CopyUtf8(const VantoP2PList* pList, size_t nIndex, size_t nSize, bool bNullBuffer) {
    std::vector<char> buf(nSize + 1, 'x');
    size_t nNeeded = 999;
    const int n =
        VantoP2PServerUtf8(pList, nIndex, bNullBuffer ? nullptr : buf.data(), nSize, &nNeeded);
    return {n, nNeeded, nSize > 0 && !bNullBuffer ? std::string(buf.data()) : std::string("-")};
}

tagCopy CopyUtf16(const VantoP2PList* pList, size_t nIndex, size_t nSize, bool bNullBuffer) {
    std::vector<char16_t> buf(nSize + 1, u'x');
    size_t nNeeded = 999;
    const int n =
        VantoP2PServerUtf16(pList, nIndex, bNullBuffer ? nullptr : buf.data(), nSize, &nNeeded);
    std::string strText = "-";
    if (nSize > 0 && !bNullBuffer) {
        strText.clear();
        for (const char16_t* p = buf.data(); *p; ++p) strText += static_cast<char>(*p);
    }
    return {n, nNeeded, strText};
}

TEST(VantoCP2PTest, EveryEntryThroughTheCopyRule) {
    const std::vector<std::string> vecList = {"127.0.0.1:3478", "", std::string("a\0b", 3),
                                              "10.0.0.5"};
    const VantoP2PList* pList = AsC(vecList);
    EXPECT_EQ(4, VantoP2PServerCount(pList));
    EXPECT_EQ(VANTO_E_INVALID_ARGUMENT, VantoP2PServerCount(nullptr));
    const std::vector<std::string> vecEmpty;
    EXPECT_EQ(0, VantoP2PServerCount(AsC(vecEmpty)));

    struct tagCase {
        const char* pszWhat;
        const VantoP2PList* pList;
        size_t nIndex;
        size_t nSize;
        bool bNullBuffer;
        int nResult;
        size_t nNeeded;  // 999: left untouched
        const char* pszText;
    };
    const tagCase kCases[] = {
        {"exact fit", pList, 0, 15, false, VANTO_OK, 15, "127.0.0.1:3478"},
        {"room to spare", pList, 0, 64, false, VANTO_OK, 15, "127.0.0.1:3478"},
        {"one short: empty, never cut", pList, 0, 14, false, VANTO_E_BUFFER_TOO_SMALL, 15, ""},
        {"size query", pList, 0, 0, true, VANTO_E_BUFFER_TOO_SMALL, 15, "-"},
        {"empty entry", pList, 1, 1, false, VANTO_OK, 1, ""},
        {"empty entry, no room", pList, 1, 0, true, VANTO_E_BUFFER_TOO_SMALL, 1, "-"},
        {"a NUL inside", pList, 2, 16, false, VANTO_E_NOT_A_TEXT, 999, ""},
        {"last entry", pList, 3, 9, false, VANTO_OK, 9, "10.0.0.5"},
        {"past the end", pList, 4, 16, false, VANTO_E_INVALID_ARGUMENT, 999, ""},
        {"no list", nullptr, 0, 16, false, VANTO_E_INVALID_ARGUMENT, 999, ""},
        {"no buffer but a size", pList, 0, 16, true, VANTO_E_INVALID_ARGUMENT, 999, "-"},
    };
    for (const tagCase& c : kCases) {
        SCOPED_TRACE(c.pszWhat);
        for (const auto& copy : {CopyUtf8(c.pList, c.nIndex, c.nSize, c.bNullBuffer),
                                 CopyUtf16(c.pList, c.nIndex, c.nSize, c.bNullBuffer)}) {
            EXPECT_EQ(c.nResult, copy.nResult);
            EXPECT_EQ(c.nNeeded, copy.nNeeded);
            EXPECT_EQ(c.pszText, copy.strText);
        }
    }
    // pnNeeded may be NULL.
    char szEntry[32];
    EXPECT_EQ(VANTO_OK, VantoP2PServerUtf8(pList, 0, szEntry, sizeof szEntry, nullptr));
    EXPECT_STREQ("127.0.0.1:3478", szEntry);
}

// What the C sinks received, as a C host would keep it.
struct tagSinkLines {
    std::mutex mutex;
    std::vector<std::string> vecUtf8;
    std::vector<std::u16string> vecUtf16;
    bool bTerminatedAtLength = true;
};

void Utf8Sink(void* pUser, const char* pszLine, size_t nBytes) {
    auto* pLines = static_cast<tagSinkLines*>(pUser);
    std::lock_guard<std::mutex> lock(pLines->mutex);
    pLines->bTerminatedAtLength &= pszLine[nBytes] == '\0' && std::strlen(pszLine) == nBytes;
    pLines->vecUtf8.emplace_back(pszLine, nBytes);
}

void Utf16Sink(void* pUser, const char16_t* pszLine, size_t nUnits) {
    auto* pLines = static_cast<tagSinkLines*>(pUser);
    std::lock_guard<std::mutex> lock(pLines->mutex);
    pLines->bTerminatedAtLength &= pszLine[nUnits] == u'\0';
    pLines->vecUtf16.emplace_back(pszLine, nUnits);
}

class VantoCLogTest : public ::testing::Test {
  protected:
    CSettingsFile m_file;
};

TEST_F(VantoCLogTest, SinksGetEachLineInTheirFormUntilRemoved) {
    tagSinkLines lines;
    const int nUtf8 = VantoAddLogSinkUtf8(&Utf8Sink, &lines);
    const int nUtf16 = VantoAddLogSinkUtf16(&Utf16Sink, &lines);
    ASSERT_GT(nUtf8, 0);
    ASSERT_GT(nUtf16, 0);
    EXPECT_NE(nUtf8, nUtf16);

    EXPECT_EQ(VANTO_OK, VantoWriteLogUtf8("caf\xC3\xA9 from C"));
    EXPECT_EQ(VANTO_OK, VantoWriteLogUtf16(u"\u0418\u0432\u0430\u043D from C"));
    // The plug-in's own lines reach the same sinks.
    LumoFunction::WriteLog(u"from C++");
    // A malformed sequence is written, as U+FFFD, not dropped.
    EXPECT_EQ(VANTO_OK, VantoWriteLogUtf8("bad \xC3 byte"));

    EXPECT_EQ(VANTO_OK, VantoRemoveLogSink(nUtf8));
    EXPECT_EQ(VANTO_OK, VantoRemoveLogSink(nUtf16));
    EXPECT_EQ(VANTO_E_NOT_FOUND, VantoRemoveLogSink(nUtf8));
    EXPECT_EQ(VANTO_E_NOT_FOUND, VantoRemoveLogSink(0));
    EXPECT_EQ(VANTO_OK, VantoWriteLogUtf8("after the removal"));

    const std::vector<std::string> kUtf8 = {"caf\xC3\xA9 from C",
                                            "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD from C", "from C++",
                                            "bad \xEF\xBF\xBD byte"};
    const std::vector<std::u16string> kUtf16 = {
        u"caf\u00E9 from C", u"\u0418\u0432\u0430\u043D from C", u"from C++", u"bad \uFFFD byte"};
    EXPECT_EQ(kUtf8, lines.vecUtf8);
    EXPECT_EQ(kUtf16, lines.vecUtf16);
    EXPECT_TRUE(lines.bTerminatedAtLength);
    const std::string strFile = ReadFile(m_file.LogPath());
    EXPECT_NE(std::string::npos, strFile.find("caf\xC3\xA9 from C")) << strFile;
    EXPECT_NE(std::string::npos, strFile.find("after the removal")) << strFile;
}

TEST_F(VantoCLogTest, NullArgumentsAreRefused) {
    EXPECT_EQ(VANTO_E_INVALID_ARGUMENT, VantoAddLogSinkUtf8(nullptr, nullptr));
    EXPECT_EQ(VANTO_E_INVALID_ARGUMENT, VantoAddLogSinkUtf16(nullptr, nullptr));
    EXPECT_EQ(VANTO_E_INVALID_ARGUMENT, VantoWriteLogUtf8(nullptr));
    EXPECT_EQ(VANTO_E_INVALID_ARGUMENT, VantoWriteLogUtf16(nullptr));
    EXPECT_EQ("", ReadFile(m_file.LogPath()));
}

// A sink that removes itself: it does not wait for its own call, and gets no further line.
struct tagSelfRemover {
    int nId = 0;
    int nCalls = 0;
    int nRemoveResult = 1;
};

void SelfRemovingSink(void* pUser, const char*, size_t) {
    auto* p = static_cast<tagSelfRemover*>(pUser);
    ++p->nCalls;
    p->nRemoveResult = VantoRemoveLogSink(p->nId);
}

TEST_F(VantoCLogTest, ASinkMayRemoveItself) {
    tagSelfRemover remover;
    remover.nId = VantoAddLogSinkUtf8(&SelfRemovingSink, &remover);
    ASSERT_GT(remover.nId, 0);
    VantoWriteLogUtf8("first");
    VantoWriteLogUtf8("second");
    EXPECT_EQ(1, remover.nCalls);
    EXPECT_EQ(VANTO_OK, remover.nRemoveResult);
}

class VantoCSettingsTest : public ::testing::Test {
  protected:
    CSettingsFile m_file;
};

TEST_F(VantoCSettingsTest, ThePathThroughTheCopyRule) {
    const std::string strPath = m_file.Path();
    char szPath[512];
    size_t nNeeded = 0;
    ASSERT_EQ(VANTO_OK, VantoSettingsPathUtf8(szPath, sizeof szPath, &nNeeded));
    EXPECT_EQ(strPath, szPath);
    EXPECT_EQ(strPath.size() + 1, nNeeded);
    EXPECT_EQ(VANTO_E_BUFFER_TOO_SMALL, VantoSettingsPathUtf8(nullptr, 0, &nNeeded));
    EXPECT_EQ(strPath.size() + 1, nNeeded);
    EXPECT_EQ(VANTO_E_BUFFER_TOO_SMALL, VantoSettingsPathUtf8(szPath, strPath.size(), &nNeeded));
    EXPECT_STREQ("", szPath);
    EXPECT_EQ(VANTO_E_INVALID_ARGUMENT, VantoSettingsPathUtf8(nullptr, 8, &nNeeded));

    char16_t szWide[512];
    ASSERT_EQ(VANTO_OK, VantoSettingsPathUtf16(szWide, 512, &nNeeded));
    EXPECT_EQ(std::u16string(strPath.begin(), strPath.end()), szWide);
    EXPECT_EQ(strPath.size() + 1, nNeeded);
}

TEST_F(VantoCSettingsTest, TheCheckGivesTheVerdictAndItsReason) {
    char szError[512] = "untouched";
    size_t nNeeded = 0;
    EXPECT_EQ(VANTO_OK, VantoCheckSettingsFileUtf8(szError, sizeof szError, &nNeeded));
    EXPECT_STREQ("", szError);
    EXPECT_EQ(VANTO_OK, VantoCheckSettingsFileUtf8(nullptr, 0, nullptr));

    m_file.WriteRaw("{\"ServiceKey\": 12}");
    ASSERT_EQ(VANTO_E_INVALID_SETTINGS,
              VantoCheckSettingsFileUtf8(szError, sizeof szError, &nNeeded));
    const std::string strReason = szError;
    EXPECT_EQ(0u, strReason.rfind(m_file.Path() + ": ", 0)) << strReason;
    EXPECT_NE(std::string::npos, strReason.find("ServiceKey")) << strReason;
    EXPECT_EQ(strReason.size() + 1, nNeeded);
    // A reason that doesn't fit leaves the verdict as it is.
    EXPECT_EQ(VANTO_E_INVALID_SETTINGS, VantoCheckSettingsFileUtf8(szError, 4, &nNeeded));
    EXPECT_STREQ("", szError);
    EXPECT_EQ(strReason.size() + 1, nNeeded);
    EXPECT_EQ(VANTO_E_INVALID_SETTINGS, VantoCheckSettingsFileUtf8(nullptr, 0, nullptr));
    char16_t szWide[512];
    EXPECT_EQ(VANTO_E_INVALID_SETTINGS, VantoCheckSettingsFileUtf16(szWide, 512, &nNeeded));
    EXPECT_EQ(std::u16string(strReason.begin(), strReason.end()), szWide);
    EXPECT_EQ(VANTO_E_INVALID_ARGUMENT, VantoCheckSettingsFileUtf16(nullptr, 3, &nNeeded));
}

}  // namespace
