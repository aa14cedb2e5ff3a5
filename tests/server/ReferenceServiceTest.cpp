// The reference service over real loopback HTTP: its answers deciphered under the test key,
// the binding rules, malformed requests, every fault, concurrent clients and its listeners.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "HttpGet.h"
#include "ReferenceService.h"
#include "TestSupport.h"

namespace vanto::service {
namespace {

using namespace std::chrono_literals;
using test::HttpGet;
using test::tagReply;

// Text that does not parse comes back as a JSON string holding that text, so a failed comparison
// prints what actually arrived.
Json::Value ParseText(const std::string& strText) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string strErrors;
    std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
    if (!pReader->parse(strText.data(), strText.data() + strText.size(), &value, &strErrors))
        return Json::Value("<not json: " + strText + ">");
    return value;
}

// Empty indentation gives one line without spaces. JsonCpp keeps members sorted by name, so
// {"b":1,"a":2} is written as {"a":2,"b":1}, and texts made here can be compared directly.
std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The deciphered answer of a 200, as JSON; a string saying what went wrong otherwise.
Json::Value Answer(const tagReply& reply) {
    if (!reply.bTransportOk) return Json::Value("<transport error>");
    if (reply.nStatus != 200) return Json::Value("<status " + std::to_string(reply.nStatus) + ">");
    const std::string strPlain = test::Decipher(reply.strBody);
    // An empty result from Decipher is taken as failure, so an answer that deciphers to nothing
    // ends here too.
    if (strPlain.empty()) return Json::Value("<not cipher text>");
    return ParseText(strPlain);
}

// A config with a second account (no limits of its own) and a second company.
Json::Value TestConfig() {
    Json::Value config = test::DefaultServiceConfig();
    // The password is JSON-escaped inside a raw string and decodes to the five characters p, w,
    // quote, backslash, q. The C++ literal "pw\"\\q" used further down is the same text.
    config["accounts"].append(
        ParseText(R"({"uid":"bob","password":"pw\"\\q","role":1,"level":3})"));
    // This company has a role and a level but no "acl" member, unlike the first one, whose limits
    // the binding test compares.
    config["companies"].append(
        ParseText(R"({"key":"OTHER","sn":"SN2","name":"Other Co","role":5,"level":6})"));
    return config;
}

// GoogleTest builds a new fixture for each test, so bindings, faults and request records made in
// one test never reach the next.
class ReferenceServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string strError;
        // Port 0 lets the system choose a free port, which Port() then reports. A fatal failure
        // here keeps the test body from running.
        ASSERT_TRUE(m_service.Start("127.0.0.1", 0, &strError)) << strError;
        ASSERT_GT(m_service.Port(), 0);
    }
    tagReply Get(const std::string& strTarget) { return HttpGet(m_service.Port(), strTarget); }

    // "/sub" with the request object enciphered as the plug-in sends it.
    Json::Value Sub(const std::string& strUid, const std::string& strPassword,
                    const std::string& strKey, const std::string& strAction) {
        // The object goes through the JSON writer instead of being pasted together, so quotes and
        // backslashes in a password are escaped. The cipher text is base64url and can stand in the
        // query as it is.
        Json::Value request(Json::objectValue);
        request["uid"] = strUid;
        request["p"] = strPassword;
        request["k"] = strKey;
        request["a"] = strAction;
        return Answer(Get("/sub?v=1.0.0&t=e&data=" + test::Encipher(Compact(request))));
    }
    // The uid goes into the target unchanged, so a caller who wants percent-encoding writes it
    // out, as with "b%6Fb" for bob.
    Json::Value Acl(const std::string& strUid) {
        return Answer(Get("/acl?v=1.0.0&t=e&uid=" + strUid));
    }

    CReferenceService m_service{TestConfig()};
};

