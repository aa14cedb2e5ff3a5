// CHttpClient against real peers on loopback: an HTTP server in this process, a closed port,
// a listener that never completes a handshake, and real tinyproxy and microsocks processes.
//
// Proxies bind their outgoing connections to 127.0.0.3, so the origin server can tell a
// request that came through the proxy (peer 127.0.0.3) from a direct one (peer 127.0.0.1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScopedEnv.h"
#include "httpclient/HttpClient.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kProxyOutAddr[] = "127.0.0.3";

long ElapsedMs(steady_clock::time_point tStart) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - tStart).count());
}

// A port on 127.0.0.1 with nothing behind it: bound once to learn a free number, then closed.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t nLen = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    return ntohs(addr.sin_port);
}

bool CanConnect(int nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    const bool bOk = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return bOk;
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream file(strPath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A fresh directory, removed with everything in it.
class CScratchDir {
  public:
    CScratchDir() {
        std::string strTemplate =
            (std::filesystem::temp_directory_path() / "httpclient-XXXXXX").string();
        if (mkdtemp(strTemplate.data())) m_strPath = strTemplate;
    }
    ~CScratchDir() {
        std::error_code error;
        if (!m_strPath.empty()) std::filesystem::remove_all(m_strPath, error);
    }
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }

  private:
    std::string m_strPath;
};

// A child program with stdout and stderr in a file; killed and reaped on destruction.
class CChildProcess {
  public:
    CChildProcess(const std::vector<std::string>& arrArgs, const std::string& strOutput) {
        std::vector<char*> arrArgv;
        for (const std::string& strArg : arrArgs)
            arrArgv.push_back(const_cast<char*>(strArg.c_str()));
        arrArgv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, strOutput.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawnp(&m_pid, arrArgv[0], &actions, nullptr, arrArgv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CChildProcess() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(milliseconds(20));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // True once the child accepts connections on nPort; false if it died or 5 s passed.
    bool WaitForPort(int nPort) {
        if (m_pid <= 0) return false;
        const auto tStart = steady_clock::now();
        while (ElapsedMs(tStart) < 5000) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            if (CanConnect(nPort)) return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

  private:
    pid_t m_pid = -1;
};

// The origin server. Routes:
//   /status/N    status N with body "status N"
//   /empty       200, no body
//   /nul         200, "ab\0cd"
//   /size/N      200, N bytes with a Content-Length
//   /chunked/N   200, N bytes chunked (no Content-Length)
//   /cut         200, one chunk, then the connection drops
//   /redirect    302 to /status/200
//   /peer        200, the peer's address
//   /stall       never answers until the server is stopped
class CTestServer {
  public:
    CTestServer() {
        m_server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_mapHits[req.path];
            m_cvHit.notify_all();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        m_server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("status " + std::string(req.matches[1]), "text/plain");
        });
        m_server.Get("/empty",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        m_server.Get("/nul", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("ab\0cd", 5), "application/octet-stream");
        });
        m_server.Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(Pattern(std::stoul(req.matches[1])), "application/octet-stream");
        });
        m_server.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const size_t nTotal = std::stoul(req.matches[1]);
            res.set_chunked_content_provider(
                "application/octet-stream", [nTotal](size_t nOffset, httplib::DataSink& sink) {
                    if (nOffset >= nTotal) {
                        sink.done();
                        return true;
                    }
                    const std::string strPart =
                        Pattern(std::min<size_t>(64 * 1024, nTotal - nOffset), nOffset);
                    return sink.write(strPart.data(), strPart.size());
                });
        });
        m_server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "text/plain", [](size_t nOffset, httplib::DataSink& sink) {
                    if (nOffset > 0) return false;  // the connection drops after the first part
                    return sink.write("partial", 7);
                });
        });
        m_server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/status/200", 302);
        });
        m_server.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.remote_addr, "text/plain");
        });
        m_server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Bounded, so a broken test can't keep the server from stopping for long.
            m_cvRelease.wait_for(lock, std::chrono::seconds(30), [this] { return m_bReleased; });
            res.status = 200;
        });
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // A stop() that comes before the loop runs would be missed and the join would hang.
        const auto tStart = steady_clock::now();
        while (!m_server.is_running() && ElapsedMs(tStart) < 5000)
            std::this_thread::sleep_for(milliseconds(1));
    }
    ~CTestServer() {
        // httplib's stop waits for a kept-alive connection until its keep-alive time is out.
        CHttpClient::CloseIdleConnections();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bReleased = true;
        }
        m_cvRelease.notify_all();
        m_server.stop();
        m_thread.join();
    }
    CTestServer(const CTestServer&) = delete;
    CTestServer& operator=(const CTestServer&) = delete;

    int Port() const { return m_nPort; }
    std::string Url(const std::string& strPath, const std::string& strHost = "127.0.0.1") const {
        return "http://" + strHost + ":" + std::to_string(m_nPort) + strPath;
    }
    int Hits(const std::string& strPath) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mapHits[strPath];
    }
    // True once a request for strPath has arrived (within 5 s).
    bool WaitForHit(const std::string& strPath) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cvHit.wait_for(lock, std::chrono::seconds(5),
                                [&] { return m_mapHits[strPath] > 0; });
    }

    // Body bytes that differ from position to position, NULs included.
    static std::string Pattern(size_t nSize, size_t nOffset = 0) {
        std::string strData(nSize, '\0');
        for (size_t i = 0; i < nSize; ++i) strData[i] = static_cast<char>((nOffset + i) % 251);
        return strData;
    }

  private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_nPort = 0;
    std::mutex m_mutex;
    std::condition_variable m_cvHit;
    std::condition_variable m_cvRelease;
    std::map<std::string, int> m_mapHits;
    bool m_bReleased = false;
};

