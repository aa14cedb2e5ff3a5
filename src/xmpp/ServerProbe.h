// XMPP server probing: every candidate at once, the first to answer is chosen.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class CVantoLogin;

namespace vanto {

class CRunCancel;

// Index of the chosen candidate of the latest selection; -1 for none.
extern std::atomic<int32_t> g_nXMPPSrvIndex;

// Chooses a candidate of login.m_arrImServers. 0 when one is chosen (g_nXMPPSrvIndex), -1 when
// none is (error 103 recorded) or the run was cancelled through pCancel (nothing recorded).
[[nodiscard]] int SelectXMPPSrv(CVantoLogin& login, CRunCancel* pCancel);

// A copy of the candidate at nIndex, empty when out of range.
std::u16string GetXMPPSrv(const CVantoLogin& login, int nIndex);

// Blocks until every probe thread of every run has ended (Dll_Shutdown).
void WaitForProbeThreads();

}  // namespace vanto
