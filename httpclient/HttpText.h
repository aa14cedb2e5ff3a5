// The texts that the HTTP client reads and forms: the fixed fields of the host's records, URLs
// as written (what a log line, a reason and the outcome record may show of them), and the lines
// of an answer's head. Pure functions; none allocates more than its result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vanto::httpclient {

// The length of a NUL-terminated text in a fixed field, or npos when it has no NUL.
std::size_t FieldLength(const char* pField, std::size_t nFieldSize);
// A fixed field as text: up to its NUL, or the whole field when it has none.
std::string_view FieldText(const char* pField, std::size_t nFieldSize);
// Copies str into a fixed field, cut to fit, NUL-terminated.
void CopyField(char* pField, std::size_t nField, std::string_view str);
template <std::size_t N>
void CopyField(char (&arr)[N], std::string_view str) {
    CopyField(arr, N, str);
}

// strPrefix in small letters.
bool StartsWithNoCase(std::string_view strText, std::string_view strPrefix);
// "http://" or "https://", in any case of letters.
bool HasHttpScheme(std::string_view strUrl);
// "scheme://host" for libcurl's proxy option (an IPv6 literal in brackets).
std::string ProxyUrl(std::string_view strScheme, std::string_view strHost);

// The URL's authority as written, without its user part.
std::string_view AuthorityOf(std::string_view strUrl);
// The URL as a log line may show it: scheme, host, port and path; no user part, no query, no
// fragment.
std::string ShownUrl(std::string_view strUrl);
// "scheme://host:port" of a URL as written: no user part, path or query.
std::string WhereOf(std::string_view strUrl);
// "host:port" of a URL as written (no user part; the scheme's port when it names none), for
// reasons that name the peer.
std::string PeerOf(std::string_view strUrl);
// The host of a URL as the certificate must name it: no port, no brackets.
std::string HostOf(std::string_view strUrl);
// Whether the URL's query has a "data" parameter: the service's requests that change
// something (a bind, an unbind) carry their data there, and such a request is never sent twice.
bool CarriesData(std::string_view strUrl);

// A Content-Length header's value, or -1 when the line is not one (or not a number).
long long ContentLengthOf(std::string_view strLine);
// The status code of a status line ("HTTP/1.1 200 OK"), 0 when it has none.
long StatusOfLine(std::string_view strLine);

}  // namespace vanto::httpclient
