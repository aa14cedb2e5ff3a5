// The XMPP server selection against real loopback endpoints: servers that answer, ports that
// refuse, servers that never answer, a real tinyproxy and a slow proxy. The selection runs on
// the test's thread against the static core, with the reference host core as the plug-in's
// host, so the probe run's limits can be shortened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServers.h"
#include "TestSupport.h"
#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/LoginTexts.h"
#include "core/PluginContext.h"
#include "core/RunCancel.h"
#include "xmpp/ServerProbe.h"

namespace {

using namespace std::chrono_literals;
using vanto::test::U16;
using vanto::test::Utf8;
using Pairs = std::vector<std::pair<int, int>>;

constexpr uint32_t kProductRunWaitMs = 60000;

class ServerProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vanto::g_pAppCore.store(&m_core);
        SetTimings(kProductRunWaitMs, 5000);
    }
    void TearDown() override {
        vanto::g_pAppCore.store(nullptr);
        vanto::SetLoginTimings({});
    }

    static void SetTimings(uint32_t nRunWaitMs, uint32_t nThreadWaitMs) {
        vanto::tagLoginTimings timings;
        timings.nProbeRunWaitMs = nRunWaitMs;
        timings.nProbeThreadWaitMs = nThreadWaitMs;
        vanto::SetLoginTimings(timings);
    }

    int Select(std::vector<std::string> vecEntries, vanto::CRunCancel* pCancel = nullptr) {
        std::vector<std::u16string> arrEntries;
        for (const std::string& s : vecEntries) arrEntries.push_back(U16(s));
        m_lists.SetImServers(std::move(arrEntries));
        const auto start = std::chrono::steady_clock::now();
        const int nResult = vanto::SelectXMPPSrv(m_lists, m_errors, pCancel);
        m_elapsed = std::chrono::steady_clock::now() - start;
        return nResult;
    }

    Pairs Posted() const {
        Pairs pairs;
        for (const auto& ev : m_core.PostedEvents()) pairs.emplace_back(ev.nEvent, ev.nParam1);
        return pairs;
    }

    bool LogHasProbeLines() const {
        for (const std::string& line : m_log.Lines())
            if (line.rfind("PingXMPPSrvThread", 0) == 0) return true;
        return false;
    }

    // The proxy that the HTTP probes go through (type 1: HTTP).
    void UseProxy(int nPort) {
        m_core.Settings().SetProxySetting(1, "127.0.0.1", nPort, 0, "", "");
    }

    static std::string At(const char* pszHost, int nPort) {
        return std::string(pszHost) + ":" + std::to_string(nPort);
    }

    vanto::test::CTestSettings m_settings;
    vanto::host::CReferenceHostCore m_core;
    vanto::test::CLogCapture m_log;
    vanto::CDirectoryLists m_lists;
    vanto::CLoginErrors m_errors;
    std::chrono::steady_clock::duration m_elapsed{};
};

// ---- Races between kinds of candidates

enum class EKind {
    kAnswering,         // 127.0.0.1, a server that accepts
    kAnswering2,        // 127.0.0.2, another
    kRefused,           // a port with nothing behind it
    kSilent,            // a server that never answers
    kEmpty,             // an empty entry
    kName,              // "localhost": would answer if it were looked up
    kBroadcast,         // 255.255.255.255, what inet_addr can't tell from a failure
    kLastColonAnswers,  // "127.0.0.1:REFUSED:ANSWERING"
    kLastColonRefuses,  // "127.0.0.1:ANSWERING:REFUSED"
};

struct tagRaceCase {
    const char* pszName;
    std::vector<EKind> vecKinds;
    std::vector<int> vecChoices;  // the indices that may be chosen; empty: none (103)
    bool bWaitsForLimit;          // the run can only end by its time limit
};

