#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <vanto/LumoFunction.h>

#include "common/Settings.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vanto::test {

namespace {

// A local static is built on first use, so the slot is ready even when called during static
// initialization. It returns a reference, so callers must hold DefaultPluginPathMutex() while they
// read or assign it.
std::string& DefaultPluginPathSlot() {
    static std::string s_strPath =
#ifdef VANTO_PLUGIN_PATH
        VANTO_PLUGIN_PATH;
#else
        "";
#endif
    return s_strPath;
}

std::mutex& DefaultPluginPathMutex() {
    static std::mutex s_mutex;
    return s_mutex;
}

}  // namespace

// ---- CTempDir

CTempDir::CTempDir() {
    // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
    // root.
    const char* pszTmp = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/vanto-test-XXXXXX";
    // mkdtemp() overwrites the six X's in place, so it needs a writable buffer with its own
    // terminator. With TMPDIR=/var/tmp the template is /var/tmp/vanto-test-XXXXXX.
    std::vector<char> buf(strTemplate.begin(), strTemplate.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) {
        m_strPath = buf.data();
    } else {
        // The path stays empty, which tells the destructor that there is nothing to remove.
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    }
}

CTempDir::~CTempDir() {
    if (m_strPath.empty()) return;
    // The overload with an error code reports a failed removal without throwing, as an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

// ---- CTestSettings

CTestSettings::CTestSettings() {
    std::error_code ec;
    std::filesystem::create_directories(m_dir.File("data"), ec);
    std::filesystem::create_directories(m_dir.File("app/Data"), ec);
    // Append mode creates the log file if it is missing and leaves existing content alone.
    std::ofstream(m_dir.File("vanto.log"), std::ios::app).close();
    m_values = Json::Value(Json::objectValue);
    m_values["ServiceKey"] = kServiceKey;
    m_values["DataDirectory"] = DataDir();
    m_values["AppDirectory"] = AppDir();
    m_values["LogFile"] = LogPath();
    m_values["Mode"] = 0;
    // The file is written before the variable names it, so no reader is sent to a path that
    // doesn't exist yet.
    Apply();
    setenv("VANTO_SETTINGS", SettingsPath().c_str(), 1);
}

// A destructor's body runs before the members are destroyed, so the variable is gone before the
// directory is. It is unset, not put back to an earlier value.
CTestSettings::~CTestSettings() { unsetenv("VANTO_SETTINGS"); }

// Writes the values to a sibling file and renames it over the real one. A rename within one
// directory replaces the target in one step, so a reader sees the old settings or the new ones,
// never half a file.
void CTestSettings::Apply() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    const std::string strText = Json::writeString(builder, m_values) + "\n";
    const std::string strTemp = SettingsPath() + ".new";
    {
        std::ofstream out(strTemp, std::ios::binary | std::ios::trunc);
        out << strText;
        // Closed before the check, because buffered data may be written only now and an error
        // would show only then.
        out.close();
        if (!out) {
            ADD_FAILURE() << "cannot write " << strTemp;
            // Leaves the previous settings file as it was.
            return;
        }
    }
    if (std::rename(strTemp.c_str(), SettingsPath().c_str()) != 0) {
        ADD_FAILURE() << "cannot rename " << strTemp << ": " << std::strerror(errno);
    }
    WaitPastFileRecheck();
}

// One millisecond more than the interval makes the sleep end strictly after it, so a reader that
// rechecks at that interval is due to look again.
void WaitPastFileRecheck() {
    std::this_thread::sleep_for(vanto::common::kFileRecheckInterval + std::chrono::milliseconds(1));
}

// The two directories end in a slash because the cache paths, and the tests, append names
// directly: "data/" plus "nas.cache".
std::string CTestSettings::DataDir() const { return m_dir.File("data/"); }
std::string CTestSettings::AppDir() const { return m_dir.File("app/"); }
std::string CTestSettings::SettingsPath() const { return m_dir.File("settings.json"); }
std::string CTestSettings::LogPath() const { return m_dir.File("vanto.log"); }
std::string CTestSettings::UserCachePath() const { return DataDir() + "nas.cache"; }
std::string CTestSettings::InstalledCachePath() const { return AppDir() + "Data/nas.cache"; }

