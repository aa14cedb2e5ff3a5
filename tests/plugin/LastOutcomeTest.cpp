// A host learns why a step failed from the plug-in's last outcome record
// (VantoLoginLastOutcome, vanto_outcome.h), read by the tests' own minimal host: each row
// makes one step fail against the reference service and expects its record, while
// GetLoginError keeps its code and its empty message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "MinimalHost.h"
#include "ReferenceService.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

Json::Value Directory(const std::vector<std::string>& vecIm) {
    Json::Value directory(Json::objectValue);
    Json::Value& im = directory["im"] = Json::Value(Json::arrayValue);
    for (const std::string& s : vecIm) im.append(s);
    directory["api"] = Json::Value(Json::arrayValue);
    directory["p2p"] = Json::Value(Json::arrayValue);
    return directory;
}

class LastOutcomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Json::Value config = vanto::test::DefaultServiceConfig();
        config["directory"]["im"] = Json::Value(Json::arrayValue);
        config["directory"]["im"].append("127.0.0.1:5222");
        config["directory"]["api"] = Json::Value(Json::arrayValue);
        m_pService = std::make_unique<vanto::service::CReferenceService>(config);
        ASSERT_TRUE(m_pService->Start());
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
        ASSERT_TRUE(m_host.Load(VANTO_PLUGIN_PATH)) << m_host.Error();
        m_pLogin = m_host.Login();
    }
    void TearDown() override {
        m_host.Unload();
        if (m_pService) m_pService->Stop();
    }

    // Logs in and waits until the log-in reported an error (event 108 with a code above 100)
    // or was handed over (StartLogin).
    void LogInToItsEnd() {
        const int nSeen = m_host.StartLoginCount();
        const std::size_t nPosted = m_host.Posted().size();
        ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
        auto ended = [&] {
            const std::vector<std::pair<int, int>> vecPosted = m_host.Posted();
            for (std::size_t i = nPosted; i < vecPosted.size(); ++i) {
                if (vecPosted[i].first == 108 && vecPosted[i].second > 100) return true;
            }
            return m_host.StartLoginCount() > nSeen;
        };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(ended());
    }

    vanto::test::CTestSettings m_settings;
    std::unique_ptr<vanto::service::CReferenceService> m_pService;
    vanto::test::CMinimalHost m_host;
    ILumoLogin* m_pLogin = nullptr;
};

TEST_F(LastOutcomeTest, EachFailedStepLeavesItsRecord) {
    struct tagCase {
        const char* pszName;
        const char* pszPath;             // the faulty request, or null
        Json::Value fault;               // its fault
        std::vector<std::string> vecIm;  // the directory's candidates (empty: as configured)
        int nStep, nKind;
        int nHttpStatus;  // -1: no HTTP record
        int nLoginError;  // GetLoginError's code afterwards
    };
    auto fault = [](const char* pszName, Json::Value value) {
        Json::Value f;
        f[pszName] = std::move(value);
        return f;
    };
    const tagCase cases[] = {
        {"a directory server answering 503",
         "/nas",
         fault("status", 503),
         {},
         VANTO_STEP_DIRECTORY,
         VANTO_STEP_KIND_HTTP_FAILED,
         503,
         105},
        {"a directory answer under another key",
         "/nas",
         fault("mode", "garbage"),
         {},
         VANTO_STEP_DIRECTORY,
         VANTO_STEP_KIND_NOT_CIPHER_TEXT,
         200,
         102},
        {"an account service answering 500 (the log-in goes on)",
         "/acl",
         fault("status", 500),
         {},
         VANTO_STEP_ACCOUNT,
         VANTO_STEP_KIND_HTTP_FAILED,
         500,
         100},
        {"no XMPP candidate reachable",
         nullptr,
         Json::Value(),
         {"127.0.0.1:1", "127.0.0.1:9"},
         VANTO_STEP_TCP_PROBE,
         VANTO_STEP_KIND_CONNECT_FAILED,
         -1,
         103},
        {"nothing failed",
         nullptr,
         Json::Value(),
         {},
         VANTO_STEP_NONE,
         VANTO_STEP_KIND_NONE,
         -1,
         100},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (c.pszPath) {
            ASSERT_TRUE(m_pService->SetFault(c.pszPath, c.fault));
        }
        if (!c.vecIm.empty()) m_pService->SetDirectory(Directory(c.vecIm));
        // What a host reads on the failure's own event (delivered synchronously, on the
        // plug-in's thread): the record is there before the host is told.
        std::atomic<int> nKindOnEvent{-1};
        m_host.SetEventHook([&](int nEvent, int nParam) {
            if (nEvent != 108 || nParam <= 100) return;
            VantoLoginOutcome onEvent;
            if (m_host.LastOutcome(&onEvent)) nKindOnEvent.store(onEvent.eKind);
        });
        LogInToItsEnd();
        m_host.SetEventHook(nullptr);
        if (c.nLoginError > 100) {
            EXPECT_EQ(nKindOnEvent.load(), c.nKind);
        }
        m_pLogin->Logout();
        VantoLoginOutcome outcome;
        ASSERT_TRUE(m_host.LastOutcome(&outcome));
        EXPECT_EQ(outcome.eStep, c.nStep);
        EXPECT_EQ(outcome.eKind, c.nKind);
        EXPECT_EQ(outcome.bHttp, c.nHttpStatus >= 0 ? 1 : 0);
        if (c.nHttpStatus >= 0) {  // the HTTP client's record of the request
            EXPECT_EQ(outcome.http.nHttpStatus, c.nHttpStatus);
            EXPECT_EQ(std::string(outcome.http.szWhere), m_pService->BaseUrl());
        }
        if (c.nStep == VANTO_STEP_DIRECTORY || c.nStep == VANTO_STEP_ACCOUNT) {
            EXPECT_EQ(std::string(outcome.szWhere), m_pService->BaseUrl());
        }
        if (c.nStep == VANTO_STEP_TCP_PROBE) {
            EXPECT_EQ(std::string(outcome.szWhere), c.vecIm.back());
            // The race reports a refused connect as failed, without its error number.
            EXPECT_TRUE(outcome.nSystemError == 0 || outcome.nSystemError == ECONNREFUSED)
                << outcome.nSystemError;
        }
        // The interfaces' own texts stay as they are: the code, and an empty message.
        int nCode = 0;
        char16_t szMessage[1024] = {u'x'};
        ASSERT_EQ(m_pLogin->GetLoginError(&nCode, szMessage), 0);
        EXPECT_EQ(nCode, c.nLoginError);
        EXPECT_EQ(szMessage[0], u'\0');
        if (c.pszPath) {
            ASSERT_TRUE(m_pService->SetFault(c.pszPath, Json::Value()));
        }
        m_pService->SetDirectory(Directory({"127.0.0.1:5222"}));
    }
}

