// Which candidate the HTTP probes (a proxy is set) choose when their answers come in a certain
// order: a proxy of the test's own answers each host after a delay of its own. The selection
// runs against the static core with the reference host core as the plug-in's host, so that
// the run's limit can be shortened and the answers made to come after it: the first answer
// keeps the index, however many come later.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServers.h"
#include "TestSupport.h"
#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/PluginContext.h"
#include "xmpp/ServerProbe.h"

namespace {

using namespace std::chrono_literals;
using vanto::test::U16;

// An HTTP proxy that answers every request with 200 and no body, after the delay given for
// the host that the request names (none for other hosts), each connection on a thread of its
// own so that the delays run side by side. Destroying it cuts the delays short.
class CPerHostDelayProxy {
  public:
    explicit CPerHostDelayProxy(std::map<std::string, std::chrono::milliseconds> mapDelays)
        : m_mapDelays(std::move(mapDelays)), m_socket("127.0.0.1", 64, true) {
        m_thread.Start([this] { Run(); });
    }
    CPerHostDelayProxy(const CPerHostDelayProxy&) = delete;
    CPerHostDelayProxy& operator=(const CPerHostDelayProxy&) = delete;
    int Port() const { return m_socket.Port(); }

  private:
    void Run() {
        std::vector<std::thread> vecConnections;
        for (;;) {
            const int fd = m_thread.Accept(m_socket.Fd());
            if (fd == vanto::test::CServerThread::kWoken) break;
            if (fd >= 0) vecConnections.emplace_back([this, fd] { Serve(fd); });
        }
        // The wake stays readable: every connection's wait ends too.
        for (std::thread& t : vecConnections) t.join();
    }

    void Serve(int fd) {
        std::string strRequest;
        char buf[1024];
        while (strRequest.find("\r\n\r\n") == std::string::npos) {
            pollfd in[2] = {{fd, POLLIN, 0}, {m_thread.WakeFd(), POLLIN, 0}};
            if (::poll(in, 2, 5000) <= 0 || in[1].revents) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            strRequest.append(buf, static_cast<std::size_t>(n));
        }
        // "GET http://HOST/ HTTP/1.1"
        const std::size_t nHost = strRequest.find("http://");
        const std::string strHost =
            nHost == std::string::npos
                ? std::string()
                : strRequest.substr(nHost + 7, strRequest.find('/', nHost + 7) - (nHost + 7));
        const auto it = m_mapDelays.find(strHost);
        const int nDelayMs = it == m_mapDelays.end() ? 0 : static_cast<int>(it->second.count());
        pollfd wake{m_thread.WakeFd(), POLLIN, 0};
        if (::poll(&wake, 1, nDelayMs) == 0) {
            static constexpr char kAnswer[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
            [[maybe_unused]] const ssize_t n =
                ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(fd);
    }

    const std::map<std::string, std::chrono::milliseconds> m_mapDelays;
    vanto::test::CBoundSocket m_socket;
    vanto::test::CServerThread m_thread;  // last: joined first
};

class HttpProbeOrderTest : public ::testing::Test {
  protected:
    void SetUp() override { vanto::g_pAppCore.store(&m_core); }
    void TearDown() override {
        vanto::g_pAppCore.store(nullptr);
        vanto::SetLoginTimings({});
    }

    vanto::test::CTestSettings m_settings;
    vanto::host::CReferenceHostCore m_core;
    vanto::test::CLogCapture m_log;
    vanto::CDirectoryLists m_lists;
    vanto::CLoginErrors m_errors;
};

TEST_F(HttpProbeOrderTest, TheFirstAnswerChoosesWhateverItsIndexAndLaterOnesDoNot) {
    struct tagCase {
        const char* pszName;
        std::vector<std::chrono::milliseconds> vecDelays;  // of 127.0.0.2, 127.0.0.3, ...
        uint32_t nRunWaitMs;
        bool bInTime;     // the first answer comes within the run's limit
        int nFirstIndex;  // whose answer comes first: g_nXMPPSrvIndex afterwards
    };
    const tagCase arrCases[] = {
        {"FasterLaterIndexInTime", {600ms, 0ms}, 60000, true, 1},
        // After the limit the requests run on and the first answer still claims; the later
        // one must not take the index from it.
        {"LateAnswersTheEarlierIndexFirst", {300ms, 700ms}, 100, false, 0},
        {"LateAnswersTheLaterIndexFirst", {700ms, 300ms}, 100, false, 1},
        {"ThreeLateAnswers", {300ms, 600ms, 900ms}, 100, false, 0},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        m_log.Clear();
        m_core.ClearPostedEvents();
        m_errors.SetCode(100);
        std::map<std::string, std::chrono::milliseconds> mapDelays;
        std::vector<std::u16string> arrEntries;
        std::vector<std::string> vecHosts;
        for (std::size_t i = 0; i < c.vecDelays.size(); ++i) {
            vecHosts.push_back("127.0.0." + std::to_string(i + 2));
            mapDelays[vecHosts.back()] = c.vecDelays[i];
            arrEntries.push_back(U16(vecHosts.back() + ":5222"));
        }
        CPerHostDelayProxy proxy(mapDelays);
        m_core.Settings().SetProxySetting(1, "127.0.0.1", proxy.Port(), 0, "", "");
        vanto::tagLoginTimings timings;
        timings.nProbeRunWaitMs = c.nRunWaitMs;
        vanto::SetLoginTimings(timings);  // each probe thread may take the product's 5000 ms
        m_lists.SetImServers(std::move(arrEntries));

        const int nResult = vanto::SelectXMPPSrv(m_lists, m_errors, nullptr);

        EXPECT_EQ(vanto::g_nXMPPSrvIndex.load(), c.nFirstIndex);
        if (c.bInTime) {
            EXPECT_GE(nResult, 0);
            EXPECT_EQ(m_errors.Code(), 100u);
            EXPECT_TRUE(
                m_log.Contains("Get valid xmpp server: " + vecHosts[c.nFirstIndex] + ":5222"));
        } else {
            EXPECT_LT(nResult, 0);
            EXPECT_EQ(m_errors.Code(), 103u);
            EXPECT_FALSE(m_log.ContainsSubstring("Get valid xmpp server"));
            // Every late answer was waited for and logged.
            for (const std::string& strHost : vecHosts)
                EXPECT_TRUE(
                    m_log.ContainsSubstring("PingXMPPSrvThread \"http://" + strHost + "\" Elaspe:"))
                    << strHost;
        }
    }
}

}  // namespace
