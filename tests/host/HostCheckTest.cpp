// vanto-host check against deployments of our own: a healthy one, and each thing an operator
// gets wrong (a dead directory server, a wrong key, a damaged cache file, a proxy that refuses
// the credentials, an XMPP server that isn't there). Each finding has its line, the verdict
// its exit code, and the report its stream: all of it on standard output.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProgram.h"
#include "HttpsService.h"
#include "LoopbackServers.h"
#include "ProxyServers.h"
#include "ReferenceService.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Holds what one run of the program left behind, so that the expectations can look at the exit
// code and the two streams separately.
struct tagRun {
    std::optional<int> nExit;
    std::vector<std::string> out;  // standard output
    std::string strErr;            // standard error
    // Joins both streams for failure messages and for searches that must cover everything printed.
    // The marker line shows where standard output ends and standard error begins.
    std::string Text() const {
        std::string s;
        for (const auto& line : out) s += line + "\n";
        return s + "[stderr]\n" + strErr;
    }
    // Looks in standard output alone, one line at a time: a finding printed on standard error
    // doesn't count, and a part that spans two lines is never found.
    bool Has(const std::string& strPart) const {
        for (const auto& line : out) {
            if (line.find(strPart) != std::string::npos) return true;
        }
        return false;
    }
};

// Gives each test its own service on loopback and its own settings file pointing at it, so that an
// unchanged fixture is the healthy deployment. A test then spoils one thing and calls Check().
class HostCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["xmpp_listen"] = Json::Value(Json::arrayValue);
        // Port 0 lets the system pick a free port, so the real one is known only after Start() and
        // is read back from XmppPorts().
        config["xmpp_listen"].append("127.0.0.1:0");
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        std::string strError;
        ASSERT_TRUE(m_pService->Start("127.0.0.1", 0, &strError)) << strError;
        ASSERT_FALSE(m_pService->XmppPorts().empty());
        m_strXmpp = "127.0.0.1:" + std::to_string(m_pService->XmppPorts()[0]);
        // Has to come after Start(): the directory answer carries the service's own address, port
        // included.
        ServeXmpp({m_strXmpp});
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before any run could read it.
        std::ofstream(m_settings.Dir().File("machine-id")) << "00112233445566778899aabbccddeeff\n";
        m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("machine-id");
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp has failed, so the pointer is tested before
        // it is used.
        if (m_pService) m_pService->Stop();
    }

    void ServeXmpp(const std::vector<std::string>& vecIm) {
        m_pService->SetDirectory(
            vanto::test::DirectoryAnswer(vecIm, {m_pService->BaseUrl().substr(7)}, {}));
    }

    // Runs the real program with the fixture's settings file and collects the result. It reads the
    // file as the last Apply() left it, so changes to Values() need an Apply() first. The options
    // --settings and --json stand before the command word, --user after it.
    tagRun Check(bool bJson = false, const std::string& strUser = "") {
        std::vector<std::string> args = {"--settings", m_settings.SettingsPath()};
        if (bJson) args.push_back("--json");
        args.push_back("check");
        if (!strUser.empty()) {
            args.push_back("--user");
            args.push_back(strUser);
        }
        // Standard error goes through a file in the test's own directory, which keeps it apart
        // from the report lines.
        const vanto::test::tagHostProgramRun program =
            vanto::test::RunHostProgram(args, m_settings.Dir().File("stderr.txt"));
        tagRun run;
        run.nExit = program.nExit;
        run.out = program.lines;
        for (const std::string& line : program.err) run.strErr += line + "\n";
        return run;
    }

    // Declared before the service and therefore destroyed after it: the test's directory outlives
    // the service.
    vanto::test::CTestSettings m_settings;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    std::string m_strXmpp;
};

