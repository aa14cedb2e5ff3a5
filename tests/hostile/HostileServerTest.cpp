// The log-in against directory servers that misbehave on purpose, and on a machine that lets
// it down: a scripted raw TCP server on loopback gives every bad answer its real shape (bodies
// without end, drips, endless headers, resets, lies, redirects, hostile cipher and JSON texts),
// and the data directory, the cache file, the settings file and the proxy fail under it.
//
// For every case the log-in must end within the client's time-outs with the error the
// directory lookup records for that kind of failure (transport: 100 and no error event;
// empty or undecipherable: 102; not 2xx: 105), the memory must stay bounded, and the user
// cache file must keep the last answer that was accepted, byte for byte.
//
// Against the static plug-in core, loaded into the reference host core through Dll_Startup,
// so that the request time-out can be shortened for the one case that waits for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vanto/ILumoLogin.h>
#include <vanto/LumoFunction.h>

#include "LoopbackServers.h"
#include "ScopedEnv.h"
#include "ScriptedServer.h"
#include "TestSupport.h"
#include "core/PluginContext.h"

namespace {

using namespace std::chrono_literals;
using vanto::test::CAnsweringListener;
using vanto::test::CRefusingPort;
using vanto::test::CScriptedServer;
using vanto::test::CTempDir;
using vanto::test::CTestSettings;
using vanto::test::Encipher;
using vanto::test::HttpAnswer;
using vanto::test::RawReply;
using vanto::test::ReadFile;
using vanto::test::tagReply;
using vanto::test::WriteFile;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Longer than any case may take: a log-in that hasn't ended by then hangs.
constexpr auto kRunLimit = 60s;
// Well under the client's 20 s request time-out: a case that ends before it was ended by the
// client's own limits (body and header caps), not by running out of time.
constexpr auto kEndsEarly = 10s;
// What a client that stops at its 1 MiB body cap can have let the server write: the cap plus
// the kernel's socket buffers on both sides.
constexpr std::uint64_t kMaxBytesTaken = 16ull * 1024 * 1024;

std::size_t FilesIn(const std::string& strDir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(strDir),
                                                  std::filesystem::directory_iterator()));
}

std::string EncipherWithOtherKey(const std::string& strPlain) {
    static const unsigned char kOtherKey[] = "OtherTestKey0002";
    std::string strOut;
    LumoFunction::BlowFishEncode(strOut, reinterpret_cast<const unsigned char*>(strPlain.data()),
                                 static_cast<int>(strPlain.size()), kOtherKey, 16);
    return strOut;
}

// A "/nas" answer text listing these XMPP candidates and API servers.
std::string DirectoryText(const std::vector<std::string>& vecIm,
                          const std::vector<std::string>& vecApi = {},
                          const std::string& strP2p = "127.0.0.1:3478") {
    Json::Value root(Json::objectValue);
    root["im"] = Json::Value(Json::arrayValue);
    for (const auto& s : vecIm) root["im"].append(s);
    root["api"] = Json::Value(Json::arrayValue);
    for (const auto& s : vecApi) root["api"].append(s);
    root["p2p"] = Json::Value(Json::arrayValue);
    root["p2p"].append(strP2p);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root);
}

// A /proc/self/status value in KiB ("VmRSS", "VmHWM"); 0 when it can't be read.
std::uint64_t ProcStatusKiB(const std::string& strKey) {
    std::ifstream in("/proc/self/status");
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.rfind(strKey + ":", 0) == 0)
            return std::strtoull(strLine.c_str() + strKey.size() + 1, nullptr, 10);
    }
    return 0;
}

using vanto::test::CScopedEnv;

