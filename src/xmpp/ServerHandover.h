// Hand-over of the chosen XMPP server to the host's network module.
#pragma once

#include "core/DirectoryLists.h"
#include "core/LoginTexts.h"

namespace vanto {

// Hands the candidate at nIndex (what SelectXMPPSrv returned), the P2P list and the account to
// the network module. 0 once StartLogin has been called, -1 when the hand-over gave up
// before, an index out of range included: never with an error code or an event, and with a
// log line only for a module whose GetState is not 0 after Reset.
int LoginXMPPSrv(const CDirectoryLists& lists, const CLoginTexts& texts, int nIndex);

}  // namespace vanto
