/*
 * Decides from a connection's buffered bytes whether a whole request has arrived, more bytes are
 * needed, or the request must be refused. FrameRequest walks the head line by line, InspectHeader
 * gathers what the headers say about the body, and the verdict falls once the blank line is found.
 * Nothing is remembered between calls: each one rescans from the first byte, so the caller simply
 * calls again with a longer buffer. The remaining functions turn a refusal into a status, the
 * bytes to send and a log line.
 */
#include "RequestFrame.h"

#include <algorithm>
#include <cctype>

namespace vanto::service {
namespace {

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The casts matter: std::tolower is undefined for negative values, which a plain char holding a
// non-ASCII byte may have.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trimmed(std::string_view str) {
    while (!str.empty() && IsSpaceOrTab(str.front())) str.remove_prefix(1);
    // Only the back loses CR and LF, because InspectHeader passes header lines with their line
    // ending still attached.
    while (!str.empty() && (IsSpaceOrTab(str.back()) || str.back() == '\r' || str.back() == '\n'))
        str.remove_suffix(1);
    return str;
}

// What the headers that decide a request's length say.
struct tagLengthHeaders {
    // Tells a repeated Content-Length from the first one; without any, nLength stays 0 and the
    // request ends with its head.
    bool bHasLength = false;
    std::uint64_t nLength = 0;
    bool bBadLength = false;
    bool bTransferEncoding = false;
    bool bEncoded = false;
};

// Flags are only ever set, never cleared, so the order of the headers can't hide a bad one. A line
// without a colon is ignored here, though FrameRequest still counts it.
void InspectHeader(std::string_view strLine, tagLengthHeaders& headers) {
    const std::size_t nColon = strLine.find(':');
    if (nColon == std::string_view::npos) return;
    const std::string_view strRawName = strLine.substr(0, nColon);
    std::string_view strName = strRawName;
    while (!strName.empty() && IsSpaceOrTab(strName.back())) strName.remove_suffix(1);
    const std::string_view strValue = Trimmed(strLine.substr(nColon + 1));
    const bool bLength = EqualsNoCase(strName, "content-length");
    const bool bTransfer = EqualsNoCase(strName, "transfer-encoding");
    // "Content-Length : 5" is a header that one reader takes and another ignores: refused, so
    // that the service and its HTTP layer can never disagree on where a request ends.
    if ((bLength || bTransfer) && strName.size() != strRawName.size()) {
        headers.bBadLength = true;
        return;
    }
    if (bTransfer) {
        headers.bTransferEncoding = true;
    } else if (bLength) {
        // Eighteen digits stay below 10^18, so the sum below can't overflow 64 bits. Signs, inner
        // spaces and lists such as "5, 5" fail the digit test.
        const bool bDigits = !strValue.empty() && strValue.size() <= 18 &&
                             std::all_of(strValue.begin(), strValue.end(), [](char c) {
                                 return std::isdigit(static_cast<unsigned char>(c));
                             });
        if (!bDigits) {
            headers.bBadLength = true;
            return;
        }
        std::uint64_t nLength = 0;
        for (char c : strValue) nLength = nLength * 10 + static_cast<std::uint64_t>(c - '0');
        // Repeats that agree in value pass ("5" and "05"); 5 followed by 7 is refused, since the
        // body's end would be ambiguous.
        if (headers.bHasLength && headers.nLength != nLength) headers.bBadLength = true;
        headers.bHasLength = true;
        headers.nLength = nLength;
    } else if (EqualsNoCase(strName, "content-encoding") && !EqualsNoCase(strValue, "identity")) {
        headers.bEncoded = true;
    }
}

tagFrame Refused(ERefusal eRefusal, std::uint64_t nBodyBytes = 0) {
    tagFrame frame;
    frame.eState = tagFrame::EState::Refused;
    frame.eRefusal = eRefusal;
    frame.nBodyBytes = nBodyBytes;
    return frame;
}

}  // namespace

