// The hand-over of the chosen XMPP server to the network module, against the static core with
// the reference host core as the host: the record field by field, the proxy with and without
// credentials, and every silent give-up with the calls made before it. The hand-over opens no
// socket (the network module only records), so the entries may name any address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "TestSupport.h"
#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/LoginTexts.h"
#include "core/PluginContext.h"
#include "xmpp/ServerHandover.h"
#include "xmpp/ServerProbe.h"

namespace {

using namespace std::chrono_literals;
using vanto::host::tagNetCall;
using vanto::host::tagProxyAnswer;
using vanto::test::U16;
using vanto::test::Utf8;

// Each test puts one entry in the second place of a two-item server list, runs LoginXMPPSrv on the
// test's own thread and compares its result with the calls the core's network module recorded. The
// hand-over finds its host through the global g_pAppCore, so SetUp publishes m_core there and
// TearDown withdraws it before the member is destroyed. SetUp also fills the account, login
// parameter, P2P list and machine id that a full hand-over needs. Tests that loop over cases share
// one core and clear its recorded calls before each case.
class ServerHandoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the resource query below reads the settings.
        std::ofstream(m_settings.Dir().File("machine-id")) << "0123456789abcdef0123456789abcdef\n";
        m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("machine-id");
        m_settings.Apply();
        vanto::g_pAppCore.store(&m_core);
        // The account as Login stores it.
        m_texts.SetAccount(u"alice@example.org", u"secret");
        m_texts.SetLoginParam(7);
        m_lists.SetP2pServers({"127.0.0.1:3478", "p2p.example.org:3479"});
        // The expected resource comes from the same library call rather than a literal. It has to
        // follow Apply, because the query depends on MachineIdFile, as the NoResource case shows.
        char16_t szResource[256] = {};
        ASSERT_NE(LumoFunction::QueryMachineXMPPRes(szResource), 0);
        m_strResource = szResource;
    }
    void TearDown() override {
        m_core.Settings().ClearProxyAnswer();
        vanto::g_pAppCore.store(nullptr);
    }

    // The chosen entry is the second of two, so a hand-over of the wrong index shows.
    int HandOver(const std::u16string& strEntry, int nIndex = 1) {
        m_lists.SetImServers({u"127.0.0.1:1", strEntry});
        // The published copy says another candidate: the hand-over takes the index it is given.
        vanto::g_nXMPPSrvIndex.store(nIndex == 1 ? 0 : 1);
        // With index -1 the published copy is 1, a usable entry, so a hand-over that read the
        // global would succeed where -1 is expected.
        return vanto::LoginXMPPSrv(m_lists, m_texts, nIndex);
    }

    // Names stay in call order, so comparing the whole vector checks the sequence and also that
    // nothing extra was called.
    std::vector<std::string> CallNames() {
        std::vector<std::string> names;
        for (const tagNetCall& call : m_core.RecordingNetwork().Calls())
            names.push_back(call.strName);
        return names;
    }

    // Returns a copy of the first match. A miss is recorded as a non-fatal failure and yields an
    // empty record, so the caller's later checks still run.
    tagNetCall Call(const std::string& strName) {
        for (const tagNetCall& call : m_core.RecordingNetwork().Calls())
            if (call.strName == strName) return call;
        ADD_FAILURE() << "no call " << strName;
        return {};
    }

    static bool AllZero(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] != 0) return false;
        return true;
    }

    // Members are destroyed in reverse order, so the settings outlive the core, lists and texts
    // declared after them.
    vanto::test::CTestSettings m_settings;
    vanto::host::CReferenceHostCore m_core;
    vanto::CDirectoryLists m_lists;
    vanto::CLoginTexts m_texts;
    vanto::CLoginErrors m_errors;
    std::u16string m_strResource;
};

const std::vector<std::string> kFullHandover = {"Reset", "GetState", "SetP2PServers",
                                                "SetServerInfo", "StartLogin"};
// The first two names of the full hand-over: a give-up must stop before SetP2PServers.
const std::vector<std::string> kGaveUp = {"Reset", "GetState"};

