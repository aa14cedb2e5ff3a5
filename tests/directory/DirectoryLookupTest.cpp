// The directory lookup through the real plug-in, loaded by the reference host core, against
// reference services on loopback: which directory servers are asked in which order, the two
// cache stages with real cache files, what each kind of failed fetch leaves for the host, and
// a fetch cancelled by Logout. Every log-in here is the worker's own road (Login), or GetNAS
// called by the host while a handed-over log-in still counts as running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "HttpsService.h"
#include "LoopbackServers.h"
#include "ReferenceService.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using vanto::service::CReferenceService;
using vanto::test::CLogCapture;
using vanto::test::CPluginHost;
using vanto::test::CTestSettings;
using vanto::test::Encipher;
using vanto::test::ReadFile;
using vanto::test::Utf8;
using vanto::test::WriteFile;

constexpr char kNoServerLine[] = "Get nas failed. No valid server.";
constexpr auto kWait = 15s;

std::string HostPort(int nPort) { return "127.0.0.1:" + std::to_string(nPort); }
std::string BaseUrl(int nPort) { return "http://" + HostPort(nPort); }

std::string JsonList(const std::vector<std::string>& vecItems) {
    std::string strList = "[";
    for (std::size_t i = 0; i < vecItems.size(); ++i)
        strList += (i ? ",\"" : "\"") + vecItems[i] + "\"";
    return strList + "]";
}

// A cache file's text: the enciphered directory data with these "api" (and "im") entries.
std::string CacheText(const std::vector<std::string>& vecApi,
                      const std::vector<std::string>& vecIm = {}) {
    return Encipher(R"({"api":)" + JsonList(vecApi) + R"(,"im":)" + JsonList(vecIm) + "}");
}

std::string EncipherWithOtherKey(const std::string& strPlain) {
    static const unsigned char kOtherKey[] = "OtherTestKey0002";
    std::string strOut;
    LumoFunction::BlowFishEncode(strOut, reinterpret_cast<const unsigned char*>(strPlain.data()),
                                 static_cast<int>(strPlain.size()), kOtherKey, 16);
    return strOut;
}

Json::Value Fault(const char* pszMember, Json::Value value) {
    Json::Value fault(Json::objectValue);
    fault[pszMember] = std::move(value);
    return fault;
}

// A service whose directory lists nothing, so a log-in that finds it ends at once after the
// lookup (no XMPP candidate), and with one probe listener for the log-ins that go further.
Json::Value ServiceConfig() {
    Json::Value config = vanto::test::DefaultServiceConfig();
    config["directory"]["im"] = Json::Value(Json::arrayValue);
    config["directory"]["api"] = Json::Value(Json::arrayValue);
    config["directory"]["p2p"] = Json::Value(Json::arrayValue);
    config["xmpp_listen"] = Json::Value(Json::arrayValue);
    config["xmpp_listen"].append("127.0.0.1:0");
    return config;
}

// A directory that one cannot create files in, not even as root: immutable where the file
// system allows it, else (not root) without write permission. Ok() false when neither holds.
class CReadOnlyDir {
  public:
    explicit CReadOnlyDir(std::string strPath) : m_strPath(std::move(strPath)) {
        m_bImmutable = SetImmutable(true);
        if (!m_bImmutable) ::chmod(m_strPath.c_str(), 0555);
        const std::string strProbe = m_strPath + "/probe";
        const int fd = ::open(strProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        m_bOk = fd < 0;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(strProbe.c_str());
        }
    }
    ~CReadOnlyDir() {
        if (m_bImmutable) SetImmutable(false);
        ::chmod(m_strPath.c_str(), 0700);
    }
    bool Ok() const { return m_bOk; }

