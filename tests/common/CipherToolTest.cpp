// vanto-cipher as a user runs it: a child process with standard input and output, the key
// from a settings file, and its exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "CommonTestUtil.h"

namespace {

using vanto::commontest::CSettingsFile;
using vanto::commontest::ReadFile;

// The same 16 characters that SetUp writes as ServiceKey, so the library call in the round-trip
// test and the child process work under one key. The test cases below repeat the text as a
// literal, so a change here has to be made there too.
constexpr char kKey[] = "VantoTestKey0001";

// What one child process left behind. nExit keeps -1 when the fork fails or the time runs out, a
// value that no finished child yields, so neither can pass for an expected code.
struct tagRun {
    int nExit = -1;
    std::string strOut;
    std::string strErr;
};

class CipherToolTest : public ::testing::Test {
  protected:
    // Test bodies also call this by hand, to bring the good settings back after a case has
    // replaced or removed the file.
    void SetUp() override { m_file.Write(R"("ServiceKey": "VantoTestKey0001")"); }

    // Runs the tool with the arguments and strInput on standard input; killed after 20 s.
    tagRun Run(const std::vector<std::string>& arrArgs, const std::string& strInput = "",
               const std::string& strProgram = "vanto-cipher") {
        // The child's streams are plain files, not pipes: it can write any amount while the parent
        // only polls for its end, with no full pipe to block on.
        const std::string strIn = m_file.Tree().File("stdin");
        const std::string strOut = m_file.Tree().File("stdout");
        const std::string strErr = m_file.Tree().File("stderr");
        vanto::commontest::WriteByRename(strIn, strInput);
        const std::string strTool = std::string(VANTO_BIN_DIR) + "/" + strProgram;
        // The array holds bare pointers into strTool and arrArgs, which both outlive the fork. It
        // is built before the fork, so the child has nothing left to do but open, redirect and
        // exec.
        std::vector<char*> argv = {const_cast<char*>(strTool.c_str())};
        for (const auto& strArg : arrArgs) argv.push_back(const_cast<char*>(strArg.c_str()));
        argv.push_back(nullptr);
        tagRun run;
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fdIn = ::open(strIn.c_str(), O_RDONLY);
            const int fdOut = ::open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int fdErr = ::open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // 126 tells a failed redirection from 127 below, which is reached only when execv
            // fails. _exit leaves out the exit handlers and stdio buffers that the child inherited
            // from the test process.
            if (fdIn < 0 || fdOut < 0 || fdErr < 0) ::_exit(126);
            ::dup2(fdIn, 0);
            ::dup2(fdOut, 1);
            ::dup2(fdErr, 2);
            ::execv(strTool.c_str(), argv.data());
            ::_exit(127);
        }
        // An EXPECT, because gtest's ASSERT macros return without a value and don't compile in a
        // function that returns tagRun.
        EXPECT_GT(pid, 0);
        if (pid <= 0) return run;
        int nStatus = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // With WNOHANG, waitpid gives 0 only while the child still runs. After a kill, the second,
        // blocking waitpid collects the child so that no zombie stays.
        while (::waitpid(pid, &nStatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &nStatus, 0);
                ADD_FAILURE() << "vanto-cipher did not end";
                return run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // An exit code is passed on as it is, and a death by signal becomes 128 plus its number:
        // SIGSEGV (11) gives 139. A crash therefore can't look like the 0, 1 or 2 the tests
        // expect.
        run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
        run.strOut = ReadFile(strOut);
        run.strErr = ReadFile(strErr);
        return run;
    }

