// What the common support library asks of the operating system, in one place: the POSIX form
// (System.cpp) and the Win32 form (System_win32.cpp) behind the same declarations. Paths are
// UTF-8 text on both (Windows paths are opened through the wide calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vanto::common::sys {

// The separator that the default places use; on Windows "/" separates as well.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline constexpr bool kBackslashSeparates = true;
#else
inline constexpr char kSeparator = '/';
inline constexpr bool kBackslashSeparates = false;
#endif

// Random bytes from the system's generator; false (never predictable bytes) when it fails.
bool RandomBytes(uint8_t* pOut, std::size_t nBytes);

// A file's identity as far as noticing a change goes: a file replaced, rewritten or touched
// no longer compares equal. bExists false when it can't be looked at.
struct tagFileStamp {
    bool bExists = false;
    uint64_t nVolume = 0;  // device, or volume serial number
    uint64_t nFile = 0;    // inode, or file index
    int64_t nSize = 0;
    int64_t nModifiedNs = 0;
    int64_t nChangedNs = 0;  // status change (POSIX) or change time (NTFS)
    bool operator==(const tagFileStamp&) const = default;
};
tagFileStamp StampOf(const std::string& strPath);

// true when both times of the stamp lie more than nSeconds in the past: a change within the
// file system's coarse time step of a look could otherwise keep the stamp as it was.
bool HasSettled(const tagFileStamp& stamp, int nSeconds);

// The number of the calling thread as the system counts threads (gettid, GetCurrentThreadId).
long ThreadNumber();

// The wall clock in local time, with the milliseconds of the second.
void LocalNow(std::tm& local, long& nMilliseconds);

// An environment variable's value (UTF-8 on Windows), or empty when unset.
std::string Environment(const char* pszName);

// The per-user default places, empty when the user has none: the settings file, the data
// directory (with a separator at its end) and the log file.
std::string DefaultSettingsPath();
std::string DefaultDataDirectory();
std::string DefaultLogPath();

// The folder of the running program, with a separator at its end, or empty.
std::string ProgramDirectory();

// The folder reached by pszRelative from this library's own folder, with a separator at its
// end, or empty when the library can't be located.
std::string FromLibraryDirectory(const char* pszRelative);

// The folder part of a path (up to and with its last separator), or empty when it has none.
std::string ParentOf(const std::string& strPath);

// The machine's identity where the system keeps it: files that hold a machine id (POSIX),
// or the id itself read from the system (Windows: MachineGuid), as 32 lower-case hex digits.
std::vector<std::string> MachineIdFiles();
std::string MachineIdOfSystem();

// A file appended to line by line, kept open between lines (the log file).
class CAppendFile {
  public:
    CAppendFile() = default;
    CAppendFile(const CAppendFile&) = delete;
    CAppendFile& operator=(const CAppendFile&) = delete;

    // Opens (creating it and its folder when missing) for appending; false when it can't.
    bool Open(const std::string& strPath);
    bool IsOpen() const;
    // One write per line, landing whole at the end whoever else appends.
    void Append(const std::string& strLine);
    // true while strPath still names the open file (not moved away or removed).
    bool StillAt(const std::string& strPath) const;
    void Close();

  private:
    intptr_t m_nHandle = -1;  // descriptor or HANDLE
    tagFileStamp m_stamp;
};

}  // namespace vanto::common::sys