  private:
    bool SetImmutable(bool bOn) {
        const int fd = ::open(m_strPath.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int nFlags = 0;
        bool bDone = ::ioctl(fd, FS_IOC_GETFLAGS, &nFlags) == 0;
        nFlags = bOn ? (nFlags | FS_IMMUTABLE_FL) : (nFlags & ~FS_IMMUTABLE_FL);
        bDone = bDone && ::ioctl(fd, FS_IOC_SETFLAGS, &nFlags) == 0;
        ::close(fd);
        return bDone;
    }

    std::string m_strPath;
    bool m_bImmutable = false;
    bool m_bOk = false;
};

class CLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string strError;
        ASSERT_TRUE(m_live.Start("127.0.0.1", 0, &strError)) << strError;
        ASSERT_TRUE(m_other.Start("127.0.0.1", 0, &strError)) << strError;
        m_nClosedPort = vanto::test::FreeLoopbackPort();
        ASSERT_GT(m_nClosedPort, 0);
        m_pHost = std::make_unique<CPluginHost>();
        ASSERT_TRUE(m_pHost->Loaded()) << m_pHost->Error();
    }
    void TearDown() override { m_pHost.reset(); }

    void SetSetting(const char* pszKey, std::optional<std::string> value) {
        if (value) {
            m_settings.Values()[pszKey] = *value;
        } else {
            m_settings.Values().removeMember(pszKey);
        }
        m_settings.Apply();
    }

    ILumoLogin& Login() { return *m_pHost->Login(); }

    // Starts a log-in and waits until its worker has ended. The log must have been cleared
    // before: the lookup's first line shows that this log-in's worker has begun (and set busy),
    // so not busy afterwards means it has ended.
    void RunLogin(bool bLookupSucceeds) {
        ASSERT_EQ(Login().Login(u"alice", u"secret", 0), 0);
        ASSERT_TRUE(WaitForLine([](const std::string& strLine) {
            return strLine.rfind("Go get NAS: ", 0) == 0 || strLine == kNoServerLine;
        })) << "the lookup did not begin";
        ASSERT_TRUE(m_pHost->WaitNotBusy(kWait));
        EXPECT_EQ(ServiceUrl().has_value(), bLookupSucceeds);
    }

    bool WaitForLine(const std::function<bool(const std::string&)>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& strLine : m_log.Lines()) {
                if (pred(strLine)) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    std::optional<std::string> ServiceUrl() {
        char16_t szUrl[1024] = {};
        if (Login().GetServiceUrl(szUrl) != 0) return std::nullopt;
        return Utf8(szUrl);
    }

    int ErrorCode() {
        int nCode = -1;
        char16_t szMsg[1024] = {};
        EXPECT_EQ(Login().GetLoginError(&nCode, szMsg), 0);
        return nCode;
    }

    // The base URLs fetched, in order, from the "Go get NAS" lines.
    std::vector<std::string> FetchedBases() const {
        std::vector<std::string> vecBases;
        const std::string strPrefix = "Go get NAS: ";
        for (const std::string& strLine : m_log.Lines()) {
            if (strLine.rfind(strPrefix, 0) != 0) continue;
            const std::string strUrl = strLine.substr(strPrefix.size());
            vecBases.push_back(strUrl.substr(0, strUrl.find("/nas?")));
        }
        return vecBases;
    }

    std::size_t PostedCount(int nEvent, int nParam) const {
        std::size_t n = 0;
        for (const auto& [nEv, nP1] : m_pHost->PostedPairs()) n += nEv == nEvent && nP1 == nParam;
        return n;
    }

    // Events 108 with an error code, and 109.
    std::vector<std::pair<int, int>> ErrorEvents() const {
        std::vector<std::pair<int, int>> vecErrors;
        for (const auto& pair : m_pHost->PostedPairs()) {
            if ((pair.first == 108 && pair.second > 100) || pair.first == 109)
                vecErrors.push_back(pair);
        }
        return vecErrors;
    }

    // What the worker posts after a lookup that failed with nCode: 108 with it, nothing for a
    // transport failure (100).
    static std::vector<std::pair<int, int>> ErrorEventsOfFailedLookup(int nCode) {
        if (nCode == 100) return {};
        return {{108, nCode}};
    }

    // Enciphered directory data whose two candidates never answer: a log-in that accepts it
    // waits in its probe run until it is stopped.
    static std::string SilentCandidates(const vanto::test::CSilentListener& a,
                                        const vanto::test::CSilentListener& b) {
        return Encipher(R"({"im":[")" + HostPort(a.Port()) + R"(",")" + HostPort(b.Port()) +
                        R"("],"api":[],"p2p":[]})");
    }

    // true once event 108 with 1 has come: the log-in's selection has begun.
    bool WaitForSelection() const {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (PostedCount(108, 1) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return PostedCount(108, 1) == 1;
    }

    void ResetObservations() {
        m_log.Clear();
        m_pHost->Core().ClearPostedEvents();
        m_live.ClearRequests();
        m_other.ClearRequests();
    }

    CTestSettings m_settings;  // first: the environment is set before any thread starts
    CLogCapture m_log;
    CReferenceService m_live{ServiceConfig()};
    CReferenceService m_other{ServiceConfig()};
    int m_nClosedPort = 0;
    std::unique_ptr<CPluginHost> m_pHost;
};

TEST_F(CLookupTest, NasAddrEntriesInTheirOrder) {
    struct tagCase {
        const char* pszName;
        std::string strNasAddr;
        Json::Value otherFault;
        std::vector<std::string> vecBases;
        std::string strServiceUrl;
    };
    const std::string L = BaseUrl(m_live.Port());
    const std::string O = BaseUrl(m_other.Port());
    const std::string C = BaseUrl(m_nClosedPort);
    const tagCase cases[] = {
        {"RefusedThenLive", C + "|" + L, Json::Value(), {C, L}, L},
        {"FailingThenLive", O + "|" + L, Fault("status", 503), {O, L}, L},
        {"FirstAnswers", L + "|" + O, Json::Value(), {L}, L},
        {"EmptyPiecesSkipped", "|" + C + "||" + O + "|", Json::Value(), {C, O}, O},
    };
    // Built-in servers exist but must not be asked while "NASAddr" has entries.
    SetSetting("DirectoryHost", "127.0.0.7");
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetObservations();
        ASSERT_TRUE(m_other.SetFault("/nas", c.otherFault));
        SetSetting("NASAddr", c.strNasAddr);
        RunLogin(true);
        EXPECT_EQ(FetchedBases(), c.vecBases);
        EXPECT_EQ(ServiceUrl(), c.strServiceUrl);
        EXPECT_EQ(PostedCount(108, 0), c.vecBases.size());
        EXPECT_FALSE(m_log.ContainsSubstring("127.0.0.7"));
        const auto nAnswering = std::count_if(c.vecBases.begin(), c.vecBases.end(),
                                              [&](const std::string& s) { return s != C; });
        EXPECT_EQ(m_live.RequestCount("/nas") + m_other.RequestCount("/nas"),
                  static_cast<std::size_t>(nAnswering));
    }
}