TEST_F(ReferenceServiceTest, NasAnswersTheDirectoryEnciphered) {
    const tagReply first = Get("/nas?v=1.0.0&t=e");
    EXPECT_EQ(Answer(first), test::DefaultServiceConfig()["directory"]);
    // npos means that no character outside the alphabet was found; a '+', '/' or '=' would give
    // its position.
    EXPECT_EQ(first.strBody.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << "cipher text is base64url without padding: " << first.strBody;
    EXPECT_NE(Get("/nas?v=1.0.0&t=e").strBody, first.strBody) << "every answer has a fresh IV";

    // The plain text is compact JSON, as a client that logs or caches it expects.
    EXPECT_EQ(test::Decipher(first.strBody),
              R"({"api":["127.0.0.1:8080"],"im":["127.0.0.1:5222"],"p2p":["127.0.0.1:3478"]})");

    // Directories with odd member names, wrong element types or no object at all must come through
    // unchanged: the service passes on what it was given and leaves judging it to the client.
    for (const char* pszDirectory : {R"({"IM":["127.0.0.9"],"im":[1,"h:1"]})", "null", "[]"}) {
        SCOPED_TRACE(pszDirectory);
        m_service.SetDirectory(ParseText(pszDirectory));
        EXPECT_EQ(test::Decipher(Get("/nas?v=1.0.0&t=e").strBody),
                  Compact(ParseText(pszDirectory)));
    }
}

TEST_F(ReferenceServiceTest, AclAnswersPerAccount) {
    const Json::Value alice = Acl("alice");
    EXPECT_EQ(alice["RetCode"], 0);
    // RetCode is a number here, whereas "/sub" answers its ret as a string; clients have to read
    // the two differently.
    EXPECT_TRUE(alice["RetCode"].isInt());
    EXPECT_EQ(alice["uid"], "alice");
    EXPECT_EQ(alice["role"], 0);
    EXPECT_EQ(alice["level"], 0);
    EXPECT_EQ(alice["acl"], test::DefaultServiceConfig()["accounts"][0]["acl"]);

    // An account without limits of its own gets the nine defaults.
    const Json::Value bob = Acl("b%6Fb");  // percent-encoded, as the plug-in may send it
    EXPECT_EQ(bob["RetCode"], 0);
    EXPECT_EQ(bob["uid"], "bob");
    EXPECT_EQ(bob["role"], 1);
    EXPECT_EQ(bob["level"], 3);
    EXPECT_EQ(bob["acl"],
              ParseText(R"({"vnc_max_session_in":1,"vnc_max_session_out":1,"vnc_max_destination":2,
        "vnc_timelimit":300,"interval_time":86400,"foldershare_size":1,"contact_size":25,
        "file_max_size":1073741824,"is_lan":0})"));

    // An unknown uid and an empty one both give 1, while leaving the parameter out gives 4.
    // Comparing the whole object also shows that a refusal carries no other member.
    EXPECT_EQ(Acl("carol"), ParseText(R"({"RetCode":1})"));
    EXPECT_EQ(Acl(""), ParseText(R"({"RetCode":1})"));
    EXPECT_EQ(Answer(Get("/acl?v=1.0.0&t=e")), ParseText(R"({"RetCode":4})"));
}

TEST_F(ReferenceServiceTest, BindingRulesAndTheirEffectOnAcl) {
    // The expected values come from a separate copy of the configuration, not from the service.
    // The two references point into it, so it must stay alive and unchanged during the loop.
    const Json::Value config = TestConfig();
    const Json::Value& aliceOwn = config["accounts"][0];
    const Json::Value& acme = config["companies"][0];
    struct tagStep {
        const char* pszUid;
        const char* pszPassword;
        const char* pszKey;
        const char* pszAction;
        const char* pszRet;
        const char* pszBoundAfter;  // alice's company afterwards
    };
    // The rows are one story told to one service, so their order matters. Binding OTHER gives 3
    // while ACME-KEY is bound, and the same request gives 0 in the last row, after the unbind.
    const tagStep arrSteps[] = {
        {"alice", "wrong", "ACME-KEY", "bind", "1", ""},
        {"alice", "", "ACME-KEY", "bind", "1", ""},
        {"nobody", "secret", "ACME-KEY", "bind", "1", ""},
        {"alice", "secret", "NO-SUCH", "bind", "2", ""},
        {"alice", "secret", "ACME-KEY", "unbind", "3", ""},  // not bound at all
        {"alice", "secret", "ACME-KEY", "bind", "0", "ACME-KEY"},
        {"alice", "secret", "ACME-KEY", "bind", "0", "ACME-KEY"},  // again: still fine
        {"alice", "secret", "OTHER", "bind", "3", "ACME-KEY"},
        {"alice", "secret", "OTHER", "unbind", "3", "ACME-KEY"},
        {"alice", "wrong", "ACME-KEY", "unbind", "1", "ACME-KEY"},
        {"bob", "pw\"\\q", "OTHER", "bind", "0", "ACME-KEY"},  // quotes and backslashes survive
        {"alice", "secret", "ACME-KEY", "unbind", "0", ""},
        {"alice", "secret", "ACME-KEY", "unbind", "3", ""},
        {"alice", "secret", "OTHER", "bind", "0", "OTHER"},
    };
    for (const tagStep& step : arrSteps) {
        SCOPED_TRACE(std::string(step.pszAction) + " " + step.pszUid + " " + step.pszKey);
        const Json::Value answer = Sub(step.pszUid, step.pszPassword, step.pszKey, step.pszAction);
        // A failed request comes back from Answer as a string, and looking up a member by name in
        // a string is an error in JsonCpp, so the type is checked first.
        ASSERT_TRUE(answer.isObject()) << answer;
        ASSERT_TRUE(answer["ret"].isString()) << "ret is a string, not a number: " << answer;
        EXPECT_EQ(answer["ret"].asString(), step.pszRet);
        EXPECT_EQ(m_service.BoundCompany("alice"), step.pszBoundAfter);

        // The limits are fetched after refused steps as well, which shows that a refusal changes
        // neither the binding nor what it grants.
        const Json::Value acl = Acl("alice");
        // While bound, alice has the company's role, level and limits; unbound, she has her own
        // again. After the last row she is bound to OTHER, so neither branch applies and just the
        // uid is compared.
        if (std::string(step.pszBoundAfter) == "ACME-KEY") {
            EXPECT_EQ(acl["role"], acme["role"]);
            EXPECT_EQ(acl["level"], acme["level"]);
            EXPECT_EQ(acl["acl"], acme["acl"]);
        } else if (std::string(step.pszBoundAfter).empty()) {
            EXPECT_EQ(acl["role"], aliceOwn["role"]);
            EXPECT_EQ(acl["acl"], aliceOwn["acl"]);
        }
        EXPECT_EQ(acl["uid"], "alice");
    }
    // Bob's binding dates from the middle of the table, and alice's later unbind and bind left it
    // alone.
    EXPECT_EQ(m_service.BoundCompany("bob"), "OTHER");

    // The success answer names the company.
    const Json::Value ok = Sub("bob", "pw\"\\q", "OTHER", "unbind");
    EXPECT_EQ(ok, ParseText(R"({"ret":"0","Crop":{"sn":"SN2","name":"Other Co"}})"));
}

TEST_F(ReferenceServiceTest, MalformedSubRequestsGetRet4) {
    const std::string strNoMember = test::Encipher(R"({"uid":"alice","p":"secret","a":"bind"})");
    // The last row nests 1500 arrays, beyond the default depth of 1000 at which JsonCpp's reader
    // throws instead of returning false. Such input must still end in an ordinary answer with ret
    // 4.
    const std::vector<std::pair<const char*, std::string>> arrCases = {
        {"no data", "/sub?v=1&t=e"},
        {"empty data", "/sub?v=1&t=e&data="},
        {"not cipher text", "/sub?v=1&t=e&data=abc*def"},
        {"wrong key", "/sub?v=1&t=e&data=" +
                          [] {
                              // The request is valid in every other respect, so the different key
                              // alone accounts for the refusal.
                              std::string strOut;
                              const std::string strPlain =
                                  R"({"uid":"alice","p":"secret","k":"ACME-KEY","a":"bind"})";
                              LumoFunction::BlowFishEncode(
                                  strOut, reinterpret_cast<const unsigned char*>(strPlain.data()),
                                  static_cast<int>(strPlain.size()),
                                  reinterpret_cast<const unsigned char*>("OtherKey00000000"), 16);
                              return strOut;
                          }()},
        {"not json", "/sub?v=1&t=e&data=" + test::Encipher("uid=alice")},
        {"array", "/sub?v=1&t=e&data=" + test::Encipher(R"(["alice"])")},
        {"missing k", "/sub?v=1&t=e&data=" + strNoMember},
        {"password a number",
         "/sub?v=1&t=e&data=" +
             test::Encipher(R"({"uid":"alice","p":1,"k":"ACME-KEY","a":"bind"})")},
        {"other action",
         "/sub?v=1&t=e&data=" +
             test::Encipher(R"({"uid":"alice","p":"secret","k":"ACME-KEY","a":"BIND"})")},
        {"deep nesting",
         "/sub?v=1&t=e&data=" + test::Encipher(std::string(1500, '[') + std::string(1500, ']'))},
    };
    for (const auto& [pszName, strTarget] : arrCases) {
        SCOPED_TRACE(pszName);
        EXPECT_EQ(Answer(Get(strTarget)), ParseText(R"({"ret":"4"})"));
    }
    // Some rows carry alice's real password and a real company, so this shows that a rejected
    // request binds nothing, "BIND" in capitals included.
    EXPECT_EQ(m_service.BoundCompany("alice"), "");
}

TEST_F(ReferenceServiceTest, UnknownPathsAndMethods) {
    // Paths match whole and by case: neither "/nas/x" nor "/NAS" counts as "/nas".
    for (const char* pszTarget : {"/", "/nas/x", "/NAS?v=1&t=e", "/favicon.ico"}) {
        SCOPED_TRACE(pszTarget);
        const tagReply reply = Get(pszTarget);
        ASSERT_TRUE(reply.bTransportOk);
        EXPECT_EQ(reply.nStatus, 404);
    }
    httplib::Client client("127.0.0.1", m_service.Port());
    // A known path with the wrong method gets 405, which tells it apart from the 404 of an unknown
    // path.
    const httplib::Result posted = client.Post("/nas", "x", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 405);
}

TEST_F(ReferenceServiceTest, RecordsRequestsInOrderWithDecodedQuery) {
    Get("/nas?v=1.0.0&t=e");
    // The query map holds decoded values, %2E as a dot and %69 as an i, while strTarget keeps the
    // request as it was sent.
    Get("/acl?v=1.0%2E0&t=p&uid=al%69ce");
    Get("/sub?v=1.0.0&t=m&data=AAAA-_");
    const auto arrRequests = m_service.Requests();
    ASSERT_EQ(arrRequests.size(), 3u);
    EXPECT_EQ(arrRequests[0].strPath, "/nas");
    EXPECT_EQ(arrRequests[1].strPath, "/acl");
    EXPECT_EQ(arrRequests[1].strTarget, "/acl?v=1.0%2E0&t=p&uid=al%69ce");
    EXPECT_EQ(arrRequests[1].query,
              (std::map<std::string, std::string>{{"v", "1.0.0"}, {"t", "p"}, {"uid", "alice"}}));
    // Answered: the bind's data is no longer kept, the rest of the record is.
    EXPECT_EQ(arrRequests[2].query,
              (std::map<std::string, std::string>{{"v", "1.0.0"}, {"t", "m"}}));
    // The value is cut out of the raw target as well as the map. The name stays, so the record
    // still shows that data was sent.
    EXPECT_EQ(arrRequests[2].strTarget, "/sub?v=1.0.0&t=m&data=");
    EXPECT_EQ(m_service.RequestCount("/acl"), 1u);
    EXPECT_EQ(m_service.RequestCount("/x"), 0u);
    // Clearing resets the counters along with the records, so a count taken afterwards starts from
    // zero.
    m_service.ClearRequests();
    EXPECT_TRUE(m_service.Requests().empty());
    EXPECT_EQ(m_service.RequestCount("/acl"), 0u);

    m_service.SetKeepRequestData(true);
    // The extra parameter behind data shows that nothing of the target is cut while the setting is
    // on.
    Get("/sub?v=1.0.0&t=m&data=AAAA-_&x=1");
    ASSERT_EQ(m_service.Requests().size(), 1u);
    EXPECT_EQ(m_service.Requests()[0].query.at("data"), "AAAA-_");
    EXPECT_EQ(m_service.Requests()[0].strTarget, "/sub?v=1.0.0&t=m&data=AAAA-_&x=1");
}

TEST_F(ReferenceServiceTest, DataOfAStalledRequestIsKeptUntilItIsAnswered) {
    ASSERT_TRUE(m_service.SetFault("/sub", ParseText(R"({"mode":"stall"})")));
    // The request runs on a thread of its own because it gets no answer until Stop; made here, it
    // would block the test.
    auto pending = std::async(std::launch::async, [&] { return Get("/sub?t=e&data=SECRET&v=1"); });
    // Waiting for the request to arrive comes first, as the record read on the next line would not
    // exist otherwise.
    ASSERT_TRUE(m_service.WaitForRequests("/sub", 1, 10s));
    EXPECT_EQ(m_service.Requests().at(0).query.at("data"), "SECRET");
    // Stop ends the stall with a 503. Once the client has that answer, the request counts as
    // answered and its data must be gone.
    m_service.Stop();
    EXPECT_EQ(pending.get().nStatus, 503);
    EXPECT_EQ(m_service.Requests().at(0).query.count("data"), 0u);
    // With data in the middle of the query, just its value is cut and the parameter behind it
    // stays.
    EXPECT_EQ(m_service.Requests().at(0).strTarget, "/sub?t=e&data=&v=1");
}

TEST_F(ReferenceServiceTest, KeepsTheLatestRecordsAndCountsEveryRequest) {
    // Forty requests more than are kept, so the oldest forty drop out and the first record left is
    // n=40.
    const std::size_t nSent = CReferenceService::kKeptRequests + 40;
    httplib::Client client("127.0.0.1", m_service.Port());
    client.set_keep_alive(true);
    for (std::size_t i = 0; i < nSent; ++i) {
        // Even numbers go to one path and odd ones to the other. The halves checked below are
        // exact only while nSent is even, so kKeptRequests has to stay even too.
        const char* pszPath = i % 2 == 0 ? "/nas" : "/x";
        ASSERT_TRUE(client.Get((std::string(pszPath) + "?n=" + std::to_string(i)).c_str()));
    }
    const auto arrRequests = m_service.Requests();
    ASSERT_EQ(arrRequests.size(), CReferenceService::kKeptRequests);
    EXPECT_EQ(arrRequests.front().query.at("n"), std::to_string(nSent - arrRequests.size()));
    EXPECT_EQ(arrRequests.back().query.at("n"), std::to_string(nSent - 1));
    // The counters still include the requests whose records were dropped, so they can't be worked
    // out from Requests().
    EXPECT_EQ(m_service.RequestCount("/nas"), nSent / 2);
    EXPECT_EQ(m_service.RequestCount("/x"), nSent / 2);
    // With no time to wait, this succeeds only if the wait looks at the counter; the kept records
    // hold fewer "/nas" requests than that.
    EXPECT_TRUE(m_service.WaitForRequests("/nas", nSent / 2, 0ms));
}

TEST_F(ReferenceServiceTest, KeptAliveConnectionsAreCountedAndStopClosesIdleOnes) {
    // The log callback writes to these by reference, so they are declared before the service and
    // outlive it. The mutex is there because the callback can run on the service's threads.
    std::vector<std::string> vecLines;
    std::mutex mutex;
    CReferenceService service(test::DefaultServiceConfig());
    service.SetRequestLog([&](const std::string& strLine) {
        std::lock_guard<std::mutex> lock(mutex);
        vecLines.push_back(strLine);
    });
    std::string strError;
    ASSERT_TRUE(service.Start("127.0.0.1", 0, &strError)) << strError;
    {
        httplib::Client client("127.0.0.1", service.Port());
        client.set_keep_alive(true);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Get("/nas?v=1&t=e"));
        // Five requests over one kept-alive client make one connection. HttpGet builds its own
        // client, so the next request makes a second.
        EXPECT_EQ(service.ConnectionCount(), 1u);
        EXPECT_TRUE(HttpGet(service.Port(), "/acl?v=1&t=e&uid=alice").bTransportOk);
        EXPECT_EQ(service.ConnectionCount(), 2u);

        // One kept-alive connection idle, one connected that never sends: Stop closes both now.
        const int nSilent = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(service.Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(nSilent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // connect can succeed as soon as the system has queued the connection, before the service
        // accepts it. The loop therefore waits for the count, for about 5 s at most (1000 times 5
        // ms).
        for (int i = 0; i < 1000 && service.ConnectionCount() < 3u; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(service.ConnectionCount(), 3u);
        // The client is still in scope with its connection open, so Stop cannot count on the far
        // side hanging up first.
        service.Stop();
        char c = 0;
        // 0 is an orderly end of the stream; a reset would give -1 and fail.
        EXPECT_EQ(::recv(nSilent, &c, 1, 0), 0);  // closed by the service
        ::close(nSilent);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::count(vecLines.begin(), vecLines.end(), "GET /nas 200"), 5);
    for (const char* pszLine :
         {"connection 1 accepted", "connection 2 accepted", "connection 3 accepted"})
        EXPECT_EQ(std::count(vecLines.begin(), vecLines.end(), pszLine), 1) << pszLine;
    // The number counts connections accepted so far, not those open now, so closing them does not
    // lower it.
    EXPECT_EQ(service.ConnectionCount(), 3u);  // kept over the stop
}

TEST_F(ReferenceServiceTest, FaultsShapeTheAnswer) {
    struct tagCase {
        const char* pszFault;
        bool bTransportOk;
        int nStatus;
        const char* pszBody;  // exact body, or null
        bool bDeciphers;      // the body is still the normal cipher text
    };
    // The status rows without a mode keep the normal cipher text, and "close" wins over a status
    // given with it. The closing "null" row removes the fault, so each path ends the loop
    // answering normally.
    const tagCase arrCases[] = {
        {R"({"mode":"empty"})", true, 200, "", false},
        {R"({"mode":"garbage"})", true, 200, "not*cipher*text", false},
        {R"({"raw":"plain {\"RetCode\":0} text"})", true, 200, "plain {\"RetCode\":0} text", false},
        {R"({"status":503})", true, 503, nullptr, true},
        {R"({"status":302})", true, 302, nullptr, true},
        {R"({"mode":"garbage","status":500})", true, 500, "not*cipher*text", false},
        {R"({"mode":"close"})", false, 0, nullptr, false},
        {R"({"mode":"close","status":500})", false, 0, nullptr, false},
        {"null", true, 200, nullptr, true},
    };
    for (const char* pszPath : {"/nas", "/acl", "/sub"}) {
        // One target serves all three paths: "/nas" needs no uid, and "/sub" without data still
        // answers with an enciphered refusal, which is enough to see whether the body deciphers.
        const std::string strTarget = std::string(pszPath) + "?v=1&t=e&uid=alice";
        for (const tagCase& c : arrCases) {
            SCOPED_TRACE(std::string(pszPath) + " " + c.pszFault);
            ASSERT_TRUE(m_service.SetFault(pszPath, ParseText(c.pszFault)));
            const tagReply reply = Get(strTarget);
            // The transport result is settled first, because a closed connection leaves no status
            // or body to compare.
            ASSERT_EQ(reply.bTransportOk, c.bTransportOk) << httplib::to_string(reply.error);
            if (!c.bTransportOk) continue;
            EXPECT_EQ(reply.nStatus, c.nStatus);
            if (c.pszBody) {
                EXPECT_EQ(reply.strBody, c.pszBody);
            }
            EXPECT_EQ(!test::Decipher(reply.strBody).empty(), c.bDeciphers);
        }
    }
    // A raw body may hold a NUL byte, for clients that must stop there.
    ASSERT_TRUE(m_service.SetFault("/nas", ParseText(R"({"raw":"ab\u0000cd"})")));
    // The length 5 is given because a string built from the bare literal would end at the NUL and
    // hold just "ab".
    EXPECT_EQ(Get("/nas?v=1&t=e").strBody, std::string("ab\0cd", 5));
}

TEST_F(ReferenceServiceTest, BadFaultsAreRefusedAndChangeNothing) {
    // A valid fault is set first so that the refused calls have something to disturb. The garbage
    // answer at the end shows that it is still in force.
    ASSERT_TRUE(m_service.SetFault("/acl", ParseText(R"({"mode":"garbage"})")));
    std::string strError;
    EXPECT_FALSE(m_service.SetFault("/acl", ParseText(R"({"mode":"explode"})"), &strError));
    EXPECT_FALSE(strError.empty());
    // A path the service does not serve is refused even with a null fault, which on a known path
    // would mean removing the fault.
    EXPECT_FALSE(m_service.SetFault("/other", Json::Value(), &strError));
    EXPECT_EQ(Get("/acl?v=1&t=e&uid=alice").strBody, "not*cipher*text");
}

TEST_F(ReferenceServiceTest, DelayHoldsTheAnswerBack) {
    ASSERT_TRUE(m_service.SetFault("/acl", ParseText(R"({"delay_ms":400,"status":502})")));
    const auto start = std::chrono::steady_clock::now();
    const tagReply reply = Get("/acl?v=1&t=e&uid=alice");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound is the real check. The upper one is loose so that a slow machine does not
    // fail the test.
    EXPECT_GE(elapsed, 400ms);
    EXPECT_LT(elapsed, 10s);
    EXPECT_EQ(reply.nStatus, 502) << "the delay combines with the other members";
    EXPECT_EQ(Answer(Get("/nas?v=1&t=e")), test::DefaultServiceConfig()["directory"])
        << "other paths are not delayed";
}

TEST_F(ReferenceServiceTest, StallBlocksOnlyItsPathAndStopReleasesIt) {
    // The stall has no end of its own and the delay is ten minutes, so a quick Stop has to break
    // off both kinds of waiting.
    ASSERT_TRUE(m_service.SetFault("/nas", ParseText(R"({"mode":"stall"})")));
    ASSERT_TRUE(m_service.SetFault("/sub", ParseText(R"({"delay_ms":600000})")));
    std::vector<std::future<tagReply>> arrStalled;
    for (int i = 0; i < 4; ++i)
        arrStalled.push_back(
            std::async(std::launch::async, [this] { return Get("/nas?v=1&t=e"); }));
    arrStalled.push_back(std::async(std::launch::async, [this] { return Get("/sub?v=1&t=e"); }));
    // The test waits until the five requests have arrived. Without that, a future could be
    // unfinished merely because its request had not been sent yet.
    ASSERT_TRUE(m_service.WaitForRequests("/nas", 4, 10s));
    ASSERT_TRUE(m_service.WaitForRequests("/sub", 1, 10s));

    // The other paths go on answering while the stalled ones wait.
    EXPECT_EQ(Acl("alice")["RetCode"], 0);
    // A wait of 0 ms only looks at the state: timeout means that the request is still unanswered.
    for (auto& stalled : arrStalled) EXPECT_EQ(stalled.wait_for(0ms), std::future_status::timeout);

    // The port is noted now because Port() is 0 after Stop, and the last check needs the old
    // number.
    const int nPort = m_service.Port();
    const auto start = std::chrono::steady_clock::now();
    m_service.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    for (auto& stalled : arrStalled) {
        const tagReply reply = stalled.get();
        // A dropped connection and an error status are both accepted; just a normal 200 would be
        // wrong.
        EXPECT_FALSE(reply.bTransportOk && reply.nStatus == 200)
            << "a released request is no answer";
    }
    EXPECT_EQ(m_service.Port(), 0);
    EXPECT_FALSE(HttpGet(nPort, "/nas?v=1&t=e").bTransportOk) << "nothing listens after Stop";
}

TEST_F(ReferenceServiceTest, ConcurrentClientsWhileFaultsChange) {
    std::atomic<bool> bToggling{true};
    // The directory is replaced over and over by the same value, so writes compete with the
    // readers while the expected answer stays the same.
    std::thread toggler([&] {
        bool bGarbage = false;
        while (bToggling.load()) {
            m_service.SetFault("/nas",
                               bGarbage ? ParseText(R"({"mode":"garbage"})") : Json::Value());
            m_service.SetDirectory(test::DefaultServiceConfig()["directory"]);
            bGarbage = !bGarbage;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::atomic<int> nBad{0};
    std::vector<std::thread> arrClients;
    for (int t = 0; t < 8; ++t) {
        arrClients.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Odd and even threads start on different paths. Over 8 threads of 15 requests
                // that makes 60 for "/nas" and 60 for "/acl".
                if ((i + t) % 2 == 0) {
                    const tagReply reply = Get("/nas?v=1&t=e");
                    // The fault can flip at any moment, so garbage and the right directory both
                    // count as good. A lost connection or a mixture of the two does not.
                    const bool bGood = reply.strBody == "not*cipher*text" ||
                                       Answer(reply) == test::DefaultServiceConfig()["directory"];
                    if (!bGood) ++nBad;
                } else if (Acl("alice")["RetCode"] != 0) {
                    ++nBad;
                }
            }
        });
    }
    // The clients finish before the toggler is told to stop, so the settings keep changing for as
    // long as there are requests.
    for (auto& client : arrClients) client.join();
    bToggling = false;
    toggler.join();
    EXPECT_EQ(nBad.load(), 0);
    // The total is 120 and includes requests answered with garbage, since a fault does not keep a
    // request from being counted.
    EXPECT_EQ(m_service.RequestCount("/nas") + m_service.RequestCount("/acl"), 8u * 15u);
}

TEST_F(ReferenceServiceTest, RacingBindsHaveOneWinner) {
    std::vector<std::future<Json::Value>> arrBinds;
    for (int i = 0; i < 12; ++i) {
        arrBinds.push_back(std::async(std::launch::async, [this, i] {
            // Even numbers bind ACME-KEY and odd ones OTHER, six of each. The check below relies
            // on the same rule to tell which company a result belongs to.
            return Sub("alice", "secret", i % 2 ? "OTHER" : "ACME-KEY", "bind");
        }));
    }
    std::vector<std::string> arrRets;
    // The futures are read in the order they were made, so arrRets[i] belongs to bind i whichever
    // finished first.
    for (auto& bind : arrBinds) arrRets.push_back(bind.get()["ret"].asString());
    const std::string strWinner = m_service.BoundCompany("alice");
    ASSERT_FALSE(strWinner.empty());
    for (std::size_t i = 0; i < arrRets.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string strKey = i % 2 ? "OTHER" : "ACME-KEY";
        // The winner's six binds all give "0", because binding the same company again succeeds;
        // the other six give "3". With OTHER as the winner, index 1 expects "0" and index 2
        // expects "3".
        EXPECT_EQ(arrRets[i], strKey == strWinner ? "0" : "3");
    }
}

// Connects to a probe listener; true when the connection was accepted and then closed by
// the far end (recv sees the end of the stream).
bool AcceptedAndClosed(const char* pszHost, int nPort) {
    const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    inet_pton(AF_INET, pszHost, &address.sin_addr);
    // The receive timeout of 5 s makes a listener that accepts and never closes come out as false
    // instead of hanging the test.
    timeval timeout{5, 0};
    setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool bClosed = false;
    if (connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char c = 0;
        // Only 0, the end of the stream, counts; a timeout or a reset gives -1. A refused
        // connection never gets here and leaves the result false, which the check after Stop
        // relies on.
        bClosed = recv(nSocket, &c, 1, 0) == 0;
    }
    close(nSocket);
    return bClosed;
}

TEST(ReferenceServiceLifeTest, XmppListenersAcceptAndCloseUntilStop) {
    Json::Value config = test::DefaultServiceConfig();
    // Both listeners ask for a free port, on two different loopback addresses. XmppPorts reports
    // them in the order of this list, so the first port belongs to 127.0.0.1.
    config["xmpp_listen"] = ParseText(R"(["127.0.0.1:0","127.0.0.2:0"])");
    CReferenceService service(config);
    std::string strError;
    ASSERT_TRUE(service.Start("127.0.0.1", 0, &strError)) << strError;
    const std::vector<int> arrPorts = service.XmppPorts();
    ASSERT_EQ(arrPorts.size(), 2u);
    // Repeating the round shows that a listener goes on accepting after it has closed a
    // connection.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(AcceptedAndClosed("127.0.0.1", arrPorts[0]));
        EXPECT_TRUE(AcceptedAndClosed("127.0.0.2", arrPorts[1]));
    }
    service.Stop();
    EXPECT_TRUE(service.XmppPorts().empty());
    EXPECT_FALSE(AcceptedAndClosed("127.0.0.1", arrPorts[0]));
    service.Stop();  // idempotent
}

TEST(ReferenceServiceLifeTest, StartRefusals) {
    struct tagCase {
        const char* pszName;
        const char* pszPatch;
        const char* pszHost;
        const char* pszReason;
    };
    // In the rows with an empty patch the host alone causes the refusal. In the last row the first
    // listener is valid and the second is not, and the start as a whole is refused.
    const tagCase arrCases[] = {
        {"short key", R"({"service_key":"short"})", "127.0.0.1", "service_key"},
        {"no key", R"({"service_key":null})", "127.0.0.1", "service_key"},
        {"any address", "{}", "0.0.0.0", "not a loopback address"},
        {"remote name", "{}", "dir.example", "not a loopback address"},
        {"remote xmpp", R"({"xmpp_listen":["127.0.0.1:0","0.0.0.0:0"]})", "127.0.0.1",
         "xmpp_listen \"0.0.0.0:0\""},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        Json::Value config = test::DefaultServiceConfig();
        const Json::Value patch = ParseText(c.pszPatch);
        // A patch replaces whole top-level members, so the null row leaves service_key present
        // with a null value instead of removing it.
        for (const std::string& strName : patch.getMemberNames()) config[strName] = patch[strName];
        CReferenceService service(config);
        std::string strError;
        EXPECT_FALSE(service.Start(c.pszHost, 0, &strError));
        EXPECT_NE(strError.find(c.pszReason), std::string::npos) << strError;
        // A refused start leaves no port behind, even when the fault lies in the listeners and not
        // in the HTTP address.
        EXPECT_EQ(service.Port(), 0);
    }
}

TEST(ReferenceServiceLifeTest, RestartKeepsBindingsAndRefusesDoubleStart) {
    CReferenceService service(test::DefaultServiceConfig());
    std::string strError;
    ASSERT_TRUE(service.Start("127.0.0.2", 0, &strError)) << strError;
    EXPECT_EQ(service.BaseUrl(), "http://127.0.0.2:" + std::to_string(service.Port()));
    // The refused second start leaves the running service alone; the bind below is still answered.
    EXPECT_FALSE(service.Start("127.0.0.2", 0, &strError));
    EXPECT_NE(strError.find("running already"), std::string::npos);

    const std::string strData =
        test::Encipher(R"({"uid":"alice","p":"secret","k":"ACME-KEY","a":"bind"})");
    EXPECT_EQ(Answer(HttpGet(service.Port(), "/sub?v=1&t=e&data=" + strData, "127.0.0.2"))["ret"],
              "0");
    // The chosen port has to be read before Stop so that the restart can ask for the same one.
    const int nFirstPort = service.Port();
    service.Stop();

    // The same port again: nothing of the first run still holds it.
    ASSERT_TRUE(service.Start("127.0.0.2", nFirstPort, &strError)) << strError;
    EXPECT_EQ(service.Port(), nFirstPort);
    // Role 2 comes from the company; alice's own role is 0. The answer therefore shows that the
    // binding outlived the restart.
    EXPECT_EQ(Answer(HttpGet(service.Port(), "/acl?v=1&t=e&uid=alice", "127.0.0.2"))["role"], 2);
    EXPECT_EQ(service.BoundCompany("alice"), "ACME-KEY");
}

}  // namespace
}  // namespace vanto::service
