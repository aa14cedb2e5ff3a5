/*
 * Cuts fixed fields, URLs and header lines apart by searching for their delimiters; nothing is
 * decoded, and a URL is not checked for validity. AuthorityOf is the base of WhereOf, PeerOf and
 * HostOf, while ShownUrl makes its own cut because it keeps the path. Functions that return a view
 * point into the caller's text, which must outlive the result. There is no shared state.
 */
#include "httpclient/HttpText.h"

#include <algorithm>
#include <cstring>

#include "httpclient/UrlHost.h"

namespace vanto::httpclient {

std::size_t FieldLength(const char* pField, std::size_t nFieldSize) {
    // The search stops at the field's size, so a field without a NUL is reported as npos and not
    // read past.
    const void* pNul = std::memchr(pField, '\0', nFieldSize);
    return pNul ? static_cast<std::size_t>(static_cast<const char*>(pNul) - pField)
                : std::string_view::npos;
}

std::string_view FieldText(const char* pField, std::size_t nFieldSize) {
    const std::size_t n = FieldLength(pField, nFieldSize);
    return {pField, n == std::string_view::npos ? nFieldSize : n};
}

void CopyField(char* pField, std::size_t nField, std::string_view str) {
    // One byte is held back for the NUL, so nField must be at least 1. A field of 4 takes "abc"
    // from "abcdef".
    const std::size_t n = std::min(str.size(), nField - 1);
    // An empty view may hold a null pointer, which memcpy does not allow even for zero bytes.
    if (n > 0) std::memcpy(pField, str.data(), n);
    pField[n] = '\0';
}

bool StartsWithNoCase(std::string_view strText, std::string_view strPrefix) {
    if (strText.size() < strPrefix.size()) return false;
    for (std::size_t i = 0; i < strPrefix.size(); ++i) {
        char c = strText[i];
        // Folds only A to Z, whatever the locale; strPrefix is not folded, hence the rule that it
        // comes in small letters.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != strPrefix[i]) return false;
    }
    return true;
}

// The scheme is checked here as well as through CURLOPT_PROTOCOLS_STR, because curl guesses
// a scheme for a URL without one ("ftp.example.com" would become ftp).
bool HasHttpScheme(std::string_view strUrl) {
    return StartsWithNoCase(strUrl, "http://") || StartsWithNoCase(strUrl, "https://");
}

std::string ProxyUrl(std::string_view strScheme, std::string_view strHost) {
    return std::string(strScheme) + "://" + vanto::http::UrlHost(strHost);
}

std::string_view AuthorityOf(std::string_view strUrl) {
    const std::size_t nScheme = strUrl.find("://");
    if (nScheme == std::string_view::npos) return {};
    std::string_view strAuthority = strUrl.substr(nScheme + 3);
    // Cut before the '@' is looked for, so that one in the path or query is not taken for the end
    // of a user part.
    strAuthority = strAuthority.substr(0, strAuthority.find_first_of("/?#"));
    const std::size_t nAt = strAuthority.rfind('@');
    if (nAt != std::string_view::npos) strAuthority.remove_prefix(nAt + 1);
    return strAuthority;
}

std::string ShownUrl(std::string_view strUrl) {
    // The query goes first, so that a "://" inside it can't pass for the scheme's.
    strUrl = strUrl.substr(0, strUrl.find_first_of("?#"));
    const std::size_t nScheme = strUrl.find("://");
    if (nScheme == std::string_view::npos) return std::string(strUrl);
    const std::size_t nAuthority = nScheme + 3;
    const std::size_t nPath = strUrl.find('/', nAuthority);
    const std::size_t nAt = strUrl.substr(0, nPath).rfind('@');
    std::string strShown(strUrl.substr(0, nAuthority));
    strShown +=
        strUrl.substr(nAt != std::string_view::npos && nAt >= nAuthority ? nAt + 1 : nAuthority);
    return strShown;
}

std::string WhereOf(std::string_view strUrl) {
    const std::size_t nScheme = strUrl.find("://");
    if (nScheme == std::string_view::npos) return {};
    return std::string(strUrl.substr(0, nScheme + 3)) + std::string(AuthorityOf(strUrl));
}

std::string PeerOf(std::string_view strUrl) {
    if (strUrl.find("://") == std::string_view::npos) return std::string(strUrl);
    std::string strPeer(AuthorityOf(strUrl));
    const std::size_t nBracket = strPeer.rfind(']');
    // The search starts at the closing bracket, since an IPv6 literal has colons of its own:
    // "[::1]" gets the scheme's port added, "[::1]:8080" stays as it is.
    const bool bPort =
        !strPeer.empty() &&
        strPeer.find(':', nBracket == std::string::npos ? 0 : nBracket) != std::string::npos;
    if (!bPort) strPeer += StartsWithNoCase(strUrl, "https:") ? ":443" : ":80";
    return strPeer;
}

std::string HostOf(std::string_view strUrl) {
    std::string_view strAuthority = AuthorityOf(strUrl);
    if (!strAuthority.empty() && strAuthority.front() == '[') {
        const std::size_t nEnd = strAuthority.find(']');
        // For "[::1]:443" nEnd is 4, so the 3 characters "::1" are taken; without a closing
        // bracket the rest is.
        return std::string(
            strAuthority.substr(1, nEnd == std::string_view::npos ? nEnd : nEnd - 1));
    }
    return std::string(strAuthority.substr(0, strAuthority.find(':')));
}

bool CarriesData(std::string_view strUrl) {
    // A '?' after the '#' belongs to the fragment and starts no query.
    strUrl = strUrl.substr(0, strUrl.find('#'));
    const std::size_t nQuery = strUrl.find('?');
    if (nQuery == std::string_view::npos) return false;
    std::string_view strQuery = strUrl.substr(nQuery + 1);
    while (!strQuery.empty()) {
        const std::size_t nEnd = strQuery.find('&');
        const std::string_view strParameter = strQuery.substr(0, nEnd);
        // The whole name must match: "id=1&data=x" is found in the second round, a bare "data"
        // counts too, "metadata=1" does not.
        if (strParameter.substr(0, strParameter.find('=')) == "data") return true;
        if (nEnd == std::string_view::npos) break;
        strQuery.remove_prefix(nEnd + 1);
    }
    return false;
}

long long ContentLengthOf(std::string_view strLine) {
    constexpr std::string_view kName = "content-length:";
    if (!StartsWithNoCase(strLine, kName)) return -1;
    std::string_view strValue = strLine.substr(kName.size());
    while (!strValue.empty() && (strValue.front() == ' ' || strValue.front() == '\t'))
        strValue.remove_prefix(1);
    long long nValue = 0;
    std::size_t nDigits = 0;
    // Stopping at 2^50 keeps the next multiplication by ten from overflowing; a longer number
    // yields a cut but still huge value. The line's CR LF ends the digits like any other
    // character.
    while (nDigits < strValue.size() && strValue[nDigits] >= '0' && strValue[nDigits] <= '9' &&
           nValue < (1LL << 50)) {
        nValue = nValue * 10 + (strValue[nDigits] - '0');
        ++nDigits;
    }
    return nDigits > 0 ? nValue : -1;
}

long StatusOfLine(std::string_view strLine) {
    const std::size_t nSpace = strLine.find(' ');
    if (nSpace == std::string_view::npos) return 0;
    long nStatus = 0;
    std::size_t nDigits = 0;
    for (std::size_t i = nSpace + 1; i < strLine.size() && nDigits < 3; ++i, ++nDigits) {
        if (strLine[i] < '0' || strLine[i] > '9') return 0;
        nStatus = nStatus * 10 + (strLine[i] - '0');
    }
    // Fewer than three digits are no status: "HTTP/1.1 20" gives 0.
    return nDigits == 3 ? nStatus : 0;
}

}  // namespace vanto::httpclient
