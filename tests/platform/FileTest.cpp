// The file piece's promises (platform/File.h), one file for both systems: whole-file reads
// under a cap that refuse what is no file, atomic replacement that keeps the old file on
// failure and leaves no temporary, and directory creation; under a folder whose name is
// outside every single-byte code page at once (Cyrillic and Greek), since paths are UTF-8.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/File.h"
#include "platform/TextConv.h"

namespace {

namespace fs = std::filesystem;
using vanto::platform::EReadResult;
using vanto::platform::EReplaceDurability;
using vanto::platform::MakeDirectories;
using vanto::platform::ReadWholeFile;
using vanto::platform::ReplaceFileAtomically;

class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // In the working folder (the build's): under Wine the prefix's temporary folder
        // depends on the language it runs under.
        std::random_device rd;
        m_dir = fs::current_path() / fs::path(u"vanto-\u0444\u0430\u0439\u043b-\u03a9-" +
                                              vanto::platform::Utf16FromUtf8(std::to_string(rd())));
        fs::remove_all(m_dir);
        ASSERT_TRUE(fs::create_directories(m_dir));
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_dir, ec);
    }
    // The UTF-8 path that the platform layer takes; "" names the folder itself.
    std::string Path(const std::string& strName) const {
        const fs::path path = strName.empty() ? m_dir : m_dir / fs::path(strName);
        return vanto::platform::Utf8FromUtf16(path.u16string());
    }
    void Write(const std::string& strName, const std::string& strData) const {
        std::ofstream(m_dir / fs::path(strName), std::ios::binary) << strData;
    }
    int Entries() const {
        int nEntries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_dir)) ++nEntries;
        return nEntries;
    }
    fs::path m_dir;
};

TEST_F(FileTest, ReadWholeFileHonoursItsCap) {
    const std::string strData("binary\0data\xff", 12);
    Write("data", strData);
    Write("empty", "");
    const struct {
        const char* pszWhy;
        std::string strName;
        std::size_t nCap;
        EReadResult eExpected;
    } kCases[] = {
        {"exactly the cap", "data", strData.size(), EReadResult::kOk},
        {"under the cap", "data", 1 << 20, EReadResult::kOk},
        {"one byte over", "data", strData.size() - 1, EReadResult::kTooLarge},
        {"an empty file", "empty", 0, EReadResult::kOk},
        {"missing", "missing", 100, EReadResult::kMissing},
        {"in a missing folder", "no/such/file", 100, EReadResult::kMissing},
        {"a directory", "", 100, EReadResult::kNotAFile},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszWhy);
        std::string strOut = "untouched";
        EXPECT_EQ(c.eExpected, ReadWholeFile(Path(c.strName), c.nCap, strOut));
        if (c.eExpected == EReadResult::kOk) {
            EXPECT_EQ(c.strName == "data" ? strData : "", strOut);
        } else {
            EXPECT_EQ("untouched", strOut);
        }
    }
    // Under a file: no read, whichever failure the system names.
    std::string strOut = "untouched";
    EXPECT_NE(EReadResult::kOk, ReadWholeFile(Path("data/sub"), 100, strOut));
    EXPECT_EQ("untouched", strOut);
}

// Devices that never end or never fill a read, and a FIFO without a writer, are no files
// either, whatever the cap: refused before any read, never waited on.
TEST_F(FileTest, WhatIsNoRegularFileIsNeverRead) {
#ifdef _WIN32
    const std::vector<std::string> vecDevices = {"NUL"};
#else
    ASSERT_EQ(0, ::mkfifo(Path("fifo").c_str(), 0600));
    const std::vector<std::string> vecDevices = {"/dev/zero", "/dev/null", "/dev/urandom",
                                                 Path("fifo")};
#endif
    for (const std::string& strDevice : vecDevices) {
        SCOPED_TRACE(strDevice);
        std::string strOut = "untouched";
        EXPECT_EQ(EReadResult::kNotAFile, ReadWholeFile(strDevice, std::size_t(1) << 40, strOut));
        EXPECT_EQ("untouched", strOut);
    }
}

