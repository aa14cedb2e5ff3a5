// The shared test support itself: settings files the common library sees, the cipher helpers,
// log capture, child processes and loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <vanto/LumoFunction.h>

#include "TestSupport.h"

namespace vanto::test {
namespace {

using namespace std::chrono_literals;

// The settings object lives in an inner block so that its destructor has run before the last two
// checks, which cover the clean-up.
TEST(TestSettings, LaysOutTheDirectoryAndIsSeenByTheCommonLibrary) {
    // Kept outside the block, as the path is still needed once the settings object is gone.
    std::string strPath;
    {
        CTestSettings settings;
        strPath = settings.Dir().Path();
        // Asserted first: comparing a null char pointer with a std::string is undefined, so the
        // test must stop here if the variable is unset.
        ASSERT_NE(std::getenv("VANTO_SETTINGS"), nullptr);
        EXPECT_EQ(std::getenv("VANTO_SETTINGS"), settings.SettingsPath());
        EXPECT_TRUE(std::filesystem::is_directory(settings.DataDir()));
        EXPECT_TRUE(std::filesystem::is_directory(settings.AppDir() + "Data"));
        EXPECT_EQ(settings.UserCachePath(), strPath + "/data/nas.cache");
        EXPECT_EQ(settings.InstalledCachePath(), strPath + "/app/Data/nas.cache");

        std::u16string strValue;
        ASSERT_NE(LumoFunction::GetVantoSetting(u"ServiceKey", strValue), 0);
        EXPECT_EQ(strValue, U16(kServiceKey));
        settings.Values()["NASAddr"] = "http://127.0.0.1:1";
        // Values() changes only the JSON in memory. Apply() writes it out and sleeps past the
        // recheck interval, so the read that follows gets the new address.
        settings.Apply();
        ASSERT_NE(LumoFunction::GetVantoSetting(u"NASAddr", strValue), 0);
        EXPECT_EQ(strValue, u"http://127.0.0.1:1");
    }
    EXPECT_EQ(std::getenv("VANTO_SETTINGS"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(strPath));
}

TEST(Cipher, RoundTripsUnderTheServiceKey) {
    CTestSettings settings;
    // Blowfish works on blocks of 8 bytes, so the lengths 0, 1, 8 and 9 cover an empty text, a
    // part block, a full block and one byte beyond it.
    for (const std::string strPlain :
         {"", "a", "12345678", "123456789", "{\"uid\":\"alice\"}", "Gr\xC3\xBC\xC3\x9F"}) {
        SCOPED_TRACE(strPlain);
        const std::string strCipher = Encipher(strPlain);
        EXPECT_FALSE(strCipher.empty());
        EXPECT_EQ(Decipher(strCipher), strPlain);
    }
    // Malformed input is expected to give an empty string, which is also what enciphered empty
    // text gives back, so the result alone can't tell the two apart.
    EXPECT_EQ(Decipher("not cipher text!"), "");
}

TEST(LogCapture, CollectsLinesFromAnyThread) {
    CTestSettings settings;
    CLogCapture log;
    LumoFunction::WriteLog(u"first line");
    LumoFunction::WriteLog(u"Gr\u00fc\u00dfe");
    LumoFunction::WriteLog(u"first line");
    EXPECT_TRUE(log.Contains("first line"));
    // Contains() compares whole lines, so the start of a line isn't enough.
    EXPECT_FALSE(log.Contains("first"));
    EXPECT_TRUE(log.ContainsSubstring("first"));
    // The literal is split because a hex escape takes every hex digit after it: the "e" would
    // become part of \x9F.
    EXPECT_TRUE(
        log.Contains("Gr\xC3\xBC\xC3\x9F"
                     "e"));
    EXPECT_EQ(log.Count("first line"), 2u);
    std::thread writer([] {
        std::this_thread::sleep_for(20ms);
        LumoFunction::WriteLog(u"from a thread");
    });
    // EXPECT, not ASSERT: leaving the test here would destroy a thread not yet joined, which ends
    // the process.
    EXPECT_TRUE(log.WaitFor("from a thread", 5s));
    writer.join();
    EXPECT_FALSE(log.WaitFor("never written", 10ms));
    log.Clear();
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ChildProcess, ReadsOutputWaitsAndKills) {
    // Kill() and Wait() report death by a signal as 128 plus its number: 143 for SIGTERM (15), 137
    // for SIGKILL (9). The first script's last line has no newline, so it comes out only at end of
    // file.
    const struct {
        const char* pszWhat;
        const char* pszScript;
        std::vector<std::string> vecLines;
        bool bKill;
        int nExitCode;
    } cases[] = {
        {"exits by itself",
         "echo one; echo two; printf three; exit 3",
         {"one", "two", "three"},
         false,
         3},
        {"ends on SIGTERM", "echo ready; exec sleep 30", {"ready"}, true, 128 + SIGTERM},
        {"ignores SIGTERM",
         "trap '' TERM; echo ready; while :; do sleep 1; done",
         {"ready"},
         true,
         128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CChildProcess child({"sh", "-c", c.pszScript}, true);
        ASSERT_TRUE(child.Started()) << child.Error();
        // Reading "ready" first also makes sure that the third script has set its trap before
        // Kill() sends SIGTERM.
        for (const std::string& strLine : c.vecLines) EXPECT_EQ(child.ReadLine(5s), strLine);
        std::optional<int> exitCode = c.bKill ? child.Kill() : child.Wait(5s);
        EXPECT_EQ(exitCode, c.nExitCode);
        EXPECT_FALSE(child.Running());
        EXPECT_EQ(child.ReadLine(10ms), std::nullopt);
    }
    CChildProcess missing({"vanto-no-such-program"});
    EXPECT_FALSE(missing.Started());
    EXPECT_FALSE(missing.Error().empty());
}

TEST(ChildProcess, PassesExtraEnvironment) {
    CChildProcess child({"sh", "-c", "echo \"$VANTO_TEST_VALUE\""}, true,
                        {"VANTO_TEST_VALUE=hello"});
    ASSERT_TRUE(child.Started()) << child.Error();
    EXPECT_EQ(child.ReadLine(5s), "hello");
    EXPECT_EQ(child.Wait(5s), 0);
}

TEST(Ports, FreePortAndListening) {
    const int nFree = FreeLoopbackPort();
    ASSERT_GT(nFree, 0);
    EXPECT_FALSE(WaitForListening("127.0.0.1", nFree, 30ms));

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // A second loopback address shows that both port helpers honour the host they are given.
    sa.sin_port = htons(static_cast<uint16_t>(FreeLoopbackPort("127.0.0.2")));
    inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // No accept() is needed: the kernel completes connections into the backlog, which is enough
    // for WaitForListening().
    ASSERT_EQ(listen(fd, 4), 0);
    EXPECT_TRUE(WaitForListening("127.0.0.2", ntohs(sa.sin_port), 5s));
    close(fd);
}

}  // namespace
}  // namespace vanto::test
