// The real plug-in, loaded by the reference host core under Wine, logging in from a host thread
// whose locale differs from the process's (SetThreadLocale): the log-in's 8-bit text is that
// thread's code page (CP_THREAD_ACP), not the system's. A user name the page can't hold is
// never sent; one it holds goes out in the page's bytes. The directory server is a closed
// loopback port and the lines that say what would be sent come before any request, so the
// test needs no service.
#include <gtest/gtest.h>
#include <winsock2.h>  // and windows.h after it

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vanto/ILumoLogin.h>
#include <vanto/LumoFunction.h>
#include <vanto/PluginLoader.h>
#include <vanto/ReferenceHostCore.h>
#include <vanto/Utf8Text.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char16_t kIvan[] = u"\u0418\u0432\u0430\u043d";
constexpr LCID kRussian = MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_RUSSIAN_RUSSIA), SORT_DEFAULT);
constexpr LCID kEnglish = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);

// A port of 127.0.0.1 with nothing behind it.
int ClosedPort() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int nLength = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLength);
    ::closesocket(s);
    return ntohs(addr.sin_port);
}

class LoginLocaleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        WSADATA data;
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    static void TearDownTestSuite() { ::WSACleanup(); }

    void SetUp() override {
        m_dir =
            fs::current_path() / ("vanto-login-locale-" + std::to_string(::GetCurrentProcessId()));
        fs::create_directories(m_dir / "data");
        fs::create_directories(m_dir / "app");
        const auto text = [](const fs::path& p) {
            return vanto::host::Utf8FromUtf16(p.u16string());
        };
        std::ofstream(m_dir / "settings.json")
            << "{\"NASAddr\":\"http://127.0.0.1:" << ClosedPort()
            << "\",\"ServiceKey\":\"0123456789abcdef\",\"DataDirectory\":\""
            << Escaped(text(m_dir / "data") + "\\") << "\",\"AppDirectory\":\""
            << Escaped(text(m_dir / "app") + "\\") << "\",\"LogFile\":\""
            << Escaped(text(m_dir / "vanto.log")) << "\"}";
        // Before any thread of the plug-in runs (the variable is read on first use).
        _wputenv_s(L"VANTO_SETTINGS", (m_dir / "settings.json").c_str());
        m_nSink = LumoFunction::AddLogSink([this](std::u16string_view line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(vanto::host::Utf8FromUtf16(line));
        });
        std::string strError;
        // The build's Unix path as Wine's drive Z: names it.
        std::string strPlugin = std::string("Z:") + VANTO_PLUGIN_PATH;
        for (char& c : strPlugin) c = c == '/' ? '\\' : c;
        ASSERT_TRUE(m_loader.Load(strPlugin, &m_core, &strError)) << strError;
        m_pLogin = vanto::host::CPluginLoader::LoginInterface(&m_core);
        ASSERT_NE(m_pLogin, nullptr);
    }
    void TearDown() override {
        m_loader.Unload();
        LumoFunction::RemoveLogSink(m_nSink);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    static std::string Escaped(const std::string& s) {
        std::string out;
        for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return out;
    }

    // The first line that begins with strStart, within the time; "" when none came.
    std::string WaitForLine(const std::string& strStart, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const std::string& line : m_lines)
                    if (line.rfind(strStart, 0) == 0) return line;
            }
            if (std::chrono::steady_clock::now() >= deadline) return "";
            std::this_thread::sleep_for(20ms);
        }
    }
    std::size_t CountLines(const std::string& strStart) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const std::string& line : m_lines) n += line.rfind(strStart, 0) == 0;
        return n;
    }
    bool WaitNotBusy() {
        for (int i = 0; i < 500; ++i) {
            if (m_pLogin->IsBusy() == 0 && CountLines("Get nas") > 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    fs::path m_dir;
    vanto::host::CReferenceHostCore m_core;
    vanto::host::CPluginLoader m_loader;
    ILumoLogin* m_pLogin = nullptr;
    int m_nSink = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST_F(LoginLocaleTest, TheLoginFollowsTheCallingThreadsCodePage) {
    const LCID old = ::GetThreadLocale();

    // A thread under code page 1252, whatever the system's: "Иван" can't be sent, and the
    // log-in ends before any request, saying which character and which page.
    ASSERT_TRUE(::SetThreadLocale(kEnglish));
    ASSERT_EQ(m_pLogin->Login(kIvan, u"pw", 0), 0);
    const std::string strRefused = WaitForLine("Get nas refused: ", 10s);
    EXPECT_EQ(
        strRefused,
        "Get nas refused: the user id \"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\" can't be sent, the "
        "character \"\xD0\x98\" (U+0418) at position 0 has no form in the code set CP1252; "
        "no request was made.");
    ASSERT_TRUE(WaitNotBusy());
    EXPECT_EQ(CountLines("Go get NAS: "), 0u);
    int nCode = -1;
    char16_t szMessage[1024] = {};
    m_pLogin->GetLoginError(&nCode, szMessage);
    EXPECT_EQ(nCode, 100);

    // The same user from a thread under 1251: the lookup goes out (to a closed port), and the
    // account's uid is 1251's bytes for "Иван".
    ASSERT_TRUE(::SetThreadLocale(kRussian));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    ASSERT_EQ(m_pLogin->Login(kIvan, u"pw", 0), 0);
    EXPECT_NE(WaitForLine("Go get NAS: http://127.0.0.1:", 10s), "");
    ASSERT_TRUE(WaitNotBusy());
    EXPECT_EQ(CountLines("Get nas refused: "), 0u);
    EXPECT_EQ(m_pLogin->FetchAuthProp(), 0);
    const std::string strAcl = WaitForLine("Do Auth Prop: ", 1s);
    EXPECT_NE(strAcl.find("&uid=%C8%E2%E0%ED"), std::string::npos) << strAcl;

    ::SetThreadLocale(old);
}

}  // namespace