TEST_F(HostCheckTest, AHealthyDeploymentPassesWithALinePerItem) {
    const tagRun run = Check();
    EXPECT_EQ(run.nExit, 0) << run.Text();
    const std::string strBase = m_pService->BaseUrl();
    // Each entry is a part of a line, cut off where the text varies. The bare literals are wrapped
    // in std::string because a braced list in a range-for must have a single element type.
    for (const std::string& strLine :
         {"ok    settings file " + m_settings.SettingsPath() + ": found and parsed",
          std::string("ok    ServiceKey: set, 16 ASCII characters (not shown)"),
          "ok    directory server " + strBase + ": answered in",  // the time varies
          std::string("deciphers under this ServiceKey: 1 im, 1 api, 0 p2p entries"),
          "ok    user cache file " + m_settings.UserCachePath() + ": absent",
          std::string("skip  account service /acl and /sub: not asked"),
          "ok    XMPP server " + m_strXmpp + ": reachable in ",
          "ok    verdict: a log-in would find its way: the directory server " + strBase})
        EXPECT_TRUE(run.Has(strLine)) << strLine << "\n" << run.Text();
    // The report is the story: nothing of it on standard error, and the key never shown.
    EXPECT_EQ(run.strErr, "") << run.Text();
    EXPECT_EQ(run.Text().find(vanto::test::kServiceKey), std::string::npos) << run.Text();
    // Only what a log-in sends: "/nas", and never "/acl" or "/sub" without a user.
    EXPECT_EQ(m_pService->RequestCount("/acl"), 0u);
    EXPECT_EQ(m_pService->RequestCount("/sub"), 0u);
    // The check reads the cache files and writes none.
    EXPECT_FALSE(std::filesystem::exists(m_settings.UserCachePath()));
}

// Each XMPP candidate is probed once, as a log-in probes one of several: one connection each,
// a lone candidate included.
TEST_F(HostCheckTest, EachCandidateIsProbedOnce) {
    for (const int nCandidates : {1, 3}) {
        SCOPED_TRACE(nCandidates);
        std::vector<std::unique_ptr<vanto::test::CAnsweringListener>> vecListeners;
        std::vector<std::string> vecIm;
        for (int i = 0; i < nCandidates; ++i) {
            vecListeners.push_back(std::make_unique<vanto::test::CAnsweringListener>());
            vecIm.push_back("127.0.0.1:" + std::to_string(vecListeners.back()->Port()));
        }
        ServeXmpp(vecIm);
        const tagRun run = Check();
        EXPECT_EQ(run.nExit, 0) << run.Text();
        for (int i = 0; i < nCandidates; ++i) {
            EXPECT_TRUE(run.Has("ok    XMPP server " + vecIm[static_cast<std::size_t>(i)] +
                                ": reachable in "))
                << run.Text();
            // The kernel made the connection before the listener's accept counts it.
            const vanto::test::CAnsweringListener& listener =
                *vecListeners[static_cast<std::size_t>(i)];
            for (int nWait = 0; nWait < 400 && listener.Accepted() < 1; ++nWait)
                std::this_thread::sleep_for(5ms);
            EXPECT_EQ(listener.Accepted(), 1) << run.Text();
        }
    }
}

