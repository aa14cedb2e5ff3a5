// The wording of outcomes, one row per situation: the reason that GetLastFailure gives and the
// log line "HttpClient: URL: REASON" tells, made from the record alone. The texts are the ones
// hosts and operators see; a row changes only when a wording is meant to change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "httpclient/HttpOutcomeText.h"

namespace vanto::httpclient {
namespace {

// One situation and what is expected of it. The member order matters twice: short rows are filled
// by position, and rows with named members must name them in declaration order. A member inserted
// in the middle would shift the positional rows, where a trailing "0, 1" means nHttpStatus 0 and
// bViaProxy 1.
struct tagRow {
    EHttpReason eReason;
    // Not copied into the record by OutcomeOf; it is only the expected result of KindOfReason.
    EHttpOutcome eKind;
    const char* pszExpected;
    // The members from here on have defaults, so a row states only the facts that its wording
    // depends on.
    int nHttpStatus = 0;
    int bViaProxy = 0;
    // In milliseconds, while the wording gives seconds with one decimal: 300 reads "0.3 s" and
    // 20000 reads "20.0 s".
    int nTimeoutMs = 0;
    // The status that the proxy gave to CONNECT, kept apart from nHttpStatus. A 407 here gives the
    // tunnel wording and kProxyFailed, while a 407 in nHttpStatus gives a row of kind kHttpStatus.
    int nProxyStatus = 0;
    // Its role depends on the reason: the redirect target for status 302, the whole sentence for
    // kTlsSetting, and the cause after the colon for kConnectFailed. The default is an empty
    // string rather than null because OutcomeOf hands it to strncpy, which must not get a null
    // source.
    const char* pszDetail = "";
    const char* pszLibrary = "";
    const char* pszCertificate = "";
};

// Builds the record that a row describes, without any transfer taking place. The expected text and
// kind stay behind in the row, so they cannot leak into what is being tested.
tagHttpOutcome OutcomeOf(const tagRow& row) {
    tagHttpOutcome o;
    o.eReason = row.eReason;
    o.nHttpStatus = row.nHttpStatus;
    o.bViaProxy = row.bViaProxy;
    o.nTimeoutMs = row.nTimeoutMs;
    o.nProxyStatus = row.nProxyStatus;
    // Both addresses are set for every row, even when no proxy is in use. They differ so that a
    // wording that names the wrong end fails: "could not connect to" must show port 8080 without a
    // proxy and port 3128 through one.
    std::strncpy(o.szPeer, "127.0.0.1:8080", sizeof o.szPeer - 1);
    std::strncpy(o.szProxy, "127.0.0.2:3128", sizeof o.szProxy - 1);
    // The bound of one less than the field keeps strncpy off the last byte. A longer text would be
    // cut there, and a shorter one is padded with NULs up to that bound.
    std::strncpy(o.szDetail, row.pszDetail, sizeof o.szDetail - 1);
    std::strncpy(o.szLibrary, row.pszLibrary, sizeof o.szLibrary - 1);
    std::strncpy(o.szCertificate, row.pszCertificate, sizeof o.szCertificate - 1);
    return o;
}

// Checks the text and the kind of each row independently. Several reasons appear more than once
// because their wording varies with the status, the proxy flag or the detail, while the kind must
// stay the same for a given reason.
TEST(HttpOutcomeTextTest, EveryReasonHasItsWordingAndItsKind) {
    using R = EHttpReason;
    using K = EHttpOutcome;
    // Rows that share a reason pin down the branches of its wording. For kHttpStatus, 503 gives
    // the bare number, 302 with a detail names the target, 301 without one says that the target is
    // absent, and 304 and 407 have sentences of their own. For kConnectFailed, an empty detail
    // must also drop the colon before it.
    const tagRow rows[] = {
        {R::kNone, K::kAnswered, ""},
        {R::kNotPrepared, K::kNotSent, "no request was prepared"},
        {R::kNotGet, K::kNotSent, "not a GET request"},
        {R::kUrlTooLong, K::kNotSent,
         "the URL does not fit its field (at most 1023 bytes): the request was not sent"},
        {R::kNoUrl, K::kNotSent, "no URL"},
        {R::kNotHttpUrl, K::kNotSent, "not an http:// or https:// URL"},
        {R::kBadProxyHost, K::kNotSent, "the proxy host is not a plain host name or address"},
        {R::kSetUpRefused, K::kNotSent, "the request could not be set up as asked"},
        {R::kLibcurlSetUp, K::kNotSent, "libcurl could not be set up"},
        {.eReason = R::kTlsSetting,
         .eKind = K::kNotSent,
         .pszExpected = "the TlsCaFile setting (\"/x.pem\") names a file that does not exist",
         .pszDetail = "the TlsCaFile setting (\"/x.pem\") names a file that does not exist"},
        {R::kOutOfMemory, K::kOther, "out of memory"},
        {R::kNoResult, K::kOther, "libcurl ended the transfer without a result"},
        {R::kCancelled, K::kCancelled, "cancelled"},
        {R::kHttpStatus, K::kHttpStatus, "HTTP status 503", 503},
        {.eReason = R::kHttpStatus,
         .eKind = K::kHttpStatus,
         .pszExpected = "HTTP status 302, a redirect to http://127.0.0.1:9/elsewhere, not followed",
         .nHttpStatus = 302,
         .pszDetail = "http://127.0.0.1:9/elsewhere"},
        {R::kHttpStatus, K::kHttpStatus, "HTTP status 301, a redirect without a target", 301},
        {R::kHttpStatus, K::kHttpStatus, "HTTP status 304 (not modified), not an answer", 304},
        {R::kHttpStatus, K::kHttpStatus,
         "HTTP status 407: the proxy wants credentials that it was not given, or refused them",
         407},
        {R::kEmptyBody, K::kEmptyBody, "an empty body", 200},
        {R::kNoHttpResponse, K::kBadAnswer, "no HTTP response"},
        {R::kConflictingLength, K::kBadAnswer, "two different Content-Length headers"},
        {R::kBodyTooLarge, K::kTooLarge, "a body over 1048576 bytes"},
        {R::kHeadersTooLarge, K::kTooLarge, "response headers over 262144 bytes"},
        {R::kHeaderLineTooLong, K::kTooLarge, "a response header line over 102400 bytes"},
        {R::kHeadersOverLibcurl, K::kTooLarge, "response headers over libcurl's limit"},
        {.eReason = R::kConnectTimedOut,
         .eKind = K::kConnectTimedOut,
         .pszExpected = "no connection within the connect time-out of 5.0 s",
         .nTimeoutMs = 5000},
        {.eReason = R::kConnectTimedOut,
         .eKind = K::kConnectTimedOut,
         .pszExpected = "no connection to the proxy within the connect time-out of 0.3 s",
         .bViaProxy = 1,
         .nTimeoutMs = 300},
        {.eReason = R::kTimedOut,
         .eKind = K::kTimedOut,
         .pszExpected = "no answer within the total time-out of 20.0 s",
         .nTimeoutMs = 20000},
        {.eReason = R::kTlsConnectTimedOut,
         .eKind = K::kTlsFailed,
         .pszExpected = "the TLS handshake did not end within the connect time-out of 5.0 s",
         .nTimeoutMs = 5000},
        {.eReason = R::kTlsTimedOut,
         .eKind = K::kTlsFailed,
         .pszExpected = "the TLS handshake did not end within the total time-out of 1.5 s",
         .nTimeoutMs = 1500},
        {R::kRefused, K::kRefused, "connection refused"},
        {.eReason = R::kRefused,
         .eKind = K::kRefused,
         .pszExpected = "connection refused by the proxy",
         .bViaProxy = 1},
        {.eReason = R::kConnectFailed,
         .eKind = K::kUnreachable,
         .pszExpected = "could not connect to 127.0.0.1:8080: network is unreachable",
         .pszDetail = "network is unreachable"},
        {.eReason = R::kConnectFailed,
         .eKind = K::kUnreachable,
         .pszExpected = "could not connect to the proxy 127.0.0.2:3128",
         .bViaProxy = 1},
        {R::kHostUnresolved, K::kUnreachable, "the host name could not be resolved"},
        {.eReason = R::kProxyUnresolved,
         .eKind = K::kUnreachable,
         .pszExpected = "the proxy's host name could not be resolved",
         .bViaProxy = 1},
        {.eReason = R::kTunnelAuth,
         .eKind = K::kProxyFailed,
         .pszExpected = "the proxy 127.0.0.2:3128 wants credentials for the tunnel that it was not "
                        "given, or refused them (HTTP status 407 to CONNECT)",
         .bViaProxy = 1,
         .nProxyStatus = 407},
        {.eReason = R::kTunnelRefused,
         .eKind = K::kProxyFailed,
         .pszExpected = "the proxy 127.0.0.2:3128 refused the tunnel to 127.0.0.1:8080 (HTTP "
                        "status 403 to CONNECT)",
         .bViaProxy = 1,
         .nProxyStatus = 403},
        {R::kTunnelClosed, K::kProxyFailed,
         "the proxy 127.0.0.2:3128 closed the connection without an answer to CONNECT", 0, 1},
        {R::kTunnelNotHttp, K::kProxyFailed,
         "the proxy 127.0.0.2:3128 answered CONNECT with something that is not HTTP", 0, 1},
        {.eReason = R::kSocksRefused,
         .eKind = K::kProxyFailed,
         .pszExpected = "the SOCKS proxy 127.0.0.2:3128 refused the connection (connection "
                        "refused by the SOCKS5 server)",
         .bViaProxy = 1,
         .pszDetail = "connection refused by the SOCKS5 server"},
        {R::kClosedWithoutAnswer, K::kClosed, "the server closed the connection without an answer"},
        {R::kClosedWithoutAnswer, K::kClosed, "the proxy closed the connection without an answer",
         0, 1},
        {R::kClosedInBody, K::kClosed, "the connection closed before the whole body arrived"},
        {.eReason = R::kSendBroke,
         .eKind = K::kClosed,
         .pszExpected = "the connection broke while the request was sent: broken pipe",
         .pszDetail = "broken pipe"},
        {R::kRecvBroke, K::kClosed, "the connection broke while the answer arrived"},
        {R::kNotHttp, K::kBadAnswer, "the answer of the server is not HTTP"},
        {R::kNotHttp, K::kBadAnswer, "the answer of the proxy is not HTTP", 0, 1},
        {R::kBadEncoding, K::kBadAnswer, "the body's content encoding could not be decoded"},
        {.eReason = R::kLibrary,
         .eKind = K::kOther,
         .pszExpected = "SSL peer certificate or SSH remote key was not OK (SSL certificate "
                        "problem: unable to get local issuer certificate) (subject /CN=127.0.0.1, "
                        "issuer /CN=rogue test CA)",
         .pszLibrary = "SSL peer certificate or SSH remote key was not OK (SSL certificate "
                       "problem: unable to get local issuer certificate)",
         .pszCertificate = "subject /CN=127.0.0.1, issuer /CN=rogue test CA"},
        {.eReason = R::kLibrary,
         .eKind = K::kOther,
         .pszExpected = "SSL connect error (error:0A00010B:SSL routines::wrong version number)",
         .pszLibrary = "SSL connect error (error:0A00010B:SSL routines::wrong version number)"},
    };
    for (const tagRow& row : rows) {
        // The rows share the same two checks, so the expected text is attached to a failure to
        // tell which row it came from. The kNone row expects an empty text and so shows an empty
        // trace.
        SCOPED_TRACE(row.pszExpected);
        EXPECT_EQ(DescribeHttpOutcome(OutcomeOf(row)), row.pszExpected);
        // The kind is derived from the reason alone, with no status or proxy flag passed in. A
        // failed check does not end the loop, so one run reports every row that differs.
        EXPECT_EQ(KindOfReason(row.eReason), row.eKind);
    }
}

// Text fields that fill their whole field (no NUL) are read to their end, never past it.
TEST(HttpOutcomeTextTest, AFullFieldIsReadToItsEndOnly) {
    tagHttpOutcome o;
    o.eReason = EHttpReason::kLibrary;
    // Fills the field to its last byte, unlike the strncpy calls in OutcomeOf, so no NUL marks the
    // end and the reader has to stop at the field's size.
    std::memset(o.szLibrary, 'x', sizeof o.szLibrary);
    std::memset(o.szCertificate, 'y', sizeof o.szCertificate);
    // The expected text is as long as both fields together plus three characters for " (" and ")".
    // A read past either end would add characters, and a stop one byte early would lose one, so
    // both mistakes show up as a mismatch.
    EXPECT_EQ(DescribeHttpOutcome(o), std::string(sizeof o.szLibrary, 'x') + " (" +
                                          std::string(sizeof o.szCertificate, 'y') + ")");
}

// The expected texts are fixed, so the result must not depend on the time zone of the machine that
// runs the test.
TEST(HttpOutcomeTextTest, DatesAreUtc) {
    EXPECT_EQ(UtcText(0), "1970-01-01 00:00:00 UTC");
    // A leap day in a century year that is divisible by 400: 951782400 is 11016 whole days, 59
    // days after 2000-01-01.
    EXPECT_EQ(UtcText(951782400), "2000-02-29 00:00:00 UTC");
    // The last second of a year, where an offset of even one second would change every part of the
    // date.
    EXPECT_EQ(UtcText(1798761599), "2026-12-31 23:59:59 UTC");
    // Times before the epoch count backwards, so -1 is the last second of 1969 and not an error
    // value.
    EXPECT_EQ(UtcText(-1), "1969-12-31 23:59:59 UTC");
}

}  // namespace
}  // namespace vanto::httpclient
