// vanto-service as a program: what it prints, how it stops, and how it refuses bad starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "HttpGet.h"
#include "LoopbackServers.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Starts the built vanto-service as a child process and judges it from outside, by its standard
// output, standard error, HTTP replies and exit code. ShellArgv builds the command line, and the
// listening lines on standard output give PortOf the ports that the kernel chose. Those lines also
// serve as the signal that startup is done, so the tests read them before they send requests or
// signals. Standard error goes to a file in a temporary directory, which is read after the child
// has exited so that its text is complete.
const std::string kProgram = std::string(VANTO_BIN_DIR) + "/vanto-service";

using vanto::test::ReadFile;
using vanto::test::WriteFile;

std::string ConfigText(const Json::Value& config) {
    return Json::writeString(Json::StreamWriterBuilder(), config);
}

// Runs the program through sh so that its standard error lands in a file; stdout is piped.
std::vector<std::string> ShellArgv(const std::vector<std::string>& arrArgs,
                                   const std::string& strErrPath) {
    // With exec the program takes the shell's place and keeps its process id, so a signal sent to
    // the child reaches the program and the exit code is the program's own.
    std::string strCommand = "exec '" + kProgram + "'";
    // Single quotes keep spaces and other shell characters literal; an argument that itself holds
    // a single quote would break the command.
    for (const std::string& strArg : arrArgs) strCommand += " '" + strArg + "'";
    // The redirection empties the file first, so tests that run several children in turn can reuse
    // one path and see just the last child's messages.
    return {"/bin/sh", "-c", strCommand + " 2>'" + strErrPath + "'"};
}

// Gives -1 for a line with another prefix, which the callers' checks for a port above 0 then
// reject. The conversion stops at the first character that isn't a digit, and throws if no digit
// follows the prefix.
int PortOf(const std::string& strLine, const std::string& strPrefix) {
    if (strLine.rfind(strPrefix, 0) != 0) return -1;
    return std::stoi(strLine.substr(strPrefix.size()));
}

// The parameter is the number of the signal that ends the program. Each run gets a new fixture
// object and with it a directory of its own.
class ServiceProgramTest : public ::testing::TestWithParam<int> {
  protected:
    vanto::test::CTempDir m_dir;
};

