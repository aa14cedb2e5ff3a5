// The one way this code base holds a secret (a password, a key, a proxy's credentials): text
// whose every byte is overwritten before its memory is given back, where the compiler can't
// drop the stores as dead (what explicit_bzero does; the Windows C library has none, and
// SecureZeroMemory needs windows.h).
//
// A TSecret owns its characters in a buffer that is wiped on every way it can be let go: when
// the secret is destroyed, cleared or assigned over, and when it grows (the old buffer is wiped
// before it is freed, so no copy is left behind in freed memory). It never uses a small
// inline buffer, so no copy hides inside an object that is moved or copied bytewise. It grows
// geometrically, so a secret read a character at a time costs few copies.
//
// Fixed-size records of the host's interfaces (a char[1024] password field) are wiped with
// WipeMemory, or held by a CWipeOnExit for every way out of a scope.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/UtfCodec.h"

namespace vanto::platform {

inline void WipeMemory(void* pData, std::size_t nBytes) {
#if defined(__GNUC__) || defined(__clang__)
    // A plain memset, then a barrier that tells the compiler the bytes are read afterwards, so
    // the stores can't be dropped as dead (explicit_bzero's own way). A volatile store per
    // byte took a microsecond for each of the log-in's proxy records.
    if (nBytes == 0) return;  // pData may then be null, which memset must not get
    std::memset(pData, 0, nBytes);
    __asm__ __volatile__("" : : "r"(pData) : "memory");
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(pData);
    while (nBytes-- > 0) *p++ = 0;
#endif
}

// Wipes [p, p + n) when the scope ends, on every way out.
class CWipeOnExit {
  public:
    CWipeOnExit(void* p, std::size_t n) : m_p(p), m_n(n) {}
    template <typename T, std::size_t N>
    explicit CWipeOnExit(T (&arr)[N]) : m_p(arr), m_n(sizeof arr) {}
    ~CWipeOnExit() { WipeMemory(m_p, m_n); }
    CWipeOnExit(const CWipeOnExit&) = delete;
    CWipeOnExit& operator=(const CWipeOnExit&) = delete;

  private:
    void* m_p;
    std::size_t m_n;
};

// Where a secret's buffers come from. The contract test puts one of its own in, to look at
// every buffer as it is given back.
struct tagSecretHeap {
    template <typename CharT>
    static CharT* Allocate(std::size_t n) {
        return new CharT[n]();
    }
    template <typename CharT>
    static void Free(CharT* p, std::size_t /*n*/) {
        delete[] p;
    }
};

template <typename CharT, typename Heap = tagSecretHeap>
class TSecret {
  public:
    TSecret() = default;
    explicit TSecret(std::basic_string_view<CharT> str) { Assign(str); }
    TSecret(const CharT* p, std::size_t n) { Assign({p, n}); }
    TSecret(const TSecret& other) { Assign(other.View()); }
    TSecret(TSecret&& other) noexcept
        : m_p(std::exchange(other.m_p, nullptr)),
          m_nSize(std::exchange(other.m_nSize, 0)),
          m_nCapacity(std::exchange(other.m_nCapacity, 0)) {}
    TSecret& operator=(const TSecret& other) {
        if (this != &other) Assign(other.View());
        return *this;
    }
    TSecret& operator=(TSecret&& other) noexcept {
        if (this != &other) {
            Release();
            m_p = std::exchange(other.m_p, nullptr);
            m_nSize = std::exchange(other.m_nSize, 0);
            m_nCapacity = std::exchange(other.m_nCapacity, 0);
        }
        return *this;
    }
    ~TSecret() { Release(); }

