// The wording of an outcome: the reason of the log line "HttpClient: URL: REASON" and of
// GetLastFailure, made from the record alone, so that every situation reads the same however
// it came about, and a change of wording is a change of this one function (and its table
// test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "httpclient/HttpClient.h"
#include "httpclient/HttpOutcome.h"

namespace vanto::httpclient {

// The library's own bounds that reasons name.
inline constexpr std::size_t kUrlFieldBytes = 1024;            // tagHttpTransferParam::szUrl
inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;     // all headers of an answer
inline constexpr std::size_t kCurlMaxHeaderLine = 100 * 1024;  // libcurl's bound of one line
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;      // CHttpClient::kMaxBodyBytes

// Empty for a usable answer (kNone). Exported: the plug-in and vanto-host check word a
// record they keep as the log line did.
VANTO_HTTPCLIENT_API std::string DescribeHttpOutcome(const tagHttpOutcome& outcome);

// The kind that a reason belongs to (kLibrary: kOther; its kind is set where it is found).
EHttpOutcome KindOfReason(EHttpReason eReason);

// A moment (seconds since 1970 UTC) as "YYYY-MM-DD hh:mm:ss UTC", for reasons that name a
// certificate's dates.
std::string UtcText(std::int64_t nSeconds);

}  // namespace vanto::httpclient
