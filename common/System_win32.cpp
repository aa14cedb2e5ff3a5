// The Win32 form of the library's system side. Paths are UTF-8 here and UTF-16 at the system.
#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cctype>
#include <filesystem>

#include "System.h"
#include "platform/File.h"
#include "platform/TextConv.h"

namespace vanto::common::sys {
namespace {

std::wstring Wide(const std::string& strUtf8) {
    const std::u16string str = platform::Utf16FromUtf8(strUtf8);
    return std::wstring(str.begin(), str.end());
}

std::string Utf8(const wchar_t* psz, std::size_t nUnits) {
    return platform::Utf8FromUtf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(psz), nUnits));
}

std::string Utf8(const std::wstring& str) { return Utf8(str.data(), str.size()); }

int64_t Nanoseconds(const FILETIME& t) {
    ULARGE_INTEGER n;
    n.LowPart = t.dwLowDateTime;
    n.HighPart = t.dwHighDateTime;
    return static_cast<int64_t>(n.QuadPart) * 100;
}

int64_t Nanoseconds(const LARGE_INTEGER& t) { return t.QuadPart * 100; }

// A known folder of the user (%APPDATA%, %LOCALAPPDATA%), with a separator at its end, or empty.
std::string KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR psz = nullptr;
    std::string strPath;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &psz)) && psz && *psz)
        strPath = Utf8(psz, ::wcslen(psz)) + kSeparator;
    ::CoTaskMemFree(psz);
    return strPath;
}

// The full path of a module (null: the program), or empty.
std::string ModulePath(HMODULE hModule) {
    std::wstring strPath(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(hModule, strPath.data(), static_cast<DWORD>(strPath.size()));
        if (n == 0) return {};
        if (n < strPath.size()) {
            strPath.resize(n);
            return Utf8(strPath);
        }
        if (strPath.size() >= 32768) return {};
        strPath.resize(strPath.size() * 2);
    }
}

tagFileStamp StampOfHandle(HANDLE hFile) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(hFile, &info)) return {};
    tagFileStamp stamp;
    stamp.bExists = true;
    stamp.nVolume = info.dwVolumeSerialNumber;
    stamp.nFile = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.nSize =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamp.nModifiedNs = Nanoseconds(info.ftLastWriteTime);
    // The change time also moves when the file is renamed over or its attributes change.
    FILE_BASIC_INFO basic{};
    stamp.nChangedNs = ::GetFileInformationByHandleEx(hFile, FileBasicInfo, &basic, sizeof basic)
                           ? Nanoseconds(basic.ChangeTime)
                           : stamp.nModifiedNs;
    return stamp;
}

bool IsHexId(const std::string& str) {
    if (str.size() != 32) return false;
    for (const char ch : str)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

}  // namespace

