/*
 * Turns an outcome record into a sentence, and its reason into a coarser kind. DescribeHttpOutcome
 * and KindOfReason each switch over the same reasons without calling each other, so a new reason
 * needs a case in both. The sentence is built from the record alone: the reason picks the wording,
 * and the fixed char fields, read through Text, fill in names and details. UtcText stands apart as
 * pure calendar arithmetic on a number. Nothing here keeps state, so calls need no order.
 */
#include "httpclient/HttpOutcomeText.h"

#include <cstdio>
#include <string_view>

namespace vanto::httpclient {

namespace {

// One decimal is kept: 1500 gives "1.5 s", and 40 gives "0.0 s". The longest int needs far less
// than the 32 bytes.
std::string SecondsText(int nMs) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f s", nMs / 1000.0);
    return sz;
}

// A field of the record as text: up to its first NUL, or the whole field.
template <std::size_t N>
std::string_view Text(const char (&arr)[N]) {
    // N is tested before the byte is read, so a field filled to its last byte without a NUL is not
    // read past its end.
    std::size_t n = 0;
    while (n < N && arr[n] != '\0') ++n;
    // The view points into the record itself and must not outlive it.
    return {arr, n};
}

// The separator appears only together with a text, so an empty detail leaves no dangling ": " at
// the end of a reason.
std::string Tail(std::string_view strSeparator, std::string_view strText) {
    return strText.empty() ? std::string() : std::string(strSeparator) + std::string(strText);
}

}  // namespace

std::string UtcText(std::int64_t nSeconds) {
    // Days to a civil date (the proleptic Gregorian calendar), without the C library's time
    // functions, which differ between the systems.
    std::int64_t nDays = nSeconds / 86400;
    std::int64_t nRest = nSeconds % 86400;
    // Division truncates towards zero, so a moment before 1970 leaves a negative rest, and a day
    // is borrowed: -1 becomes day -1 with 86399 seconds, which is 1969-12-31 23:59:59.
    if (nRest < 0) {
        nRest += 86400;
        --nDays;
    }
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years that begin in March the leap day comes
    // last and shifts no other month.
    nDays += 719468;
    // The calendar repeats every 400 years, which are 146097 days. Taking off 146096 first makes
    // the division round down for negative days too: -1 falls into era -1, not 0.
    const std::int64_t nEra = (nDays >= 0 ? nDays : nDays - 146096) / 146097;
    const std::int64_t nDayOfEra = nDays - nEra * 146097;
    // Takes out the leap days passed so far, so that 365 divides evenly. Day 1460, the leap day
    // that ends the first four years, gives 1459 / 365 = 3 and stays in year 3; the last term does
    // the same for day 146096, which stays in year 399.
    const std::int64_t nYearOfEra =
        (nDayOfEra - nDayOfEra / 1460 + nDayOfEra / 36524 - nDayOfEra / 146096) / 365;
    // Counted from 1 March, 0 to 365.
    const std::int64_t nDayOfYear =
        nDayOfEra - (365 * nYearOfEra + nYearOfEra / 4 - nYearOfEra / 100);
    // From March on, each run of five months has 153 days. Day 30 gives 152 / 153 = 0, still
    // March; day 31 gives 157 / 153 = 1, April, and the next line makes it the 1st.
    const std::int64_t nMonthIndex = (5 * nDayOfYear + 2) / 153;
    const std::int64_t nDay = nDayOfYear - (153 * nMonthIndex + 2) / 5 + 1;
    const std::int64_t nMonth = nMonthIndex < 10 ? nMonthIndex + 3 : nMonthIndex - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year. Traced for 0 seconds: era 4, year 369 of it, day 306, month index 10, hence 1 January
    // of 369 + 1600 + 1 = 1970.
    const std::int64_t nYear = nYearOfEra + nEra * 400 + (nMonth <= 2 ? 1 : 0);
    // A year beyond 9999 only widens its field; even the largest int64 gives a year of 12 digits,
    // which fits.
    char sz[96];
    std::snprintf(sz, sizeof sz, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC",
                  static_cast<long long>(nYear), static_cast<long long>(nMonth),
                  static_cast<long long>(nDay), static_cast<long long>(nRest / 3600),
                  static_cast<long long>(nRest / 60 % 60), static_cast<long long>(nRest % 60));
    return sz;
}

