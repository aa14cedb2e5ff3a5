#include "xmpp/ServerProbe.h"

namespace vanto {
std::atomic<int32_t> g_nXMPPSrvIndex{-1};
int SelectXMPPSrv(CVantoLogin&, CRunCancel*) { return -1; }
std::u16string GetXMPPSrv(const CVantoLogin&, int) { return {}; }
void WaitForProbeThreads() {}
}  // namespace vanto