TEST_F(HostCheckTest, EachFaultHasItsLineAndTheVerdictItsExitCode) {
    const std::string strClosed =
        "http://127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort());
    const std::string strDeadXmpp = "127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort());
    const int nClosedProxy = vanto::test::FreeLoopbackPort();
    struct tagCase {
        const char* pszName;
        std::function<void()> fnSetUp;
        std::string strLine;
        int nExit;
    };
    const tagCase cases[] = {
        {"dead directory server", [&] { m_settings.Values()["NASAddr"] = strClosed; },
         "FAIL  directory server " + strClosed + ": no usable answer: connection refused", 1},
        {"wrong key", [&] { m_settings.Values()["ServiceKey"] = "NotTheServiceKey"; },
         // Under another key the padding comes out right now and then (about one answer in
         // 256), and the answer then "deciphers, but not into a JSON object".
         "FAIL  directory server " + m_pService->BaseUrl() +
             ": no usable answer: its answer was refused: it ",
         1},
        {"damaged installed cache file",
         [&] {
             std::filesystem::create_directories(m_settings.AppDir() + "Data");
             std::ofstream(m_settings.InstalledCachePath()) << "not-a-cipher-text!";
         },
         "FAIL  installed cache file " + m_settings.InstalledCachePath() +
             ": refused: it is not cipher text under this ServiceKey",
         0},
        {"cache file of another key, and no directory server",
         [&] {
             m_settings.Values()["NASAddr"] = strClosed;
             std::ofstream(m_settings.UserCachePath()) << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
         },
         "FAIL  user cache file " + m_settings.UserCachePath() +
             ": refused: it is not cipher text under this ServiceKey",
         1},
        {"unreachable XMPP server", [&] { ServeXmpp({strDeadXmpp}); },
         "FAIL  XMPP server " + strDeadXmpp + ": not reachable", 1},
        {"one of two XMPP servers unreachable",
         [&] {
             ServeXmpp({strDeadXmpp, m_strXmpp});
         },
         "FAIL  XMPP server " + strDeadXmpp + ": not reachable", 0},
        {"a proxy that isn't there",
         [&] {
             Json::Value setting(Json::objectValue);
             setting["type"] = 1;
             setting["host"] = "127.0.0.1";
             setting["port"] = nClosedProxy;
             m_settings.Values()["Proxy"] = setting;
         },
         "FAIL  proxy HTTP 127.0.0.1:" + std::to_string(nClosedProxy) +
             ": not reached: connection refused by the proxy",
         1},
        {"wrong key: the key is not ok beside that",
         [&] { m_settings.Values()["ServiceKey"] = "NotTheServiceKey"; },
         "warn  ServiceKey: set, 16 ASCII characters (not shown), but nothing deciphers under it",
         1},
        {"no ServiceKey, and a cache file that can't be judged without one",
         [&] {
             m_settings.Values().removeMember("ServiceKey");
             std::ofstream(m_settings.UserCachePath()) << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
         },
         "skip  user cache file " + m_settings.UserCachePath() + ": not checked: no key", 1},
        {"a ServiceKey of the wrong form", [&] { m_settings.Values()["ServiceKey"] = "short"; },
         "FAIL  ServiceKey: set, but not a string of 16 ASCII characters (not shown)", 1},
        {"no ServiceKey", [&] { m_settings.Values().removeMember("ServiceKey"); },
         "FAIL  ServiceKey: not set", 1},
        {"missing settings file", [&] { std::filesystem::remove(m_settings.SettingsPath()); },
         "FAIL  settings file " + m_settings.SettingsPath() + ": no such settings file", 1},
    };
    const Json::Value original = m_settings.Values();
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_settings.Values() = original;
        std::error_code ec;
        std::filesystem::remove(m_settings.InstalledCachePath(), ec);
        std::filesystem::remove(m_settings.UserCachePath(), ec);
        ServeXmpp({m_strXmpp});
        std::filesystem::create_directories(m_settings.DataDir(), ec);
        c.fnSetUp();
        if (std::string(c.pszName) != "missing settings file") m_settings.Apply();
        const tagRun run = Check();
        EXPECT_EQ(run.nExit, c.nExit) << run.Text();
        EXPECT_TRUE(run.Has(c.strLine)) << c.strLine << "\n" << run.Text();
        EXPECT_TRUE(run.Has(c.nExit == 0 ? "ok    verdict: a log-in would find its way"
                                         : "FAIL  verdict: a log-in would not find its way"))
            << run.Text();
        EXPECT_EQ(run.strErr, "") << run.Text();
        // The key is "ok" only where an answer deciphered under it.
        if (run.Has("ok    ServiceKey")) {
            EXPECT_TRUE(run.Has("deciphers under this ServiceKey")) << run.Text();
        }
        m_settings.Apply();
    }
}

