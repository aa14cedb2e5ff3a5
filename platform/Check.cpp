/*
 * Prints the failed condition and its place, then aborts without unwinding.
 */
#include "platform/Check.h"

#include <cstdio>
#include <cstdlib>

namespace vanto::platform {

void PlatformCheckFailed(const char* pszCondition, const char* pszFile, int nLine) {
    std::fprintf(stderr, "vanto: platform check failed: %s (%s:%d)\n", pszCondition, pszFile,
                 nLine);
    // abort need not flush streams, and stderr may have been given a buffer.
    std::fflush(stderr);
    std::abort();
}

}  // namespace vanto::platform