// ---- Cipher

std::string Encipher(const std::string& strPlain) {
    std::string strOut;
    LumoFunction::BlowFishEncode(strOut, reinterpret_cast<const unsigned char*>(strPlain.data()),
                                 static_cast<int>(strPlain.size()),
                                 reinterpret_cast<const unsigned char*>(kServiceKey), 16);
    return strOut;
}

// The decoder's return value isn't looked at; failure shows only in the text, which the tests
// expect to be empty for malformed input.
std::string Decipher(const std::string& strCipher) {
    std::string strOut;
    LumoFunction::BlowFishDecode(strOut, strCipher.data(), static_cast<int>(strCipher.size()),
                                 reinterpret_cast<const unsigned char*>(kServiceKey), 16);
    return strOut;
}

// ---- CLogCapture

struct CLogCapture::tagState {
    // Guards vecLines, which logging threads append to while the test reads it.
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<std::string> vecLines;
};

// The sink holds only a weak pointer. A call that overlaps the destructor either keeps the state
// alive until it is done or finds it gone and returns, so it never touches freed memory.
CLogCapture::CLogCapture() : m_pState(std::make_shared<tagState>()) {
    std::weak_ptr<tagState> wpState = m_pState;
    m_nSinkId = LumoFunction::AddLogSink([wpState](std::u16string_view strLine) {
        std::shared_ptr<tagState> pState = wpState.lock();
        if (!pState) return;
        // Converted before the lock is taken, so other threads aren't held up by it.
        std::string strUtf8 = host::Utf8FromUtf16(strLine);
        {
            std::lock_guard<std::mutex> lock(pState->mutex);
            pState->vecLines.push_back(std::move(strUtf8));
        }
        // Notified after the unlock, so a woken waiter doesn't block on the mutex at once.
        pState->cv.notify_all();
    });
}

CLogCapture::~CLogCapture() { LumoFunction::RemoveLogSink(m_nSinkId); }

// Returns a copy, since a reference would be read without the lock while other threads append.
std::vector<std::string> CLogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->vecLines;
}

bool CLogCapture::Contains(std::string_view strLine) const { return Count(strLine) > 0; }

bool CLogCapture::ContainsSubstring(std::string_view strText) const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return std::any_of(m_pState->vecLines.begin(), m_pState->vecLines.end(),
                       [&](const std::string& s) { return s.find(strText) != std::string::npos; });
}

// The condition is tested before the first wait, so a line captured earlier, since the last
// Clear(), returns true at once. It searches directly instead of calling Count(), which would lock
// the same non-recursive mutex again.
bool CLogCapture::WaitFor(std::string_view strLine, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    return m_pState->cv.wait_for(lock, timeout, [&] {
        return std::find(m_pState->vecLines.begin(), m_pState->vecLines.end(), strLine) !=
               m_pState->vecLines.end();
    });
}

// Counts exact matches of whole lines: "first" doesn't count "first line".
std::size_t CLogCapture::Count(std::string_view strLine) const {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return static_cast<std::size_t>(
        std::count(m_pState->vecLines.begin(), m_pState->vecLines.end(), strLine));
}

void CLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->vecLines.clear();
}

// ---- Files

std::string ReadFile(const std::string& strPath) {
    // A file that can't be opened yields an empty string, the same as an empty file.
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& strPath, const std::string& strData) {
    const std::filesystem::path parent = std::filesystem::path(strPath).parent_path();
    // A bare name such as "a.txt" has an empty parent, and no directory to make. A directory that
    // can't be created throws here.
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strData.data(), static_cast<std::streamsize>(strData.size()));
}

// ---- DefaultServiceConfig

namespace {
// Nine plain ints in a row: the compiler can't catch two that are swapped, so check calls against
// this order.
Json::Value Acl(int nSessionsIn, int nSessionsOut, int nDestinations, int nTimeLimit, int nInterval,
                int nFolderShares, int nContacts, int nFileMax, int bLan) {
    Json::Value acl(Json::objectValue);
    acl["vnc_max_session_in"] = nSessionsIn;
    acl["vnc_max_session_out"] = nSessionsOut;
    acl["vnc_max_destination"] = nDestinations;
    acl["vnc_timelimit"] = nTimeLimit;
    acl["interval_time"] = nInterval;
    acl["foldershare_size"] = nFolderShares;
    acl["contact_size"] = nContacts;
    acl["file_max_size"] = nFileMax;
    acl["is_lan"] = bLan;
    return acl;
}

Json::Value List(std::initializer_list<const char*> items) {
    Json::Value list(Json::arrayValue);
    for (const char* psz : items) list.append(psz);
    return list;
}
}  // namespace

