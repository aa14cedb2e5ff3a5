#include "CipherText.h"

#include <string.h>

#include <array>
#include <cstddef>

#include "platform/Secret.h"

namespace vanto::common {
namespace {

using vanto::platform::WipeMemory;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The sextet of each byte, -1 for a byte outside the alphabet.
constexpr auto kSextets = [] {
    std::array<signed char, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return table;
}();

int SextetOf(unsigned char c) { return kSextets[c]; }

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
    // Written in place into a buffer of the exact size, four characters to three bytes at a
    // time: appending byte by byte was most of deciphering an answer.
    std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
    auto* pOut = reinterpret_cast<unsigned char*>(out.data());
    const auto* pIn = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t nWhole = text.size() / 4 * 4;
    for (std::size_t i = 0; i < nWhole; i += 4) {
        const int a = SextetOf(pIn[i]), b = SextetOf(pIn[i + 1]), c = SextetOf(pIn[i + 2]),
                  d = SextetOf(pIn[i + 3]);
        if ((a | b | c | d) < 0) return false;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        *pOut++ = static_cast<unsigned char>(v >> 16);
        *pOut++ = static_cast<unsigned char>(v >> 8);
        *pOut++ = static_cast<unsigned char>(v);
    }
    const std::size_t nRest = text.size() - nWhole;  // 0, 2 or 3
    if (nRest > 0) {
        const int a = SextetOf(pIn[nWhole]), b = SextetOf(pIn[nWhole + 1]),
                  c = nRest == 3 ? SextetOf(pIn[nWhole + 2]) : 0;
        if ((a | b | c) < 0) return false;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
        // What is left over are padding bits of the last character; an encoder leaves them 0.
        if ((v & (nRest == 2 ? 0xFFFFu : 0xFFu)) != 0) return false;
        *pOut++ = static_cast<unsigned char>(v >> 16);
        if (nRest == 3) *pOut++ = static_cast<unsigned char>(v >> 8);
    }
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