bool RandomBytes(uint8_t* pOut, std::size_t nBytes) {
    while (nBytes > 0) {
        const ULONG nChunk = nBytes > 0x10000000 ? 0x10000000 : static_cast<ULONG>(nBytes);
        if (!BCRYPT_SUCCESS(
                ::BCryptGenRandom(nullptr, pOut, nChunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        pOut += nChunk;
        nBytes -= nChunk;
    }
    return true;
}

tagFileStamp StampOf(const std::string& strPath) {
    if (strPath.empty()) return {};
    // No access asked beyond the attributes, shared every way: looking never gets in the way
    // of a writer, a replacement or a removal.
    const HANDLE hFile = ::CreateFileW(Wide(strPath).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return {};
    const tagFileStamp stamp = StampOfHandle(hFile);
    ::CloseHandle(hFile);
    return stamp;
}

bool HasSettled(const tagFileStamp& stamp, int nSeconds) {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const int64_t nLimit = Nanoseconds(now) - static_cast<int64_t>(nSeconds) * 1000000000;
    return stamp.nChangedNs < nLimit && stamp.nModifiedNs < nLimit;
}

long ThreadNumber() { return static_cast<long>(::GetCurrentThreadId()); }

void LocalNow(std::tm& local, long& nMilliseconds) {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    local = {};
    local.tm_year = now.wYear - 1900;
    local.tm_mon = now.wMonth - 1;
    local.tm_mday = now.wDay;
    local.tm_hour = now.wHour;
    local.tm_min = now.wMinute;
    local.tm_sec = now.wSecond;
    local.tm_wday = now.wDayOfWeek;
    nMilliseconds = now.wMilliseconds;
}

std::string Environment(const char* pszName) {
    const std::wstring strName = Wide(pszName);
    const DWORD nUnits = ::GetEnvironmentVariableW(strName.c_str(), nullptr, 0);
    if (nUnits == 0) return {};
    std::wstring strValue(nUnits, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(strName.c_str(), strValue.data(), nUnits);
    if (n == 0 || n >= nUnits) return {};
    strValue.resize(n);
    return Utf8(strValue);
}

// %APPDATA%\Vanto\ roams with the user's profile: the settings and the directory cache. The
// log stays on this machine, under %LOCALAPPDATA%\Vanto\.
std::string DefaultSettingsPath() {
    const std::string strDir = KnownFolder(FOLDERID_RoamingAppData);
    return strDir.empty() ? std::string() : strDir + "Vanto\\settings.json";
}

std::string DefaultDataDirectory() {
    const std::string strDir = KnownFolder(FOLDERID_RoamingAppData);
    return strDir.empty() ? std::string() : strDir + "Vanto\\";
}

std::string DefaultLogPath() {
    const std::string strDir = KnownFolder(FOLDERID_LocalAppData);
    return strDir.empty() ? std::string() : strDir + "Vanto\\vanto.log";
}

std::string ProgramDirectory() { return ParentOf(ModulePath(nullptr)); }

std::string FromLibraryDirectory(const char* pszRelative) {
    HMODULE hSelf = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&FromLibraryDirectory), &hSelf))
        return {};
    const std::string strLib = ModulePath(hSelf);
    if (strLib.empty()) return {};
    const std::filesystem::path dir =
        std::filesystem::path(platform::Utf16FromUtf8(strLib)).parent_path() /
        std::filesystem::path(platform::Utf16FromUtf8(pszRelative));
    return platform::Utf8FromUtf16(dir.lexically_normal().u16string()) + kSeparator;
}

std::string ParentOf(const std::string& strPath) {
    const std::size_t nSeparator = strPath.find_last_of("\\/");
    if (nSeparator == std::string::npos) return {};
    return strPath.substr(0, nSeparator + 1);
}

std::vector<std::string> MachineIdFiles() { return {}; }

// MachineGuid, which Windows sets once at installation: its 32 hex digits, lower case.
std::string MachineIdOfSystem() {
    wchar_t szGuid[64] = {};
    DWORD nBytes = sizeof szGuid;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                       RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, szGuid,
                       &nBytes) != ERROR_SUCCESS)
        return {};
    std::string strId;
    for (const wchar_t* p = szGuid; *p; ++p) {
        if (*p == L'-' || *p == L'{' || *p == L'}') continue;
        if (*p > 0x7F) return {};
        strId += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return IsHexId(strId) ? strId : std::string();
}

bool CAppendFile::Open(const std::string& strPath) {
    Close();
    const std::wstring strWide = Wide(strPath);
    // Append access only: every write lands whole at the end, whoever else appends. Shared
    // every way, so that the log can be read, rotated or removed while it is open.
    const auto open = [&] {
        return ::CreateFileW(strWide.c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE hFile = open();
    if (hFile == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
        const std::string strParent = ParentOf(strPath);
        if (strParent.size() > 1 && platform::MakeDirectories(strParent)) hFile = open();
    }
    if (hFile == INVALID_HANDLE_VALUE) return false;
    // A pipe or a device named as the log would stall or fail every line.
    if (::GetFileType(hFile) != FILE_TYPE_DISK) {
        ::CloseHandle(hFile);
        return false;
    }
    m_stamp = StampOfHandle(hFile);
    m_nHandle = reinterpret_cast<intptr_t>(hFile);
    return true;
}

bool CAppendFile::IsOpen() const { return m_nHandle != -1; }

void CAppendFile::Append(const std::string& strLine) {
    if (m_nHandle == -1) return;
    DWORD dwWritten = 0;
    ::WriteFile(reinterpret_cast<HANDLE>(m_nHandle), strLine.data(),
                static_cast<DWORD>(strLine.size()), &dwWritten, nullptr);
}

bool CAppendFile::StillAt(const std::string& strPath) const {
    const tagFileStamp now = StampOf(strPath);
    return now.bExists && now.nVolume == m_stamp.nVolume && now.nFile == m_stamp.nFile;
}

void CAppendFile::Close() {
    if (m_nHandle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_nHandle));
    m_nHandle = -1;
}

}  // namespace vanto::common::sys
