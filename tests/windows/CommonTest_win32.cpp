// The common support library on Windows: its default places (%APPDATA%, the program's folder,
// MachineGuid), a settings file, a data directory and a log file under paths outside the ANSI
// code page, the C face's texts in both forms, and the cipher text with the system's random
// IVs.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <vanto/LumoFunction.h>
#include <vanto/vanto_c.h>

#include "platform/TextConv.h"

namespace {

namespace fs = std::filesystem;
using vanto::platform::Utf8FromUtf16;

std::u16string Known(REFKNOWNFOLDERID id) {
    PWSTR psz = nullptr;
    std::u16string str;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &psz)))
        str.assign(reinterpret_cast<const char16_t*>(psz), ::wcslen(psz));
    ::CoTaskMemFree(psz);
    return str;
}

void SetVariable(const wchar_t* pszName, const std::u16string& strValue) {
    ::SetEnvironmentVariableW(
        pszName, strValue.empty() ? nullptr : reinterpret_cast<LPCWSTR>(strValue.c_str()));
}

// The settings file takes a moment (kFileRecheckInterval) to be looked at again.
void SettleSettings() { ::Sleep(10); }

TEST(WindowsCommonTest, TheDefaultPlacesAreTheUsersAndTheProgramsOwn) {
    SetVariable(L"VANTO_SETTINGS", u"");
    SettleSettings();
    const std::u16string strAppData = Known(FOLDERID_RoamingAppData);
    ASSERT_FALSE(strAppData.empty());
    EXPECT_EQ(Utf8FromUtf16(strAppData + u"\\Vanto\\settings.json"),
              LumoFunction::SettingsFilePath());

    char16_t szDir[260] = {};
    ASSERT_NE(0, LumoFunction::GetAppDataDirectory(szDir, 1));
    EXPECT_EQ(strAppData + u"\\Vanto\\", std::u16string(szDir));
    EXPECT_TRUE(fs::is_directory(fs::path(std::u16string(szDir)))) << "made with nFlag 1";

    wchar_t szExe[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, szExe, MAX_PATH));
    const fs::path exeDir = fs::path(szExe).parent_path();
    ASSERT_NE(0, LumoFunction::GetAppDirectory(szDir));
    EXPECT_EQ(exeDir.u16string() + u"\\", std::u16string(szDir)) << "Data\\nas.cache sits here";

    char16_t szRes[256] = {};
    ASSERT_NE(0, LumoFunction::QueryMachineXMPPRes(szRes)) << "from MachineGuid";
    const std::u16string strRes(szRes);
    EXPECT_EQ(u"vanto-", strRes.substr(0, 6));
    EXPECT_EQ(18u, strRes.size());
}