TEST_F(FileTest, ReplaceFileAtomicallyReplacesWholeAndLeavesNoTemporary) {
    // The unflushed form may swap names instead of renaming over the old file: the same outcome.
    for (const auto durability : {EReplaceDurability::kFlushed, EReplaceDurability::kAtomicOnly}) {
        SCOPED_TRACE(static_cast<int>(durability));
        const std::string strName = "cache" + std::to_string(static_cast<int>(durability));
        const std::string strPath = Path(strName);
        ASSERT_TRUE(ReplaceFileAtomically(strPath, "first", durability));
        ASSERT_TRUE(ReplaceFileAtomically(strPath, std::string("second\0!", 8), durability));
        std::string strOut;
        ASSERT_EQ(EReadResult::kOk, ReadWholeFile(strPath, 8, strOut));
        EXPECT_EQ(std::string("second\0!", 8), strOut);
        EXPECT_EQ(EReadResult::kTooLarge, ReadWholeFile(strPath, 7, strOut));
        // A directory in the file's place stays, whichever form meets it.
        ASSERT_TRUE(MakeDirectories(Path(strName + ".dir")));
        EXPECT_FALSE(ReplaceFileAtomically(Path(strName + ".dir"), "new", durability));
        EXPECT_TRUE(fs::is_directory(m_dir / (strName + ".dir")));
        fs::remove(m_dir / (strName + ".dir"));
    }
    EXPECT_EQ(2, Entries()) << "no temporary left beside the files";
}

TEST_F(FileTest, ReplaceFileAtomicallyKeepsTheOldFileWhenItCannotWrite) {
    const std::string strPath = Path("cache");
    ASSERT_TRUE(ReplaceFileAtomically(strPath, "old"));
    // A folder that isn't there stops anyone.
    EXPECT_FALSE(ReplaceFileAtomically(Path("missing/cache"), "new"));
    std::string strOut;
    ASSERT_EQ(EReadResult::kOk, ReadWholeFile(strPath, 100, strOut));
    EXPECT_EQ("old", strOut);
    EXPECT_EQ(1, Entries());
}

// A folder its owner may not write to. (Windows has no such folder for its owner; what keeps
// a file from being replaced there is a reader holding it, PlatformTest_win32.cpp.)
TEST_F(FileTest, ReplaceFileAtomicallyKeepsTheOldFileInAReadOnlyFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows folder stays writable to its owner";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const std::string strPath = Path("cache");
    ASSERT_TRUE(ReplaceFileAtomically(strPath, "old"));
    ASSERT_EQ(0, ::chmod(Path("").c_str(), 0500));
    EXPECT_FALSE(ReplaceFileAtomically(strPath, "new"));
    ::chmod(Path("").c_str(), 0700);
    std::string strOut;
    ASSERT_EQ(EReadResult::kOk, ReadWholeFile(strPath, 100, strOut));
    EXPECT_EQ("old", strOut);
    EXPECT_EQ(1, Entries());
#endif
}

TEST_F(FileTest, MakeDirectoriesCreatesMissingParents) {
    const std::string strSeparator =
        vanto::platform::Utf8FromUtf16(vanto::platform::PathSeparator());
    const std::string strNested =
        Path("") + strSeparator + "a" + strSeparator + "\u0434" + strSeparator + "c";
    EXPECT_TRUE(MakeDirectories(strNested));
    EXPECT_TRUE(fs::is_directory(m_dir / "a" / fs::path(u"\u0434") / "c"));
    EXPECT_TRUE(MakeDirectories(strNested)) << "there already";
    EXPECT_TRUE(MakeDirectories(strNested + strSeparator));
    Write("file", "x");
    EXPECT_FALSE(MakeDirectories(Path("file"))) << "a file is no directory";
    EXPECT_FALSE(MakeDirectories(Path("file") + strSeparator + "sub"));
    EXPECT_FALSE(MakeDirectories(""));
}

// Two makers of the same folder at once (two processes of one user at their first start): both
// find it made. Under Wine two test processes once did this to the application folder.
TEST_F(FileTest, MakeDirectoriesSucceedsForTwoMakersAtOnce) {
    const std::string strSeparator =
        vanto::platform::Utf8FromUtf16(vanto::platform::PathSeparator());
    for (int i = 0; i < 200; ++i) {
        const std::string strDir = Path("race" + std::to_string(i));
        std::atomic<int> nReady{0};
        bool arrMade[2] = {false, false};
        auto maker = [&](int n) {
            ++nReady;
            while (nReady.load() < 2) {
            }
            arrMade[n] = MakeDirectories(strDir);
        };
        std::thread first(maker, 0);
        std::thread second(maker, 1);
        first.join();
        second.join();
        ASSERT_TRUE(arrMade[0] && arrMade[1]) << "round " << i;
    }
}

// New folders are the user's alone: mode 0700 on POSIX. (On Windows they take their parent's
// access rules, which under the user's profile are the user's alone.)
TEST_F(FileTest, MakeDirectoriesCreatesThemPrivately) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows folders take their parent's access rules";
#else
    ASSERT_TRUE(MakeDirectories(Path("a/b")));
    struct stat st {};
    ASSERT_EQ(0, ::stat(Path("a").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    ASSERT_EQ(0, ::stat(Path("a/b").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
#endif
}

}  // namespace
