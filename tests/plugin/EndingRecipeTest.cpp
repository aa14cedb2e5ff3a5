// The recipe by which a host learns that a log-in ended (docs/examples/own-core/LoginEnding.h,
// which docs/host-integration.md points host developers to), followed against the real
// plug-in in the reference host core and the reference service: every ending is told apart,
// the silent ones included, and each comes with what the host can read about it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "LoginEnding.h"
#include "LoopbackServers.h"
#include "ReferenceService.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using EEnding = CLoginEnding::EEnding;
using vanto::host::CRecordingNetwork;

namespace {

// The reference core with the real plug-in, wired to a CLoginEnding the way the recipe asks:
// post observer, event handler, network call observer and log sink.
class CRecipeHost {
  public:
    CRecipeHost() {
        auto& core = m_host.Core();
        m_nPostObserver = core.AddPostObserver([this](const vanto::host::tagPostedEvent& ev) {
            m_ending.OnPosted(ev.nEvent, ev.nParam1);
        });
        core.EventManager().AddEventHandler(10, m_ending.Handler());
        m_nCallObserver =
            core.RecordingNetwork().AddCallObserver([this](const vanto::host::tagNetCall& call) {
                m_ending.OnNetworkCall(call.strName == "GetState", call.strName == "StartLogin");
            });
        m_nSink = LumoFunction::AddLogSink([this](std::u16string_view) { m_ending.OnLogLine(); });
    }
    ~CRecipeHost() {
        m_host.Unload();
        LumoFunction::RemoveLogSink(m_nSink);
        auto& core = m_host.Core();
        core.RecordingNetwork().RemoveCallObserver(m_nCallObserver);
        core.EventManager().RemoveEventHandler(m_ending.Handler());
        core.RemovePostObserver(m_nPostObserver);
    }
    CRecipeHost(const CRecipeHost&) = delete;
    CRecipeHost& operator=(const CRecipeHost&) = delete;

    vanto::test::CPluginHost& Host() { return m_host; }
    ILumoLogin& Login() { return *m_host.Login(); }

    // Arm, Login, Wait: the whole recipe.
    CLoginEnding::tagEnding LogIn(std::chrono::milliseconds timeout = 30s) {
        m_ending.Arm();
        if (Login().Login(u"alice", u"secret", 0) != 0) return {EEnding::kTimedOut, -1};
        return m_ending.Wait(Login(), timeout);
    }
    CLoginEnding& Ending() { return m_ending; }

