// What the HTTP client shows of a URL (in log lines, reasons and the outcome record) and how it
// reads an answer's head: one row per shape of input.
#include <gtest/gtest.h>

#include <string>

#include "httpclient/HttpText.h"

namespace vanto::httpclient {
namespace {

TEST(HttpTextTest, AUrlIsShownWithoutItsUserPartQueryOrFragment) {
    struct tagRow {
        const char* pszUrl;
        const char* pszShown;
        const char* pszWhere;
        // Names the port even where the URL leaves it out, taken from the scheme: 80 for http, 443
        // for https. pszWhere has a port only if the URL does.
        const char* pszPeer;
        // An IPv6 host stands here without its brackets: [::1] gives ::1.
        const char* pszHost;
        // True for a query parameter named exactly data, with or without a value; database=1
        // doesn't count.
        bool bData;
    };
    // An @ after the path's first slash is no user part, so /a@b stays whole.
    const tagRow rows[] = {
        {"http://127.0.0.1:8080/nas?v=1&data=x", "http://127.0.0.1:8080/nas",
         "http://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1", true},
        {"https://user:pw@127.0.0.1/acl#f", "https://127.0.0.1/acl", "https://127.0.0.1",
         "127.0.0.1:443", "127.0.0.1", false},
        {"http://127.0.0.1", "http://127.0.0.1", "http://127.0.0.1", "127.0.0.1:80", "127.0.0.1",
         false},
        {"https://[::1]:8443/x?database=1", "https://[::1]:8443/x", "https://[::1]:8443",
         "[::1]:8443", "::1", false},
        {"http://127.0.0.1/a@b?x=1&data", "http://127.0.0.1/a@b", "http://127.0.0.1",
         "127.0.0.1:80", "127.0.0.1", true},
    };
    for (const tagRow& row : rows) {
        SCOPED_TRACE(row.pszUrl);
        EXPECT_EQ(ShownUrl(row.pszUrl), row.pszShown);
        EXPECT_EQ(WhereOf(row.pszUrl), row.pszWhere);
        EXPECT_EQ(PeerOf(row.pszUrl), row.pszPeer);
        EXPECT_EQ(HostOf(row.pszUrl), row.pszHost);
        EXPECT_EQ(CarriesData(row.pszUrl), row.bData);
    }
    // Without a scheme there is no origin to name, and the result is empty.
    EXPECT_EQ(WhereOf("127.0.0.1/x"), "");
    EXPECT_TRUE(HasHttpScheme("HTTPS://127.0.0.1/"));
    EXPECT_FALSE(HasHttpScheme("ftp://127.0.0.1/"));
}

TEST(HttpTextTest, HeadLinesAndFields) {
    EXPECT_EQ(StatusOfLine("HTTP/1.1 200 OK\r\n"), 200);
    // One bad digit voids the whole code: 20x gives 0, not 20.
    EXPECT_EQ(StatusOfLine("HTTP/1.1 20x OK\r\n"), 0);
    EXPECT_EQ(StatusOfLine("HTTP/1.1\r\n"), 0);
    EXPECT_EQ(ContentLengthOf("Content-Length: 42\r\n"), 42);
    EXPECT_EQ(ContentLengthOf("content-length:\t7\r\n"), 7);
    // -1 stands for no usable length, since 0 is a length an answer can have.
    EXPECT_EQ(ContentLengthOf("Content-Length: x\r\n"), -1);
    EXPECT_EQ(ContentLengthOf("Content-Type: 42\r\n"), -1);
    char szField[4];
    CopyField(szField, "abcdef");
    EXPECT_STREQ(szField, "abc");
    // An empty view must still write the terminator, or the abc from before would remain.
    CopyField(szField, std::string_view());
    EXPECT_STREQ(szField, "");
    // A full field has no terminator, so reading must stop at the given size.
    const char arrFull[3] = {'a', 'b', 'c'};
    EXPECT_EQ(FieldLength(arrFull, sizeof arrFull), std::string_view::npos);
    EXPECT_EQ(FieldText(arrFull, sizeof arrFull), "abc");
}

}  // namespace
}  // namespace vanto::httpclient
