// The settings file as the common library sees it: one JSON object, re-read whenever the file
// on disk changed, so a rewritten file takes effect without a restart. The file is looked at
// (a stat) at most once every kFileRecheckInterval per process, not for every read: a change
// is seen within that interval of being made. A log-in reads its settings and writes its log
// lines some twenty times within a millisecond or two.
//
// Threads: every function may be called from any thread at once. A snapshot is immutable and
// shared; a caller may keep it as long as it likes.
//
// Faults in the file (not JSON, not an object, a known key of the wrong type) are logged once
// per change of the file, with the path and the reason but never a value, and the faulty part
// (the whole file, or that key) then reads as absent.
#pragma once

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <vanto/LumoFunction.h>

namespace vanto::common {

// How old what a process knows of its settings file, and of its log file's place, may be: a
// rewritten or removed settings file, or a log file moved away, is seen by the first read or
// log line this long after the change at the latest.
inline constexpr std::chrono::milliseconds kFileRecheckInterval{2};

struct tagSettingsSnapshot {
    std::string strPath;   // the file this was read from; empty when none could be named
    bool bExists = false;  // the file was there when it was read
    std::string strError;  // first fault found ("PATH: reason"); empty for a sound file
    Json::Value root{Json::objectValue};  // the usable keys only: faulty ones are left out
};

// The path as chosen now: $VANTO_SETTINGS, else $XDG_CONFIG_HOME/vanto/settings.json, else
// ~/.config/vanto/settings.json. Empty when there is no home directory to be found.
std::string ResolveSettingsPath();

// The snapshot that a settings file at strPath holding strText reads as, judged exactly as a
// read of the file is, without touching the file system. Each fault is appended to arrFaults
// as its log line; nothing is logged here. Never null. Exported on its own so
// that fuzzers and tests can drive the parser with bytes.
VANTO_COMMON_API std::shared_ptr<tagSettingsSnapshot> ParseSettingsText(
    const std::string& strPath, std::string_view strText, std::vector<std::string>& arrFaults);

// The current snapshot, re-read first when the file changed (looked at once every
// kFileRecheckInterval at most) or the path is another. Never null.
std::shared_ptr<const tagSettingsSnapshot> CurrentSettings();

// A usable key's value, or nullptr when absent (or faulty).
const Json::Value* FindSetting(const tagSettingsSnapshot& snapshot, const std::string& strKey);

// A string key's text (UTF-8) or an integer key in decimal. false when absent or of another
// type; also false for an empty text when bNonEmpty is set.
bool SettingText(const tagSettingsSnapshot& snapshot, const std::string& strKey,
                 std::string& strValue, bool bNonEmpty = false);

}  // namespace vanto::common
