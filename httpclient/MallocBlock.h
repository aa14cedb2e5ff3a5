// A growing malloc'd block for the HTTP client's answers, handed to callers that free it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vanto::httpclient {

// A growing malloc'd block that always keeps one spare byte for a terminating NUL, so it can
// be handed to a caller that frees it with free().
class CMallocBlock {
  public:
    CMallocBlock() = default;
    ~CMallocBlock() { std::free(m_pData); }
    CMallocBlock(const CMallocBlock&) = delete;
    CMallocBlock& operator=(const CMallocBlock&) = delete;
    CMallocBlock& operator=(CMallocBlock&& other) noexcept {
        if (this != &other) {
            std::free(m_pData);
            m_pData = std::exchange(other.m_pData, nullptr);
            m_nSize = std::exchange(other.m_nSize, 0);
            m_nCapacity = std::exchange(other.m_nCapacity, 0);
        }
        return *this;
    }

    // False when memory runs out; the block then keeps what it had.
    bool Append(const char* pData, size_t nSize) {
        if (nSize == 0) return true;
        if (m_nSize + nSize + 1 > m_nCapacity) {
            size_t nWanted = std::max<size_t>(m_nCapacity * 2, 4096);
            nWanted = std::max(nWanted, m_nSize + nSize + 1);
            char* pNew = static_cast<char*>(std::realloc(m_pData, nWanted));
            if (!pNew) return false;
            m_pData = pNew;
            m_nCapacity = nWanted;
        }
        std::memcpy(m_pData + m_nSize, pData, nSize);
        m_nSize += nSize;
        m_pData[m_nSize] = '\0';
        return true;
    }

    size_t Size() const { return m_nSize; }

    // Gives the block away (NUL-terminated, at least Size() + 1 bytes) and empties this one;
    // null when empty.
    char* Release() {
        char* pData = m_pData;
        m_pData = nullptr;
        m_nSize = 0;
        m_nCapacity = 0;
        return pData;
    }

    void Clear() {
        std::free(m_pData);
        m_pData = nullptr;
        m_nSize = 0;
        m_nCapacity = 0;
    }

  private:
    char* m_pData = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

}  // namespace vanto::httpclient