// An entry holding a NUL is refused as a transport failure, like an over-long URL: cut at
// the NUL it would be another request (to the server's "/" instead of "/nas").
TEST_F(CLookupTest, AnEntryHoldingANulIsRefusedNotCut) {
    const std::string L = BaseUrl(m_live.Port());
    const std::string O = BaseUrl(m_other.Port());
    ResetObservations();
    SetSetting("NASAddr", O + std::string("\0/x", 3) + "|" + L);
    RunLogin(true);
    EXPECT_TRUE(m_other.Requests().empty());
    EXPECT_EQ(ServiceUrl(), L);
}

TEST_F(CLookupTest, BuiltInServersPort80ThenPort8000) {
    CReferenceService port80(ServiceConfig());
    CReferenceService port8000(ServiceConfig());
    std::string strError;
    if (!port80.Start("127.0.0.7", 80, &strError) ||
        !port8000.Start("127.0.0.7", 8000, &strError)) {
        GTEST_SKIP() << "cannot listen on 127.0.0.7:80 and :8000: " << strError;
    }
    ASSERT_TRUE(port80.SetFault("/nas", Fault("status", 503)));
    SetSetting("DirectoryHost", "127.0.0.7");
    const std::optional<std::string> nasAddrs[] = {std::nullopt, "", "|"};
    for (const auto& nasAddr : nasAddrs) {
        SCOPED_TRACE("NASAddr " + nasAddr.value_or("(unset)"));
        ResetObservations();
        port80.ClearRequests();
        port8000.ClearRequests();
        SetSetting("NASAddr", nasAddr);
        RunLogin(true);
        EXPECT_EQ(FetchedBases(),
                  (std::vector<std::string>{"http://127.0.0.7:80", "http://127.0.0.7:8000"}));
        EXPECT_EQ(ServiceUrl(), "http://127.0.0.7:8000");
        EXPECT_EQ(port80.RequestCount("/nas"), 1u);
        EXPECT_EQ(port8000.RequestCount("/nas"), 1u);
        // The failure at port 80 was only recorded: errors inside the lookup aren't posted.
        EXPECT_EQ(PostedCount(108, 105), 0u);
    }
    port80.Stop();
    port8000.Stop();
}

TEST_F(CLookupTest, NoDirectoryServerConfigured) {
    RunLogin(false);
    EXPECT_TRUE(FetchedBases().empty());
    EXPECT_EQ(PostedCount(108, 0), 0u);
    EXPECT_TRUE(ErrorEvents().empty());
    EXPECT_EQ(ErrorCode(), 100);
    EXPECT_FALSE(ServiceUrl());
}

TEST_F(CLookupTest, CacheStagesInTurn) {
    enum class EUser { kNone, kText, kOverCap, kTextThenNul, kCorrupt };
    struct tagCase {
        const char* pszName;
        EUser eUser;
        std::vector<std::string> vecUserApi;
        std::optional<std::vector<std::string>> installedApi;  // none: no installed file
        std::vector<std::string> vecBases;                     // after the configured one
        bool bFound;
    };
    const int nSecondClosed = vanto::test::FreeLoopbackPort();
    const std::string L = HostPort(m_live.Port());
    const std::string C2 = HostPort(nSecondClosed);
    const std::string kHttp = "http://";
    const tagCase cases[] = {
        {"UserCacheInOrder",
         EUser::kText,
         {C2, L},
         std::vector<std::string>{C2},
         {kHttp + C2, kHttp + L},
         true},
        {"UserCacheReadUpToNul",
         EUser::kTextThenNul,
         {C2, L},
         std::vector<std::string>{L},
         {kHttp + C2, kHttp + L},
         true},
        {"NoUserCache", EUser::kNone, {}, std::vector<std::string>{L}, {kHttp + L}, true},
        {"CorruptUserCache", EUser::kCorrupt, {}, std::vector<std::string>{L}, {kHttp + L}, true},
        {"UserCacheOverCap",
         EUser::kOverCap,
         {C2, L},
         std::vector<std::string>{L},
         {kHttp + L},
         true},
        {"EmptyUserCacheList",
         EUser::kText,
         {},
         std::vector<std::string>{C2, L},
         {kHttp + C2, kHttp + L},
         true},
        {"NothingAnswers",
         EUser::kText,
         {C2},
         std::vector<std::string>{C2},
         {kHttp + C2, kHttp + C2},
         false},
        {"NoCacheAtAll", EUser::kNone, {}, std::nullopt, {}, false},
    };
    const int nXmppPort = m_live.XmppPorts().at(0);
    SetSetting("NASAddr", BaseUrl(m_nClosedPort));
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetObservations();
        std::filesystem::remove(m_settings.UserCachePath());
        std::filesystem::remove(m_settings.InstalledCachePath());
        // A cache file's "im" entries are never candidates: one here that would answer.
        const std::string strUser = CacheText(c.vecUserApi, {HostPort(nXmppPort)});
        switch (c.eUser) {
            case EUser::kNone:
                break;
            case EUser::kText:
                WriteFile(m_settings.UserCachePath(), strUser);
                break;
            case EUser::kTextThenNul:
                WriteFile(m_settings.UserCachePath(), strUser + '\0' + "trailing junk");
                break;
            case EUser::kOverCap:
                // Usable up to its NUL, but the file as a whole is over the cap.
                WriteFile(m_settings.UserCachePath(),
                          strUser + '\0' + std::string(1024 * 1024, 'x'));
                break;
            case EUser::kCorrupt:
                WriteFile(m_settings.UserCachePath(), "not-a-cipher-text!");
                break;
        }
        if (c.installedApi) WriteFile(m_settings.InstalledCachePath(), CacheText(*c.installedApi));

        RunLogin(c.bFound);
        std::vector<std::string> vecExpected = {BaseUrl(m_nClosedPort)};
        vecExpected.insert(vecExpected.end(), c.vecBases.begin(), c.vecBases.end());
        EXPECT_EQ(FetchedBases(), vecExpected);
        EXPECT_EQ(ServiceUrl(), c.bFound ? std::optional<std::string>(kHttp + L) : std::nullopt);
        EXPECT_EQ(m_live.RequestCount("/nas"), c.bFound ? 1u : 0u);
        EXPECT_TRUE(m_pHost->Core().RecordingNetwork().Calls().empty());
        if (!c.bFound) {
            EXPECT_EQ(ErrorCode(), 100);
            EXPECT_TRUE(ErrorEvents().empty());
        }
    }
}

