// The service's config checks: what an operator's mistakes turn into, and what a good config
// turns into.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ServiceConfig.h"
#include "TestSupport.h"

namespace vanto::service {
namespace {

// Drives the config parser and its helpers with JSON and host:port text, and checks both the
// records they fill and the errors they give. ParseText turns the literals into Json values for
// the other tests; a literal that doesn't parse is recorded as a failure, and the test goes on
// with whatever value came out. The config tests start from a fresh default config and change a
// few members, so a verdict can be put down to that change. The other tests call BuildAcl,
// ParseHostPort, IsLoopbackHost and DescribeJsonErrors directly, without a whole config.
Json::Value ParseText(const std::string& strText) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string strErrors;
    std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
    EXPECT_TRUE(pReader->parse(strText.data(), strText.data() + strText.size(), &value, &strErrors))
        << strText;
    return value;
}

// The name becomes part of the generated test's name, so it must be unique in the table and hold
// just letters, digits and underscores.
struct tagBadConfig {
    const char* pszName;
    const char* pszPatch;   // merged over the default config, member by member
    const char* pszReason;  // part of the error text
};

class BadConfigTest : public ::testing::TestWithParam<tagBadConfig> {};

TEST_P(BadConfigTest, IsRefusedWithItsReason) {
    Json::Value config = test::DefaultServiceConfig();
    const Json::Value patch = ParseText(GetParam().pszPatch);
    // The merge is shallow: a patched member replaces the whole default one. A patch with one
    // account leaves exactly that account, which is why AccountNoUid can expect its error at
    // accounts[0].
    for (const std::string& strName : patch.getMemberNames()) config[strName] = patch[strName];
    tagServiceConfig parsed;
    std::string strError;
    EXPECT_FALSE(ParseServiceConfig(config, &parsed, &strError));
    EXPECT_NE(strError.find(GetParam().pszReason), std::string::npos) << strError;
}

// Several rows pass one check to reach another. KeyNotAscii has 14 ASCII characters and an escaped
// letter that takes two bytes in UTF-8, so its length is 16 and the ASCII check has to catch it.
// KeyNotString has 16 digits but is a number. The entries of AccountTwice and CompanyTwice are
// valid one by one and clash as a pair. FaultPath, FaultMode and FaultMember are near misses of
// accepted names, which must be refused rather than ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigTest,
    ::testing::Values(
        tagBadConfig{"KeyShort", R"({"service_key":"short"})", "16 ASCII"},
        tagBadConfig{"KeyLong", R"({"service_key":"VantoTestKey00012"})", "17 bytes"},
        tagBadConfig{"KeyNotString", R"({"service_key":1234567890123456})", "service_key"},
        tagBadConfig{"KeyNotAscii", R"({"service_key":"VantoTestKey00\u00e9"})", "not all ASCII"},
        tagBadConfig{"DirectoryArray", R"({"directory":["127.0.0.1:5222"]})",
                     "\"directory\" must be an object"},
        tagBadConfig{"XmppNotArray", R"({"xmpp_listen":"127.0.0.1:0"})",
                     "\"xmpp_listen\" must be an array"},
        tagBadConfig{"XmppNoPort", R"({"xmpp_listen":["127.0.0.1"]})", "not host:port"},
        tagBadConfig{"XmppPortRange", R"({"xmpp_listen":["127.0.0.1:70000"]})",
                     "port from 0 to 65535"},
        tagBadConfig{"AccountsObject", R"({"accounts":{"uid":"alice"}})",
                     "\"accounts\" must be an array"},
        tagBadConfig{"AccountNoUid", R"({"accounts":[{"password":"x"}]})", "accounts[0]: \"uid\""},
        tagBadConfig{"AccountNoPassword", R"({"accounts":[{"uid":"bob"}]})",
                     "\"password\" must be a string"},
        tagBadConfig{"AccountRoleText", R"({"accounts":[{"uid":"bob","password":"x","role":"2"}]})",
                     "\"role\" must be an integer"},
        tagBadConfig{"AccountTwice",
                     R"({"accounts":[{"uid":"bob","password":"x"},{"uid":"bob","password":"y"}]})",
                     "accounts[1]: uid \"bob\" appears twice"},
        tagBadConfig{"AclLimitText",
                     R"({"accounts":[{"uid":"bob","password":"x","acl":{"is_lan":"1"}}]})",
                     "\"is_lan\" must be an integer"},
        tagBadConfig{"AclArray", R"({"accounts":[{"uid":"bob","password":"x","acl":[1]}]})",
                     "\"acl\" must be an object"},
        tagBadConfig{"CompanyNoKey", R"({"companies":[{"sn":"1"}]})", "companies[0]: \"key\""},
        tagBadConfig{"CompanyTwice", R"({"companies":[{"key":"K"},{"key":"K"}]})",
                     "the same key appears twice"},
        tagBadConfig{"FaultPath", R"({"faults":{"/nsa":{"mode":"stall"}}})",
                     "unknown path \"/nsa\""},
        tagBadConfig{"FaultMode", R"({"faults":{"/nas":{"mode":"stal"}}})",
                     "\"mode\" must be one of"},
        tagBadConfig{"FaultStatus", R"({"faults":{"/acl":{"status":700}}})", "from 200 to 599"},
        tagBadConfig{"FaultDelayNegative", R"({"faults":{"/sub":{"delay_ms":-1}}})",
                     "\"delay_ms\""},
        tagBadConfig{"FaultMember", R"({"faults":{"/sub":{"delay":5}}})",
                     "unknown fault member \"delay\""},
        tagBadConfig{"FaultRawNumber", R"({"faults":{"/nas":{"raw":5}}})",
                     "\"raw\" must be a string"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(ServiceConfigTest, ReasonsNeverRepeatSecrets) {
    Json::Value config = test::DefaultServiceConfig();
    // This is 17 bytes, one too many. The search below leaves out the exclamation mark, so a
    // message that quoted just the first 16 bytes would fail too.
    config["service_key"] = "TooLongSecretKey!";
    std::string strError;
    tagServiceConfig parsed;
    EXPECT_FALSE(ParseServiceConfig(config, &parsed, &strError));
    EXPECT_EQ(strError.find("TooLongSecretKey"), std::string::npos) << strError;

    config = test::DefaultServiceConfig();
    // A copy of the first company makes its key a duplicate. The error may say where, but not
    // quote the key, unlike a duplicate uid, which AccountTwice expects to see quoted.
    config["companies"].append(config["companies"][0]);
    EXPECT_FALSE(ParseServiceConfig(config, &parsed, &strError));
    EXPECT_EQ(strError.find("ACME-KEY"), std::string::npos) << strError;
}

TEST(ServiceConfigTest, GoodConfigBecomesRecords) {
    Json::Value config = test::DefaultServiceConfig();
    config["xmpp_listen"] = ParseText(R"(["127.0.0.1:0","[::1]:5222"])");
    // An empty password is accepted; AccountNoPassword shows that a missing one is not. The role
    // is left out so that its default of 0 can be checked below.
    config["accounts"].append(ParseText(R"({"uid":"bob","password":""})"));
    config["faults"] =
        ParseText(R"({"/nas":{"mode":"close","status":502,"delay_ms":10},"/acl":null})");
    tagServiceConfig parsed;
    std::string strError;
    ASSERT_TRUE(ParseServiceConfig(config, &parsed, &strError)) << strError;

    EXPECT_EQ(parsed.strServiceKey, test::kServiceKey);
    EXPECT_EQ(parsed.directory, config["directory"]);
    EXPECT_EQ(parsed.arrXmppListen, (std::vector<std::string>{"127.0.0.1:0", "[::1]:5222"}));
    // The default config's own account comes first and bob second. The size is asserted, not just
    // expected, because the lines below index into the array.
    ASSERT_EQ(parsed.arrAccounts.size(), 2u);
    EXPECT_EQ(parsed.arrAccounts[1].strUid, "bob");
    EXPECT_EQ(parsed.arrAccounts[1].strPassword, "");
    EXPECT_EQ(parsed.arrAccounts[1].nRole, 0);
    ASSERT_EQ(parsed.arrCompanies.size(), 1u);
    EXPECT_EQ(parsed.arrCompanies[0].nRole, 2);
    EXPECT_EQ(parsed.arrCompanies[0].acl["vnc_max_session_out"].asInt(), 3);

    // This reference points into parsed, so it must not be used after the second
    // ParseServiceConfig call below, which writes to the same struct.
    const tagFault& nas = parsed.mapFaults.at("/nas");
    EXPECT_EQ(nas.eMode, tagFault::EMode::Close);
    EXPECT_EQ(nas.nStatus, 502);
    EXPECT_EQ(nas.nDelayMs, 10);
    EXPECT_FALSE(nas.bRaw);
    EXPECT_EQ(parsed.mapFaults.at("/acl").eMode, tagFault::EMode::Normal);  // null: no fault

    // Without a directory the answer is the three empty lists.
    config.removeMember("directory");
    // The same struct is parsed into again, so the directory from the first call has to be
    // replaced, not kept.
    ASSERT_TRUE(ParseServiceConfig(config, &parsed, &strError)) << strError;
    EXPECT_EQ(parsed.directory, ParseText(R"({"im":[],"api":[],"p2p":[]})"));
}

TEST(ServiceConfigTest, AclTakesDefaultsAndKeepsExtras) {
    Json::Value acl;
    std::string strError;
    // A null value stands for an account without limits of its own and yields the full set of
    // defaults. Comparing the whole object also catches a member too many.
    ASSERT_TRUE(BuildAcl(Json::Value(), &acl, &strError));
    EXPECT_EQ(acl,
              ParseText(R"({"vnc_max_session_in":1,"vnc_max_session_out":1,"vnc_max_destination":2,
        "vnc_timelimit":300,"interval_time":86400,"foldershare_size":1,"contact_size":25,
        "file_max_size":1073741824,"is_lan":0})"));

    // 4294967296 is 2 to the power of 32, so this limit survives only if it is kept in 64 bits.
    ASSERT_TRUE(BuildAcl(
        ParseText(
            R"({"contact_size":7,"file_max_size":4294967296,"vnc_timelimit":60.0,"extra":"x"})"),
        &acl, &strError));
    EXPECT_EQ(acl["contact_size"], 7);
    EXPECT_EQ(acl["file_max_size"].asInt64(), 4294967296LL);
    EXPECT_TRUE(acl["vnc_timelimit"].isIntegral()) << "60.0 goes out as the integer 60";
    // Json::Value equality compares the stored type as well, so a 60.0 kept as a double would
    // differ from the int 60.
    EXPECT_EQ(acl["vnc_timelimit"], 60);
    EXPECT_EQ(acl["is_lan"], 0);
    EXPECT_EQ(acl["extra"], "x");
    // Nine defaults, three of them overridden in place, plus the one unknown member.
    EXPECT_EQ(acl.size(), 10u);

    // A JSON true is not taken as 1, and 2.5 is not rounded: a limit needs a number with an
    // integer value.
    EXPECT_FALSE(BuildAcl(ParseText(R"({"is_lan":true})"), &acl, &strError));
    EXPECT_FALSE(BuildAcl(ParseText(R"({"contact_size":2.5})"), &acl, &strError));
}

TEST(ServiceConfigTest, HostPortAndLoopback) {
    struct tagCase {
        const char* pszText;
        bool bOk;
        const char* pszHost;
        int nPort;
        bool bLoopback;
    };
    const tagCase arrCases[] = {
        {"127.0.0.1:0", true, "127.0.0.1", 0, true},
        {"127.0.0.3:65535", true, "127.0.0.3", 65535, true},
        {"localhost:8080", true, "localhost", 8080, true},
        {"[::1]:5222", true, "::1", 5222, true},
        {"10.0.0.5:80", true, "10.0.0.5", 80, false},
        {"0.0.0.0:80", true, "0.0.0.0", 80, false},
        {"128.0.0.1:80", true, "128.0.0.1", 80, false},
        {"dir.example:80", true, "dir.example", 80, false},
        {"127.0.0.1", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {":80", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:+80", false, "", 0, false},
        {"127.0.0.1:123456", false, "", 0, false},
        {"::1:80", false, "", 0, false},
        {"[::1]80", false, "", 0, false},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszText);
        std::string strHost;
        // Starting from -1 lets the port 0 row prove that the port was really written.
        int nPort = -1;
        std::string strError;
        ASSERT_EQ(ParseHostPort(c.pszText, &strHost, &nPort, &strError), c.bOk) << strError;
        if (!c.bOk) {
            EXPECT_FALSE(strError.empty());
            continue;
        }
        EXPECT_EQ(strHost, c.pszHost);
        EXPECT_EQ(nPort, c.nPort);
        EXPECT_EQ(IsLoopbackHost(strHost), c.bLoopback);
    }
}

// A config's JSON error reads on one line with its place, as JsonCpp reports it first.
TEST(ServiceConfigTest, AJsonErrorIsOneLineWithItsPlace) {
    struct tagCase {
        const char* pszText;
        const char* pszSaid;
    };
    // In the first row the comma is missing before the second line, where a space puts the quote
    // at column 2. The second text is six characters long, so its end is column 7. The last two
    // rows stop after the place and leave the reader's wording open.
    const tagCase arrCases[] = {
        {"{\"service_key\": \"k\"\n \"x\": 1}",
         "not valid JSON at line 2, column 2: Missing ',' or '}' in object declaration"},
        {"{\"a\": ", "not valid JSON at line 1, column 7: "},
        {"", "not valid JSON at line 1, column 1: "},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszText);
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
        const std::string strText = c.pszText;
        Json::Value root;
        std::string strErrors;
        // The errors come from a real reader rather than from a fixed string, so a change in
        // JsonCpp's format would show up here.
        ASSERT_FALSE(
            pReader->parse(strText.data(), strText.data() + strText.size(), &root, &strErrors));
        const std::string strSaid = DescribeJsonErrors(strErrors);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(strSaid.rfind(c.pszSaid, 0), 0u) << strSaid;
        EXPECT_EQ(strSaid.find('\n'), std::string::npos) << strSaid;
    }
    // With no errors to describe there is no place to name, and the text ends after the general
    // reason.
    EXPECT_EQ(DescribeJsonErrors(""), "not valid JSON");
}

}  // namespace
}  // namespace vanto::service
