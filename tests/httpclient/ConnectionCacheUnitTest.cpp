// The connection cache as a unit, without libcurl transfers: what it keeps under which key, for
// how long, how many, and what it closes. A kept connection is stood in for by one end of a
// socket pair counted as the multi handle's own (the other end plays the server).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/ConnectionCache.h"

namespace vanto::httpclient {
namespace {

using namespace std::chrono_literals;

// The socket pairs of one case, closed at its end, after the cache (the cache closes multi
// handles, not these). Declare it before the cache.
class CPairs {
  public:
    ~CPairs() {
        for (int fd : m_vecFds) ::close(fd);
    }
    // Gives pMulti a connection; the server's end.
    int Connect(tagMulti* pMulti) {
        int arr[2] = {-1, -1};
        std::lock_guard<std::mutex> lock(m_mutex);
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, arr) != 0) return -1;
        m_vecFds.push_back(arr[0]);
        m_vecFds.push_back(arr[1]);
        pMulti->Opened(arr[0]);
        return arr[1];
    }

  private:
    std::mutex m_mutex;
    std::vector<int> m_vecFds;
};

tagConnectionKey Key(const char* pszUrl, std::uint64_t nProxy = 0) {
    return ConnectionKeyOf(pszUrl, nProxy);
}

TEST(ConnectionKeyTest, TheOriginAsWrittenAndTheProxysIdentity) {
    EXPECT_EQ(Key("HTTP://127.0.0.1:80/nas?x=1").strOrigin, "http://127.0.0.1:80");
    EXPECT_EQ(Key("http://127.0.0.1:80/nas"), Key("http://127.0.0.1:80/acl?data=1#f"));
    EXPECT_FALSE(Key("http://127.0.0.1:80/") == Key("http://127.0.0.1:81/"));
    EXPECT_FALSE(Key("http://127.0.0.1/") == Key("https://127.0.0.1/"));
    // Credentials in the URL are part of the origin: they never share a connection.
    EXPECT_FALSE(Key("http://a:b@127.0.0.1/") == Key("http://127.0.0.1/"));
    EXPECT_FALSE(Key("http://127.0.0.1/", 1) == Key("http://127.0.0.1/", 2));
}

TEST(ProxyIdentityTest, OneNumberPerContentAndNoneWithoutAProxy) {
    const tagProxyFields a{1, "127.0.0.1", 3128, "user", "secret-a"};
    tagProxyFields b = a;
    b.strPassword = "secret-b";
    tagProxyFields socks = a;
    socks.nType = 3;
    const std::uint64_t nA = ProxyIdentity(a);
    EXPECT_NE(nA, 0u);
    EXPECT_EQ(ProxyIdentity(a), nA);
    EXPECT_NE(ProxyIdentity(b), nA);
    EXPECT_NE(ProxyIdentity(socks), nA);
    EXPECT_EQ(ProxyIdentity({0, "127.0.0.1", 3128, "user", "secret-a"}), 0u);
    EXPECT_EQ(ProxyIdentity({2, "127.0.0.1", 3128, "user", "secret-a"}), 0u);
    // Forgotten after kRememberedProxies others, it is given a new number: the connections
    // kept under the old one are never handed to another record.
    for (std::size_t i = 0; i < kRememberedProxies; ++i)
        ProxyIdentity({1, "127.0.0.1", static_cast<std::uint16_t>(4000 + i), "", ""});
    const std::uint64_t nAgain = ProxyIdentity(a);
    EXPECT_NE(nAgain, nA);
    EXPECT_EQ(ProxyIdentity(a), nAgain);
}

TEST(ConnectionCacheUnitTest, AKeptConnectionServesItsKeyOnly) {
    CPairs pairs;
    CConnectionCache cache(8, 10s);
    tagMulti* pFirst = cache.Take(Key("http://127.0.0.1:1/"), true);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_GE(pairs.Connect(pFirst), 0);
    cache.Give(pFirst, Key("http://127.0.0.1:1/"), true);
    EXPECT_EQ(cache.KeptCount(), 1u);

    // Another key, or a request that may not take a kept one: another multi handle.
    tagMulti* pOther = cache.Take(Key("http://127.0.0.1:2/"), true);
    EXPECT_NE(pOther, pFirst);
    cache.Give(pOther, Key("http://127.0.0.1:2/"), true);  // no connection: kept as idle
    tagMulti* pFresh = cache.Take(Key("http://127.0.0.1:1/"), false);
    EXPECT_NE(pFresh, pFirst);
    EXPECT_EQ(pFresh, pOther);  // the idle one, reused
    cache.Give(pFresh, Key("http://127.0.0.1:1/"), true);
    EXPECT_EQ(cache.KeptCount(), 1u);

    EXPECT_EQ(cache.Take(Key("http://127.0.0.1:1/"), true), pFirst);
    EXPECT_EQ(cache.KeptCount(), 0u);
    cache.Give(pFirst, Key("http://127.0.0.1:1/"), true);
    EXPECT_EQ(cache.KeptCount(), 1u);
}