TEST_F(CLookupTest, AcceptedAnswerIsCachedAsSent) {
    struct tagCase {
        const char* pszName;
        std::string strBody;    // sent as it stands
        std::string strCached;  // the user cache file afterwards
    };
    const std::string strData = Encipher(R"({"im":[],"api":["127.0.0.1:9"],"p2p":["p"]})");
    const std::string strNull = Encipher("null");
    const std::string strEmpty = Encipher("{}");
    const tagCase cases[] = {
        {"DirectoryData", strData, strData},
        {"NullRoot", strNull, strNull},
        {"EmptyObject", strEmpty, strEmpty},
        {"BodyCutAtNul", strData + std::string(1, '\0') + "after the NUL", strData},
    };
    SetSetting("NASAddr", BaseUrl(m_live.Port()));
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetObservations();
        WriteFile(m_settings.UserCachePath(), std::string(8192, 'o'));  // an older, longer cache
        ASSERT_TRUE(m_live.SetFault("/nas", Fault("raw", c.strBody)));
        RunLogin(true);
        EXPECT_EQ(ServiceUrl(), BaseUrl(m_live.Port()));
        EXPECT_EQ(ReadFile(m_settings.UserCachePath()), c.strCached);
        EXPECT_EQ(m_log.Count("Got NAS Data: " + c.strCached), 1u);
        EXPECT_EQ(m_log.Count(kNoServerLine), 0u);
    }
}

TEST_F(CLookupTest, FailedFetchLeavesItsErrorCode) {
    struct tagCase {
        const char* pszName;
        std::vector<Json::Value> vecFaults;  // one entry per service asked; null: refused port
        int nCode;
    };
    const Json::Value kRefused;
    const tagCase cases[] = {
        {"Refused", {kRefused}, 100},
        {"ConnectionDropped", {Fault("mode", "close")}, 100},
        {"EmptyBody", {Fault("mode", "empty")}, 102},
        {"HttpStatus", {Fault("status", 500)}, 105},
        {"NotCipherText", {Fault("mode", "garbage")}, 102},
        {"ArrayRoot", {Fault("raw", Encipher(R"(["a"])"))}, 102},
        {"NotJson", {Fault("raw", Encipher("{im"))}, 102},
        {"OtherKey", {Fault("raw", EncipherWithOtherKey(R"({"im":[]})"))}, 102},
        // The last attempt's code is the one that counts.
        {"StatusThenRefused", {Fault("status", 500), kRefused}, 100},
        {"RefusedThenEmpty", {kRefused, Fault("mode", "empty")}, 102},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetObservations();
        std::string strNasAddr;
        CReferenceService* services[] = {&m_live, &m_other};
        for (std::size_t i = 0; i < c.vecFaults.size(); ++i) {
            if (!strNasAddr.empty()) strNasAddr += "|";
            if (c.vecFaults[i].isNull()) {
                strNasAddr += BaseUrl(m_nClosedPort);
            } else {
                ASSERT_TRUE(services[i]->SetFault("/nas", c.vecFaults[i]));
                strNasAddr += BaseUrl(services[i]->Port());
            }
        }
        SetSetting("NASAddr", strNasAddr);
        RunLogin(false);
        EXPECT_EQ(ErrorCode(), c.nCode);
        // Posted once, by the worker after the lookup; nothing for a transport failure.
        EXPECT_EQ(ErrorEvents(), ErrorEventsOfFailedLookup(c.nCode));
        EXPECT_EQ(PostedCount(108, 0), c.vecFaults.size());
        EXPECT_EQ(m_log.Count(kNoServerLine), 1u);
        EXPECT_FALSE(ServiceUrl());
        EXPECT_FALSE(std::filesystem::exists(m_settings.UserCachePath()));
        ASSERT_TRUE(m_live.SetFault("/nas", Json::Value()));
        ASSERT_TRUE(m_other.SetFault("/nas", Json::Value()));
    }
}

