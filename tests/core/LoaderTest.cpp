// Loading a plug-in into the core: the entry points run, unloading is idempotent, and
// libraries that can't be used are refused with a reason and leave nothing loaded.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace vanto::host {
namespace {

// Drives a plug-in loader against a fresh reference core and judges it from both sides: by the
// loader's own answers and by what the core can look up. The probe is the name test_dummy, which
// the test plug-in registers when it starts and withdraws when it stops, so its presence shows
// which entry point ran last. The last test goes through the host wrapper instead and counts event
// handlers before and after unloading.
struct tagDummy {
    int nMark;
};

// A failed lookup ends the expression early, so p is dereferenced only after the core has answered
// 0. Only a void pointer crosses from the plug-in, so this record must keep the same layout as the
// one declared there.
bool HasDummy(CReferenceHostCore& core) {
    void* p = nullptr;
    return core.GetInterface(u"test_dummy", &p) == 0 && static_cast<tagDummy*>(p)->nMark == 0x5EED;
}

TEST(PluginLoader, StartsAndStopsThePlugin) {
    // Declared outside the inner block so that it outlives the loader: stopping the plug-in calls
    // back into the core to unregister.
    CReferenceHostCore core;
    {
        CPluginLoader loader;
        std::string strError;
        ASSERT_TRUE(loader.Load(VANTO_TEST_PLUGIN, &core, &strError)) << strError;
        EXPECT_TRUE(loader.IsLoaded());
        EXPECT_TRUE(HasDummy(core));
        EXPECT_FALSE(loader.Load(VANTO_TEST_PLUGIN, &core, &strError));  // one at a time
        EXPECT_FALSE(strError.empty());
        EXPECT_EQ(CPluginLoader::LoginInterface(&core), nullptr);
        loader.Unload();
        EXPECT_FALSE(loader.IsLoaded());
        EXPECT_FALSE(HasDummy(core));
        loader.Unload();
        // Leaves the plug-in running on purpose, so that the end of the block has something to
        // stop.
        ASSERT_TRUE(loader.Load(VANTO_TEST_PLUGIN, &core, &strError)) << strError;
        EXPECT_TRUE(HasDummy(core));
    }
    EXPECT_FALSE(HasDummy(core));  // the destructor shut it down
}

TEST(PluginLoader, RefusesWhatItCannotUse) {
    const struct {
        const char* pszWhat;
        std::string strPath;
        const char* pszReason;
    } cases[] = {
        {"missing file", std::string(VANTO_TEST_PLUGIN) + ".missing", "cannot load"},
        {"no Dll_Shutdown", VANTO_TEST_PLUGIN_NOEXIT, "Dll_Shutdown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CReferenceHostCore core;
        CPluginLoader loader;
        std::string strError;
        EXPECT_FALSE(loader.Load(c.strPath, &core, &strError));
        // Only a fragment of the message is matched, so the rest of its wording may change.
        EXPECT_NE(strError.find(c.pszReason), std::string::npos) << strError;
        EXPECT_FALSE(loader.IsLoaded());
        EXPECT_FALSE(HasDummy(core));  // Dll_Startup never ran
    }
}

TEST(PluginHost, LoadsTheRealPlugin) {
    vanto::test::CTestSettings settings;
    vanto::test::CPluginHost host;
    ASSERT_TRUE(host.Loaded()) << host.Error();
    ASSERT_NE(host.Login(), nullptr);
    EXPECT_EQ(host.Core().EventManager().HandlerCount(), 1u);
    EXPECT_TRUE(host.WaitNotBusy(std::chrono::milliseconds(0)));
    host.Unload();
    EXPECT_EQ(host.Login(), nullptr);
    EXPECT_EQ(CPluginLoader::LoginInterface(&host.Core()), nullptr);
    EXPECT_EQ(host.Core().EventManager().HandlerCount(), 0u);
}

}  // namespace
}  // namespace vanto::host