TEST(ConnectionCacheUnitTest, ANoisyConnectionIsClosedInsteadOfTaken) {
    CPairs pairs;
    CConnectionCache cache(8, 10s);
    tagMulti* pMulti = cache.Take(Key("http://127.0.0.1:1/"), true);
    ASSERT_NE(pMulti, nullptr);
    const int fdServer = pairs.Connect(pMulti);
    ASSERT_GE(fdServer, 0);
    cache.Give(pMulti, Key("http://127.0.0.1:1/"), true);
    ASSERT_EQ(::write(fdServer, "x", 1), 1);  // an answer nobody asked for
    tagMulti* pTaken = cache.Take(Key("http://127.0.0.1:1/"), true);
    EXPECT_NE(pTaken, pMulti);
    EXPECT_EQ(pTaken->nOpenSockets, 0);
    EXPECT_EQ(cache.KeptCount(), 0u);
    cache.Give(pTaken, Key("http://127.0.0.1:1/"), true);
}

TEST(ConnectionCacheUnitTest, FailedRequestsGiveTheirConnectionsUpAndTheBoundsHold) {
    CPairs pairs;
    CConnectionCache cache(2, 300ms);
    // Not reusable (a failed or cancelled request): closed, not kept.
    tagMulti* pFailed = cache.Take(Key("http://127.0.0.1:1/"), true);
    pairs.Connect(pFailed);
    cache.Give(pFailed, Key("http://127.0.0.1:1/"), false);
    EXPECT_EQ(cache.KeptCount(), 0u);

    // Three kept under a bound of two: the oldest goes.
    std::vector<tagMulti*> vecKept;
    for (int nPort = 1; nPort <= 3; ++nPort) {
        const std::string strUrl = "http://127.0.0.1:" + std::to_string(nPort) + "/";
        tagMulti* p = cache.Take(Key(strUrl.c_str()), true);
        pairs.Connect(p);
        vecKept.push_back(p);
        cache.Give(p, Key(strUrl.c_str()), true);
    }
    EXPECT_EQ(cache.KeptCount(), 2u);
    tagMulti* pThird = cache.Take(Key("http://127.0.0.1:3/"), true);
    EXPECT_EQ(pThird, vecKept[2]);
    cache.Give(pThird, Key("http://127.0.0.1:3/"), true);

    // Past the time bound nothing is handed out, and CloseKept empties the rest.
    std::this_thread::sleep_for(350ms);
    tagMulti* pLate = cache.Take(Key("http://127.0.0.1:3/"), true);
    EXPECT_EQ(pLate->nOpenSockets, 0);
    EXPECT_EQ(cache.KeptCount(), 0u);
    pairs.Connect(pLate);
    cache.Give(pLate, Key("http://127.0.0.1:3/"), true);
    EXPECT_EQ(cache.KeptCount(), 1u);
    cache.CloseKept();
    EXPECT_EQ(cache.KeptCount(), 0u);
}

// Clients on many threads take and give at once; every multi handle is one thread's at a time.
TEST(ConnectionCacheUnitTest, ThreadsTakeAndGiveAtOnce) {
    CPairs pairs;
    CConnectionCache cache(8, 10s);
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 8; ++t) {
        vecThreads.emplace_back([&cache, &pairs, t] {
            const std::string strUrl = "http://127.0.0.1:" + std::to_string(1 + t % 3) + "/";
            for (int i = 0; i < 200; ++i) {
                tagMulti* p = cache.Take(Key(strUrl.c_str()), true);
                ASSERT_NE(p, nullptr);
                if (p->nOpenSockets == 0 && i % 4 == 0) pairs.Connect(p);
                cache.Give(p, Key(strUrl.c_str()), i % 5 != 0);
            }
        });
    }
    for (std::thread& thread : vecThreads) thread.join();
    cache.CloseKept();
    EXPECT_EQ(cache.KeptCount(), 0u);
}

}  // namespace
}  // namespace vanto::httpclient
