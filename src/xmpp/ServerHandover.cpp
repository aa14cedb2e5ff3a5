#include "xmpp/ServerHandover.h"

namespace vanto {
int LoginXMPPSrv(CVantoLogin&) { return -1; }
}  // namespace vanto
