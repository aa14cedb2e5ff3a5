// What became of one request of the host's HTTP client, as a value: what happened, where, why
// and how long it took. CHttpClient::GetLastOutcome gives the last request's; the log line
// "HttpClient: URL: REASON" and GetLastFailure are worded from it by DescribeHttpOutcome, so
// a program that needs to tell failures apart reads the record, never the wording.
//
// Plain data of fixed size, so that it crosses the library's boundary as it is and a caller
// may copy it into a record of its own.
#pragma once

#include <cstdint>

enum class EHttpOutcome : int32_t {
    kAnswered = 0,     // a usable answer: status 200 with a body (headers-only: any status)
    kHttpStatus,       // an answer with a status other than 200 (nHttpStatus)
    kEmptyBody,        // status 200 without a body
    kNotSent,          // the request was refused before it was sent (szDetail says why)
    kCancelled,        // CancelRequest or CancelAllRequests ended it
    kRefused,          // the server's host refused the connection
    kUnreachable,      // no route to the host, or its name could not be resolved
    kConnectTimedOut,  // no connection within the connect time-out
    kTimedOut,         // the request ran past its whole time-out (nElapsedMs)
    kProxyFailed,      // the proxy refused or failed the connection through it
    kClosed,           // the connection ended before the answer was whole
    kBadAnswer,        // what came back is no valid HTTP answer (szDetail says what)
    kTooLarge,         // the answer is over the library's bound
    kTlsUntrusted,     // the server's certificate is not trusted (szDetail: subject, issuer)
    kTlsNameMismatch,  // the certificate names another host (szDetail: both names)
    kTlsExpired,       // the certificate's last day has passed (nCertNotAfter)
    kTlsNotYetValid,   // the certificate's first day is still to come
    kTlsNotTls,        // the peer speaks no TLS
    kTlsFailed,        // any other TLS failure: a stalled or refused handshake (szDetail)
    kOther,            // none of the above (szDetail says what)
};

// Which of its kind's situations it was, finer than the kind: it picks the wording, and tests
// and the library itself tell situations apart by it. A program that reacts to failures reads
// eKind; each reason belongs to one kind (noted after it), except kLibrary, whose kind is
// whatever libcurl's code and the TLS check tell.
enum class EHttpReason : int32_t {
    kNone = 0,             // kAnswered
    kNotPrepared,          // kNotSent: Request without a prepared request (no log line)
    kNotGet,               // kNotSent: nKind is not 0
    kUrlTooLong,           // kNotSent: the URL has no NUL within its field
    kNoUrl,                // kNotSent
    kNotHttpUrl,           // kNotSent: a scheme other than http and https
    kBadProxyHost,         // kNotSent: the proxy host is not a plain host
    kSetUpRefused,         // kNotSent: libcurl refused an option (an unterminated proxy field)
    kLibcurlSetUp,         // kNotSent: libcurl could not make a handle
    kTlsSetting,           // kNotSent: the TLS trust can't be set up (szDetail: why)
    kOutOfMemory,          // kOther
    kNoResult,             // kOther: libcurl ended the transfer without a result
    kCancelled,            // kCancelled
    kHttpStatus,           // kHttpStatus (szDetail: a redirect's shown target)
    kEmptyBody,            // kEmptyBody
    kNoHttpResponse,       // kBadAnswer: a transfer without a status
    kConflictingLength,    // kBadAnswer: two different Content-Length headers
    kBodyTooLarge,         // kTooLarge
    kHeadersTooLarge,      // kTooLarge: over the library's bound of all headers
    kHeaderLineTooLong,    // kTooLarge: one line over libcurl's bound
    kHeadersOverLibcurl,   // kTooLarge: over libcurl's bound of all headers
    kConnectTimedOut,      // kConnectTimedOut (bViaProxy, nTimeoutMs)
    kTimedOut,             // kTimedOut (nTimeoutMs)
    kTlsConnectTimedOut,   // kTlsFailed: the handshake stalled past the connect time-out
    kTlsTimedOut,          // kTlsFailed: the handshake stalled past the total time-out
    kRefused,              // kRefused (bViaProxy)
    kConnectFailed,        // kUnreachable (bViaProxy; szDetail: the system's words)
    kHostUnresolved,       // kUnreachable
    kProxyUnresolved,      // kUnreachable (bViaProxy)
    kTunnelAuth,           // kProxyFailed: 407 to CONNECT
    kTunnelRefused,        // kProxyFailed: another status to CONNECT (nProxyStatus)
    kTunnelClosed,         // kProxyFailed: the proxy closed without an answer to CONNECT
    kTunnelNotHttp,        // kProxyFailed: the proxy's answer to CONNECT is not HTTP
    kSocksRefused,         // kProxyFailed (szDetail: libcurl's words)
    kClosedWithoutAnswer,  // kClosed (bViaProxy)
    kClosedInBody,         // kClosed
    kSendBroke,            // kClosed (szDetail: the system's words)
    kRecvBroke,            // kClosed (szDetail: the system's words)
    kNotHttp,              // kBadAnswer (bViaProxy)
    kBadEncoding,          // kBadAnswer
    kLibrary,              // libcurl's own words (szLibrary) and the certificate (szCertificate)
};

struct tagHttpOutcome {
    EHttpOutcome eKind = EHttpOutcome::kOther;
    int32_t nHttpStatus = 0;        // the answer's status, 0 when none arrived
    int32_t nElapsedMs = 0;         // from Request's start to its end
    int32_t bReusedConnection = 0;  // 1: the request went out on a kept connection
    int32_t bTls = 0;               // 1: an https:// request
    int32_t bTlsVerified = 0;       // 1: the server's chain and name were verified
    // The server certificate's last moment, seconds since 1970 UTC; 0: unknown.
    int64_t nCertNotAfter = 0;
    char szWhere[256] = {};   // "scheme://host:port" of the request: no user part, path or query
    char szDetail[512] = {};  // what a failure names; empty when nothing more is known
    // What the wording is made of (DescribeHttpOutcome), beside the fields above.
    EHttpReason eReason = EHttpReason::kNone;
    int32_t bViaProxy = 0;     // 1: a proxy carried the request and the failure is told as its
    int32_t nTimeoutMs = 0;    // the time-out that ran out
    int32_t nProxyStatus = 0;  // the proxy's status to CONNECT, 0 when none arrived
    char szPeer[256] = {};     // "host:port" of the server as the URL names it
    char szProxy[256] = {};    // "host:port" of the proxy, empty without one
    char szLibrary[512] = {};  // libcurl's words, where they are the reason
    // The certificate the check stopped at: "subject ..., issuer ...".
    char szCertificate[512] = {};
};
