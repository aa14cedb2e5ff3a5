#include "Password.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vanto::hostapp {

namespace {

// The terminal as it was before the prompt, for the signal handler to put back. Written before
// the handlers are installed and only read by them.
int g_nTtyFd = -1;
struct termios g_savedTermios;

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreTerminalAndDie(int nSignal) {
    // Async-signal-safe only: put the echo back, then die of the signal as if unhandled.
    if (g_nTtyFd >= 0) tcsetattr(g_nTtyFd, TCSAFLUSH, &g_savedTermios);
    static const char kNewline[] = "\n";
    if (g_nTtyFd >= 0) (void)!write(g_nTtyFd, kNewline, 1);
    signal(nSignal, SIG_DFL);
    raise(nSignal);
}

// The stop signals, blocked by the program before it asks (SignalWatch.h): a read waits on
// them beside its input, so a Ctrl-C at the prompt, or a SIGTERM while standard input gives
// nothing, ends the read and leaves the signal pending for the program to take.
class CStopSignals {
  public:
    CStopSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int nSignal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, nSignal);
        m_nFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~CStopSignals() {
        if (m_nFd >= 0) close(m_nFd);
    }
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    // Waits until nFd can be read (true) or a stop signal is pending (false), which it leaves
    // pending. Without a signalfd it only waits for the input.
    bool WaitForInput(int nFd) const {
        for (;;) {
            pollfd fds[2] = {{nFd, POLLIN, 0}, {m_nFd, POLLIN, 0}};
            const int nReady = poll(fds, m_nFd >= 0 ? 2 : 1, -1);
            if (nReady < 0 && errno == EINTR) continue;
            if (nReady < 0) return true;  // the read reports what is wrong
            if (m_nFd >= 0 && (fds[1].revents & POLLIN)) return false;
            if (fds[0].revents) return true;
        }
    }

  private:
    int m_nFd = -1;
};

// One line from fd, without its line end. false when the input ended before any character and
// line end (an empty line is a line), or when a stop signal came (*pbStopped then true).
bool ReadLine(int nFd, vanto::platform::CSecret* pLine, bool* pbStopped) {
    const CStopSignals stop;
    vanto::platform::CSecret strLine;
    bool bAny = false;
    for (;;) {
        if (!stop.WaitForInput(nFd)) {
            *pbStopped = true;
            return false;
        }
        char c = 0;
        const ssize_t n = read(nFd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bAny = true;
        if (c == '\n') break;
        strLine += c;
        c = 0;
    }
    if (!strLine.Empty() && strLine.View().back() == '\r') strLine.PopBack();
    *pLine = std::move(strLine);
    return bAny;
}

bool Fail(std::string* pError, const char* pszWhy) {
    if (pError) *pError = pszWhy;
    return false;
}

// Switches the terminal's echo off for its lifetime, and a Ctrl-C to a handler that puts it
// back; both are undone on every way out.
class CNoEcho {
  public:
    explicit CNoEcho(int nFd) : m_nFd(nFd) {
        if (tcgetattr(nFd, &g_savedTermios) != 0) return;
        g_nTtyFd = nFd;
        struct sigaction action {};
        action.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
            sigaction(kPromptSignals[i], &action, &m_oldActions[i]);
        struct termios quiet = g_savedTermios;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(nFd, TCSAFLUSH, &quiet);
        m_bActive = true;
    }
    ~CNoEcho() {
        if (!m_bActive) return;
        tcsetattr(m_nFd, TCSAFLUSH, &g_savedTermios);
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
            sigaction(kPromptSignals[i], &m_oldActions[i], nullptr);
        g_nTtyFd = -1;
    }
    CNoEcho(const CNoEcho&) = delete;
    CNoEcho& operator=(const CNoEcho&) = delete;

  private:
    int m_nFd;
    bool m_bActive = false;
    struct sigaction m_oldActions[std::size(kPromptSignals)]{};
};

class CFd {
  public:
    explicit CFd(int nFd) : m_nFd(nFd) {}
    ~CFd() {
        if (m_nFd >= 0) close(m_nFd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_nFd; }

  private:
    int m_nFd;
};

}  // namespace

bool ReadPassword(bool bFromStdin, const std::string& strPrompt,
                  vanto::platform::CSecret* pPassword, std::string* pError) {
    vanto::platform::CSecret strPassword;
    bool bStopped = false;
    if (bFromStdin) {
        if (!ReadLine(STDIN_FILENO, &strPassword, &bStopped))
            return Fail(pError, bStopped ? "no password: a stop signal came while waiting for it"
                                         : "--password-stdin: standard input ended before a "
                                           "password line");
    } else if (const char* pszEnv = std::getenv("VANTO_PASSWORD")) {
        strPassword.Assign(pszEnv);
    } else {
        CFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (tty.Get() < 0 || !isatty(tty.Get())) {
            return Fail(pError,
                        "no password: there is no terminal to ask on; use "
                        "--password-stdin or set VANTO_PASSWORD");
        }
        (void)!write(tty.Get(), strPrompt.data(), strPrompt.size());
        CNoEcho noEcho(tty.Get());
        if (!ReadLine(tty.Get(), &strPassword, &bStopped)) {
            // The prompt's line ends here, as a typed line end would have ended it.
            if (bStopped) (void)!write(tty.Get(), "\n", 1);
            return Fail(pError, bStopped ? "no password: a stop signal came while waiting for it"
                                         : "no password: the terminal input ended");
        }
    }
    if (strPassword.Empty()) return Fail(pError, "the password is empty");
    *pPassword = std::move(strPassword);
    return true;
}

}  // namespace vanto::hostapp
