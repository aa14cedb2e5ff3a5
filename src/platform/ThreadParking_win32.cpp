// The parked threads of the POSIX form are a Linux speed-up only: here a body started
// "reusing" gets a thread of its own, as with Start, and there is nothing parked to end.
#include "Thread.h"

namespace vanto::platform {

bool CThread::StartReusing(std::function<void()> body) { return Start(std::move(body)); }

void CThread::EndParkedThreads() {}

}  // namespace vanto::platform
