// Hand-over of the chosen XMPP server to the host's network module.
#pragma once

class CVantoLogin;

namespace vanto {

// 0 once StartLogin has been called, -1 when the hand-over gave up (silently) before that.
int LoginXMPPSrv(CVantoLogin& login);

}  // namespace vanto