// A cache entry that can't become a URL ends as a server that could not be asked: announced
// with 108 and 0 like every other attempt, leaving the code of a transport failure, so the
// code of an earlier server's answer is not what the lookup ends with.
TEST_F(CLookupTest, ASkippedEntryEndsAsAServerThatCouldNotBeAsked) {
    struct tagCase {
        const char* pszName;
        Json::Value otherFault;  // what the cached server before (or after) the entry answers
        std::string strSkipped;
        bool bSkippedLast;
        int nCode;
    };
    const tagCase cases[] = {
        {"EmptyThenOutOfRangePort", Fault("mode", "empty"), "127.0.0.1:0", true, 100},
        {"StatusThenQuery", Fault("status", 500), "127.0.0.1:80?q=1", true, 100},
        {"NotJsonThenUserPart", Fault("raw", Encipher("{im")), "u:p@127.0.0.1", true, 100},
        {"SkippedThenEmpty", Fault("mode", "empty"), "127.0.0.1:0", false, 102},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetObservations();
        ASSERT_TRUE(m_other.SetFault("/nas", c.otherFault));
        const std::string strAnswering = HostPort(m_other.Port());
        WriteFile(m_settings.UserCachePath(),
                  CacheText(c.bSkippedLast ? std::vector<std::string>{strAnswering, c.strSkipped}
                                           : std::vector<std::string>{c.strSkipped, strAnswering}));
        SetSetting("NASAddr", BaseUrl(m_nClosedPort));
        RunLogin(false);
        EXPECT_EQ(ErrorCode(), c.nCode);
        EXPECT_EQ(ErrorEvents(), ErrorEventsOfFailedLookup(c.nCode));
        // The configured server, the answering one and the skipped entry.
        EXPECT_EQ(PostedCount(108, 0), 3u);
        EXPECT_EQ(m_log.Count("Skipped directory entry \"" + c.strSkipped +
                              "\": not a host with an optional port."),
                  1u);
        EXPECT_EQ(FetchedBases(),
                  (std::vector<std::string>{BaseUrl(m_nClosedPort), BaseUrl(m_other.Port())}));
        EXPECT_EQ(m_log.Count(kNoServerLine), 1u);
        ::unlink(m_settings.UserCachePath().c_str());
    }
    ASSERT_TRUE(m_other.SetFault("/nas", Json::Value()));
}

// Under TlsOnly a plain NASAddr entry is refused before any request, and ends as a server that
// could not be asked (108 with 0, the code of a transport failure, whatever the server before
// it left); a cache entry is asked over https://. The HTTPS service shows a certificate of the
// test's own authority, which the TlsCaFile setting names.
TEST_F(CLookupTest, UnderTlsOnlyAPlainEntryIsRefusedAndACacheEntryIsAskedOverTls) {
    vanto::test::CTestCertificates pki;
    ASSERT_TRUE(pki.MakeCa("service")) << pki.Error();
    CReferenceService tls{ServiceConfig()};
    std::string strError;
    ASSERT_TRUE(vanto::test::StartOverHttps(tls, pki, "service", &strError)) << strError;
    const std::string strTlsBase = tls.BaseUrl();
    ASSERT_EQ(strTlsBase, "https://" + HostPort(tls.Port()));
    m_settings.Values()["TlsOnly"] = true;
    m_settings.Values()["TlsCaFile"] = pki.CaFile("service");
    m_settings.Apply();
    const std::string strRefused = BaseUrl(m_live.Port());
    const std::string strRefusedLine = "Refused directory entry \"" + strRefused +
                                       "\": TlsOnly is true and it is not an https:// URL.";

    // The HTTPS server answers empty (102), then the plain entry is refused: 100 is left.
    ResetObservations();
    ASSERT_TRUE(tls.SetFault("/nas", Fault("mode", "empty")));
    SetSetting("NASAddr", strTlsBase + "|" + strRefused);
    RunLogin(false);
    EXPECT_EQ(ErrorCode(), 100);
    EXPECT_EQ(ErrorEvents(), ErrorEventsOfFailedLookup(100));
    EXPECT_EQ(PostedCount(108, 0), 2u);
    EXPECT_EQ(m_log.Count(strRefusedLine), 1u);
    EXPECT_EQ(FetchedBases(), std::vector<std::string>{strTlsBase});
    EXPECT_EQ(tls.RequestCount("/nas"), 1u);
    EXPECT_EQ(m_live.RequestCount("/nas"), 0u);

    // The configured entry refused, the cache file's host and port asked over TLS.
    ResetObservations();
    tls.ClearRequests();
    ASSERT_TRUE(tls.SetFault("/nas", Json::Value()));
    WriteFile(m_settings.UserCachePath(), CacheText({HostPort(tls.Port())}));
    SetSetting("NASAddr", strRefused);
    RunLogin(true);
    EXPECT_EQ(ServiceUrl(), strTlsBase);
    EXPECT_EQ(m_log.Count(strRefusedLine), 1u);
    EXPECT_EQ(FetchedBases(), std::vector<std::string>{strTlsBase});
    EXPECT_EQ(tls.RequestCount("/nas"), 1u);
    EXPECT_EQ(m_live.RequestCount("/nas"), 0u);
    ::unlink(m_settings.UserCachePath().c_str());
    tls.Stop();
}