// A listener whose accept queue is full, so a further connect never completes.
class CFullListener {
  public:
    CFullListener() {
        m_fdListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof addr;
        if (bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_fdListen, 0) != 0 ||
            getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
            return;
        }
        m_nPort = ntohs(addr.sin_port);
        // Fill the queue: connections that are never accepted.
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            m_arrFillers.push_back(fd);
        }
    }
    ~CFullListener() {
        for (int fd : m_arrFillers) close(fd);
        if (m_fdListen >= 0) close(m_fdListen);
    }
    CFullListener(const CFullListener&) = delete;
    CFullListener& operator=(const CFullListener&) = delete;
    int Port() const { return m_nPort; }

  private:
    int m_fdListen = -1;
    int m_nPort = 0;
    std::vector<int> m_arrFillers;
};

using vanto::test::CScopedEnv;

// The log of this test binary, in a directory of its own, set before the first line is written.
const std::string& LogPath() {
    static const std::string s_strPath = [] {
        char szDir[] = "/tmp/httpclient-test-XXXXXX";
        const char* pszDir = mkdtemp(szDir);
        const std::string strDir = pszDir ? pszDir : "/tmp";
        const std::string strLog = strDir + "/vanto.log";
        std::ofstream(strDir + "/settings.json") << "{\"LogFile\": \"" << strLog << "\"}\n";
        setenv("VANTO_SETTINGS", (strDir + "/settings.json").c_str(), 1);
        return strLog;
    }();
    return s_strPath;
}
[[maybe_unused]] const bool g_bLogSet = !LogPath().empty();

bool LogHas(const std::string& strPart) {
    std::ifstream in(LogPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(strPart) != std::string::npos;
}

// A one-shot peer: sends a fixed text (possibly nothing) once the request has arrived, then
// closes. Serves one connection (or gives up after 10 s) on a thread that it joins.
class CRawPeer {
  public:
    // bWatchClose: after the answer, wait (up to 10 s) to see whether the client closes the
    // connection; otherwise close it at once.
    explicit CRawPeer(std::string strResponse, bool bWatchClose = false)
        : m_bWatchClose(bWatchClose) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof addr;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_fd, 1) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
            return;
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this, strResponse] { Serve(strResponse); });
    }
    ~CRawPeer() {
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }
    CRawPeer(const CRawPeer&) = delete;
    CRawPeer& operator=(const CRawPeer&) = delete;
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/raw"; }
    int Port() const { return m_nPort; }
    // Joins the server: true when the client closed the connection after the answer.
    bool ClosedByClient() {
        if (m_thread.joinable()) m_thread.join();
        return m_bClosed;
    }

  private:
    void Serve(const std::string& strResponse) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return;
        const int conn = accept(m_fd, nullptr, nullptr);
        if (conn < 0) return;
        char buf[4096];
        std::string strRequest;
        while (strRequest.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            strRequest.append(buf, static_cast<size_t>(n));
        }
        if (!strResponse.empty()) send(conn, strResponse.data(), strResponse.size(), MSG_NOSIGNAL);
        if (m_bWatchClose) {
            pollfd peer{conn, POLLIN, 0};
            m_bClosed = poll(&peer, 1, 10000) == 1 && recv(conn, buf, sizeof buf, 0) == 0;
        }
        close(conn);
    }
    const bool m_bWatchClose;
    int m_fd = -1;
    bool m_bClosed = false;
    int m_nPort = 1;
    std::thread m_thread;
};

tagHttpTransferParam MakeParam(const std::string& strUrl) {
    tagHttpTransferParam param{};
    param.nReserved3 = 1;
    std::memcpy(param.szUrl, strUrl.data(), std::min(strUrl.size(), sizeof param.szUrl - 1));
    return param;
}

tagHttpClientProxyInfo MakeProxy(int nType, const std::string& strHost, int nPort,
                                 const std::string& strUser = "",
                                 const std::string& strPassword = "") {
    tagHttpClientProxyInfo info{};
    info.nType = nType;
    info.nPort = static_cast<uint16_t>(nPort);
    std::strncpy(info.szHost, strHost.c_str(), sizeof info.szHost - 1);
    std::strncpy(info.szUser, strUser.c_str(), sizeof info.szUser - 1);
    std::strncpy(info.szPassword, strPassword.c_str(), sizeof info.szPassword - 1);
    return info;
}

// What one request gave: the result of Request, the statuses, the body and the headers.
struct tagOutcome {
    int nResult = -2;
    int nCompletion = -1;
    long nStatus = -1;
    bool bBody = false;  // pData was not null
    std::string strBody;
    std::string strHeaders;
};

// Runs one request the way the plug-in does, releasing every block it gets.
tagOutcome RunRequest(CHttpClient& client, tagHttpTransferParam& param) {
    tagOutcome outcome;
    client.SetTransferParam(0, &param);
    outcome.nResult = client.Request();
    outcome.nCompletion = client.GetCompletionStatus();
    outcome.nStatus = client.GetHttpStatus();
    tagMemoryBuffer buffer{nullptr, 0, 0};
    EXPECT_EQ(client.GetResponedBody(&buffer), 0);
    if (buffer.pData) {
        outcome.bBody = true;
        EXPECT_EQ(buffer.pData[buffer.nSize], '\0') << "no NUL after the body";
        outcome.strBody.assign(buffer.pData, buffer.nSize);
        std::free(buffer.pData);
    } else {
        EXPECT_EQ(buffer.nSize, 0u);
    }
    if (param.pBlock) {
        outcome.strHeaders = static_cast<const char*>(param.pBlock);
        std::free(param.pBlock);
        param.pBlock = nullptr;
    }
    return outcome;
}

tagOutcome RunRequest(CHttpClient& client, const std::string& strUrl) {
    tagHttpTransferParam param = MakeParam(strUrl);
    return RunRequest(client, param);
}

class HttpClientTest : public ::testing::Test {
  protected:
    CTestServer m_server;
};

