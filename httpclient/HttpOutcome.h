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

struct tagHttpOutcome {
    EHttpOutcome eKind = EHttpOutcome::kOther;
    int32_t nHttpStatus = 0;        // the answer's status, 0 when none arrived
    int32_t nElapsedMs = 0;         // from Request's start to its end
    int32_t bReusedConnection = 0;  // 1: the request went out on a kept connection
    int32_t bTls = 0;               // 1: an https:// request
    int32_t bTlsVerified = 0;       // 1: the server's chain and name were verified
    int64_t nCertNotAfter =
        0;  // the server certificate's last moment, seconds since 1970 UTC; 0: unknown
    char szWhere[256] = {};   // "scheme://host:port" of the request: no user part, path or query
    char szDetail[512] = {};  // what a failure names; empty when nothing more is known
};
