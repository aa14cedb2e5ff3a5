// The settings file as the programs judge it before they start: one wording for vanto-host
// and vanto-cipher, so a bad file reads the same whichever program meets it.
#pragma once

#include <string>
#include <vector>

namespace vanto::hostapp {

// The settings file chosen now ($VANTO_SETTINGS, else the XDG place) must be there and sound.
// false with one line "PATH: reason" in *pError; strHowToName is how this program names
// another file ("--settings FILE or VANTO_SETTINGS"), for the reason of a missing one.
[[nodiscard]] bool CheckSettingsPresent(const std::string& strHowToName, std::string* pError);

// A MachineIdFile that is set must give a machine id (the hand-over gives up silently
// without one). false with the reason in *pError.
[[nodiscard]] bool CheckMachineIdFile(const std::string& strPath, std::string* pError);

// The settings that are sound JSON but can't work as meant, each a warning naming the setting
// and a fix that passes this same check. Never quotes the service key.
std::vector<std::string> SettingsWarnings(const std::string& strPath);

// What a NASAddr entry should read, or "" when it is fine as it is: "http://" in front of an
// entry without a scheme, and no trailing "/".
std::string SuggestedNasEntry(const std::string& strEntry);

}  // namespace vanto::hostapp
