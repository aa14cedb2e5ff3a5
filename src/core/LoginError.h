// Log-in error codes: recording, log texts and the error events to the host.
#pragma once

#include <cstdint>

class CVantoLogin;

namespace vanto {

inline constexpr uint32_t kNoError = 100;
inline constexpr uint32_t E_NAS_ERROR_DECRYPT_FAILED = 101;
inline constexpr uint32_t E_NAS_ERROR_DATA_INVALID = 102;
inline constexpr uint32_t E_NAS_ERROR_XMPP_SRV_INVALID = 103;
inline constexpr uint32_t E_NAS_ERROR_RETRY_LIMIT = 104;
inline constexpr uint32_t E_NAS_ERROR_STATUS = 105;
inline constexpr uint32_t E_MREG_ERROR_ECRYPT_FAILED = 151;
inline constexpr uint32_t E_MREG_ERROR_DATA_INVALID = 152;
inline constexpr uint32_t E_MREG_ERROR_RETRY_LIMIT = 155;
inline constexpr uint32_t E_MREG_ERROR_CONNECT_FAILED = 156;

// Records the code (m_nErrorCode, m_strErrorMsg emptied), writes its log text and, while
// m_bNotifyErrors is 1 and there is a host core, posts event 108 (codes 101..150) or 109
// (above 150). Any thread.
void SetLoginError(CVantoLogin& login, uint32_t nCode);

// Posts the error event for the code recorded last (nothing for 100 or less). The worker's.
void NotifyLoginError(CVantoLogin& login);

}  // namespace vanto
