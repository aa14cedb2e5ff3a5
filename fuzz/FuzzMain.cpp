// One libFuzzer target: the entry named by VANTO_FUZZ_ENTRY (see FuzzEntries.h). A broken
// property is reported and aborts, which libFuzzer records as a crash with its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzEntries.h"

namespace {
const vanto::fuzz::tagFuzzEntry* g_pEntry = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    g_pEntry = vanto::fuzz::FindFuzzEntry(VANTO_FUZZ_ENTRY);
    if (!g_pEntry) {
        std::fprintf(stderr, "fuzz: no entry named %s\n", VANTO_FUZZ_ENTRY);
        std::abort();
    }
    if (!vanto::fuzz::SetUpFuzzEnvironment()) {
        std::fprintf(stderr, "fuzz: cannot write the settings file\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string strFault =
        g_pEntry->pfnRun(std::string_view(reinterpret_cast<const char*>(pData), nSize));
    if (!strFault.empty()) {
        std::fprintf(stderr, "fuzz_%s: %s\n", g_pEntry->pszName, strFault.c_str());
        std::abort();
    }
    return 0;
}
