// User ids that hold the characters a query gives a meaning to, through a real log-in: the
// real plug-in in the reference host core, the reference service on loopback. The service's
// HTTP library decodes the query as any server would (a "+" is a space, "&" and "=" split,
// "%XX" is a byte, "#" ends the URL), so the uid it decodes for "/acl" must be the short user
// id itself, or the host would be handed another account's limits. The same ids go through
// the company binding, whose data parameter carries the uid enciphered.
#include <clocale>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "AccountTest.h"

namespace vanto::test {
namespace {

struct tagUser {
    const char16_t* pszUserName;  // as the host gives it to Login
    const char* pszShortUid;      // its short user id, UTF-8, as the service's account
};

// One for each class of character that means something in a query or URL, and non-ASCII text
// (two, three and four bytes of UTF-8).
const tagUser kUsers[] = {
    {u"a+b", "a+b"},
    {u"a b@example.org", "a b"},
    {u"a&uid=bob", "a&uid=bob"},
    {u"a=b", "a=b"},
    {u"100%2B", "100%2B"},
    {u"a%", "a%"},
    {u"a#b", "a#b"},
    {u"a/b?c", "a/b?c"},
    {u"zo\u00eb@example.org", "zo\xc3\xab"},
    {u"\u7528\u6237", "\xe7\x94\xa8\xe6\x88\xb7"},
    {u"x\U0001F600", "x\xf0\x9f\x98\x80"},
};

// What a query value left unencoded would make the service read instead, beside the users
// above ("a+b" read as "a b"): accounts of their own, so that such a fault would fetch their
// limits rather than none.
const char* const kDecoys[] = {"a", "bob", "100+", "100", "zo"};

constexpr char16_t kPassword[] = u"p+ &=%#\"\\\u00e9";
constexpr char kPasswordUtf8[] = "p+ &=%#\"\\\xc3\xa9";

class QueryEncoding : public CAccountTest {
  protected:
    // The plug-in's 8-bit text is the locale's: under UTF-8, as a host that calls
    // setlocale(LC_ALL, "") on a current system runs it, non-ASCII ids keep every character.
    static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }
    static void TearDownTestSuite() { std::setlocale(LC_ALL, "C"); }

    // Every account has a role of its own, which tells the documents apart.
    Json::Value ServiceConfig() override {
        Json::Value config = DefaultServiceConfig();
        int nRole = 10;
        auto add = [&](const char* pszUid) {
            Json::Value account(Json::objectValue);
            account["uid"] = pszUid;
            account["password"] = kPasswordUtf8;
            account["role"] = nRole++;
            account["level"] = 0;
            config["accounts"].append(account);
        };
        for (const tagUser& user : kUsers) add(user.pszShortUid);
        for (const char* pszDecoy : kDecoys) add(pszDecoy);
        return config;
    }

    static int RoleOf(std::size_t nUser) { return 10 + static_cast<int>(nUser); }

    // The decoded query of the requests for strPath since the last ClearRequests.
    std::vector<std::map<std::string, std::string>> Queries(const std::string& strPath) const {
        std::vector<std::map<std::string, std::string>> vecQueries;
        for (const auto& request : m_pService->Requests())
            if (request.strPath == strPath) vecQueries.push_back(request.query);
        return vecQueries;
    }
};

TEST_F(QueryEncoding, TheServiceDecodesTheShortUserIdAndTheHostGetsThatAccountsLimits) {
    m_pService->SetKeepRequestData(true);  // the bind's decoded data is checked below
    for (std::size_t i = 0; i < std::size(kUsers); ++i) {
        const tagUser& user = kUsers[i];
        SCOPED_TRACE(user.pszShortUid);
        m_pService->ClearRequests();
        m_log.Clear();
        Core().RecordingNetwork().ClearCalls();
        Core().Properties().Clear();
        ASSERT_EQ(m_pLogin->Login(user.pszUserName, kPassword, 0), 0);
        ASSERT_TRUE(Core().RecordingNetwork().WaitForCall("StartLogin", std::chrono::seconds(10)))
            << ::testing::PrintToString(m_log.Lines());

        const auto vecAcl = Queries("/acl");
        ASSERT_EQ(vecAcl.size(), 1u);
        EXPECT_EQ(vecAcl[0].count("uid"), 1u);
        EXPECT_EQ(vecAcl[0].at("uid"), user.pszShortUid);
        EXPECT_EQ(vecAcl[0].at("t"), "e");  // nothing of the uid spilled into other names
        EXPECT_EQ(vecAcl[0].size(), 3u);
        const Json::Value doc = ParseDocument(Document(user.pszUserName));
        EXPECT_EQ(doc["RetCode"], 0);
        EXPECT_EQ(doc["uid"], user.pszShortUid);
        EXPECT_EQ(doc["role"], RoleOf(i));

        // Binding: the service finds the account (uid and password) in the data parameter,
        // and the refresh that follows asks for the same uid again.
        m_pService->ClearRequests();
        EXPECT_EQ(m_pLogin->BindCompany(u"ACME-KEY", 0), 0);
        EXPECT_EQ(m_pService->BoundCompany(user.pszShortUid), "ACME-KEY");
        const auto vecSub = Queries("/sub");
        ASSERT_EQ(vecSub.size(), 1u);
        EXPECT_EQ(vecSub[0].count("uid"), 0u);
        const Json::Value data =
            ParseJson(Decipher(vecSub[0].count("data") ? vecSub[0].at("data") : std::string()));
        EXPECT_EQ(data["uid"], user.pszShortUid);
        EXPECT_EQ(data["p"], kPasswordUtf8);
        const auto vecRefresh = Queries("/acl");
        ASSERT_EQ(vecRefresh.size(), 1u);
        EXPECT_EQ(vecRefresh[0].at("uid"), user.pszShortUid);

        // The network module's log-in failed: the next Login starts a log-in of its own.
        Core().EventManager().RaiseEvent(101, 6);
        ASSERT_TRUE(m_pHost->WaitNotBusy(std::chrono::seconds(10)));
    }
    for (const char* pszDecoy : kDecoys) {
        SCOPED_TRACE(pszDecoy);
        EXPECT_EQ(m_pService->BoundCompany(pszDecoy), "");
    }
}

}  // namespace
}  // namespace vanto::test
