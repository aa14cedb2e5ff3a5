// Interfaces registered and looked up by name: the cookie rules the plug-in's start and stop
// depend on, the core's own interfaces, and the replaceable network module.
#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"

namespace vanto::host {
namespace {

// Exercises the core's table of named interfaces: registering yields a cookie, lookup goes by
// name, and unregistering goes by cookie. One name stands for one interface at a time, and a
// refused call answers -1 and leaves the existing entry as it was. The core's own interfaces are
// found through the same lookup, and the network one can be swapped for another module. The last
// test reads the journal in which the core notes these calls.
TEST(Registry, CookieRules) {
    CReferenceHostCore core;
    // Only the addresses of these two matter; they stand in for two different interfaces.
    int a = 0, b = 0;
    struct tagStep {
        const char* pszWhat;
        const char16_t* pszName;
        void* pInterface;
        int nExpected;  // -1, or 1 for "a new cookie > 0", or 2 for "the first cookie again"
    };
    // The rows run in order on one core and build on each other. For example, test_b is still free
    // for the last row because the earlier attempt with a null interface was refused.
    const tagStep steps[] = {
        {"first registration", u"test_a", &a, 1},
        {"same name, other interface", u"test_a", &b, -1},
        {"same name, same interface", u"test_a", &a, 2},
        {"empty name", u"", &a, -1},
        {"null name", nullptr, &a, -1},
        {"null interface", u"test_b", nullptr, -1},
        {"taken builtin name", u"core_eventmagr", &a, -1},
        {"other name", u"test_b", &b, 1},
    };
    int nFirst = 0;
    std::vector<int> vecCookies;
    for (const tagStep& step : steps) {
        SCOPED_TRACE(step.pszWhat);
        const int nCookie = core.RegisterInterface(step.pszName, step.pInterface);
        if (step.nExpected == -1) {
            EXPECT_EQ(nCookie, -1);
        } else if (step.nExpected == 2) {
            EXPECT_EQ(nCookie, nFirst);
        } else {
            EXPECT_GT(nCookie, 0);
            // A new registration must not get a cookie that an earlier row already received.
            EXPECT_EQ(std::count(vecCookies.begin(), vecCookies.end(), nCookie), 0);
            vecCookies.push_back(nCookie);
            // Zero can mean "not set yet" because valid cookies are greater than zero.
            if (nFirst == 0) nFirst = nCookie;
        }
    }

    void* p = nullptr;
    ASSERT_EQ(core.GetInterface(u"test_a", &p), 0);
    // Still the first interface, so the refused attempt to register b under this name did not
    // overwrite it.
    EXPECT_EQ(p, &a);
    EXPECT_EQ(core.GetInterface(u"test_a", nullptr), -1);

    // The same interface was registered twice under this cookie, yet one call releases it:
    // repeated registrations are not counted. The second call therefore finds nothing.
    EXPECT_EQ(core.UnregisterInterface(nFirst), 0);
    EXPECT_EQ(core.UnregisterInterface(nFirst), -1);
    EXPECT_EQ(core.UnregisterInterface(12345), -1);
    // Starts out non-null, so that a failed lookup which cleared the output would be noticed.
    void* pUntouched = &b;
    EXPECT_EQ(core.GetInterface(u"test_a", &pUntouched), -1);
    EXPECT_EQ(pUntouched, &b);
    // The name is free again, for any interface.
    EXPECT_GT(core.RegisterInterface(u"test_a", &b), 0);
}

TEST(Registry, GivesOutItsOwnInterfaces) {
    CReferenceHostCore core;
    // Each object is cast to its interface before it becomes a void pointer, because a base class
    // may lie at another address than the whole object. Callers cast the void pointer straight
    // back to the interface.
    const std::pair<const char16_t*, void*> expected[] = {
        {u"core_eventmagr", static_cast<IEventManager*>(&core.EventManager())},
        {u"setting_interface", static_cast<ISetting*>(&core.Settings())},
        {u"prop_interface", static_cast<IProperty*>(&core.Properties())},
        {u"net_network", static_cast<INetwork*>(&core.RecordingNetwork())},
    };
    for (const auto& [pszName, pInterface] : expected) {
        SCOPED_TRACE(vanto::test::Utf8(pszName));
        void* p = nullptr;
        ASSERT_EQ(core.GetInterface(pszName, &p), 0);
        EXPECT_EQ(p, pInterface);
    }
}

TEST(Registry, NetworkModuleCanBeReplacedAndRestored) {
    CReferenceHostCore core;
    CEventManager otherEvents;
    CRecordingNetwork other(otherEvents);
    const auto current = [&core] {
        void* p = nullptr;
        return core.GetInterface(u"net_network", &p) == 0 ? static_cast<INetwork*>(p) : nullptr;
    };
    core.SetNetworkModule(&other);
    EXPECT_EQ(current(), static_cast<INetwork*>(&other));
    // Null selects the core's own module again. It also lets go of the other module, which is
    // destroyed before the core.
    core.SetNetworkModule(nullptr);
    EXPECT_EQ(current(), static_cast<INetwork*>(&core.RecordingNetwork()));
}

TEST(Registry, JournalKeepsTheCallsInOrder) {
    CReferenceHostCore core;
    int a = 0;
    const int nCookie = core.RegisterInterface(u"test_a", &a);
    void* p = nullptr;
    core.GetInterface(u"missing", &p);
    core.UnregisterInterface(nCookie);
    const std::vector<tagCoreCall> calls = core.CoreCalls();
    // Exactly three, so nothing the core does while it is constructed shows up in the journal.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].strName, "RegisterInterface");
    EXPECT_EQ(calls[0].strText, u"test_a");
    EXPECT_EQ(calls[0].pPointer, &a);
    EXPECT_EQ(calls[0].nResult, nCookie);
    EXPECT_EQ(calls[1].strName, "GetInterface");
    EXPECT_EQ(calls[1].nResult, -1);
    EXPECT_EQ(calls[2].strName, "UnregisterInterface");
    EXPECT_EQ(calls[2].nValue, nCookie);
    // The caller passes only a cookie; the journal adds the name that the cookie stood for.
    EXPECT_EQ(calls[2].strText, u"test_a");
}

}  // namespace
}  // namespace vanto::host
