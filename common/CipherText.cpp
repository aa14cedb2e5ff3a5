#include "CipherText.h"

#include <string.h>

#include <cstddef>

#include "platform/Secret.h"

namespace vanto::common {
namespace {

using vanto::platform::WipeMemory;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int SextetOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

CBlowfish::CBlowfish(const unsigned char* pKey, std::size_t nKeyLen) {
    if (!pKey || nKeyLen < BLOWFISH_MIN_KEY_SIZE || nKeyLen > BLOWFISH_MAX_KEY_SIZE) return;
    // The result only flags a "weak" key (repeated S-box entries); the schedule is complete
    // either way, and the peer uses the key as it is, so it is used as it is here too.
    (void)blowfish_set_key(&m_ctx, nKeyLen, pKey);
    m_bValid = true;
}

CBlowfish::~CBlowfish() { WipeMemory(&m_ctx, sizeof m_ctx); }

void CBlowfish::EncryptBlock(const uint8_t* pIn, uint8_t* pOut) const {
    blowfish_encrypt(&m_ctx, kBlockSize, pOut, pIn);
}

void CBlowfish::DecryptBlock(const uint8_t* pIn, uint8_t* pOut) const {
    blowfish_decrypt(&m_ctx, kBlockSize, pOut, pIn);
}

std::string Base64UrlEncode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 |
                           uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t nRest = bytes.size() - i;
    if (nRest == 1) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
    } else if (nRest == 2) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

bool Base64UrlDecode(std::string_view text, std::string& bytes) {
    if (text.size() % 4 == 1) return false;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t nAccum = 0;
    int nBits = 0;
    for (const char ch : text) {
        const int nSextet = SextetOf(static_cast<unsigned char>(ch));
        if (nSextet < 0) return false;
        nAccum = (nAccum << 6) | static_cast<uint32_t>(nSextet);
        nBits += 6;
        if (nBits >= 8) {
            nBits -= 8;
            out += static_cast<char>((nAccum >> nBits) & 0xFF);
        }
    }
    // What is left over are padding bits of the last character; an encoder leaves them 0.
    if (nBits > 0 && (nAccum & ((1u << nBits) - 1)) != 0) return false;
    bytes = std::move(out);
    return true;
}

std::string SealText(const CBlowfish& cipher, const uint8_t* pIv, std::string_view strPlain) {
    const std::size_t nPad = kBlockSize - strPlain.size() % kBlockSize;  // 1..8
    std::string data(kBlockSize + strPlain.size() + nPad, '\0');
    auto* p = reinterpret_cast<uint8_t*>(data.data());
    ::memcpy(p, pIv, kBlockSize);
    if (!strPlain.empty()) ::memcpy(p + kBlockSize, strPlain.data(), strPlain.size());
    ::memset(p + kBlockSize + strPlain.size(), static_cast<int>(nPad), nPad);
    for (std::size_t nOff = kBlockSize; nOff < data.size(); nOff += kBlockSize) {
        uint8_t block[kBlockSize];
        for (std::size_t k = 0; k < kBlockSize; ++k)
            block[k] = p[nOff + k] ^ p[nOff - kBlockSize + k];
        cipher.EncryptBlock(block, p + nOff);
        WipeMemory(block, sizeof block);
    }
    return Base64UrlEncode(data);
}

bool OpenText(const CBlowfish& cipher, std::string_view strText, std::string& strPlain) {
    std::string data;
    if (!Base64UrlDecode(strText, data)) return false;
    if (data.size() < 2 * kBlockSize || data.size() % kBlockSize != 0) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    std::string plain(data.size() - kBlockSize, '\0');
    auto* q = reinterpret_cast<uint8_t*>(plain.data());
    for (std::size_t nOff = kBlockSize; nOff < data.size(); nOff += kBlockSize) {
        uint8_t* pOut = q + nOff - kBlockSize;
        cipher.DecryptBlock(p + nOff, pOut);
        for (std::size_t k = 0; k < kBlockSize; ++k) pOut[k] ^= p[nOff - kBlockSize + k];
    }
    const std::size_t nPad = q[plain.size() - 1];
    bool bPadOk = nPad >= 1 && nPad <= kBlockSize;
    for (std::size_t k = 1; bPadOk && k <= nPad; ++k) bPadOk = q[plain.size() - k] == nPad;
    if (!bPadOk) {
        WipeMemory(plain.data(), plain.size());
        return false;
    }
    plain.resize(plain.size() - nPad);
    strPlain = std::move(plain);
    return true;
}

}  // namespace vanto::common