// What a step sink saw, and the log lines beside it, in one list in the order they came.
struct tagSeen {
    std::mutex mutex;
    std::vector<std::string> vecItems;  // "begun 1 0 WHERE", "ended 6 1 WHERE", "log LINE"
    std::thread::id callerThread;
    int nCalls = 0;

    static void Sink(void* pUser, int nPhase, const VantoLoginOutcome* pOutcome) {
        auto* pSeen = static_cast<tagSeen*>(pUser);
        std::lock_guard<std::mutex> lock(pSeen->mutex);
        pSeen->callerThread = std::this_thread::get_id();
        ++pSeen->nCalls;
        pSeen->vecItems.push_back(std::string(nPhase == VANTO_STEP_BEGUN ? "begun " : "ended ") +
                                  std::to_string(pOutcome->eStep) + " " +
                                  std::to_string(pOutcome->eKind) + " " + pOutcome->szWhere);
    }
    std::vector<std::string> Items() {
        std::lock_guard<std::mutex> lock(mutex);
        return vecItems;
    }
};

// A host's step sink gets each step's record as it begins and ends, in the order of the
// steps, on the plug-in's thread, right after the log line the step writes; once removed it
// gets nothing more.
TEST_F(LastOutcomeTest, AStepSinkSeesEveryStepInItsOrder) {
    // Two candidates, so that both are probed; neither is reachable.
    m_pService->SetDirectory(Directory({"127.0.0.1:1", "127.0.0.1:9"}));
    tagSeen seen;
    const int nSink = VantoAddLoginStepSink(&tagSeen::Sink, &seen);
    ASSERT_GT(nSink, 0);
    const int nLogSink = LumoFunction::AddLogSink([&](std::u16string_view strLine) {
        const std::string strText = vanto::test::Utf8(std::u16string(strLine));
        // The lines of the steps only: the rest of the log is not this test's.
        for (const char* pszPrefix : {"Go get NAS: ", "Got NAS Data: ", "PingXMPPSrvThread "}) {
            if (strText.rfind(pszPrefix, 0) == 0) {
                std::lock_guard<std::mutex> lock(seen.mutex);
                seen.vecItems.push_back("log " + std::string(pszPrefix));
            }
        }
    });
    LogInToItsEnd();
    m_pLogin->Logout();
    LumoFunction::RemoveLogSink(nLogSink);
    EXPECT_EQ(VantoRemoveLoginStepSink(nSink), VANTO_OK);
    EXPECT_EQ(VantoRemoveLoginStepSink(nSink), VANTO_E_NOT_FOUND);

    const std::string strBase = m_pService->BaseUrl();
    const std::vector<std::string> vecExpected = {
        "log Go get NAS: ",     "begun 1 0 " + strBase,   "log Got NAS Data: ",
        "ended 1 1 " + strBase, "ended 6 1 " + strBase,
        "begun 2 0 " + strBase,  // the account's "/acl"
        "ended 2 1 " + strBase, "ended 4 12 127.0.0.1:1", "ended 4 12 127.0.0.1:9",
    };
    std::vector<std::string> vecItems = seen.Items();
    // The probes race: their records come in the order they end, each beside its log line.
    vecItems.erase(std::remove(vecItems.begin(), vecItems.end(), "log PingXMPPSrvThread "),
                   vecItems.end());
    if (vecItems.size() == vecExpected.size()) std::sort(vecItems.end() - 2, vecItems.end());
    EXPECT_EQ(vecItems, vecExpected);
    EXPECT_NE(seen.callerThread, std::this_thread::get_id());

    // Removed: a later log-in tells it nothing.
    const int nCalls = seen.nCalls;
    LogInToItsEnd();
    m_pLogin->Logout();
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.nCalls, nCalls);
}