TEST_P(ServiceProgramTest, ServesUntilSignalled) {
    Json::Value config = vanto::test::DefaultServiceConfig();
    // Port 0 asks the kernel for a free port, so the tests don't depend on a fixed one. Two
    // different loopback addresses show that each entry gets its own listener.
    config["xmpp_listen"].append("127.0.0.1:0");
    config["xmpp_listen"].append("127.0.0.3:0");
    WriteFile(m_dir.File("config.json"), ConfigText(config));

    vanto::test::CChildProcess child(
        ShellArgv({"--config", m_dir.File("config.json"), "--listen", "127.0.0.1:0"},
                  m_dir.File("err.txt")),
        true);
    ASSERT_TRUE(child.Started()) << child.Error();
    const std::optional<std::string> first = child.ReadLine(10s);
    ASSERT_TRUE(first) << ReadFile(m_dir.File("err.txt"));
    const int nPort = PortOf(*first, "listening on http://127.0.0.1:");
    ASSERT_GT(nPort, 0) << *first;
    // The XMPP lines must follow the HTTP line in the order of the config. Each is matched with
    // its host, so swapped lines would fail.
    for (const char* pszHost : {"127.0.0.1", "127.0.0.3"}) {
        const std::optional<std::string> line = child.ReadLine(10s);
        ASSERT_TRUE(line);
        EXPECT_GT(PortOf(*line, std::string("xmpp listening on ") + pszHost + ":"), 0) << *line;
        EXPECT_TRUE(vanto::test::WaitForListening(
            pszHost, PortOf(*line, std::string("xmpp listening on ") + pszHost + ":"), 5s));
    }

    const vanto::test::tagReply nas = vanto::test::HttpGet(nPort, "/nas?v=1.0.0&t=e");
    ASSERT_EQ(nas.nStatus, 200);
    EXPECT_FALSE(vanto::test::Decipher(nas.strBody).empty());
    // The enciphered request carries a password in it, which the log checks at the end look for in
    // both forms, enciphered and plain.
    const std::string strData =
        vanto::test::Encipher(R"({"uid":"alice","p":"secret","k":"ACME-KEY","a":"bind"})");
    EXPECT_EQ(vanto::test::HttpGet(nPort, "/sub?v=1.0.0&t=e&data=" + strData).nStatus, 200);
    EXPECT_EQ(vanto::test::HttpGet(nPort, "/nothing").nStatus, 404);

    child.Signal(GetParam());
    // An exit code of 0 means that the program handled the signal and stopped by itself; one
    // killed by the signal's default action would have no such code. The wait must also come
    // before the log is read.
    EXPECT_EQ(child.Wait(10s), 0);

    // Each request is logged with its path and status, and the data never.
    const std::string strLog = ReadFile(m_dir.File("err.txt"));
    EXPECT_NE(strLog.find("GET /nas 200"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("GET /sub 200"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("GET /nothing 404"), std::string::npos) << strLog;
    // The first 16 characters are enough to find the data even if the log had cut it short.
    EXPECT_EQ(strLog.find(strData.substr(0, 16)), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("secret"), std::string::npos) << strLog;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceProgramTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return info.param == SIGTERM ? "Sigterm" : "Sigint";
                         });

TEST(ServiceProgramRefusalTest, BadStartsExitWithTwoAndOneClearMessage) {
    vanto::test::CTempDir dir;
    Json::Value shortKey = vanto::test::DefaultServiceConfig();
    shortKey["service_key"] = "short";
    WriteFile(dir.File("good.json"), ConfigText(vanto::test::DefaultServiceConfig()));
    WriteFile(dir.File("broken.json"), "{\"service_key\": ");
    WriteFile(dir.File("shortkey.json"), ConfigText(shortKey));
    WriteFile(dir.File("array.json"), "[]");
    WriteFile(dir.File("syntax.json"), "{\"service_key\": \"0123456789abcdef\"\n \"x\": 1}");
    ASSERT_EQ(::mkfifo(dir.File("fifo.json").c_str(), 0600), 0);
    struct tagCase {
        std::vector<std::string> arrArgs;
        const char* pszMessage;  // part of the one stderr message
    };
    const std::vector<tagCase> arrCases = {
        {{"--config", dir.File("missing.json")}, "missing.json: No such file or directory"},
        {{"--config", dir.File("broken.json")}, "broken.json: not valid JSON"},
        {{"--config", dir.File("syntax.json")},
         "syntax.json: not valid JSON at line 2, column 2: Missing ',' or '}' in object "
         "declaration\n"},
        {{"--config", dir.File("shortkey.json")},
         "shortkey.json: \"service_key\" must be exactly 16"},
        {{"--config", dir.File("array.json")}, "array.json: the config must be a JSON object"},
        {{"--config", dir.Path()}, ": is a directory"},
        // Never read for ever, never waited on: a device and a FIFO without a writer.
        {{"--config", "/dev/zero"}, "/dev/zero: is not a regular file (a FIFO or a device)"},
        {{"--config", dir.File("fifo.json")}, "fifo.json: is not a regular file (a FIFO or a"},
        {{}, "--config FILE is required"},
        {{"--config", dir.File("good.json"), "--listen", "10.0.0.5:8080"},
         "not a loopback address"},
        {{"--config", dir.File("good.json"), "--listen", "127.0.0.1"}, "not host:port"},
        {{"--config", dir.File("good.json"), "--port", "1"},
         "unknown or incomplete argument \"--port\" (see vanto-service --help)"},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszMessage);
        vanto::test::CChildProcess child(ShellArgv(c.arrArgs, dir.File("err.txt")), true);
        ASSERT_TRUE(child.Started()) << child.Error();
        EXPECT_EQ(child.Wait(10s), 2);
        EXPECT_FALSE(child.ReadLine(1s)) << "nothing on standard output";
        const std::string strErr = ReadFile(dir.File("err.txt"));
        EXPECT_NE(strErr.find(c.pszMessage), std::string::npos) << strErr;
        EXPECT_EQ(strErr.rfind("vanto-service: ", 0), 0u) << strErr;
        EXPECT_EQ(std::count(strErr.begin(), strErr.end(), '\n'), 1) << "one line: " << strErr;
    }
}

// The config holds the service key: one that others can read is said, with the fix; at mode
// 600 nothing is said.
TEST(ServiceProgramRefusalTest, AConfigOthersCanReadIsWarnedOf) {
    vanto::test::CTempDir dir;
    const std::string strConfig = dir.File("config.json");
    WriteFile(strConfig, ConfigText(vanto::test::DefaultServiceConfig()));
    struct tagCase {
        mode_t nMode;
        const char* pszSaid;  // nullptr: no warning
    };
    // The file is written once and just its mode changes, so a difference in the output comes from
    // the mode alone. The group-only case has a wording of its own.
    for (const tagCase& c :
         {tagCase{0644, "can be read by group and others (mode 0644)"},
          tagCase{0640, "can be read by its group (mode 0640)"}, tagCase{0600, nullptr}}) {
        // The trace prints the mode in decimal, so 0644 shows up as 420.
        SCOPED_TRACE(c.nMode);
        ASSERT_EQ(::chmod(strConfig.c_str(), c.nMode), 0);
        vanto::test::CChildProcess child(
            ShellArgv({"--config", strConfig, "--listen", "127.0.0.1:0"}, dir.File("err.txt")),
            true);
        ASSERT_TRUE(child.Started());
        // The warning must not stop the start: the program still has to say that it listens, and
        // to exit with 0 when signalled.
        ASSERT_TRUE(child.ReadLine(10s)) << ReadFile(dir.File("err.txt"));
        child.Signal(SIGTERM);
        EXPECT_EQ(child.Wait(10s), 0);
        const std::string strErr = ReadFile(dir.File("err.txt"));
        if (c.pszSaid) {
            EXPECT_NE(
                strErr.find("vanto-service: warning: " + strConfig + " holds the service key and " +
                            c.pszSaid + ": chmod 600 " + strConfig),
                std::string::npos)
                << strErr;
        } else {
            EXPECT_EQ(strErr.find("warning"), std::string::npos) << strErr;
        }
    }
}

