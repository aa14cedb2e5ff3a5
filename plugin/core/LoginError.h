// Log-in error codes: recording, log texts and the error events to the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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

// The last log-in error (code and message) and whether recording one posts its event at once.
// Any thread: the code and the flag are atomic, the message is behind a mutex of its own.
class CLoginErrors {
  public:
    uint32_t Code() const { return m_nErrorCode.load(); }
    // Sets the code alone (a directory fetch puts 100 back as it begins).
    void SetCode(uint32_t nCode) { m_nErrorCode.store(nCode); }
    std::u16string Message() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strErrorMsg;
    }
    void SetMessage(std::u16string strMsg) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strErrorMsg = std::move(strMsg);
    }
    bool Notifying() const { return m_bNotifyErrors.load() != 0; }
    void SetNotifying(bool bNotify) { m_bNotifyErrors.store(bNotify ? 1 : 0); }

  private:
    std::atomic<uint32_t> m_nErrorCode{kNoError};
    std::atomic<int32_t> m_bNotifyErrors{1};
    mutable std::mutex m_mutex;
    std::u16string m_strErrorMsg;
};

// Records the code (message emptied), writes its log text and, while the recorder notifies
// and there is a host core, posts event 108 (codes 101..150) or 109 (above 150). Any thread.
void SetLoginError(CLoginErrors& errors, uint32_t nCode);

// Posts the error event for the code recorded last (nothing for 100 or less). The worker's.
void NotifyLoginError(const CLoginErrors& errors);

}  // namespace vanto
