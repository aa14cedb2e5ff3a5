// How vanto-host check words what a step came to: pure functions from the plug-in's outcome
// records (core/StepOutcome.h) and the HTTP client's (httpclient/HttpOutcome.h) to the texts
// of check's items. Nothing here reads a log line, so a log line's wording can't change what
// check says.
#pragma once

#include <cstdint>
#include <string>

#include "service/StepOutcome.h"

namespace vanto::hostapp {

// The HTTP client's kind of failure: the record's own, never read from its wording.
EHttpOutcome HttpKind(const tagHttpOutcome& http);

// Why a directory server gave no usable answer (the record is not kAccepted): the HTTP
// client's reason, or what the answer was ("its answer was refused: ...").
std::string DirectoryReason(const vanto::tagStepOutcome& outcome);

// Why an XMPP candidate was not reached (the record is not kAccepted). bHttpProbe: the
// candidates were probed through the proxy.
std::string ProbeReason(const vanto::tagStepOutcome& outcome, bool bHttpProbe);

// What the directory requests through a proxy say about it.
enum class EProxyVerdict {
    kUnreached,    // the connection to the proxy failed
    kRefused,      // the proxy answered, but refused the request's credentials (or their lack)
    kThrough,      // an answer came through it
    kNothingSaid,  // the request failed otherwise
};
EProxyVerdict ProxyVerdict(const vanto::tagStepOutcome& outcome);

// The TLS line of a server reached over https: its status word and text. "ok" for a verified
// certificate with more than 30 days left (or an unknown last day), "warn" within 30 days,
// "FAIL" for one not verified. nNow: seconds since 1970 UTC.
struct tagTlsLine {
    bool bShown = false;  // false: the record holds no TLS handshake to speak of
    bool bVerified = false;
    bool bEndsSoon = false;  // verified, and its last day is within 30 days (or past)
    std::string strText;     // "TLS verified, ..." or "TLS not verified: ..."
};
tagTlsLine TlsLine(const tagHttpOutcome& http, int64_t nNow);

// A day as YYYY-MM-DD, from seconds since 1970 UTC.
std::string UtcDay(int64_t nSeconds);

}  // namespace vanto::hostapp