TEST(ServiceProgramRefusalTest, HelpPrintsUsage) {
    vanto::test::CTempDir dir;
    vanto::test::CChildProcess child(ShellArgv({"--help"}, dir.File("err.txt")), true);
    ASSERT_TRUE(child.Started());
    // Standard error goes to the file, so a line read here proves that the help goes to standard
    // output.
    const std::optional<std::string> line = child.ReadLine(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("Usage: vanto-service --config FILE", 0), 0u) << *line;
    EXPECT_EQ(child.Wait(10s), 0);
}

TEST(ServiceProgramRefusalTest, VersionPrintsTheProjectsVersion) {
    vanto::test::CTempDir dir;
    vanto::test::CChildProcess child(ShellArgv({"--version"}, dir.File("err.txt")), true);
    ASSERT_TRUE(child.Started());
    const std::optional<std::string> line = child.ReadLine(10s);
    ASSERT_TRUE(line);
    // The whole line is compared, so this text has to change together with the program's version.
    EXPECT_EQ(*line, "vanto-service 1.0.0");
    EXPECT_EQ(child.Wait(10s), 0);
}

// Without this refusal a second instance would start as well, and the kernel would split the
// requests between the two.
TEST(ServiceProgramRefusalTest, APortInUseIsRefused) {
    vanto::test::CTempDir dir;
    WriteFile(dir.File("good.json"), ConfigText(vanto::test::DefaultServiceConfig()));
    vanto::test::CChildProcess first(
        ShellArgv({"--config", dir.File("good.json"), "--listen", "127.0.0.1:0"},
                  dir.File("err1.txt")),
        true);
    ASSERT_TRUE(first.Started());
    const std::optional<std::string> line = first.ReadLine(10s);
    ASSERT_TRUE(line) << ReadFile(dir.File("err1.txt"));
    const int nPort = PortOf(*line, "listening on http://127.0.0.1:");
    ASSERT_GT(nPort, 0) << *line;

    // The second instance asks for the very port that the first one was given, and it starts only
    // after the first has said that it listens. Started earlier, it might win the port itself.
    vanto::test::CChildProcess second(ShellArgv({"--config", dir.File("good.json"), "--listen",
                                                 "127.0.0.1:" + std::to_string(nPort)},
                                                dir.File("err2.txt")),
                                      true);
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.Wait(10s), 2);
    EXPECT_FALSE(second.ReadLine(1s)) << "the second one said it listens";
    const std::string strErr = ReadFile(dir.File("err2.txt"));
    // The parenthesis is left open in the expected text, so the message may say more after the
    // reason.
    EXPECT_NE(
        strErr.find("cannot listen on 127.0.0.1:" + std::to_string(nPort) + " (the port is in use"),
        std::string::npos)
        << strErr;
    // The first one still answers every request.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(vanto::test::HttpGet(nPort, "/nas?v=1.0.0&t=e").nStatus, 200);
    // The first instance has to run until here, or the requests above would have nobody to answer
    // them.
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(10s), 0);
}

// An XMPP listener's port in use is an address it can't listen on, named, as the HTTP one's.
TEST(ServiceProgramRefusalTest, AnXmppPortInUseIsRefusedByName) {
    vanto::test::CTempDir dir;
    // Holds its port for as long as the object lives, so it must outlast the child's attempt to
    // listen.
    vanto::test::CSilentListener taken;
    // With a port of 0 the config would ask for any free port, and the program would start instead
    // of refusing.
    ASSERT_NE(taken.Port(), 0);
    Json::Value config = vanto::test::DefaultServiceConfig();
    const std::string strTaken = "127.0.0.1:" + std::to_string(taken.Port());
    config["xmpp_listen"].append(strTaken);
    WriteFile(dir.File("config.json"), ConfigText(config));
    // The HTTP side takes any free port, which leaves the XMPP address as the one that can clash.
    vanto::test::CChildProcess child(
        ShellArgv({"--config", dir.File("config.json"), "--listen", "127.0.0.1:0"},
                  dir.File("err.txt")),
        true);
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(10s), 2);
    const std::string strErr = ReadFile(dir.File("err.txt"));
    // The address and the reason are looked for separately, so the wording between them is free.
    EXPECT_NE(strErr.find(strTaken), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("in use"), std::string::npos) << strErr;
}

}  // namespace
