// vanto-host as a user runs it: a child process with the real plug-in, the reference service on
// loopback and, where the network module is the point, a real prosody. Checks what the
// command line contract promises: exit codes, event order, the JSON stream, the results of
// props, bind and unbind, and that no output line ever holds the password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HostProgram.h"
#include "HttpsService.h"
#include "LoopbackServers.h"
#include "ProsodyServer.h"
#include "ProxyServers.h"
#include "ReferenceService.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The same password goes into the service's account, the prosody account and VANTO_PASSWORD. Run
// and RunSplit search the output lines for it as plain text, so it has to be a string that the
// program's ordinary messages would not contain by chance.
constexpr char kPassword[] = "Host-Test-Pw-42";

// The outcome of one run. nExit stays empty when the child could not be started. An empty optional
// equals no number, so a check such as EXPECT_EQ(run.nExit, 0) then fails instead of reading a
// made-up code.
struct tagRun {
    std::optional<int> nExit;
    std::vector<std::string> lines;  // standard output and standard error, merged
    // Puts a line break after each line, the last one included, which is why the version test
    // compares against "vanto-host 1.0.0\n" and not the bare text.
    std::string Text() const {
        std::string s;
        for (const auto& line : lines) s += line + "\n";
        return s;
    }
    // Searches the joined text, so a part may lie anywhere in the output. An empty part is found
    // in any run and would prove nothing.
    bool Has(const std::string& strPart) const { return Text().find(strPart) != std::string::npos; }
};

// The JSON objects of a --json run, one per line; a line that isn't one fails the test.
std::vector<Json::Value> JsonLines(const tagRun& run) {
    std::vector<Json::Value> values;
    Json::CharReaderBuilder builder;
    // Uses EXPECT and not ASSERT: a function that returns a value can't use the fatal form, and
    // this way one run reports all of its bad lines.
    for (const std::string& line : run.lines) {
        Json::Value value;
        std::string strErrors;
        std::istringstream in(line);
        EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &strErrors) && value.isObject())
            << "not a JSON object line: " << line;
        // Pushed even when the parse failed, so that values and run.lines keep the same length and
        // order. Tests that count the records or take the last one rely on that.
        values.push_back(value);
    }
    return values;
}

// The fixture behind the tests: a reference service started anew for each test and a settings file
// that points at it. A test usually changes m_settings or sets a fault on m_pService, runs the
// program through Run or RunSplit, then checks the exit code and the output. Values() has to be
// followed by Apply() before the run.
class VantoHostTest : public ::testing::Test {
  protected:
    // The reference service's accounts and companies for these tests.
    static Json::Value ServiceConfig() {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["accounts"][0]["password"] = kPassword;
        // A copy of the first company with a key and sn of its own. The bind tests need a second
        // valid company, so that a refusal for an account already bound elsewhere (result 3) can
        // be told from an unknown key (result 2).
        Json::Value other = config["companies"][0];
        other["key"] = "OTHER-KEY";
        other["sn"] = "SN2";
        config["companies"].append(other);
        return config;
    }
    // The order matters: the service must have started before BaseUrl() goes into the settings,
    // and Apply() comes last so that it takes in the values set above it.
    void SetUp() override {
        m_pService = std::make_unique<vanto::service::CReferenceService>(ServiceConfig());
        std::string strError;
        ASSERT_TRUE(m_pService->Start("127.0.0.1", 0, &strError)) << strError;
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a child process can read it.
        std::ofstream(m_settings.Dir().File("machine-id")) << "00112233445566778899aabbccddeeff\n";
        m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("machine-id");
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Values()["XmppDomain"] = vanto::test::CProsodyServer::kDomain;
        // Allows log-ins to the suite's shared prosody, which is created without a certificate.
        // Tests about TLS set this to false, remove it, or leave it true to show that TlsOnly
        // overrules it.
        m_settings.Values()["XmppAllowPlaintext"] = true;
        m_settings.Apply();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the pointer is checked
        // before it is used.
        if (m_pService) m_pService->Stop();
    }

    // The directory's XMPP candidates.
    void ServeXmpp(const std::vector<std::string>& vecIm) {
        // Replaces the whole directory answer. vecIm becomes the XMPP candidates; the single P2P
        // entry is fixed, so the program has a P2P list to hand to the network module. Port 5222
        // needs no listener in the recorded runs, because a lone candidate is chosen without a
        // probe.
        m_pService->SetDirectory(vanto::test::DirectoryAnswer(vecIm, {}, {"127.0.0.1:3478"}));
    }

    // Runs vanto-host with the arguments, the password in VANTO_PASSWORD unless vecEnv says
    // otherwise, and its standard error merged into the lines. strRedirect: a shell redirection
    // (of standard input, say); during: called once while it runs.
    tagRun Run(const std::vector<std::string>& vecArgs,
               std::vector<std::string> vecEnv = {std::string("VANTO_PASSWORD=") + kPassword},
               const std::string& strRedirect = "", bool bNoPasswordSource = false,
               std::function<void(vanto::test::CChildProcess&)> during = nullptr) {
        // The shell gets the program's path as $0 and the arguments as "$@", so arguments with
        // spaces or quotes arrive unchanged. exec puts the program in the shell's place: Signal()
        // reaches vanto-host itself and the exit code is its own. With bNoPasswordSource the
        // program runs under setsid, whose -w waits for it and passes its exit status on.
        // strRedirect is shell text, so a path in it has to be quoted by the caller.
        std::vector<std::string> argv = {
            "sh", "-c",
            // No VANTO_PASSWORD, and a session without a terminal
            // to prompt on.
            std::string(bNoPasswordSource ? "exec env -u VANTO_PASSWORD setsid -w " : "exec ") +
                "\"$0\" \"$@\" 2>&1 " + strRedirect,
            std::string(VANTO_BIN_DIR) + "/vanto-host"};
        argv.insert(argv.end(), vecArgs.begin(), vecArgs.end());
        vanto::test::CChildProcess child(argv, true, vecEnv);
        tagRun run;
        if (!child.Started()) {
            ADD_FAILURE() << child.Error();
            return run;
        }
        // An upper bound for a program that hangs. The tests' own time limits are shorter, so a
        // slow run is reported by their checks first.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool bDuringDone = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // As long as lines arrive, the loop goes straight on to the next one. Whether the
            // child still runs is asked only after 200 ms without a line, so output written just
            // before the exit is not cut off.
            auto line = child.ReadLine(200ms);
            if (line) {
                run.lines.push_back(*line);
                continue;
            }
            if (!child.Running()) break;
            // during is called at the first pause of 200 ms in the output while the child still
            // runs, not at the start. A program that ends without such a pause never gets the
            // call, so a test that depends on it has to check that it happened.
            if (during && !bDuringDone) {
                during(child);
                bDuringDone = true;
            }
        }
        while (auto line = child.ReadLine(100ms)) run.lines.push_back(*line);
        // Waited for after the output has been drained, so a child can't be stuck writing to a
        // pipe that nobody reads.
        run.nExit = child.Wait(10s);
        // Checked here and not in the tests, so each run made through this function is covered. It
        // looks for kPassword only; tests with other secrets check those themselves.
        for (const std::string& line : run.lines)
            EXPECT_EQ(line.find(kPassword), std::string::npos) << "the password in: " << line;
        return run;
    }
    // Runs vanto-host with its two streams apart: run.lines holds standard output, strErr
    // standard error. onLine is called with each output line as it arrives.
    struct tagSplitRun : tagRun {
        // Standard error alone. The inherited lines, Text() and Has(), and therefore JsonLines()
        // too, cover standard output only.
        std::vector<std::string> err;
        // Looks at one line at a time, so the part has to lie within a single line; Has() on the
        // joined text has no such limit.
        bool ErrHas(const std::string& strPart) const {
            for (const auto& line : err) {
                if (line.find(strPart) != std::string::npos) return true;
            }
            return false;
        }
        // Both streams for a failure message, with "[stderr]" marking where standard error begins.
        std::string Both() const {
            std::string s = Text() + "[stderr]\n";
            for (const auto& line : err) s += line + "\n";
            return s;
        }
    };
    // Unlike during in Run, onLine is tied to the output and not to a pause: a test can act right
    // after a certain line, for example by sending a signal through the child it is given.
    tagSplitRun RunSplit(
        const std::vector<std::string>& vecArgs,
        std::vector<std::string> vecEnv = {std::string("VANTO_PASSWORD=") + kPassword},
        std::function<void(const std::string&, vanto::test::CChildProcess&)> onLine = nullptr) {
        vanto::test::tagHostProgramRun program = vanto::test::RunHostProgram(
            vecArgs, m_settings.Dir().File("stderr.txt"), vecEnv, onLine);
        tagSplitRun run;
        run.nExit = program.nExit;
        run.lines = std::move(program.lines);
        run.err = std::move(program.err);
        // The list holds pointers, so the two vectors are walked without being copied. The
        // password must not show up in either stream.
        for (const auto* pLines : {&run.lines, &run.err}) {
            for (const std::string& line : *pLines)
                EXPECT_EQ(line.find(kPassword), std::string::npos) << "the password in: " << line;
        }
        return run;
    }
    // Puts the general options before the command. Args({"login", "--user", "alice"}) gives
    // --settings <path> --network record --json login --user alice. "record" reports the calls to
    // the network module as output; the tests with a real prosody pass "xmpp".
    std::vector<std::string> Args(std::vector<std::string> vecCommand,
                                  const std::string& strNetwork = "record", bool bJson = true) {
        std::vector<std::string> args = {"--settings", m_settings.SettingsPath(), "--network",
                                         strNetwork};
        if (bJson) args.push_back("--json");
        args.insert(args.end(), vecCommand.begin(), vecCommand.end());
        return args;
    }

    vanto::test::CTestSettings m_settings;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
};

