// The Windows form: Ctrl-C and Ctrl-Break come to a console control handler, which the
// system calls on a thread of its own; it hands them on as SIGINT. Closing the console,
// logging off and shutting down come as SIGTERM. The handler answers TRUE, so the process is
// not ended by the system's default handler: the run logs out and exits with 128 + 2. Once
// installed the handler stays, so that a signal after the last watch has ended waits as
// pending (TakePendingSignal), as a blocked signal does on POSIX, instead of ending the
// process in the middle of its shutdown.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "SignalWatch.h"

namespace vanto::hostapp {
namespace {

std::mutex g_watchMutex;
CSignalWatch* g_pWatch = nullptr;  // guarded by g_watchMutex
bool g_bInstalled = false;         // guarded by g_watchMutex
std::atomic<int> g_nPending{0};    // the first signal while no watch was there
// The thread that blocked the signals, while no watch has existed yet: a signal then ends its
// blocking read (the password prompt), which nothing else would. Guarded by g_watchMutex.
HANDLE g_hEarlyThread = nullptr;

}  // namespace

// The handler's way in; a friend in effect, through the one watch there is.
struct tagConsoleSignals {
    static BOOL WINAPI Handler(DWORD dwCtrlType) {
        const int nSignal =
            dwCtrlType == CTRL_C_EVENT || dwCtrlType == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
        // Held while the callback runs, so the watch is not destroyed under it.
        std::lock_guard<std::mutex> lock(g_watchMutex);
        if (!g_pWatch) {
            int nExpected = 0;
            g_nPending.compare_exchange_strong(nExpected, nSignal);
            if (g_hEarlyThread) ::CancelSynchronousIo(g_hEarlyThread);
            return TRUE;
        }
        g_pWatch->Deliver(nSignal);
        return TRUE;
    }
};

namespace {
// Installs the handler once. g_watchMutex held.
void InstallHandler() {
    if (!g_bInstalled) g_bInstalled = ::SetConsoleCtrlHandler(&tagConsoleSignals::Handler, TRUE);
}
}  // namespace

void CSignalWatch::BlockStopSignals() {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    InstallHandler();
    if (!g_hEarlyThread && !g_pWatch) {
        HANDLE hThread = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                              &hThread, 0, FALSE, DUPLICATE_SAME_ACCESS))
            g_hEarlyThread = hThread;
    }
}

CSignalWatch::CSignalWatch(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_pWatch = this;
    // From here on the run's own stop ends what waits; no read is cut short any more.
    if (g_hEarlyThread) {
        ::CloseHandle(g_hEarlyThread);
        g_hEarlyThread = nullptr;
    }
    InstallHandler();
}

CSignalWatch::~CSignalWatch() {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_pWatch = nullptr;
}

int CSignalWatch::TakePendingSignal() { return g_nPending.exchange(0); }

void CSignalWatch::Deliver(int nSignal) {
    int nExpected = 0;
    m_nSignal.compare_exchange_strong(nExpected, nSignal);
    try {
        if (m_onSignal) m_onSignal(nSignal);
    } catch (...) {
    }
}

void CSignalWatch::Watch() {}

}  // namespace vanto::hostapp