// Builds a new value on each call, so a test can change its copy without affecting others. The
// service key is the one CTestSettings writes and the cipher helpers use, so all three agree.
Json::Value DefaultServiceConfig() {
    Json::Value config(Json::objectValue);
    config["service_key"] = kServiceKey;
    Json::Value directory(Json::objectValue);
    directory["im"] = List({"127.0.0.1:5222"});
    directory["api"] = List({"127.0.0.1:8080"});
    directory["p2p"] = List({"127.0.0.1:3478"});
    config["directory"] = directory;

    Json::Value alice(Json::objectValue);
    alice["uid"] = "alice";
    alice["password"] = "secret";
    alice["role"] = 0;
    alice["level"] = 0;
    // 2147483647 is the largest 32-bit int, so the file size limit is at the top of the
    // parameter's range.
    alice["acl"] = Acl(4, 4, 10, 3600, 86400, 8, 200, 2147483647, 1);
    config["accounts"] = Json::Value(Json::arrayValue);
    config["accounts"].append(alice);

    Json::Value acme(Json::objectValue);
    acme["key"] = "ACME-KEY";
    acme["sn"] = "SN1";
    acme["name"] = "Acme";
    acme["role"] = 2;
    acme["level"] = 1;
    // Every limit differs from alice's, and the in and out session counts differ from each other
    // (2 and 3), so a test can tell which account's limits were applied.
    acme["acl"] = Acl(2, 3, 5, 1800, 43200, 4, 100, 536870912, 0);
    config["companies"] = Json::Value(Json::arrayValue);
    config["companies"].append(acme);

    config["faults"] = Json::Value(Json::objectValue);
    return config;
}

Json::Value ServiceConfigWithXmppListeners(int nListeners) {
    Json::Value config = DefaultServiceConfig();
    config["directory"]["api"] = Json::Value(Json::arrayValue);
    config["xmpp_listen"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < nListeners; ++i) config["xmpp_listen"].append("127.0.0.1:0");
    return config;
}

// ---- CPluginHost

void CPluginHost::SetDefaultPluginPath(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(DefaultPluginPathMutex());
    DefaultPluginPathSlot() = strPath;
}

// The lambda copies the path under the lock and releases it on return, so the plug-in is loaded
// without the mutex held. A later change of the default doesn't affect hosts already built.
CPluginHost::CPluginHost()
    : CPluginHost([] {
          std::lock_guard<std::mutex> lock(DefaultPluginPathMutex());
          return DefaultPluginPathSlot();
      }()) {}

CPluginHost::CPluginHost(const std::string& strPluginPath)
    : m_pCore(std::make_unique<host::CReferenceHostCore>()) {
    if (strPluginPath.empty()) {
        m_strError = "no plug-in path";
        return;
    }
    // The login interface is asked for only after a successful load; on failure the loader is
    // given m_strError to fill in.
    if (m_loader.Load(strPluginPath, m_pCore.get(), &m_strError))
        m_pLogin = host::CPluginLoader::LoginInterface(m_pCore.get());
}

CPluginHost::~CPluginHost() { Unload(); }

// The login pointer is dropped first, as it leads into code that unloading may unmap. The
// destructor calls this too, so it also runs a second time after an explicit Unload().
void CPluginHost::Unload() {
    m_pLogin = nullptr;
    m_loader.Unload();
}

// The event number and first parameter must both match; anything else the event carries is
// ignored.
bool CPluginHost::WaitForPosted(int nEvent, int nParam1, std::chrono::milliseconds timeout) const {
    return m_pCore->WaitForPostedEvent(
        [&](const host::tagPostedEvent& ev) {
            return ev.nEvent == nEvent && ev.nParam1 == nParam1;
        },
        timeout);
}