TEST_F(VantoHostTest, RecordedLoginEndsOnlineWithTheEventsInOrder) {
    ServeXmpp({"127.0.0.1:5222"});
    const tagRun run = Run(Args({"login", "--user", "alice", "--param", "7"}));
    ASSERT_EQ(run.nExit, 0) << run.Text();
    // The records are boiled down to short strings such as "event 108/2" or "net Reset", so the
    // whole sequence can be compared at once and a failure shows the place where it differs.
    std::vector<std::string> order;
    for (const Json::Value& v : JsonLines(run)) {
        const std::string strKind = v["kind"].asString();
        // Kinds not named in this chain, log lines for instance, add nothing to the order. More
        // log output therefore doesn't break the test, while an extra event, call or state does.
        if (strKind == "event") {
            order.push_back("event " + std::to_string(v["event"].asInt()) + "/" +
                            std::to_string(v["param"].asInt()));
        } else if (strKind == "net") {
            order.push_back("net " + v["call"].asString());
            if (v["call"] == "StartLogin") {
                EXPECT_EQ(v["user"], "alice");
                EXPECT_EQ(v["param"], 7);
                // The resource is not fixed, so only its presence is checked. The recorded call
                // must not have a password member at all, not even an empty one.
                EXPECT_FALSE(v["resource"].asString().empty());
                EXPECT_FALSE(v.isMember("password"));
            }
            if (v["call"] == "SetServerInfo") {
                EXPECT_EQ(v["host"], "127.0.0.1");
                EXPECT_EQ(v["port"], 5222);
                EXPECT_EQ(v["use_proxy"], 0);
            }
        } else if (strKind == "state") {
            order.push_back("state " + v["state"].asString());
        } else if (strKind == "prop" || strKind == "exit") {
            order.push_back(strKind);
        }
    }
    // The property document comes between the events 108/0 and 108/2, and the hand-over begins
    // only after 108/2. Disconnect belongs to the log-out that the program makes itself once the
    // state is online, so a successful login run still ends offline.
    const std::vector<std::string> expected = {
        "event 108/0",       "prop",           "event 108/2",
        "net Reset",         "net GetState",   "net SetP2PServers",
        "net SetServerInfo", "net StartLogin", "state online",
        "net Disconnect",    "state offline",  "exit"};
    EXPECT_EQ(order, expected) << run.Text();
}

TEST_F(VantoHostTest, PropsBindAndUnbindGiveTheContractsResults) {
    ServeXmpp({"127.0.0.1:5222"});
    // The table is one story told over seven runs. The account starts unbound (role 0), an unknown
    // key gives result 2, and binding to ACME-KEY gives role 2. Binding there again succeeds,
    // OTHER-KEY is refused with 3 because the account is bound, unbinding returns it to role 0,
    // and a second unbind gives 3. Moving or removing a row changes what the later ones should
    // expect.
    struct tagCase {
        std::vector<std::string> command;
        int nExit;
        int nResult;    // the result line's value; -100: no result line
        int nLastRole;  // the role of the last property document
    };
    // In order: the service keeps its bindings between the runs.
    const tagCase cases[] = {
        {{"props", "--user", "alice"}, 0, -100, 0},
        {{"bind", "--user", "alice", "--company", "NO-SUCH-KEY"}, 1, 2, 0},
        {{"bind", "--user", "alice", "--company", "ACME-KEY"}, 0, 0, 2},
        {{"bind", "--user", "alice", "--company", "ACME-KEY"}, 0, 0, 2},
        {{"bind", "--user", "alice", "--company", "OTHER-KEY"}, 1, 3, 2},
        {{"unbind", "--user", "alice", "--company", "ACME-KEY"}, 0, 0, 0},
        {{"unbind", "--user", "alice", "--company", "ACME-KEY"}, 1, 3, 0},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command.back());
        const tagRun run = Run(Args(c.command));
        EXPECT_EQ(run.nExit, c.nExit) << run.Text();
        // -100 is the table's mark for no result line, so a props run passes only if none was
        // printed. nLastRole starts at -1 so that a missing property document isn't taken for role
        // 0.
        int nResult = -100;
        int nLastRole = -1;
        // The expected count is 2 when the operation succeeded or the command is props, and 1
        // otherwise. The bind with NO-SUCH-KEY, for example, has just the document from its
        // log-in.
        int nProps = 0;
        for (const Json::Value& v : JsonLines(run)) {
            if (v["kind"] == "result") {
                nResult = v["result"].asInt();
                EXPECT_EQ(v["op"], c.command[0]);
            }
            if (v["kind"] == "prop") {
                ++nProps;
                EXPECT_EQ(v["user"], "alice");
                nLastRole = v["doc"]["role"].asInt();
            }
        }
        EXPECT_EQ(nResult, c.nResult) << run.Text();
        EXPECT_EQ(nLastRole, c.nLastRole) << run.Text();
        // One document from the log-in, one more from the operation when it fetched again.
        EXPECT_EQ(nProps, c.nResult == 0 || c.command[0] == "props" ? 2 : 1) << run.Text();
    }
    // The service's own view after the last run: the successful unbind cleared the binding and the
    // failed one after it left nothing behind.
    EXPECT_EQ(m_pService->BoundCompany("alice"), "");
}

TEST_F(VantoHostTest, NoXmppServerAnsweringIsError103) {
    // Two candidates are needed, because a single one would be chosen without a probe. Nothing
    // listens on these ports, so both are expected to fail and the program must stop before it
    // hands anything to the network module.
    const int nClosedA = vanto::test::FreeLoopbackPort();
    const int nClosedB = vanto::test::FreeLoopbackPort("127.0.0.2");
    ServeXmpp({"127.0.0.1:" + std::to_string(nClosedA), "127.0.0.2:" + std::to_string(nClosedB)});
    const tagRun run = Run(Args({"login", "--user", "alice"}, "record", false));
    EXPECT_EQ(run.nExit, 1) << run.Text();
    EXPECT_TRUE(run.Has("error 103: no XMPP server answered")) << run.Text();
    EXPECT_TRUE(run.Has("probing the XMPP servers")) << run.Text();
    EXPECT_FALSE(run.Has("StartLogin")) << run.Text();
}