TEST_F(HttpClientTest, ResponsesOfEveryKindArriveWithTheirStatus) {
    struct tagCase {
        std::string strPath;
        int nCompletion;
        long nStatus;
        std::string strBody;
        std::string strFailure;  // GetLastFailure and the log line
    };
    // Only 200 is an answer; every other status is none, however much body it brings.
    const std::vector<tagCase> arrCases = {
        {"/status/200", 1, 200, "status 200", ""},
        {"/status/201", 0, 201, "status 201", "HTTP status 201"},
        {"/status/206", 0, 206, "status 206", "HTTP status 206"},
        {"/status/299", 0, 299, "status 299", "HTTP status 299"},
        {"/status/404", 0, 404, "status 404", "HTTP status 404"},
        {"/status/500", 0, 500, "status 500", "HTTP status 500"},
        {"/status/503", 0, 503, "status 503", "HTTP status 503"},
        {"/redirect", 0, 302, "",
         "HTTP status 302, a redirect to " + m_server.Url("/status/200") + ", not followed"},
        {"/empty", 1, 200, "", "an empty body"},
        {"/nul", 1, 200, std::string("ab\0cd", 5), ""},
        {"/size/1048576", 1, 200, CTestServer::Pattern(CHttpClient::kMaxBodyBytes), ""},
        {"/chunked/1048576", 1, 200, CTestServer::Pattern(CHttpClient::kMaxBodyBytes), ""},
    };
    CHttpClient client;  // one client for all: each request starts clean
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.strPath);
        const tagOutcome outcome = RunRequest(client, m_server.Url(c.strPath));
        EXPECT_EQ(outcome.nResult, 0);
        EXPECT_EQ(outcome.nCompletion, c.nCompletion);
        EXPECT_EQ(outcome.nStatus, c.nStatus);
        if (c.strPath != "/redirect") {
            EXPECT_EQ(outcome.strBody.size(), c.strBody.size());
            EXPECT_TRUE(outcome.strBody == c.strBody);
            EXPECT_EQ(outcome.bBody, !c.strBody.empty());
        }
        EXPECT_EQ(outcome.strHeaders.rfind("HTTP/1.1 " + std::to_string(c.nStatus), 0), 0u)
            << outcome.strHeaders;
        EXPECT_EQ(std::string(client.GetLastFailure()), c.strFailure);
        if (!c.strFailure.empty()) {
            EXPECT_TRUE(LogHas("HttpClient: " + m_server.Url(c.strPath) + ": " + c.strFailure));
        }
    }
    EXPECT_EQ(m_server.Hits("/status/200"), 1) << "the redirect was followed";
}

TEST_F(HttpClientTest, IncompleteOrOversizedBodiesAreRefused) {
    CHttpClient client;
    for (const std::string strPath :
         {"/size/1048577", "/chunked/1048577", "/chunked/67108864", "/cut"}) {
        SCOPED_TRACE(strPath);
        const tagOutcome outcome = RunRequest(client, m_server.Url(strPath));
        EXPECT_NE(outcome.nResult, 0);
        EXPECT_EQ(outcome.nCompletion, 0);
        EXPECT_EQ(outcome.nStatus, 0);
        EXPECT_FALSE(outcome.bBody);
    }
    EXPECT_EQ(RunRequest(client, m_server.Url("/status/200")).nResult, 0)
        << "a refused body spoiled the client";
}

TEST_F(HttpClientTest, HeadersOnlyEndsOnceTheAnswerHasBegunWhateverItsSize) {
    struct tagCase {
        std::string strPath;
        int nCompletion;
        long nStatus;
    };
    const std::vector<tagCase> arrCases = {
        {"/size/2097152", 1, 200}, {"/chunked/67108864", 1, 200},
        {"/status/404", 0, 404},   {"/empty", 1, 200},
        {"/cut", 1, 200},
    };
    CHttpClient client;
    client.SetHeadersOnly(true);
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.strPath);
        const tagOutcome outcome = RunRequest(client, m_server.Url(c.strPath));
        EXPECT_EQ(outcome.nResult, 0);
        EXPECT_EQ(outcome.nCompletion, c.nCompletion);
        EXPECT_EQ(outcome.nStatus, c.nStatus);
        EXPECT_FALSE(outcome.bBody);
        EXPECT_EQ(outcome.strHeaders.rfind("HTTP/1.1 " + std::to_string(c.nStatus), 0), 0u)
            << outcome.strHeaders;
        // Reached: no failure, and no failure line in the log.
        EXPECT_STREQ(client.GetLastFailure(), "");
        EXPECT_FALSE(LogHas("HttpClient: " + m_server.Url(c.strPath) + ":"));
    }
    // Back to whole answers on the same client: the body and its cap again.
    client.SetHeadersOnly(false);
    EXPECT_EQ(RunRequest(client, m_server.Url("/status/200")).strBody, "status 200");
    EXPECT_NE(RunRequest(client, m_server.Url("/size/1048577")).nResult, 0);
}

TEST_F(HttpClientTest, UnusableRequestsFailWithoutTouchingTheNetwork) {
    const std::string strPort = std::to_string(m_server.Port());
    std::string strLong = "http://127.0.0.1:" + strPort + "/status/200?";
    strLong.resize(sizeof tagHttpTransferParam::szUrl, 'a');
    struct tagCase {
        const char* pName;
        std::string strUrl;  // copied into szUrl with no terminator when it fills the field
        int nKind;
    };
    const std::vector<tagCase> arrCases = {
        {"empty", "", 0},
        {"unterminated", strLong, 0},
        {"ftp", "ftp://127.0.0.1:" + strPort + "/status/200", 0},
        {"no scheme", "127.0.0.1:" + strPort + "/status/200", 0},
        {"file", "file:///etc/passwd", 0},
        {"not a GET", "http://127.0.0.1:" + strPort + "/status/200", 1},
    };
    CHttpClient client;
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pName);
        tagHttpTransferParam param{};
        std::memcpy(param.szUrl, c.strUrl.data(), std::min(c.strUrl.size(), sizeof param.szUrl));
        param.nKind = c.nKind;
        const tagOutcome outcome = RunRequest(client, param);
        EXPECT_NE(outcome.nResult, 0);
        EXPECT_EQ(outcome.nCompletion, 0);
        EXPECT_EQ(outcome.nStatus, 0);
    }
    EXPECT_EQ(m_server.Hits("/status/200"), 0);

    // No prepared request, and refused preparations.
    EXPECT_NE(client.Request(), 0);
    tagHttpTransferParam param = MakeParam(m_server.Url("/status/200"));
    EXPECT_EQ(client.SetTransferParam(1, &param), -1);
    EXPECT_EQ(client.SetTransferParam(0, nullptr), -1);
    EXPECT_NE(client.Request(), 0);
    EXPECT_EQ(client.GetResponedBody(nullptr), -1);
    EXPECT_EQ(m_server.Hits("/status/200"), 0);
}