TEST(WindowsCommonTest, SettingsDataAndLogLiveUnderPathsOutsideTheCodePage) {
    // Cyrillic and Greek: no single ANSI code page holds both.
    // One of its own per process: the test runs under two code pages at once.
    const fs::path dir =
        fs::current_path() /
        fs::path(u"vanto-\u043f\u0443\u0442\u044c-\u03b4-" +
                 vanto::platform::Utf16FromUtf8(std::to_string(::GetCurrentProcessId())));
    fs::remove_all(dir);
    ASSERT_TRUE(fs::create_directories(dir));
    const fs::path data = dir / fs::path(u"\u0434\u0430\u043d\u043d\u044b\u0435");
    const fs::path log = dir / fs::path(u"\u0436\u0443\u0440\u043d\u0430\u043b.log");
    const fs::path settings = dir / "settings.json";
    {
        // JSON is UTF-8; forward slashes are separators on Windows too.
        std::ofstream out(settings, std::ios::binary);
        out << "{\"DataDirectory\": \"" << Utf8FromUtf16(data.generic_u16string())
            << "\", \"LogFile\": \"" << Utf8FromUtf16(log.generic_u16string()) << "\"}";
    }
    SetVariable(L"VANTO_SETTINGS", settings.u16string());
    SettleSettings();
    EXPECT_EQ(Utf8FromUtf16(settings.u16string()), LumoFunction::SettingsFilePath());

    char16_t szDir[260] = {};
    ASSERT_NE(0, LumoFunction::GetAppDataDirectory(szDir, 1));
    // The setting's folder as given, with Windows' separator added at its end.
    EXPECT_EQ(data.generic_u16string() + u"\\", std::u16string(szDir));
    EXPECT_TRUE(fs::is_directory(data));

    // The C face gives the same path whole in UTF-16, and a UTF-16 sink the line as written.
    char16_t szPath[MAX_PATH] = {};
    size_t nNeeded = 0;
    ASSERT_EQ(VANTO_OK, VantoSettingsPathUtf16(szPath, MAX_PATH, &nNeeded));
    EXPECT_EQ(settings.u16string(), std::u16string(szPath));
    EXPECT_EQ(settings.u16string().size() + 1, nNeeded);
    EXPECT_EQ(VANTO_OK, VantoCheckSettingsFileUtf16(nullptr, 0, nullptr));
    std::u16string strSunk;
    const int nSink = VantoAddLogSinkUtf16(
        [](void* pUser, const char16_t* pszLine, size_t nUnits) {
            static_cast<std::u16string*>(pUser)->assign(pszLine, nUnits);
        },
        &strSunk);
    ASSERT_GT(nSink, 0);

    LumoFunction::WriteLog(u"\u0432\u0445\u043e\u0434 \u03b4");
    EXPECT_EQ(VANTO_OK, VantoRemoveLogSink(nSink));
    EXPECT_EQ(u"\u0432\u0445\u043e\u0434 \u03b4", strSunk);
    std::ifstream in(log, std::ios::binary);
    ASSERT_TRUE(in.good()) << "the log file under its wide path";
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4 \xce\xb4"))
        << "log lines are UTF-8";
    in.close();

    // The log file is kept open until a line goes elsewhere: this one lets it go.
    SetVariable(L"VANTO_SETTINGS", u"");
    SettleSettings();
    LumoFunction::WriteLog(u"windows common test: done");
    std::error_code ec;
    fs::remove_all(dir, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// A P2P entry is 8-bit text in the thread's ANSI code page, as the directory gave it: both
// forms of the C face decode it there (0xC8 is U+00C8 in 1252, U+0418 in 1251).
TEST(WindowsCommonTest, TheCFaceDecodesAP2PEntryInTheThreadsCodePage) {
    const std::vector<std::string> vecList = {"127.0.0.1:3478", "\xC8-peer"};
    const auto* pList = reinterpret_cast<const VantoP2PList*>(&vecList);
    wchar_t szExpected[16] = {};
    ASSERT_GT(::MultiByteToWideChar(CP_THREAD_ACP, 0, vecList[1].c_str(), -1, szExpected, 16), 0);
    char16_t szWide[16] = {};
    ASSERT_EQ(VANTO_OK, VantoP2PServerUtf16(pList, 1, szWide, 16, nullptr));
    EXPECT_EQ(reinterpret_cast<const char16_t*>(szExpected), std::u16string(szWide));
    const std::u16string strKnown = ::GetACP() == 1251   ? u"\u0418-peer"
                                    : ::GetACP() == 1252 ? u"\u00C8-peer"
                                                         : std::u16string(szWide);
    EXPECT_EQ(strKnown, std::u16string(szWide));
    char szUtf8[16] = {};
    ASSERT_EQ(VANTO_OK, VantoP2PServerUtf8(pList, 1, szUtf8, 16, nullptr));
    EXPECT_EQ(Utf8FromUtf16(reinterpret_cast<const char16_t*>(szExpected)), szUtf8);
    EXPECT_EQ(2, VantoP2PServerCount(pList));
}

TEST(WindowsCommonTest, CipherTextRoundTripsWithAFreshIvEachTime) {
    const unsigned char kKey[] = "ABCDEFGHIJKLMNOP";
    const std::string strPlain = "{\"uid\":\"alice\"}";
    std::string strFirst, strSecond, strBack;
    ASSERT_NE(0, LumoFunction::BlowFishEncode(
                     strFirst, reinterpret_cast<const unsigned char*>(strPlain.data()),
                     static_cast<int>(strPlain.size()), kKey, 16));
    ASSERT_NE(0, LumoFunction::BlowFishEncode(
                     strSecond, reinterpret_cast<const unsigned char*>(strPlain.data()),
                     static_cast<int>(strPlain.size()), kKey, 16));
    EXPECT_NE(strFirst, strSecond) << "BCryptGenRandom gives each its own IV";
    ASSERT_NE(0, LumoFunction::BlowFishDecode(strBack, strFirst.data(),
                                              static_cast<int>(strFirst.size()), kKey, 16));
    EXPECT_EQ(strPlain, strBack);
}

}  // namespace