TEST_F(VantoHostTest, SettingsAndUsageErrorsExitWith2AndSayWhy) {
    const std::string strBad = m_settings.Dir().File("bad.json");
    struct tagCase {
        // Rows that leave out the last value get exit code 2. The plug-in row sets 4, since a
        // plug-in that can't be loaded has an exit code of its own.
        const char* pszName;
        std::string strContent;  // written to bad.json; empty: no file
        std::vector<std::string> args;
        std::string strMessage;
        int nExit = 2;
    };
    const std::vector<std::string> login = {"login", "--user", "alice"};
    // Puts the given options in front of the login command, taking the vector by value so that
    // login itself stays unchanged for the next row.
    auto with = [&](std::vector<std::string> front) {
        front.insert(front.end(), login.begin(), login.end());
        return front;
    };
    const tagCase cases[] = {
        {"missing file", "", with({"--settings", strBad}), strBad + ": no such settings file"},
        {"not JSON", "{\"NASAddr\": ", with({"--settings", strBad}), strBad},
        {"not an object", "[1,2]", with({"--settings", strBad}), strBad},
        {"key of the wrong type", "{\"ServiceKey\": 5}", with({"--settings", strBad}),
         "ServiceKey"},
        {"XmppAllowPlaintext not a bool", "{\"XmppAllowPlaintext\": \"yes\"}",
         with({"--settings", strBad}), strBad + ": XmppAllowPlaintext must be true or false"},
        {"a directory", "", with({"--settings", m_settings.Dir().Path()}), "is a directory"},
        {"no command", "", {"--settings", m_settings.SettingsPath()}, "no command given"},
        {"plug-in that isn't there", "",
         with({"--settings", m_settings.SettingsPath(), "--plugin", strBad + ".so"}),
         "the plug-in could not be loaded: cannot load " + strBad + ".so: ", 4},
        {"JSON syntax error with its place", "{\"NASAddr\": \"x\",\n}",
         with({"--settings", strBad}),
         strBad + ": not valid JSON at line 2, column 1: Missing '}' or object member name"},
        {"MachineIdFile missing", "{\"MachineIdFile\": \"" + strBad + ".id\"}",
         with({"--settings", strBad}),
         strBad + ": MachineIdFile \"" + strBad + ".id\" names a file that does not exist"},
        {"unknown option: one line and a pointer",
         "",
         {"--settings", m_settings.SettingsPath(), "login", "--user", "alice", "--bogus"},
         "vanto-host: unknown option \"--bogus\" (see vanto-host login --help)"},
        {"password option, the program named once",
         "",
         {"login", "--password", "x"},
         "vanto-host: no password on the command line"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The error code overload keeps remove from throwing. strBad is deleted before each row,
        // so the content of an earlier row can't stand in for a file that should be missing.
        std::error_code ec;
        std::filesystem::remove(strBad, ec);
        // Rows without content leave the file missing. For the others the unnamed stream is closed
        // at the end of the statement, before the program starts.
        if (!c.strContent.empty()) std::ofstream(strBad) << c.strContent;
        const tagRun run = Run(c.args);
        EXPECT_EQ(run.nExit, c.nExit) << run.Text();
        EXPECT_TRUE(run.Has(c.strMessage)) << run.Text();
        // Catches a message that gets the program's name twice, once from where it was made and
        // once from where it was printed.
        EXPECT_FALSE(run.Has("vanto-host: vanto-host")) << run.Text();
        // rfind with position 0 asks whether the expected text starts with the prefix. Only such
        // rows, the plain usage errors, must print exactly one line.
        if (c.strMessage.rfind("vanto-host: ", 0) == 0) {
            EXPECT_EQ(run.lines.size(), 1u) << "a usage error is one line: " << run.Text();
        }
    }
}

// Every way a log-in fails says why on the console, in one line of its own.
TEST_F(VantoHostTest, EachFailureSaysWhyOnTheConsole) {
    ServeXmpp({"127.0.0.1:5222"});
    // A connect that never completes: a listener whose accept queue is full.
    vanto::test::CSilentListener full;
    // Port 0 means that the listener could not be set up. Without it the time-out row would test
    // something else.
    ASSERT_NE(full.Port(), 0);
    const std::string strBase = m_pService->BaseUrl();
    // A port that was free a moment ago and that the test does not listen on, so a connection to
    // it is refused at once instead of timing out.
    const std::string strClosed =
        "http://127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort());
    // A row breaks either the settings or the service's answer. A null fnSettings leaves the
    // settings as they are, and an empty strFault leaves /nas answering normally.
    struct tagCase {
        const char* pszName;
        std::function<void(Json::Value& settings)> fnSettings;
        std::string strFault;  // the /nas fault's mode or status; "" none
        std::string strLine;   // a console line holding this
        int nExit;
    };
    const tagCase cases[] = {
        {"refused", [&](Json::Value& v) { v["NASAddr"] = strClosed; }, "",
         "no usable answer from " + strClosed + "/nas: connection refused", 1},
        {"connect time-out",
         [&](Json::Value& v) { v["NASAddr"] = "http://127.0.0.1:" + std::to_string(full.Port()); },
         "", "/nas: no connection within the connect time-out of 5.0 s", 1},
        {"status", nullptr, "503", "no usable answer from " + strBase + "/nas: HTTP status 503", 1},
        {"empty", nullptr, "empty", "no usable answer from " + strBase + "/nas: an empty body", 1},
        // Under another key the padding comes out right now and then (about one answer in
        // 256), and the answer then "deciphers, but not into a JSON object".
        {"wrong key", [](Json::Value& v) { v["ServiceKey"] = "NotTheServiceKey"; }, "",
         "its answer was refused: it ", 1},
        {"answered but refused, then no server",
         [](Json::Value& v) { v["ServiceKey"] = "NotTheServiceKey"; }, "",
         "no directory server gave a usable answer (see above)", 1},
        {"NASAddr without scheme", [&](Json::Value& v) { v["NASAddr"] = strBase.substr(7); }, "",
         "the NASAddr entry \"" + strBase.substr(7) +
             "\" is not an http:// or https:// URL: write it as \"" + strBase + "\"",
         1},
        {"the refused URL named", [&](Json::Value& v) { v["NASAddr"] = strBase.substr(7); }, "",
         "no usable answer from " + strBase.substr(7) + "/nas: not an http:// or https:// URL", 1},
        {"NASAddr ending in /", [&](Json::Value& v) { v["NASAddr"] = strBase + "/"; }, "",
         "ends in \"/\", so its request asks for \"//nas\"", 1},
        {"URL too long",
         [&](Json::Value& v) { v["NASAddr"] = strBase + "/" + std::string(1100, 'a'); }, "",
         "was not sent: its URL is ", 1},
        {"no directory configured", [](Json::Value& v) { v.removeMember("NASAddr"); }, "",
         "no directory server is configured (no NASAddr, no DirectoryHost", 1},
        {"no service key", [](Json::Value& v) { v.removeMember("ServiceKey"); }, "",
         "no ServiceKey", 1},
    };
    // Each row starts from this copy. Otherwise a removed ServiceKey or a wrong NASAddr would stay
    // in place and decide the outcome of the rows after it.
    const Json::Value original = m_settings.Values();
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_settings.Values() = original;
        if (c.fnSettings) c.fnSettings(m_settings.Values());
        m_settings.Apply();
        // An empty object stands for no fault, so setting it also clears what the previous row
        // left on /nas.
        Json::Value fault(Json::objectValue);
        if (c.strFault == "empty") fault["mode"] = "empty";
        // "empty" is kept away from std::stoi, which throws on text that is not a number. Any
        // other non-empty value has to be an HTTP status such as "503".
        if (!c.strFault.empty() && c.strFault != "empty") fault["status"] = std::stoi(c.strFault);
        ASSERT_TRUE(m_pService->SetFault("/nas", fault));
        const auto tStart = std::chrono::steady_clock::now();
        const tagRun run =
            Run(Args({"login", "--user", "alice", "--timeout", "30"}, "record", false));
        EXPECT_EQ(run.nExit, c.nExit) << run.Text();
        EXPECT_TRUE(run.Has(c.strLine)) << run.Text();
        // The limit of 20 s lies below the --timeout of 30 s and above the connect time-out of 5
        // s. A run that stays under it ended by its own verdict.
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, 20s) << "it waited for the --timeout";
    }
    ASSERT_TRUE(m_pService->SetFault("/nas", Json::Value(Json::objectValue)));
}

TEST_F(VantoHostTest, AHandOverThatGivesUpIsToldAtOnce) {
    // One candidate is chosen without a probe; a host this long doesn't fit the hand-over.
    ServeXmpp({std::string(300, 'h') + ":5222"});
    // No --timeout is given here, so the default applies. The measured time shows that the failure
    // of the hand-over ended the run, not that limit.
    const auto tStart = std::chrono::steady_clock::now();
    const tagRun run = Run(Args({"login", "--user", "alice"}, "record", false));
    EXPECT_EQ(run.nExit, 1) << run.Text();
    EXPECT_TRUE(run.Has("the hand-over to the network module gave up after Reset and GetState"))
        << run.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, 15s) << "it waited for the --timeout";
}

TEST_F(VantoHostTest, AnAccountTheServiceRefusesIsSaid) {
    ServeXmpp({"127.0.0.1:5222"});
    const tagRun run = Run(Args({"login", "--user", "nobody"}, "record", false));
    // A refused account does not fail the log-in: the program says so, goes on with the default
    // properties and still ends with 0.
    EXPECT_EQ(run.nExit, 0) << run.Text();
    EXPECT_TRUE(run.Has("the account service refused the account (RetCode ")) << run.Text();
    EXPECT_TRUE(run.Has("the default properties are used")) << run.Text();
}

TEST_F(VantoHostTest, EachCommandHasItsOwnHelpAndEveryProgramItsVersion) {
    // These runs are given no settings file, so help and version have to be answered before any
    // settings are needed.
    for (const char* pszCommand : {"login", "props", "bind", "unbind"}) {
        SCOPED_TRACE(pszCommand);
        const tagRun run = Run({pszCommand, "--help"});
        EXPECT_EQ(run.nExit, 0);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines[0].rfind(std::string("Usage: vanto-host [OPTIONS] ") + pszCommand, 0),
                  0u)
            << run.Text();
    }
    const tagRun version = Run({"--version"});
    EXPECT_EQ(version.nExit, 0);
    // Compares the whole output, standard error included, so a single extra line fails the test.
    EXPECT_EQ(version.Text(), "vanto-host 1.0.0\n");
}

TEST_F(VantoHostTest, ThePasswordComesFromStdinTheEnvironmentOrNowhere) {
    ServeXmpp({"127.0.0.1:5222"});
    const std::string strFile = m_settings.Dir().File("password.txt");
    // The password with a line break after it. The bind below succeeds only if the program leaves
    // that break out of the password.
    std::ofstream(strFile) << kPassword << "\n";
    const auto args = Args({"bind", "--user", "alice", "--company", "ACME-KEY"}, "record", false);
    // The option goes to the very front, ahead of --settings and the command, since it is one of
    // the general options.
    auto withStdin = args;
    withStdin.insert(withStdin.begin(), "--password-stdin");

    // The password must reach the service for a bind to succeed: 0, and unbind again after.
    const tagRun fromStdin = Run(withStdin, {}, "<\"" + strFile + "\"");
    EXPECT_EQ(fromStdin.nExit, 0) << fromStdin.Text();
    EXPECT_TRUE(fromStdin.Has("bind result 0: done")) << fromStdin.Text();

    // Takes away both remaining sources: the variable is unset, and the new session has no
    // terminal to prompt on. Without the new session a test started from a terminal would sit
    // waiting for someone to type.
    const tagRun none = Run(args, {}, "", true);
    EXPECT_EQ(none.nExit, 2) << none.Text();
    EXPECT_TRUE(none.Has("no password")) << none.Text();

    // The file now holds nothing but a line break. An empty password must be told apart from
    // having no password source: both exit with 2, but with different messages.
    std::ofstream(strFile, std::ios::trunc) << "\n";
    auto emptyArgs = withStdin;
    const tagRun empty = Run(emptyArgs, {}, "<\"" + strFile + "\"");
    EXPECT_EQ(empty.nExit, 2) << empty.Text();
    EXPECT_TRUE(empty.Has("the password is empty")) << empty.Text();
}