    // str may be a part of this secret itself.
    void Assign(std::basic_string_view<CharT> str) {
        if (m_p && str.data() >= m_p && str.data() <= m_p + m_nSize) {
            std::memmove(m_p, str.data(), str.size() * sizeof(CharT));
            WipeMemory(m_p + str.size(), (m_nCapacity + 1 - str.size()) * sizeof(CharT));
            m_nSize = str.size();
            return;
        }
        Clear();
        Append(str);
    }
    // str may be a part of this secret itself.
    void Append(std::basic_string_view<CharT> str) {
        const std::size_t nSize = m_nSize + str.size();
        CharT* pOld = nullptr;
        std::size_t nOldCapacity = 0;
        if (!m_p || nSize > m_nCapacity) {
            // The old buffer is given back only once str, which may lie in it, is copied.
            const std::size_t nCapacity = GrownCapacity(nSize);
            CharT* pNew = Heap::template Allocate<CharT>(nCapacity + 1);
            if (m_nSize > 0) std::memcpy(pNew, m_p, m_nSize * sizeof(CharT));
            pOld = std::exchange(m_p, pNew);
            nOldCapacity = std::exchange(m_nCapacity, nCapacity);
        }
        if (!str.empty()) std::memmove(m_p + m_nSize, str.data(), str.size() * sizeof(CharT));
        m_nSize = nSize;
        m_p[m_nSize] = CharT();
        if (pOld) Free(pOld, nOldCapacity);
    }
    void PushBack(CharT c) { Append({&c, 1}); }
    TSecret& operator+=(CharT c) {
        PushBack(c);
        return *this;
    }
    // Drops the last character (a line editor's backspace); it is wiped.
    void PopBack() {
        if (m_nSize == 0) return;
        m_p[--m_nSize] = CharT();
    }
    // Wipes the characters; the buffer is kept for reuse.
    void Clear() {
        if (m_p) WipeMemory(m_p, (m_nCapacity + 1) * sizeof(CharT));
        m_nSize = 0;
    }
    // Room for nCapacity characters without another buffer.
    void Reserve(std::size_t nCapacity) {
        if (m_p && nCapacity <= m_nCapacity) return;
        const std::size_t nSize = m_nSize;
        CharT* pNew = Heap::template Allocate<CharT>(nCapacity + 1);
        if (nSize > 0) std::memcpy(pNew, m_p, nSize * sizeof(CharT));
        Release();  // wipes and frees the old buffer
        m_p = pNew;
        m_nCapacity = nCapacity;
        m_nSize = nSize;
    }

    // NUL-terminated; valid until the secret changes.
    const CharT* CStr() const { return m_p ? m_p : &kEmpty; }
    std::basic_string_view<CharT> View() const { return {CStr(), m_nSize}; }
    std::size_t Size() const { return m_nSize; }
    std::size_t Capacity() const { return m_nCapacity; }
    bool Empty() const { return m_nSize == 0; }

    friend bool operator==(const TSecret& a, const TSecret& b) { return a.View() == b.View(); }

  private:
    std::size_t GrownCapacity(std::size_t nNeeded) const {
        const std::size_t nDouble = 2 * m_nCapacity;
        return nNeeded > nDouble ? (nNeeded < 15 ? 15 : nNeeded) : nDouble;
    }
    // Wipes a buffer of nCapacity characters (and its terminator), then gives it back.
    static void Free(CharT* p, std::size_t nCapacity) {
        WipeMemory(p, (nCapacity + 1) * sizeof(CharT));
        Heap::template Free<CharT>(p, nCapacity + 1);
    }
    void Release() {
        if (m_p) Free(m_p, m_nCapacity);
        m_p = nullptr;
        m_nSize = 0;
        m_nCapacity = 0;
    }

    static constexpr CharT kEmpty = CharT();
    CharT* m_p = nullptr;
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0;
};

using CSecret = TSecret<char>;
using CSecret16 = TSecret<char16_t>;

// The secret re-encoded (UTF-8 and UTF-16), with no copy outside a secret on the way. A
// malformed sequence or an unpaired surrogate becomes U+FFFD, as in TextConv.h.
inline CSecret16 Utf16SecretFromUtf8(std::string_view str) {
    CSecret16 out;
    out.Reserve(str.size());
    for (std::size_t i = 0; i < str.size();) {
        const char32_t c = utf::NextUtf8(str, i);
        utf::AppendUtf16(out, c == utf::kInvalid ? U'\uFFFD' : c);
    }
    return out;
}
inline CSecret Utf8SecretFromUtf16(std::u16string_view str) {
    CSecret out;
    out.Reserve(str.size());
    for (std::size_t i = 0; i < str.size();) {
        const char32_t c = utf::NextUtf16(str, i);
        utf::AppendUtf8(out, c == utf::kInvalid ? U'\uFFFD' : c);
    }
    return out;
}

}  // namespace vanto::platform
