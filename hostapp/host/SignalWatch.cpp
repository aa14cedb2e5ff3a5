#include "SignalWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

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

void CSignalWatch::BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CSignalWatch::CSignalWatch(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    BlockStopSignals();
    const sigset_t set = StopSignals();
    m_fdSignals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (pipe2(m_arrWake, O_CLOEXEC | O_NONBLOCK) != 0) m_arrWake[0] = m_arrWake[1] = -1;
    m_thread = std::thread([this] { Watch(); });
}

CSignalWatch::~CSignalWatch() {
    // Set before the pipe is written, so the woken watcher finds it true and leaves.
    m_bStop.store(true);
    if (m_arrWake[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] const ssize_t n = write(m_arrWake[1], &c, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_fdSignals, m_arrWake[0], m_arrWake[1]}) {
        if (fd >= 0) close(fd);
    }
}

int CSignalWatch::TakePendingSignal() {
    const sigset_t set = StopSignals();
    const timespec now{0, 0};
    // A zero timeout makes this a look without waiting.
    const int nSignal = sigtimedwait(&set, nullptr, &now);
    return nSignal > 0 ? nSignal : 0;
}

void CSignalWatch::Watch() {
    const sigset_t set = StopSignals();
    // Without a wake pipe (no descriptors left) the watcher looks at the stop flag every
    // 100 ms instead of being woken.
    const int nSliceMs = m_arrWake[0] >= 0 ? -1 : 100;
    while (!m_bStop.load()) {
        int nSignal = 0;
        if (m_fdSignals >= 0) {
            pollfd fds[2] = {{m_fdSignals, POLLIN, 0}, {m_arrWake[0], POLLIN, 0}};
            const int nReady = poll(fds, m_arrWake[0] >= 0 ? 2 : 1, nSliceMs);
            // A wake-up carries no signal, so it ends here and the loop condition decides.
            if (nReady <= 0 || !(fds[0].revents & POLLIN)) continue;
            signalfd_siginfo info{};
            if (read(m_fdSignals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                continue;
            nSignal = static_cast<int>(info.ssi_signo);
        } else {
            const timespec slice{0, 100 * 1000 * 1000};
            nSignal = sigtimedwait(&set, nullptr, &slice);
            if (nSignal <= 0) continue;
        }
        int nExpected = 0;
        // Only the first signal is stored: after SIGINT then SIGTERM, Signal() still gives SIGINT,
        // though the callback gets both.
        m_nSignal.compare_exchange_strong(nExpected, nSignal);
        // An exception leaving the thread's function would end the process.
        try {
            if (m_onSignal) m_onSignal(nSignal);
        } catch (...) {
        }
    }
}

}  // namespace vanto::hostapp