void PrintTo(const tagRaceCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class ServerProbeRaceTest : public ServerProbeTest,
                            public ::testing::WithParamInterface<tagRaceCase> {
  protected:
    std::string Entry(EKind eKind) const {
        switch (eKind) {
            case EKind::kAnswering:
                return At("127.0.0.1", m_answering.Port());
            case EKind::kAnswering2:
                return At("127.0.0.2", m_answering2.Port());
            case EKind::kRefused:
                return At("127.0.0.1", m_refused.Port());
            case EKind::kSilent:
                return At("127.0.0.1", m_silent.Port());
            case EKind::kEmpty:
                return "";
            case EKind::kName:
                return At("localhost", m_answering.Port());
            case EKind::kBroadcast:
                return At("255.255.255.255", m_answering.Port());
            case EKind::kLastColonAnswers:
                return At(At("127.0.0.1", m_refused.Port()).c_str(), m_answering.Port());
            case EKind::kLastColonRefuses:
                return At(At("127.0.0.1", m_answering.Port()).c_str(), m_refused.Port());
        }
        return "";
    }

    // How many connections each answering listener must see from these entries.
    static int Connects(const std::vector<EKind>& vecKinds, std::initializer_list<EKind> kinds) {
        return static_cast<int>(std::count_if(vecKinds.begin(), vecKinds.end(), [&](EKind e) {
            return std::find(kinds.begin(), kinds.end(), e) != kinds.end();
        }));
    }

    // Lines that end a probe of this entry: reached, failed or cancelled.
    std::size_t OutcomeLines(const std::string& strEntry) const {
        const std::regex outcome(
            "PingXMPPSrvThread \"" +
            std::regex_replace(strEntry, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
            "\" (Elaspe:[0-9]+ |Error\\.|Cancelled\\.)");
        const auto lines = m_log.Lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& s) { return std::regex_match(s, outcome); }));
    }

    vanto::test::CAnsweringListener m_answering{"127.0.0.1"};
    vanto::test::CAnsweringListener m_answering2{"127.0.0.2"};
    vanto::test::CRefusingPort m_refused{"127.0.0.1"};
    vanto::test::CSilentListener m_silent{"127.0.0.1"};
};