TEST_F(ServerHandoverTest, HandsTheEntryOverAsHostAndPort) {
    struct tagCase {
        std::u16string strEntry;
        std::string strHost;
        int nPort;
    };
    // The port is kept in 16 bits: 70000 - 65536 = 4464. No colon gives the default 5222, while a
    // colon with nothing after it gives 0. A colon in first place doesn't separate anything, so
    // ":443" stays whole as the host and gets the default port.
    const tagCase arrCases[] = {
        {u"10.0.0.5", "10.0.0.5", 5222},
        {u"10.0.0.5:443", "10.0.0.5", 443},
        {u"10.0.0.5:", "10.0.0.5", 0},
        {u":443", ":443", 5222},
        {u"10.0.0.5:1:7", "10.0.0.5", 1},  // the first colon's number; the probe tried 7
        {u"xmpp.example.org:70000", "xmpp.example.org", 4464},
        {std::u16string(254, u'a'), std::string(254, 'a'), 5222},  // the longest host that fits
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(Utf8(c.strEntry));
        // Call returns the first match, so records left from the previous case would be checked
        // instead of this one's.
        m_core.RecordingNetwork().ClearCalls();
        EXPECT_EQ(HandOver(c.strEntry), 0);
        EXPECT_EQ(CallNames(), kFullHandover);

        const tagNetServerInfo info = Call("SetServerInfo").info;
        EXPECT_EQ(info.bUseProxy, 0);
        EXPECT_EQ(std::string(info.szSrvHost), c.strHost);
        EXPECT_TRUE(
            AllZero(info.szSrvHost + c.strHost.size(), sizeof info.szSrvHost - c.strHost.size()));
        EXPECT_EQ(info.nSrvPort, c.nPort);
        EXPECT_EQ(info.nProxyType, 0);
        EXPECT_EQ(std::string(info.szProxyHost), "");
        EXPECT_EQ(info.nProxyPort, 0);
        EXPECT_EQ(std::string(info.szProxyUser), "");
        EXPECT_EQ(std::string(info.szProxyPassword), "");

        EXPECT_EQ(Call("SetP2PServers").vecP2p, m_lists.P2pServers());
        const tagNetCall start = Call("StartLogin");
        EXPECT_EQ(Utf8(start.strUser), "alice@example.org");
        EXPECT_EQ(Utf8(start.strPassword), "secret");
        EXPECT_EQ(Utf8(start.strResource), Utf8(m_strResource));
        EXPECT_EQ(start.nParam, 7);
    }
    EXPECT_TRUE(m_core.PostedEvents().empty());
}

TEST_F(ServerHandoverTest, CarriesTheHostsProxy) {
    struct tagCase {
        const char* pszName;
        tagProxyAnswer answer;
        int bUseProxy;
        int nProxyType;
        std::string strUser, strPassword;
    };
    // The first value of an answer decides bUseProxy and whether the type is passed on: in the
    // last case it is 0, so nProxyType is 0 although the answer says 1. The fifth value is the
    // credentials flag.
    const tagCase arrCases[] = {
        {"HttpWithCredentials",
         {1, 1, "proxy.example.org", 3128, 1, "bob", "hunter2"},
         1,
         1,
         "bob",
         "hunter2"},
        // Without the credentials flag both texts are empty, and nothing of them stays behind.
        {"SocksWithoutCredentials",
         {1, 2, "socks.example.org", 1080, 0, "bob", "hunter2"},
         1,
         2,
         "",
         ""},
        // No proxy in use, but the buffers hold what the host wrote.
        {"ZeroAnswerKeepsWhatWasWritten",
         {0, 1, "proxy.example.org", 3128, 1, "bob", "hunter2"},
         0,
         0,
         "bob",
         "hunter2"},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        m_core.RecordingNetwork().ClearCalls();
        m_core.Settings().SetProxyAnswer(c.answer);
        EXPECT_EQ(HandOver(u"127.0.0.1:5222"), 0);
        // Stops the test here, because without a SetServerInfo call the checks below would only
        // compare an empty record.
        ASSERT_EQ(CallNames(), kFullHandover);
        const tagNetServerInfo info = Call("SetServerInfo").info;
        EXPECT_EQ(info.bUseProxy, c.bUseProxy);
        EXPECT_EQ(info.nProxyType, c.nProxyType);
        EXPECT_EQ(std::string(info.szSrvHost), "127.0.0.1");
        EXPECT_EQ(info.nSrvPort, 5222);
        EXPECT_EQ(std::string(info.szProxyHost), c.answer.strHost);
        EXPECT_EQ(info.nProxyPort, c.answer.nPort);
        EXPECT_EQ(std::string(info.szProxyUser), c.strUser);
        EXPECT_EQ(std::string(info.szProxyPassword), c.strPassword);
        // An empty expected password marks the case without credentials. The whole buffers are
        // checked, since a text left behind a leading NUL would still compare as empty.
        if (c.strPassword.empty()) {
            EXPECT_TRUE(AllZero(info.szProxyUser, sizeof info.szProxyUser));
            EXPECT_TRUE(AllZero(info.szProxyPassword, sizeof info.szProxyPassword));
        }
    }
}

