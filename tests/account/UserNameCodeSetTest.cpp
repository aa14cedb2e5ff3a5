// One identity for a user name, through a real log-in: the real plug-in in the reference host
// core, the reference service on loopback, the host thread that calls Login put under a
// locale of its own (the worker and its requests follow that thread).
//
// - A host that never calls setlocale runs in "C", whose 8-bit text is UTF-8: "Иван" reaches
//   the service as itself and gets its own limits, never those of "????".
// - Under code page 1251 the same user reaches the service as 1251's bytes, and the default
//   document the host gets names the user as itself (it once came back as "\u0222\ufffd\ufffd").
// - Under a code set that can't hold the name, nothing is sent: the log-in fails as a lookup
//   whose request could not be made, with a line that names the character and the code set.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "AccountTest.h"
#include "TestLocale.h"

// The compiled locales' LOCPATH list, kept by glibc for the life of the process (TestLocale.h).
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace vanto::test {
namespace {

constexpr char16_t kIvan[] = u"\u0418\u0432\u0430\u043d";
constexpr char kIvanUtf8[] = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD";
constexpr char kIvanCp1251[] = "\xC8\xE2\xE0\xED";
constexpr char16_t kPassword[] = u"secret";

class UserNameCodeSet : public CAccountTest {
  protected:
    // "Иван" with limits of his own; "????" as a decoy, which a name that lost its characters
    // would log in as.
    Json::Value ServiceConfig() override {
        Json::Value config = DefaultServiceConfig();
        const auto add = [&](const char* pszUid, int nRole) {
            Json::Value account(Json::objectValue);
            account["uid"] = pszUid;
            account["password"] = "secret";
            account["role"] = nRole;
            account["level"] = 0;
            config["accounts"].append(account);
        };
        add(kIvanUtf8, 41);
        add("????", 42);
        return config;
    }

    std::vector<std::string> AclUids() const {
        std::vector<std::string> vecUids;
        for (const auto& request : m_pService->Requests())
            if (request.strPath == "/acl")
                vecUids.push_back(request.query.count("uid") ? request.query.at("uid") : "(none)");
        return vecUids;
    }

    // A log-in run to the hand-over; the document the host got for the user.
    Json::Value LogInAndTakeDocument(const char16_t* pszUser) {
        m_pService->ClearRequests();
        Core().Properties().Clear();
        Core().RecordingNetwork().ClearCalls();
        EXPECT_EQ(m_pLogin->Login(pszUser, kPassword, 0), 0);
        EXPECT_TRUE(Core().RecordingNetwork().WaitForCall("StartLogin", std::chrono::seconds(10)))
            << ::testing::PrintToString(m_log.Lines());
        return ParseDocument(Document(pszUser));
    }
};

TEST_F(UserNameCodeSet, UnderTheCLocaleANameBeyondAsciiIsItselfAndGetsItsOwnLimits) {
    CThreadLocale locale("C");
    ASSERT_TRUE(locale.Valid());
    const Json::Value doc = LogInAndTakeDocument(kIvan);
    EXPECT_EQ(AclUids(), std::vector<std::string>{kIvanUtf8});
    EXPECT_EQ(doc["RetCode"], 0);
    EXPECT_EQ(doc["uid"], kIvanUtf8);
    EXPECT_EQ(doc["role"], 41);
}

TEST_F(UserNameCodeSet, UnderCp1251TheServiceGetsThatPagesBytesAndTheDefaultNamesTheUser) {
    CCodeSetLocale locale({"ru_RU.CP1251", "ru_RU.cp1251"}, "ru_RU", "CP1251");
    if (!locale.Valid()) GTEST_SKIP() << "no CP1251 locale here and none can be made";
    const Json::Value doc = LogInAndTakeDocument(kIvan);
    // The same user as other bytes: the service knows "Иван" only in UTF-8, so it answers
    // with a failure and the host gets the default document, which names the user as itself.
    EXPECT_EQ(AclUids(), std::vector<std::string>{kIvanCp1251});
    EXPECT_FALSE(doc.isMember("RetCode"));
    EXPECT_EQ(doc["uid"], kIvanUtf8);
    EXPECT_EQ(doc["role"], 1);
}

// An answer may name the user in the code page's own bytes or with JSON escapes: both are the
// same user, so both are accepted (escapes once came back as UTF-8 read as 1251 bytes).
TEST_F(UserNameCodeSet, UnderCp1251AnAnswerNamingTheUserEitherWayIsAccepted) {
    CCodeSetLocale locale({"ru_RU.CP1251", "ru_RU.cp1251"}, "ru_RU", "CP1251");
    if (!locale.Valid()) GTEST_SKIP() << "no CP1251 locale here and none can be made";
    struct tagCase {
        const char* pszWhy;
        std::string strUid;  // as the answer's JSON text writes it
    };
    const tagCase kCases[] = {
        {"the page's bytes", kIvanCp1251},
        {"JSON escapes", "\\u0418\\u0432\\u0430\\u043d"},
    };
    for (const tagCase& c : kCases) {
        SCOPED_TRACE(c.pszWhy);
        const std::string strPlain =
            "{\"RetCode\":0,\"uid\":\"" + c.strUid + "\",\"role\":7,\"level\":3,\"acl\":{}}";
        SetRawAnswer("/acl", Encipher(strPlain));
        const Json::Value doc = LogInAndTakeDocument(kIvan);
        EXPECT_EQ(doc["role"], 7) << ::testing::PrintToString(m_log.Lines());
        EXPECT_EQ(doc["uid"], kIvanUtf8);
        Core().EventManager().RaiseEvent(101, 6);
        ASSERT_TRUE(m_pHost->WaitNotBusy(std::chrono::seconds(10)));
    }
}

TEST_F(UserNameCodeSet, ANameTheCodeSetCantHoldIsNeverSentAndTheLogInFailsSayingWhy) {
    CCodeSetLocale locale({"en_US.ISO-8859-1", "en_US.iso88591", "de_DE.ISO-8859-1"}, "en_US",
                          "ISO-8859-1");
    if (!locale.Valid()) GTEST_SKIP() << "no ISO-8859-1 locale here and none can be made";
    const std::string strReason =
        "the character \"\xD0\x98\" (U+0418) at position 0 has no form in the code set "
        "ISO-8859-1";

    ASSERT_EQ(m_pLogin->Login(kIvan, kPassword, 0), 0);
    const std::string strRefused = "Get nas refused: the user id \"" + std::string(kIvanUtf8) +
                                   "\" can't be sent, " + strReason + "; no request was made.";
    EXPECT_TRUE(m_log.WaitFor(strRefused, std::chrono::seconds(10)))
        << ::testing::PrintToString(m_log.Lines());
    ASSERT_TRUE(m_pHost->WaitNotBusy(std::chrono::seconds(10)));
    EXPECT_EQ(m_log.Count(strRefused), 1u);
    EXPECT_TRUE(m_pService->Requests().empty());
    EXPECT_TRUE(Core().RecordingNetwork().Calls().empty());
    // A lookup whose request could not be made: code 100, so no error event, and a host that
    // asks reads no error either.
    for (const host::tagPostedEvent& event : Core().PostedEvents()) {
        EXPECT_FALSE(event.nEvent == 108 && event.nParam1 > 100) << event.nParam1;
        EXPECT_NE(event.nEvent, 109);
    }
    int nCode = -1;
    char16_t szMessage[1024] = {};
    m_pLogin->GetLoginError(&nCode, szMessage);
    EXPECT_EQ(nCode, 100);

    // The host's own fetch for that user: the request is not sent, and the host still gets a
    // document, the default one, naming the user as itself.
    Core().Properties().Clear();
    EXPECT_EQ(m_pLogin->FetchAuthProp(), 0);
    EXPECT_TRUE(m_pService->Requests().empty());
    EXPECT_EQ(LogLinesWith("Request not sent: its URL " + strReason.substr(0, 16)).size(), 1u)
        << ::testing::PrintToString(m_log.Lines());
    EXPECT_EQ(ParseDocument(Document(kIvan))["uid"], kIvanUtf8);

    // A name the code set holds goes out in its bytes: "zoë" as ISO-8859-1's "zo\xEB".
    const Json::Value doc = LogInAndTakeDocument(u"zo\u00eb");
    EXPECT_EQ(AclUids(), std::vector<std::string>{"zo\xEB"});
    EXPECT_EQ(doc["uid"], "zo\xC3\xAB");

    // A company key the code set can't hold: the bind is not sent, and its line names the code
    // set but no character (the same line stands for the password).
    m_pService->ClearRequests();
    EXPECT_EQ(m_pLogin->BindCompany(u"\u041a\u043b\u044e\u0447", 0), -1);
    EXPECT_EQ(m_pService->RequestCount("/sub"), 0u);
    EXPECT_EQ(LogLinesWith("Bind Company request not sent: the user id, the password or the "
                           "company key has a character that the code set ISO-8859-1 can't hold.")
                  .size(),
              1u)
        << ::testing::PrintToString(m_log.Lines());
}

}  // namespace
}  // namespace vanto::test
