// Whole-file reads under a cap, atomic replacement that keeps the old file on failure, and
// directory creation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/File.h"

namespace {

namespace fs = std::filesystem;
using vanto::platform::EReadResult;
using vanto::platform::MakeDirectories;
using vanto::platform::ReadWholeFile;
using vanto::platform::ReplaceFileAtomically;

class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string strTemplate = (fs::temp_directory_path() / "vanto-file-XXXXXX").string();
        ASSERT_NE(nullptr, ::mkdtemp(strTemplate.data()));
        m_strDir = strTemplate;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(m_strDir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_strDir, ec);
    }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }
    void Write(const std::string& strName, const std::string& strData) const {
        std::ofstream(Path(strName), std::ios::binary) << strData;
    }
    std::string m_strDir;
};

TEST_F(FileTest, ReadWholeFileHonoursItsCap) {
    const std::string strData("binary\0data\xff", 12);
    Write("data", strData);
    Write("empty", "");
    ASSERT_EQ(0, ::mkfifo(Path("fifo").c_str(), 0600));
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
        {"a directory", "", 100, EReadResult::kNotAFile},
        {"a FIFO with no writer", "fifo", 100, EReadResult::kNotAFile},
        {"under a file", "data/sub", 100, EReadResult::kError},
    };
    // Devices that never end or never fill a read are no files either, whatever the cap.
    for (const char* pszDevice : {"/dev/zero", "/dev/null", "/dev/urandom"}) {
        SCOPED_TRACE(pszDevice);
        std::string strOut = "untouched";
        EXPECT_EQ(EReadResult::kNotAFile, ReadWholeFile(pszDevice, std::size_t(1) << 40, strOut));
        EXPECT_EQ("untouched", strOut);
    }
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
}

TEST_F(FileTest, ReplaceFileAtomicallyReplacesWholeAndLeavesNoTemporary) {
    // The unflushed form swaps names instead of renaming over the old file: the same outcome.
    for (const auto durability : {vanto::platform::EReplaceDurability::kFlushed,
                                  vanto::platform::EReplaceDurability::kAtomicOnly}) {
        SCOPED_TRACE(static_cast<int>(durability));
        const std::string strPath = Path("cache" + std::to_string(static_cast<int>(durability)));
        ASSERT_TRUE(ReplaceFileAtomically(strPath, "first", durability));
        ASSERT_TRUE(ReplaceFileAtomically(strPath, std::string("second\0!", 8), durability));
        std::string strOut;
        ASSERT_EQ(EReadResult::kOk, ReadWholeFile(strPath, 100, strOut));
        EXPECT_EQ(std::string("second\0!", 8), strOut);
        // A directory in the file's place stays, whichever form meets it.
        ASSERT_TRUE(MakeDirectories(strPath + ".dir"));
        EXPECT_FALSE(ReplaceFileAtomically(strPath + ".dir", "new", durability));
        EXPECT_TRUE(fs::is_directory(strPath + ".dir"));
        fs::remove(strPath + ".dir");
    }
    int nEntries = 0;
    for (const auto& entry : fs::directory_iterator(m_strDir)) nEntries += entry.exists();
    EXPECT_EQ(2, nEntries);
}

TEST_F(FileTest, ReplaceFileAtomicallyKeepsTheOldFileWhenItCannotWrite) {
    const std::string strPath = Path("cache");
    ASSERT_TRUE(ReplaceFileAtomically(strPath, "old"));
    std::string strTarget = strPath;
    if (::geteuid() == 0) {
        // Root writes into read-only directories; a directory that isn't there stops anyone.
        strTarget = Path("missing/cache");
    } else {
        ASSERT_EQ(0, ::chmod(m_strDir.c_str(), 0500));
    }
    EXPECT_FALSE(ReplaceFileAtomically(strTarget, "new"));
    ::chmod(m_strDir.c_str(), 0700);
    std::string strOut;
    ASSERT_EQ(EReadResult::kOk, ReadWholeFile(strPath, 100, strOut));
    EXPECT_EQ("old", strOut);
    // A directory in the file's place can't be replaced either, and stays.
    ASSERT_TRUE(MakeDirectories(Path("dir")));
    EXPECT_FALSE(ReplaceFileAtomically(Path("dir"), "new"));
    EXPECT_TRUE(fs::is_directory(Path("dir")));
}

TEST_F(FileTest, MakeDirectoriesCreatesMissingParentsPrivately) {
    EXPECT_TRUE(MakeDirectories(Path("a/b/c")));
    EXPECT_TRUE(MakeDirectories(Path("a/b/c")));  // already there
    EXPECT_TRUE(MakeDirectories(Path("a/b/c/")));
    struct stat st {};
    ASSERT_EQ(0, ::stat(Path("a/b").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    Write("file", "x");
    EXPECT_FALSE(MakeDirectories(Path("file")));
    EXPECT_FALSE(MakeDirectories(Path("file/sub")));
    EXPECT_FALSE(MakeDirectories(""));
}

}  // namespace
