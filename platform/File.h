// Whole-file reads with a size cap and atomic whole-file replacement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vanto::platform {

enum class EReadResult {
    kOk,
    kMissing,
    kTooLarge,
    kNotAFile,  // a directory, a FIFO, a device, a socket: never read
    kError,
};

// Reads the whole file into strOut: the one reader of every file the programs and the plug-in
// read. A file larger than nMaxBytes is not read (kTooLarge), so its length can't make us
// allocate whatever it says, and what isn't a regular file is refused before any read
// (kNotAFile), so neither "/dev/zero" nor a FIFO without a writer can make a read endless or
// an open wait. It never blocks beyond the disk. strOut is untouched on failure.
[[nodiscard]] EReadResult ReadWholeFile(const std::string& strPath, std::size_t nMaxBytes,
                                        std::string& strOut);

// Replaces the file with strData as a whole: a temporary file in the same directory, written,
// flushed to disk, then renamed over the old one. A reader sees the old or the new content,
// never a part; on any failure the old file stays whole and false is returned.
[[nodiscard]] bool ReplaceFileAtomically(const std::string& strPath, std::string_view strData);

// How far a replacement goes before it returns.
enum class EReplaceDurability {
    kFlushed,     // as above: the data and the rename are on disk (two fsyncs)
    kAtomicOnly,  // no fsync and no forced write-out: readers, and a process that crashes,
                  // still see the old or the new content whole; after a power loss the file may
                  // hold the old content or be empty, and a temporary may be left beside it.
                  // For caches that can always be rebuilt, on paths that must not wait for the
                  // disk.
};
[[nodiscard]] bool ReplaceFileAtomically(const std::string& strPath, std::string_view strData,
                                         EReplaceDurability durability);

// The system's separator between a path's folders: "/" (POSIX), "\\" (Win32). Paths the
// plug-in composes use it alone, so a path is never written with two kinds.
std::u16string_view PathSeparator();

// Creates the directory and its missing parents (mode 0700 for new ones). true when it exists.
[[nodiscard]] bool MakeDirectories(const std::string& strPath);

}  // namespace vanto::platform
