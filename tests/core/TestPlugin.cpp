// A plug-in of a few lines for the loader's tests: Dll_Startup offers "test_dummy", whose
// record carries a mark the test can read, and Dll_Shutdown withdraws it. Built a second
// time without Dll_Shutdown, to be refused.
#include <vanto/IAppCore.h>

namespace {
struct tagDummy {
    int nMark = 0x5EED;
};
tagDummy g_dummy;
IAPP_interface::IAppCore* g_pCore = nullptr;
int g_nCookie = -1;
}  // namespace

extern "C" __attribute__((visibility("default"))) int Dll_Startup(IAPP_interface::IAppCore* pCore) {
    g_pCore = pCore;
    if (pCore) g_nCookie = pCore->RegisterInterface(u"test_dummy", &g_dummy);
    return 0;
}

#ifndef VANTO_TEST_PLUGIN_WITHOUT_SHUTDOWN
extern "C" __attribute__((visibility("default"))) int Dll_Shutdown() {
    if (g_pCore) g_pCore->UnregisterInterface(g_nCookie);
    g_pCore = nullptr;
    return 0;
}
#endif