TEST_F(HttpClientTest, BodyIsHandedOverOnce) {
    CHttpClient client;
    tagHttpTransferParam param = MakeParam(m_server.Url("/status/200"));
    ASSERT_EQ(client.SetTransferParam(0, &param), 0);
    ASSERT_EQ(client.Request(), 0);
    tagMemoryBuffer first{nullptr, 0, 0};
    tagMemoryBuffer second{nullptr, 0, 0};
    EXPECT_EQ(client.GetResponedBody(&first), 0);
    EXPECT_EQ(client.GetResponedBody(&second), 0);
    EXPECT_EQ(std::string(first.pData, first.nSize), "status 200");
    EXPECT_EQ(second.pData, nullptr);
    EXPECT_EQ(second.nSize, 0u);
    std::free(first.pData);
    std::free(param.pBlock);
}

TEST_F(HttpClientTest, HeaderBlockIsWrittenOnlyWhenEmpty) {
    CHttpClient client;
    tagHttpTransferParam param = MakeParam(m_server.Url("/status/200"));
    char* pHeld = static_cast<char*>(std::malloc(8));
    std::strcpy(pHeld, "held");
    param.pBlock = pHeld;
    const tagOutcome outcome = RunRequest(client, param);  // RunRequest frees the block it finds
    EXPECT_EQ(outcome.nResult, 0);
    EXPECT_EQ(outcome.strHeaders, "held");
}

TEST_F(HttpClientTest, TransportFailures) {
    CFullListener full;
    ASSERT_NE(full.Port(), 0);
    std::vector<std::unique_ptr<CRawPeer>> peers;
    auto Raw = [&peers](const std::string& strResponse) {
        peers.push_back(std::make_unique<CRawPeer>(strResponse));
        return peers.back()->Url();
    };
    struct tagCase {
        const char* pName;
        std::string strUrl;
        int nConnectMs;
        int nRequestMs;
        long nAtLeastMs;  // not done before this
        std::string strFailure;
    };
    const std::vector<tagCase> arrCases = {
        {"refused", "http://127.0.0.1:" + std::to_string(FreePort()) + "/", 5000, 20000, 0,
         "connection refused"},
        {"connect time-out", "http://127.0.0.1:" + std::to_string(full.Port()) + "/", 300, 20000,
         250, "no connection within the connect time-out of 0.3 s"},
        {"request time-out", m_server.Url("/stall"), 5000, 300, 250,
         "no answer within the total time-out of 0.3 s"},
        {"closed without an answer", Raw(""), 5000, 20000, 0,
         "the server closed the connection without an answer"},
        {"two Content-Lengths",
         Raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello12"), 5000,
         20000, 0, "two different Content-Length headers"},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pName);
        CHttpClient client;
        client.SetTimeouts(c.nConnectMs, c.nRequestMs);
        const auto tStart = steady_clock::now();
        const tagOutcome outcome = RunRequest(client, c.strUrl);
        const long nElapsedMs = ElapsedMs(tStart);
        EXPECT_NE(outcome.nResult, 0);
        EXPECT_EQ(outcome.nCompletion, 0);
        EXPECT_EQ(outcome.nStatus, 0);
        EXPECT_GE(nElapsedMs, c.nAtLeastMs);
        EXPECT_LT(nElapsedMs, 3000);
        EXPECT_EQ(std::string(client.GetLastFailure()), c.strFailure);
        // The log line shows the URL without its query.
        EXPECT_TRUE(
            LogHas("HttpClient: " + c.strUrl.substr(0, c.strUrl.find('?')) + ": " + c.strFailure));
    }
}

