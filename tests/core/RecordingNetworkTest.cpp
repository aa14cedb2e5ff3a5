// The recording network module: copies of every argument, the state answer, and the events
// that follow StartLogin and Disconnect.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "TestSupport.h"

namespace vanto::host {
namespace {

using namespace std::chrono_literals;

// Checks the recording network module through two views: its journal of calls, and a handler that
// logs what the event manager delivers. The log keeps the delivering thread beside each event, so
// a test can tell inline delivery from delivery elsewhere. Events may be written by one thread and
// read by another, so both sides take the same mutex. An event test attaches the log, sets the
// delivery mode and the outcome, makes one call, waits until the manager is idle and only then
// reads.
class CEventLog final : public IAPP_interface::IEventHandler {
  public:
    int OnEvent(int nEvent, int nParam, void*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The thread id has to be taken here, inside the callback; afterwards nothing tells which
        // thread delivered the event.
        m_vecEvents.push_back({nEvent, nParam, std::this_thread::get_id()});
        return 0;
    }
    struct tagEvent {
        int nEvent, nParam;
        std::thread::id thread;
    };
    // Returns a copy made under the lock, so the caller can walk it without holding the mutex even
    // if more events arrive.
    std::vector<tagEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecEvents;
    }

  private:
    std::mutex m_mutex;
    std::vector<tagEvent> m_vecEvents;
};

TEST(RecordingNetwork, RecordsCopiesOfEveryArgument) {
    CReferenceHostCore core;
    CRecordingNetwork& net = core.RecordingNetwork();
    // An unusual answer, so that the 7 returned by GetState and the 7 in its journal entry can
    // only come from this setting.
    net.SetStateAnswer(7);
    std::vector<std::string> vecObserved;  // calls come on this thread only
    const int nObserver =
        net.AddCallObserver([&](const tagNetCall& call) { vecObserved.push_back(call.strName); });

    // Zeroed first, so the fields that are not set below have known values when the record is
    // copied.
    tagNetServerInfo info{};
    info.bUseProxy = 1;
    std::strcpy(info.szSrvHost, "127.0.0.1");
    info.nSrvPort = 5222;
    info.nProxyType = 2;
    std::strcpy(info.szProxyPassword, "pw");
    std::vector<std::string> vecP2p = {"127.0.0.1:3478", "127.0.0.2:3478"};
    std::u16string strPassword = u"secret";

    EXPECT_EQ(net.Reset(), 0);
    EXPECT_EQ(net.GetState(), 7);
    EXPECT_EQ(net.SetP2PServers(&vecP2p), 0);
    EXPECT_EQ(net.SetServerInfo(&info), 0);
    EXPECT_EQ(net.StartLogin(u"alice", strPassword.c_str(), nullptr, 42), 0);
    // What the caller owns may change once the call is over.
    vecP2p.clear();
    std::memset(&info, 0, sizeof(info));
    strPassword.assign(u"XXXXXX");

    tagNetServerInfo back{};
    EXPECT_EQ(net.GetServerInfo(&back), 0);
    EXPECT_STREQ(back.szSrvHost, "127.0.0.1");
    // A refused call is journalled too: this one becomes the seventh entry, with nResult -1.
    EXPECT_EQ(net.SetServerInfo(nullptr), -1);

    const auto calls = net.Calls();
    const char* const expectedNames[] = {"Reset",         "GetState",   "SetP2PServers",
                                         "SetServerInfo", "StartLogin", "GetServerInfo",
                                         "SetServerInfo"};
    // Fatal on a mismatch, because the checks below index entries up to calls[6].
    ASSERT_EQ(calls.size(), std::size(expectedNames));
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].strName, expectedNames[i]) << i;
    EXPECT_EQ(calls[1].nResult, 7);
    EXPECT_EQ(calls[2].vecP2p, (std::vector<std::string>{"127.0.0.1:3478", "127.0.0.2:3478"}));
    EXPECT_EQ(calls[3].info.bUseProxy, 1);
    EXPECT_STREQ(calls[3].info.szSrvHost, "127.0.0.1");
    EXPECT_EQ(calls[3].info.nSrvPort, 5222);
    EXPECT_EQ(calls[3].info.nProxyType, 2);
    EXPECT_STREQ(calls[3].info.szProxyPassword, "pw");
    EXPECT_EQ(calls[4].strUser, u"alice");
    EXPECT_EQ(calls[4].strPassword, u"secret");
    // The null resource passed to StartLogin is recorded as an empty string.
    EXPECT_EQ(calls[4].strResource, u"");
    EXPECT_EQ(calls[4].nParam, 42);
    EXPECT_EQ(calls[6].nResult, -1);
    // Removed before one more Reset, so that eighth call must be missing from vecObserved, which
    // still holds the seven names.
    net.RemoveCallObserver(nObserver);
    net.Reset();
    EXPECT_EQ(vecObserved,
              std::vector<std::string>(std::begin(expectedNames), std::end(expectedNames)));

    // A call made before the wait counts, so a wait of zero succeeds here. Disconnect was never
    // called, so the next wait runs its full 20 ms and fails.
    EXPECT_TRUE(net.WaitForCall("StartLogin", 0ms));
    EXPECT_FALSE(net.WaitForCall("Disconnect", 20ms));
    net.ClearCalls();
    EXPECT_TRUE(net.Calls().empty());
}

TEST(RecordingNetwork, OutcomesArriveAsEvents) {
    using EAfter = CRecordingNetwork::EAfter;
    const struct {
        const char* pszWhat;
        EAfter after;
        bool bSynchronous;
        bool bDisconnect;
        std::vector<std::pair<int, int>> expected;
        bool bInline;  // delivered on the calling thread
    } cases[] = {
        {"nothing", EAfter::kNothing, false, false, {}, false},
        {"online", EAfter::kOnline, false, false, {{101, 4}}, false},
        {"failed", EAfter::kFailed, false, false, {{101, 6}}, false},
        {"online, synchronous", EAfter::kOnline, true, false, {{101, 4}}, true},
        {"disconnect", EAfter::kNothing, false, true, {{100, 0}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CReferenceHostCore core;
        CEventLog log;
        // Attached before the call under test, so that an event delivered inline is not missed.
        core.EventManager().AddEventHandler(3, &log);
        core.EventManager().SetSynchronousDelivery(c.bSynchronous);
        core.RecordingNetwork().SetAfterStartLogin(c.after);
        if (c.bDisconnect) {
            EXPECT_EQ(core.RecordingNetwork().Disconnect(), 0);
        } else {
            EXPECT_EQ(core.RecordingNetwork().StartLogin(u"alice", u"secret", u"res", 0), 0);
        }
        // Delivery may still be under way on another thread when the call returns. Without this
        // wait the log could be read too early, and the row that expects no event would prove
        // nothing.
        ASSERT_TRUE(core.EventManager().WaitIdle(5s));
        const auto events = log.Events();
        ASSERT_EQ(events.size(), c.expected.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(std::make_pair(events[i].nEvent, events[i].nParam), c.expected[i]);
            // Compares two truths: the event came on this thread exactly when the row says it is
            // delivered inline.
            EXPECT_EQ(events[i].thread == std::this_thread::get_id(), c.bInline);
        }
        // The log is declared after the core and is therefore destroyed first, so it is detached
        // while it still exists.
        core.EventManager().RemoveEventHandler(&log);
    }
}

}  // namespace
}  // namespace vanto::host
