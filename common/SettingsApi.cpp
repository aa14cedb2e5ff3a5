// The exported settings calls over the re-reading snapshot of Settings.h.
#include <json/writer.h>

#include <vanto/LumoFunction.h>

#include "Settings.h"
#include "Utf8.h"

namespace LumoFunction {

// Integers come back in decimal, so a Mode of 2 gives "2", and an empty string still counts as
// found; true/false, objects and null give 0. strValue changes only on success.
int GetVantoSetting(const char16_t* pszName, std::u16string& strValue) {
    try {
        if (!pszName) return 0;
        const auto pSettings = vanto::common::CurrentSettings();
        std::string strText;
        if (!vanto::common::SettingText(*pSettings, vanto::common::Utf8FromUtf16(pszName), strText))
            return 0;
        strValue = vanto::common::Utf16FromUtf8(strText);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Takes a value of whatever type, so text arrives with its JSON quotes: "a" is three characters
// here.
int GetVantoSettingJson(const char16_t* pszName, std::string& strJson) {
    try {
        if (!pszName) return 0;
        // Held until the value is written out: pValue points into this snapshot, which another
        // thread's re-read may drop from the cache.
        const auto pSettings = vanto::common::CurrentSettings();
        const Json::Value* pValue =
            vanto::common::FindSetting(*pSettings, vanto::common::Utf8FromUtf16(pszName));
        if (!pValue) return 0;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        strJson = Json::writeString(builder, *pValue);
        return 1;
    } catch (...) {
        return 0;
    }
}

std::string SettingsFilePath() {
    try {
        return vanto::common::ResolveSettingsPath();
    } catch (...) {
        return {};
    }
}

// A missing file passes, as its snapshot carries no error; otherwise only the first fault is
// reported.
int CheckSettingsFile(std::string& strError) {
    try {
        const auto pSettings = vanto::common::CurrentSettings();
        if (pSettings->strError.empty()) return 1;
        strError = pSettings->strError;
        return 0;
    } catch (...) {
        strError = "settings file: cannot be checked";
        return 0;
    }
}

}  // namespace LumoFunction