EHttpOutcome KindOfReason(EHttpReason eReason) {
    using R = EHttpReason;
    using K = EHttpOutcome;
    // There is no default label, so a compiler's switch warning can point out a reason without a
    // case. A value that matches none ends at kOther below.
    switch (eReason) {
        case R::kNone:
            return K::kAnswered;
        case R::kNotPrepared:
        case R::kNotGet:
        case R::kUrlTooLong:
        case R::kNoUrl:
        case R::kNotHttpUrl:
        case R::kBadProxyHost:
        case R::kSetUpRefused:
        case R::kLibcurlSetUp:
        case R::kTlsSetting:
            return K::kNotSent;
        case R::kOutOfMemory:
        case R::kNoResult:
        case R::kLibrary:
            return K::kOther;
        case R::kCancelled:
            return K::kCancelled;
        case R::kHttpStatus:
            return K::kHttpStatus;
        case R::kEmptyBody:
            return K::kEmptyBody;
        case R::kNoHttpResponse:
        case R::kConflictingLength:
        case R::kNotHttp:
        case R::kBadEncoding:
            return K::kBadAnswer;
        case R::kBodyTooLarge:
        case R::kHeadersTooLarge:
        case R::kHeaderLineTooLong:
        case R::kHeadersOverLibcurl:
            return K::kTooLarge;
        case R::kConnectTimedOut:
            return K::kConnectTimedOut;
        case R::kTimedOut:
            return K::kTimedOut;
        case R::kTlsConnectTimedOut:
        case R::kTlsTimedOut:
            // A stalled handshake counts as a TLS failure, not as a time-out; which of the two
            // time-outs ended it shows only in the wording.
            return K::kTlsFailed;
        case R::kRefused:
            return K::kRefused;
        case R::kConnectFailed:
        case R::kHostUnresolved:
        case R::kProxyUnresolved:
            // A proxy name that can't be resolved belongs here and not to kProxyFailed, which is
            // kept for a proxy that was reached.
            return K::kUnreachable;
        case R::kTunnelAuth:
        case R::kTunnelRefused:
        case R::kTunnelClosed:
        case R::kTunnelNotHttp:
        case R::kSocksRefused:
            return K::kProxyFailed;
        case R::kClosedWithoutAnswer:
        case R::kClosedInBody:
        case R::kSendBroke:
        case R::kRecvBroke:
            return K::kClosed;
    }
    return K::kOther;
}