TEST_P(ServerProbeRaceTest, ChoosesFirstToAnswerOrFails) {
    const tagRaceCase& c = GetParam();
    constexpr uint32_t kShortLimitMs = 400;
    SetTimings(c.bWaitsForLimit ? kShortLimitMs : kProductRunWaitMs, 5000);
    std::vector<std::string> vecEntries;
    for (EKind eKind : c.vecKinds) vecEntries.push_back(Entry(eKind));

    const int nResult = Select(vecEntries);
    const int nIndex = vanto::g_nXMPPSrvIndex.load();

    if (c.bWaitsForLimit) {
        EXPECT_GE(m_elapsed, std::chrono::milliseconds(kShortLimitMs));
    } else {
        // Decided by the probes themselves, long before the 60 s limit.
        EXPECT_LT(m_elapsed, 20s);
    }
    if (c.vecChoices.empty()) {
        EXPECT_EQ(nResult, -1);
        EXPECT_EQ(nIndex, -1);
        EXPECT_EQ(m_errors.Code(), 103u);
        EXPECT_EQ(Posted(), (Pairs{{108, 1}, {108, 103}}));
        EXPECT_TRUE(m_log.Contains("Get NAS Error: E_NAS_ERROR_XMPP_SRV_INVALID"));
        for (std::size_t i = 0; i < c.vecKinds.size(); ++i) {
            SCOPED_TRACE(vecEntries[i]);
            const std::string strQuoted = "PingXMPPSrvThread \"" + vecEntries[i] + "\"";
            switch (c.vecKinds[i]) {
                case EKind::kEmpty:
                    EXPECT_TRUE(
                        m_log.Contains("PingXMPPSrvThread " + std::to_string(i) + " Error."));
                    break;
                case EKind::kSilent:
                    EXPECT_TRUE(m_log.Contains(strQuoted + " Cancelled."));
                    break;
                case EKind::kRefused:
                case EKind::kLastColonRefuses:
                    EXPECT_TRUE(m_log.Contains("PingXMPPSrvThread " + vecEntries[i] +
                                               " socket select error occur."));
                    EXPECT_TRUE(m_log.Contains(strQuoted + " Error."));
                    break;
                default:
                    EXPECT_TRUE(m_log.Contains(strQuoted + " Error."));
                    break;
            }
        }
    } else {
        // The selection returns the index it chose; g_nXMPPSrvIndex is its published copy.
        EXPECT_EQ(nResult, nIndex);
        EXPECT_NE(std::find(c.vecChoices.begin(), c.vecChoices.end(), nIndex), c.vecChoices.end())
            << nIndex;
        ASSERT_GE(nIndex, 0);
        EXPECT_EQ(m_errors.Code(), 100u);
        EXPECT_EQ(Posted(), (Pairs{{108, 1}, {108, 2}}));
        EXPECT_TRUE(m_log.Contains("Get valid xmpp server: " + vecEntries[nIndex]));
        const std::regex elapsed("PingXMPPSrvThread \"" + vecEntries[nIndex] + "\" Elaspe:[0-9]+ ");
        const auto lines = m_log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& s) {
            return std::regex_match(s, elapsed);
        }));
        EXPECT_EQ(m_log.Count("Get valid xmpp server: " + vecEntries[nIndex]), 1u);
    }

    // Every candidate got its attempt and exactly one line that ends it, whichever won.
    for (std::size_t i = 0; i < c.vecKinds.size(); ++i) {
        SCOPED_TRACE(i);
        if (c.vecKinds[i] == EKind::kEmpty) {
            EXPECT_EQ(m_log.Count("PingXMPPSrvThread " + std::to_string(i) + " Error."), 1u);
            continue;
        }
        const std::size_t nSame = static_cast<std::size_t>(
            std::count(vecEntries.begin(), vecEntries.end(), vecEntries[i]));
        EXPECT_EQ(OutcomeLines(vecEntries[i]), nSame) << ::testing::PrintToString(m_log.Lines());
    }
    const int nFirst = Connects(c.vecKinds, {EKind::kAnswering, EKind::kLastColonAnswers});
    const int nSecond = Connects(c.vecKinds, {EKind::kAnswering2});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((m_answering.Accepted() < nFirst || m_answering2.Accepted() < nSecond) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(m_answering.Accepted(), nFirst);
    EXPECT_EQ(m_answering2.Accepted(), nSecond);
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, ServerProbeRaceTest,
    ::testing::Values(
        tagRaceCase{"AnsweringBeatsRefused", {EKind::kRefused, EKind::kAnswering}, {1}, false},
        tagRaceCase{
            "TwoAnsweringOneClaims", {EKind::kAnswering, EKind::kAnswering2}, {0, 1}, false},
        tagRaceCase{"AnsweringBeatsSilent", {EKind::kSilent, EKind::kAnswering}, {1}, false},
        tagRaceCase{
            "PortAfterTheLastColon", {EKind::kLastColonAnswers, EKind::kRefused}, {0}, false},
        tagRaceCase{
            "AllRefusedFailAtOnce", {EKind::kRefused, EKind::kRefused, EKind::kRefused}, {}, false},
        tagRaceCase{
            "PortAfterTheLastColonRefuses", {EKind::kLastColonRefuses, EKind::kRefused}, {}, false},
        tagRaceCase{"NamesAndBroadcastFailAtOnce", {EKind::kName, EKind::kBroadcast}, {}, false},
        tagRaceCase{"EmptyEntryIsNeverCounted",
                    {EKind::kEmpty, EKind::kRefused, EKind::kRefused},
                    {},
                    true},
        tagRaceCase{"SilentServersEndAtTheLimit", {EKind::kSilent, EKind::kSilent}, {}, true},
        // After the claim the others still get their connection and their line.
        tagRaceCase{"EightAnsweringAllTried",
                    std::vector<EKind>(8, EKind::kAnswering),
                    {0, 1, 2, 3, 4, 5, 6, 7},
                    false},
        tagRaceCase{"EveryKindAtOnce",
                    {EKind::kSilent, EKind::kRefused, EKind::kEmpty, EKind::kBroadcast,
                     EKind::kName, EKind::kAnswering2, EKind::kAnswering},
                    {5, 6},
                    false}),
    [](const ::testing::TestParamInfo<tagRaceCase>& info) {
        return std::string(info.param.pszName);
    });

