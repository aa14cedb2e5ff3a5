// The login object as a host sees it: the real plug-in, loaded by the reference host core,
// against the reference service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ReferenceService.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using vanto::host::CRecordingNetwork;
using vanto::test::CPluginHost;

namespace {

// Each test gets its own service, settings and loaded plug-in. Members are destroyed in reverse
// order of declaration, so the host goes first, while the service and settings it depends on still
// exist; keep m_pHost below both.
class LoginObject : public ::testing::Test {
  protected:
    // The order matters: the service has to be started before its address goes into the settings,
    // and the settings are applied before the plug-in loads. A failed ASSERT here skips the test
    // body, but TearDown still runs, which is why it checks m_pHost for null.
    void SetUp() override {
        ASSERT_TRUE(m_service.Start()) << "service did not start";
        m_settings.Values()["NASAddr"] = m_service.BaseUrl();
        m_settings.Apply();
        m_pHost = std::make_unique<CPluginHost>(VANTO_PLUGIN_PATH);
        ASSERT_TRUE(m_pHost->Loaded()) << m_pHost->Error();
        m_pLogin = m_pHost->Login();
        ASSERT_NE(m_pLogin, nullptr);
    }
    void TearDown() override {
        if (m_pHost) m_pHost->Unload();
    }

    vanto::host::CReferenceHostCore& Core() { return m_pHost->Core(); }
    CRecordingNetwork& Network() { return Core().RecordingNetwork(); }
    std::size_t NetCallCount(const std::string& strName) {
        std::size_t n = 0;
        // The comparison yields a bool, so each matching call adds 1 and the others add 0.
        for (const auto& call : Network().Calls()) n += call.strName == strName;
        return n;
    }
    // Only parameters above 100 count as errors: 108 with 102 does, while 108 with 0 or 3, and
    // code 100, do not.
    bool ErrorEventPosted() {
        for (const auto& event : Core().PostedEvents()) {
            if ((event.nEvent == 108 || event.nEvent == 109) && event.nParam1 > 100) return true;
        }
        return false;
    }
    // Waits until the condition holds (for state that follows an event delivered elsewhere).
    template <typename F>
    static bool Eventually(F condition, std::chrono::milliseconds timeout = 5s) {
        // The deadline is fixed once, on a clock that wall-clock changes don't move. The condition
        // is tested before the time, so it gets at least one try even with a zero timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::u16string ServiceUrl() {
        char16_t szUrl[1024] = u"untouched";
        // A refused call gives an empty string. A call that returned 0 without writing would give
        // "untouched", so a comparison with an empty string still catches it.
        return m_pLogin->GetServiceUrl(szUrl) == 0 ? std::u16string(szUrl) : std::u16string();
    }

    vanto::test::CTestSettings m_settings;
    vanto::service::CReferenceService m_service{vanto::test::DefaultServiceConfig()};
    std::unique_ptr<CPluginHost> m_pHost;
    // Borrowed from the loaded plug-in and not deleted here. It must not be used after Unload.
    ILumoLogin* m_pLogin = nullptr;
};

TEST_F(LoginObject, AFreshObjectHasNothingToReport) {
    int nCode = 0;
    // The buffer starts as "x" so that the empty text below proves GetLoginError wrote to it.
    // GetServiceUrl is held to the opposite: it fails and leaves its buffer alone.
    char16_t szMsg[1024] = u"x";
    EXPECT_EQ(m_pLogin->GetLoginError(&nCode, szMsg), 0);
    EXPECT_EQ(nCode, 100);
    EXPECT_EQ(std::u16string(szMsg), u"");
    char16_t szUrl[1024] = u"untouched";
    EXPECT_EQ(m_pLogin->GetServiceUrl(szUrl), -1);
    EXPECT_EQ(std::u16string(szUrl), u"untouched");
    EXPECT_EQ(m_pLogin->IsBusy(), 0);
    // Offline and idle: Logout has nothing to stop and nothing to disconnect.
    EXPECT_EQ(m_pLogin->Logout(), -1);
    EXPECT_TRUE(Core().PostedEvents().empty());
    EXPECT_EQ(NetCallCount("Disconnect"), 0u);
}

TEST_F(LoginObject, RefusedLoginStillStoresTheAccount) {
    // Each row lacks a user, a password or both, so no log-in starts. The order helps too: the
    // null row follows one that stored "secret", so a null that was ignored instead of stored as
    // empty would leave "secret" behind and fail.
    struct {
        const char16_t* pszUser;
        const char16_t* pszPassword;
    } const cases[] = {{u"alice", u""}, {u"", u"secret"}, {nullptr, nullptr}, {u"bob", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(vanto::test::Utf8(c.pszUser ? c.pszUser : u"(null)"));
        EXPECT_EQ(m_pLogin->Login(c.pszUser, c.pszPassword, 9), -1);
        char16_t szUser[128] = u"x", szPassword[128] = u"x";
        EXPECT_EQ(m_pLogin->GetAccount(szUser, szPassword), 0);
        EXPECT_EQ(std::u16string(szUser), c.pszUser ? c.pszUser : u"");
        EXPECT_EQ(std::u16string(szPassword), c.pszPassword ? c.pszPassword : u"");
    }
    EXPECT_EQ(m_pLogin->IsBusy(), 0);
    EXPECT_TRUE(Core().PostedEvents().empty());
}

TEST_F(LoginObject, TooLongTextsAreRefusedNotCut) {
    const std::u16string strLong(200, u'a');
    m_pLogin->Login(strLong.c_str(), u"", 0);
    char16_t szUser[128], szPassword[128];
    // A marker in the last of the 128 elements. The 200 characters don't fit, and a cut copy would
    // overwrite the marker; the refusal writes just a terminator at index 0.
    szUser[127] = u'!';
    EXPECT_EQ(m_pLogin->GetAccount(szUser, szPassword), -1);
    EXPECT_EQ(szUser[0], u'\0');
    EXPECT_EQ(szUser[127], u'!');
}

TEST_F(LoginObject, AHandedOverLogInStaysBusyUntilTheNetworkModuleReports) {
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 5), 0);
    ASSERT_TRUE(Network().WaitForCall("StartLogin", 10s));
    EXPECT_EQ(m_pLogin->IsBusy(), 1);
    EXPECT_EQ(ServiceUrl(), vanto::test::U16(m_service.BaseUrl()));

