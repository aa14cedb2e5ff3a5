// Compiled, not run: each FORMAT_CASE other than 0 pairs a format with values that don't fit,
// which must be a compile error; case 0 is the same file done right and must compile.
#include <vanto/LumoFunction.h>

void Use(const char16_t* pszText, const std::u16string& strText, int nValue) {
#if FORMAT_CASE == 0
    LumoFunction::WriteLogFormat(u"%s %s %d %d%%", pszText, strText, nValue, 7L);
    LumoFunction::WriteLogFormat(nullptr, u"plain");
    LumoFunction::WriteLogFormat(u"%s=%d", u"literal", 1);  // a literal is a text too
#elif FORMAT_CASE == 1
    LumoFunction::WriteLogFormat(u"%d", pszText);  // text for %d
#elif FORMAT_CASE == 2
    LumoFunction::WriteLogFormat(u"%s", nValue);  // a number for %s
#elif FORMAT_CASE == 3
    LumoFunction::WriteLogFormat(u"%s %s", strText);  // a value missing
#elif FORMAT_CASE == 4
    LumoFunction::WriteLogFormat(u"%s", strText, nValue);  // a value too many
#elif FORMAT_CASE == 5
    LumoFunction::WriteLogFormat(u"%x", nValue);  // an unknown conversion
#elif FORMAT_CASE == 6
    LumoFunction::WriteLogFormat(u"%s", "narrow");  // 8-bit text is not a log text
#elif FORMAT_CASE == 7
    LumoFunction::WriteLogFormat(u"%d", true);  // a bool is no integer
#endif
    (void)pszText, (void)strText, (void)nValue;
}
