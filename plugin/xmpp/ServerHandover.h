// Hand-over of the chosen XMPP server to the host's network module.
#pragma once

#include "core/DirectoryLists.h"
#include "core/LoginTexts.h"

namespace vanto {

class CRunCancel;

// Hands the candidate at nIndex (what SelectXMPPSrv returned), the P2P list and the account to
// the network module. 0 once StartLogin has been called, -1 when the hand-over gave up
// before, an index out of range included, or when the log-in of pRun (null: none) was
// stopped by then (each call into the module is made only while it runs): never with an error
// code or an event, and with a log line only for a module whose GetState is not 0 after Reset.
int LoginXMPPSrv(const CDirectoryLists& lists, const CLoginTexts& texts, int nIndex,
                 const CRunCancel* pRun = nullptr);

}  // namespace vanto
