#include "SignalWatch.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace vanto::hostapp {

namespace {
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

CSignalWatch::CSignalWatch(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_thread = std::thread([this] { Watch(); });
}

CSignalWatch::~CSignalWatch() {
    m_bStop.store(true);
    if (m_thread.joinable()) m_thread.join();
}

void CSignalWatch::Watch() {
    const sigset_t set = StopSignals();
    // Woken every 100 ms to see whether it should end: the only cost of not sending itself a
    // signal, which could be mistaken for a user's.
    const timespec slice{0, 100 * 1000 * 1000};
    while (!m_bStop.load()) {
        const int nSignal = sigtimedwait(&set, nullptr, &slice);
        if (nSignal <= 0) continue;
        int nExpected = 0;
        m_nSignal.compare_exchange_strong(nExpected, nSignal);
        try {
            if (m_onSignal) m_onSignal(nSignal);
        } catch (...) {
        }
    }
}

}  // namespace vanto::hostapp
