// The Windows form: Ctrl-C and Ctrl-Break come to a console control handler, which the
// system calls on a thread of its own; it hands them on as SIGINT. Closing the console,
// logging off and shutting down come as SIGTERM. The handler answers TRUE, so the process is
// not ended by the system's default handler: the run logs out and exits with 128 + 2.
#include <windows.h>

#include <csignal>
#include <mutex>

#include "SignalWatch.h"

namespace vanto::hostapp {
namespace {

std::mutex g_watchMutex;
CSignalWatch* g_pWatch = nullptr;  // guarded by g_watchMutex

}  // namespace

// The handler's way in; a friend in effect, through the one watch there is.
struct tagConsoleSignals {
    static BOOL WINAPI Handler(DWORD dwCtrlType) {
        const int nSignal =
            dwCtrlType == CTRL_C_EVENT || dwCtrlType == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
        // Held while the callback runs, so the watch is not destroyed under it.
        std::lock_guard<std::mutex> lock(g_watchMutex);
        if (!g_pWatch) return FALSE;  // no watch: the system's default (the process ends)
        g_pWatch->Deliver(nSignal);
        return TRUE;
    }
};

CSignalWatch::CSignalWatch(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    {
        std::lock_guard<std::mutex> lock(g_watchMutex);
        g_pWatch = this;
    }
    ::SetConsoleCtrlHandler(&tagConsoleSignals::Handler, TRUE);
}

CSignalWatch::~CSignalWatch() {
    ::SetConsoleCtrlHandler(&tagConsoleSignals::Handler, FALSE);
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_pWatch = nullptr;
}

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
