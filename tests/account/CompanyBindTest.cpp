// Company binding as the host sees it: the real plug-in sends "/sub" to the reference service,
// passes its result code on and refreshes the authorisation properties after a success.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "AccountTest.h"

using namespace std::chrono_literals;

namespace vanto::test {
namespace {

// The tests bind and unbind a company through the log-in object and compare the returned code with
// what the service stored, what it was asked and what the host received. A call sends "/sub",
// turns the "ret" text of the answer into its result and, when that is 0, fetches "/acl" and
// publishes the document before it returns. Any other result leaves the host's document alone. The
// account and the service address come from an earlier log-in, and without an address the calls
// give -1. Bindings stay in the service from one call to the next, so the order of calls within a
// test matters.
constexpr char16_t kUser[] = u"alice@acme.example";

class CompanyBind : public CAccountTest {
  protected:
    int Bind(const char16_t* pszKey) { return m_pLogin->BindCompany(pszKey, 0); }
    int Unbind(const char16_t* pszKey) { return m_pLogin->UnbindCompany(pszKey, 0); }
};

TEST_F(CompanyBind, BindShowsTheCompanysLimitsAndUnbindTheAccountsOwnBeforeReturning) {
    LogIn(kUser, u"secret");
    // The order is fixed: the second step needs the binding made by the first, as the service
    // refuses to unbind an account that is not bound. Binding has to show role 2, level 1 and 100
    // contacts, and unbinding has to bring back 0, 0 and 200.
    const struct {
        bool bBind;
        int nRole, nLevel, nContacts;
        const char* pszBound;
    } steps[] = {{true, 2, 1, 100, "ACME-KEY"}, {false, 0, 0, 200, ""}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.bBind ? "bind" : "unbind");
        // Cleared in each step, so that the counts of one below belong to this call and not to the
        // log-in or the step before.
        Core().Properties().Clear();
        m_pService->ClearRequests();
        m_log.Clear();

        EXPECT_EQ(step.bBind ? Bind(u"ACME-KEY") : Unbind(u"ACME-KEY"), 0);
        EXPECT_EQ(m_pService->BoundCompany("alice"), step.pszBound);
        // The refresh was made and published before the call returned.
        EXPECT_EQ(m_pService->RequestCount("/acl"), 1u);
        ASSERT_EQ(Core().Properties().SetCount(kUser), 1);
        const Json::Value doc = ParseDocument(Document(kUser));
        EXPECT_EQ(doc["RetCode"], 0);
        EXPECT_EQ(doc["uid"], "alice");
        EXPECT_EQ(doc["role"], step.nRole);
        EXPECT_EQ(doc["level"], step.nLevel);
        EXPECT_EQ(doc["acl"]["contact_size"], step.nContacts);
        // Unbinding writes the same two lines as binding.
        EXPECT_EQ(LogLinesWith("Do Bind Company: ").size(), 1u);
        EXPECT_EQ(LogLinesWith("Got Bind Company Data: ").size(), 1u);
    }
}

TEST_F(CompanyBind, TheServicesRefusalsArePassedOnWithoutARefresh) {
    LogIn(kUser, u"secret");
    // The codes are the service's own and must arrive unchanged. No case succeeds in binding, so
    // the account is still unbound when the second one asks to unbind.
    const struct {
        const char* pszName;
        bool bBind;
        const char16_t* pszKey;
        const char16_t* pszPassword;
        int nExpected;
    } cases[] = {
        {"unknown company", true, u"NO-SUCH", u"secret", 2},
        {"unbind while not bound", false, u"ACME-KEY", u"secret", 3},
        {"wrong password", true, u"ACME-KEY", u"wrong", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Handed over, Login only stores the account: the next request carries this password.
        ASSERT_EQ(m_pLogin->Login(kUser, c.pszPassword, 0), 0);
        Core().Properties().Clear();
        m_pService->ClearRequests();

        EXPECT_EQ(c.bBind ? Bind(c.pszKey) : Unbind(c.pszKey), c.nExpected);
        EXPECT_EQ(m_pService->RequestCount("/sub"), 1u);
        EXPECT_EQ(m_pService->RequestCount("/acl"), 0u);
        // A refusal publishes nothing at all, not even the default document that a failed fetch
        // would give.
        EXPECT_EQ(Core().Properties().SetCount(kUser), 0);
        EXPECT_EQ(m_pService->BoundCompany("alice"), "");
    }
}

TEST_F(CompanyBind, TheResultIsTheStringRetReadAsAWideTextInteger) {
    LogIn(kUser, u"secret");
    // The text is read as spaces, an optional sign and then digits up to the first other
    // character, held within the range of int. "\t12abc" skips the tab, reads 12 and stops at the
    // "a"; "abc" has no digits and gives 0. The result is -1 where there is no string to read or
    // it is empty, so the integer 0 gives -1 while the string "0" gives 0. In {"RET":"0","ret":3}
    // the number is skipped and the earlier string decides.
    const struct {
        const char* pszName;
        std::string strPlain;  // the JSON text that the answer enciphers
        int nExpected;
    } cases[] = {
        {"ret 0 with the company", R"({"ret":"0","Crop":{"sn":"SN1","name":"Acme"}})", 0},
        {"ret an integer", R"({"ret":0})", -1},
        {"name in upper case", R"({"RET":"3"})", 3},
        {"leading letters", R"({"ret":"abc"})", 0},
        {"leading spaces", R"({"ret":"  0"})", 0},
        {"digits, then letters", R"({"ret":"\t12abc"})", 12},
        {"negative", R"({"ret":"-7"})", -7},
        {"explicit plus", R"({"ret":"+4"})", 4},
        {"past the range of int", R"({"ret":"99999999999"})", INT_MAX},
        {"past the range of int, negative", R"({"ret":"-99999999999"})", INT_MIN},
        {"empty", R"({"ret":""})", -1},
        {"null", R"({"ret":null})", -1},
        // "RET" < "Ret" < "ret" in byte order: the last string match decides.
        {"last string wins", R"({"Ret":"5","ret":"0"})", 0},
        {"a non-string match is passed over", R"({"RET":"0","ret":3})", 0},
        {"no ret", R"({"Crop":{"sn":"SN1","name":"Acme"}})", -1},
        {"an array", R"([{"ret":"0"}])", -1},
        {"a JSON string", R"("0")", -1},
        {"not JSON", "ret=0", -1},
        {"deciphers to nothing", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string strBody = Encipher(c.strPlain);
        SetRawAnswer("/sub", strBody);
        Core().Properties().Clear();
        m_pService->ClearRequests();
        m_log.Clear();

        // The service itself would answer 2 for this key, a result that no case expects, so a
        // match shows that the prepared answer was read.
        EXPECT_EQ(Bind(u"NO-SUCH"), c.nExpected);
        // The refresh depends on the converted number alone, so "abc" and "  0" cause one just as
        // "0" does.
        const bool bRefresh = c.nExpected == 0;
        EXPECT_EQ(m_pService->RequestCount("/acl"), bRefresh ? 1u : 0u);
        EXPECT_EQ(Core().Properties().SetCount(kUser), bRefresh ? 1 : 0);
        // The body is logged as it came, even when it yields no result.
        EXPECT_TRUE(m_log.Contains("Got Bind Company Data: " + strBody));
    }
}

TEST_F(CompanyBind, ARequestWithoutAnAnswerTextGivesMinusOne) {
    LogIn(kUser, u"secret");
    const struct {
        const char* pszName;
        const char* pszFault;
        bool bAnswerLogged;
    } cases[] = {
        {"empty body", R"({"mode":"empty"})", false},
        {"error status", R"({"status":503})", false},
        {"connection dropped", R"({"mode":"close"})", false},
        {"not cipher text", R"({"mode":"garbage"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(m_pService->SetFault("/sub", ParseJson(c.pszFault)));
        m_pService->ClearRequests();
        m_log.Clear();

        // The result is the same whether no text arrived or the text did not decipher; only the
        // "Got" line tells the two apart.
        EXPECT_EQ(Bind(u"ACME-KEY"), -1);
        EXPECT_EQ(m_pService->RequestCount("/acl"), 0u);
        EXPECT_EQ(LogLinesWith("Do Bind Company: ").size(), 1u);
        EXPECT_EQ(!LogLinesWith("Got Bind Company Data: ").empty(), c.bAnswerLogged);
    }
}

TEST_F(CompanyBind, AMissingKeyOrAnOverlongRequestIsRefusedWithoutARequest) {
    LogIn(kUser, u"secret");
    // The cast gives both elements one type. A bare nullptr has a type of its own, and the element
    // type of the list could not be deduced.
    for (const char16_t* pszKey : {static_cast<const char16_t*>(nullptr), u""}) {
        SCOPED_TRACE(pszKey ? "empty key" : "null key");
        EXPECT_EQ(Bind(pszKey), -1);
        EXPECT_EQ(Unbind(pszKey), -1);
        // This text occurs in both the "Do" and the "Got" line, so its absence shows that the call
        // was refused before it logged a request.
        EXPECT_TRUE(LogLinesWith("Bind Company").empty());
    }

    // The data parameter would carry the URL past the transfer record's 1023 bytes.
    const std::u16string strPassword(400, u'P');
    ASSERT_EQ(m_pLogin->Login(kUser, strPassword.c_str(), 0), 0);
    // Password and key both travel in the data parameter. Their 800 characters alone grow by a
    // third in base64 form, to about 1067, which is already past 1023.
    const std::u16string strKey(400, u'K');
    EXPECT_EQ(Bind(strKey.c_str()), -1);
    EXPECT_EQ(Unbind(strKey.c_str()), -1);
    EXPECT_EQ(m_pService->RequestCount("/sub"), 0u);
    // One line for the bind and one for the unbind.
    EXPECT_EQ(LogLinesWith("is too long").size(), 2u);
    EXPECT_FALSE(m_log.ContainsSubstring(Utf8(strPassword)));
    EXPECT_EQ(Core().Properties().SetCount(kUser), 0);
}

TEST_F(CompanyBind, HostCallsWorkOnEveryStateOfTheLoginObject) {
    // No call here has a service address: nothing reaches the service, nothing crashes or
    // hangs, and the fetch still publishes the default document.
    auto checkCalls = [&](const std::u16string& strUser) {
        Core().Properties().Clear();
        EXPECT_EQ(m_pLogin->FetchAuthProp(), 0);
        const Json::Value doc = ParseDocument(Document(strUser));
        EXPECT_EQ(doc["uid"], Utf8(strUser));
        EXPECT_EQ(doc["acl"]["vnc_timelimit"], 300);
        EXPECT_EQ(Bind(u"ACME-KEY"), -1);
        EXPECT_EQ(Unbind(u"ACME-KEY"), -1);
        // The counts are not cleared anywhere in this test, so they also cover the states checked
        // before this one.
        EXPECT_EQ(m_pService->RequestCount("/acl"), 0u);
        EXPECT_EQ(m_pService->RequestCount("/sub"), 0u);
    };
    {
        SCOPED_TRACE("before any log-in");
        checkCalls(u"");
    }
    {
        SCOPED_TRACE("during a log-in");
        // The stalled "/nas" request holds the worker at a point where it has no service address
        // yet.
        ASSERT_TRUE(m_pService->SetFault("/nas", ParseJson(R"({"mode":"stall"})")));
        ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
        // Without this wait the calls could run before the worker has sent its request, which
        // would be a different state.
        ASSERT_TRUE(m_pService->WaitForRequests("/nas", 1, 10s));
        checkCalls(u"alice");
        // Still busy means that the host's calls neither ended the log-in nor waited for it to
        // finish.
        EXPECT_EQ(m_pLogin->IsBusy(), 1);
        m_pLogin->Logout();
        ASSERT_TRUE(m_pService->SetFault("/nas", Json::Value()));
    }
    {
        SCOPED_TRACE("after a failed log-in");
        // A free port has no listener, so the log-in gets no answer about the service address and
        // ends by itself.
        m_settings.Values()["NASAddr"] = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
        m_settings.Apply();
        ASSERT_EQ(m_pLogin->Login(u"alice", u"secret", 0), 0);
        // The calls must come after the worker has given up, or this block would repeat the state
        // of the one before.
        ASSERT_TRUE(m_pHost->WaitNotBusy(10s));
        checkCalls(u"alice");
    }
}

TEST_F(CompanyBind, BindAndFetchRunBesideALogInInsideItsOwnFetch) {
    // The delay keeps each "/acl" request open for 300 ms, long enough for the host's calls to
    // overlap the worker's fetch.
    ASSERT_TRUE(m_pService->SetFault("/acl", ParseJson(R"({"delay_ms":300})")));
    ASSERT_EQ(m_pLogin->Login(kUser, u"secret", 0), 0);
    ASSERT_TRUE(m_pService->WaitForRequests("/acl", 1, 10s));

    // The worker is inside its "/acl" request; the host binds and fetches on two threads.
    int nFetch = -1;
    // The thread writes nFetch and the test reads it only after the join, so the two accesses
    // cannot collide.
    std::thread fetcher([&] { nFetch = m_pLogin->FetchAuthProp(); });
    EXPECT_EQ(Bind(u"ACME-KEY"), 0);
    fetcher.join();
    EXPECT_EQ(nFetch, 0);
    EXPECT_TRUE(Core().RecordingNetwork().WaitForCall("StartLogin", 10s));
    // One request each from the worker, the fetching thread and the refresh after the bind. None
    // is merged with another or dropped, and each publishes its own document.
    EXPECT_EQ(m_pService->RequestCount("/acl"), 3u);
    EXPECT_EQ(Core().Properties().SetCount(kUser), 3);

    ASSERT_TRUE(m_pService->SetFault("/acl", Json::Value()));
    EXPECT_EQ(Unbind(u"ACME-KEY"), 0);
    // The order in which the three overlapping fetches publish is open, so their last document is
    // not checked. This unbind starts after all of them, so its refresh must be the one seen here.
    EXPECT_EQ(ParseDocument(Document(kUser))["role"], 0);
}

// An account and a company whose secrets hold the characters that JSON must escape.
constexpr char16_t kCarolPassword[] = u"q\"uo\\te\t\\\"}";
// Put into JSON without escaping, the quote after the "Y" would end the string and the rest would
// read as a further member. The service would then see a different key.
constexpr char16_t kOddKey[] = u"K\"E\\Y\",\"a\":\"unbind";

// The extra account and company are copies of the first default ones with their identifying
// members changed, so they keep whatever else the service needs. They are appended, which leaves
// the default entries usable.
class CompanyBindOddSecrets : public CompanyBind {
  protected:
    Json::Value ServiceConfig() override {
        Json::Value config = DefaultServiceConfig();
        Json::Value carol = config["accounts"][0];
        carol["uid"] = "carol";
        carol["password"] = Utf8(kCarolPassword);
        config["accounts"].append(carol);
        Json::Value company = config["companies"][0];
        company["key"] = Utf8(kOddKey);
        company["sn"] = "SN2";
        config["companies"].append(company);
        return config;
    }
};

TEST_F(CompanyBindOddSecrets, QuotesAndBackslashesReachTheServiceIntact) {
    LogIn(u"carol", kCarolPassword);
    // A result of 0 proves both secrets at once: a damaged password would give 1 and a damaged key
    // 2.
    EXPECT_EQ(Bind(kOddKey), 0);
    EXPECT_EQ(m_pService->BoundCompany("carol"), Utf8(kOddKey));
    EXPECT_EQ(Unbind(kOddKey), 0);
    EXPECT_EQ(m_pService->BoundCompany("carol"), "");
}

TEST_F(CompanyBindOddSecrets, TheLogOfABindHoldsNeitherThePasswordNorTheRequestData) {
    m_pService->SetKeepRequestData(true);  // the data sent is what the log is searched for
    LogIn(u"carol", kCarolPassword);
    ASSERT_EQ(Bind(kOddKey), 0);
    ASSERT_EQ(Unbind(kOddKey), 0);

    std::vector<std::string> vecData;
    std::vector<std::string> vecExpectedLines;
    for (const auto& request : m_pService->Requests()) {
        // The log-in and the refreshes send requests to other paths, which carry no bind data.
        if (request.strPath != "/sub") continue;
        vecData.push_back(request.query.at("data"));
        // The expected line is rebuilt from what the service received. The target is kept up to
        // "&data=" and the value gives way to the marker, so a parameter logged after the data
        // would make the comparison fail.
        const std::string strTarget = request.strTarget.substr(0, request.strTarget.find("&data="));
        vecExpectedLines.push_back("Do Bind Company: " + m_pService->BaseUrl() + strTarget +
                                   "&data=<hidden>");
    }
    // This also guards the search below, which would pass without looking for anything if no data
    // had been collected.
    ASSERT_EQ(vecData.size(), 2u);
    EXPECT_EQ(LogLinesWith("Do Bind Company: "), vecExpectedLines);

    const std::string strPassword = Utf8(kCarolPassword);
    // The password as JSON writes it, with each quote and backslash preceded by a backslash and
    // the tab written as "\t". A log line made from the request text would hold this form and not
    // the raw one, so both are searched for.
    const std::string strEscaped = R"(q\"uo\\te\t\\\"})";
    // The log is not cleared in this test, so the lines of the log-in are searched too.
    for (const std::string& strLine : m_log.Lines()) {
        SCOPED_TRACE(strLine);
        EXPECT_EQ(strLine.find(strPassword), std::string::npos);
        EXPECT_EQ(strLine.find(strEscaped), std::string::npos);
        EXPECT_EQ(strLine.find(kServiceKey), std::string::npos);
        for (const std::string& strData : vecData)
            EXPECT_EQ(strLine.find(strData), std::string::npos);
    }
}

}  // namespace
}  // namespace vanto::test
