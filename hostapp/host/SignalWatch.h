// Ctrl-C (SIGINT), SIGTERM and SIGHUP as a request to stop, not a sudden death: the program
// still logs out, shuts the plug-in down and unloads it.
//
// The constructor blocks these signals in the calling thread, so every thread started after it
// (the plug-in's, the host core's) inherits the block, and a watcher thread takes them with
// a signalfd. Construct it on the main thread before any other thread exists.
// The destructor wakes, ends and joins the watcher at once (through a pipe of its own, so a
// finished program exits without waiting); the signals stay blocked, so one that arrives
// during the last steps of the shutdown is dropped at exit instead of cutting them short.
// On Windows (SignalWatch_win32.cpp) a console control handler takes Ctrl-C and Ctrl-Break as
// SIGINT, and a console close, log-off or shutdown as SIGTERM; no thread of its own is started.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace vanto::hostapp {

class CSignalWatch {
  public:
    // onSignal is called on the watcher thread for every signal taken (the signal number).
    explicit CSignalWatch(std::function<void(int nSignal)> onSignal);
    ~CSignalWatch();
    CSignalWatch(const CSignalWatch&) = delete;
    CSignalWatch& operator=(const CSignalWatch&) = delete;

    // The first signal taken, 0 while none.
    int Signal() const { return m_nSignal.load(); }

    // The first thing a program does: blocks the stop signals in the calling thread (on Windows,
    // puts the console control handler in place), so that one that comes before any watch
    // exists waits as pending (TakePendingSignal) instead of ending the process with nothing
    // said. Threads started afterwards inherit the block. On Windows a signal taken while no
    // watch has yet existed also ends the calling thread's blocking read (the password prompt).
    static void BlockStopSignals();

    // A stop signal that arrived after the watcher ended (it stays blocked, so it waits as
    // pending): takes it and returns its number, 0 when none is pending. Any thread that
    // blocks the stop signals, once every watcher has ended or before the first exists.
    static int TakePendingSignal();

  private:
    friend struct tagConsoleSignals;  // the Windows form's console control handler
    void Watch();
    // Records the signal and calls onSignal (the Windows form's handler thread).
    void Deliver(int nSignal);

    const std::function<void(int)> m_onSignal;
    std::atomic<int> m_nSignal{0};
    std::atomic<bool> m_bStop{false};
    int m_fdSignals = -1;         // signalfd of the stop signals
    int m_arrWake[2] = {-1, -1};  // written by the destructor to end the watcher
    std::thread m_thread;
};

}  // namespace vanto::hostapp