// Each failure with the reason a user can act on, from a peer that makes it happen.
TEST_F(HttpClientTest, ReasonsSayWhatHappened) {
    std::vector<std::unique_ptr<CRawPeer>> peers;
    auto Raw = [&peers](const std::string& strResponse) {
        peers.push_back(std::make_unique<CRawPeer>(strResponse));
        return peers.back().get();
    };
    std::string strManyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 1100; ++i)
        strManyHeaders += "X-H" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    strManyHeaders += "Content-Length: 2\r\n\r\nok";
    struct tagCase {
        const char* pName;
        std::string strUrl;
        tagHttpClientProxyInfo proxy;
        long nStatus;  // of the answer, 0 for a transport failure
        std::string strFailure;
    };
    const tagHttpClientProxyInfo none = MakeProxy(0, "", 808);
    const int nClosed = FreePort();
    auto garbageProxy = Raw("garbage\r\n\r\n");
    auto badStatusProxy = Raw("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    auto closingProxy = Raw("");
    auto binaryProxy = Raw(std::string("\x05\xff\x01\x02", 4));
    auto closingTunnel = Raw("");
    auto authProxy = Raw("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    auto P = [](CRawPeer* pPeer) { return "the proxy 127.0.0.1:" + std::to_string(pPeer->Port()); };
    const std::vector<tagCase> arrCases = {
        {"a header line over 100 KB",
         Raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(150 * 1024, 'a') +
             "\r\nContent-Length: 2\r\n\r\nok")
             ->Url(),
         none, 0, "a response header line over 102400 bytes"},
        {"headers over the client's limit", Raw(strManyHeaders)->Url(), none, 0,
         "response headers over 262144 bytes"},
        {"not modified", Raw("HTTP/1.1 304 Not Modified\r\n\r\n")->Url(), none, 304,
         "HTTP status 304 (not modified), not an answer"},
        {"a redirect",
         Raw("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x?secret=1\r\nContent-Length: "
             "0\r\n\r\n")
             ->Url(),
         none, 302, "HTTP status 302, a redirect to http://127.0.0.1:1/x, not followed"},
        {"not HTTP", Raw("garbage\r\n\r\n")->Url(), none, 0,
         "the answer of the server is not HTTP"},
        {"garbage to CONNECT", "https://127.0.0.1:1/x",
         MakeProxy(1, "127.0.0.1", garbageProxy->Port()), 0,
         P(garbageProxy) + " answered CONNECT with something that is not HTTP"},
        {"CONNECT refused", "https://127.0.0.1:1/x",
         MakeProxy(1, "127.0.0.1", badStatusProxy->Port()), 0,
         P(badStatusProxy) + " refused the tunnel to 127.0.0.1:1 (HTTP status 502 to CONNECT)"},
        {"binary to CONNECT", "https://127.0.0.1:1/x",
         MakeProxy(1, "127.0.0.1", binaryProxy->Port()), 0,
         P(binaryProxy) + " closed the connection without an answer to CONNECT"},
        {"CONNECT closed", "https://127.0.0.1:1/x",
         MakeProxy(1, "127.0.0.1", closingTunnel->Port()), 0,
         P(closingTunnel) + " closed the connection without an answer to CONNECT"},
        {"CONNECT 407", "https://127.0.0.1:1/x", MakeProxy(1, "127.0.0.1", authProxy->Port()), 0,
         P(authProxy) + " wants credentials for the tunnel that it was not given, or refused them "
                        "(HTTP status 407 to CONNECT)"},
        {"proxy closes", "http://127.0.0.1:1/x", MakeProxy(1, "127.0.0.1", closingProxy->Port()), 0,
         "the proxy closed the connection without an answer"},
        {"proxy refused", "http://127.0.0.1:1/x", MakeProxy(1, "127.0.0.1", nClosed), 0,
         "connection refused by the proxy"},
        {"socks proxy refused", "http://127.0.0.1:1/x", MakeProxy(3, "127.0.0.1", nClosed), 0,
         "connection refused by the proxy"},
    };
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pName);
        CHttpClient client;
        client.SetProxyInfo(c.proxy);
        const tagOutcome outcome = RunRequest(client, c.strUrl);
        EXPECT_EQ(outcome.nStatus, c.nStatus);
        EXPECT_EQ(std::string(client.GetLastFailure()), c.strFailure);
    }
}

