// The Win32 form: paths are UTF-8 text, opened as UTF-16 through the wide calls, so a path
// outside the ANSI code page (a user name in another script) still names its file.
#include <windows.h>

#include <random>
#include <string>

#include "File.h"
#include "TextConv.h"

namespace vanto::platform {
namespace {

constexpr int kRenameRetries = 10;
constexpr DWORD kRenameRetryMs = 10;

std::wstring WidePath(const std::string& strPath) {
    const std::u16string strWide = Utf16FromUtf8(strPath);
    return std::wstring(strWide.begin(), strWide.end());
}

// A handle owned by one scope.
class CHandle {
  public:
    explicit CHandle(HANDLE h) : m_h(h) {}
    ~CHandle() { Close(); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE Get() const { return m_h; }
    bool IsValid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    void Reset(HANDLE h) {
        Close();
        m_h = h;
    }
    // false when closing failed (the last writes may not have reached the file).
    bool Close() {
        if (!IsValid()) return true;
        const bool bOk = ::CloseHandle(m_h) != 0;
        m_h = INVALID_HANDLE_VALUE;
        return bOk;
    }

  private:
    HANDLE m_h;
};

bool WriteAll(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        const DWORD dwChunk =
            data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD dwWritten = 0;
        if (!::WriteFile(h, data.data(), dwChunk, &dwWritten, nullptr) || dwWritten == 0)
            return false;
        data.remove_prefix(dwWritten);
    }
    return true;
}

bool IsDirectory(const std::wstring& strPath) {
    const DWORD dwAttributes = ::GetFileAttributesW(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES &&
           (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

EReadResult ReadWholeFile(const std::string& strPath, std::size_t nMaxBytes, std::string& strOut) {
    // A directory can't be opened as a file: said as what it is, not as a failure to read.
    if (IsDirectory(WidePath(strPath))) return EReadResult::kNotAFile;
    // Shared for writing and deleting: a replacement may rename over the file while it is read.
    CHandle file(::CreateFileW(WidePath(strPath).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
        const DWORD dwError = ::GetLastError();
        return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND
                   ? EReadResult::kMissing
                   : EReadResult::kError;
    }
    // A pipe or a device put where a file is expected is no file.
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK) return EReadResult::kNotAFile;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0) return EReadResult::kError;
    if (static_cast<unsigned long long>(size.QuadPart) > nMaxBytes) return EReadResult::kTooLarge;
    std::string data;
    data.reserve(static_cast<std::size_t>(size.QuadPart));
    // The file may grow while it is read: the cap holds for what is read, not what the size said.
    char buf[65536];
    for (;;) {
        DWORD dwRead = 0;
        if (!::ReadFile(file.Get(), buf, sizeof buf, &dwRead, nullptr)) return EReadResult::kError;
        if (dwRead == 0) break;
        if (data.size() + dwRead > nMaxBytes) return EReadResult::kTooLarge;
        data.append(buf, dwRead);
    }
    strOut = std::move(data);
    return EReadResult::kOk;
}

bool ReplaceFileAtomically(const std::string& strPath, std::string_view strData) {
    return ReplaceFileAtomically(strPath, strData, EReplaceDurability::kFlushed);
}

bool ReplaceFileAtomically(const std::string& strPath, std::string_view strData,
                           EReplaceDurability durability) {
    const bool bFlush = durability == EReplaceDurability::kFlushed;
    const std::wstring strTarget = WidePath(strPath);
    // Only a file is replaced: a directory of that name stays as it is.
    if (IsDirectory(strTarget)) return false;
    std::random_device rd;
    std::wstring strTemp;
    CHandle file(INVALID_HANDLE_VALUE);
    for (int nTry = 0; nTry < 8 && !file.IsValid(); ++nTry) {
        strTemp = WidePath(strPath + ".tmp" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(rd()));
        file.Reset(::CreateFileW(strTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.IsValid() && ::GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (!file.IsValid()) return false;
    if (!WriteAll(file.Get(), strData) || (bFlush && !::FlushFileBuffers(file.Get()))) {
        file.Close();
        ::DeleteFileW(strTemp.c_str());
        return false;
    }
    if (!file.Close()) {
        ::DeleteFileW(strTemp.c_str());
        return false;
    }
    // One rename over the old file: readers see the old content or the new one. Write-through
    // makes the rename itself durable before it returns.
    // A file that someone holds open can't be renamed over, however it was shared: readers
    // hold the file only briefly, so the rename is tried a few more times, for 100 ms at most.
    const DWORD dwFlags = MOVEFILE_REPLACE_EXISTING | (bFlush ? MOVEFILE_WRITE_THROUGH : 0);
    for (int nTry = 0;; ++nTry) {
        if (::MoveFileExW(strTemp.c_str(), strTarget.c_str(), dwFlags)) return true;
        const DWORD dwError = ::GetLastError();
        if (nTry == kRenameRetries ||
            (dwError != ERROR_ACCESS_DENIED && dwError != ERROR_SHARING_VIOLATION))
            break;
        ::Sleep(kRenameRetryMs);
    }
    ::DeleteFileW(strTemp.c_str());
    return false;
}

bool MakeDirectories(const std::string& strPath) {
    if (strPath.empty()) return false;
    const std::wstring strWide = WidePath(strPath);
    // Nearly always there already: one look instead of a create for every component. One
    // look, not two: a folder that another process makes between two looks is there, not in
    // the way.
    const DWORD dwAttributes = ::GetFileAttributesW(strWide.c_str());
    if (dwAttributes != INVALID_FILE_ATTRIBUTES)
        return (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Components end at either separator; the drive ("C:") or the share of a UNC path
    // ("\\server\share") is never created.
    std::size_t nStart = 0;
    if (strWide.size() >= 2 && strWide[1] == L':') {
        nStart = 2;
    } else if (strWide.rfind(L"\\\\", 0) == 0 || strWide.rfind(L"//", 0) == 0) {
        const std::size_t nServer = strWide.find_first_of(L"\\/", 2);
        nStart = nServer == std::wstring::npos ? strWide.size()
                                               : strWide.find_first_of(L"\\/", nServer + 1);
        if (nStart == std::wstring::npos) nStart = strWide.size();
    }
    std::size_t nPos = nStart;
    while (nPos < strWide.size()) {
        nPos = strWide.find_first_of(L"\\/", nPos + 1);
        const std::wstring strPart = strWide.substr(0, nPos);
        if (strPart.size() <= nStart || strPart.back() == L'\\' || strPart.back() == L'/') continue;
        // New folders take the parent's access rules: under the user's profile they are the
        // user's alone.
        if (!::CreateDirectoryW(strPart.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return IsDirectory(strWide);
}

std::u16string_view PathSeparator() { return u"\\"; }

}  // namespace vanto::platform