// The failover servers are asked too: the "api" entries of the accepted answer and of the user
// cache file, each once. A dead one is a warning: the verdict stands on the way that works.
TEST_F(HostCheckTest, FailoverServersAreAskedAndADeadOneIsAWarning) {
    const std::string strLive = m_pService->BaseUrl().substr(7);
    const std::string strDeadInAnswer =
        "127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort());
    const std::string strDeadInCache =
        "127.0.0.1:" + std::to_string(vanto::test::FreeLoopbackPort());
    m_pService->SetDirectory(
        vanto::test::DirectoryAnswer({m_strXmpp}, {strLive, strDeadInAnswer}, {}));
    Json::StreamWriterBuilder builder;
    std::filesystem::create_directories(m_settings.DataDir());
    std::ofstream(m_settings.UserCachePath()) << vanto::test::Encipher(Json::writeString(
        builder, vanto::test::DirectoryAnswer({m_strXmpp}, {strDeadInCache, strLive}, {})));
    const tagRun run = Check();
    EXPECT_EQ(run.nExit, 0) << run.Text();
    for (const std::string& strLine :
         {"warn  directory server http://" + strDeadInCache +
              " (failover, from the user cache file): no usable answer: connection refused",
          "warn  directory server http://" + strDeadInAnswer + " (failover, from the answer of " +
              m_pService->BaseUrl() + "): no usable answer: connection refused",
          std::string("ok    verdict: a log-in would find its way")})
        EXPECT_TRUE(run.Has(strLine)) << strLine << "\n" << run.Text();
    // The live server is the configured one: asked once, not again as a failover.
    EXPECT_EQ(m_pService->RequestCount("/nas"), 1u) << run.Text();
    EXPECT_FALSE(run.Has("FAIL")) << run.Text();
}

// Under TlsOnly the check asks as a log-in would: the plain configured server is not asked and
// says why, the cache file's host and port are asked over https:// (a certificate of the
// test's own authority, which TlsCaFile names).
TEST_F(HostCheckTest, UnderTlsOnlyAPlainServerIsNotAskedAndACachedOneIsAskedOverTls) {
    vanto::test::CTestCertificates pki;
    ASSERT_TRUE(pki.MakeCa("operator")) << pki.Error();
    vanto::service::CReferenceService tls(vanto::test::DefaultServiceConfig());
    std::string strError;
    ASSERT_TRUE(vanto::test::StartOverHttps(tls, pki, "operator", &strError)) << strError;
    const std::string strCached = "127.0.0.1:" + std::to_string(tls.Port());
    tls.SetDirectory(vanto::test::DirectoryAnswer({m_strXmpp}, {strCached}, {}));
    Json::StreamWriterBuilder builder;
    std::filesystem::create_directories(m_settings.DataDir());
    std::ofstream(m_settings.UserCachePath()) << vanto::test::Encipher(
        Json::writeString(builder, vanto::test::DirectoryAnswer({m_strXmpp}, {strCached}, {})));
    m_settings.Values()["TlsOnly"] = true;
    m_settings.Values()["TlsCaFile"] = pki.CaFile("operator");
    m_settings.Apply();
    const std::string strPlain = m_pService->BaseUrl();
    const tagRun run = Check();
    for (const std::string& strLine :
         {std::string("ok    TlsOnly: true (https:// for cache entries and the built-in servers"),
          "warn  " + m_settings.SettingsPath() + ": the NASAddr entry \"" + strPlain +
              "\" is not asked while TlsOnly is true",
          "FAIL  directory server " + strPlain +
              ": not asked: TlsOnly is true and it is not an https:// URL",
          "ok    directory server https://" + strCached +
              " (failover, from the user cache file): answered in"})
        EXPECT_TRUE(run.Has(strLine)) << strLine << "\n" << run.Text();
    EXPECT_EQ(m_pService->RequestCount("/nas"), 0u) << run.Text();
    EXPECT_EQ(tls.RequestCount("/nas"), 1u) << run.Text();
    tls.Stop();
}