// Watches the log for one line without keeping any: a run may log hundreds of thousands of
// probe lines, and a capture of them all would blur what the plug-in itself holds.
class CLineWatch {
  public:
    explicit CLineWatch(std::u16string strLine)
        : m_pSeen(std::make_shared<std::atomic<bool>>(false)) {
        m_nId = LumoFunction::AddLogSink(
            [pSeen = m_pSeen, strLine = std::move(strLine)](std::u16string_view s) {
                if (s == strLine) pSeen->store(true);
            });
    }
    ~CLineWatch() { LumoFunction::RemoveLogSink(m_nId); }
    CLineWatch(const CLineWatch&) = delete;
    CLineWatch& operator=(const CLineWatch&) = delete;
    bool Seen() const { return m_pSeen->load(); }
    void Reset() { m_pSeen->store(false); }

  private:
    std::shared_ptr<std::atomic<bool>> m_pSeen;
    int m_nId = 0;
};

// The outcome of one log-in, observed from the host's side.
struct tagRun {
    bool bEnded = false;       // the worker ended, or handed the log-in over
    bool bHandedOver = false;  // StartLogin reached the network module
    int nError = 0;            // GetLoginError afterwards
    std::chrono::steady_clock::duration elapsed{};
    std::vector<std::pair<int, int>> vecEvents;  // (event, param1) posted during the run
    std::optional<int> nSrvPort;                 // the port handed to SetServerInfo

    // Error events only: 108 with a code above 100, or 109.
    std::vector<std::pair<int, int>> ErrorEvents() const {
        std::vector<std::pair<int, int>> vec;
        for (const auto& ev : vecEvents)
            if ((ev.first == 108 && ev.second > 100) || ev.first == 109) vec.push_back(ev);
        return vec;
    }
};

class HostileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Ready());
        ASSERT_GT(m_live.Port(), 0);
        m_settings.Values()["NASAddr"] = m_server.BaseUrl();
        m_settings.Apply();
        vanto::tagLoginTimings timings;
        timings.nProbeRunWaitMs = 20000;  // a bound for a run whose probes can't all start
        vanto::SetLoginTimings(timings);

        ASSERT_EQ(Dll_Startup(&m_core), 0);
        m_bStarted = true;
        void* p = nullptr;
        ASSERT_EQ(m_core.GetInterface(u"login_interface", &p), 0);
        m_pLogin = static_cast<ILumoLogin*>(p);

        // The last good answer: one candidate (chosen without a probe), no API servers, so a
        // cache stage run after a failed fetch finds nothing to ask and changes nothing.
        m_strGood = Encipher(DirectoryText({LiveEntry()}));
        m_server.SetReply("/nas", RawReply(HttpAnswer(m_strGood)));
        const tagRun seed = RunLogin();
        ASSERT_TRUE(seed.bHandedOver);
        ASSERT_EQ(ReadFile(m_settings.UserCachePath()), m_strGood);
    }

    void TearDown() override {
        if (m_bStarted) {
            EXPECT_EQ(Dll_Shutdown(), 0);
        }
        vanto::SetLoginTimings(vanto::tagLoginTimings{});
    }

    std::string LiveEntry() const { return "127.0.0.1:" + std::to_string(m_live.Port()); }
    std::string Cache() const { return ReadFile(m_settings.UserCachePath()); }

    // One log-in, to its end: the worker gave up (not busy any more), or it handed the log-in
    // over to the network module, which this ends again by Logout.
    tagRun RunLogin() {
        m_core.ClearPostedEvents();
        m_core.RecordingNetwork().ClearCalls();
        m_noServer.Reset();
        tagRun run;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
        // Busy is set on the worker itself, so not busy alone doesn't mean ended: a worker that
        // gave up has also logged the failed lookup or told the host of its error.
        const auto deadline = start + kRunLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (HandedOver() || (m_pLogin->IsBusy() == 0 && (m_noServer.Seen() || ErrorPosted()))) {
                run.bEnded = true;
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        run.elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(run.bEnded) << "the log-in did not end";
        run.bHandedOver = HandedOver();
        for (const auto& call : m_core.RecordingNetwork().Calls())
            if (call.strName == "SetServerInfo") run.nSrvPort = call.info.nSrvPort;
        char16_t szMsg[1024] = {};
        m_pLogin->GetLoginError(&run.nError, szMsg);
        for (const auto& ev : m_core.PostedEvents())
            run.vecEvents.emplace_back(ev.nEvent, ev.nParam1);
        m_pLogin->Logout();
        // The network module's "disconnected" must not reach the next log-in.
        EXPECT_TRUE(m_core.EventManager().WaitIdle(5s));
        return run;
    }

    bool ErrorPosted() const {
        for (const auto& ev : m_core.PostedEvents())
            if ((ev.nEvent == 108 && ev.nParam1 > 100) || ev.nEvent == 109) return true;
        return false;
    }

    bool HandedOver() {
        for (const auto& call : m_core.RecordingNetwork().Calls())
            if (call.strName == "StartLogin") return true;
        return false;
    }

    CTestSettings m_settings;
    CLineWatch m_noServer{u"Get nas failed. No valid server."};
    CScriptedServer m_server;
    CAnsweringListener m_live;  // the XMPP server of the good answers
    vanto::host::CReferenceHostCore m_core;
    ILumoLogin* m_pLogin = nullptr;
    bool m_bStarted = false;
    std::string m_strGood;
};