TEST_F(CLookupTest, GetNasWithoutRunningLogInAsksNobody) {
    SetSetting("NASAddr", BaseUrl(m_live.Port()));
    WriteFile(m_settings.UserCachePath(), CacheText({HostPort(m_live.Port())}));
    EXPECT_EQ(Login().GetNAS(), -1);
    EXPECT_EQ(m_live.RequestCount("/nas"), 0u);
    EXPECT_TRUE(FetchedBases().empty());
    EXPECT_FALSE(m_log.Contains(kNoServerLine));
    EXPECT_TRUE(m_pHost->PostedPairs().empty());
    EXPECT_FALSE(ServiceUrl());
}

// A log-in handed over to the network module still runs: the host's own GetNAS works then,
// records its errors without posting them, and the "p2p" lists reach the module as each
// accepted answer leaves them.
TEST_F(CLookupTest, HandedOverLogIns) {
    const std::string strCandidate = HostPort(m_live.XmppPorts().at(0));
    auto list = [](std::initializer_list<Json::Value> items) {
        Json::Value array(Json::arrayValue);
        for (const Json::Value& item : items) array.append(item);
        return array;
    };
    struct tagStep {
        const char* pszName;
        std::optional<Json::Value> p2p;  // the answer's "p2p" member; none: no such member
        std::vector<std::string> vecP2p;
    };
    const tagStep steps[] = {
        {"TwoServers", list({"p1:3478", "p2:3478"}), {"p1:3478", "p2:3478"}},
        {"StringLeavesList", Json::Value("p9:3478"), {"p1:3478", "p2:3478"}},
        {"NoMemberLeavesList", std::nullopt, {"p1:3478", "p2:3478"}},
        {"NullEmpties", Json::Value(), {}},
        {"NonStringsSkipped", list({"p3:3478", 7}), {"p3:3478"}},
        {"EmptyArrayEmpties", list({}), {}},
    };
    auto directory = [&](const tagStep& step) {
        Json::Value root(Json::objectValue);
        root["im"] = list({strCandidate});
        root["api"] = list({});
        if (step.p2p) root["p2p"] = *step.p2p;
        return root;
    };
    SetSetting("NASAddr", BaseUrl(m_live.Port()));
    auto& network = m_pHost->Core().RecordingNetwork();
    for (const tagStep& step : steps) {
        SCOPED_TRACE(step.pszName);
        network.ClearCalls();
        m_live.SetDirectory(directory(step));
        ASSERT_EQ(Login().Login(u"alice", u"secret", 0), 0);
        ASSERT_TRUE(network.WaitForCall("StartLogin", kWait));
        std::optional<std::vector<std::string>> p2p;
        for (const auto& call : network.Calls()) {
            if (call.strName == "SetP2PServers") p2p = call.vecP2p;
        }
        EXPECT_EQ(p2p, step.vecP2p);
        EXPECT_EQ(Login().IsBusy(), 1);
        // The network module's "not logged in" ends this log-in before the next.
        m_pHost->Core().EventManager().RaiseEvent(100, 0);
        ASSERT_TRUE(m_pHost->Core().EventManager().WaitIdle(kWait));
        ASSERT_TRUE(m_pHost->WaitNotBusy(kWait));
    }

    // Once more, and now the host asks for the lookup itself.
    network.ClearCalls();
    ASSERT_EQ(Login().Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(network.WaitForCall("StartLogin", kWait));
    ResetObservations();
    SetSetting("NASAddr", BaseUrl(m_other.Port()));
    EXPECT_EQ(Login().GetNAS(), 0);
    EXPECT_EQ(ServiceUrl(), BaseUrl(m_other.Port()));
    EXPECT_EQ(m_other.RequestCount("/nas"), 1u);
    EXPECT_EQ(PostedCount(108, 0), 1u);

    ASSERT_TRUE(m_other.SetFault("/nas", Fault("status", 500)));
    EXPECT_EQ(Login().GetNAS(), -1);
    EXPECT_EQ(ErrorCode(), 105);
    EXPECT_TRUE(ErrorEvents().empty());
    // A failed lookup leaves the service address it found before.
    EXPECT_EQ(ServiceUrl(), BaseUrl(m_other.Port()));
}

TEST_F(CLookupTest, LogoutCancelsFetchInFlight) {
    struct tagCase {
        const char* pszName;
        bool bStallInCacheStage;  // else in the configured list, with a live server after it
    };
    const tagCase cases[] = {{"ConfiguredList", false}, {"UserCacheStage", true}};
    ASSERT_TRUE(m_other.SetFault("/nas", Fault("mode", "stall")));
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetObservations();
        if (c.bStallInCacheStage) {
            SetSetting("NASAddr", BaseUrl(m_nClosedPort));
            WriteFile(m_settings.UserCachePath(), CacheText({HostPort(m_other.Port())}));
            WriteFile(m_settings.InstalledCachePath(), CacheText({HostPort(m_live.Port())}));
        } else {
            SetSetting("NASAddr", BaseUrl(m_other.Port()) + "|" + BaseUrl(m_live.Port()));
        }
        ASSERT_EQ(Login().Login(u"alice", u"secret", 0), 0);
        ASSERT_TRUE(m_other.WaitForRequests("/nas", 1, kWait));

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Login().Logout(), -1);  // still offline
        // Well inside the stop's 5000 ms wait: the fetch ended on the cancel, not on a limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);

        EXPECT_EQ(Login().IsBusy(), 0);
        EXPECT_EQ(PostedCount(108, 3), 1u);
        EXPECT_TRUE(ErrorEvents().empty());
        EXPECT_EQ(m_live.RequestCount("/nas"), 0u);
        EXPECT_FALSE(m_log.Contains(kNoServerLine));
        EXPECT_FALSE(ServiceUrl());
    }
}