tagFrame FrameRequest(std::string_view strBuffered, const tagRequestLimits& limits) {
    tagLengthHeaders headers;
    std::size_t nLineStart = 0;
    std::size_t nHeadEnd = 0;
    for (std::size_t nLine = 0;; ++nLine) {
        const std::size_t nNewline = strBuffered.find('\n', nLineStart);
        // The npos test must come first: npos + 1 wraps to 0 and would pass the size comparison.
        if (nNewline == std::string_view::npos || nNewline + 1 > limits.nMaxHeadBytes) {
            // With no newline found, the minimum is the buffer's size. At 16383 bytes a newline
            // may still complete a head of exactly 16384; at 16384 it can't, so waiting is
            // pointless.
            if (std::min(strBuffered.size(), nNewline) >= limits.nMaxHeadBytes)
                return Refused(ERefusal::HeadTooLarge);
            return {};
        }
        const std::string_view strLine = strBuffered.substr(nLineStart, nNewline + 1 - nLineStart);
        nLineStart = nNewline + 1;
        if (nLine == 0) continue;  // the request line
        // Tested before the line count, so the blank line isn't counted: 100 header lines pass and
        // the 101st is refused. A bare LF doesn't end the head.
        if (strLine == "\r\n") {
            nHeadEnd = nLineStart;
            break;
        }
        if (nLine > limits.nMaxHeaderLines) return Refused(ERefusal::TooManyHeaders);
        InspectHeader(strLine, headers);
    }
    // These checks need only the head, so an oversized body is refused on its announced length,
    // before it is buffered. Transfer-Encoding is refused even beside a valid Content-Length.
    if (headers.bBadLength) return Refused(ERefusal::BadLength);
    if (headers.bTransferEncoding) return Refused(ERefusal::BodyWithoutLength);
    if (headers.nLength > limits.nMaxBodyBytes)
        return Refused(ERefusal::BodyTooLarge, headers.nLength);
    if (headers.bEncoded && headers.nLength > 0) return Refused(ERefusal::EncodedBody);
    // The length is already bounded by nMaxBodyBytes here. A 200-byte head with a length of 50
    // gives 250; if 260 bytes are buffered, the last 10 belong to the next request and stay
    // outside nBytes.
    const std::size_t nTotal = nHeadEnd + static_cast<std::size_t>(headers.nLength);
    if (strBuffered.size() < nTotal) return {};
    tagFrame frame;
    frame.eState = tagFrame::EState::Complete;
    frame.nBytes = nTotal;
    return frame;
}

int RefusalStatus(ERefusal eRefusal) {
    switch (eRefusal) {
        case ERefusal::None:
            return 0;
        case ERefusal::HeadTooLarge:
        case ERefusal::TooManyHeaders:
            return 431;
        case ERefusal::BodyTooLarge:
            return 413;
        case ERefusal::BodyWithoutLength:
            return 411;
        case ERefusal::EncodedBody:
            return 415;
        case ERefusal::BadLength:
            return 400;
        case ERefusal::TooSlow:
            return 408;
    }
    // Reached only by a value outside the enumerators.
    return 400;
}

std::string RefusalAnswer(ERefusal eRefusal) {
    const int nStatus = RefusalStatus(eRefusal);
    const char* pszReason = nStatus == 431   ? "Request Header Fields Too Large"
                            : nStatus == 413 ? "Content Too Large"
                            : nStatus == 411 ? "Length Required"
                            : nStatus == 415 ? "Unsupported Media Type"
                            : nStatus == 408 ? "Request Timeout"
                                             : "Bad Request";
    return "HTTP/1.1 " + std::to_string(nStatus) + " " + pszReason +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Pass the limits the request was framed with, as the text quotes them. FrameRequest never yields
// TooSlow; the poll loop builds that frame itself when a deadline passes.
std::string DescribeRefusal(const tagFrame& frame, const tagRequestLimits& limits) {
    switch (frame.eRefusal) {
        case ERefusal::None:
            return "no refusal";
        case ERefusal::HeadTooLarge:
            return "the request head exceeds " + std::to_string(limits.nMaxHeadBytes) + " bytes";
        case ERefusal::TooManyHeaders:
            return "the request has more than " + std::to_string(limits.nMaxHeaderLines) +
                   " header lines";
        case ERefusal::BodyTooLarge:
            return "the request body of " + std::to_string(frame.nBodyBytes) + " bytes exceeds " +
                   std::to_string(limits.nMaxBodyBytes);
        case ERefusal::BodyWithoutLength:
            return "a request body without a Content-Length";
        case ERefusal::EncodedBody:
            return "a request body with a Content-Encoding";
        case ERefusal::BadLength:
            return "a malformed Content-Length";
        case ERefusal::TooSlow:
            return "the request did not arrive within " +
                   std::to_string(limits.requestTime.count()) + " ms";
    }
    return "refused";
}

}  // namespace vanto::service