TEST_F(VantoHostTest, StallingServiceTimesOutOrIsInterruptedCleanly) {
    // A stalled /nas keeps the log-in in its first request, so both the time-out and the signal
    // meet a request that is still open.
    Json::Value stall(Json::objectValue);
    stall["mode"] = "stall";
    ASSERT_TRUE(m_pService->SetFault("/nas", stall));

    const tagRun timedOut =
        Run(Args({"login", "--user", "alice", "--timeout", "1"}, "record", false));
    EXPECT_EQ(timedOut.nExit, 3) << timedOut.Text();
    EXPECT_TRUE(timedOut.Has("timed out")) << timedOut.Text();
    EXPECT_TRUE(timedOut.Has("the running log-in was stopped (event 108/3)")) << timedOut.Text();
    EXPECT_TRUE(timedOut.Has("shutting the plug-in down")) << timedOut.Text();

    const tagRun interrupted = Run(Args({"login", "--user", "alice"}, "record", true),
                                   {std::string("VANTO_PASSWORD=") + kPassword}, "", false,
                                   [&](vanto::test::CChildProcess& child) {
                                       // The service still counts the request of the timed-out run
                                       // above, so the second one is the request of this run. An
                                       // ASSERT inside the lambda leaves only the lambda: if the
                                       // request never comes, no signal is sent and the exit code
                                       // check fails as well.
                                       ASSERT_TRUE(m_pService->WaitForRequests("/nas", 2, 10s));
                                       child.Signal(SIGINT);
                                   });
    EXPECT_EQ(interrupted.nExit, 130) << interrupted.Text();
    const std::vector<Json::Value> lines = JsonLines(interrupted);
    // Fatal, because back() on an empty vector is undefined. The exit record has to be the last
    // line, so a reader of the stream knows that nothing follows it.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["kind"], "exit");
    EXPECT_EQ(lines.back()["code"], 130);
    EXPECT_TRUE(interrupted.Has("shutting the plug-in down")) << interrupted.Text();
}

// The property fetch's request can't be cancelled by a stop, which then waits up to 5 s: the
// wait is said, with what it waits for.
TEST_F(VantoHostTest, AStopThatWaitsSaysWhatFor) {
    ServeXmpp({"127.0.0.1:5222"});
    // Only /acl stalls. The directory still answers, so the run gets as far as the property fetch
    // before its half second is over.
    Json::Value stall(Json::objectValue);
    stall["mode"] = "stall";
    ASSERT_TRUE(m_pService->SetFault("/acl", stall));
    const tagRun run = Run(Args({"login", "--user", "alice", "--timeout", "0.5"}, "record", false));
    EXPECT_EQ(run.nExit, 3) << run.Text();
    EXPECT_TRUE(run.Has("the stop waits for the request to " + m_pService->BaseUrl() +
                        "/acl to end, at most 5 s"))
        << run.Text();
    ASSERT_TRUE(m_pService->SetFault("/acl", Json::Value(Json::objectValue)));
}

// bind runs the plug-in's own request on the program's main thread: Ctrl-C must end it at once
// (not after the 20 s request time-out); SIGTERM ends a run as promptly, with 143.
TEST_F(VantoHostTest, SignalsEndAStalledBindAtOnce) {
    ServeXmpp({"127.0.0.1:5222"});
    Json::Value stall(Json::objectValue);
    stall["mode"] = "stall";
    // Only the bind request stalls. The log-in before it runs normally, so the signal arrives
    // while the operation itself is waiting.
    ASSERT_TRUE(m_pService->SetFault("/sub", stall));
    struct tagCase {
        int nSignal;
        int nExit;
    };
    for (const tagCase& c : {tagCase{SIGINT, 130}, tagCase{SIGTERM, 143}}) {
        SCOPED_TRACE(c.nSignal);
        std::chrono::steady_clock::time_point tSignal;
        const tagRun run =
            Run(Args({"bind", "--user", "alice", "--company", "ACME-KEY"}, "record", false),
                {std::string("VANTO_PASSWORD=") + kPassword}, "", false,
                [&](vanto::test::CChildProcess& child) {
                    // Waits until the service has seen the request. A signal sent earlier would
                    // interrupt the log-in instead of the bind.
                    ASSERT_TRUE(m_pService->WaitForRequests("/sub", 1, 10s));
                    // Taken just before the signal, so the check below measures the reaction alone
                    // and not the log-in. Its 10 s lie well under the request's own time-out of 20
                    // s.
                    tSignal = std::chrono::steady_clock::now();
                    child.Signal(c.nSignal);
                });
        EXPECT_EQ(run.nExit, c.nExit) << run.Text();
        EXPECT_LT(std::chrono::steady_clock::now() - tSignal, 10s) << run.Text();
        EXPECT_TRUE(run.Has("/sub: cancelled")) << run.Text();
        // A cancelled operation still prints a result line, with -1, which differs from the
        // results 0, 2 and 3 of the answered operations.
        EXPECT_TRUE(run.Has("bind result -1")) << run.Text();
        EXPECT_FALSE(run.Has("not confirmed by event 100")) << run.Text();
        EXPECT_TRUE(run.Has("shutting the plug-in down")) << run.Text();
        // Sets the count back for the next signal. Otherwise WaitForRequests("/sub", 1) would be
        // satisfied at once by this run's request and the second signal would come too early.
        m_pService->ClearRequests();
    }
}

// Adds a real XMPP server to the base fixture. One prosody is shared by the suite's tests, while
// the reference service and the settings are still made anew for each of them, so a test may
// change the settings but should leave the shared server as it found it.
class VantoHostXmppTest : public VantoHostTest {
  protected:
    // GoogleTest calls this once before the first test of the suite. A failed start isn't reported
    // here but by the ASSERT in SetUp, which then fails each test with the server's error text.
    static void SetUpTestSuite() {
        s_pProsody = new vanto::test::CProsodyServer(
            std::vector<std::pair<std::string, std::string>>{{"alice", kPassword}});
    }
    static void TearDownTestSuite() {
        delete s_pProsody;
        s_pProsody = nullptr;
    }
    // The base SetUp has to run first: it creates the service that ServeXmpp writes to. A test
    // that wants a single candidate calls ServeXmpp again and so replaces these two.
    void SetUp() override {
        VantoHostTest::SetUp();
        ASSERT_TRUE(s_pProsody->Started()) << s_pProsody->Error();
        // A closed port first, so the probe has a race to decide.
        ServeXmpp({"127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort()),
                   "127.0.0.1:" + std::to_string(s_pProsody->Port())});
    }
    static vanto::test::CProsodyServer* s_pProsody;
};

vanto::test::CProsodyServer* VantoHostXmppTest::s_pProsody = nullptr;

TEST_F(VantoHostXmppTest, RealLoginEndsOnlineAndWrongPasswordFails) {
    const tagRun ok = Run(Args({"login", "--user", "alice"}, "xmpp", false));
    EXPECT_EQ(ok.nExit, 0) << ok.Text();
    EXPECT_TRUE(ok.Has("XMPP: logged in as alice@localhost/")) << ok.Text();
    EXPECT_TRUE(ok.Has("online: the network module reports the log-in done (event 101/4)"))
        << ok.Text();
    EXPECT_TRUE(ok.Has("offline")) << ok.Text();
    EXPECT_TRUE(ok.Has("exit 0 (done)")) << ok.Text();

    // The list given here takes the place of the default one, so the wrong password is the one set
    // for this run. Run looks for kPassword only, hence the separate check below that this one
    // isn't printed either.
    const tagRun wrong =
        Run(Args({"login", "--user", "alice"}, "xmpp", false), {"VANTO_PASSWORD=not-the-password"});
    EXPECT_EQ(wrong.nExit, 1) << wrong.Text();
    EXPECT_TRUE(wrong.Has("did not accept the log-in")) << wrong.Text();
    EXPECT_TRUE(wrong.Has("log-in failed")) << wrong.Text();
    EXPECT_FALSE(wrong.Has("not-the-password")) << wrong.Text();
}

TEST_F(VantoHostXmppTest, PlaintextIsOnlyUsedWhenTheSettingsAllowIt) {
    // The shared prosody has no certificate, so with plain text forbidden there is no way left to
    // log in. The service requests still work, which puts the failure at the XMPP session.
    m_settings.Values()["XmppAllowPlaintext"] = false;
    m_settings.Apply();
    const tagRun run = Run(Args({"login", "--user", "alice"}, "xmpp", true));
    EXPECT_EQ(run.nExit, 1) << run.Text();
    bool bFailedState = false;
    // Looks at each state of the run and not just the last, because a short moment online before
    // the failure would already mean that the password had been sent in plain text.
    for (const Json::Value& v : JsonLines(run)) {
        if (v["kind"] == "state" && v["state"] == "failed") bFailedState = true;
        if (v["kind"] == "state") {
            EXPECT_NE(v["state"], "online");
        }
    }
    EXPECT_TRUE(bFailedState) << run.Text();
    EXPECT_TRUE(run.Has("TLS is not supported")) << run.Text();
}

