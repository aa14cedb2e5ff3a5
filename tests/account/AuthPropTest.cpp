// The account's authorisation properties as the host receives them: the real plug-in asks the
// reference service for "/acl" and publishes the answer or the default document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AccountTest.h"

using namespace std::chrono_literals;

namespace vanto::test {
namespace {

// The tests prepare what the service gives for "/acl", have the plug-in fetch, then compare the
// document held by the host core with the service's text or with a default. Every direct
// FetchAuthProp call is expected to return 0, so that code says nothing about the outcome: the
// document, the request count and the log do. Documents, requests and log lines pile up in shared
// objects, so the loops clear what they are about to count before each fetch. A log-in must come
// first where a request is wanted, since without one the plug-in has no server to ask.
constexpr char16_t kUser[] = u"alice@acme.example";

class AuthProp : public CAccountTest {};

TEST_F(AuthProp, TheDefaultDocumentIsExactInEveryModeAndFiledUnderTheFullName) {
    LogIn(kUser, u"secret");
    // The fault is set once and stays in force for all four modes, so each pass sends a request,
    // gets 503 and has to fall back to the default document.
    Json::Value fault(Json::objectValue);
    fault["status"] = 503;
    ASSERT_TRUE(m_pService->SetFault("/acl", fault));

    const struct {
        int nMode;
        const char16_t* pszExpected;
    } cases[] = {{0, kDefaultAliceMode0},
                 {1, kDefaultAliceOtherModes},
                 {2, kDefaultAliceOtherModes},
                 {3, kDefaultAliceOtherModes}};
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.nMode));
        SetMode(c.nMode);
        // A log-in fetches as well, so an older document or request would otherwise be taken for
        // the result of this pass.
        Core().Properties().Clear();
        m_pService->ClearRequests();
        EXPECT_EQ(m_pLogin->FetchAuthProp(), 0);
        EXPECT_EQ(Document(kUser), c.pszExpected);
        // The document is filed under the name given to Login, domain included, while the query
        // carries only the part before the "@". Filing it under the short id would leave the
        // host's lookup by full name empty.
        EXPECT_FALSE(Core().Properties().Document(u"alice").has_value());
        ASSERT_EQ(m_pService->RequestCount("/acl"), 1u);
        EXPECT_EQ(m_pService->Requests().front().query["uid"], "alice");
    }
}

TEST_F(AuthProp, TheWorkersFetchPublishesTheDefaultWhenTheServiceDoesNotAnswer) {
    Json::Value fault(Json::objectValue);
    fault["mode"] = "empty";
    ASSERT_TRUE(m_pService->SetFault("/acl", fault));
    ASSERT_EQ(m_pLogin->Login(kUser, u"secret", 0), 0);
    // Login returns while its worker is still running, so the document has to be waited for.
    ASSERT_TRUE(Core().Properties().WaitForDocument(kUser, 10s));
    EXPECT_EQ(Document(kUser), kDefaultAliceMode0);
    // The log-in went on to the hand-over all the same.
    EXPECT_TRUE(Core().RecordingNetwork().WaitForCall("StartLogin", 10s));
}

// One answer body and whether the host must receive it as the document (else the default).
struct tagAclCase {
    std::string strName;
    std::string strPlain;  // the JSON text that the body enciphers
    // True expects strPlain unchanged apart from the conversion to UTF-16, false expects the
    // default of mode 0.
    bool bAccepted;
};

