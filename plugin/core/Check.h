// A check of what the code's own design promises (a state machine's transition, an owner
// that ends what it started): on in every build, whatever NDEBUG says. A failed check is a
// fault of the plug-in, never of its input: it is logged with its place, then the process is
// ended at once, before the broken state can reach the host or a later log-in.
#pragma once

namespace vanto {

[[noreturn]] void CheckFailed(const char* pszCondition, const char* pszFile, int nLine);

}  // namespace vanto

#define VANTO_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::vanto::CheckFailed(#condition, __FILE__, __LINE__))