    // While handed over, Login starts nothing but stores the new account.
    EXPECT_EQ(m_pLogin->Login(u"bob", u"other", 6), 0);
    char16_t szUser[128], szPassword[128];
    m_pLogin->GetAccount(szUser, szPassword);
    EXPECT_EQ(std::u16string(szUser), u"bob");
    EXPECT_EQ(std::u16string(szPassword), u"other");
    // The absence of a second StartLogin can't be waited for, so a wrongly started run gets a
    // moment to show itself. The count must stay at the 1 from alice.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(NetCallCount("StartLogin"), 1u);

    // 101 with 5 means nothing; 101 with 4 makes the object online.
    Core().EventManager().RaiseEvent(101, 5);
    // The event is delivered elsewhere, so IsBusy says nothing about its effect until the queue is
    // idle.
    ASSERT_TRUE(Core().EventManager().WaitIdle(5s));
    EXPECT_EQ(m_pLogin->IsBusy(), 1);
    Core().EventManager().RaiseEvent(101, 4);
    ASSERT_TRUE(Core().EventManager().WaitIdle(5s));
    EXPECT_EQ(m_pLogin->IsBusy(), 0);

    // Online with no worker: Logout disconnects without an event; the module's 100 follows.
    Core().ClearPostedEvents();
    EXPECT_EQ(m_pLogin->Logout(), 0);
    EXPECT_EQ(NetCallCount("Disconnect"), 1u);
    // Lets the module's 100 arrive; it is what takes the object offline, and the second Logout
    // relies on that to return -1.
    ASSERT_TRUE(Core().EventManager().WaitIdle(5s));
    EXPECT_TRUE(Core().PostedEvents().empty());
    EXPECT_EQ(m_pLogin->Logout(), -1);  // offline again
    EXPECT_FALSE(ErrorEventPosted());
}