TEST_F(CLookupTest, AnswerAcceptedBeforeAStopIsCachedWhole) {
    // The log-in stopped in its server selection, after the lookup accepted the answer: two
    // candidates that never answer keep the selection waiting.
    vanto::test::CSilentListener silentA;
    vanto::test::CSilentListener silentB;
    const std::string strData = SilentCandidates(silentA, silentB);
    SetSetting("NASAddr", BaseUrl(m_live.Port()));
    ASSERT_TRUE(m_live.SetFault("/nas", Fault("raw", strData)));
    ResetObservations();
    WriteFile(m_settings.UserCachePath(), std::string(8192, 'o'));  // an older, longer cache
    ASSERT_EQ(Login().Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(WaitForSelection()) << "the selection did not begin";

    EXPECT_EQ(Login().Logout(), -1);  // still offline
    EXPECT_EQ(Login().IsBusy(), 0);
    EXPECT_EQ(PostedCount(108, 3), 1u);
    EXPECT_TRUE(ErrorEvents().empty());
    // Written by the time the stop returns, whole, and nothing else left beside it.
    EXPECT_EQ(ReadFile(m_settings.UserCachePath()), strData);
    const std::filesystem::path dataDir =
        std::filesystem::path(m_settings.UserCachePath()).parent_path();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dataDir),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(m_log.Count("Got NAS Data: " + strData), 1u);
}

TEST_F(CLookupTest, FailedCacheWriteLeavesOldCacheAndLogInGoesOn) {
    // A data directory that can't be made: a file stands where its parent should be.
    const std::string strBlocker = m_settings.Dir().File("blocker");
    WriteFile(strBlocker, "a file");
    // A data directory that exists with an older cache in it, but takes no new file.
    const std::string strReadOnly = m_settings.Dir().File("readonly");
    const std::string strOld = CacheText({"old:1"});
    WriteFile(strReadOnly + "/nas.cache", strOld);
    CReadOnlyDir readOnly(strReadOnly);

    struct tagCase {
        const char* pszName;
        std::string strDataDir;
        bool bUsable;
    };
    const tagCase cases[] = {
        {"CannotBeMade", strBlocker + "/data/", true},
        {"ReadOnly", strReadOnly + "/", readOnly.Ok()},
    };
    SetSetting("NASAddr", BaseUrl(m_live.Port()));
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (!c.bUsable) continue;  // reported as a skip below
        ResetObservations();
        SetSetting("DataDirectory", c.strDataDir);
        RunLogin(true);
        EXPECT_EQ(ServiceUrl(), BaseUrl(m_live.Port()));
        EXPECT_EQ(ReadFile(strReadOnly + "/nas.cache"), strOld);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(strReadOnly),
                                std::filesystem::directory_iterator()),
                  1);
        EXPECT_FALSE(std::filesystem::exists(strBlocker + "/data"));
    }
    if (!readOnly.Ok())
        GTEST_SKIP() << "no directory here refuses new files (root without immutable flags)";
}

