// The service's cipher text form, without the library's key handling and randomness:
// Blowfish (the published cipher, nettle's) in CBC mode, PKCS#5 padding, and base64url
// (RFC 4648 section 5, no "=") of IV || blocks. Pure functions, safe from any thread.
#pragma once

#include <nettle/blowfish.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vanto::common {

inline constexpr std::size_t kBlockSize = 8;
inline constexpr std::size_t kServiceKeySize = 16;

// One Blowfish key schedule; wiped when destroyed. Keys of 8 to 56 bytes.
class CBlowfish {
  public:
    CBlowfish(const unsigned char* pKey, std::size_t nKeyLen);
    ~CBlowfish();
    CBlowfish(const CBlowfish&) = delete;
    CBlowfish& operator=(const CBlowfish&) = delete;

    // false when the key length is outside 8..56; no block may be ciphered then.
    bool IsValid() const { return m_bValid; }
    void EncryptBlock(const uint8_t* pIn, uint8_t* pOut) const;
    void DecryptBlock(const uint8_t* pIn, uint8_t* pOut) const;

  private:
    blowfish_ctx m_ctx{};
    bool m_bValid = false;
};

std::string Base64UrlEncode(std::string_view bytes);

// Strict: false for a character outside the alphabet, "=", a length of 1 mod 4, or unused
// trailing bits that are not zero (a text no encoder makes).
bool Base64UrlDecode(std::string_view text, std::string& bytes);

// The cipher text of strPlain under cipher with the given 8-byte IV.
std::string SealText(const CBlowfish& cipher, const uint8_t* pIv, std::string_view strPlain);

// The plain bytes (all of them, NUL bytes included) of a cipher text; false for anything
// malformed: not base64url, not an IV plus whole blocks (at least one), or bad padding.
bool OpenText(const CBlowfish& cipher, std::string_view strText, std::string& strPlain);

}  // namespace vanto::common