// ---- Hostile directory servers

TEST_F(HostileTest, MisbehavingDirectoryServer) {
    CAnsweringListener elsewhere;  // where a redirect points; nobody may connect to it
    const std::string strRedirect =
        "Location: http://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/nas\r\n";
    const std::string strPlain = DirectoryText({LiveEntry()});
    const std::string strOk = "HTTP/1.1 200 OK\r\nConnection: close\r\n";

    auto flood = [&](std::string strHead, std::chrono::milliseconds pause) {
        tagReply reply = RawReply(std::move(strHead));
        reply.eKind = tagReply::EKind::kFlood;
        reply.pause = pause;
        return reply;
    };
    tagReply drip = RawReply(strOk + "Content-Length: 100000\r\n\r\n");
    drip.eKind = tagReply::EKind::kDrip;
    drip.pause = 1000ms;
    tagReply headers = RawReply("HTTP/1.1 200 OK\r\n");
    headers.eKind = tagReply::EKind::kEndlessHeaders;
    tagReply reset = RawReply(strOk + "Content-Length: 5000\r\n\r\n" + m_strGood.substr(0, 40));
    reset.eKind = tagReply::EKind::kReset;

    // Candidates that fail at once (a name is never looked up), then one that answers.
    // A thread each: trimmed under the sanitizers, whose thread starts cost far more.
    std::vector<std::string> vecManyThenLive(kSanitized ? 2000 : 100000, "x");
    vecManyThenLive.push_back(LiveEntry());
    const std::vector<std::string> vecSomeUnreachable(kSanitized ? 2000 : 10000, "x");
    const std::string strMiB(1024 * 1024, 'A');
    // Three strings that together take the answer close to the body cap, and a live candidate.
    const std::string strNearCap(240 * 1024, 'B');
    const std::string strNearCapAnswer =
        Encipher(DirectoryText({strNearCap, LiveEntry()}, {strNearCap}, strNearCap));

    struct tagCase {
        const char* pszName;
        tagReply reply;
        int nError;             // 0: the log-in is handed over
        bool bBoundedBytes;     // the server writes without end: check how much the client took
        int nRequestTimeoutMs;  // 0: the client's own
        // A long probe run is bounded by the selection's wait, not by the client's time-outs.
        std::chrono::seconds limit = kEndsEarly;
    };
    const std::vector<tagCase> cases = {
        {"EndlessBodyFast", flood(strOk + "\r\n", 0ms), 100, true, 0},
        {"EndlessBodySlow", flood(strOk + "\r\n", 10ms), 100, true, 0},
        {"GigabyteDeclared", flood(strOk + "Content-Length: 1073741824\r\n\r\n", 0ms), 100, true,
         0},
        {"DripOneBytePerSecond", drip, 100, false, 1500},
        {"EndlessHeaders", headers, 100, true, 0},
        {"ResetInTheBody", reset, 100, false, 0},
        {"NotHttp", RawReply("SSH-2.0-OpenSSH_9.2p1\r\n"), 100, false, 0},
        {"RedirectElsewhere",
         RawReply("HTTP/1.1 302 Found\r\n" + strRedirect + "Content-Length: 0\r\n\r\n"), 105, false,
         0},
        {"RedirectWithAGoodBody",
         RawReply("HTTP/1.1 301 Moved Permanently\r\n" + strRedirect + "Content-Length: " +
                  std::to_string(m_strGood.size()) + "\r\nConnection: close\r\n\r\n" + m_strGood),
         105, false, 0},
        {"LengthLongerThanBody",
         RawReply(strOk + "Content-Length: " + std::to_string(m_strGood.size() + 100) + "\r\n\r\n" +
                  m_strGood),
         100, false, 0},
        {"LengthShorterThanBody", RawReply(strOk + "Content-Length: 20\r\n\r\n" + m_strGood), 102,
         false, 0},
        {"OnlyNulBytes", RawReply(HttpAnswer(std::string(4096, '\0'))), 102, false, 0},
        {"NotBase64url", RawReply(HttpAnswer("{\"im\":[\"127.0.0.1:5222\"]}+/=")), 102, false, 0},
        {"UnderAnotherKey", RawReply(HttpAnswer(EncipherWithOtherKey(strPlain))), 102, false, 0},
        {"Nested100000Arrays",
         RawReply(HttpAnswer(Encipher(std::string(100000, '[') + std::string(100000, ']')))), 102,
         false, 0},
        {"ImNested100000Objects",
         [] {
             std::string s = "{\"im\":";
             for (int i = 0; i < 100000; ++i) s += "{\"a\":";
             s += "1" + std::string(100001, '}');
             return RawReply(HttpAnswer(Encipher(s)));
         }(),
         102, false, 0},
        {"ManyUnreachableCandidates",
         RawReply(HttpAnswer(Encipher(DirectoryText(vecSomeUnreachable)))), 103, false, 0, 40s},
        {"ManyCandidatesOneLiveLast",
         RawReply(HttpAnswer(Encipher(DirectoryText(vecManyThenLive)))), 0, false, 0, 40s},
        {"MegabyteInEveryField",
         RawReply(HttpAnswer(Encipher(DirectoryText({strMiB}, {strMiB}, strMiB)))), 100, false, 0},
        {"LongStringsNearTheCap", RawReply(HttpAnswer(strNearCapAnswer)), 0, false, 0},
    };
    ASSERT_LT(strNearCapAnswer.size(), 1024u * 1024u);

    const std::uint64_t nRssBeforeKiB = ProcStatusKiB("VmRSS");
    std::string strLastGood = m_strGood;
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        vanto::tagLoginTimings timings = vanto::LoginTimings();
        timings.nHttpRequestTimeoutMs = c.nRequestTimeoutMs;
        vanto::SetLoginTimings(timings);
        m_server.SetReply("/nas", c.reply);

        const tagRun run = RunLogin();
        ASSERT_TRUE(run.bEnded);
        EXPECT_TRUE(m_server.WaitIdle(5s));
        if (c.nRequestTimeoutMs > 0) {
            // Ended by the request's time limit: not before it, and not long after.
            EXPECT_GE(run.elapsed, std::chrono::milliseconds(c.nRequestTimeoutMs - 100));
        }
        // A long probe run is bounded by the selection's wait, not by the client's time-outs.
        EXPECT_LT(run.elapsed, c.limit);
        if (c.bBoundedBytes) {
            EXPECT_FALSE(m_server.LastHitLimit());
            EXPECT_LE(m_server.LastBytesWritten(), kMaxBytesTaken);
        }

        // 103 comes after the answer was accepted: the probes found no server in it.
        const bool bAccepted = c.nError == 0 || c.nError == 103;
        EXPECT_EQ(run.bHandedOver, c.nError == 0);
        if (c.nError == 0) {
            EXPECT_EQ(run.nSrvPort, m_live.Port());
            EXPECT_TRUE(run.ErrorEvents().empty());
        } else {
            EXPECT_EQ(run.nError, c.nError);
            // A transport failure is not told to the host as an error; the others are.
            const auto expected = c.nError == 100
                                      ? std::vector<std::pair<int, int>>{}
                                      : std::vector<std::pair<int, int>>{{108, c.nError}};
            EXPECT_EQ(run.ErrorEvents(), expected);
        }
        if (bAccepted) {
            // The accepted answer is the last good one now, kept as it was sent.
            const std::string strSent =
                c.reply.strHead.substr(c.reply.strHead.find("\r\n\r\n") + 4);
            EXPECT_TRUE(Cache() == strSent);
            strLastGood = Cache();
        } else {
            EXPECT_TRUE(Cache() == strLastGood) << "the cache file lost its last good content";
        }
    }
    EXPECT_EQ(elsewhere.Accepted(), 0) << "a redirect was followed";
    EXPECT_EQ(FilesIn(m_settings.DataDir()), 1u);

    if (!kSanitized) {
        const std::uint64_t nPeakKiB = ProcStatusKiB("VmHWM");
        ASSERT_GT(nRssBeforeKiB, 0u);
        EXPECT_LT(nPeakKiB, nRssBeforeKiB + 64 * 1024)
            << "peak " << nPeakKiB << " KiB, before " << nRssBeforeKiB << " KiB";
    }
}

