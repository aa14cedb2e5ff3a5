// XMPP server probing: every candidate at once, the first to answer is chosen.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/DirectoryLists.h"
#include "core/LoginError.h"

namespace vanto {

class CRunCancel;

// Index of the chosen candidate of the latest selection; -1 for none.
extern std::atomic<int32_t> g_nXMPPSrvIndex;

// Chooses a candidate of the "im" list. 0 when one is chosen (g_nXMPPSrvIndex), -1 when none
// is (error 103 recorded in errors) or the run was cancelled through pCancel (nothing
// recorded). The list is copied once, under its own lock, before anything else.
[[nodiscard]] int SelectXMPPSrv(const CDirectoryLists& lists, CLoginErrors& errors,
                                CRunCancel* pCancel);

// A copy of the candidate at nIndex, empty when out of range.
std::u16string GetXMPPSrv(const CDirectoryLists& lists, int nIndex);

// Blocks until every probe thread of every run has ended (Dll_Shutdown).
void WaitForProbeThreads();

}  // namespace vanto