// ---- Fewer than two candidates

TEST_F(ServerProbeTest, OneCandidateIsChosenUntested) {
    vanto::test::CAnsweringListener answering;
    vanto::test::CRefusingPort refused;
    for (const std::string& strEntry :
         {std::string(), At("127.0.0.1", refused.Port()), At("127.0.0.1", answering.Port())}) {
        SCOPED_TRACE(strEntry);
        m_core.ClearPostedEvents();
        m_log.Clear();
        vanto::g_nXMPPSrvIndex.store(-1);
        EXPECT_EQ(Select({strEntry}), 0);
        EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), 0);
        EXPECT_EQ(Posted(), (Pairs{{108, 2}}));
        EXPECT_FALSE(LogHasProbeLines());
        EXPECT_FALSE(m_log.ContainsSubstring("Get valid xmpp server"));
    }
    EXPECT_EQ(answering.Accepted(), 0);
}

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST_F(ServerProbeTest, EveryProbeSocketIsClosedWhenItsProbeEnds) {
    vanto::test::CAnsweringListener answering;
    vanto::test::CRefusingPort refused;
    vanto::test::CSilentListener silent;
    const std::string strAnswering = At("127.0.0.1", answering.Port());
    struct tagCase {
        const char* pszName;
        std::size_t nAnswering;
        std::size_t nSilent;
    };
    // More made connections than any cap of kept ones could hold, and silent ones that are
    // still connecting when the run is decided.
    const tagCase cases[] = {{"Few", 3, 0}, {"Many", 70, 0}, {"WithSilent", 4, 4}};
    // What stays open for the process's life once it has logged (the log file) is open now.
    m_lists.SetImServers({U16(strAnswering), U16(strAnswering)});
    ASSERT_GE(vanto::SelectXMPPSrv(m_lists, m_errors, nullptr), 0);
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_log.Clear();
        std::vector<std::u16string> arrEntries(c.nAnswering, U16(strAnswering));
        for (std::size_t i = 0; i < c.nSilent; ++i)
            arrEntries.push_back(U16(At("127.0.0.1", silent.Port())));
        arrEntries.push_back(U16(At("127.0.0.1", refused.Port())));
        m_lists.SetImServers(std::move(arrEntries));
        const std::size_t nBefore = OpenDescriptors();
        const int nChosen = vanto::SelectXMPPSrv(m_lists, m_errors, nullptr);
        // Nothing of the race is open once the selection returns: what the hand-over meets.
        EXPECT_EQ(OpenDescriptors(), nBefore);
        EXPECT_GE(nChosen, 0);
        EXPECT_LT(nChosen, static_cast<int>(c.nAnswering));
        // Every candidate had its attempt and its one line.
        const std::string strReached = "PingXMPPSrvThread \"" + strAnswering + "\" Elaspe:";
        std::size_t nReached = 0;
        for (const std::string& strLine : m_log.Lines())
            nReached += strLine.rfind(strReached, 0) == 0;
        EXPECT_EQ(nReached, c.nAnswering);
        EXPECT_EQ(m_log.Count("PingXMPPSrvThread \"127.0.0.1:" + std::to_string(silent.Port()) +
                              "\" Cancelled."),
                  c.nSilent);
        EXPECT_EQ(m_log.Count("PingXMPPSrvThread \"127.0.0.1:" + std::to_string(refused.Port()) +
                              "\" Error."),
                  1u);
    }
}

TEST_F(ServerProbeTest, NoCandidateRecords103) {
    EXPECT_EQ(Select({}), -1);
    EXPECT_EQ(m_errors.Code(), 103u);
    EXPECT_EQ(Posted(), (Pairs{{108, 103}}));
    EXPECT_FALSE(LogHasProbeLines());
}

// ---- A stop of the log-in

