// The settings file: what each kind of value reads as, re-reading a rewritten or vanished
// file, faults reported once per change and never with a value, and where the file is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "CommonTestUtil.h"

namespace {

using vanto::commontest::CEnvVar;
using vanto::commontest::CLogLines;
using vanto::commontest::CSettingsFile;

// Writes settings files of many shapes and checks what LumoFunction's readers, its fault check and
// its log make of them. A test writes through m_file, reads by name, and may then compare
// CheckSettingsFile's message with the captured log lines. Read wraps GetVantoSetting and verifies
// on the way that an absent setting leaves the caller's string alone. The later tests change or
// remove the file between reads, vary the environment that decides its path, and replace it while
// several threads read.
struct tagRead {
    bool bPresent;
    // Holds the "untouched" marker when bPresent is false, so look at bPresent first.
    std::u16string strValue;
};

tagRead Read(const char16_t* pszName) {
    // The marker shows whether a failed lookup wrote to the output string.
    std::u16string strValue = u"untouched";
    const bool bPresent = LumoFunction::GetVantoSetting(pszName, strValue) != 0;
    if (!bPresent) {
        EXPECT_EQ(u"untouched", strValue) << "an absent setting leaves the string as it was";
    }
    return {bPresent, strValue};
}

class SettingsTest : public ::testing::Test {
  protected:
    CSettingsFile m_file;
};

TEST_F(SettingsTest, ValuesReadAsTheirKindAllows) {
    m_file.Write(R"("NASAddr": "http://127.0.0.1:1|http://127.0.0.2:2",
                   "DirectoryHost": "h\u00e9\u4e2d\ud83d\ude00",
                   "Mode": 2, "Custom": 123456789012, "Negative": -7,
                   "Flag": true, "Ratio": 1.5, "List": [1], "Nothing": null,
                   "Proxy": {"type": 1, "host": "127.0.0.1", "port": 3128, "auth": 0})");
    // Strings and integers read as text, even an integer wider than 32 bits such as 123456789012.
    // Booleans, fractions, lists, null and objects count as absent here, and so does a name in the
    // wrong case.
    const struct {
        const char16_t* pszName;
        bool bPresent;
        const char16_t* pszValue;
    } kCases[] = {
        {u"NASAddr", true, u"http://127.0.0.1:1|http://127.0.0.2:2"},
        {u"DirectoryHost", true, u"h\u00e9\u4e2d\U0001F600"},
        {u"Mode", true, u"2"},
        {u"Custom", true, u"123456789012"},
        {u"Negative", true, u"-7"},
        {u"Flag", false, nullptr},
        {u"Ratio", false, nullptr},
        {u"List", false, nullptr},
        {u"Nothing", false, nullptr},
        {u"Proxy", false, nullptr},
        {u"ServiceKey", false, nullptr},
        {u"nasaddr", false, nullptr},
        {u"", false, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(vanto::commontest::Utf8(c.pszName));
        const tagRead read = Read(c.pszName);
        EXPECT_EQ(c.bPresent, read.bPresent);
        // Absent rows carry a null pszValue, which must not be compared as a string.
        if (c.bPresent) {
            EXPECT_EQ(c.pszValue, read.strValue);
        }
    }
    EXPECT_EQ(2, LumoFunction::GetLumoMode());
    std::u16string strOut;
    EXPECT_EQ(0, LumoFunction::GetVantoSetting(nullptr, strOut));

    std::string strJson;
    // The JSON reader also hands out kinds that the text reader refuses. Its output has no spaces,
    // and the members are sorted by name, not in the order of the file.
    ASSERT_NE(0, LumoFunction::GetVantoSettingJson(u"Proxy", strJson));
    EXPECT_EQ(R"({"auth":0,"host":"127.0.0.1","port":3128,"type":1})", strJson);
    ASSERT_NE(0, LumoFunction::GetVantoSettingJson(u"Flag", strJson));
    EXPECT_EQ("true", strJson);
    ASSERT_NE(0, LumoFunction::GetVantoSettingJson(u"NASAddr", strJson));
    // A string keeps its quotes in JSON form, unlike in the text reader.
    EXPECT_EQ(R"("http://127.0.0.1:1|http://127.0.0.2:2")", strJson);
    strJson = "untouched";
    EXPECT_EQ(0, LumoFunction::GetVantoSettingJson(u"Missing", strJson));
    EXPECT_EQ("untouched", strJson);
}

// A known key of the wrong type reads as absent, the others stay usable, and the fault is
// logged once with the path and the key, never with the value.
TEST_F(SettingsTest, WrongTypedKeyIsAbsentAndLoggedOncePerChange) {
    const struct {
        const char* pszMember;
        const char16_t* pszKey;
        const char* pszReason;
    } kCases[] = {
        {R"("Mode": "1")", u"Mode", "\"Mode\" is not an integer"},
        {R"("Mode": 1.0)", u"Mode", "\"Mode\" is not an integer"},
        {R"("Mode": 4294967296)", u"Mode", "\"Mode\" is not an integer"},
        {R"("NASAddr": 5)", u"NASAddr", "\"NASAddr\" is not a string"},
        {R"("LogFile": ["x"])", u"LogFile", "\"LogFile\" is not a string"},
        {R"("ServiceKey": 1234567890123456)", u"ServiceKey", "\"ServiceKey\" is not a string"},
        {R"("ServiceKey": "SecretButShort")", u"ServiceKey",
         "\"ServiceKey\" is not 16 ASCII characters"},
        {R"("ServiceKey": "Secret\u00e9ButLong16")", u"ServiceKey",
         "\"ServiceKey\" is not 16 ASCII characters"},
        {R"("TlsOnly": "true")", u"TlsOnly", "\"TlsOnly\" is not true or false"},
        {R"("TlsOnly": 1)", u"TlsOnly", "\"TlsOnly\" is not true or false"},
        {R"("Proxy": [1])", u"Proxy", "\"Proxy\" is not an object"},
        {R"("Proxy": null)", u"Proxy", "\"Proxy\" is not an object"},
        {R"("Proxy": {"type": 1, "port": "3128", "password": "Secret"})", u"Proxy",
         "\"Proxy\" is an object whose member \"port\" is not an integer"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszMember);
        CLogLines log;
        m_file.Write(std::string(c.pszMember) + R"(, "DirectoryHost": "127.0.0.1")");
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(Read(c.pszKey).bPresent);
            std::string strJson;
            EXPECT_EQ(0, LumoFunction::GetVantoSettingJson(c.pszKey, strJson));
            EXPECT_TRUE(Read(u"DirectoryHost").bPresent);
        }
        EXPECT_EQ(0, LumoFunction::GetLumoMode());
        std::string strError;
        EXPECT_EQ(0, LumoFunction::CheckSettingsFile(strError));
        EXPECT_EQ(m_file.Path() + ": " + c.pszReason, strError);
        EXPECT_EQ(1, log.Count(m_file.Path() + ": " + c.pszReason));
        for (const auto& strLine : log.Lines())
            EXPECT_EQ(std::string::npos, strLine.find("Secret"));
        // The same text written again is a change of the file: said once more.
        m_file.Write(std::string(c.pszMember) + R"(, "DirectoryHost": "127.0.0.1")");
        EXPECT_TRUE(Read(u"DirectoryHost").bPresent);
        EXPECT_EQ(2, log.Count(m_file.Path() + ": " + c.pszReason));
    }
    EXPECT_EQ(std::string::npos, vanto::commontest::ReadFile(m_file.LogPath()).find("Secret"));
}

TEST_F(SettingsTest, FileThatIsNoJsonObjectIsWhollyAbsent) {
    // The brackets balance, so depth alone is what gets this text refused.
    const std::string strDeep = std::string(5000, '[') + std::string(5000, ']');
    // Two reasons are told apart: text that doesn't parse, and valid JSON whose top level isn't an
    // object. A repeated key falls under the first; neither value wins.
    const struct {
        const char* pszWhy;
        std::string strText;
        const char* pszReason;
    } kCases[] = {
        {"empty", "", "not valid JSON"},
        {"cut short", R"({"NASAddr": "http://127.0.0.1:1")", "not valid JSON"},
        {"a trailing comma", R"({"NASAddr": "x",})", "not valid JSON"},
        {"text after the object", R"({"NASAddr": "x"} {})", "not valid JSON"},
        {"a bare word holding the key", R"({"ServiceKey": Secret0123456789})", "not valid JSON"},
        {"a key twice", R"({"NASAddr": "x", "NASAddr": "y"})", "not valid JSON"},
        {"nested past the limit", strDeep, "not valid JSON"},
        {"an array", R"(["NASAddr"])", "not a JSON object"},
        {"null", "null", "not a JSON object"},
        {"a string", R"("NASAddr")", "not a JSON object"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszWhy);
        CLogLines log;
        m_file.WriteRaw(c.strText);
        // Several texts do contain a NASAddr value, but nothing may be salvaged from a file that
        // is refused as a whole.
        EXPECT_FALSE(Read(u"NASAddr").bPresent);
        EXPECT_FALSE(Read(u"LogFile").bPresent);
        std::string strError;
        EXPECT_EQ(0, LumoFunction::CheckSettingsFile(strError));
        // Compares the start of the message, so more detail may follow the reason.
        EXPECT_EQ(0u, strError.rfind(m_file.Path() + ": " + c.pszReason, 0)) << strError;
        EXPECT_EQ(1, log.Count(m_file.Path() + ": " + c.pszReason));
        for (const auto& strLine : log.Lines())
            EXPECT_EQ(std::string::npos, strLine.find("Secret"));
    }
    // A byte-order mark is no fault.
    m_file.WriteRaw("\xEF\xBB\xBF{\"NASAddr\": \"x\"}");
    EXPECT_TRUE(Read(u"NASAddr").bPresent);
}

TEST_F(SettingsTest, RewrittenFileIsReadAgainAndVanishedFileMeansAbsent) {
    m_file.Write(R"("NASAddr": "first", "Mode": 1)");
    EXPECT_EQ(u"first", Read(u"NASAddr").strValue);
    EXPECT_EQ(1, LumoFunction::GetLumoMode());
    m_file.Write(R"("NASAddr": "second")");
    EXPECT_EQ(u"second", Read(u"NASAddr").strValue);
    // Mode was 1 in the first text and is missing from the second. Reading 0 shows that old values
    // aren't merged into the new ones.
    EXPECT_EQ(0, LumoFunction::GetLumoMode());
    ASSERT_EQ(0, ::unlink(m_file.Path().c_str()));
    // The removal bypasses m_file.Write, so the test has to wait by itself before it reads again.
    vanto::commontest::WaitPastFileRecheck();
    EXPECT_FALSE(Read(u"NASAddr").bPresent);
    std::string strError = "untouched";
    // A missing file is no fault: the check succeeds and leaves the error string alone.
    EXPECT_NE(0, LumoFunction::CheckSettingsFile(strError));
    EXPECT_EQ("untouched", strError);
    m_file.Write(R"("NASAddr": "third")");
    EXPECT_EQ(u"third", Read(u"NASAddr").strValue);
    EXPECT_NE(0, LumoFunction::CheckSettingsFile(strError));
}

TEST_F(SettingsTest, SettingsFileIsFoundWhereTheEnvironmentSays) {
    const std::string strTree = m_file.Tree().Path();
    // VANTO_SETTINGS is taken as it stands, then comes an absolute XDG_CONFIG_HOME, then HOME with
    // ".config". Empty counts as unset, and a relative XDG path is skipped.
    const struct {
        const char* pszSettings;
        const char* pszXdgConfig;
        const char* pszHome;
        std::string strExpected;
    } kCases[] = {
        {"/x/s.json", "/cfg", "/home/u", "/x/s.json"},
        {"", "/cfg", "/home/u", "/cfg/vanto/settings.json"},
        {nullptr, "/cfg", "/home/u", "/cfg/vanto/settings.json"},
        {nullptr, "relative/cfg", "/home/u", "/home/u/.config/vanto/settings.json"},
        {nullptr, "", "/home/u", "/home/u/.config/vanto/settings.json"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/vanto/settings.json"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.strExpected);
        CEnvVar settings("VANTO_SETTINGS", c.pszSettings);
        CEnvVar config("XDG_CONFIG_HOME", c.pszXdgConfig);
        CEnvVar home("HOME", c.pszHome);
        // The expected path changes from round to round, so it must be worked out afresh from the
        // current environment.
        EXPECT_EQ(c.strExpected, LumoFunction::SettingsFilePath());
    }
}

// Readers on many threads while the file is replaced again and again: every read gives one
// of the written values whole.
TEST_F(SettingsTest, ConcurrentReadersSeeWholeValuesWhileTheFileIsReplaced) {
    // Has to precede the readers, which count an absent value as bad.
    m_file.Write(R"("NASAddr": "value-0")");
    std::atomic<bool> bStop{false};
    std::atomic<int> nBad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // The lambda holds references to locals of the test, so the threads must be joined before
        // the test ends.
        readers.emplace_back([&] {
            while (!bStop.load()) {
                std::u16string strValue;
                // A half-written file would show up as an absent value or one without the "value-"
                // prefix. The number isn't checked, since a reader may meet any of the written
                // versions.
                if (!LumoFunction::GetVantoSetting(u"NASAddr", strValue) ||
                    strValue.rfind(u"value-", 0) != 0)
                    ++nBad;
            }
        });
    }
    for (int i = 1; i <= 200; ++i) m_file.Write(R"("NASAddr": "value-)" + std::to_string(i) + "\"");
    bStop = true;
    // After the joins nBad no longer changes and can be judged.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(0, nBad.load());
    // Once the writing is over, the last text must win; an older value kept from a reader's load
    // would fail here.
    EXPECT_EQ(u"value-200", Read(u"NASAddr").strValue);
}

}  // namespace
