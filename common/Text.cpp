// The small text helpers of the library: lists, the short user id, version and mode.
#include <vanto/LumoFunction.h>

#include "Settings.h"

#ifndef VANTO_VERSION
#error "VANTO_VERSION comes from the project version in CMake"
#endif

namespace LumoFunction {

int GetStringList(const std::u16string& strText, std::vector<std::u16string>& arrList,
                  const char16_t* pszSeparator) {
    try {
        const std::u16string_view separator = pszSeparator ? pszSeparator : u"";
        if (separator.empty()) {
            // Nothing to split at: the text is one piece.
            if (strText.empty()) return 0;
            arrList.push_back(strText);
            return 1;
        }
        std::vector<std::u16string> arrPieces;
        std::size_t nStart = 0;
        for (;;) {
            const std::size_t nAt = strText.find(separator, nStart);
            const std::size_t nEnd = nAt == std::u16string::npos ? strText.size() : nAt;
            if (nEnd > nStart) arrPieces.push_back(strText.substr(nStart, nEnd - nStart));
            if (nAt == std::u16string::npos) break;
            nStart = nAt + separator.size();
        }
        // Appended only when all pieces are made, so a failure leaves the list as it was.
        arrList.insert(arrList.end(), std::make_move_iterator(arrPieces.begin()),
                       std::make_move_iterator(arrPieces.end()));
        return static_cast<int>(arrPieces.size());
    } catch (...) {
        return 0;
    }
}

int GetAppVersion(std::u16string& strVersion) {
    try {
        const std::string_view version = VANTO_VERSION;
        strVersion.assign(version.begin(), version.end());
        return 1;
    } catch (...) {
        return 0;
    }
}

int GetLumoMode() {
    try {
        const auto pSettings = vanto::common::CurrentSettings();
        const Json::Value* pMode = vanto::common::FindSetting(*pSettings, "Mode");
        // The settings check has already dropped a Mode that is not an int.
        return pMode ? pMode->asInt() : LUMO_MODE_E;
    } catch (...) {
        return LUMO_MODE_E;
    }
}

std::u16string GetShortUID(const std::u16string& strUserName) {
    try {
        return strUserName.substr(0, strUserName.find(u'@'));
    } catch (...) {
        return {};
    }
}

}  // namespace LumoFunction