// What became of each request as a value (GetLastOutcome): its kind, where, how long, the
// status, the time-out that ran out. All rows run on one client, one after another, so a row
// also shows that nothing of the request before it carries over.
TEST_F(HttpClientTest, TheOutcomeRecordTellsEveryFailureApart) {
    CFullListener full;
    ASSERT_NE(full.Port(), 0);
    std::vector<std::unique_ptr<CRawPeer>> peers;
    auto Raw = [&peers](const std::string& strResponse) {
        peers.push_back(std::make_unique<CRawPeer>(strResponse));
        return peers.back().get();
    };
    CRawPeer* pRefusingTunnel = Raw("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    const tagHttpClientProxyInfo none = MakeProxy(0, "", 808);
    const int nRefused = FreePort();
    struct tagCase {
        const char* pName;
        std::string strUrl;
        EHttpOutcome eKind;
        EHttpReason eReason;
        int nHttpStatus = 0;
        tagHttpClientProxyInfo proxy = MakeProxy(0, "", 808);
        int nConnectMs = 5000;
        int nRequestMs = 20000;
        int nTimeoutMs = 0;  // the outcome's, and the least time the request took
        int nKind = 0;
    };
    using K = EHttpOutcome;
    using R = EHttpReason;
    const std::vector<tagCase> arrCases = {
        {"answered", m_server.Url("/status/200"), K::kAnswered, R::kNone, 200},
        {"another status", m_server.Url("/status/503"), K::kHttpStatus, R::kHttpStatus, 503},
        {"an empty body", m_server.Url("/empty"), K::kEmptyBody, R::kEmptyBody, 200},
        {"too large", m_server.Url("/size/2000000"), K::kTooLarge, R::kBodyTooLarge, 200},
        {"not a GET", m_server.Url("/status/200"), K::kNotSent, R::kNotGet, 0, none, 5000, 20000, 0,
         1},
        {"no scheme", "127.0.0.1/x", K::kNotSent, R::kNotHttpUrl},
        {"refused", "http://127.0.0.1:" + std::to_string(nRefused) + "/", K::kRefused, R::kRefused},
        {"connect time-out", "http://127.0.0.1:" + std::to_string(full.Port()) + "/",
         K::kConnectTimedOut, R::kConnectTimedOut, 0, none, 300, 20000, 300},
        {"total time-out", m_server.Url("/stall"), K::kTimedOut, R::kTimedOut, 0, none, 5000, 300,
         300},
        {"closed", Raw("")->Url(), K::kClosed, R::kClosedWithoutAnswer},
        {"not HTTP", Raw("garbage\r\n\r\n")->Url(), K::kBadAnswer, R::kNotHttp},
        {"a tunnel refused", "https://127.0.0.1:1/x", K::kProxyFailed, R::kTunnelRefused, 0,
         MakeProxy(1, "127.0.0.1", pRefusingTunnel->Port())},
        {"answered again", m_server.Url("/status/200"), K::kAnswered, R::kNone, 200},
    };
    CHttpClient client;
    for (const tagCase& c : arrCases) {
        SCOPED_TRACE(c.pName);
        client.SetProxyInfo(c.proxy);
        client.SetTimeouts(c.nConnectMs, c.nRequestMs);
        tagHttpTransferParam param = MakeParam(c.strUrl);
        param.nKind = c.nKind;
        const tagOutcome result = RunRequest(client, param);
        const tagHttpOutcome& o = client.GetLastOutcome();
        EXPECT_EQ(static_cast<int>(o.eKind), static_cast<int>(c.eKind)) << client.GetLastFailure();
        EXPECT_EQ(static_cast<int>(o.eReason), static_cast<int>(c.eReason));
        EXPECT_EQ(o.nHttpStatus, c.nHttpStatus);
        EXPECT_EQ(o.nTimeoutMs, c.nTimeoutMs);
        EXPECT_GE(o.nElapsedMs, c.nTimeoutMs * 4 / 5);  // libcurl's timers are not exact
        EXPECT_LT(o.nElapsedMs, 3000);
        EXPECT_EQ(o.bTls, c.strUrl.rfind("https:", 0) == 0 ? 1 : 0);
        EXPECT_EQ(o.bTlsVerified, 0);
        EXPECT_EQ(o.nProxyStatus, c.eReason == R::kTunnelRefused ? 502 : 0);
        EXPECT_EQ(o.bViaProxy, c.proxy.nType != 0 ? 1 : 0);
        EXPECT_EQ(std::string(o.szProxy), c.proxy.nType != 0
                                              ? "127.0.0.1:" + std::to_string(c.proxy.nPort)
                                              : std::string());
        EXPECT_EQ(std::string(o.szWhere),
                  c.strUrl.find("://") == std::string::npos
                      ? std::string()
                      : c.strUrl.substr(0, c.strUrl.find('/', c.strUrl.find("://") + 3)));
        EXPECT_EQ(result.nResult == 0,
                  c.eKind == K::kAnswered || c.eKind == K::kHttpStatus || c.eKind == K::kEmptyBody);
        EXPECT_EQ(std::string(client.GetLastFailure()).empty(), c.eKind == K::kAnswered);
    }
}

// The second request to an origin goes out on the connection the first was answered on, and
// its outcome says so; a Request with nothing prepared is no request (no log line), and says
// that too.
TEST_F(HttpClientTest, TheOutcomeTellsAKeptConnectionAndARequestNeverPrepared) {
    CHttpClient::CloseIdleConnections();
    CHttpClient client;
    RunRequest(client, m_server.Url("/status/200"));
    EXPECT_EQ(client.GetLastOutcome().bReusedConnection, 0);
    RunRequest(client, m_server.Url("/status/200"));
    EXPECT_EQ(client.GetLastOutcome().bReusedConnection, 1);
    EXPECT_EQ(client.GetLastOutcome().eKind, EHttpOutcome::kAnswered);

    EXPECT_NE(client.Request(), 0);
    EXPECT_EQ(client.GetLastOutcome().eKind, EHttpOutcome::kNotSent);
    EXPECT_EQ(client.GetLastOutcome().eReason, EHttpReason::kNotPrepared);
    EXPECT_STREQ(client.GetLastFailure(), "no request was prepared");
    EXPECT_FALSE(LogHas("no request was prepared"));
    CHttpClient::CloseIdleConnections();
}

// A network that can't be reached: in a network namespace of its own (loopback down), where
// every connect fails with ENETUNREACH and nothing leaves the machine.
TEST(HttpClientReasonTest, AnUnreachableNetworkNamesThePeer) {
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
                std::fprintf(stderr, "SKIP: no network namespace\n");
                std::_Exit(0);
            }
            std::string strReasons;
            for (const tagHttpClientProxyInfo& proxy :
                 {MakeProxy(0, "", 808), MakeProxy(1, "127.0.0.1", 3128)}) {
                CHttpClient client;
                client.SetProxyInfo(proxy);
                RunRequest(client, "http://127.0.0.1:9/nas?v=1");
                strReasons += std::string("[") + client.GetLastFailure() + "]";
            }
            std::fprintf(stderr, "%s\n", strReasons.c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "SKIP|\\[could not connect to 127\\.0\\.0\\.1:9: network is unreachable\\]"
        "\\[could not connect to the proxy 127\\.0\\.0\\.1:3128: network is unreachable\\]");
}

TEST_F(HttpClientTest, TheSameContentLengthTwiceIsNoConflict) {
    CHttpClient client;
    CRawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-length: 5\r\n\r\nhello");
    const tagOutcome outcome = RunRequest(client, peer.Url());
    EXPECT_EQ(outcome.nResult, 0);
    EXPECT_EQ(outcome.strBody, "hello");
    EXPECT_STREQ(client.GetLastFailure(), "");
}

TEST_F(HttpClientTest, FailureLinesNeverShowTheQueryOrAUserPart) {
    CHttpClient client;
    const std::string strUrl =
        "http://user:secret-pw@127.0.0.1:" + std::to_string(m_server.Port()) +
        "/status/503?data=SECRET-DATA#frag";
    const tagOutcome outcome = RunRequest(client, strUrl);
    EXPECT_EQ(outcome.nStatus, 503);
    EXPECT_TRUE(LogHas("HttpClient: " + m_server.Url("/status/503") + ": HTTP status 503"));
    EXPECT_FALSE(LogHas("SECRET-DATA"));
    EXPECT_FALSE(LogHas("secret-pw"));
}

TEST(HttpClientEndTest, AnEndedClientsConnectionWaitsInTheCacheUntilClosed) {
    // The connection of an answered request outlives its client, for the next request to the
    // same server; CloseIdleConnections closes it.
    CRawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
    {
        CHttpClient client;
        const tagOutcome outcome = RunRequest(client, peer.Url());
        EXPECT_EQ(outcome.nStatus, 200);
        EXPECT_EQ(outcome.strBody, "ok");
    }
    CHttpClient::CloseIdleConnections();
    EXPECT_TRUE(peer.ClosedByClient());
    // A client made afterwards (which may get that multi handle) works as any other.
    CTestServer server;
    CHttpClient next;
    EXPECT_EQ(RunRequest(next, server.Url("/status/200")).nStatus, 200);
}