TEST_F(AuthProp, AnAnswerIsPublishedVerbatimOnlyWithAnIntegerRetCodeZeroAndTheAccountsUid) {
    LogIn(kUser, u"secret");
    // The type of the code counts as well as its value: 0.0 equals 0 but is refused. 4294967296
    // would become 0 if cut to 32 bits, so its refusal shows that the full value is tested. For
    // the uid, "alice@elsewhere" passes for alice, but "Alice" does not.
    const std::vector<tagAclCase> cases = {
        {"own uid, unknown members and spacing kept",
         "{ \"RetCode\" : 0, \"uid\":\"alice\", \"role\":7, \"extra\":[1,{\"x\":null}], \"acl\":{} "
         "}",
         true},
        {"lower-case name", "{\"retcode\":0,\"uid\":\"alice\",\"role\":2}", true},
        {"uid with a domain of its own", "{\"RetCode\":0,\"uid\":\"alice@elsewhere\"}", true},
        {"RetCode as a string", "{\"RetCode\":\"0\",\"uid\":\"alice\"}", false},
        {"RetCode as 0.0", "{\"RetCode\":0.0,\"uid\":\"alice\"}", false},
        {"RetCode not 0", "{\"RetCode\":1,\"uid\":\"alice\"}", false},
        {"RetCode 2^32", "{\"RetCode\":4294967296,\"uid\":\"alice\"}", false},
        {"RetCode missing", "{\"uid\":\"alice\"}", false},
        {"RetCode null", "{\"RetCode\":null,\"uid\":\"alice\"}", false},
        // "RETCODE" sorts before "RetCode": the last match in byte order decides.
        {"last match wins: refusal", "{\"RETCODE\":0,\"RetCode\":1,\"uid\":\"alice\"}", false},
        {"last match wins: success", "{\"RetCode\":1,\"retcode\":0,\"uid\":\"alice\"}", true},
        {"uid of another account", "{\"RetCode\":0,\"uid\":\"bob\"}", false},
        {"uid in other case", "{\"RetCode\":0,\"uid\":\"Alice\"}", false},
        {"uid missing", "{\"RetCode\":0}", false},
        {"uid a number", "{\"RetCode\":0,\"uid\":5}", false},
        {"an array", "[{\"RetCode\":0,\"uid\":\"alice\"}]", false},
        {"a number", "0", false},
        {"not JSON", "RetCode=0&uid=alice", false},
        {"nested past any depth limit", std::string(5000, '[') + std::string(5000, ']'), false},
        {"deciphers to nothing", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strName);
        const std::string strBody = Encipher(c.strPlain);
        // An empty plain text still enciphers to a body with characters in it, so "deciphers to
        // nothing" tests the deciphered text and not a missing answer.
        ASSERT_FALSE(strBody.empty());
        SetRawAnswer("/acl", strBody);
        Core().Properties().Clear();
        m_log.Clear();

        EXPECT_EQ(m_pLogin->FetchAuthProp(), 0);
        // One publication means that the default is not put out first and then replaced by an
        // accepted answer.
        EXPECT_EQ(Core().Properties().SetCount(kUser), 1);
        EXPECT_EQ(Document(kUser),
                  c.bAccepted ? U16(c.strPlain) : std::u16string(kDefaultAliceMode0));
        // The answer is logged as received, never deciphered; a mismatch adds no line.
        EXPECT_TRUE(m_log.Contains("Got Auth Prop Data: " + strBody));
        EXPECT_FALSE(m_log.ContainsSubstring("RetCode"));
        EXPECT_FALSE(m_log.ContainsSubstring("retcode"));
        EXPECT_EQ(m_log.Lines().size(), 2u);  // "Do ..." and "Got ...", nothing about the verdict
    }
}

TEST_F(AuthProp, AFetchWithoutAnAnswerTextPublishesTheDefault) {
    LogIn(kUser, u"secret");
    // The last member tells whether the plug-in saw any answer text. Garbage is text and is logged
    // although it does not decipher, while a body that starts with a NUL counts as empty.
    const struct {
        const char* pszName;
        const char* pszFault;
        bool bAnswerLogged;
    } cases[] = {
        {"empty body", R"({"mode":"empty"})", false},
        {"error status", R"({"status":500})", false},
        {"connection dropped", R"({"mode":"close"})", false},
        {"not cipher text", R"({"mode":"garbage"})", true},
        {"a body of a NUL byte first", R"({"raw":"\u0000abc"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const Json::Value fault = ParseJson(c.pszFault);
        ASSERT_TRUE(m_pService->SetFault("/acl", fault));
        Core().Properties().Clear();
        m_log.Clear();

        EXPECT_EQ(m_pLogin->FetchAuthProp(), 0);
        EXPECT_EQ(Document(kUser), kDefaultAliceMode0);
        EXPECT_EQ(m_log.ContainsSubstring("Got Auth Prop Data: "), c.bAnswerLogged);
    }
}

TEST_F(AuthProp, AFetchBeforeAnyLogInHasNoServerAndStillPublishes) {
    EXPECT_EQ(m_pLogin->FetchAuthProp(), 0);
    EXPECT_EQ(m_pService->RequestCount("/acl"), 0u);
    // No account is known yet, so both the name the document is filed under and its uid are empty.
    const std::u16string strDocument = Document(u"");
    const Json::Value doc = ParseDocument(strDocument);
    EXPECT_EQ(doc["uid"], "");
    EXPECT_EQ(doc["role"], 1);
    EXPECT_EQ(doc["acl"]["contact_size"], 25);

    const std::vector<std::string> lines = LogLinesWith("Auth Prop");
    ASSERT_EQ(lines.size(), 1u);
    // With no server to put before it, the logged address starts at the path. Searching backwards
    // from position 0 can match only at the start of the line.
    EXPECT_EQ(lines[0].rfind("Do Auth Prop: /acl?v=", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace vanto::test
