// The log-in worker: one log-in's fixed sequence of steps on a thread of its own.
#pragma once

#include <memory>

class CVantoLogin;

namespace vanto {

class CRunCancel;

// The worker thread's body. pRun is the run's cancel, shared with the stopper.
void LoginThreadProc(CVantoLogin& login, std::shared_ptr<CRunCancel> pRun);

// The login object whose worker runs on the calling thread (null on any other thread), and
// that worker's run cancel. A stop requested on the worker's own thread (a host that
// delivers events synchronously) uses them instead of waiting for itself.
CVantoLogin* WorkerOwnerOfThisThread();
CRunCancel* WorkerRunCancelOfThisThread();

}  // namespace vanto