// The user cache file is written as the answer is accepted: by the time the selection begins
// (event 108 with 1) it is on disk whole, where a process killed at that moment leaves it; and
// a host's own GetNAS during the probe run leaves its newer answer there, which nothing of the
// log-in replaces afterwards.
TEST_F(CLookupTest, CacheHoldsTheLastAcceptedAnswerFromTheMomentItIsAccepted) {
    vanto::test::CSilentListener silentA;
    vanto::test::CSilentListener silentB;
    const std::string strWorker = SilentCandidates(silentA, silentB);
    const std::string strHost = Encipher(R"({"im":[],"api":["127.0.0.1:9"],"p2p":[]})");
    SetSetting("NASAddr", BaseUrl(m_live.Port()));
    ASSERT_TRUE(m_live.SetFault("/nas", Fault("raw", strWorker)));
    ASSERT_TRUE(m_other.SetFault("/nas", Fault("raw", strHost)));
    ResetObservations();
    WriteFile(m_settings.UserCachePath(), std::string(8192, 'o'));  // an older, longer cache
    ASSERT_EQ(Login().Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(WaitForSelection()) << "the selection did not begin";
    // The worker is in its probe run and has not ended: the file is the accepted answer.
    EXPECT_EQ(ReadFile(m_settings.UserCachePath()), strWorker);

    // The host's own lookup accepts a newer answer meanwhile.
    SetSetting("NASAddr", BaseUrl(m_other.Port()));
    EXPECT_EQ(Login().GetNAS(), 0);
    EXPECT_EQ(ReadFile(m_settings.UserCachePath()), strHost);

    EXPECT_EQ(Login().Logout(), -1);  // still offline
    EXPECT_EQ(Login().IsBusy(), 0);
    // The worker's end writes nothing: the last accepted answer stays.
    EXPECT_EQ(ReadFile(m_settings.UserCachePath()), strHost);
}

// Entries of a directory answer or a cache file that would change what a request does, not
// only where it goes, are skipped with a line naming them; the good entry after them is used,
// and the service receives only the requests it should, for the lookup and for "/acl".
TEST_F(CLookupTest, HostileDirectoryEntriesNeverBecomeRequests) {
    const std::string strGood = HostPort(m_live.Port());
    const std::vector<std::string> vecHostile = {
        strGood + "?q=1",        // would send GET /?q=1/nas?...
        strGood + "#frag",       // would send GET /
        "user:pass@" + strGood,  // would add an Authorization header
        "other@" + strGood,      // would connect to what follows the @
        strGood + "/../x",       // would send GET /x/nas
        strGood + "/",           // a path
        "127.0.0.1:0",           // a port out of range
        "127.0.0.1:65536",       // a port out of range
        "127.0.0.1:",            // an empty port
        "127.0.0.1:80:81",       // a second colon
        "http://" + strGood,     // a scheme
        "127.0.0.1 :80",         // a space
        "",                      // nothing
    };
    std::vector<std::string> vecApi = vecHostile;
    vecApi.push_back(strGood);
    const std::string strCache = CacheText(vecApi);
    // The live answer that lists them is the one the next start finds in its cache.
    Json::Value directory(Json::objectValue);
    directory["im"] = Json::Value(Json::arrayValue);
    directory["p2p"] = Json::Value(Json::arrayValue);
    directory["api"] = Json::Value(Json::arrayValue);
    for (const std::string& strEntry : vecApi) directory["api"].append(strEntry);

    struct tagCase {
        const char* pszName;
        bool bFromLiveAnswer;  // else the cache file is written by the test
    };
    for (const tagCase& c : {tagCase{"LiveAnswer", true}, tagCase{"CacheFile", false}}) {
        SCOPED_TRACE(c.pszName);
        ::unlink(m_settings.UserCachePath().c_str());
        if (c.bFromLiveAnswer) {
            m_other.SetDirectory(directory);
            SetSetting("NASAddr", BaseUrl(m_other.Port()));
            ResetObservations();
            RunLogin(true);
            ASSERT_EQ(ServiceUrl(), BaseUrl(m_other.Port()));
        } else {
            WriteFile(m_settings.UserCachePath(), strCache);
        }
        SetSetting("NASAddr", BaseUrl(m_nClosedPort));
        ResetObservations();
        RunLogin(true);
        EXPECT_EQ(ServiceUrl(), BaseUrl(m_live.Port()));
        for (const std::string& strEntry : vecHostile) {
            SCOPED_TRACE(strEntry);
            EXPECT_EQ(m_log.Count("Skipped directory entry \"" + strEntry +
                                  "\": not a host with an optional port."),
                      1u);
        }
        EXPECT_EQ(FetchedBases(),
                  (std::vector<std::string>{BaseUrl(m_nClosedPort), BaseUrl(m_live.Port())}));
        // What the server received: the lookup's "/nas" and the properties' "/acl", each on
        // its own path with its own query, nothing else.
        std::vector<std::string> vecPaths;
        for (const auto& request : m_live.Requests()) {
            vecPaths.push_back(request.strPath);
            EXPECT_EQ(request.strTarget.rfind(request.strPath + "?v=", 0), 0u) << request.strTarget;
            EXPECT_EQ(request.query.count("q"), 0u);
        }
        EXPECT_EQ(vecPaths, (std::vector<std::string>{"/nas", "/acl"}));
    }
}

// A host process killed right after event 108 with 1 (the probe run has begun, the log-in has
// not ended) leaves the accepted answer in the user cache file.
TEST_F(CLookupTest, ProcessKilledRightAfterTheProbeRunBeganLeavesTheAnswerCached) {
    vanto::test::CSilentListener silentA;
    vanto::test::CSilentListener silentB;
    const std::string strData = SilentCandidates(silentA, silentB);
    SetSetting("NASAddr", BaseUrl(m_live.Port()));
    ASSERT_TRUE(m_live.SetFault("/nas", Fault("raw", strData)));
    WriteFile(m_settings.UserCachePath(), std::string(8192, 'o'));  // an older, longer cache
    vanto::test::CChildProcess child({std::string(VANTO_BIN_DIR) + "/vanto-host", "--network",
                                      "record", "login", "--user", "alice", "--timeout", "60"},
                                     true, {"VANTO_PASSWORD=secret"});
    ASSERT_TRUE(child.Started()) << child.Error();
    bool bProbing = false;
    std::vector<std::string> vecLines;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!bProbing && std::chrono::steady_clock::now() < deadline) {
        const std::optional<std::string> line = child.ReadLine(200ms);
        if (!line) {
            if (!child.Running()) break;
            continue;
        }
        vecLines.push_back(*line);
        bProbing = line->find("(event 108/1)") != std::string::npos;
    }
    ASSERT_TRUE(bProbing) << ::testing::PrintToString(vecLines);
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(10s), 128 + SIGKILL);
    EXPECT_EQ(ReadFile(m_settings.UserCachePath()), strData);
}

}  // namespace
