// The plug-in's threads that were let go while inside a host call (a log-in worker whose stop
// gave up waiting, a probe thread whose selection did), kept until Dll_Shutdown joins them:
// the code can't be unloaded under a running thread, and nothing else ever waits for them.
//
// Threads: any; the list guards itself.
#pragma once

#include "platform/Thread.h"

namespace vanto {

enum class ELetGoKind { kLoginWorker, kProbe };

// Keeps thread (its gate closed already) until WaitForLetGoThreads; joins on the way those
// kept earlier that have ended since, so the list holds only live ones.
void KeepLetGoThread(platform::CThread thread, ELetGoKind eKind);

// Waits, without a bound, for every kept thread to end, and joins it; logs first, for each
// kind, how many it waits for ("Dll_Shutdown waits for %d login worker(s) still inside a host
// call to return."). For Dll_Shutdown alone.
void WaitForLetGoThreads();

}  // namespace vanto
