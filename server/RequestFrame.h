// Where one HTTP request ends in the bytes a connection has sent, and whether the service takes
// it at all: the connection layer buffers a whole request (head and body) before a worker sees
// it, so a client that sends slowly, or sends much, never holds a worker or grows the memory.
//
// The service's own requests are GETs of a few hundred bytes without a body. The bounds leave
// room for cpp-httplib's own limit on a request target (8192 bytes) and ordinary headers.
// Pure functions: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vanto::service {

struct tagRequestLimits {
    std::size_t nMaxHeadBytes = 16384;  // request line, headers and the blank line
    std::size_t nMaxHeaderLines = 100;
    std::size_t nMaxBodyBytes = 16384;  // a body's Content-Length
    // From a request's first byte until its last (head and body) has arrived.
    std::chrono::milliseconds requestTime{5000};
};

// Why a request is answered by the connection layer instead of the service.
enum class ERefusal {
    None,
    HeadTooLarge,       // 431: no end of the head within nMaxHeadBytes
    TooManyHeaders,     // 431: more than nMaxHeaderLines header lines
    BodyTooLarge,       // 413: Content-Length above nMaxBodyBytes
    BodyWithoutLength,  // 411: Transfer-Encoding instead of a Content-Length
    EncodedBody,        // 415: a body with a Content-Encoding other than identity
    BadLength,          // 400: a Content-Length that is not one decimal number
    TooSlow,            // 408: the request did not arrive within requestTime
};

struct tagFrame {
    enum class EState { Incomplete, Complete, Refused };
    EState eState = EState::Incomplete;
    std::size_t nBytes = 0;  // Complete: the request's length, head and body
    ERefusal eRefusal = ERefusal::None;
    std::uint64_t nBodyBytes = 0;  // BodyTooLarge: the length the client announced
};

// Frames the request at the start of strBuffered. Lines end at LF, the head at the first line
// after the request line that is exactly CRLF, as cpp-httplib reads them.
[[nodiscard]] tagFrame FrameRequest(std::string_view strBuffered, const tagRequestLimits& limits);

// The status a refusal is answered with (0 for None).
[[nodiscard]] int RefusalStatus(ERefusal eRefusal);
// The whole answer to send: status line, "Connection: close", an empty body.
[[nodiscard]] std::string RefusalAnswer(ERefusal eRefusal);
// One line for the service's log, e.g. "the request head exceeds 16384 bytes".
[[nodiscard]] std::string DescribeRefusal(const tagFrame& frame, const tagRequestLimits& limits);

}  // namespace vanto::service
