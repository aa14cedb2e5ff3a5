// Overwriting a secret where the compiler can't drop the stores as dead (what explicit_bzero
// does; the Windows C library has no explicit_bzero, SecureZeroMemory needs windows.h).
#pragma once

#include <cstddef>

namespace vanto::platform {

inline void WipeMemory(void* pData, std::size_t nBytes) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(pData);
    while (nBytes-- > 0) *p++ = 0;
}

}  // namespace vanto::platform