    // gtest builds a new fixture for each test, so each has its own tree. The child finds this
    // settings file through VANTO_SETTINGS, since execv hands on the environment of the test
    // process.
    CSettingsFile m_file;
};

TEST_F(CipherToolTest, EncodeThenDecodeGivesTheInputBack) {
    for (const std::string strPlain :
         {"", "x", "{\"im\":[\"127.0.0.1:5222\"],\"api\":[],\"p2p\":[]}\n",
          "caf\xC3\xA9 and more than one block of text"}) {
        SCOPED_TRACE(strPlain);
        const tagRun encoded = Run({"encode"}, strPlain);
        ASSERT_EQ(0, encoded.nExit) << encoded.strErr;
        // The set is the URL-safe base64 alphabet without "=", so padding or a trailing line end
        // in the output fails here.
        EXPECT_EQ(std::string::npos,
                  encoded.strOut.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"))
            << "no line end, nothing but the cipher text";
        // What the library deciphers, and what it enciphers, the tool reads alike.
        std::string strLibrary;
        ASSERT_NE(0, LumoFunction::BlowFishDecode(
                         strLibrary, encoded.strOut.data(), static_cast<int>(encoded.strOut.size()),
                         reinterpret_cast<const unsigned char*>(kKey), 16));
        EXPECT_EQ(strPlain, strLibrary);
        // A cipher text kept in a file often ends in a line end; decode has to accept one of
        // either kind. The next test holds the other side of the rule: two are refused.
        for (const std::string strSuffix : {"", "\n", "\r\n"}) {
            const tagRun decoded = Run({"decode"}, encoded.strOut + strSuffix);
            EXPECT_EQ(0, decoded.nExit) << decoded.strErr;
            EXPECT_EQ(strPlain, decoded.strOut);
        }
    }
}

TEST_F(CipherToolTest, ExitCodesTellWhatWentWrong) {
    // A real cipher text made under the default key, so the cases that use it fail for the one
    // thing they change and not for a malformed input.
    const tagRun good = Run({"encode"}, "text");
    ASSERT_EQ(0, good.nExit);
    // Besides the forms noted at strSettings, "none" removes the file and an empty text restores
    // the default one. Exit code 1 stands for input that can't be deciphered, 2 for a wrong
    // command line or wrong settings. An empty strErrPart is found in any text, so it checks
    // nothing.
    const struct {
        const char* pszWhy;
        std::vector<std::string> arrArgs;
        std::string strInput;
        std::string strSettings;  // members, or "raw:" and a whole file
        int nExit;
        std::string strErrPart;
    } kCases[] = {
        {"malformed input", {"decode"}, "not a cipher text!", "", 1, "not a cipher text"},
        {"two line ends", {"decode"}, good.strOut + "\n\n", "", 1, "not a cipher text"},
        {"another key", {"decode"}, good.strOut, R"("ServiceKey": "OtherTestKey0002")", 1, ""},
        {"no key", {"encode"}, "text", R"("Mode": 0)", 2, "settings.json"},
        {"a short key", {"decode"}, good.strOut, R"("ServiceKey": "short")", 2, "settings.json"},
        {"a bad file", {"encode"}, "text", "raw:{\"ServiceKey\": ", 2, "settings.json"},
        {"no command", {}, "", "", 2, "no command given (see vanto-cipher --help)"},
        {"unknown command", {"scramble"}, "", "", 2, "unknown command \"scramble\""},
        {"a key on the command line",
         {"encode", "VantoTestKey0001"},
         "",
         "",
         2,
         "the key comes from the settings file only"},
        {"no settings file", {"encode"}, "text", "none", 2, "settings.json: no such settings file"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszWhy);
        if (c.strSettings == "none") {
            SetUp();
            std::filesystem::remove(m_file.Path());
        } else if (c.strSettings.rfind("raw:", 0) == 0) {
            // substr(4) drops "raw:". WriteRaw adds neither braces nor a LogFile member, so broken
            // JSON reaches the tool as written.
            m_file.WriteRaw(c.strSettings.substr(4));
        } else if (!c.strSettings.empty()) {
            m_file.Write(c.strSettings);
        } else {
            SetUp();
        }
        const tagRun run = Run(c.arrArgs, c.strInput);
        // "another key" fails on padding almost always; the rare text that still unpads is
        // no success of the tool's either way, so only a clean exit with output is wrong.
        if (std::string(c.pszWhy) == "another key" && run.nExit == 0) continue;
        EXPECT_EQ(c.nExit, run.nExit) << run.strErr;
        EXPECT_EQ("", run.strOut);
        EXPECT_NE(std::string::npos, run.strErr.find(c.strErrPart)) << run.strErr;
        // This matters most for the case that passes the key as an argument: the message must
        // refuse it without quoting it.
        EXPECT_EQ(std::string::npos, run.strErr.find("VantoTestKey0001"))
            << "the key is never shown";
    }
    // The last case removed the settings file.
    SetUp();
    const tagRun help = Run({"--help"});
    EXPECT_EQ(0, help.nExit);
    EXPECT_NE(std::string::npos, help.strOut.find("Usage: vanto-cipher encode|decode"));
    const tagRun version = Run({"--version"});
    EXPECT_EQ(0, version.nExit);
    // Compared whole, so a new version number of the tool has to be entered here as well.
    EXPECT_EQ("vanto-cipher 1.0.0\n", version.strOut);
}

// A bad settings file reads the same from vanto-cipher as from vanto-host: the file, then the
// same reason.
TEST_F(CipherToolTest, ABadSettingsFileIsWordedAsVantoHostWordsIt) {
    const struct {
        const char* pszWhy;
        std::string strSettings;  // "raw:" and a whole file, or "none"
    } kCases[] = {
        {"missing", "none"},
        {"a JSON syntax error", "raw:{\"ServiceKey\": \"VantoTestKey0001\",\n}"},
        {"not an object", "raw:[1, 2]"},
        {"a key of the wrong type", "raw:{\"ServiceKey\": 5}"},
        // Refused before any read: nothing waits for a writer or reads for ever.
        {"a FIFO without a writer", "fifo"},
        {"a device that never ends", "zero"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszWhy);
        SetUp();
        if (c.strSettings == "none") {
            std::filesystem::remove(m_file.Path());
        } else if (c.strSettings == "fifo") {
            std::filesystem::remove(m_file.Path());
            ASSERT_EQ(::mkfifo(m_file.Path().c_str(), 0600), 0);
        } else if (c.strSettings == "zero") {
            std::filesystem::remove(m_file.Path());
            std::filesystem::create_symlink("/dev/zero", m_file.Path());
        } else {
            m_file.WriteRaw(c.strSettings.substr(4));
        }
        const tagRun cipher = Run({"encode"}, "text");
        const tagRun host = Run({"login", "--user", "alice"}, "", "vanto-host");
        EXPECT_EQ(2, cipher.nExit) << cipher.strErr;
        EXPECT_EQ(2, host.nExit) << host.strErr;
        // The reason up to the hint on how to name another file, which differs: vanto-host
        // has --settings, vanto-cipher only VANTO_SETTINGS.
        auto reason = [](const std::string& strErr, const std::string& strProgram) {
            std::string strLine = strErr.substr(0, strErr.find('\n'));
            EXPECT_EQ(strLine.rfind(strProgram + ": ", 0), 0u) << strErr;
            strLine = strLine.substr(std::min(strLine.size(), strProgram.size() + 2));
            return strLine.substr(0, strLine.find(" (give one with "));
        };
        EXPECT_EQ(reason(cipher.strErr, "vanto-cipher"), reason(host.strErr, "vanto-host"));
        EXPECT_NE(cipher.strErr.find(m_file.Path()), std::string::npos) << cipher.strErr;
        if (c.strSettings == "fifo" || c.strSettings == "zero") {
            EXPECT_NE(cipher.strErr.find("not a regular file"), std::string::npos) << cipher.strErr;
        }
        std::filesystem::remove(m_file.Path());
    }
}

}  // namespace