// ---- Faults of the machine

// A data directory that takes no new file, even for root: without write permission, and,
// for root, without the capability that overrides it (dropped for this thread and the threads
// it starts while this lives). Ok() false when the directory still takes files.
class CReadOnlyDataDir {
  public:
    explicit CReadOnlyDataDir(std::string strDir) : m_strDir(std::move(strDir)) {
        ::chmod(m_strDir.c_str(), 0500);
        if (::geteuid() == 0) m_bCapsDropped = SetDacOverride(false);
        m_bOk = !TakesFiles(m_strDir);
    }
    ~CReadOnlyDataDir() {
        if (m_bCapsDropped) SetDacOverride(true);
        ::chmod(m_strDir.c_str(), 0700);
    }
    CReadOnlyDataDir(const CReadOnlyDataDir&) = delete;
    CReadOnlyDataDir& operator=(const CReadOnlyDataDir&) = delete;
    bool Ok() const { return m_bOk; }

    static bool TakesFiles(const std::string& strDir) {
        const std::string strProbe = strDir + "/probe";
        const int fd = ::open(strProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool bWritten = ::write(fd, "x", 1) == 1;
        ::close(fd);
        ::unlink(strProbe.c_str());
        return bWritten;
    }

  private:
    // The effective set only: the permitted set keeps it, so it can be raised again.
    static bool SetDacOverride(bool bOn) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) return false;
        const std::uint32_t nBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective =
            bOn ? (data[0].effective | (data[0].permitted & nBits)) : (data[0].effective & ~nBits);
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    std::string m_strDir;
    bool m_bCapsDropped = false;
    bool m_bOk = false;
};

