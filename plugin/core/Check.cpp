#include "core/Check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <vanto/LumoFunction.h>

#include "platform/TextConv.h"

namespace vanto {

void CheckFailed(const char* pszCondition, const char* pszFile, int nLine) {
    // To stderr too: the log may be what is broken.
    std::fprintf(stderr, "VantoLogin: check failed: %s (%s:%d)\n", pszCondition, pszFile, nLine);
    LumoFunction::WriteLogFormat(u"Check failed: %s (%s:%d)", platform::Utf16FromAnsi(pszCondition),
                                 platform::Utf16FromAnsi(pszFile), nLine);
    std::abort();
}

}  // namespace vanto
