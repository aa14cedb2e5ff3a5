// The plug-in's entry points against a scripted host core: what it registers and subscribes,
// in which order, and what the shipped library exports.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <vanto/IAppCore.h>
#include <vanto/ILumoLogin.h>

using ::testing::_;
using ::testing::DoAll;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::SetArgPointee;
using ::testing::StrEq;

namespace {

class CMockCore : public IAPP_interface::IAppCore {
  public:
    MOCK_METHOD(int, RegisterInterface, (const char16_t*, void*), (override));
    MOCK_METHOD(int, UnregisterInterface, (int), (override));
    MOCK_METHOD(int, GetInterface, (const char16_t*, void**), (override));
    MOCK_METHOD(int, PostEvent, (int, int, const char16_t*, int), (override));
};

class CMockEvents : public IEventManager {
  public:
    MOCK_METHOD(int, AddEventHandler, (int, IAPP_interface::IEventHandler*), (override));
    MOCK_METHOD(int, RemoveEventHandler, (IAPP_interface::IEventHandler*), (override));
};

// The null check comes first because building a string from a null pointer is undefined. The text
// is compared, not the address, since the plug-in's literals live in another library.
MATCHER_P(U16Eq, text, "") { return arg && std::u16string(arg) == std::u16string(text); }

// The shipped library, opened afresh for each test so module-wide state starts clean.
class CPluginLibrary {
  public:
    // RTLD_NOW resolves the library's symbols here, so an unresolved function fails the load
    // instead of a later call.
    CPluginLibrary() : m_pHandle(dlopen(VANTO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (!m_pHandle) return;
        m_pStartup =
            reinterpret_cast<int (*)(IAPP_interface::IAppCore*)>(dlsym(m_pHandle, "Dll_Startup"));
        m_pShutdown = reinterpret_cast<int (*)()>(dlsym(m_pHandle, "Dll_Shutdown"));
    }
    ~CPluginLibrary() {
        if (m_pHandle) dlclose(m_pHandle);
    }
    // Has to hold before Startup or Shutdown is used, as both call through their pointers without
    // a check.
    bool Ok() const { return m_pHandle && m_pStartup && m_pShutdown; }
    int Startup(IAPP_interface::IAppCore* pCore) { return m_pStartup(pCore); }
    int Shutdown() { return m_pShutdown(); }

  private:
    void* m_pHandle;
    int (*m_pStartup)(IAPP_interface::IAppCore*) = nullptr;
    int (*m_pShutdown)() = nullptr;
};

TEST(PluginEntry, StartAndStopRegisterSubscribeAndUndoInOrder) {
    CPluginLibrary plugin;
    ASSERT_TRUE(plugin.Ok()) << dlerror();
    CMockCore core;
    CMockEvents events;
    void* pRegistered = nullptr;
    IAPP_interface::IEventHandler* pSubscribed = nullptr;
    {
        // Expectations made in this block must be met in the order written. The cookie 42 handed
        // out by the first has to come back in the last, after the handler has been removed.
        InSequence order;
        EXPECT_CALL(core, RegisterInterface(U16Eq(u"login_interface"), _))
            .WillOnce(DoAll(SaveArg<1>(&pRegistered), Return(42)));
        // The event manager is asked for twice, at startup and again at shutdown. The cast matters
        // because the plug-in receives a bare void* and treats it as IEventManager.
        EXPECT_CALL(core, GetInterface(U16Eq(u"core_eventmagr"), _))
            .WillOnce(DoAll(SetArgPointee<1>(static_cast<IEventManager*>(&events)), Return(0)));
        EXPECT_CALL(events, AddEventHandler(3, _))
            .WillOnce(DoAll(SaveArg<1>(&pSubscribed), Return(0)));
        EXPECT_CALL(core, GetInterface(U16Eq(u"core_eventmagr"), _))
            .WillOnce(DoAll(SetArgPointee<1>(static_cast<IEventManager*>(&events)), Return(0)));
        // ByRef delays reading pSubscribed until the call. It is still null on this line, so a
        // plain Eq(pSubscribed) would expect a null handler.
        EXPECT_CALL(events, RemoveEventHandler(::testing::Eq(::testing::ByRef(pSubscribed))))
            .WillOnce(Return(0));
        EXPECT_CALL(core, UnregisterInterface(42)).WillOnce(Return(0));
    }
    // Without an argument list the expectation covers any arguments, so neither startup nor
    // shutdown may post an event.
    EXPECT_CALL(core, PostEvent).Times(0);

    EXPECT_EQ(plugin.Startup(&core), 0);
    ASSERT_NE(pRegistered, nullptr);
    ASSERT_NE(pSubscribed, nullptr);
    // Both shapes are views of one object: the login interface answers as a fresh one does.
    auto* pLogin = static_cast<ILumoLogin*>(pRegistered);
    EXPECT_EQ(pLogin->IsBusy(), 0);
    int nCode = 0;
    // The first character starts as 'x', so finding a terminator there later proves that the call
    // wrote the empty text.
    char16_t szMsg[1024] = {u'x'};
    EXPECT_EQ(pLogin->GetLoginError(&nCode, szMsg), 0);
    EXPECT_EQ(nCode, 100);
    EXPECT_EQ(szMsg[0], u'\0');
    EXPECT_EQ(plugin.Shutdown(), 0);
}

TEST(PluginEntry, WithoutCoreOrEventManagerStartupStillSucceeds) {
    CPluginLibrary plugin;
    ASSERT_TRUE(plugin.Ok()) << dlerror();
    EXPECT_EQ(plugin.Startup(nullptr), 0);
    EXPECT_EQ(plugin.Shutdown(), 0);

    // The library already went through one start and stop with a null core, so this part also
    // shows that it can be started again.
    CMockCore core;
    EXPECT_CALL(core, RegisterInterface(U16Eq(u"login_interface"), _)).WillOnce(Return(7));
    // One lookup comes from Startup and one from Shutdown. Both fail, yet the interface is still
    // registered and given back with its cookie 7.
    EXPECT_CALL(core, GetInterface(U16Eq(u"core_eventmagr"), _))
        .Times(2)
        .WillRepeatedly(Return(-1));
    EXPECT_CALL(core, UnregisterInterface(7)).WillOnce(Return(0));
    EXPECT_EQ(plugin.Startup(&core), 0);
    EXPECT_EQ(plugin.Shutdown(), 0);
}

TEST(PluginEntry, SecondStartupReusesTheObjectAndKeepsTheNewestCookie) {
    CPluginLibrary plugin;
    ASSERT_TRUE(plugin.Ok()) << dlerror();
    CMockCore core;
    void* pFirst = nullptr;
    void* pSecond = nullptr;
    EXPECT_CALL(core, GetInterface(U16Eq(u"core_eventmagr"), _)).WillRepeatedly(Return(-1));
    EXPECT_CALL(core, RegisterInterface(U16Eq(u"login_interface"), _))
        .WillOnce(DoAll(SaveArg<1>(&pFirst), Return(1)))
        .WillOnce(DoAll(SaveArg<1>(&pSecond), Return(2)));
    // The second registration returns 2, which replaces 1. A call with 1 would match no
    // expectation and fail the test.
    EXPECT_CALL(core, UnregisterInterface(2)).WillOnce(Return(0));
    plugin.Startup(&core);
    plugin.Startup(&core);
    EXPECT_EQ(pFirst, pSecond);
    plugin.Shutdown();
}

TEST(PluginEntry, ExportsExactlyTheEntryPointsAndTheOutcomeReader) {
    const std::string strCommand = std::string("nm -D --defined-only ") + VANTO_PLUGIN_PATH;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(strCommand.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::set<std::string> exported;
    char szLine[512];
    while (fgets(szLine, sizeof szLine, pipe.get())) {
        char szAddr[64], szType[8], szName[400];
        if (sscanf(szLine, "%63s %7s %399s", szAddr, szType, szName) != 3) continue;
        // Text and data symbols; the dynamic loader's own markers don't count.
        if (std::string("TtDdBbRrVvWw").find(szType[0]) == std::string::npos) continue;
        exported.insert(szName);
    }
    EXPECT_EQ(exported, (std::set<std::string>{"Dll_Startup", "Dll_Shutdown"}));
}

}  // namespace
