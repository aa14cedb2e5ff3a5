#include "File.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

#include "UniqueFd.h"

namespace vanto::platform {
namespace {

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

EReadResult ReadWholeFile(const std::string& strPath, std::size_t nMaxBytes, std::string& strOut) {
    // O_NONBLOCK: opening a FIFO (or a device) put where a file is expected must not wait
    // for a writer; it is refused below as no regular file, and regular files ignore it.
    CUniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Fd() < 0) {
        // A directory opens for reading; a FIFO opens at once; what is refused here is
        // missing or can't be opened by us at all (a socket among them).
        if (errno == ENOENT) return EReadResult::kMissing;
        return errno == ENXIO ? EReadResult::kNotAFile : EReadResult::kError;
    }
    struct stat st {};
    if (::fstat(fd.Fd(), &st) != 0) return EReadResult::kError;
    if (!S_ISREG(st.st_mode)) return EReadResult::kNotAFile;
    if (static_cast<unsigned long long>(st.st_size) > nMaxBytes) return EReadResult::kTooLarge;
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    // The file may grow while it is read: the cap holds for what is read, not what stat said.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return EReadResult::kError;
        }
        if (n == 0) break;
        if (data.size() + static_cast<size_t>(n) > nMaxBytes) return EReadResult::kTooLarge;
        data.append(buf, static_cast<size_t>(n));
    }
    strOut = std::move(data);
    return EReadResult::kOk;
}

namespace {

// A rename over an existing file makes ext4 write the new file's data out at once (its guard
// for programs that skip fsync), some 200 microseconds on every replacement. Exchanging the two
// names is just as atomic for readers and starts no write; the old content, now under the
// temporary name, is then removed. false, with nothing changed, when the target is not a
// regular file or the file system can't exchange: the caller renames instead.
bool SwapInPlaceOfRegularFile(const std::string& strTemp, const std::string& strPath) {
    struct stat st {};
    if (::lstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::renameat2(AT_FDCWD, strTemp.c_str(), AT_FDCWD, strPath.c_str(), RENAME_EXCHANGE) != 0)
        return false;
    ::unlink(strTemp.c_str());
    return true;
}

// A temporary's name only has to be unlikely to be taken (O_EXCL makes taking it safe): a
// random start drawn once per process, then a counter. A std::random_device asks the processor
// for its hardware source each time it is made, which a virtual machine traps: some 20
// microseconds, more than the rest of a replacement.
std::uint32_t NextTempNumber() {
    static const std::uint32_t s_nStart = std::random_device{}();
    static std::atomic<std::uint32_t> s_nNext{0};
    return s_nStart + s_nNext.fetch_add(1, std::memory_order_relaxed);
}

// The process id in a temporary's name, asked once per process and again in a forked child
// (getpid is a system call every time).
long ProcessId() {
    static std::atomic<long> s_nPid{0};
    static const bool s_bForgetInChild =
        ::pthread_atfork(nullptr, nullptr, [] { s_nPid.store(0, std::memory_order_relaxed); }) == 0;
    long nPid = s_nPid.load(std::memory_order_relaxed);
    if (nPid == 0 || !s_bForgetInChild) {
        nPid = static_cast<long>(::getpid());
        s_nPid.store(nPid, std::memory_order_relaxed);
    }
    return nPid;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& strPath, std::string_view strData) {
    return ReplaceFileAtomically(strPath, strData, EReplaceDurability::kFlushed);
}

bool ReplaceFileAtomically(const std::string& strPath, std::string_view strData,
                           EReplaceDurability durability) {
    const bool bFlush = durability == EReplaceDurability::kFlushed;
    const size_t nSlash = strPath.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : strPath.substr(0, nSlash + 1);
    std::string strTemp;
    int fdRaw = -1;
    for (int nTry = 0; nTry < 8 && fdRaw < 0; ++nTry) {
        strTemp =
            strPath + ".tmp" + std::to_string(ProcessId()) + "-" + std::to_string(NextTempNumber());
        fdRaw = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fdRaw < 0 && errno != EEXIST) return false;
    }
    if (fdRaw < 0) return false;
    CUniqueFd fd(fdRaw);
    if (!WriteAll(fd.Fd(), strData) || (bFlush && ::fsync(fd.Fd()) != 0)) {
        ::unlink(strTemp.c_str());
        return false;
    }
    if (::close(fd.Release()) != 0) {
        ::unlink(strTemp.c_str());
        return false;
    }
    if (!bFlush && SwapInPlaceOfRegularFile(strTemp, strPath)) return true;
    if (::rename(strTemp.c_str(), strPath.c_str()) != 0) {
        ::unlink(strTemp.c_str());
        return false;
    }
    if (!bFlush) return true;
    // Make the rename itself durable; a failure here leaves a complete file either way.
    CUniqueFd dir(::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Fd() >= 0) ::fsync(dir.Fd());
    return true;
}

bool MakeDirectories(const std::string& strPath) {
    if (strPath.empty()) return false;
    struct stat st {};
    // Nearly always there already: one look instead of a mkdir for every component.
    if (::stat(strPath.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string strPart;
    size_t nPos = 0;
    while (nPos != std::string::npos) {
        nPos = strPath.find('/', nPos + 1);
        strPart = strPath.substr(0, nPos);
        if (strPart.empty()) continue;
        if (::mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::u16string_view PathSeparator() { return u"/"; }

}  // namespace vanto::platform