// The whole log-in through the host's proxy: the service requests through the HTTP client and
// the XMPP session through the network module's tunnel, for both proxy kinds.
TEST_F(VantoHostXmppTest, LogsInThroughTheProxyTheSettingsName) {
    using EKind = vanto::test::CTestProxy::EKind;
    // One candidate: chosen without a probe.
    ServeXmpp({"127.0.0.1:" + std::to_string(s_pProsody->Port())});
    // The proxy is made inside the loop, so its destructor stops it before the next kind starts.
    // Both ask for a user name and password, which makes the log-in depend on the program sending
    // them.
    for (EKind eKind : {EKind::kTinyproxy, EKind::kMicrosocks}) {
        const std::string strProxyPassword = "Proxy-Secret-77";
        vanto::test::CTestProxy proxy(eKind, "proxyuser", strProxyPassword);
        SCOPED_TRACE(proxy.Name());
        ASSERT_TRUE(proxy.Ready());
        m_settings.Values()["Proxy"] =
            vanto::test::ProxySetting(proxy, "proxyuser", strProxyPassword);
        m_settings.Apply();
        const tagRun run = Run(Args({"login", "--user", "alice"}, "xmpp", false));
        EXPECT_EQ(run.nExit, 0) << run.Text();
        EXPECT_TRUE(run.Has(std::string("through the ") +
                            (eKind == EKind::kTinyproxy ? "HTTP" : "SOCKS5") +
                            " proxy 127.0.0.1:" + std::to_string(proxy.Port())))
            << run.Text();
        EXPECT_TRUE(run.Has("XMPP: logged in as alice@localhost/")) << run.Text();
        // The proxy's password is a second secret that the check in Run doesn't know about.
        EXPECT_FALSE(run.Has(strProxyPassword)) << run.Text();
    }
}

// TLS as an operator sets it up: no XmppAllowPlaintext, a server certificate from a private
// CA, and the trust store named by OpenSSL's environment variables in the program's
// environment. With the store holding that CA the log-in goes through the proxy over TLS;
// with another CA's store it fails, saying why.
TEST_F(VantoHostXmppTest, LogsInOverTlsWithTheTrustStoreItsEnvironmentNames) {
    vanto::test::CTestCertificates pki;
    vanto::test::tagServerCertificate cert;
    // The calls are chained with &&, so the first one that fails ends the chain and pki.Error() is
    // printed. The certificate is issued for localhost, the name that the program checks, although
    // it connects to 127.0.0.1.
    ASSERT_TRUE(pki.MakeCa("trusted") && pki.MakeCa("other") &&
                pki.Issue("trusted", "localhost", &cert))
        << pki.Error();
    // A server of this test's own, because the shared one has no certificate to offer.
    vanto::test::CProsodyServer prosody({{"alice", kPassword}},
                                        {{"localhost", cert.strCertFile, cert.strKeyFile}});
    ASSERT_TRUE(prosody.Started()) << prosody.Error();
    ServeXmpp({"127.0.0.1:" + std::to_string(prosody.Port())});
    vanto::test::CTestProxy proxy(vanto::test::CTestProxy::EKind::kMicrosocks, "", "");
    ASSERT_TRUE(proxy.Ready());
    m_settings.Values()["Proxy"] = vanto::test::ProxySetting(proxy);
    // Removed and not set to false, so the test covers what an operator gets without writing the
    // setting at all.
    m_settings.Values().removeMember("XmppAllowPlaintext");
    m_settings.Apply();
    // The server and the settings stay the same for both runs; only the trust store in the
    // environment differs. SSL_CERT_DIR points to an empty directory, so that OpenSSL finds no
    // authority other than the one in SSL_CERT_FILE.
    for (const char* pszCa : {"trusted", "other"}) {
        SCOPED_TRACE(pszCa);
        const bool bTrusted = std::string(pszCa) == "trusted";
        const tagRun run =
            Run(Args({"login", "--user", "alice"}, "xmpp", false),
                {std::string("VANTO_PASSWORD=") + kPassword, "SSL_CERT_FILE=" + pki.CaFile(pszCa),
                 "SSL_CERT_DIR=" + pki.EmptyDir()});
        EXPECT_EQ(run.nExit, bTrusted ? 0 : 1) << run.Text();
        EXPECT_TRUE(run.Has("through the SOCKS5 proxy 127.0.0.1:" + std::to_string(proxy.Port())))
            << run.Text();
        if (bTrusted) {
            EXPECT_TRUE(run.Has("XMPP: logged in as alice@localhost/")) << run.Text();
            EXPECT_TRUE(run.Has(" (TLS)")) << run.Text();
        } else {
            EXPECT_TRUE(
                run.Has("the server's certificate for localhost was not accepted: unable "
                        "to get local issuer certificate"))
                << run.Text();
            EXPECT_FALSE(run.Has("logged in as")) << run.Text();
        }
    }
}

// TlsOnly as an operator sets it: every way the log-in could go out in plain text is closed.
// The plain NASAddr entry is refused without a request, the cache file's host and port are
// asked over https:// (the service's certificate from the authority that TlsCaFile names), and
// XmppAllowPlaintext, still true, is overruled: the session runs over TLS, and a server that
// offers no TLS is refused.
TEST_F(VantoHostXmppTest, TlsOnlyLogsInOverTlsAndRefusesEveryPlainWay) {
    vanto::test::CTestCertificates pki;
    vanto::test::tagServerCertificate xmpp;
    ASSERT_TRUE(pki.MakeCa("operator") && pki.Issue("operator", "localhost", &xmpp)) << pki.Error();
    vanto::service::CReferenceService tls(ServiceConfig());
    std::string strError;
    ASSERT_TRUE(vanto::test::StartOverHttps(tls, pki, "operator", &strError)) << strError;
    vanto::test::CProsodyServer prosody({{"alice", kPassword}},
                                        {{"localhost", xmpp.strCertFile, xmpp.strKeyFile}});
    ASSERT_TRUE(prosody.Started()) << prosody.Error();
    const std::string strPlain = m_pService->BaseUrl();
    m_settings.Values()["NASAddr"] = strPlain;
    m_settings.Values()["TlsOnly"] = true;
    m_settings.Values()["TlsCaFile"] = pki.CaFile("operator");
    // Guards the premise of the test: if the fixture stopped allowing plain text, the runs below
    // would no longer show that TlsOnly overrules the setting.
    ASSERT_TRUE(m_settings.Values()["XmppAllowPlaintext"].asBool());
    m_settings.Apply();
    struct tagCase {
        const char* pszName;
        int nXmppPort;
        bool bLoggedIn;
    };
    // The first server has a certificate from the operator's authority; the second is the suite's
    // shared one, which has none. With the same settings the first must be accepted and the second
    // refused.
    const tagCase cases[] = {
        {"ServerWithTls", prosody.Port(), true},
        {"ServerWithoutTls", s_pProsody->Port(), false},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        tls.SetDirectory(
            vanto::test::DirectoryAnswer({"127.0.0.1:" + std::to_string(c.nXmppPort)}, {}, {}));
        // An accepted answer replaces the cache file: the entry is written anew for each run.
        vanto::test::WriteFile(m_settings.UserCachePath(),
                               vanto::test::Encipher(R"({"api":["127.0.0.1:)" +
                                                     std::to_string(tls.Port()) + R"("]})"));
        const tagRun run = Run(Args({"login", "--user", "alice"}, "xmpp", false));
        EXPECT_EQ(run.nExit, c.bLoggedIn ? 0 : 1) << run.Text();
        EXPECT_TRUE(run.Has("not asked: \"" + strPlain +
                            "\", which is not an https:// URL, and TlsOnly is true"))
            << run.Text();
        EXPECT_TRUE(run.Has("asking " + tls.BaseUrl() + "/nas")) << run.Text();
        EXPECT_TRUE(run.Has("(TLS required: TlsOnly is true, whatever XmppAllowPlaintext says)"))
            << run.Text();
        if (c.bLoggedIn) {
            EXPECT_TRUE(run.Has("XMPP: logged in as alice@localhost/")) << run.Text();
            EXPECT_TRUE(run.Has(" (TLS)")) << run.Text();
        } else {
            EXPECT_TRUE(run.Has("TLS is not supported")) << run.Text();
            EXPECT_FALSE(run.Has("logged in as")) << run.Text();
        }
        EXPECT_FALSE(run.Has("unencrypted")) << run.Text();
    }
    // The plain service must not have seen a single directory request. The other counts are one
    // for each of the two runs. /acl is asked in the refused run too, because the properties are
    // fetched before the XMPP session is tried.
    EXPECT_EQ(m_pService->RequestCount("/nas"), 0u);
    EXPECT_EQ(tls.RequestCount("/nas"), 2u);
    EXPECT_EQ(tls.RequestCount("/acl"), 2u);
    // TearDown stops m_pService only, so this service is stopped here.
    tls.Stop();
}

