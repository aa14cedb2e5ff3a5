// A host learns why a step failed from the plug-in's last outcome record
// (VantoLoginLastOutcome, vanto_outcome.h), read by the tests' own minimal host: each row
// makes one step fail against the reference service and expects its record, while
// GetLoginError keeps its code and its empty message.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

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
        LogInToItsEnd();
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

TEST_F(LastOutcomeTest, AReaderGivenNoRecordOrAnotherSizeIsRefused) {
    EXPECT_EQ(VantoLoginLastOutcome(nullptr), VANTO_E_INVALID_ARGUMENT);
    VantoLoginOutcome outcome{};
    outcome.nSize = sizeof outcome - 1;
    EXPECT_EQ(VantoLoginLastOutcome(&outcome), VANTO_E_INVALID_ARGUMENT);
    EXPECT_EQ(outcome.eKind, 0);
    EXPECT_EQ(VantoLoginPublishOutcome(nullptr), VANTO_E_INVALID_ARGUMENT);
}

}  // namespace