// Per server reached over https, a TLS line: verified (with the certificate's last day), or
// why not. Each server is the reference service over HTTPS with a
// certificate of an authority made for the test; only the "operator" authority is trusted.
TEST_F(HostCheckTest, EachHttpsServerHasATlsLineVerifiedOrWhyNot) {
    vanto::test::CTestCertificates pki;
    ASSERT_TRUE(pki.MakeCa("operator")) << pki.Error();
    ASSERT_TRUE(pki.MakeCa("stranger")) << pki.Error();
    struct tagCase {
        const char* pszName;
        const char* pszCa;
        const char* pszAltNames;
        std::string strLine;  // what follows "TLS of URL: "
    };
    const tagCase cases[] = {
        {"a trusted certificate", "operator", "IP:127.0.0.1",
         "TLS verified; the certificate's last day is "},
        {"another authority's", "stranger", "IP:127.0.0.1",
         "TLS not verified: the certificate is not trusted"},
        {"a certificate for another address", "operator", "IP:127.0.0.2",
         "TLS not verified: the certificate names another host"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        vanto::service::CReferenceService tls(vanto::test::DefaultServiceConfig());
        vanto::test::tagServerCertificate cert;
        ASSERT_TRUE(pki.Issue(c.pszCa, "127.0.0.1", &cert, c.pszAltNames)) << pki.Error();
        std::string strError;
        ASSERT_TRUE(tls.SetTls(cert.strCertFile, cert.strKeyFile, &strError) &&
                    tls.Start("127.0.0.1", 0, &strError))
            << strError;
        tls.SetDirectory(vanto::test::DirectoryAnswer({m_strXmpp}, {}, {}));
        const std::string strUrl = "https://127.0.0.1:" + std::to_string(tls.Port());
        m_settings.Values()["NASAddr"] = strUrl;
        m_settings.Values()["TlsCaFile"] = pki.CaFile("operator");
        m_settings.Apply();
        const tagRun run = Check();
        const std::string strHead = "TLS of " + strUrl + ": " + c.strLine;
        bool bFound = false;
        for (const std::string& strLine : run.out) {
            const std::size_t nAt = strLine.find(strHead);
            if (nAt == std::string::npos) continue;
            bFound = true;
            // "<seconds>  WORD  TEXT", the word padded to four.
            const std::string strWord = nAt >= 6 ? strLine.substr(nAt - 6, 4) : strLine;
            if (std::string(c.pszCa) != "operator" ||
                c.pszAltNames != std::string("IP:127.0.0.1")) {
                EXPECT_EQ(strWord, "FAIL") << strLine;
            } else {
                // The test's certificates last two days: the line warns.
                EXPECT_EQ(strWord, "warn") << strLine;
                EXPECT_NE(strLine.find(": renew it"), std::string::npos) << strLine;
            }
        }
        EXPECT_TRUE(bFound) << strHead << "\n" << run.Text();
        tls.Stop();
    }
}

// A proxy that refuses the credentials: reached, and said to refuse them (tinyproxy answers a
// plain request with 401, a CONNECT with 407); with the right ones the directory's answer comes
// through it.
TEST_F(HostCheckTest, AProxyThatRefusesTheCredentialsIsNamed) {
    vanto::test::CTestProxy proxy(vanto::test::CTestProxy::EKind::kTinyproxy, "proxyuser",
                                  "Right-Password-1");
    ASSERT_TRUE(proxy.Ready());
    const std::string strProxy = "127.0.0.1:" + std::to_string(proxy.Port());
    for (const char* pszPassword : {"Wrong-Password-2", "Right-Password-1"}) {
        SCOPED_TRACE(pszPassword);
        const bool bRight = std::string(pszPassword) == "Right-Password-1";
        m_settings.Values()["Proxy"] = vanto::test::ProxySetting(proxy, "proxyuser", pszPassword);
        m_settings.Apply();
        const tagRun run = Check();
        EXPECT_EQ(run.nExit, bRight ? 0 : 1) << run.Text();
        // The expected text stops at "HTTP status 40", so that it matches 401 as well as 407.
        EXPECT_TRUE(run.Has(bRight ? "ok    proxy HTTP " + strProxy +
                                         ": reached; it accepted the credentials of proxyuser"
                                   : "FAIL  proxy HTTP " + strProxy +
                                         ": reached, but it refused the credentials of "
                                         "proxyuser: HTTP status 40"))
            << run.Text();
        EXPECT_TRUE(run.Has("Proxy: HTTP " + strProxy + " as proxyuser, password set (not shown)"))
            << run.Text();
        // Text() covers both streams, so neither the wrong nor the right password may turn up
        // anywhere in the output.
        EXPECT_EQ(run.Text().find(pszPassword), std::string::npos) << run.Text();
    }
}

TEST_F(HostCheckTest, JsonGivesARecordPerItemAVerdictAndTheExit) {
    const tagRun run = Check(true);
    EXPECT_EQ(run.nExit, 0) << run.Text();
    Json::CharReaderBuilder builder;
    std::vector<std::string> kinds;
    bool bXmpp = false;
    // Every line has to be a JSON document by itself; the first one that doesn't parse ends the
    // test.
    for (const std::string& line : run.out) {
        Json::Value v;
        std::string strErrors;
        std::istringstream in(line);
        ASSERT_TRUE(Json::parseFromStream(builder, in, &v, &strErrors)) << line;
        kinds.push_back(v["kind"].asString());
        if (v["kind"] == "check" && v["item"] == "xmpp") {
            EXPECT_EQ(v["status"], "ok");
            EXPECT_EQ(v["name"], m_strXmpp);
            EXPECT_TRUE(v["ms"].isInt());
            bXmpp = true;
        }
        if (v["kind"] == "verdict") {
            EXPECT_EQ(v["ok"], true);
        }
    }
    // The expectations on the XMPP record sit inside a condition, so without this flag a report
    // lacking that record would pass unnoticed.
    EXPECT_TRUE(bXmpp) << run.Text();
    // Guards the index below: with fewer than two records, size() - 2 would wrap round to a huge
    // unsigned number. Three also demands at least one record ahead of the verdict and the exit.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds[kinds.size() - 2], "verdict");
    EXPECT_EQ(kinds.back(), "exit");
}

// A check waits for nothing past a signal: a directory server that never answers is left at
// once, and the check ends with the signal's code, unjudged.
TEST_F(HostCheckTest, ASignalEndsTheCheckAtOnce) {
    Json::Value stall(Json::objectValue);
    stall["mode"] = "stall";
    ASSERT_TRUE(m_pService->SetFault("/nas", stall));
    for (int nSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(nSignal);
        // The shell only serves to discard standard error. The program's path becomes $0 and the
        // remaining arguments "$@"; exec then replaces the shell, so the signal sent below reaches
        // vanto-host itself and the exit code is its own.
        std::vector<std::string> argv = {"sh",
                                         "-c",
                                         "exec \"$0\" \"$@\" 2>/dev/null",
                                         std::string(VANTO_BIN_DIR) + "/vanto-host",
                                         "--settings",
                                         m_settings.SettingsPath(),
                                         "check"};
        vanto::test::CChildProcess child(argv, true);
        ASSERT_TRUE(child.Started());
        // Once the request has arrived, the check is known to be waiting for the answer. A signal
        // sent earlier could hit the program while it is still starting.
        ASSERT_TRUE(m_pService->WaitForRequests("/nas", 1, 10s));
        const auto tSignal = std::chrono::steady_clock::now();
        child.Signal(nSignal);
        std::string strOut;
        while (auto line = child.ReadLine(2s)) strOut += *line + "\n";
        // The codes follow the shell's custom of 128 plus the signal number: SIGINT is 2, which
        // gives 130, and SIGTERM is 15, which gives 143.
        EXPECT_EQ(child.Wait(10s), nSignal == SIGINT ? 130 : 143) << strOut;
        EXPECT_LT(std::chrono::steady_clock::now() - tSignal, 5s) << strOut;
        EXPECT_NE(strOut.find(nSignal == SIGINT ? "interrupted (SIGINT)" : "terminated (SIGTERM)"),
                  std::string::npos)
            << strOut;
        EXPECT_EQ(strOut.find("verdict"), std::string::npos) << strOut;
        // Forgets this round's request; otherwise the next WaitForRequests() would be satisfied by
        // it and the signal could come too early.
        m_pService->ClearRequests();
    }
    // An object without a mode takes the place of the stall.
    ASSERT_TRUE(m_pService->SetFault("/nas", Json::Value(Json::objectValue)));
}

// With --user the account service is asked as a log-in of that user asks it, once; an account
// it doesn't know fails the check, since a log-in of it would go on as nobody's. Without,
// "/acl" is never asked.
TEST_F(HostCheckTest, WithAUserTheAccountServiceIsAskedAsALogInAsksIt) {
    struct tagCase {
        const char* pszUser;
        std::string strLine;
        int nExit;
        std::string strVerdict;
    };
    const std::string strAcl = m_pService->BaseUrl() + "/acl";
    for (const tagCase& c :
         {tagCase{"alice", "ok    account service " + strAcl + " for alice: known, role 0, level 0",
                  0, "ok    verdict: a log-in would find its way"},
          tagCase{"bob",
                  "FAIL  account service " + strAcl +
                      " for bob: the service does not know the account (RetCode ",
                  1,
                  "FAIL  verdict: a log-in would not find its way: the account service does not "
                  "know the user bob"}}) {
        SCOPED_TRACE(c.pszUser);
        m_pService->ClearRequests();
        const tagRun run = Check(false, c.pszUser);
        EXPECT_EQ(run.nExit, c.nExit) << run.Text();
        EXPECT_TRUE(run.Has(c.strLine)) << c.strLine << "\n" << run.Text();
        EXPECT_TRUE(run.Has(c.strVerdict)) << c.strVerdict << "\n" << run.Text();
        EXPECT_EQ(m_pService->RequestCount("/acl"), 1u);
        EXPECT_EQ(m_pService->RequestCount("/sub"), 0u);
    }
}

// A user id that the program's code set can't hold is never sent: the account item fails
// without a request, and so does the verdict, as a log-in of that user would make none.
TEST_F(HostCheckTest, AUserIdTheCodeSetCantHoldFailsTheCheckUnsent) {
    const std::string strLocales = m_settings.Dir().File("locale");
    std::filesystem::create_directories(strLocales);
    (void)std::system(
        ("localedef -i en_US -f ISO-8859-1 " + strLocales + "/en_US.ISO-8859-1 >/dev/null 2>&1")
            .c_str());
    if (!std::filesystem::exists(strLocales + "/en_US.ISO-8859-1"))
        GTEST_SKIP() << "no ISO-8859-1 locale can be made here";
    const std::string strIvan = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD";
    const vanto::test::tagHostProgramRun program = vanto::test::RunHostProgram(
        {"--settings", m_settings.SettingsPath(), "check", "--user", strIvan},
        m_settings.Dir().File("stderr.txt"),
        {"LOCPATH=" + strLocales, "LC_ALL=en_US.ISO-8859-1", "LANG=en_US.ISO-8859-1"});
    tagRun run;
    run.nExit = program.nExit;
    run.out = program.lines;
    EXPECT_EQ(run.nExit, 1) << run.Text()
                            << vanto::test::ReadFile(m_settings.Dir().File("stderr.txt"));
    for (const std::string& strLine :
         {"FAIL  account service " + m_pService->BaseUrl() + "/acl for " + strIvan +
              ": not asked: the user id can't be sent, the character \"\xD0\x98\" (U+0418) at "
              "position 0 has no form in the code set ISO-8859-1",
          "FAIL  verdict: a log-in would not find its way: the user id " + strIvan +
              " can't be sent in this code set"})
        EXPECT_TRUE(run.Has(strLine)) << strLine << "\n" << run.Text();
    EXPECT_EQ(m_pService->RequestCount("/acl"), 0u);
}

}  // namespace
