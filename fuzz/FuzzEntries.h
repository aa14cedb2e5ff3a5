// The fuzz entries: one function per place where outside bytes enter the plug-in or the
// common library, shared by the libFuzzer targets (fuzz/FuzzMain.cpp) and the replay of saved
// findings (tests/fuzz_regressions).
//
// Each entry takes the raw input and returns an empty text when every property that must hold
// for any input held, else a short description of the one that broke. Crashes, sanitizer
// reports and leaks are the fuzzer's to see; the descriptions cover what no sanitizer can
// (a rejected answer that changed the lists, a round trip that lost bytes).
//
// Environment: the entries that decipher read "ServiceKey" from the settings file named by
// VANTO_SETTINGS, which the caller sets up before the first call (SetUpFuzzEnvironment for
// the fuzzers, CTestSettings for the tests). Single-threaded: one call at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vanto::fuzz {

// How a target's seed files are given to it: as they are, or enciphered with the service
// key first (the seeds are plain JSON; the cipher text targets must receive cipher text).
enum class ESeedForm { kPlain, kEnciphered };

struct tagFuzzEntry {
    const char* pszName;  // the target's name: fuzz_<name>
    std::string (*pfnRun)(std::string_view strInput);
    const char* pszSeedDir;  // under fuzz/seeds/
    ESeedForm eSeedForm;
};

// Every entry, in a fixed order.
const tagFuzzEntry* FuzzEntries(std::size_t& nCount);
// The entry named pszName, or null.
const tagFuzzEntry* FindFuzzEntry(std::string_view strName);

// For the fuzz targets only: writes a settings file with the test service key (and a log that
// goes nowhere) into $VANTO_FUZZ_WORKDIR, or a fresh directory under /tmp, and points
// VANTO_SETTINGS at it. false when that failed (the target can't reach the JSON then).
bool SetUpFuzzEnvironment();

}  // namespace vanto::fuzz