TEST(HttpClientCancelAllTest, CancelAllRequestsEndsEveryClientsRequestAndTheLaterOnes) {
    EXPECT_EXIT(
        {
            CTestServer m_server;
            CHttpClient stalled;
            tagHttpTransferParam param = MakeParam(m_server.Url("/stall"));
            stalled.SetTransferParam(0, &param);
            std::thread canceller([&] {
                if (m_server.WaitForHit("/stall")) CHttpClient::CancelAllRequests();
            });
            const auto tStart = steady_clock::now();
            const int nStalled = stalled.Request();
            const long nElapsedMs = ElapsedMs(tStart);
            canceller.join();
            std::free(param.pBlock);
            CHttpClient later;
            const tagOutcome outcome = RunRequest(later, m_server.Url("/status/200"));
            const bool bOk = nStalled != 0 && nElapsedMs < 2000 && outcome.nResult != 0 &&
                             std::string(later.GetLastFailure()) == "cancelled" &&
                             m_server.Hits("/status/200") == 0;
            std::_Exit(bOk ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpClientTest, CancelEndsAStalledRequest) {
    CHttpClient client;
    tagHttpTransferParam param = MakeParam(m_server.Url("/stall"));
    ASSERT_EQ(client.SetTransferParam(0, &param), 0);
    std::thread canceller([&] {
        if (m_server.WaitForHit("/stall")) client.CancelRequest();
    });
    const auto tStart = steady_clock::now();
    const int nResult = client.Request();
    const long nElapsedMs = ElapsedMs(tStart);
    canceller.join();
    EXPECT_NE(nResult, 0);
    EXPECT_EQ(client.GetCompletionStatus(), 0);
    EXPECT_LT(nElapsedMs, 2000) << "the default 20 s request time-out ended it, not the cancel";
    std::free(param.pBlock);
    EXPECT_EQ(RunRequest(client, m_server.Url("/status/200")).nResult, 0)
        << "the cancel outlived its request";
}

TEST_F(HttpClientTest, CancelAfterPreparingFailsTheRequestAtOnce) {
    CHttpClient client;
    tagHttpTransferParam param = MakeParam(m_server.Url("/status/200"));
    ASSERT_EQ(client.SetTransferParam(0, &param), 0);
    client.CancelRequest();
    ASSERT_EQ(client.SetTransferParam(0, &param), 0) << "preparing again must not drop the cancel";
    EXPECT_NE(client.Request(), 0);
    EXPECT_EQ(param.pBlock, nullptr);
    EXPECT_EQ(m_server.Hits("/status/200"), 0);
    EXPECT_EQ(RunRequest(client, m_server.Url("/status/200")).nResult, 0);
}

// A prepared request that its caller withdraws (never requested) leaves the client idle: a
// cancel made for it, and the next caller's own cancel before preparing, spoil nothing.
TEST_F(HttpClientTest, AWithdrawnRequestTakesItsCancelWithIt) {
    CHttpClient client;
    tagHttpTransferParam param = MakeParam(m_server.Url("/status/200"));
    ASSERT_EQ(client.SetTransferParam(0, &param), 0);
    client.CancelRequest();
    EXPECT_EQ(client.SetTransferParam(0, nullptr), 0);
    EXPECT_EQ(client.SetTransferParam(0, nullptr), -1) << "nothing is prepared any more";
    client.CancelRequest();  // as the next directory fetch does before it prepares
    EXPECT_EQ(RunRequest(client, m_server.Url("/status/200")).nResult, 0)
        << "the cancel outlived the request it was meant for";
    EXPECT_EQ(m_server.Hits("/status/200"), 1);
}

TEST_F(HttpClientTest, CancelWhileIdleSpoilsNothing) {
    CHttpClient client;
    client.CancelRequest();  // never used
    EXPECT_EQ(RunRequest(client, m_server.Url("/status/200")).nResult, 0);
    client.CancelRequest();  // after a finished request
    client.CancelRequest();
    EXPECT_EQ(RunRequest(client, m_server.Url("/status/200")).nResult, 0);
}

// Cancels land at every moment of a request's life; whatever the outcome, the client stays
// consistent and the next request, with no cancel, succeeds.
TEST_F(HttpClientTest, CancelRacingRequests) {
    CHttpClient client;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        tagHttpTransferParam param = MakeParam(m_server.Url("/size/2000"));
        ASSERT_EQ(client.SetTransferParam(0, &param), 0);
        std::thread canceller([&client, i] {
            std::this_thread::sleep_for(std::chrono::microseconds((i % 12) * 150));
            client.CancelRequest();
        });
        const int nResult = client.Request();
        canceller.join();
        tagMemoryBuffer buffer{nullptr, 0, 0};
        client.GetResponedBody(&buffer);
        if (nResult == 0) {
            EXPECT_EQ(buffer.nSize, 2000u);
        } else {
            EXPECT_EQ(buffer.pData, nullptr);
        }
        std::free(buffer.pData);
        std::free(param.pBlock);
        ASSERT_EQ(RunRequest(client, m_server.Url("/status/200")).nResult, 0);
    }
}

TEST_F(HttpClientTest, NoProxyMeansNoneFromTheEnvironmentEither) {
    const std::string strDeadProxy = "http://127.0.0.1:" + std::to_string(FreePort());
    const CScopedEnv httpProxy("http_proxy", strDeadProxy);
    const CScopedEnv httpProxyUpper("HTTP_PROXY", strDeadProxy);
    const CScopedEnv allProxyUpper("ALL_PROXY", strDeadProxy);
    const CScopedEnv allProxy("all_proxy", strDeadProxy);
    const CScopedEnv noProxy("no_proxy", "");
    for (int nType : {0, 2, 7}) {
        SCOPED_TRACE(nType);
        CHttpClient client;
        client.SetProxyInfo(MakeProxy(nType, "127.0.0.1", FreePort()));
        const tagOutcome outcome = RunRequest(client, m_server.Url("/peer"));
        EXPECT_EQ(outcome.nResult, 0);
        EXPECT_EQ(outcome.strBody, "127.0.0.1");
    }
}

TEST_F(HttpClientTest, ProxyThatCannotBeUsedFailsInsteadOfGoingDirect) {
    const int nClosed = FreePort();
    const std::vector<tagHttpClientProxyInfo> arrProxies = {
        MakeProxy(1, "127.0.0.1", nClosed),
        MakeProxy(3, "127.0.0.1", nClosed),
        MakeProxy(1, "", nClosed),
        MakeProxy(1, "user@127.0.0.1", nClosed),
        MakeProxy(3, "socks4://127.0.0.1", nClosed),
    };
    for (const tagHttpClientProxyInfo& proxy : arrProxies) {
        SCOPED_TRACE(std::to_string(proxy.nType) + " " + proxy.szHost);
        CHttpClient client;
        client.SetProxyInfo(proxy);
        EXPECT_NE(RunRequest(client, m_server.Url("/peer")).nResult, 0);
    }
    EXPECT_EQ(m_server.Hits("/peer"), 0);
}

// tinyproxy and microsocks, with and without credentials. Both bind their outgoing side to
// 127.0.0.3, so "/peer" tells whether the request went through them.
struct tagProxyCase {
    const char* pName;
    int nType;            // 1 tinyproxy, 3 microsocks
    bool bProxyAuth;      // the proxy demands kProxyUser / kProxyPassword
    std::string strUser;  // what the client offers
    std::string strPassword;
    bool bTransportOk;    // Request() gives 0
    bool bReachesOrigin;  // else the proxy itself refuses with a 4xx
};

void PrintTo(const tagProxyCase& c, std::ostream* pStream) { *pStream << c.pName; }

class HttpClientProxyTest : public HttpClientTest,
                            public ::testing::WithParamInterface<tagProxyCase> {};

constexpr char kProxyUser[] = "vanto";
constexpr char kProxyPassword[] = "s3cret.Pw-9";

TEST_P(HttpClientProxyTest, RequestGoesThroughTheProxy) {
    const tagProxyCase& c = GetParam();
    CScratchDir dir;
    const int nProxyPort = FreePort();
    ASSERT_NE(nProxyPort, 0);
    std::vector<std::string> arrArgs;
    if (c.nType == 1) {
        std::ofstream conf(dir.File("tinyproxy.conf"));
        conf << "Port " << nProxyPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\nBind "
             << kProxyOutAddr << "\nMaxClients 16\nLogLevel Info\n";
        if (c.bProxyAuth) conf << "BasicAuth " << kProxyUser << " " << kProxyPassword << "\n";
        // As root, tinyproxy would keep running as root after a warning; drop to nobody.
        if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
        conf.close();
        arrArgs = {"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")};
    } else {
        arrArgs = {"microsocks", "-i",         "127.0.0.1", "-p", std::to_string(nProxyPort),
                   "-b",         kProxyOutAddr};
        if (c.bProxyAuth) {
            arrArgs.insert(arrArgs.end(), {"-u", kProxyUser, "-P", kProxyPassword});
        }
    }
    CChildProcess proxy(arrArgs, dir.File("proxy.log"));
    ASSERT_TRUE(proxy.WaitForPort(nProxyPort)) << ReadFile(dir.File("proxy.log"));

    CHttpClient client;
    client.SetProxyInfo(MakeProxy(c.nType, "127.0.0.1", nProxyPort, c.strUser, c.strPassword));
    // "localhost" for SOCKS5: the name itself must reach the proxy, which resolves it.
    const tagOutcome outcome =
        RunRequest(client, m_server.Url("/peer", c.nType == 3 ? "localhost" : "127.0.0.1"));
    if (!c.bTransportOk) {
        EXPECT_NE(outcome.nResult, 0);
        EXPECT_EQ(m_server.Hits("/peer"), 0);
        return;
    }
    ASSERT_EQ(outcome.nResult, 0) << ReadFile(dir.File("proxy.log"));
    if (c.bReachesOrigin) {
        EXPECT_EQ(outcome.nStatus, 200);
        EXPECT_EQ(outcome.nCompletion, 1);
        EXPECT_EQ(outcome.strBody, kProxyOutAddr) << "the request did not come through the proxy";
        if (c.nType == 3) {
            // The proxy logs the destination as it was asked for it: by name.
            const std::string strExpected =
                "connected to localhost:" + std::to_string(m_server.Port());
            std::string strLog;
            const auto tStart = steady_clock::now();
            while ((strLog = ReadFile(dir.File("proxy.log"))).find(strExpected) ==
                       std::string::npos &&
                   ElapsedMs(tStart) < 2000) {
                std::this_thread::sleep_for(milliseconds(20));
            }
            EXPECT_NE(strLog.find(strExpected), std::string::npos) << strLog;
        }
    } else {
        // tinyproxy answers 407 without credentials and 401 for wrong ones.
        EXPECT_GE(outcome.nStatus, 400);
        EXPECT_LT(outcome.nStatus, 500);
        EXPECT_EQ(outcome.nCompletion, 0);
        EXPECT_EQ(m_server.Hits("/peer"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, HttpClientProxyTest,
    ::testing::Values(tagProxyCase{"HttpOpen", 1, false, "", "", true, true},
                      tagProxyCase{"HttpAuth", 1, true, kProxyUser, kProxyPassword, true, true},
                      tagProxyCase{"HttpAuthMissing", 1, true, "", "", true, false},
                      tagProxyCase{"HttpAuthWrong", 1, true, kProxyUser, "wrong", true, false},
                      tagProxyCase{"SocksOpen", 3, false, "", "", true, true},
                      tagProxyCase{"SocksAuth", 3, true, kProxyUser, kProxyPassword, true, true},
                      tagProxyCase{"SocksAuthMissing", 3, true, "", "", false, false},
                      tagProxyCase{"SocksAuthWrong", 3, true, kProxyUser, "wrong", false, false}),
    [](const ::testing::TestParamInfo<tagProxyCase>& info) {
        return std::string(info.param.pName);
    });

}  // namespace
