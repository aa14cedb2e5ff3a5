// Every input that a fuzzer once broke the product with stays here as a file under
// inputs/TARGET/ and is replayed through that target's entry on every build; the seeds of the
// corpora are replayed too, in the form their target receives them. The sanitizer builds see
// the same crash or report the fuzzer saw; the entries report the properties no sanitizer can.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vanto/LumoFunction.h>

#include "FuzzEntries.h"
#include "TestSupport.h"
#include "account/CompanyBind.h"
#include "common/Settings.h"
#include "directory/DirectoryData.h"

namespace {

namespace fs = std::filesystem;
using vanto::fuzz::ESeedForm;
using vanto::fuzz::tagFuzzEntry;
using vanto::test::CTestSettings;
using vanto::test::Encipher;

const fs::path kInputsDir = fs::path(VANTO_SOURCE_DIR) / "tests/fuzz_regressions/inputs";
const fs::path kSeedsDir = fs::path(VANTO_SOURCE_DIR) / "fuzz/seeds";

std::string ReadFile(const fs::path& path) { return vanto::test::ReadFile(path.string()); }

std::vector<fs::path> FilesIn(const fs::path& dir) {
    std::vector<fs::path> arrFiles;
    if (!fs::is_directory(dir)) return arrFiles;
    for (const auto& item : fs::directory_iterator(dir)) {
        if (item.is_regular_file()) arrFiles.push_back(item.path());
    }
    std::sort(arrFiles.begin(), arrFiles.end());
    return arrFiles;
}

std::vector<const tagFuzzEntry*> AllEntries() {
    std::size_t nCount = 0;
    const tagFuzzEntry* pEntries = vanto::fuzz::FuzzEntries(nCount);
    std::vector<const tagFuzzEntry*> arr;
    for (std::size_t i = 0; i < nCount; ++i) arr.push_back(&pEntries[i]);
    return arr;
}

class FuzzReplayTest : public ::testing::TestWithParam<const tagFuzzEntry*> {
  protected:
    CTestSettings m_settings;  // the service key that the seeds are enciphered with
};

TEST_P(FuzzReplayTest, SavedFindingsAndSeedsKeepEveryProperty) {
    const tagFuzzEntry& entry = *GetParam();
    for (const fs::path& file : FilesIn(kInputsDir / entry.pszName)) {
        SCOPED_TRACE("finding " + file.string());
        EXPECT_EQ("", entry.pfnRun(ReadFile(file)));
    }
    const std::vector<fs::path> arrSeeds = FilesIn(kSeedsDir / entry.pszSeedDir);
    ASSERT_FALSE(arrSeeds.empty()) << "a target without seeds starts from nothing";
    for (const fs::path& file : arrSeeds) {
        SCOPED_TRACE("seed " + file.string());
        const std::string strSeed = ReadFile(file);
        EXPECT_EQ("", entry.pfnRun(entry.eSeedForm == ESeedForm::kEnciphered ? Encipher(strSeed)
                                                                             : strSeed));
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, FuzzReplayTest, ::testing::ValuesIn(AllEntries()),
                         [](const auto& info) { return std::string(info.param->pszName); });

// A finding filed under a name no target has would never be replayed.
TEST(FuzzRegressionLayout, EveryFindingsFolderNamesATarget) {
    if (!fs::is_directory(kInputsDir)) return;
    for (const auto& item : fs::directory_iterator(kInputsDir)) {
        if (!item.is_directory()) continue;
        EXPECT_NE(nullptr, vanto::fuzz::FindFuzzEntry(item.path().filename().string()))
            << item.path();
    }
}

// The cipher text targets only reach the JSON readers when their seeds get past the cipher:
// the enciphered seeds must be answers the product accepts.
TEST(FuzzSeeds, EncipheredSeedsAreAcceptedAnswers) {
    CTestSettings settings;
    for (const fs::path& file : FilesIn(kSeedsDir / "nas")) {
        SCOPED_TRACE(file.string());
        std::vector<std::u16string> arrList;
        EXPECT_EQ(1, vanto::LoadApiServersFromText(Encipher(ReadFile(file)), arrList));
    }
    EXPECT_EQ(0, vanto::ParseBindResponse(Encipher(ReadFile(kSeedsDir / "sub/bound.json"))));
    EXPECT_EQ(1, vanto::ParseBindResponse(Encipher(ReadFile(kSeedsDir / "sub/refused.json"))));
}

// The settings target drives the parser through ParseSettingsText; it must judge a text as a
// read of the file holding it does, or the fuzzer would test something else.
TEST(FuzzSeeds, SettingsTextIsJudgedAsTheFileIs) {
    CTestSettings settings;
    // A faulty file is logged, to the default log when its "LogFile" is the fault: keep that
    // default inside the test's directory.
    const char* pszOldState = std::getenv("XDG_STATE_HOME");
    const std::string strOldState = pszOldState ? pszOldState : "";
    ::setenv("XDG_STATE_HOME", settings.Dir().Path().c_str(), 1);
    for (const fs::path& file : FilesIn(kSeedsDir / "settings")) {
        SCOPED_TRACE(file.string());
        const std::string strText = ReadFile(file);
        {
            std::ofstream out(settings.SettingsPath(), std::ios::binary | std::ios::trunc);
            out << strText;
        }
        vanto::test::WaitPastFileRecheck();
        std::string strFileError;
        const bool bSound = LumoFunction::CheckSettingsFile(strFileError) != 0;
        std::vector<std::string> arrFaults;
        const auto pSnap =
            vanto::common::ParseSettingsText(settings.SettingsPath(), strText, arrFaults);
        EXPECT_EQ(bSound, pSnap->strError.empty());
        if (!bSound) {
            EXPECT_EQ(strFileError, pSnap->strError);
        }
    }
    if (pszOldState) {
        ::setenv("XDG_STATE_HOME", strOldState.c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
