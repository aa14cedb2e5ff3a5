/*
 * Loads libraries through the Windows loader, converting the UTF-8 path to UTF-16 on the way in
 * and the system's error text to UTF-8 on the way out.
 */
#include <windows.h>

#include "DynamicLibrary.h"
#include "platform/TextConv.h"

namespace vanto::host {
namespace {

std::string SystemMessage(DWORD dwError) {
    wchar_t* psz = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in psz, hence the cast,
    // and LocalFree has to release it. IGNORE_INSERTS leaves marks such as %1 alone, as no
    // arguments are passed for them.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, dwError, 0, reinterpret_cast<LPWSTR>(&psz), 0, nullptr);
    // When no text is found, n is 0 and the result is just "error" and the number.
    std::u16string strText(reinterpret_cast<const char16_t*>(psz ? psz : L""), n);
    ::LocalFree(psz);
    // System messages end in a full stop and a line break, which would spoil a sentence built
    // around them.
    while (!strText.empty() && (strText.back() == u'\r' || strText.back() == u'\n' ||
                                strText.back() == u' ' || strText.back() == u'.'))
        strText.pop_back();
    return "error " + std::to_string(dwError) +
           (strText.empty() ? std::string() : ": " + platform::Utf8FromUtf16(strText));
}

}  // namespace

void* OpenLibrary(const std::string& strPath, std::string& strError) {
    const std::u16string strWide = platform::Utf16FromUtf8(strPath);
    // With an absolute path, the DLLs that the plug-in needs are looked for beside it first.
    const HMODULE hLibrary = ::LoadLibraryExW(reinterpret_cast<LPCWSTR>(strWide.c_str()), nullptr,
                                              LOAD_WITH_ALTERED_SEARCH_PATH);
    // The error code is read before any other system call can replace it.
    if (!hLibrary) strError = SystemMessage(::GetLastError());
    return reinterpret_cast<void*>(hLibrary);
}

void* LibrarySymbol(void* hLibrary, const char* pszName) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(hLibrary), pszName));
}

void CloseLibrary(void* hLibrary) { ::FreeLibrary(static_cast<HMODULE>(hLibrary)); }

}  // namespace vanto::host