std::vector<std::pair<int, int>> CPluginHost::PostedPairs() const {
    std::vector<std::pair<int, int>> vecPairs;
    for (const host::tagPostedEvent& ev : m_pCore->PostedEvents())
        vecPairs.emplace_back(ev.nEvent, ev.nParam1);
    return vecPairs;
}

// Returns false at once when no plug-in was loaded. The state is checked before the deadline, so a
// timeout of zero still gets one look.
bool CPluginHost::WaitNotBusy(std::chrono::milliseconds timeout) {
    if (!m_pLogin) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (m_pLogin->IsBusy() == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- Text

std::string Utf8(std::u16string_view strText) { return host::Utf8FromUtf16(strText); }
std::u16string U16(std::string_view strText) { return host::Utf16FromUtf8(strText); }

// ---- CChildProcess

CChildProcess::CChildProcess(const std::vector<std::string>& vecArgv, bool bPipeStdout,
                             const std::vector<std::string>& vecExtraEnv) {
    if (vecArgv.empty()) {
        m_strError = "no program";
        return;
    }
    int fdPipe[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other children started meanwhile. The copy made by dup2
    // for the child's stdout doesn't inherit the flag, so that one stays open.
    if (bPipeStdout && pipe2(fdPipe, O_CLOEXEC) != 0) {
        m_strError = std::string("pipe: ") + std::strerror(errno);
        return;
    }

    std::vector<std::string> vecEnv;
    // Inherited entries that the caller overrides are left out, as with two entries of one name it
    // is up to the reader which one counts. Given "VANTO_TEST_VALUE=hello", an inherited
    // "VANTO_TEST_VALUE=x" is dropped.
    for (char** pp = environ; pp && *pp; ++pp) {
        const std::string strEntry(*pp);
        const std::string strName = strEntry.substr(0, strEntry.find('='));
        const bool bOverridden =
            std::any_of(vecExtraEnv.begin(), vecExtraEnv.end(),
                        [&](const std::string& e) { return e.substr(0, e.find('=')) == strName; });
        if (!bOverridden) vecEnv.push_back(strEntry);
    }
    vecEnv.insert(vecEnv.end(), vecExtraEnv.begin(), vecExtraEnv.end());
    std::vector<char*> vecEnvp;
    // These pointers lead into the strings of vecEnv, so that vector must not change until the
    // spawn is done.
    for (std::string& s : vecEnv) vecEnvp.push_back(s.data());
    vecEnvp.push_back(nullptr);
    // Copied because the spawn call wants pointers to non-const characters.
    std::vector<std::string> vecArgs = vecArgv;
    std::vector<char*> vecArgp;
    for (std::string& s : vecArgs) vecArgp.push_back(s.data());
    vecArgp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its input gets end of file instead of waiting on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (bPipeStdout) posix_spawn_file_actions_adddup2(&actions, fdPipe[1], STDOUT_FILENO);
    // A child of its own process group, so a signal to it reaches the tools it starts too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child's own pid the group id, which is why Kill() can address the group as
    // -m_pid.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // Searches PATH for the program and returns the error number directly; errno isn't used.
    const int nErr =
        posix_spawnp(&pid, vecArgp[0], &actions, &attr, vecArgp.data(), vecEnvp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or ReadLine() would never see end of file after the
    // child is gone.
    if (bPipeStdout) close(fdPipe[1]);
    if (nErr != 0) {
        m_strError = "cannot start " + vecArgv[0] + ": " + std::strerror(nErr);
        if (bPipeStdout) close(fdPipe[0]);
        return;
    }
    m_pid = pid;
    m_fdOut = bPipeStdout ? fdPipe[0] : -1;
}

CChildProcess::~CChildProcess() {
    Kill();
    if (m_fdOut >= 0) close(m_fdOut);
}

// Serves complete lines from the buffer before it reads more. After reading "one\ntwo\nthr" it
// returns "one", then "two", and keeps "thr" until the rest arrives or the output ends. A null
// result means either a timeout or the end.
std::optional<std::string> CChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t nEnd = m_strBuffered.find('\n');
        if (nEnd != std::string::npos) {
            std::string strLine = m_strBuffered.substr(0, nEnd);
            m_strBuffered.erase(0, nEnd + 1);
            if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
            return strLine;
        }
        // At the end, text without a final newline is handed out once as a last line; after that
        // the result is null.
        if (m_fdOut < 0 || m_bEof) {
            if (m_strBuffered.empty()) return std::nullopt;
            std::string strLine;
            strLine.swap(m_strBuffered);
            return strLine;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A part line stays in the buffer, so a later call can still complete it.
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{m_fdOut, POLLIN, 0};
        // The cap of one second keeps the value within poll's int; the loop works out the
        // remaining time again and continues.
        const int nReady = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (nReady < 0 && errno != EINTR) return std::nullopt;
        if (nReady <= 0) continue;
        char buf[4096];
        const ssize_t n = read(m_fdOut, buf, sizeof(buf));
        if (n > 0) {
            m_strBuffered.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of file comes when the last write end is closed, so a process the child started
            // can delay it by keeping its stdout open.
            m_bEof = true;
        }
    }
}

// Returns true once there is nothing left to wait for. The exit code is stored once and ends later
// calls early, as the system may give a collected pid to another process.
bool CChildProcess::Reap(bool bBlock) {
    if (m_pid <= 0 || m_exitCode) return true;
    int nStatus = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &nStatus, bBlock ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Only the non-blocking call returns zero, meaning that the child still runs.
    if (r == 0) return false;
    if (r < 0) {
        m_exitCode = -1;  // not ours to wait for any more
        return true;
    }
    // An exit with 3 gives 3, while death by SIGKILL (9) gives 137. A script that itself exits
    // with 137 looks the same.
    m_exitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    return true;
}

bool CChildProcess::Running() { return m_pid > 0 && !Reap(false); }

// Null means that the child never started or is still running at the deadline. It isn't killed, so
// the caller may wait again.
std::optional<int> CChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_exitCode;
}

// Reaches the child alone, unlike Kill(), which signals the whole group. Nothing is sent once the
// exit code is known, as the pid may then belong to another process.
void CChildProcess::Signal(int nSignal) {
    if (m_pid > 0 && !m_exitCode) kill(m_pid, nSignal);
}

std::optional<int> CChildProcess::Kill() {
    if (m_pid <= 0) return std::nullopt;
    if (!Reap(false)) {
        kill(-m_pid, SIGTERM);
        // Gives the group two seconds to end by itself. SIGKILL can't be caught or ignored, so the
        // blocking wait that follows it has no timeout.
        if (!Wait(std::chrono::seconds(2))) {
            kill(-m_pid, SIGKILL);
            Reap(true);
        }
    }
    // What it started and left behind is in its process group still; the group's id can't
    // be given to another process while any member lives, so this reaches only those.
    kill(-m_pid, SIGKILL);
    // Also holds the code of a child that had ended before the call, so calling Kill() again
    // returns the same value.
    return m_exitCode;
}

// ---- Ports

namespace {
bool IsLoopback(const in_addr& addr) { return (ntohl(addr.s_addr) >> 24) == 127; }
}  // namespace

int FreeLoopbackPort(const char* pszHost) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // A null, malformed or non-loopback address gives -1, as do the socket errors below.
    if (!pszHost || inet_pton(AF_INET, pszHost, &sa.sin_addr) != 1 || !IsLoopback(sa.sin_addr))
        return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int nPort = -1;
    socklen_t nLen = sizeof(sa);
    // The port in sa is still zero, which asks the kernel to choose a free one; getsockname() then
    // writes the chosen number back into sa.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &nLen) == 0) {
        nPort = ntohs(sa.sin_port);
    }
    close(fd);
    return nPort;
}

bool WaitForListening(const std::string& strHost, int nPort, std::chrono::milliseconds timeout) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(nPort));
    // The range is checked on the int, because the cast above wraps: 65537 would become port 1.
    if (nPort <= 0 || nPort > 65535 || inet_pton(AF_INET, strHost.c_str(), &sa.sin_addr) != 1 ||
        !IsLoopback(sa.sin_addr)) {
        return false;  // tests talk to loopback hosts only
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each attempt gets a new socket, since POSIX leaves a socket's state unspecified after a
        // failed connect().
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool bConnected = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        close(fd);
        if (bConnected) return true;
        // Checked after the attempt, so even a timeout of zero tries once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vanto::test