// A full disk, as far as this process can tell: no file may grow (RLIMIT_FSIZE 0, with
// SIGXFSZ ignored so a write fails instead of killing us). Files can still be created.
class CFullDisk {
  public:
    CFullDisk() {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (::getrlimit(RLIMIT_FSIZE, &m_old) != 0) return;
        rlimit full = m_old;
        full.rlim_cur = 0;
        m_bOk = ::setrlimit(RLIMIT_FSIZE, &full) == 0;
    }
    ~CFullDisk() {
        if (m_bOk) ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    CFullDisk(const CFullDisk&) = delete;
    CFullDisk& operator=(const CFullDisk&) = delete;
    bool Ok() const { return m_bOk; }

  private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = SIG_DFL;
    bool m_bOk = false;
};

TEST_F(HostileTest, DataDirectoryThatTakesNoWriteKeepsTheOldCache) {
    const std::string strDataDir = m_settings.DataDir().substr(0, m_settings.DataDir().size() - 1);
    // A newer answer that would replace the cache if it could.
    m_server.SetReply(
        "/nas", RawReply(HttpAnswer(Encipher(DirectoryText({LiveEntry()}, {}, "p2p.new:3478")))));
    enum class EFault { kReadOnly, kFull };
    const std::pair<const char*, EFault> cases[] = {{"ReadOnly", EFault::kReadOnly},
                                                    {"Full", EFault::kFull}};
    for (const auto& [pszName, eFault] : cases) {
        SCOPED_TRACE(pszName);
        tagRun run;
        {
            std::optional<CReadOnlyDataDir> readOnly;
            std::optional<CFullDisk> full;
            bool bOk = false;
            if (eFault == EFault::kReadOnly) {
                readOnly.emplace(strDataDir);
                bOk = readOnly->Ok();
            } else {
                full.emplace();
                bOk = full->Ok() && !CReadOnlyDataDir::TakesFiles(strDataDir);
            }
            ASSERT_TRUE(bOk) << "the data directory still takes files";
            run = RunLogin();
        }
        EXPECT_TRUE(run.bHandedOver) << "an unwritable cache must not fail the log-in";
        EXPECT_TRUE(run.ErrorEvents().empty());
        EXPECT_TRUE(Cache() == m_strGood);
        EXPECT_EQ(FilesIn(strDataDir), 1u) << "a half-written file was left behind";
    }
}

TEST_F(HostileTest, DamagedUserCacheIsPassedOver) {
    // The directory server is down: the cache stages decide. The user cache names one server
    // (which must never be asked, its entry being unreadable), the installed cache another.
    CRefusingPort down;
    CScriptedServer userCached;
    ASSERT_TRUE(userCached.Ready());
    userCached.SetReply("/nas", RawReply(HttpAnswer(m_strGood)));
    m_settings.Values()["NASAddr"] = "http://127.0.0.1:" + std::to_string(down.Port());
    m_settings.Apply();
    WriteFile(m_settings.InstalledCachePath(), Encipher(DirectoryText({}, {m_server.HostPort()})));
    const std::string strUser = Encipher(DirectoryText({}, {userCached.HostPort()}));

    const std::pair<const char*, std::string> cases[] = {
        {"CutByOneCharacter", strUser.substr(0, strUser.size() - 1)},
        {"CutInHalf", strUser.substr(0, strUser.size() / 2)},
        {"Empty", ""},
        {"NulFirst", std::string(1, '\0') + strUser},
        {"Binary", std::string("\x89\xfe\x00\x13\xff\x80garbage", 14)},
        {"StoredInTheClear", DirectoryText({}, {userCached.HostPort()})},
    };
    for (const auto& [pszName, strDamaged] : cases) {
        SCOPED_TRACE(pszName);
        WriteFile(m_settings.UserCachePath(), strDamaged);
        const int nAskedBefore = m_server.Requests("/nas");
        const tagRun run = RunLogin();
        EXPECT_TRUE(run.bHandedOver);
        EXPECT_EQ(userCached.Requests("/nas"), 0);
        EXPECT_EQ(m_server.Requests("/nas"), nAskedBefore + 1);
        // The installed cache's server answered: its answer replaces the damaged file whole.
        EXPECT_TRUE(Cache() == m_strGood);
    }
}

TEST_F(HostileTest, SettingsFileThatVanishes) {
    // Without the settings file every path falls back to its default: keep those here.
    CTempDir home;
    CScopedEnv dataHome("XDG_DATA_HOME", home.File("data"));
    CScopedEnv stateHome("XDG_STATE_HOME", home.File("state"));
    const std::string strSettings = m_settings.SettingsPath();

    struct tagCase {
        const char* pszName;
        bool bDuringFetch;  // else before the log-in starts
        int nError;
    };
    const tagCase cases[] = {
        // No directory server is known, so nobody is asked.
        {"BeforeTheLogIn", false, 100},
        // The answer arrives after the key has gone with the file: it can't be deciphered.
        {"DuringTheFetch", true, 102},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_settings.Apply();
        tagReply slow = RawReply(HttpAnswer(m_strGood));
        slow.delay = 300ms;
        m_server.SetReply("/nas", slow);
        const int nAskedBefore = m_server.Requests("/nas");
        std::thread remover;
        if (c.bDuringFetch) {
            remover = std::thread([&] {
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (m_server.Requests("/nas") == nAskedBefore &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                std::filesystem::remove(strSettings);
            });
        } else {
            std::filesystem::remove(strSettings);
            vanto::test::WaitPastFileRecheck();
        }
        const tagRun run = RunLogin();
        if (remover.joinable()) remover.join();
        EXPECT_FALSE(run.bHandedOver);
        EXPECT_EQ(run.nError, c.nError);
        EXPECT_EQ(m_server.Requests("/nas"), nAskedBefore + (c.bDuringFetch ? 1 : 0));
        EXPECT_TRUE(Cache() == m_strGood);
        EXPECT_FALSE(std::filesystem::exists(home.File("data/vanto/nas.cache")));
    }
    // Back in place, the settings serve the next log-in again.
    m_settings.Apply();
    m_server.SetReply("/nas", RawReply(HttpAnswer(m_strGood)));
    EXPECT_TRUE(RunLogin().bHandedOver);
}

TEST_F(HostileTest, ProxyThatIsDown) {
    CRefusingPort down;
    const int nConnectionsBefore = m_server.Connections();
    const std::pair<const char*, int> cases[] = {{"Http", 1}, {"Socks5", 2}};
    for (const auto& [pszName, nType] : cases) {
        SCOPED_TRACE(pszName);
        Json::Value proxy(Json::objectValue);
        proxy["type"] = nType;
        proxy["host"] = "127.0.0.1";
        proxy["port"] = down.Port();
        proxy["auth"] = 0;
        m_settings.Values()["Proxy"] = proxy;
        m_settings.Apply();
        const tagRun run = RunLogin();
        EXPECT_FALSE(run.bHandedOver);
        EXPECT_EQ(run.nError, 100);
        EXPECT_TRUE(run.ErrorEvents().empty());
        EXPECT_LT(run.elapsed, kEndsEarly);
        EXPECT_TRUE(Cache() == m_strGood);
    }
    // Nothing went around the proxy.
    EXPECT_EQ(m_server.Connections(), nConnectionsBefore);
}

TEST_F(HostileTest, LogoutWhileTheDirectoryServerNeverAnswers) {
    tagReply silent = RawReply("");
    silent.eKind = tagReply::EKind::kStall;
    tagReply silentInBody =
        RawReply("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + m_strGood.substr(0, 20));
    silentInBody.eKind = tagReply::EKind::kStall;
    const std::pair<const char*, tagReply> cases[] = {{"NoAnswerAtAll", silent},
                                                      {"SilentInTheBody", silentInBody}};
    for (const auto& [pszName, reply] : cases) {
        SCOPED_TRACE(pszName);
        m_server.SetReply("/nas", reply);
        m_core.ClearPostedEvents();
        m_core.RecordingNetwork().ClearCalls();
        const int nAskedBefore = m_server.Requests("/nas");
        ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (m_server.Requests("/nas") == nAskedBefore &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(m_server.Requests("/nas"), nAskedBefore + 1);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m_pLogin->Logout(), -1);  // never online
        // Well inside the stop's 5000 ms wait: the request ended on the cancel.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_EQ(m_pLogin->IsBusy(), 0);
        // The connection is closed, not left to the server.
        EXPECT_TRUE(m_server.WaitIdle(3s));

        std::vector<std::pair<int, int>> vecErrors;
        int nStopped = 0;
        for (const auto& ev : m_core.PostedEvents()) {
            if (ev.nEvent == 108 && ev.nParam1 == 3) ++nStopped;
            if ((ev.nEvent == 108 && ev.nParam1 > 100) || ev.nEvent == 109)
                vecErrors.emplace_back(ev.nEvent, ev.nParam1);
        }
        EXPECT_EQ(nStopped, 1);
        EXPECT_TRUE(vecErrors.empty());
        EXPECT_FALSE(HandedOver());
        EXPECT_TRUE(Cache() == m_strGood);
    }
}

}  // namespace
