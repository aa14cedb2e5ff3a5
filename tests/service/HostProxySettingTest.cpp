// The one reader of the host's proxy setting: what it keeps of the host's answer, and that it
// leaves no byte of the password behind, whichever way its owner leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <vanto/ReferenceHostCore.h>

#include "TestSupport.h"
#include "core/PluginContext.h"
#include "service/HostProxySetting.h"

namespace {

using vanto::tagHostProxySetting;

class HostProxySettingTest : public ::testing::Test {
  protected:
    void SetUp() override { vanto::g_pAppCore.store(&m_core); }
    void TearDown() override {
        m_core.Settings().ClearProxyAnswer();
        vanto::g_pAppCore.store(nullptr);
    }
    void Answer(int nResult, int nType, int bAuth) {
        vanto::host::tagProxyAnswer answer;
        answer.nResult = nResult;
        answer.nType = nType;
        answer.strHost = "127.0.0.1";
        answer.nPort = 3128;
        answer.bAuth = bAuth;
        answer.strUser = "proxyuser";
        answer.strPassword = "proxysecret";
        m_core.Settings().SetProxyAnswer(answer);
    }

    vanto::test::CTestSettings m_settings;
    vanto::host::CReferenceHostCore m_core;
};

TEST_F(HostProxySettingTest, KeepsTheHostsAnswer) {
    struct tagCase {
        const char* pszName;
        int nResult;
        int bAuth;
        bool bSet;
        const char* pszUser;  // what the record holds
    };
    const tagCase cases[] = {
        {"SetWithCredentials", 1, 1, true, "proxyuser"},
        {"SetWithoutCredentials", 1, 0, true, ""},
        // Not set: the buffers hold what the host wrote all the same (the hand-over's record).
        {"NotSet", 0, 1, false, "proxyuser"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        Answer(c.nResult, 2, c.bAuth);
        tagHostProxySetting setting;
        vanto::ReadHostProxySetting(setting);
        EXPECT_TRUE(setting.bInterface);
        EXPECT_EQ(setting.bSet, c.bSet);
        EXPECT_EQ(setting.nType, 2);
        EXPECT_STREQ(setting.szHost, "127.0.0.1");
        EXPECT_EQ(setting.nPort, 3128);
        EXPECT_STREQ(setting.szUser, c.pszUser);
        EXPECT_STREQ(setting.szPassword, *c.pszUser ? "proxysecret" : "");
    }
}

TEST_F(HostProxySettingTest, WithoutHostCoreNothingIsRead) {
    Answer(1, 1, 1);
    vanto::g_pAppCore.store(nullptr);
    tagHostProxySetting setting;
    vanto::ReadHostProxySetting(setting);
    EXPECT_FALSE(setting.bInterface);
    EXPECT_FALSE(setting.bSet);
    EXPECT_EQ(setting.szHost[0], '\0');
}

TEST_F(HostProxySettingTest, NoByteOfTheSecretsStaysOnAnyWayOut) {
    Answer(1, 1, 1);
    // The record lives in storage of the test's own, so its bytes can be read after it ends.
    alignas(tagHostProxySetting) unsigned char storage[sizeof(tagHostProxySetting)];
    for (const bool bThrow : {false, true}) {
        SCOPED_TRACE(bThrow ? "exception" : "return");
        std::memset(storage, 0, sizeof storage);
        try {
            auto* pSetting = new (storage) tagHostProxySetting;
            struct tagEnd {
                tagHostProxySetting* p;
                ~tagEnd() { p->~tagHostProxySetting(); }
            } end{pSetting};
            vanto::ReadHostProxySetting(*pSetting);
            ASSERT_STREQ(pSetting->szPassword, "proxysecret");
            if (bThrow) throw std::runtime_error("the owner leaves by an exception");
        } catch (const std::runtime_error&) {
        }
        const std::string strBytes(reinterpret_cast<const char*>(storage), sizeof storage);
        EXPECT_EQ(strBytes.find("proxysecret"), std::string::npos);
        EXPECT_EQ(strBytes.find("proxyuser"), std::string::npos);
    }
}

}  // namespace