// A sink may remove itself from inside its call (the removal does not wait for its own call),
// and a removal on another thread waits until a call in progress has returned.
TEST_F(LastOutcomeTest, AStepSinkIsRemovedOnlyBetweenItsCalls) {
    struct tagState {
        std::atomic<int> nSink{0};
        std::atomic<bool> bInCall{false};
        std::atomic<bool> bReturned{false};
        std::atomic<int> nCalls{0};
    } state;
    auto sink = [](void* pUser, int, const VantoLoginOutcome*) {
        auto* p = static_cast<tagState*>(pUser);
        if (p->nCalls++ > 0) return;
        p->bInCall = true;
        std::this_thread::sleep_for(100ms);  // a remover meanwhile must wait
        p->bReturned = true;
    };
    state.nSink = VantoAddLoginStepSink(sink, &state);
    ASSERT_GT(state.nSink.load(), 0);
    std::thread remover([&] {
        while (!state.bInCall) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(VantoRemoveLoginStepSink(state.nSink), VANTO_OK);
        EXPECT_TRUE(state.bReturned);
    });
    VantoLoginOutcome outcome{};
    outcome.nSize = sizeof outcome;
    EXPECT_EQ(VantoLoginPublishStep(VANTO_STEP_ENDED, &outcome), VANTO_OK);
    remover.join();
    EXPECT_EQ(VantoLoginPublishStep(VANTO_STEP_ENDED, &outcome), VANTO_OK);
    EXPECT_EQ(state.nCalls.load(), 1);

    struct tagSelf {
        int nSink = 0;
        int nRemoved = VANTO_E_FAILED;
    } self;
    self.nSink = VantoAddLoginStepSink(
        [](void* pUser, int, const VantoLoginOutcome*) {
            auto* p = static_cast<tagSelf*>(pUser);
            p->nRemoved = VantoRemoveLoginStepSink(p->nSink);
        },
        &self);
    EXPECT_EQ(VantoLoginPublishStep(VANTO_STEP_BEGUN, &outcome), VANTO_OK);
    EXPECT_EQ(self.nRemoved, VANTO_OK);
    EXPECT_EQ(VantoLoginStepSinkAdded(), 0);

    EXPECT_EQ(VantoAddLoginStepSink(nullptr, nullptr), VANTO_E_INVALID_ARGUMENT);
    EXPECT_EQ(VantoLoginPublishStep(3, &outcome), VANTO_E_INVALID_ARGUMENT);
    outcome.nSize = 1;
    EXPECT_EQ(VantoLoginPublishStep(VANTO_STEP_ENDED, &outcome), VANTO_E_INVALID_ARGUMENT);
}

TEST_F(LastOutcomeTest, AReaderGivenNoRecordOrAnotherSizeIsRefused) {
    EXPECT_EQ(VantoLoginLastOutcome(nullptr), VANTO_E_INVALID_ARGUMENT);
    VantoLoginOutcome outcome{};
    outcome.nSize = sizeof outcome - 1;
    EXPECT_EQ(VantoLoginLastOutcome(&outcome), VANTO_E_INVALID_ARGUMENT);
    EXPECT_EQ(outcome.eKind, 0);
    EXPECT_EQ(VantoLoginPublishOutcome(nullptr), VANTO_E_INVALID_ARGUMENT);
}

}  // namespace