std::size_t ThreadsOfThisProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST_F(ServerProbeTest, StopEndsTheRunAtOnceWithoutError) {
    vanto::test::CSilentListener silent;
    const std::string strEntry = At("127.0.0.1", silent.Port());
    constexpr std::size_t kSilentCount = 8;
    vanto::CRunCancel cancel;
    std::size_t nThreadsBefore = 0;
    std::size_t nThreadsWaiting = 0;
    std::thread stopper([&] {
        nThreadsBefore = ThreadsOfThisProcess();
        m_core.WaitForPostedEvent(
            [](const auto& ev) { return ev.nEvent == 108 && ev.nParam1 == 1; }, 10s);
        std::this_thread::sleep_for(50ms);  // the probes are waiting by now
        nThreadsWaiting = ThreadsOfThisProcess();
        cancel.Cancel(vanto::CRunCancel::EStage::kStop);
    });
    const int nResult = Select(std::vector<std::string>(kSilentCount, strEntry), &cancel);
    stopper.join();

    EXPECT_EQ(nResult, -1);
    EXPECT_LT(m_elapsed, 10s);  // not the 60 s limit
    EXPECT_EQ(m_errors.Code(), 100u);
    EXPECT_EQ(Posted(), (Pairs{{108, 1}}));
    // Every candidate was waited for, each on the selector's own thread.
    EXPECT_EQ(m_log.Count("PingXMPPSrvThread \"" + strEntry + "\" Cancelled."), kSilentCount);
    EXPECT_EQ(nThreadsWaiting, nThreadsBefore);
}

TEST_F(ServerProbeTest, StopBeforeTheRunEndsItAtOnce) {
    vanto::test::CSilentListener silent;
    const std::string strEntry = At("127.0.0.1", silent.Port());
    vanto::CRunCancel cancel;
    cancel.Cancel(vanto::CRunCancel::EStage::kStop);
    EXPECT_EQ(Select({strEntry, strEntry}, &cancel), -1);
    EXPECT_LT(m_elapsed, 10s);
    EXPECT_EQ(m_errors.Code(), 100u);
    EXPECT_EQ(Posted(), (Pairs{{108, 1}}));
}

// ---- With a proxy: HTTP probes

TEST_F(ServerProbeTest, HttpProbeAsksTheProxyForTheHostAlone) {
    vanto::test::CTinyProxy proxy;
    ASSERT_TRUE(proxy.Ready());
    UseProxy(proxy.Port());
    // Nothing listens on port 80 of these hosts: the proxy's error answer completes the
    // request all the same, and that is all that counts.
    const std::vector<std::string> vecEntries = {"127.0.0.2:443", "127.0.0.3:5222"};
    const int nIndex = Select(vecEntries);
    EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), nIndex);
    ASSERT_TRUE(nIndex == 0 || nIndex == 1) << nIndex;
    const std::string strHost = vecEntries[nIndex].substr(0, vecEntries[nIndex].find(':'));

    EXPECT_EQ(Posted(), (Pairs{{108, 1}, {108, 2}}));
    EXPECT_TRUE(m_log.Contains("Get valid xmpp server: " + vecEntries[nIndex]));
    EXPECT_TRUE(m_log.ContainsSubstring("PingXMPPSrvThread \"http://" + strHost + "\" Elaspe:"));
    EXPECT_TRUE(proxy.WaitForLog("GET http://" + strHost + "/ HTTP/1.1", 5s)) << proxy.Log();
    EXPECT_TRUE(proxy.WaitForLog("opening connection to " + strHost + ":80", 5s)) << proxy.Log();
}