std::string DescribeHttpOutcome(const tagHttpOutcome& o) {
    using R = EHttpReason;
    if (o.eReason == R::kNone) return {};  // the usual case, without a text made for nothing
    const bool bProxy = o.bViaProxy != 0;
    const std::string strProxy = "the proxy " + std::string(Text(o.szProxy));
    // Through a proxy the client's own connection ends at the proxy, so a close or an answer that
    // is not HTTP is put down to it.
    const std::string strPeer = bProxy ? "the proxy" : "the server";
    const std::string_view strDetail = Text(o.szDetail);
    switch (o.eReason) {
        case R::kNone:
            return {};
        case R::kNotPrepared:
            return "no request was prepared";
        case R::kNotGet:
            return "not a GET request";
        case R::kUrlTooLong:
            // One byte of the field belongs to the NUL, so 1024 is worded as "at most 1023 bytes".
            return "the URL does not fit its field (at most " + std::to_string(kUrlFieldBytes - 1) +
                   " bytes): the request was not sent";
        case R::kNoUrl:
            return "no URL";
        case R::kNotHttpUrl:
            return "not an http:// or https:// URL";
        case R::kBadProxyHost:
            return "the proxy host is not a plain host name or address";
        case R::kSetUpRefused:
            return "the request could not be set up as asked";
        case R::kLibcurlSetUp:
            return "libcurl could not be set up";
        case R::kTlsSetting:
            // The detail is the whole text here. It must not be empty, as an empty description
            // stands for a usable answer.
            return std::string(strDetail);
        case R::kOutOfMemory:
            return "out of memory";
        case R::kNoResult:
            return "libcurl ended the transfer without a result";
        case R::kCancelled:
            return "cancelled";
        case R::kHttpStatus: {
            const int n = o.nHttpStatus;
            std::string strText = "HTTP status " + std::to_string(n);
            // Only these statuses are worded as redirects; 304 has its own wording, and another
            // 3xx such as 300 gets the bare number.
            if (n == 301 || n == 302 || n == 303 || n == 307 || n == 308) {
                strText += strDetail.empty()
                               ? ", a redirect without a target"
                               : ", a redirect to " + std::string(strDetail) + ", not followed";
            } else if (n == 304) {
                strText += " (not modified), not an answer";
            } else if (n == 407) {
                // This 407 answered the request itself; a 407 to CONNECT arrives as kTunnelAuth.
                strText += ": the proxy wants credentials that it was not given, or refused them";
            }
            return strText;
        }
        case R::kEmptyBody:
            return "an empty body";
        case R::kNoHttpResponse:
            return "no HTTP response";
        case R::kConflictingLength:
            return "two different Content-Length headers";
        case R::kBodyTooLarge:
            return "a body over " + std::to_string(kMaxBodyBytes) + " bytes";
        case R::kHeadersTooLarge:
            return "response headers over " + std::to_string(kMaxHeaderBytes) + " bytes";
        case R::kHeaderLineTooLong:
            return "a response header line over " + std::to_string(kCurlMaxHeaderLine) + " bytes";
        case R::kHeadersOverLibcurl:
            return "response headers over libcurl's limit";
        case R::kConnectTimedOut:
            // The four time-out reasons share nTimeoutMs, so whoever fills the record must store
            // the limit that matches the reason. 5000 through a proxy reads "no connection to the
            // proxy within the connect time-out of 5.0 s".
            return std::string("no connection") + (bProxy ? " to the proxy" : "") +
                   " within the connect time-out of " + SecondsText(o.nTimeoutMs);
        case R::kTimedOut:
            return "no answer within the total time-out of " + SecondsText(o.nTimeoutMs);
        case R::kTlsConnectTimedOut:
            return "the TLS handshake did not end within the connect time-out of " +
                   SecondsText(o.nTimeoutMs);
        case R::kTlsTimedOut:
            return "the TLS handshake did not end within the total time-out of " +
                   SecondsText(o.nTimeoutMs);
        case R::kRefused:
            return bProxy ? "connection refused by the proxy" : "connection refused";
        case R::kConnectFailed:
            // Names the party that the connection was meant for: the proxy when there is one,
            // otherwise szPeer.
            return "could not connect to " + (bProxy ? strProxy : std::string(Text(o.szPeer))) +
                   Tail(": ", strDetail);
        case R::kHostUnresolved:
            return "the host name could not be resolved";
        case R::kProxyUnresolved:
            return "the proxy's host name could not be resolved";
        case R::kTunnelAuth:
            return strProxy +
                   " wants credentials for the tunnel that it was not given, or refused them "
                   "(HTTP status 407 to CONNECT)";
        case R::kTunnelRefused:
            // Here szPeer is the tunnel's target, and the status comes from nProxyStatus, apart
            // from the nHttpStatus that kHttpStatus words.
            return strProxy + " refused the tunnel to " + std::string(Text(o.szPeer)) +
                   " (HTTP status " + std::to_string(o.nProxyStatus) + " to CONNECT)";
        case R::kTunnelClosed:
            return strProxy + " closed the connection without an answer to CONNECT";
        case R::kTunnelNotHttp:
            return strProxy + " answered CONNECT with something that is not HTTP";
        case R::kSocksRefused:
            return "the SOCKS proxy " + std::string(Text(o.szProxy)) + " refused the connection" +
                   (strDetail.empty() ? std::string() : " (" + std::string(strDetail) + ")");
        case R::kClosedWithoutAnswer:
            return strPeer + " closed the connection without an answer";
        case R::kClosedInBody:
            return "the connection closed before the whole body arrived";
        case R::kSendBroke:
            return "the connection broke while the request was sent" + Tail(": ", strDetail);
        case R::kRecvBroke:
            return "the connection broke while the answer arrived" + Tail(": ", strDetail);
        case R::kNotHttp:
            return "the answer of " + strPeer + " is not HTTP";
        case R::kBadEncoding:
            return "the body's content encoding could not be decoded";
        case R::kLibrary: {
            const std::string_view strCertificate = Text(o.szCertificate);
            return std::string(Text(o.szLibrary)) +
                   (strCertificate.empty() ? std::string()
                                           : " (" + std::string(strCertificate) + ")");
        }
    }
    // Reached when the value matches no case, the same values for which KindOfReason gives kOther.
    return "an unknown failure";
}

}  // namespace vanto::httpclient