TEST_F(LoginObject, LogoutDuringALogInStopsItWithEventThreeAndStaysOffline) {
    Json::Value stall;
    stall["mode"] = "stall";
    m_service.SetFault("/nas", stall);
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(m_pHost->WaitForPosted(108, 0, 5s));
    // Waits until the stalled request has reached the service, so that Logout has to interrupt a
    // transfer in progress and not a run that has yet to connect.
    ASSERT_TRUE(Eventually([&] { return m_service.RequestCount("/nas") == 1; }));
    EXPECT_EQ(ServiceUrl(), u"");

    const auto start = std::chrono::steady_clock::now();
    // The result is -1 although a run is stopped: it reports that there was no connection to end.
    // The stop itself shows in 108 with 3.
    EXPECT_EQ(m_pLogin->Logout(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // a cancel, not a time-out
    EXPECT_TRUE(m_pHost->WaitForPosted(108, 3, 1s));
    EXPECT_EQ(m_pLogin->IsBusy(), 0);
    EXPECT_EQ(NetCallCount("Disconnect"), 0u);
    EXPECT_FALSE(ErrorEventPosted());
}

TEST_F(LoginObject, LoginAfterAFailedLogInReapsItWithoutAnEvent) {
    // Nothing listens on this port, so the connection is refused at once instead of timing out.
    const int nClosed = vanto::test::FreeLoopbackPort();
    m_settings.Values()["NASAddr"] = "http://127.0.0.1:" + std::to_string(nClosed);
    m_settings.Apply();
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    // The posted event shows that the run began, the idle state that it ended, and the zero count
    // that the reference service was not the one asked.
    ASSERT_TRUE(Eventually([&] {
        return m_service.RequestCount("/nas") == 0 && m_pLogin->IsBusy() == 0 &&
               !Core().PostedEvents().empty();
    }));
    ASSERT_TRUE(m_pHost->WaitNotBusy(10s));

    m_settings.Values()["NASAddr"] = m_service.BaseUrl();
    m_settings.Apply();
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(Network().WaitForCall("StartLogin", 10s));
    // The list was not cleared in between, so this covers both log-ins, including the moment the
    // second one reaps the first one's worker.
    for (const auto& [nEvent, nParam] : m_pHost->PostedPairs()) {
        EXPECT_FALSE(nEvent == 108 && nParam == 3) << "a reap is not a Logout";
    }
    // A refused directory server is a transport failure: code 100, nothing to report.
    EXPECT_FALSE(ErrorEventPosted());
}

TEST_F(LoginObject, ALogInThatAsksNobodyReportsNoEarlierError) {
    Json::Value garbage;
    garbage["mode"] = "garbage";
    m_service.SetFault("/nas", garbage);
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    // This 102 is the earlier error that must not turn up again in the second log-in.
    ASSERT_TRUE(m_pHost->WaitForPosted(108, 102, 10s));
    ASSERT_TRUE(m_pHost->WaitNotBusy(10s));

    // No directory server configured at all: nothing is fetched, so nothing is reported.
    m_settings.Values().removeMember("NASAddr");
    m_settings.Values().removeMember("DirectoryHost");
    m_settings.Apply();
    Core().ClearPostedEvents();
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(Eventually([&] { return m_pLogin->IsBusy() == 0; }));
    ASSERT_TRUE(m_pHost->WaitNotBusy(10s));
    // Gives a late error event time to arrive before its absence is checked. The 102 of the first
    // run was cleared above, so any error found now belongs to the second.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ErrorEventPosted());
    int nCode = 0;
    char16_t szMsg[1024];
    m_pLogin->GetLoginError(&nCode, szMsg);
    // Back to 100 and not the 102 of the first run: a new log-in resets the stored error even when
    // it fetches nothing.
    EXPECT_EQ(nCode, 100);
}

TEST_F(LoginObject, EachLogInBeginsWithoutAServiceAddress) {
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(Network().WaitForCall("StartLogin", 10s));
    ASSERT_FALSE(ServiceUrl().empty());
    // Ends the handed-over state. Without it the object would stay busy and the next Login would
    // only store the account, with no new run to look at.
    Core().EventManager().RaiseEvent(100, 0);
    ASSERT_TRUE(Core().EventManager().WaitIdle(5s));
    ASSERT_EQ(m_pLogin->IsBusy(), 0);

    Json::Value stall;
    stall["mode"] = "stall";
    m_service.SetFault("/nas", stall);
    // The first log-in has already asked for /nas, so the count must restart for 1 to mean the
    // stalled request.
    m_service.ClearRequests();
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(Eventually([&] { return m_service.RequestCount("/nas") == 1; }));
    // The reply is still held back, so an address seen here could only be left over from the first
    // log-in.
    EXPECT_EQ(ServiceUrl(), u"");
    m_pLogin->Logout();
}

TEST_F(LoginObject, ShutdownDuringALogInEndsItWithoutAnEventAndUnloads) {
    Json::Value stall;
    stall["mode"] = "stall";
    m_service.SetFault("/nas", stall);
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(Eventually([&] { return m_service.RequestCount("/nas") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    m_pHost->Unload();  // Dll_Shutdown, then dlclose at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The host keeps its record of posted events after the plug-in is gone, so it can still be
    // read here.
    for (const auto& [nEvent, nParam] : m_pHost->PostedPairs()) {
        EXPECT_FALSE(nEvent == 108 && nParam == 3);
    }
    // With the pointer null, TearDown doesn't unload a second time.
    m_pHost.reset();
}

TEST_F(LoginObject, EventsDeliveredOnTheWorkersOwnThreadDontDeadlockTheStop) {
    // A host that delivers synchronously: the network module's 101 with 4 arrives inside
    // StartLogin, on the worker thread, which must not wait for itself.
    Core().EventManager().SetSynchronousDelivery(true);
    // Set before Login, because the worker may reach StartLogin as soon as it runs.
    Network().SetAfterStartLogin(CRecordingNetwork::EAfter::kOnline);
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(Network().WaitForCall("StartLogin", 10s));
    ASSERT_TRUE(Eventually([&] { return m_pLogin->IsBusy() == 0; }));

    // Online, and the worker counts as stopped: Logout disconnects without event 108 with 3.
    EXPECT_EQ(m_pLogin->Logout(), 0);
    EXPECT_EQ(NetCallCount("Disconnect"), 1u);
    for (const auto& [nEvent, nParam] : m_pHost->PostedPairs()) {
        EXPECT_FALSE(nEvent == 108 && nParam == 3);
    }
    // The stopped worker is reaped by the next log-in from a host thread.
    Network().ClearCalls();
    // The calls were cleared first, so the wait below can't be satisfied by the StartLogin of the
    // first run.
    ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
    ASSERT_TRUE(Network().WaitForCall("StartLogin", 10s));
}

}  // namespace