TEST_F(ServerProbeTest, HttpProbeCountsAnyAnswerWhateverItsSize) {
    constexpr std::size_t k2MiB = 2 * 1024 * 1024;
    const struct {
        const char* pszStatus;
        std::size_t nBodyBytes;
    } kAnswers[] = {{"200 OK", k2MiB}, {"404 Not Found", k2MiB}, {"200 OK", 0}};
    for (const auto& answer : kAnswers) {
        SCOPED_TRACE(std::string(answer.pszStatus) + ", " + std::to_string(answer.nBodyBytes));
        m_core.ClearPostedEvents();
        m_log.Clear();
        vanto::test::CSlowHttpProxy proxy(0ms, answer.pszStatus, answer.nBodyBytes);
        UseProxy(proxy.Port());
        // The empty entry never counts, so only the answer can end the run before its limit.
        EXPECT_EQ(Select({"", "127.0.0.2:5222"}), 1);
        EXPECT_LT(m_elapsed, 20s);
        EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), 1);
        EXPECT_EQ(Posted(), (Pairs{{108, 1}, {108, 2}}));
        EXPECT_TRUE(m_log.ContainsSubstring("PingXMPPSrvThread \"http://127.0.0.2\" Elaspe:"));
        EXPECT_EQ(proxy.RequestLines(), std::vector<std::string>{"GET http://127.0.0.2/ HTTP/1.1"});
    }
}

TEST_F(ServerProbeTest, HttpProbeFailsWhenTheProxyCannotBeReached) {
    vanto::test::CRefusingPort refused;
    UseProxy(refused.Port());
    EXPECT_EQ(Select({"127.0.0.2:443", "127.0.0.3"}), -1);
    EXPECT_LT(m_elapsed, 20s);
    EXPECT_EQ(m_errors.Code(), 103u);
    EXPECT_TRUE(m_log.Contains("PingXMPPSrvThread \"http://127.0.0.2\" Error."));
    EXPECT_TRUE(m_log.Contains("PingXMPPSrvThread \"http://127.0.0.3\" Error."));
}

TEST_F(ServerProbeTest, HttpProbeRefusesHostsThatWouldChangeTheUrl) {
    vanto::test::CTinyProxy proxy;
    ASSERT_TRUE(proxy.Ready());
    UseProxy(proxy.Port());
    EXPECT_EQ(Select({"user@127.0.0.2", "127.0.0.2/path", "127.0.0.2?q"}), -1);
    EXPECT_LT(m_elapsed, 20s);  // each counted as a failure at once
    EXPECT_EQ(m_errors.Code(), 103u);
    EXPECT_TRUE(m_log.Contains("PingXMPPSrvThread \"http://user@127.0.0.2\" Error."));
    EXPECT_EQ(proxy.Log().find("Request ("), std::string::npos) << proxy.Log();
}

// ---- Late probes

TEST_F(ServerProbeTest, LateSuccessAfterTheLimitFailsButKeepsItsIndex) {
    vanto::test::CSlowHttpProxy proxy(600ms);
    UseProxy(proxy.Port());
    SetTimings(150, 5000);
    // The empty entry never counts, so only the limit or the slow probe can end the run.
    EXPECT_EQ(Select({"", "127.0.0.2"}), -1);
    EXPECT_GE(m_elapsed, 150ms);
    EXPECT_EQ(m_errors.Code(), 103u);
    EXPECT_EQ(Posted(), (Pairs{{108, 1}, {108, 103}}));
    // The selector waited for the probe, which claimed after the limit.
    EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), 1);
    EXPECT_TRUE(m_log.ContainsSubstring("PingXMPPSrvThread \"http://127.0.0.2\" Elaspe:"));
    EXPECT_FALSE(m_log.ContainsSubstring("Get valid xmpp server"));
}

TEST_F(ServerProbeTest, ProbeThatOutlivesItsWaitIsCancelledBeforeTheSelectionReturns) {
    vanto::test::CSlowHttpProxy proxy(800ms);
    UseProxy(proxy.Port());
    SetTimings(100, 20);  // the slow probe outlives its selector's wait for it
    const std::size_t nThreadsBefore = ThreadsOfThisProcess();
    EXPECT_EQ(Select({"", "127.0.0.2"}), -1);
    EXPECT_LT(m_elapsed, 5s);
    // Its request was cancelled and its thread joined: nothing of the run goes on.
    EXPECT_EQ(ThreadsOfThisProcess(), nThreadsBefore);
    EXPECT_TRUE(m_log.Contains("PingXMPPSrvThread \"http://127.0.0.2\" Cancelled."));
    EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), -1);

    EXPECT_EQ(Select({"127.0.0.9"}), 0);  // the next log-in's selection
    // Past the time the old proxy would have answered, the newer outcome stands.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), 0);
    EXPECT_FALSE(m_log.ContainsSubstring("PingXMPPSrvThread \"http://127.0.0.2\" Elaspe:"));
}

