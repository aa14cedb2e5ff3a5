// A check of what the platform layer's own callers promise (a thread closed from elsewhere, a
// thread replaced only once closed) or of a system call that can't fail on a sound handle
// (closing one, signalling an event): on in every build, whatever NDEBUG says. A failed check
// is a fault of the program, never of its input: it is written to standard error with its
// place, then the process ends at once, before a broken promise (a thread never joined, a
// waiter never released) can do more harm. The layer includes nothing above it, so it has
// this check of its own beside the plug-in's.
#pragma once

namespace vanto::platform {

[[noreturn]] void PlatformCheckFailed(const char* pszCondition, const char* pszFile, int nLine);

}  // namespace vanto::platform

#define VANTO_PLATFORM_CHECK(condition) \
    ((condition) ? static_cast<void>(0) \
                 : ::vanto::platform::PlatformCheckFailed(#condition, __FILE__, __LINE__))
