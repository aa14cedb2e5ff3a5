// The settings interface's proxy answers and the property store, as the plug-in reads and
// writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "TestSupport.h"

namespace vanto::host {
namespace {

using namespace std::chrono_literals;
using vanto::test::CTestSettings;

// Reads the settings and property stores as a C-style caller would, with fixed buffers, explicit
// lengths and integer results, and compares what comes back. For the proxy, a row prepares the
// settings file, a set proxy or a forced answer, and one read is gathered into this record. The
// same record holds a row's expected values, in the order result, type, port, auth, host, user,
// password. The property tests store text per user, then check its length, its history and the
// notices sent to observers and waiting threads.
struct tagProxyRead {
    // The -1 defaults make an output that the call never wrote differ from a genuine 0.
    int nResult = -1, nType = -1, nPort = -1, bAuth = -1;
    std::string strHost, strUser, strPassword;
};

tagProxyRead ReadProxy(ISetting& setting) {
    tagProxyRead r;
    char szHost[256], szUser[256], szPassword[256];
    // Filled with non-zero bytes, so a buffer that the call leaves alone holds no terminator and
    // fails the checks below. Zeroed buffers would hide that.
    std::memset(szHost, 'x', sizeof(szHost));
    std::memset(szUser, 'x', sizeof(szUser));
    std::memset(szPassword, 'x', sizeof(szPassword));
    r.nResult = setting.GetProxySetting(&r.nType, szHost, &r.nPort, &r.bAuth, szUser, szPassword);
    // Each buffer must hold a terminator within its 256 bytes.
    EXPECT_NE(std::memchr(szHost, 0, sizeof(szHost)), nullptr);
    EXPECT_NE(std::memchr(szUser, 0, sizeof(szUser)), nullptr);
    EXPECT_NE(std::memchr(szPassword, 0, sizeof(szPassword)), nullptr);
    // The checks above do not stop the function, so the length is bounded here as well; otherwise
    // a missing terminator would make the copy run past the buffer.
    r.strHost = std::string(szHost, strnlen(szHost, sizeof(szHost)));
    r.strUser = std::string(szUser, strnlen(szUser, sizeof(szUser)));
    r.strPassword = std::string(szPassword, strnlen(szPassword, sizeof(szPassword)));
    return r;
}

// Builds the "Proxy" member of the settings file. The arguments run type, host, port, auth, which
// is not the order of the expected record.
Json::Value FileProxy(int nType, const char* pszHost, int nPort, int bAuth, const char* pszUser,
                      const char* pszPassword) {
    Json::Value proxy(Json::objectValue);
    proxy["type"] = nType;
    proxy["host"] = pszHost;
    proxy["port"] = nPort;
    proxy["auth"] = bAuth;
    proxy["user"] = pszUser;
    proxy["password"] = pszPassword;
    return proxy;
}

TEST(ProxySetting, AnswersFromForcedSetOrFileInThatOrder) {
    struct tagCase {
        const char* pszWhat;
        // Receives both sources, so one row can fill the file and the store together and show
        // which of them wins.
        std::function<void(CTestSettings&, CSettingStore&)> setup;
        tagProxyRead expected;
    };
    // Longer than the 256-byte buffer the reader offers: 255 bytes of it fit, plus the terminator.
    const std::string strLongHost(300, 'h');
    const tagCase cases[] = {
        {"no proxy anywhere", [](CTestSettings&, CSettingStore&) {}, {0, 0, 0, 0, "", "", ""}},
        {"file: HTTP without credentials",
         [](CTestSettings& s, CSettingStore&) {
             s.Values()["Proxy"] = FileProxy(1, "127.0.0.1", 8888, 0, "", "");
         },
         {1, 1, 8888, 0, "127.0.0.1", "", ""}},
        {"file: SOCKS5 with credentials",
         [](CTestSettings& s, CSettingStore&) {
             // Type, port, host and credentials all differ from the HTTP row, so a value that was
             // mixed up or left over would show.
             s.Values()["Proxy"] = FileProxy(2, "127.0.0.2", 1080, 1, "u", "p");
         },
         {1, 2, 1080, 1, "127.0.0.2", "u", "p"}},
        {"file: type 0 is no proxy",
         [](CTestSettings& s, CSettingStore&) {
             // Type 0 makes the result 0, but the host and port from the file are still handed
             // out. A caller has to go by the result, not by filled buffers.
             s.Values()["Proxy"] = FileProxy(0, "127.0.0.1", 8888, 0, "", "");
         },
         {0, 0, 8888, 0, "127.0.0.1", "", ""}},
        {"set proxy wins over the file",
         [](CTestSettings& s, CSettingStore& store) {
             s.Values()["Proxy"] = FileProxy(1, "127.0.0.1", 8888, 0, "", "");
             // Another host, port and type than the file's, so the answer shows its source. The
             // user and password come back even though auth is 0.
             store.SetProxySetting(2, "127.0.0.3", 1081, 0, "user", "pass");
         },
         {1, 2, 1081, 0, "127.0.0.3", "user", "pass"}},
        {"set type 0 turns the file's proxy off",
         [](CTestSettings& s, CSettingStore& store) {
             s.Values()["Proxy"] = FileProxy(1, "127.0.0.1", 8888, 0, "", "");
             // Unlike a type 0 in the file, this answer is blank throughout: the null strings come
             // back empty, and nothing of the file's host or port shows through.
             store.SetProxySetting(0, nullptr, 0, 0, nullptr, nullptr);
         },
         {0, 0, 0, 0, "", "", ""}},
        {"cleared set proxy gives the file back",
         [](CTestSettings& s, CSettingStore& store) {
             s.Values()["Proxy"] = FileProxy(1, "127.0.0.1", 8888, 0, "", "");
             store.SetProxySetting(2, "127.0.0.3", 1081, 0, "", "");
             store.ClearProxySetting();
         },
         {1, 1, 8888, 0, "127.0.0.1", "", ""}},
        {"forced odd type",
         [](CTestSettings&, CSettingStore& store) {
             // In a forced answer the first number is the result and the second the type. A type
             // of 5 is passed on unchanged.
             store.SetProxyAnswer({1, 5, "127.0.0.1", 3128, 0, "", ""});
         },
         {1, 5, 3128, 0, "127.0.0.1", "", ""}},
        {"forced zero answer with filled buffers",
         [](CTestSettings&, CSettingStore& store) {
             // The result and the outputs are independent here: result 0 with every output filled,
             // type 1 included.
             store.SetProxyAnswer({0, 1, "127.0.0.1", 3128, 1, "u", "p"});
         },
         {0, 1, 3128, 1, "127.0.0.1", "u", "p"}},
        {"long host cut to 255 bytes",
         [&](CTestSettings&, CSettingStore& store) {
             store.SetProxySetting(1, strLongHost.c_str(), 8080, 0, "", "");
         },
         {1, 1, 8080, 0, std::string(255, 'h'), "", ""}},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // New settings and a new core for each row, so a set or forced proxy cannot leak into the
        // next one.
        CTestSettings settings;
        CReferenceHostCore core;
        c.setup(settings, core.Settings());
        // Comes after the setup, which only edits the values, and before the read that depends on
        // them.
        settings.Apply();
        const tagProxyRead r = ReadProxy(core.Settings());
        // Only zero or non-zero is compared, since that is all the result is taken to mean here.
        EXPECT_EQ(r.nResult != 0, c.expected.nResult != 0);
        EXPECT_EQ(r.nType, c.expected.nType);
        EXPECT_EQ(r.nPort, c.expected.nPort);
        EXPECT_EQ(r.bAuth, c.expected.bAuth);
        EXPECT_EQ(r.strHost, c.expected.strHost);
        EXPECT_EQ(r.strUser, c.expected.strUser);
        EXPECT_EQ(r.strPassword, c.expected.strPassword);
    }
}

TEST(ProxySetting, SettingsFileIsReadAnewOnEachCall) {
    CTestSettings settings;
    // One core serves all three reads, so a proxy that appears or vanishes in the file must be
    // seen without a restart.
    CReferenceHostCore core;
    EXPECT_EQ(ReadProxy(core.Settings()).nResult, 0);
    settings.Values()["Proxy"] = FileProxy(2, "127.0.0.1", 1080, 0, "", "");
    settings.Apply();
    EXPECT_EQ(ReadProxy(core.Settings()).nType, 2);
    settings.Values().removeMember("Proxy");
    settings.Apply();
    EXPECT_EQ(ReadProxy(core.Settings()).nResult, 0);
}

TEST(SettingStore, KeepsTypedValues) {
    CSettingStore store;
    // Room for the seven characters stored below and a terminator, so a size of 8 just fits and a
    // size of 7 just fails.
    char16_t buf[8];
    int n = 0;
    EXPECT_EQ(store.SetIntValue(u"a", 5), 0);
    EXPECT_EQ(store.SetStringValue(u"s", u"1234567"), 0);
    EXPECT_EQ(store.GetIntValue(u"a", &n), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(store.GetIntValue(u"s", &n), -1);  // not an int
    EXPECT_EQ(store.GetStringValue(u"s", buf, 8), 0);
    EXPECT_EQ(std::u16string(buf), u"1234567");
    EXPECT_EQ(store.GetStringValue(u"s", buf, 7), -1);  // no room for the terminator
    // A read that fails for lack of room leaves an empty string, not the text from the successful
    // read before it.
    EXPECT_EQ(buf[0], u'\0');
    EXPECT_EQ(store.RemoveValue(u"a"), 0);
    EXPECT_EQ(store.GetIntValue(u"a", &n), -1);
    EXPECT_EQ(store.RemoveValue(u"a"), -1);
}

TEST(PropertyStore, KeepsTheLastDocumentPerUser) {
    CReferenceHostCore core;
    IProperty& prop = core.Properties();
    // Not terminated: exactly nLength units are taken.
    const char16_t text[] = {u'{', u'"', u'a', u'"', u':', u'1', u'}', u'#', u'#'};
    EXPECT_EQ(prop.GetUserPropLength(u"alice"), -1);
    // Takes the first seven units, {"a":1}, and leaves out the two # signs behind them.
    EXPECT_EQ(prop.SetUserProp(u"alice", text, 7), 0);
    EXPECT_EQ(prop.SetUserProp(u"alice", text, -1), -1);
    EXPECT_EQ(prop.SetUserProp(nullptr, text, 7), -1);
    EXPECT_EQ(prop.SetUserProp(u"bob", nullptr, 3), -1);
    // Still 7, so the refused call with a negative length did not touch the stored document.
    EXPECT_EQ(prop.GetUserPropLength(u"alice"), 7);
    char16_t buf[8];
    EXPECT_EQ(prop.GetUserProp(u"alice", buf, 7), -1);  // no room for the terminator
    ASSERT_EQ(prop.GetUserProp(u"alice", buf, 8), 0);
    EXPECT_EQ(std::u16string(buf), u"{\"a\":1}");
    // The refused call with null text created no document for this user.
    EXPECT_EQ(prop.GetUserProp(u"bob", buf, 8), -1);

    EXPECT_EQ(prop.SetUserProp(u"alice", u"{}", 2), 0);
    EXPECT_EQ(core.Properties().Document(u"alice"), std::u16string(u"{}"));
    // Refused calls are not counted: alice was written three times, but one had a negative length,
    // which leaves 2.
    EXPECT_EQ(core.Properties().SetCount(u"alice"), 2);
    // Earlier documents are kept with the oldest first, while Document answers the latest.
    EXPECT_EQ(core.Properties().Documents(u"alice").front(), u"{\"a\":1}");
    EXPECT_FALSE(core.Properties().Document(u"bob").has_value());
}

TEST(PropertyStore, WaitAndObserve) {
    CReferenceHostCore core;
    CPropertyStore& store = core.Properties();
    // Guards vecSeen, because the second document is set, and so observed, on another thread.
    std::mutex mutex;
    std::vector<std::u16string> vecSeen;
    const int nId =
        store.AddObserver([&](const std::u16string& strUser, const std::u16string& strDoc) {
            std::lock_guard<std::mutex> lock(mutex);
            vecSeen.push_back(strUser + u"=" + strDoc);
        });
    store.SetUserProp(u"alice", u"one", 3);
    // Writes "two" while the main thread is already waiting or about to, so the test holds in
    // either order.
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        store.SetUserProp(u"alice", u"two", 3);
    });
    // "one" is already stored, so the predicate matters: without it the wait would end at once on
    // the wrong document. A failure here is not fatal, so the join below is still reached.
    EXPECT_TRUE(
        store.WaitForDocument(u"alice", 5s, [](const std::u16string& d) { return d == u"two"; }));
    later.join();
    EXPECT_TRUE(store.WaitForDocument(u"alice", 0ms));  // an earlier one counts
    EXPECT_FALSE(store.WaitForDocument(u"bob", 20ms));
    store.RemoveObserver(nId);
    // Comes after the observer was removed, so vecSeen must end with "two".
    store.SetUserProp(u"alice", u"three", 5);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(vecSeen, (std::vector<std::u16string>{u"alice=one", u"alice=two"}));
    }
    // Clears the counts as well as the documents; alice had three by now.
    store.Clear();
    EXPECT_EQ(store.SetCount(u"alice"), 0);
}

}  // namespace
}  // namespace vanto::host
