// vanto-host check's items are worded from outcome records alone: each table row feeds a
// record and expects check's text. No log line is involved, so a log line's wording can't
// change what check says. The last test runs the whole check in this process.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "CheckItems.h"
#include "DeploymentCheck.h"
#include "Progress.h"
#include "ReferenceService.h"
#include "TestSupport.h"
#include "core/PluginContext.h"
#include "service/StepOutcome.h"

namespace {

using vanto::EStep;
using vanto::EStepKind;
using vanto::tagStepOutcome;
using vanto::hostapp::EProxyVerdict;

// Builds an HTTP outcome record by hand, so that a table row can fix the kind, reason, status and
// detail without any request being made. The defaults leave the detail empty and the status 0, so
// a row states only what its expected wording or verdict depends on.
tagHttpOutcome Http(EHttpOutcome eKind, const char* pszDetail = "", int nStatus = 0,
                    EHttpReason eReason = EHttpReason::kNone) {
    tagHttpOutcome http;
    http.eKind = eKind;
    http.eReason = eReason;
    http.nHttpStatus = nStatus;
    // The copy stops one byte short of the array, so an overlong detail is cut and the copy never
    // touches the last byte.
    std::strncpy(http.szDetail, pszDetail, sizeof http.szDetail - 1);
    return http;
}

// Wraps a kind, and the HTTP record if there is one, into a step outcome. The step is kDirectory
// for each caller, the probe and proxy tables included, so their expected results have to follow
// from the other fields. The HTTP record is copied, and bHttp is set only along with it.
tagStepOutcome Step(EStepKind eKind, const tagHttpOutcome* pHttp = nullptr) {
    tagStepOutcome outcome;
    outcome.eStep = EStep::kDirectory;
    outcome.eKind = eKind;
    if (pHttp) {
        outcome.bHttp = true;
        outcome.http = *pHttp;
    }
    return outcome;
}

// Feeds DirectoryReason one record per row. The three kHttpFailed rows differ only in the HTTP
// record they carry, so the wording has to come from that record; the rows without one are worded
// from the step's kind alone.
TEST(CheckItems, ADirectoryServersReasonIsTheRecordsOwn) {
    // The client's records as its requests make them: the wording is the client's own.
    const tagHttpOutcome refused = Http(EHttpOutcome::kRefused, "", 0, EHttpReason::kRefused);
    // The detail is empty, so the 503 in "HTTP status 503" can come only from the status field.
    const tagHttpOutcome status =
        Http(EHttpOutcome::kHttpStatus, "", 503, EHttpReason::kHttpStatus);
    const tagHttpOutcome empty = Http(EHttpOutcome::kEmptyBody, "", 200, EHttpReason::kEmptyBody);
    // No reason, status or detail is given: this row pins the fallback text, which a request that
    // was not sent shares.
    const tagHttpOutcome silent = Http(EHttpOutcome::kOther);
    const struct {
        tagStepOutcome outcome;
        const char* pszReason;
    } cases[] = {
        {Step(EStepKind::kHttpFailed, &refused), "connection refused"},
        {Step(EStepKind::kHttpFailed, &status), "HTTP status 503"},
        {Step(EStepKind::kEmptyAnswer, &empty), "an empty body"},
        {Step(EStepKind::kHttpFailed, &silent), "no usable answer"},
        {Step(EStepKind::kNotSent), "no usable answer"},
        {Step(EStepKind::kCancelled), "interrupted"},
        {Step(EStepKind::kNotCipherText),
         "its answer was refused: it is not cipher text under this ServiceKey (check ServiceKey "
         "against the service's key)"},
        {Step(EStepKind::kNoServiceKey),
         "its answer was refused: no usable ServiceKey in the settings, so nothing can be "
         "deciphered"},
        {Step(EStepKind::kNotJsonObject),
         "its answer was refused: it deciphers, but not into a JSON object"},
        {Step(EStepKind::kNotHttps), "not asked: TlsOnly is true and it is not an https:// URL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vanto::hostapp::DirectoryReason(c.outcome), c.pszReason)
            << static_cast<int>(c.outcome.eKind);
}

// The same kind can be worded in two ways here. kConnectFailed gives the system's text when an
// error number is recorded and a general sentence when none is; kUnfinished is worded by whether
// the probe was the HTTP one.
TEST(CheckItems, AProbesReasonIsTheRecordsOwn) {
    tagStepOutcome notIpv4 = Step(EStepKind::kNotIpv4);
    tagStepOutcome refused = Step(EStepKind::kConnectFailed);
    refused.nSystemError = ECONNREFUSED;
    const tagStepOutcome failed = Step(EStepKind::kConnectFailed);
    const tagStepOutcome unfinished = Step(EStepKind::kUnfinished);
    const struct {
        tagStepOutcome outcome;
        bool bHttp;
        // A string rather than a pointer, because strerror may reuse its buffer on a later call,
        // and the code under test may make one before the comparison.
        std::string strReason;
    } cases[] = {
        {notIpv4, false,
         "not a dotted IPv4 address (a log-in probes only those, without a name look-up)"},
        {refused, false, std::strerror(ECONNREFUSED)},
        {failed, false, "the connection was refused or failed"},
        {unfinished, false, "no answer within the probe's 60 s"},
        {unfinished, true, "the HTTP probe through the proxy failed"},
        {Step(EStepKind::kCancelled), false, "interrupted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vanto::hostapp::ProbeReason(c.outcome, c.bHttp), c.strReason)
            << static_cast<int>(c.outcome.eKind);
}

// A verdict depends on the kind and the status together. 407 means refused whether it arrives as a
// plain status or as a failed tunnel, while a tunnel failing with 403 says nothing about the
// proxy. Cipher text that can't be read still counts as through, since an answer did come back.
TEST(CheckItems, TheProxysVerdictComesFromTheKinds) {
    const tagHttpOutcome refused = Http(EHttpOutcome::kRefused);
    const tagHttpOutcome timedOut = Http(EHttpOutcome::kConnectTimedOut);
    const tagHttpOutcome wants = Http(EHttpOutcome::kHttpStatus, "", 407);
    const tagHttpOutcome tinyproxy = Http(EHttpOutcome::kHttpStatus, "", 401);
    const tagHttpOutcome tunnel407 = Http(EHttpOutcome::kProxyFailed, "", 407);
    const tagHttpOutcome tunnel = Http(EHttpOutcome::kProxyFailed, "", 403);
    const tagHttpOutcome unavailable = Http(EHttpOutcome::kHttpStatus, "", 503);
    const struct {
        tagStepOutcome outcome;
        EProxyVerdict eVerdict;
    } cases[] = {
        {Step(EStepKind::kHttpFailed, &refused), EProxyVerdict::kUnreached},
        {Step(EStepKind::kHttpFailed, &timedOut), EProxyVerdict::kUnreached},
        {Step(EStepKind::kHttpFailed, &wants), EProxyVerdict::kRefused},
        {Step(EStepKind::kHttpFailed, &tinyproxy), EProxyVerdict::kRefused},
        {Step(EStepKind::kHttpFailed, &tunnel407), EProxyVerdict::kRefused},
        {Step(EStepKind::kHttpFailed, &tunnel), EProxyVerdict::kNothingSaid},
        {Step(EStepKind::kHttpFailed, &unavailable), EProxyVerdict::kNothingSaid},
        {Step(EStepKind::kAccepted), EProxyVerdict::kThrough},
        {Step(EStepKind::kNotCipherText), EProxyVerdict::kThrough},
        {Step(EStepKind::kNotSent), EProxyVerdict::kNothingSaid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vanto::hostapp::ProxyVerdict(c.outcome), c.eVerdict)
            << static_cast<int>(c.outcome.http.eKind) << " " << c.outcome.http.nHttpStatus;
}

TEST(CheckItems, TheTlsLineSaysVerifiedOrWhyNotAndTheLastDay) {
    constexpr int64_t kNow = 1800000000;  // 2027-01-15 08:00 UTC
    constexpr int64_t kDay = 86400;
    // Marks the record as having used TLS whatever the outcome. The refused row is built with it
    // too and still expects no line, so the TLS flag alone must not make the line appear.
    auto tls = [](EHttpOutcome eKind, bool bVerified, int64_t nNotAfter, const char* pszDetail) {
        tagHttpOutcome http = Http(eKind, pszDetail);
        http.bTls = 1;
        http.bTlsVerified = bVerified ? 1 : 0;
        http.nCertNotAfter = nNotAfter;
        return http;
    };
    // The rows with an end date are offsets from kNow: 90 days after 15 January 2027 is 15 April,
    // which is not soon, while 10 days and 5 seconds reads as "in 10 days", the spare seconds
    // being dropped. An ended certificate also sets bEndsSoon; an end time of 0 reads as unknown
    // and does not.
    const struct {
        tagHttpOutcome http;
        bool bShown, bVerified, bEndsSoon;
        std::string strText;
    } cases[] = {
        {tls(EHttpOutcome::kAnswered, true, kNow + 90 * kDay, ""), true, true, false,
         "TLS verified; the certificate's last day is 2027-04-15"},
        {tls(EHttpOutcome::kAnswered, true, kNow + 10 * kDay + 5, ""), true, true, true,
         "TLS verified; the certificate's last day is 2027-01-25, in 10 days: renew it (a "
         "log-in fails once it has ended)"},
        {tls(EHttpOutcome::kAnswered, true, kNow + kDay + 5, ""), true, true, true,
         "TLS verified; the certificate's last day is 2027-01-16, in 1 day: renew it (a log-in "
         "fails once it has ended)"},
        {tls(EHttpOutcome::kHttpStatus, true, 0, "HTTP status 503"), true, true, false,
         "TLS verified; the certificate's last day is unknown"},
        {tls(EHttpOutcome::kTlsUntrusted, false, kNow + 90 * kDay, "issuer /CN=x"), true, false,
         false,
         "TLS not verified: the certificate is not trusted (issuer /CN=x); the certificate's "
         "last day is 2027-04-15"},
        {tls(EHttpOutcome::kTlsExpired, false, kNow - kDay, ""), true, false, true,
         "TLS not verified: the certificate has expired; the certificate's last day is "
         "2027-01-14 (it has ended)"},
        {tls(EHttpOutcome::kTlsNameMismatch, false, 0, ""), true, false, false,
         "TLS not verified: the certificate names another host; the certificate's last day is "
         "unknown"},
        {tls(EHttpOutcome::kTlsNotTls, false, 0, ""), true, false, false,
         "TLS not verified: the server speaks no TLS; the certificate's last day is unknown"},
        // No handshake to speak of: a refused connection, a plain request.
        {tls(EHttpOutcome::kRefused, false, 0, "connection refused"), false, false, false, ""},
        {Http(EHttpOutcome::kAnswered), false, false, false, ""},
    };
    for (const auto& c : cases) {
        // The time is passed in, so the days left and the dates don't change with the day the test
        // is run.
        const vanto::hostapp::tagTlsLine line = vanto::hostapp::TlsLine(c.http, kNow);
        EXPECT_EQ(line.bShown, c.bShown) << c.strText;
        EXPECT_EQ(line.bVerified, c.bVerified) << c.strText;
        EXPECT_EQ(line.bEndsSoon, c.bEndsSoon) << c.strText;
        EXPECT_EQ(line.strText, c.strText);
    }
    EXPECT_EQ(vanto::hostapp::UtcDay(0), "1970-01-01");
    // One second before the epoch belongs to the day before. Dividing -1 by 86400 with truncation
    // would give day 0 and so 1970-01-01; the day has to be rounded down.
    EXPECT_EQ(vanto::hostapp::UtcDay(-1), "1969-12-31");
}

}  // namespace

// ---- The whole check, in this process, with a core planted in the module's global: check
// reaches the host only through its own, so the planted one is never called and stays put.

namespace {

// A core that does nothing but count: its four interface methods leave their arguments alone, add
// one to a shared counter and return -1. A count of zero afterwards therefore shows that none of
// them was called.
class CPlantedCore final : public IAPP_interface::IAppCore {
  public:
    int RegisterInterface(const char16_t*, void*) override { return Count(); }
    int UnregisterInterface(int) override { return Count(); }
    int GetInterface(const char16_t*, void**) override { return Count(); }
    int PostEvent(int, int, const char16_t*, int) override { return Count(); }
    int Calls() const { return m_nCalls.load(); }

  private:
    int Count() {
        ++m_nCalls;
        return -1;
    }
    // Atomic, so that a call from another thread would be counted without a data race.
    std::atomic<int> m_nCalls{0};
};

// Returns the whole stream from its start, whatever the current position. The rewind is also what
// allows reading after writing on the same stream. The loop ends at the first read of zero bytes,
// and the stream stays open for the caller to close.
std::string ReadAll(std::FILE* pFile) {
    std::rewind(pFile);
    std::string strText;
    char szBuffer[4096];
    while (const std::size_t n = std::fread(szBuffer, 1, sizeof szBuffer, pFile))
        strText.append(szBuffer, n);
    return strText;
}

}  // namespace

// Runs the check for "alice" against a reference service on the loopback address. The service has
// to be started first, because both the directory it serves and the settings need ports that are
// known only then.
TEST(CheckRun, ReachesTheHostOnlyThroughACoreOfItsOwn) {
    Json::Value config = vanto::test::DefaultServiceConfig();
    // Replaces the default listeners with a single one. Port 0 lets the system pick a free port,
    // which is read back below for the directory's "im" entry.
    config["xmpp_listen"] = Json::Value(Json::arrayValue);
    config["xmpp_listen"].append("127.0.0.1:0");
    vanto::service::CReferenceService service(config);
    std::string strError;
    ASSERT_TRUE(service.Start("127.0.0.1", 0, &strError)) << strError;
    ASSERT_FALSE(service.XmppPorts().empty());
    Json::Value directory(Json::objectValue);
    directory["im"].append("127.0.0.1:" + std::to_string(service.XmppPorts()[0]));
    directory["api"] = Json::Value(Json::arrayValue);
    service.SetDirectory(directory);
    vanto::test::CTestSettings settings;
    settings.Values()["NASAddr"] = service.BaseUrl();
    settings.Apply();

    CPlantedCore planted;
    vanto::g_pAppCore.store(&planted);
    std::FILE* pOut = std::tmpfile();
    ASSERT_TRUE(pOut);
    int nExit = -1;
    {
        // Both streams are the same temporary file, so the text searched below holds whatever goes
        // to either. The block ends the check and its progress before the file is read back.
        vanto::hostapp::CProgress progress(false, pOut, pOut, std::chrono::steady_clock::now());
        vanto::hostapp::CDeploymentCheck check(progress, "alice");
        nExit = check.Run();
    }
    const std::string strOut = ReadAll(pOut);
    std::fclose(pOut);
    EXPECT_EQ(vanto::g_pAppCore.load(), &planted);
    // The global holds the address of a local, so it is cleared before that local goes away, but
    // only after the comparison above has seen it unchanged.
    vanto::g_pAppCore.store(nullptr);
    EXPECT_EQ(planted.Calls(), 0) << strOut;
    // It did ask and probe: the directory, the account and the XMPP server.
    for (const char* pszPart : {"ok    directory server ", "ok    account service ",
                                "ok    XMPP server 127.0.0.1:", "ok    verdict: "})
        EXPECT_NE(strOut.find(pszPart), std::string::npos) << pszPart << "\n" << strOut;
    EXPECT_EQ(nExit, 0) << strOut;
    service.Stop();
}
