// What the tests share: temporary directories and settings files, the cipher under the test
// service key, log capture, the reference host core with the real plug-in loaded, text
// helpers, child processes and loopback ports.
//
// Every class here cleans up after itself in its destructor (files removed, sinks withdrawn,
// plug-in unloaded, children killed and reaped), so a failing test leaves nothing behind.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vanto/ILumoLogin.h>
#include <vanto/ReferenceHostCore.h>

namespace vanto::test {

inline constexpr char kServiceKey[] = "VantoTestKey0001";

// A fresh directory under $TMPDIR (or /tmp); the destructor removes the whole tree.
class CTempDir {
  public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_strPath; }  // without a trailing "/"
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }

  private:
    std::string m_strPath;
};

// A settings file in a temporary directory with data/, app/Data/ and vanto.log beside it, and
// VANTO_SETTINGS pointing at it from construction until destruction (then unset). Defaults:
// ServiceKey kServiceKey, DataDirectory dir/data/, AppDirectory dir/app/, LogFile
// dir/vanto.log, Mode 0. Construct it before starting threads that read the environment.
class CTestSettings {
  public:
    CTestSettings();
    ~CTestSettings();
    CTestSettings(const CTestSettings&) = delete;
    CTestSettings& operator=(const CTestSettings&) = delete;

    // The settings to write; change them, then Apply.
    Json::Value& Values() { return m_values; }
    // Writes Values() to the file atomically (temporary file, then rename: a new inode), and
    // returns once the process reads the new file.
    void Apply();

    std::string DataDir() const;  // with a trailing "/"
    std::string AppDir() const;   // with a trailing "/"
    std::string SettingsPath() const;
    std::string LogPath() const;
    std::string UserCachePath() const;       // DataDir() + "nas.cache"
    std::string InstalledCachePath() const;  // AppDir() + "Data/nas.cache"
    const CTempDir& Dir() const { return m_dir; }

  private:
    CTempDir m_dir;
    Json::Value m_values;
};

// Returns once a change made to the settings file (or the log file's place) before the call
// is seen by the next read of this process: past the interval at which they are looked at.
void WaitPastFileRecheck();

// A whole file's bytes ("" when it can't be read).
std::string ReadFile(const std::string& strPath);
// Replaces a file with strData, making its parent directories first.
void WriteFile(const std::string& strPath, const std::string& strData);

// The cipher text of strPlain under kServiceKey, and back ("" for anything malformed).
std::string Encipher(const std::string& strPlain);
std::string Decipher(const std::string& strCipher);

// Collects the log lines written while it lives (the text alone, UTF-8).
class CLogCapture {
  public:
    CLogCapture();
    ~CLogCapture();
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    std::vector<std::string> Lines() const;
    bool Contains(std::string_view strLine) const;  // some line equals it
    bool ContainsSubstring(std::string_view strText) const;
    // true as soon as a line equal to strLine is written (one written before counts too).
    bool WaitFor(std::string_view strLine, std::chrono::milliseconds timeout) const;
    std::size_t Count(std::string_view strLine) const;
    void Clear();

  private:
    struct tagState;
    std::shared_ptr<tagState> m_pState;  // shared with the sink, which may outlive a late call
    int m_nSinkId = 0;
};

// A service config: key kServiceKey, a loopback directory, account alice/secret (role 0,
// level 0), company ACME-KEY (sn SN1, Acme, role 2, level 1, other limits), no faults.
Json::Value DefaultServiceConfig();
// The same without an "api" list, listening for XMPP on nListeners ephemeral loopback ports
// (CReferenceService::XmppPorts tells them once it runs).
Json::Value ServiceConfigWithXmppListeners(int nListeners);

// The reference host core with the real plug-in loaded into it at construction.
class CPluginHost {
  public:
    // The plug-in given by SetDefaultPluginPath, else the one this build made.
    CPluginHost();
    explicit CPluginHost(const std::string& strPluginPath);
    ~CPluginHost();  // unloads, then destroys the core
    CPluginHost(const CPluginHost&) = delete;
    CPluginHost& operator=(const CPluginHost&) = delete;

    static void SetDefaultPluginPath(const std::string& strPath);

    bool Loaded() const { return m_loader.IsLoaded(); }
    const std::string& Error() const { return m_strError; }
    host::CReferenceHostCore& Core() { return *m_pCore; }
    ILumoLogin* Login() { return m_pLogin; }  // null when not loaded
    // Dll_Shutdown and dlclose; Login() is null afterwards. Idempotent.
    void Unload();

    bool WaitForPosted(int nEvent, int nParam1, std::chrono::milliseconds timeout) const;
    std::vector<std::pair<int, int>> PostedPairs() const;  // (event, param1), in order
    // true once IsBusy answers 0 within the timeout.
    bool WaitNotBusy(std::chrono::milliseconds timeout);

  private:
    // The core outlives the plug-in: the loader (declared after it) is destroyed first.
    std::unique_ptr<host::CReferenceHostCore> m_pCore;
    host::CPluginLoader m_loader;
    ILumoLogin* m_pLogin = nullptr;
    std::string m_strError;
};

std::string Utf8(std::u16string_view strText);
std::u16string U16(std::string_view strText);

// A child process. Its standard input is /dev/null; its standard output goes to a pipe that
// ReadLine reads when bPipeStdout is set, else to ours; standard error is ours. It leads a
// process group of its own. The destructor kills it (SIGTERM, then SIGKILL after 2 s, to the
// whole group) and reaps it.
class CChildProcess {
  public:
    // argv[0] is looked up in PATH. vecExtraEnv: "NAME=VALUE" entries added to our environment.
    explicit CChildProcess(const std::vector<std::string>& vecArgv, bool bPipeStdout = false,
                           const std::vector<std::string>& vecExtraEnv = {});
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    const std::string& Error() const { return m_strError; }
    pid_t Pid() const { return m_pid; }

    // The next line of its standard output, without the line end; none when the time ran out
    // or the output ended (a last line without a line end is still given).
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // true while it runs (not yet reaped).
    bool Running();
    // Waits up to the timeout for it to end by itself; its exit code (128 + signal for a
    // signal), none when it still runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // SIGTERM, SIGKILL after 2 s, reaped; its exit code (as Wait), none when never started.
    std::optional<int> Kill();
    // Sends a signal to the child alone (SIGINT for a clean stop, say).
    void Signal(int nSignal);

  private:
    bool Reap(bool bBlock);

    pid_t m_pid = -1;
    int m_fdOut = -1;
    std::string m_strBuffered;
    bool m_bEof = false;
    std::optional<int> m_exitCode;
    std::string m_strError;
};

// A port that was free on host a moment ago (bound to port 0, read, closed); -1 on failure.
int FreeLoopbackPort(const char* pszHost = "127.0.0.1");
// true once a TCP connection to host:port succeeds within the timeout. Loopback hosts only.
bool WaitForListening(const std::string& strHost, int nPort, std::chrono::milliseconds timeout);

}  // namespace vanto::test