// Diagnostics on standard error, the story on standard output: each error line in its stream,
// so that ">/dev/null" still shows why a run failed, and "2>/dev/null" still tells the story.
TEST_F(VantoHostTest, EveryErrorLineIsOnStandardErrorAndTheStoryOnStandardOutput) {
    ServeXmpp({"127.0.0.1:5222"});
    const std::string strClosed =
        "http://127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort());
    // Never created. With ".so" added, the same path also serves as the plug-in that can't be
    // loaded.
    const std::string strMissing = m_settings.Dir().File("missing.json");
    // vecErr is checked in both directions: the text must be on standard error and must not be on
    // standard output. vecOut is only required on standard output.
    struct tagCase {
        const char* pszName;
        std::vector<std::string> args;
        std::function<void(Json::Value&)> fnSettings;
        std::vector<std::string> vecErr;  // each on some standard error line
        std::vector<std::string> vecOut;  // each on some standard output line
        int nExit;
    };
    // The first rows fail before a log-in starts, the others during it. The row with the damaged
    // cache file is the last one, because its file would otherwise be found by the rows after it.
    const tagCase cases[] = {
        {"mistyped command",
         {"logn", "--user", "alice"},
         nullptr,
         {"vanto-host: unknown command \"logn\" (did you mean login?) (see vanto-host --help)"},
         {},
         2},
        {"mistyped option",
         {"login", "--user", "alice", "--jsn"},
         nullptr,
         {"unknown option \"--jsn\" (did you mean --json?) (see vanto-host login --help)"},
         {},
         2},
        {"missing settings file",
         {"--settings", strMissing, "login", "--user", "alice"},
         nullptr,
         {"vanto-host: " + strMissing + ": no such settings file"},
         {"exit 2 (usage or settings error)"},
         2},
        {"plug-in that can't be loaded",
         Args({"login", "--user", "alice", "--plugin", strMissing + ".so"}, "record", false),
         nullptr,
         {"error: the plug-in could not be loaded: cannot load " + strMissing + ".so"},
         {"exit 4 (the plug-in could not be loaded)"},
         4},
        {"dead directory server",
         Args({"login", "--user", "alice"}, "record", false),
         [&](Json::Value& v) { v["NASAddr"] = strClosed; },
         {"no usable answer from " + strClosed + "/nas: connection refused",
          "error: log-in failed: no directory server answered"},
         {"asking " + strClosed + "/nas", "exit 1 (failed)"},
         1},
        {"settings warning",
         Args({"login", "--user", "alice"}, "record", false),
         [&](Json::Value& v) { v["NASAddr"] = m_pService->BaseUrl() + "/"; },
         {"warning: " + m_settings.SettingsPath() + ": the NASAddr entry \"" +
          m_pService->BaseUrl() + "/\" ends in \"/\""},
         {},
         1},
        {"a damaged cache file, named",
         Args({"login", "--user", "alice"}, "record", false),
         [&](Json::Value& v) {
             // This row also prepares a file: the function runs before Apply() and the program's
             // start, so the damaged cache is in place in time. The directory has to be dead as
             // well, since the program turns to the cache when no directory server answers.
             v["NASAddr"] = strClosed;
             std::filesystem::create_directories(m_settings.DataDir());
             std::ofstream(m_settings.UserCachePath()) << "damaged!";
         },
         {"the user cache file " + m_settings.UserCachePath() +
          " was refused: it is not cipher text under this ServiceKey"},
         {"no directory server answered, and the cache files did not help"},
         1},
    };
    const Json::Value original = m_settings.Values();
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_settings.Values() = original;
        if (c.fnSettings) c.fnSettings(m_settings.Values());
        m_settings.Apply();
        const tagSplitRun run = RunSplit(c.args);
        EXPECT_EQ(run.nExit, c.nExit) << run.Both();
        for (const std::string& strErr : c.vecErr) {
            EXPECT_TRUE(run.ErrHas(strErr)) << strErr << "\n" << run.Both();
            // Finding a line in the right stream isn't enough, because a message written to both
            // would pass the check above.
            EXPECT_FALSE(run.Has(strErr)) << "also on standard output: " << strErr;
        }
        for (const std::string& strOut : c.vecOut)
            EXPECT_TRUE(run.Has(strOut)) << strOut << "\n" << run.Both();
        // Catches errors and warnings that the row doesn't list but that still ended up on
        // standard output.
        EXPECT_FALSE(run.Has("error:")) << run.Both();
        EXPECT_FALSE(run.Has("warning:")) << run.Both();
    }
    // Puts the settings back and removes the damaged cache file, so that nothing of the last row
    // remains.
    m_settings.Values() = original;
    m_settings.Apply();
    std::filesystem::remove(m_settings.UserCachePath());
}

// --json answers every outcome as JSON on standard output, usage errors included, and a
// failure in transport carries its reason rather than the code 100.
TEST_F(VantoHostTest, JsonAnswersUsageErrorsAndGivesTheTransportReason) {
    const tagSplitRun usage = RunSplit({"--json", "logn", "--user", "alice"});
    EXPECT_EQ(usage.nExit, 2);
    // With --json a usage error moves to standard output as a record, so standard error has to
    // stay empty.
    EXPECT_TRUE(usage.err.empty()) << usage.Both();
    const std::vector<Json::Value> usageLines = JsonLines(usage);
    // Exactly two records, the error and the exit. The size is asserted because the lines below
    // index into the vector.
    ASSERT_EQ(usageLines.size(), 2u) << usage.Both();
    EXPECT_EQ(usageLines[0]["kind"], "error");
    EXPECT_NE(usageLines[0]["text"].asString().find("did you mean login?"), std::string::npos);
    EXPECT_EQ(usageLines[1]["kind"], "exit");
    EXPECT_EQ(usageLines[1]["code"], 2);

    const std::string strClosed =
        "http://127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort());
    m_settings.Values()["NASAddr"] = strClosed;
    m_settings.Apply();
    const tagSplitRun failed = RunSplit(Args({"login", "--user", "alice"}));
    EXPECT_EQ(failed.nExit, 1) << failed.Both();
    EXPECT_TRUE(failed.err.empty()) << failed.Both();
    // Without this flag a run that prints no error record at all would pass, since the checks in
    // the loop would never be reached.
    bool bError = false;
    for (const Json::Value& v : JsonLines(failed)) {
        if (v["kind"] != "error") continue;
        bError = true;
        EXPECT_FALSE(v.isMember("code")) << v;
        EXPECT_EQ(v["reason"], "connection refused") << v;
        EXPECT_EQ(v["url"], strClosed + "/nas") << v;
    }
    EXPECT_TRUE(bError) << failed.Both();
}

TEST_F(VantoHostTest, DashHIsHelpEverywhere) {
    // Covers the program alone, a command that logs in, and check. The comparison stops after
    // "[OPTIONS]", so the general help and a command's help both match it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"login", "-h"}, {"check", "-h"}}) {
        SCOPED_TRACE(args.size());
        const tagSplitRun run = RunSplit(args);
        EXPECT_EQ(run.nExit, 0) << run.Both();
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines[0].rfind("Usage: vanto-host [OPTIONS]", 0), 0u) << run.Both();
        EXPECT_TRUE(run.err.empty()) << run.Both();
    }
}

// Entries that come from outside reach the terminal escaped: no control character of a
// directory answer or a cache file clears the screen, retitles the window or starts a line.
TEST_F(VantoHostTest, ControlCharactersFromOutsideAreEscapedOnTheConsole) {
    // Holds one sequence for each kind of harm: ESC [2J clears the screen, ESC ]0; up to BEL sets
    // the window title, and CR LF starts a new line that looks like an error of the program
    // itself.
    const std::string strHostile =
        "\x1b[2J\x1b]0;retitled\x07\r\n  0.001s  error: FORGED LINE\x00x";
    // Goes through the bytes as unsigned char, so the bytes of UTF-8 text, 0x80 and above, don't
    // turn negative and count as below 0x20. The forged text may appear inside a line, but no line
    // may begin with it.
    auto noRawControls = [](const tagSplitRun& run) {
        for (const auto* pLines : {&run.lines, &run.err}) {
            for (const std::string& line : *pLines) {
                for (unsigned char c : line)
                    EXPECT_FALSE(c < 0x20 || c == 0x7F) << "a raw control character in: " << line;
                EXPECT_NE(line.rfind("  0.001s  error: FORGED", 0), 0u) << line;
            }
        }
    };
    // Live: the answer's "im" and "p2p" entries.
    m_pService->SetDirectory(
        vanto::test::DirectoryAnswer({"127.0.0.1:5222" + strHostile}, {}, {strHostile}));
    const tagSplitRun live = RunSplit(Args({"login", "--user", "alice"}, "record", false));
    noRawControls(live);
    EXPECT_TRUE(
        live.Has("SetP2PServers: \\e[2J\\e]0;retitled\\x07\\r\\n  0.001s  error: FORGED LINE"))
        << live.Both();

    // From the cache: the user cache file's "api" entries, asked when the directory is dead.
    Json::Value cached(Json::objectValue);
    // Writing the value as JSON escapes the control characters, so the cache file is well formed.
    // The program gets the raw characters back when it parses the file, and its output has to
    // escape them again.
    cached["api"] = Json::Value(Json::arrayValue);
    cached["api"].append("127.0.0.1:1" + strHostile);
    // The data directory may not exist yet, and opening the file would then fail without an
    // exception.
    std::filesystem::create_directories(m_settings.DataDir());
    std::ofstream(m_settings.UserCachePath(), std::ios::binary)
        << vanto::test::Encipher(Json::writeString(Json::StreamWriterBuilder(), cached));
    m_settings.Values()["NASAddr"] =
        "http://127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort());
    m_settings.Apply();
    const tagSplitRun cache = RunSplit(Args({"login", "--user", "alice"}, "record", false));
    // The only cached entry can't be turned into a URL and the directory is dead, so the log-in
    // has nobody left to ask.
    EXPECT_EQ(cache.nExit, 1) << cache.Both();
    noRawControls(cache);
    // The entry that can't become a URL is said as not asked, escaped as the rest.
    EXPECT_TRUE(cache.Has("not asked: the cache file's entry \"127.0.0.1:1\\e[2J\\e]0;retitled"))
        << cache.Both();
    // And check, which shows the cache file's servers itself.
    const tagSplitRun check = RunSplit({"--settings", m_settings.SettingsPath(), "check"});
    // check reads the same cache file, which is still in place, and prints its entries by a path
    // of its own.
    noRawControls(check);
    EXPECT_TRUE(check.Has("directory servers 127.0.0.1:1\\e[2J\\e]0;retitled\\x07"))
        << check.Both();
}