// No give-up records a code or posts an event; only a module still busy after Reset is
// logged, as that leaves the log-in busy with nothing else to tell the host why.
TEST_F(ServerHandoverTest, GivesUpAfterResetAndGetState) {
    // Under a UTF-8 locale "é" takes two bytes of ANSI text.
    const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(utf8, locale_t(nullptr));
    struct tagCase {
        const char* pszName;
        std::u16string strEntry;
        std::function<void()> setup;
        std::function<void()> undo;
        int nIndex = 1;
        const char* pszLogLine = nullptr;
    };
    const std::function<void()> none = [] {};
    const tagCase arrCases[] = {
        {"NetworkModuleBusy", u"127.0.0.1:5222",
         [&] { m_core.RecordingNetwork().SetStateAnswer(3); },
         [&] { m_core.RecordingNetwork().SetStateAnswer(0); }, 1,
         "Hand-over not made: the network module answers state 3 after Reset. The log-in stays "
         "busy until the module posts event 100 or 101, or the host calls Logout."},
        {"EmptyEntry", u"", none, none},
        {"NoChosenIndex", u"127.0.0.1:5222", none, none, -1},
        {"NoResource", u"127.0.0.1:5222",
         [&] {
             m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("missing");
             m_settings.Apply();
         },
         [&] {
             m_settings.Values()["MachineIdFile"] = m_settings.Dir().File("machine-id");
             m_settings.Apply();
         }},
        {"HostOf255Units", std::u16string(255, u'a') + u":5222", none, none},
        {"HostOf255AnsiBytes", std::u16string(127, u'\u00e9') + u"a", [&] { ::uselocale(utf8); },
         [] { ::uselocale(LC_GLOBAL_LOCALE); }},
        {"HostWithNul", std::u16string(u"127.0.0.1\0.evil", 15), none, none},
        // A lone candidate is handed over unprobed: a host with a control character or a
        // space in it is no host a network module can be given.
        {"HostWithSpace", u"127.0.0.2 127.0.0.3:5222", none, none},
        {"HostWithNewline", u"127.0.0.3\n127.0.0.2:5222", none, none},
        {"HostWithCrLf", u"xmpp.example.org\r\nx:5222", none, none},
        {"HostWithTab", u"\t10.0.0.5", none, none},
        {"HostWithEscape", u"10.0.0.5\x1b[2J", none, none},
        {"HostWithDel", u"10.0.0.5\u007f", none, none},
        {"HostWithC1Control", u"10.0.0.5\u0085", none, none},
        // No code set holds a lone surrogate: the host has no ANSI form.
        {"HostWithoutAnsiForm", std::u16string(u"127.0.0.\xD800"), none, none},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        m_core.RecordingNetwork().ClearCalls();
        vanto::test::CLogCapture log;
        c.setup();
        const int nResult = HandOver(c.strEntry, c.nIndex);
        c.undo();
        EXPECT_EQ(nResult, -1);
        EXPECT_EQ(CallNames(), kGaveUp);
        if (c.pszLogLine) {
            EXPECT_EQ(log.Lines(), std::vector<std::string>{c.pszLogLine});
        } else {
            EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
        }
    }
    // The longest ANSI host that fits goes through.
    ::uselocale(utf8);
    m_core.RecordingNetwork().ClearCalls();
    EXPECT_EQ(HandOver(std::u16string(127, u'\u00e9')), 0);
    ::uselocale(LC_GLOBAL_LOCALE);
    EXPECT_EQ(std::strlen(Call("SetServerInfo").info.szSrvHost), 254u);
    ::freelocale(utf8);

    EXPECT_TRUE(m_core.PostedEvents().empty());
    EXPECT_EQ(m_errors.Code(), 100u);
}

// Unlike the give-ups above, not even Reset or GetState may be recorded here.
TEST_F(ServerHandoverTest, WithoutHostCoreNothingIsCalled) {
    vanto::g_pAppCore.store(nullptr);
    EXPECT_EQ(HandOver(u"127.0.0.1:5222"), -1);
    vanto::g_pAppCore.store(&m_core);
    EXPECT_TRUE(CallNames().empty());
}

// Stands in for the recording module where the identity of a pointer matters and not just the
// contents behind it.
class CMockNetwork : public INetwork {
  public:
    MOCK_METHOD(int, GetState, (), (override));
    MOCK_METHOD(int, Reset, (), (override));
    MOCK_METHOD(int, SetServerInfo, (const tagNetServerInfo*), (override));
    MOCK_METHOD(int, SetP2PServers, (const std::vector<std::string>*), (override));
    MOCK_METHOD(int, GetServerInfo, (tagNetServerInfo*), (override));
    MOCK_METHOD(int, StartLogin, (const char16_t*, const char16_t*, const char16_t*, int),
                (override));
    MOCK_METHOD(int, Disconnect, (), (override));
};

TEST_F(ServerHandoverTest, PassesTheLoginObjectsOwnP2PList) {
    using ::testing::_;
    using ::testing::Return;
    CMockNetwork network;
    {
        ::testing::InSequence order;
        EXPECT_CALL(network, Reset()).WillOnce(Return(0));
        EXPECT_CALL(network, GetState()).WillOnce(Return(0));
        // Matches by address: a copy of the list with equal contents would fail.
        EXPECT_CALL(network, SetP2PServers(m_lists.P2pList())).WillOnce(Return(0));
        EXPECT_CALL(network, SetServerInfo(_)).WillOnce(Return(0));
        EXPECT_CALL(network, StartLogin(_, _, _, 7)).WillOnce(Return(0));
    }
    m_core.SetNetworkModule(&network);
    EXPECT_EQ(HandOver(u"127.0.0.1:5222"), 0);
    // Takes the local mock out of the core before it is destroyed at the end of the test, which is
    // also when its expectations are verified.
    m_core.SetNetworkModule(nullptr);
}

}  // namespace
