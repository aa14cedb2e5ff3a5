// Stopping a log-in whose worker is inside a request of its own: the stop's wait runs out,
// the request is cancelled, and the stop still ends within a short bound. Against the static
// plug-in core, so that the 5000 ms wait can be shortened.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vanto/ILumoLogin.h>

#include "ReferenceService.h"
#include "TestSupport.h"
#include "core/PluginContext.h"

using namespace std::chrono_literals;

namespace {

TEST(Stop, AWorkerInsideItsOwnRequestIsCancelledWhenTheWaitRunsOut) {
    vanto::tagLoginTimings timings;
    timings.nStopWaitMs = 300;
    vanto::SetLoginTimings(timings);

    vanto::test::CTestSettings settings;
    vanto::service::CReferenceService service(vanto::test::DefaultServiceConfig());
    ASSERT_TRUE(service.Start());
    Json::Value stall;
    stall["mode"] = "stall";
    service.SetFault("/acl", stall);
    settings.Values()["NASAddr"] = service.BaseUrl();
    settings.Apply();
    vanto::test::CLogCapture log;

    vanto::host::CReferenceHostCore core;
    ASSERT_EQ(Dll_Startup(&core), 0);
    void* p = nullptr;
    ASSERT_EQ(core.GetInterface(u"login_interface", &p), 0);
    auto* pLogin = static_cast<ILumoLogin*>(p);

    ASSERT_EQ(pLogin->Login(u"alice", u"secret", 0), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service.RequestCount("/acl") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(service.RequestCount("/acl"), 1u);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pLogin->Logout(), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Not before the wait ran out, and not long after it.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(log.Contains("Login worker still running; cancelling its requests."));
    EXPECT_EQ(pLogin->IsBusy(), 0);
    // The cancelled fetch still handed the host a document, and the log-in went no further.
    EXPECT_TRUE(core.Properties().Document(u"alice").has_value());
    for (const auto& call : core.RecordingNetwork().Calls()) EXPECT_NE(call.strName, "StartLogin");

    // The object is whole afterwards: a new log-in runs to the hand-over.
    service.SetFault("/acl", Json::Value());
    ASSERT_EQ(pLogin->Login(u"alice", u"secret", 0), 0);
    EXPECT_TRUE(core.RecordingNetwork().WaitForCall("StartLogin", 10s));

    EXPECT_EQ(Dll_Shutdown(), 0);
    vanto::SetLoginTimings(vanto::tagLoginTimings{});
}

}  // namespace
