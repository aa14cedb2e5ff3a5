// The POSIX form of the library's system side.
#include "System.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/File.h"

namespace vanto::common::sys {
namespace {

std::string WithSlash(std::string strPath) {
    if (strPath.empty() || strPath.back() != '/') strPath += '/';
    return strPath;
}

int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The user's home directory: $HOME, else the password database. Empty when neither has one.
std::string HomeDirectory() {
    if (const char* psz = std::getenv("HOME"); psz && *psz) return psz;
    struct passwd pw {};
    struct passwd* pResult = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &pResult) == 0 && pResult &&
        pResult->pw_dir && *pResult->pw_dir)
        return pResult->pw_dir;
    return {};
}

// An XDG base directory variable's value when it is set to an absolute path (the XDG rule:
// relative values are ignored), else empty.
std::string XdgDirectory(const char* pszVariable) {
    const char* psz = std::getenv(pszVariable);
    if (!psz || psz[0] != '/') return {};
    return psz;
}

// $XDG_..._HOME/vanto/NAME, else ~/HOME_PART/vanto/NAME.
std::string XdgPlace(const char* pszVariable, const char* pszHomePart, const char* pszName) {
    if (std::string strXdg = XdgDirectory(pszVariable); !strXdg.empty())
        return WithSlash(strXdg) + "vanto/" + pszName;
    const std::string strHome = HomeDirectory();
    if (strHome.empty()) return {};
    return WithSlash(strHome) + pszHomePart + "/vanto/" + pszName;
}

tagFileStamp StampOfStat(const struct stat& st) {
    tagFileStamp stamp;
    stamp.bExists = true;
    stamp.nVolume = static_cast<uint64_t>(st.st_dev);
    stamp.nFile = static_cast<uint64_t>(st.st_ino);
    stamp.nSize = static_cast<int64_t>(st.st_size);
    stamp.nModifiedNs = Nanoseconds(st.st_mtim);
    stamp.nChangedNs = Nanoseconds(st.st_ctim);
    return stamp;
}

// gettid is a system call each time, and a thread's id never changes; only the thread that
// forks becomes another one in the child, which forgets its kept id there.
thread_local long t_nThreadId = 0;

}  // namespace

bool RandomBytes(uint8_t* pOut, std::size_t nBytes) {
    std::size_t nGot = 0;
    while (nGot < nBytes) {
        const ssize_t n = ::getrandom(pOut + nGot, nBytes - nGot, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        nGot += static_cast<std::size_t>(n);
    }
    return true;
}

tagFileStamp StampOf(const std::string& strPath) {
    struct stat st {};
    if (strPath.empty() || ::stat(strPath.c_str(), &st) != 0) return {};
    return StampOfStat(st);
}

bool HasSettled(const tagFileStamp& stamp, int nSeconds) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const int64_t nNow = now.tv_sec;
    return stamp.nChangedNs / 1000000000 + nSeconds < nNow &&
           stamp.nModifiedNs / 1000000000 + nSeconds < nNow;
}

long ThreadNumber() {
    static const bool s_bForgetInChild =
        ::pthread_atfork(nullptr, nullptr, [] { t_nThreadId = 0; }) == 0;
    if (t_nThreadId == 0 || !s_bForgetInChild) t_nThreadId = static_cast<long>(::gettid());
    return t_nThreadId;
}

void LocalNow(std::tm& local, long& nMilliseconds) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    local = {};
    ::localtime_r(&now.tv_sec, &local);
    nMilliseconds = now.tv_nsec / 1000000L;
}

std::string Environment(const char* pszName) {
    const char* psz = std::getenv(pszName);
    return psz ? psz : std::string();
}

std::string DefaultSettingsPath() {
    return XdgPlace("XDG_CONFIG_HOME", ".config", "settings.json");
}

std::string DefaultDataDirectory() { return XdgPlace("XDG_DATA_HOME", ".local/share", ""); }

std::string DefaultLogPath() { return XdgPlace("XDG_STATE_HOME", ".local/state", "vanto.log"); }

std::string ProgramDirectory() {
    char szExe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", szExe, sizeof szExe);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof szExe) return {};
    return ParentOf(std::string(szExe, static_cast<std::size_t>(n)));
}

std::string FromLibraryDirectory(const char* pszRelative) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&FromLibraryDirectory), &info) == 0 ||
        !info.dli_fname)
        return {};
    char szLib[PATH_MAX];
    if (!::realpath(info.dli_fname, szLib)) return {};
    std::filesystem::path dir = std::filesystem::path(szLib).parent_path() / pszRelative;
    return WithSlash(dir.lexically_normal().string());
}

std::string ParentOf(const std::string& strPath) {
    const std::size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos) return {};
    return strPath.substr(0, nSlash + 1);
}

std::vector<std::string> MachineIdFiles() {
    return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

std::string MachineIdOfSystem() { return {}; }

bool CAppendFile::Open(const std::string& strPath) {
    Close();
    // O_NONBLOCK: a FIFO without a reader named as the log must not stall every caller.
    const int nFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(strPath.c_str(), nFlags, 0600);
    if (fd < 0 && errno == ENOENT) {
        const std::size_t nSlash = strPath.rfind('/');
        if (nSlash != std::string::npos && nSlash > 0 &&
            platform::MakeDirectories(strPath.substr(0, nSlash)))
            fd = ::open(strPath.c_str(), nFlags, 0600);
    }
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    m_nHandle = fd;
    m_stamp = StampOfStat(st);
    return true;
}

bool CAppendFile::IsOpen() const { return m_nHandle >= 0; }

void CAppendFile::Append(const std::string& strLine) {
    if (m_nHandle < 0) return;
    // One write per line: O_APPEND makes it land whole at the end, whoever else appends.
    ssize_t n;
    do {
        n = ::write(static_cast<int>(m_nHandle), strLine.data(), strLine.size());
    } while (n < 0 && errno == EINTR);
}

bool CAppendFile::StillAt(const std::string& strPath) const {
    const tagFileStamp now = StampOf(strPath);
    return now.bExists && now.nVolume == m_stamp.nVolume && now.nFile == m_stamp.nFile;
}

void CAppendFile::Close() {
    if (m_nHandle >= 0) ::close(static_cast<int>(m_nHandle));
    m_nHandle = -1;
}

}  // namespace vanto::common::sys