// A host whose GetInterface answers 1 but fills the pointer: the interface is there.
class CAnswersOneCore final : public IAPP_interface::IAppCore {
  public:
    explicit CAnswersOneCore(IAPP_interface::IAppCore& inner) : m_inner(inner) {}
    int RegisterInterface(const char16_t* pszName, void* pInterface) override {
        return m_inner.RegisterInterface(pszName, pInterface);
    }
    int UnregisterInterface(int nCookie) override { return m_inner.UnregisterInterface(nCookie); }
    int GetInterface(const char16_t* pszName, void** ppInterface) override {
        m_inner.GetInterface(pszName, ppInterface);
        return 1;
    }
    int PostEvent(int nEvent, int nParam1, const char16_t* pszParam2, int nParam3) override {
        return m_inner.PostEvent(nEvent, nParam1, pszParam2, nParam3);
    }

  private:
    IAPP_interface::IAppCore& m_inner;
};

TEST_F(ServerProbeTest, ProxyIsJudgedByTheInterfacePointerNotTheResult) {
    vanto::test::CTinyProxy proxy;
    ASSERT_TRUE(proxy.Ready());
    UseProxy(proxy.Port());
    CAnswersOneCore core(m_core);
    vanto::g_pAppCore.store(&core);
    // A proxy-only network: the servers' XMPP ports refuse, only the proxy answers.
    vanto::test::CRefusingPort refused;
    const int nIndex = Select({At("127.0.0.2", refused.Port()), At("127.0.0.3", refused.Port())});
    vanto::g_pAppCore.store(&m_core);
    EXPECT_TRUE(nIndex == 0 || nIndex == 1) << nIndex;
    EXPECT_EQ(Posted(), (Pairs{{108, 1}, {108, 2}}));
    EXPECT_TRUE(proxy.WaitForLog("GET http://127.0.0.", 5s)) << proxy.Log();
    EXPECT_FALSE(m_log.ContainsSubstring("socket select error"));
}

// ---- Many candidates

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's shadow of ten thousand live threads outgrows a test machine's memory: the
// scale is shown by the other builds, the races of a large run by this one.
constexpr int kManyCandidates = 500;
#else
constexpr int kManyCandidates = 10000;
#endif

TEST_F(ServerProbeTest, TenThousandCandidatesStayCorrect) {
    // One socket per probe: take what the hard limit allows.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    vanto::test::CAnsweringListener answering;
    vanto::test::CRefusingPort refused;
    constexpr int kCount = kManyCandidates;
    constexpr int kAnsweringIndex = kCount * 9 / 10;
    std::vector<std::string> vecEntries(kCount, At("127.0.0.1", refused.Port()));
    vecEntries[kAnsweringIndex] = At("127.0.0.1", answering.Port());
    SetTimings(5000, 5000);

    const int nResult = Select(vecEntries);
    if (nResult >= 0) {
        EXPECT_EQ(nResult, kAnsweringIndex);
        EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), kAnsweringIndex);
    } else {
        // Only when the process could not have a socket for the answering probe.
        EXPECT_LT(limit.rlim_max, static_cast<rlim_t>(kCount));
        EXPECT_EQ(m_errors.Code(), 103u);
    }

    // All failing: the count completes and ends the run before its limit.
    vecEntries[kAnsweringIndex] = At("127.0.0.1", refused.Port());
    m_errors.SetCode(100);
    const bool bEverySocket = limit.rlim_max >= static_cast<rlim_t>(kCount + 100);
    // A probe without a socket never counts; then only the limit ends the run.
    SetTimings(bEverySocket ? kProductRunWaitMs : 3000, 5000);
    EXPECT_EQ(Select(vecEntries), -1);
    EXPECT_EQ(m_errors.Code(), 103u);
    if (bEverySocket) {
        EXPECT_LT(m_elapsed, 50s);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