  private:
    vanto::test::CPluginHost m_host;
    CLoginEnding m_ending;
    int m_nPostObserver = 0;
    int m_nCallObserver = 0;
    int m_nSink = 0;
};

struct tagEndingCase {
    const char* pszName;
    const char* pszNasFault;           // a fault of "/nas" (JSON), or null
    bool bNoXmppServer;                // the directory lists no "im" entry
    bool bRefusingDirectory;           // NASAddr names a port that refuses, not the service
    bool bNoDirectory;                 // NASAddr is empty and no cache file exists
    int nNetworkState;                 // what the network module's GetState answers
    CRecordingNetwork::EAfter eAfter;  // what it reports after StartLogin
    EEnding eEnding;
    int nCode;
    int nLoginError;  // GetLoginError's code afterwards
};

void PrintTo(const tagEndingCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class EndingRecipeTest : public ::testing::TestWithParam<tagEndingCase> {};

TEST_P(EndingRecipeTest, TellsTheEndingApart) {
    const tagEndingCase& c = GetParam();
    vanto::test::CTestSettings settings;
    Json::Value config = vanto::test::DefaultServiceConfig();
    config["directory"]["im"] = Json::Value(Json::arrayValue);
    if (!c.bNoXmppServer) config["directory"]["im"].append("127.0.0.1:5222");
    config["directory"]["api"] = Json::Value(Json::arrayValue);
    vanto::service::CReferenceService service(config);
    ASSERT_TRUE(service.Start());
    if (c.pszNasFault) {
        Json::Value fault;
        ASSERT_TRUE(Json::Reader().parse(c.pszNasFault, fault));
        ASSERT_TRUE(service.SetFault("/nas", fault));
    }
    vanto::test::CRefusingPort refusing;
    settings.Values()["NASAddr"] = c.bNoDirectory ? std::string()
                                   : c.bRefusingDirectory
                                       ? "http://127.0.0.1:" + std::to_string(refusing.Port())
                                       : service.BaseUrl();
    settings.Apply();

    CRecipeHost host;
    ASSERT_TRUE(host.Host().Loaded()) << host.Host().Error();
    auto& core = host.Host().Core();
    core.RecordingNetwork().SetStateAnswer(c.nNetworkState);
    core.RecordingNetwork().SetAfterStartLogin(c.eAfter);

    const CLoginEnding::tagEnding ending = host.LogIn();
    EXPECT_EQ(static_cast<int>(ending.eEnding), static_cast<int>(c.eEnding));
    EXPECT_EQ(ending.nCode, c.nCode);

    int nCode = 0;
    char16_t szMessage[1024] = {u'x'};
    EXPECT_EQ(host.Login().GetLoginError(&nCode, szMessage), 0);
    EXPECT_EQ(nCode, c.nLoginError);
    EXPECT_EQ(szMessage[0], u'\0') << "the message stays empty";

    // What PostEvent's text argument held: none for progress, an empty text for an error.
    for (const auto& ev : core.PostedEvents()) {
        SCOPED_TRACE("event " + std::to_string(ev.nEvent) + " with " + std::to_string(ev.nParam1));
        if ((ev.nEvent == 108 && ev.nParam1 > 100) || ev.nEvent == 109) {
            ASSERT_TRUE(ev.strParam2.has_value());
            EXPECT_TRUE(ev.strParam2->empty());
        } else {
            EXPECT_FALSE(ev.strParam2.has_value());
        }
    }
    // The host then ends what still runs: a session, or a hand-over that gave up. An error
    // event may come while the worker still ends: busy goes to 0 right after it.
    if (ending.eEnding == EEnding::kOnline || ending.eEnding == EEnding::kHandoverGaveUp) {
        host.Login().Logout();
    }
    EXPECT_TRUE(host.Host().WaitNotBusy(10s));
}

using EAfter = CRecordingNetwork::EAfter;
INSTANTIATE_TEST_SUITE_P(
    Endings, EndingRecipeTest,
    ::testing::Values(tagEndingCase{"online", nullptr, false, false, false, 0, EAfter::kOnline,
                                    EEnding::kOnline, 4, 100},
                      tagEndingCase{"network_module_failed", nullptr, false, false, false, 0,
                                    EAfter::kFailed, EEnding::kNetworkFailed, 6, 100},
                      tagEndingCase{"directory_refused", nullptr, false, true, false, 0,
                                    EAfter::kOnline, EEnding::kSilent, 100, 100},
                      tagEndingCase{"no_directory_server", nullptr, false, false, true, 0,
                                    EAfter::kOnline, EEnding::kSilent, 100, 100},
                      tagEndingCase{"directory_empty_answer", R"({"mode":"empty"})", false, false,
                                    false, 0, EAfter::kOnline, EEnding::kErrorEvent, 102, 102},
                      tagEndingCase{"directory_status_503", R"({"status":503})", false, false,
                                    false, 0, EAfter::kOnline, EEnding::kErrorEvent, 105, 105},
                      tagEndingCase{"no_xmpp_server", nullptr, true, false, false, 0,
                                    EAfter::kOnline, EEnding::kErrorEvent, 103, 103},
                      tagEndingCase{"network_module_busy", nullptr, false, false, false, 1,
                                    EAfter::kOnline, EEnding::kHandoverGaveUp, 0, 100}),
    [](const ::testing::TestParamInfo<tagEndingCase>& info) { return info.param.pszName; });

// A Logout from another host thread while the directory server stalls: the recipe's waiter
// sees 108 with 3 and no other ending.
TEST(EndingRecipeStopTest, ALogoutDuringTheLookupIsStopped) {
    vanto::test::CTestSettings settings;
    vanto::service::CReferenceService service(vanto::test::DefaultServiceConfig());
    ASSERT_TRUE(service.Start());
    Json::Value stall;
    stall["mode"] = "stall";
    ASSERT_TRUE(service.SetFault("/nas", stall));
    settings.Values()["NASAddr"] = service.BaseUrl();
    settings.Apply();

    CRecipeHost host;
    ASSERT_TRUE(host.Host().Loaded()) << host.Host().Error();
    std::thread stopper([&] {
        if (!service.WaitForRequests("/nas", 1, 10s)) return;
        host.Ending().OnLogoutBegins();
        host.Login().Logout();
        host.Ending().OnLogoutReturned();
    });
    const CLoginEnding::tagEnding ending = host.LogIn();
    stopper.join();
    EXPECT_EQ(static_cast<int>(ending.eEnding), static_cast<int>(EEnding::kStopped));
    EXPECT_EQ(host.Login().IsBusy(), 0);
    service.Stop();
}

}  // namespace
