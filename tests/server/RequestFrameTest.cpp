// Where a request ends and which ones the connection layer refuses, at and around each bound.
#include <gtest/gtest.h>

#include <string>

#include "RequestFrame.h"

namespace vanto::service {
namespace {

using EState = tagFrame::EState;

std::string Head(std::size_t nHeaderLines, const std::string& strExtra = "") {
    std::string str = "GET /nas HTTP/1.1\r\n";
    for (std::size_t i = 0; i < nHeaderLines; ++i) str += "X-A: b\r\n";
    return str + strExtra + "\r\n";
}

TEST(RequestFrameTest, FramesAndRefusesAtTheBounds) {
    const tagRequestLimits limits;
    // A head of exactly the bound: the request line padded so that the blank line ends it.
    std::string strFull = "GET /";
    strFull += std::string(limits.nMaxHeadBytes - 5 - std::string(" HTTP/1.1\r\n\r\n").size(), 'a');
    strFull += " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(strFull.size(), limits.nMaxHeadBytes);
    const std::string strBody = "POST /sub HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    struct tagCase {
        const char* pszName;
        std::string strBuffered;
        EState eState;
        std::size_t nBytes;
        ERefusal eRefusal;
    };
    const tagCase arrCases[] = {
        {"nothing yet", "", EState::Incomplete, 0, ERefusal::None},
        {"a head without its end", "GET /nas HTTP/1.1\r\nHost: a\r\n", EState::Incomplete, 0,
         ERefusal::None},
        {"a whole head", Head(1), EState::Complete, Head(1).size(), ERefusal::None},
        {"a whole head and the next request's start", Head(1) + "GET /", EState::Complete,
         Head(1).size(), ERefusal::None},
        {"a bare LF line does not end the head", "GET / HTTP/1.1\r\nA: b\n\n", EState::Incomplete,
         0, ERefusal::None},
        {"a head of exactly the bound", strFull, EState::Complete, strFull.size(), ERefusal::None},
        {"the bound's bytes without an end", std::string(limits.nMaxHeadBytes, 'a'),
         EState::Refused, 0, ERefusal::HeadTooLarge},
        {"a line that ends past the bound", std::string(limits.nMaxHeadBytes, 'a') + "\r\n",
         EState::Refused, 0, ERefusal::HeadTooLarge},
        {"100 header lines", Head(100), EState::Complete, Head(100).size(), ERefusal::None},
        {"101 header lines", Head(101), EState::Refused, 0, ERefusal::TooManyHeaders},
        {"101 header lines before the end has come", Head(101).substr(0, Head(101).size() - 2),
         EState::Refused, 0, ERefusal::TooManyHeaders},
        {"a body on its way", strBody + "hel", EState::Incomplete, 0, ERefusal::None},
        {"a whole body", strBody + "hello", EState::Complete, strBody.size() + 5, ERefusal::None},
        {"a body of the bound",
         "POST / HTTP/1.1\r\ncontent-length: 16384\r\n\r\n" + std::string(16384, 'd'),
         EState::Complete, 16384 + 42, ERefusal::None},
        {"a body one byte over the bound", Head(0, "Content-Length: 16385\r\n"), EState::Refused, 0,
         ERefusal::BodyTooLarge},
        {"a length of 19 digits", Head(0, "Content-Length: 1000000000000000000\r\n"),
         EState::Refused, 0, ERefusal::BadLength},
        {"a signed length", Head(0, "Content-Length: +5\r\n"), EState::Refused, 0,
         ERefusal::BadLength},
        {"the same length twice", Head(0, "Content-Length: 0\r\nContent-Length: 0\r\n"),
         EState::Complete, Head(0, "Content-Length: 0\r\nContent-Length: 0\r\n").size(),
         ERefusal::None},
        {"a transfer coding", Head(0, "Transfer-Encoding: chunked\r\n"), EState::Refused, 0,
         ERefusal::BodyWithoutLength},
        {"an encoded body", Head(0, "Content-Encoding: br\r\nContent-Length: 1\r\n"),
         EState::Refused, 0, ERefusal::EncodedBody},
        {"an encoding without a body", Head(0, "Content-Encoding: gzip\r\n"), EState::Complete,
         Head(0, "Content-Encoding: gzip\r\n").size(), ERefusal::None},
        {"the identity encoding", Head(0, "Content-Encoding: identity\r\nContent-Length: 0\r\n"),
         EState::Complete, Head(0, "Content-Encoding: identity\r\nContent-Length: 0\r\n").size(),
         ERefusal::None},
    };
    for (const tagCase& testCase : arrCases) {
        SCOPED_TRACE(testCase.pszName);
        const tagFrame frame = FrameRequest(testCase.strBuffered, limits);
        EXPECT_EQ(frame.eState, testCase.eState);
        EXPECT_EQ(frame.nBytes, testCase.nBytes);
        EXPECT_EQ(frame.eRefusal, testCase.eRefusal);
    }
}

TEST(RequestFrameTest, RefusalsCarryTheirStatusAndReason) {
    const tagRequestLimits limits;
    tagFrame frame;
    frame.eRefusal = ERefusal::BodyTooLarge;
    frame.nBodyBytes = 1 << 30;
    EXPECT_EQ(DescribeRefusal(frame, limits), "the request body of 1073741824 bytes exceeds 16384");
    EXPECT_EQ(RefusalAnswer(ERefusal::TooManyHeaders),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(RefusalStatus(ERefusal::TooSlow), 408);
    EXPECT_EQ(RefusalStatus(ERefusal::BodyWithoutLength), 411);
    EXPECT_EQ(RefusalStatus(ERefusal::EncodedBody), 415);
    EXPECT_EQ(RefusalStatus(ERefusal::BadLength), 400);
}

}  // namespace
}  // namespace vanto::service
