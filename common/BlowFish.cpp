// The exported cipher calls: key checks, a fresh IV per message, and the one log line for a
// missing key. The cipher text form itself is CipherText's.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <vanto/LumoFunction.h>

#include "CipherText.h"
#include "Log.h"
#include "System.h"
#include "platform/Secret.h"

namespace {

using vanto::common::kBlockSize;
using vanto::common::kServiceKeySize;

// Every call with a bad key fails; saying so once is enough to tell the operator, and a busy
// plug-in would otherwise fill the log with the same line.
std::atomic<bool> g_bKeyFaultLogged{false};

bool KeyUsable(const unsigned char* pKey, int nKeyLen) {
    if (pKey && nKeyLen == static_cast<int>(kServiceKeySize)) return true;
    if (!g_bKeyFaultLogged.exchange(true))
        vanto::common::EmitLogLine(u"service key missing or not 16 characters");
    return false;
}

// Never a predictable IV instead of a random one.
bool RandomIv(uint8_t* pIv) { return vanto::common::sys::RandomBytes(pIv, kBlockSize); }

// Setting up a Blowfish key schedule takes some 60 microseconds (521 block encryptions), more
// than ciphering a whole service message, and every call of a process uses the same service
// key. So the schedule of the last key is kept and shared: a schedule is never changed once
// made, and nettle ciphers with a const one, so threads may use it at the same time.
class CScheduleCache {
  public:
    std::shared_ptr<const vanto::common::CBlowfish> For(const unsigned char* pKey) {
        const std::string_view key(reinterpret_cast<const char*>(pKey), kServiceKeySize);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_pCipher || m_key.View() != key) {
            m_pCipher = std::make_shared<const vanto::common::CBlowfish>(pKey, kServiceKeySize);
            m_key.Assign(key);
        }
        return m_pCipher;
    }

  private:
    std::mutex m_mutex;
    vanto::platform::CSecret m_key;  // the key of m_pCipher
    std::shared_ptr<const vanto::common::CBlowfish> m_pCipher;
};

std::shared_ptr<const vanto::common::CBlowfish> CipherFor(const unsigned char* pKey) {
    static CScheduleCache* pCache = new CScheduleCache;  // outlives every static destructor
    return pCache->For(pKey);
}

}  // namespace

namespace LumoFunction {

int BlowFishEncode(std::string& strOut, const unsigned char* pInput, int nInputLen,
                   const unsigned char* pKey, int nKeyLen) {
    try {
        strOut.clear();
        if (!KeyUsable(pKey, nKeyLen)) return 0;
        if (nInputLen < 0 || (!pInput && nInputLen > 0)) return 0;
        uint8_t iv[kBlockSize];
        if (!RandomIv(iv)) return 0;
        const auto pCipher = CipherFor(pKey);
        const std::string_view plain(reinterpret_cast<const char*>(pInput),
                                     pInput ? static_cast<std::size_t>(nInputLen) : 0);
        strOut = vanto::common::SealText(*pCipher, iv, plain);
        return 1;
    } catch (...) {
        strOut.clear();
        return 0;
    }
}

int BlowFishDecode(std::string& strOut, const char* pInput, int nInputLen,
                   const unsigned char* pKey, int nKeyLen) {
    try {
        strOut.clear();
        if (!KeyUsable(pKey, nKeyLen)) return 0;
        if (!pInput || nInputLen <= 0) return 0;
        const auto pCipher = CipherFor(pKey);
        std::string strPlain;
        if (!vanto::common::OpenText(
                *pCipher, std::string_view(pInput, static_cast<std::size_t>(nInputLen)), strPlain))
            return 0;
        const std::size_t nNul = strPlain.find('\0');
        if (nNul != std::string::npos) strPlain.resize(nNul);
        strOut = std::move(strPlain);
        return 1;
    } catch (...) {
        strOut.clear();
        return 0;
    }
}

}  // namespace LumoFunction