// With --json, outside text that would reorder or split what a reader shows (bidirectional
// controls, line separators, C1 controls, DEL) is escaped in every record, whatever member
// carries it: the property document and the P2P list as much as a log line. The escape keeps
// the meaning: each record parses back to the same texts.
TEST_F(VantoHostTest, OutsideTextIsEscapedInEveryJsonRecord) {
    // strText is placed in the service's answers, and strRaw holds the UTF-8 bytes that must not
    // reach the output. U+202E, for example, is encoded as E2 80 AE, and U+0085 as C2 85.
    struct tagCase {
        const char* pszName;
        std::string strText;
        std::string strRaw;  // what must not appear raw in any line
    };
    // The DEL text is written as two literals because a hex escape takes in as many hex digits as
    // follow it: "\x7Fb" would be read as the single number 7FB. In the isolate row only the
    // opening character is searched for raw; the closing one is covered by the comparison after
    // parsing.
    const tagCase cases[] = {
        {"RightToLeftOverride", "a\u202Eb", "\xE2\x80\xAE"},
        {"LeftToRightIsolate", "a\u2066b\u2069", "\xE2\x81\xA6"},
        {"LineSeparator", "a\u2028b", "\xE2\x80\xA8"},
        {"NextLine", "a\u0085b", "\xC2\x85"},
        {"Delete",
         "a\x7F"
         "b",
         "\x7F"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_pService->SetDirectory(
            vanto::test::DirectoryAnswer({"127.0.0.1:5222"}, {}, {"127.0.0.1:3478" + c.strText}));
        // A complete property answer with an extra member, note, that carries the text. RetCode 0
        // makes it a successful answer, so the document is passed on and printed.
        Json::Value acl(Json::objectValue);
        acl["RetCode"] = 0;
        acl["uid"] = "alice";
        acl["role"] = 0;
        acl["level"] = 0;
        acl["acl"] = Json::Value(Json::objectValue);
        acl["note"] = c.strText;
        Json::Value fault(Json::objectValue);
        // The answer is enciphered here, so the program accepts it like a real one and the text
        // gets past the decoding.
        fault["raw"] = vanto::test::Encipher(Json::writeString(Json::StreamWriterBuilder(), acl));
        ASSERT_TRUE(m_pService->SetFault("/acl", fault));
        const tagRun run = Run(Args({"login", "--user", "alice"}));
        EXPECT_EQ(run.nExit, 0) << run.Text();
        // Both flags must become true, because a run without a property document or a P2P list
        // would otherwise pass without having tested them.
        bool bDoc = false;
        bool bList = false;
        // Done on the raw lines, before parsing: parsing turns the escapes back into the very
        // characters that are searched for here.
        for (const std::string& line : run.lines)
            EXPECT_EQ(line.find(c.strRaw), std::string::npos) << "raw in: " << line;
        for (const Json::Value& value : JsonLines(run)) {
            if (value["kind"] == "prop") {
                bDoc = true;
                // The other half of the rule: the escape must not change the text, so the parsed
                // value equals what the service sent.
                EXPECT_EQ(value["doc"]["note"].asString(), c.strText);
            }
            if (value["kind"] == "net" && value["call"] == "SetP2PServers") {
                bList = true;
                EXPECT_EQ(value["list"][0].asString(), "127.0.0.1:3478" + c.strText);
            }
        }
        EXPECT_TRUE(bDoc) << run.Text();
        EXPECT_TRUE(bList) << run.Text();
    }
    ASSERT_TRUE(m_pService->SetFault("/acl", Json::Value(Json::objectValue)));
}

// What the programs read is read bounded and only when it is a regular file: a device that
// never ends ("/dev/zero") or a FIFO without a writer in a file's place is named with a clear
// line at once, never read for ever or waited on, for a log-in and for the check alike.
TEST_F(VantoHostTest, FilesThatAreNoRegularFilesAreRefusedAtOnce) {
    // Nothing ever opens this FIFO for writing, so a program that simply opened it for reading
    // would block.
    const std::string strFifo = m_settings.Dir().File("fifo");
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    const std::string strClosed =
        "http://127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort());
    struct tagCase {
        const char* pszName;
        // Run just before the program starts. It changes the settings or the cache path for one
        // row, and the end of the loop undoes that again.
        std::function<void()> fnSetUp;
        std::vector<std::string> vecCommand;
        std::optional<int> nExit;  // none: the check's verdict, whichever it is
        std::string strSaid;
    };
    const std::string strNotFile =
        "names something that is not a regular file (a FIFO or a device)";
    const std::string strCacheNotFile =
        "it is not a regular file (a FIFO or a device), so it is not read";
    // Returns a function that runs later, so strPath is captured by value: the parameter itself is
    // gone by then.
    auto machineId = [&](const std::string& strPath) {
        return [&, strPath] {
            m_settings.Values()["MachineIdFile"] = strPath;
            m_settings.Apply();
        };
    };
    // Puts a FIFO where the user cache file belongs. A log-in needs the dead directory as well,
    // because it falls back on the cache only when no server answers; check looks at the cache
    // file in either case.
    auto cacheFifo = [&](bool bDeadDirectory) {
        return [&, bDeadDirectory] {
            std::filesystem::create_directories(m_settings.DataDir());
            ASSERT_EQ(::mkfifo(m_settings.UserCachePath().c_str(), 0600), 0);
            if (bDeadDirectory) {
                m_settings.Values()["NASAddr"] = strClosed;
                m_settings.Apply();
            }
        };
    };
    const std::vector<std::string> login = {"login", "--user", "alice"};
    const std::vector<std::string> check = {"check"};
    const tagCase cases[] = {
        {"MachineIdFile /dev/zero, login", machineId("/dev/zero"), login, 2,
         "MachineIdFile \"/dev/zero\" " + strNotFile},
        {"MachineIdFile a FIFO, login", machineId(strFifo), login, 2,
         "MachineIdFile \"" + strFifo + "\" " + strNotFile},
        {"MachineIdFile /dev/zero, check", machineId("/dev/zero"), check, 1, strNotFile},
        {"MachineIdFile a FIFO, check", machineId(strFifo), check, 1, strNotFile},
        {"user cache file a FIFO, check", cacheFifo(false), check, std::nullopt, strCacheNotFile},
        {"user cache file a FIFO, failing login", cacheFifo(true), login, 1, strCacheNotFile},
        {"the plug-in a FIFO",
         [] {},
         {"--plugin", strFifo, "login", "--user", "alice"},
         4,
         strFifo + ": not a regular file"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        c.fnSetUp();
        // check gets the settings path alone, while the other commands go through Args, which adds
        // --network as well.
        std::vector<std::string> vecArgs = {"--settings", m_settings.SettingsPath()};
        if (c.vecCommand != check)
            vecArgs = Args(c.vecCommand, "record", false);
        else
            vecArgs.push_back("check");
        const auto start = std::chrono::steady_clock::now();
        const tagSplitRun run = RunSplit(vecArgs);
        // An empty nExit means that the verdict of check isn't fixed here, but it has to be one of
        // its regular codes, 0 or 1.
        if (c.nExit) {
            EXPECT_EQ(run.nExit, c.nExit) << run.Both();
        } else {
            EXPECT_TRUE(run.nExit == 0 || run.nExit == 1) << run.Both();
        }
        // The message may be in either stream, since check and login don't report it in the same
        // place.
        EXPECT_TRUE(run.Has(c.strSaid) || run.ErrHas(c.strSaid)) << run.Both();
        // Ended by its own verdict, not by the runner's bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << run.Both();
        ::unlink(m_settings.UserCachePath().c_str());
        // Undoes whatever the row's setup changed. The cache path is unlinked too, because mkfifo
        // fails on a path that exists and a later row would then stop in its setup.
        m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("machine-id");
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
    }
}

// A stop signal is honoured from the program's first moments: one that comes before the run
// has begun (here while the password is awaited on standard input, which gives nothing) ends
// it with the signal's exit code and, with --json, its exit record.
TEST_F(VantoHostTest, AStopSignalBeforeTheRunBeganEndsItWithItsExitRecord) {
    const std::string strFifo = m_settings.Dir().File("stdin-fifo");
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    // The exit codes are 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM is 15
    // and gives 143, SIGHUP is 1 and gives 129.
    struct tagCase {
        int nSignal;
        int nExit;
        const char* pszSaid;
    };
    const tagCase cases[] = {
        {SIGINT, 130, "interrupted (SIGINT): before the log-in began"},
        {SIGTERM, 143, "terminated (SIGTERM): before the log-in began"},
        {SIGHUP, 129, "interrupted (SIGHUP): before the log-in began"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszSaid);
        // Set by the callback, which Run calls at the first pause in the output. Here that pause
        // is the program waiting for the password. If the program ended before it, the flag stays
        // false and the test fails with the output shown.
        bool bSent = false;
        // Read and write: the FIFO opens at once and never ends, as a silent terminal would.
        const tagRun run =
            Run(Args({"login", "--user", "alice", "--password-stdin"}), {},
                "0<>\"" + strFifo + "\"", false, [&](vanto::test::CChildProcess& child) {
                    bSent = true;
                    child.Signal(c.nSignal);
                });
        ASSERT_TRUE(bSent) << run.Text();
        EXPECT_EQ(run.nExit, c.nExit) << run.Text();
        // Run merges standard error into the lines, so this also requires that nothing but JSON
        // was written there.
        const std::vector<Json::Value> records = JsonLines(run);
        ASSERT_FALSE(records.empty()) << run.Text();
        EXPECT_EQ(records.back()["kind"], "exit") << run.Text();
        EXPECT_EQ(records.back()["code"], c.nExit) << run.Text();
        EXPECT_TRUE(run.Has(c.pszSaid)) << run.Text();
        // The log-in must not start after the signal: a single directory request would show that
        // the program had gone on.
        EXPECT_FALSE(run.Has("asking http://")) << "no request after the signal: " << run.Text();
    }
}

// Ctrl-C typed at the password prompt, on a terminal of the test's own: the program ends with
// 130 and its exit record, and the terminal has its echo back.
TEST_F(VantoHostTest, CtrlCAtThePasswordPromptEndsWithItsExitRecordAndTheEchoBack) {
    // O_NOCTTY keeps the new terminal from becoming the controlling one of the test program. The
    // Ctrl-C below must reach the child alone.
    const int fdMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(fdMaster, 0);
    // The other side of the terminal can be opened only after grantpt and unlockpt, in this order.
    ASSERT_EQ(::grantpt(fdMaster), 0);
    ASSERT_EQ(::unlockpt(fdMaster), 0);
    // Copied into a string, because ptsname returns a buffer that a later call may overwrite.
    const std::string strSlave = ::ptsname(fdMaster);
    const std::string strProgram = std::string(VANTO_BIN_DIR) + "/vanto-host";
    std::vector<std::string> vecArgs = Args({"login", "--user", "alice"});
    vecArgs.insert(vecArgs.begin(), strProgram);
    // The pointers lead into the strings of vecArgs, so that vector must not change from here
    // until execv. The closing null pointer is what execv takes as the end of the list.
    std::vector<char*> argv;
    for (std::string& strArg : vecArgs) argv.push_back(strArg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child's side. It leaves through execv or _exit only, so it never returns into the test
    // framework or runs the parent's exit handlers. VANTO_PASSWORD is removed so that the program
    // has to prompt.
    if (pid == 0) {
        // A session of its own, with the terminal as its controlling one: /dev/tty is it.
        ::setsid();
        const int fdSlave = ::open(strSlave.c_str(), O_RDWR);
        // TIOCSCTTY makes the terminal the controlling one, which works only for the leader of a
        // session that has none yet, hence setsid first. 126 here and 127 after a failed execv
        // differ from the 130 that the test expects.
        if (fdSlave < 0 || ::ioctl(fdSlave, TIOCSCTTY, 0) != 0) ::_exit(126);
        for (int fd : {0, 1, 2}) ::dup2(fdSlave, fd);
        ::unsetenv("VANTO_PASSWORD");
        ::execv(strProgram.c_str(), argv.data());
        ::_exit(127);
    }
    // What the terminal shows, until it is closed or the time runs out.
    std::string strShown;
    // Reads until done() holds, the terminal closes or 20 s have passed. The text is collected in
    // strShown, so a marker that arrives split over two reads is still found.
    auto readUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fdMaster, POLLIN, 0};
            // Waits in steps of 100 ms, so that the condition and the deadline are looked at again
            // even when the terminal is silent.
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fdMaster, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the last holder of the terminal has gone
            strShown.append(buf, static_cast<std::size_t>(n));
        }
    };
    readUntil([&] { return strShown.find("Password for alice: ") != std::string::npos; });
    ASSERT_NE(strShown.find("Password for alice: "), std::string::npos) << strShown;
    // The byte 3 is what a keyboard sends for Ctrl-C. The terminal turns it into SIGINT for its
    // foreground process group, so this tests the same path as a user's key press and not just a
    // kill.
    ASSERT_EQ(::write(fdMaster, "\x03", 1), 1);
    // Keeps reading while the program shuts down, so its output is collected up to the exit record
    // and it isn't held up by a full terminal buffer.
    readUntil([&] { return strShown.find("\"kind\":\"exit\"") != std::string::npos; });
    int nStatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // With WNOHANG waitpid returns 0 as long as the child runs, so the loop can keep a deadline. A
    // child that outstays it is killed and reaped, so no process is left behind.
    while (::waitpid(pid, &nStatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &nStatus, 0);
            ADD_FAILURE() << "vanto-host did not end: " << strShown;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // A program that the signal killed has no exit code of its own. The test wants it to catch
    // SIGINT, finish its output and then exit with 130.
    EXPECT_TRUE(WIFEXITED(nStatus)) << "ended by the signal itself: " << strShown;
    EXPECT_EQ(WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1, 130) << strShown;
    EXPECT_NE(strShown.find("\"kind\":\"exit\",\"code\":130}"), std::string::npos) << strShown;
    EXPECT_NE(strShown.find("interrupted (SIGINT): before the log-in began"), std::string::npos)
        << strShown;
    // Asked through the master side, which is still open after the program has gone and shares the
    // terminal's settings. The password prompt switches ECHO off, so a set flag shows that it was
    // put back.
    termios settings{};
    ASSERT_EQ(::tcgetattr(fdMaster, &settings), 0);
    EXPECT_NE(settings.c_lflag & ECHO, 0u) << "the echo stays off";
    ::close(fdMaster);
}

// A signal at any stage of a run, the log-out included, ends it with 130 or 143 and says so,
// and the log-out and the shutdown still run to their end.
TEST_F(VantoHostTest, ASignalAtEveryStageIsHonoured) {
    // Two candidates that never complete a connection. The probe therefore neither finds a winner
    // nor fails quickly, and it is still running when the signal arrives.
    vanto::test::CSilentListener silentA;
    vanto::test::CSilentListener silentB("127.0.0.2");
    // One stage of a run. fnSetUp makes the program stop at that stage, or at least pass through
    // it, and strMarker is the text that shows it has got there.
    struct tagStage {
        const char* pszName;
        std::function<void()> fnSetUp;
        std::string strCommand;
        std::string strMarker;  // the output line after which the signal is sent
        bool bLogsOut;          // the log-out runs (the run was online)
    };
    // The stages follow the course of a run. In the first two the program isn't online yet, so no
    // log-out is expected. The bind happens while it is online, so its log-out must still run. In
    // the last one the signal arrives when the log-out has already begun and must still change the
    // exit code.
    const tagStage stages[] = {
        {"directory fetch",
         [&] {
             Json::Value stall(Json::objectValue);
             stall["mode"] = "stall";
             ASSERT_TRUE(m_pService->SetFault("/nas", stall));
         },
         "login", "asking http://", false},
        {"XMPP probe",
         [&] {
             ServeXmpp({"127.0.0.1:" + std::to_string(silentA.Port()),
                        "127.0.0.2:" + std::to_string(silentB.Port())});
         },
         "login", "probing the XMPP servers", false},
        {"operation",
         [&] {
             ServeXmpp({"127.0.0.1:5222"});
             Json::Value stall(Json::objectValue);
             stall["mode"] = "stall";
             ASSERT_TRUE(m_pService->SetFault("/sub", stall));
         },
         "bind", "binding the account", true},
        {"log-out", [&] { ServeXmpp({"127.0.0.1:5222"}); }, "login", "network module: Disconnect",
         true},
    };
    for (const tagStage& stage : stages) {
        for (int nSignal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(stage.pszName) + (nSignal == SIGINT ? " SIGINT" : " SIGTERM"));
            // Clears the faults of the stage before. A /nas that still stalled would hold up the
            // later stages before they reached their marker.
            for (const char* pszPath : {"/nas", "/sub"})
                ASSERT_TRUE(m_pService->SetFault(pszPath, Json::Value(Json::objectValue)));
            stage.fnSetUp();
            std::vector<std::string> command = {stage.strCommand, "--user", "alice"};
            if (stage.strCommand == "bind") {
                command.push_back("--company");
                command.push_back("ACME-KEY");
            }
            bool bSent = false;
            const tagSplitRun run =
                RunSplit(Args(command, "record", false),
                         {std::string("VANTO_PASSWORD=") + kPassword,
                          "VANTO_HOST_RECORD_DISCONNECT_MS=1500"},
                         [&](const std::string& line, vanto::test::CChildProcess& child) {
                             // Sends the signal once, even if the marker appears in several lines.
                             // A second signal would test something else.
                             if (bSent || line.find(stage.strMarker) == std::string::npos) return;
                             bSent = true;
                             child.Signal(nSignal);
                         });
            // If the marker never appeared, no signal was sent and the checks below would judge an
            // ordinary run.
            ASSERT_TRUE(bSent) << run.Both();
            EXPECT_EQ(run.nExit, nSignal == SIGINT ? 130 : 143) << run.Both();
            EXPECT_TRUE(run.Has(nSignal == SIGINT ? "interrupted (SIGINT): stopping"
                                                  : "terminated (SIGTERM): stopping"))
                << run.Both();
            EXPECT_TRUE(run.Has("shutting the plug-in down")) << run.Both();
            // After being online the program has to wait for the network module to report that it
            // is logged out, signal or not. For the other stages there is no session to close.
            if (stage.bLogsOut) {
                EXPECT_TRUE(run.Has("offline: the network module reports it is not logged in"))
                    << "the log-out completes: " << run.Both();
                EXPECT_FALSE(run.Has("not confirmed by event 100")) << run.Both();
            }
            EXPECT_TRUE(run.Has(std::string("exit ") + (nSignal == SIGINT ? "130" : "143")))
                << run.Both();
        }
    }
    // Clears the faults once more, for the run after which the loop had no further turn.
    for (const char* pszPath : {"/nas", "/sub"})
        ASSERT_TRUE(m_pService->SetFault(pszPath, Json::Value(Json::objectValue)));
}

}  // namespace
