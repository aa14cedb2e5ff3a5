/*
 * Turns the outcome records of requests and probes into the wording and verdicts of the check's
 * report, sending and printing nothing itself. The reason functions look at the step's kind first
 * and end in a general phrase, so a caller always has something to show; DirectoryReason also
 * quotes the HTTP client's description when the record has one. ProxyVerdict sorts a request by
 * what it tells about the proxy, not about the server behind it. TlsLine combines the handshake's
 * result with the certificate's last day, measured against a time the caller passes in.
 */
#include "CheckItems.h"

#include <chrono>
#include <cstring>
#include <string_view>

#include "httpclient/HttpOutcomeText.h"
#include "platform/TcpRace.h"

namespace vanto::hostapp {

using vanto::EStepKind;

namespace {

// The reason as the client's log line words it.
std::string Reason(const tagHttpOutcome& http) {
    return vanto::httpclient::DescribeHttpOutcome(http);
}

// What a TLS failure names: the names or the dates, else the certificate the check stopped at.
std::string_view TlsDetail(const tagHttpOutcome& http) {
    // The length is bounded by the array, so a text that fills it without a closing NUL is still
    // read within it. The view points into the record, which must outlive it.
    const std::string_view strDetail{http.szDetail, strnlen(http.szDetail, sizeof http.szDetail)};
    if (!strDetail.empty()) return strDetail;
    return {http.szCertificate, strnlen(http.szCertificate, sizeof http.szCertificate)};
}

bool IsTlsKind(EHttpOutcome e) {
    switch (e) {
        case EHttpOutcome::kTlsUntrusted:
        case EHttpOutcome::kTlsNameMismatch:
        case EHttpOutcome::kTlsExpired:
        case EHttpOutcome::kTlsNotYetValid:
        case EHttpOutcome::kTlsNotTls:
        case EHttpOutcome::kTlsFailed:
            return true;
        default:
            return false;
    }
}

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kWarnDays = 30;

}  // namespace

EHttpOutcome HttpKind(const tagHttpOutcome& http) { return http.eKind; }

std::string DirectoryReason(const vanto::tagStepOutcome& outcome) {
    switch (outcome.eKind) {
        case EStepKind::kNoServiceKey:
            return "its answer was refused: no usable ServiceKey in the settings, so nothing can "
                   "be deciphered";
        case EStepKind::kNotCipherText:
            return "its answer was refused: it is not cipher text under this ServiceKey (check "
                   "ServiceKey against the service's key)";
        case EStepKind::kNotJsonObject:
            return "its answer was refused: it deciphers, but not into a JSON object";
        case EStepKind::kNotHttps:
            return "not asked: TlsOnly is true and it is not an https:// URL";
        case EStepKind::kSkipped:
            return "not asked: not a host with an optional port";
        case EStepKind::kCancelled:
            return "interrupted";
        default:
            break;
    }
    // The HTTP record means something only when bHttp is set, and its description may be empty;
    // both cases fall through to the general wording.
    if (outcome.bHttp) {
        if (std::string strReason = Reason(outcome.http); !strReason.empty()) return strReason;
    }
    return outcome.eKind == EStepKind::kEmptyAnswer ? "an empty body" : "no usable answer";
}

std::string ProbeReason(const vanto::tagStepOutcome& outcome, bool bHttpProbe) {
    // This system error is treated as the same finding as an address that is not IPv4. It has to
    // be tested before the switch, which would word it with strerror as an ordinary connection
    // failure.
    const bool bNotIpv4 = outcome.eKind == EStepKind::kNotIpv4 ||
                          (outcome.eKind == EStepKind::kConnectFailed &&
                           outcome.nSystemError == vanto::platform::AddressNotAvailableError());
    if (bNotIpv4)
        return "not a dotted IPv4 address (a log-in probes only those, without a name look-up)";
    switch (outcome.eKind) {
        case EStepKind::kConnectFailed:
            return outcome.nSystemError != 0 ? std::strerror(outcome.nSystemError)
                                             : "the connection was refused or failed";
        case EStepKind::kCancelled:
            return "interrupted";
        default:
            break;
    }
    return bHttpProbe ? "the HTTP probe through the proxy failed"
                      : "no answer within the probe's 60 s";
}

EProxyVerdict ProxyVerdict(const vanto::tagStepOutcome& outcome) {
    switch (outcome.eKind) {
        // These kinds judge an answer's content, so an answer did arrive. Even a refused one shows
        // that the proxy let the request through.
        case EStepKind::kAccepted:
        case EStepKind::kNoServiceKey:
        case EStepKind::kNotCipherText:
        case EStepKind::kNotJsonObject:
            return EProxyVerdict::kThrough;
        default:
            break;
    }
    if (!outcome.bHttp) return EProxyVerdict::kNothingSaid;
    const tagHttpOutcome& http = outcome.http;
    switch (HttpKind(http)) {
        case EHttpOutcome::kRefused:
        case EHttpOutcome::kUnreachable:
        case EHttpOutcome::kConnectTimedOut:
            // Every connection of a request through a proxy is made to the proxy.
            return EProxyVerdict::kUnreached;
        case EHttpOutcome::kHttpStatus:
            // tinyproxy answers a plain request without credentials with 401.
            return http.nHttpStatus == 407 || http.nHttpStatus == 401 ? EProxyVerdict::kRefused
                                                                      : EProxyVerdict::kNothingSaid;
        case EHttpOutcome::kProxyFailed:
            // Reached, and it answered: with 407 it wants other credentials; anything else
            // (a tunnel refused) says nothing about them.
            return http.nHttpStatus == 407 ? EProxyVerdict::kRefused : EProxyVerdict::kNothingSaid;
        default:
            return EProxyVerdict::kNothingSaid;
    }
}

std::string UtcDay(int64_t nSeconds) {
    // Division rounds toward zero, so times before 1970 are shifted to round down: -1 gives (-1 -
    // 86400 + 1) / 86400 = -1, which is 1969-12-31, where plain division would give 0 and
    // 1970-01-01.
    const std::chrono::sys_days day{
        std::chrono::days{nSeconds >= 0 ? nSeconds / kSecondsPerDay
                                        : (nSeconds - kSecondsPerDay + 1) / kSecondsPerDay}};
    const std::chrono::year_month_day ymd{day};
    char sz[16];
    std::snprintf(sz, sizeof sz, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return sz;
}

tagTlsLine TlsLine(const tagHttpOutcome& http, int64_t nNow) {
    tagTlsLine line;
    const EHttpOutcome eKind = HttpKind(http);
    // A handshake that was not verified is shown only when the request failed for a TLS reason;
    // another failure would otherwise be reported as a certificate problem.
    line.bShown = http.bTls != 0 && (http.bTlsVerified != 0 || IsTlsKind(eKind));
    if (!line.bShown) return line;
    line.bVerified = http.bTlsVerified != 0;
    std::string strLastDay;
    // A last day of 0 stands for unknown and raises no warning.
    if (http.nCertNotAfter == 0) {
        strLastDay = "the certificate's last day is unknown";
    } else {
        const int64_t nLeft = http.nCertNotAfter - nNow;
        strLastDay = "the certificate's last day is " + UtcDay(http.nCertNotAfter);
        if (nLeft < 0) {
            strLastDay += " (it has ended)";
            line.bEndsSoon = true;
        } else if (nLeft <= kWarnDays * kSecondsPerDay) {
            // Whole days are counted: 90000 s left gives "in 1 day", less than a day gives "in 0
            // days". The branch holds up to 2592000 s, "in 30 days"; one second more adds no
            // remark.
            const int64_t nDays = nLeft / kSecondsPerDay;
            strLastDay += ", in " + std::to_string(nDays) + (nDays == 1 ? " day" : " days") +
                          ": renew it (a log-in fails once it has ended)";
            line.bEndsSoon = true;
        }
    }
    if (line.bVerified) {
        line.strText = "TLS verified; " + strLastDay;
        return line;
    }
    std::string strWhy;
    switch (eKind) {
        case EHttpOutcome::kTlsUntrusted:
            strWhy = "the certificate is not trusted";
            break;
        case EHttpOutcome::kTlsNameMismatch:
            strWhy = "the certificate names another host";
            break;
        case EHttpOutcome::kTlsExpired:
            strWhy = "the certificate has expired";
            break;
        case EHttpOutcome::kTlsNotYetValid:
            strWhy = "the certificate is not valid yet";
            break;
        case EHttpOutcome::kTlsNotTls:
            strWhy = "the server speaks no TLS";
            break;
        // An unverified line gets this far only for a TLS kind, so what remains here is
        // kTlsFailed.
        default:
            strWhy = "the handshake failed";
            break;
    }
    if (const std::string_view strDetail = TlsDetail(http); !strDetail.empty())
        strWhy += " (" + std::string(strDetail) + ")";
    line.strText = "TLS not verified: " + strWhy + "; " + strLastDay;
    return line;
}

}  // namespace vanto::hostapp
