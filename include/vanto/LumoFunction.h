// The host's common support library (libVantoCommon.so), as the plug-in calls it.
//
// Every function is safe to call from any thread at the same time and lets no exception
// out. Text is UTF-16 unless said otherwise; byte strings (std::string) hold 8-bit data.
// "Nonzero for success" is the library's convention for results.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vanto/IAppCore.h>

#if defined(_WIN32) && defined(VANTO_COMMON_BUILD)
#define VANTO_COMMON_API __declspec(dllexport)
#elif defined(_WIN32)
#define VANTO_COMMON_API __declspec(dllimport)
#elif defined(VANTO_COMMON_BUILD)
#define VANTO_COMMON_API __attribute__((visibility("default")))
#else
#define VANTO_COMMON_API
#endif

namespace LumoFunction {

// The product mode: 0 "e", 1 "p", 2 "m". Other values can come from the settings and are
// passed through unchanged.
enum ELUMOMODE : int { LUMO_MODE_E = 0, LUMO_MODE_P = 1, LUMO_MODE_M = 2 };

// Reads a setting of the settings file by its key ("NASAddr", "DirectoryHost", "ServiceKey",
// ...). Nonzero with the value in strValue when the key is present with a string value or an
// integer (given in decimal); 0 and strValue untouched otherwise.
VANTO_COMMON_API int GetVantoSetting(const char16_t* pszName, std::u16string& strValue);

// Splits strText at every pszSeparator and appends the non-empty pieces, in order, to arrList.
// Returns the number of pieces appended.
VANTO_COMMON_API int GetStringList(const std::u16string& strText,
                                   std::vector<std::u16string>& arrList,
                                   const char16_t* pszSeparator);

// The application's version text ("1.0.0"). Nonzero.
VANTO_COMMON_API int GetAppVersion(std::u16string& strVersion);

// The "Mode" setting; LUMO_MODE_E when absent.
VANTO_COMMON_API int GetLumoMode();

// The short user id: the user name up to its first "@", the whole name when there is none.
VANTO_COMMON_API std::u16string GetShortUID(const std::u16string& strUserName);

// The per-user data directory, ending in a separator ("/"; "\" on Windows, under %APPDATA%),
// into a buffer of 260 units. With nFlag 1 the directory is created when missing. Nonzero on
// success; 0 (buffer empty) when the path does not fit or cannot be had.
VANTO_COMMON_API int GetAppDataDirectory(char16_t* pszBuffer, int nFlag);

// The application directory, ending in a separator, into a buffer of 260 units (on Windows the
// folder of the program's .exe unless a setting names another). Nonzero on success.
VANTO_COMMON_API int GetAppDirectory(char16_t* pszBuffer);

// This machine's XMPP resource, a stable text, into a buffer of 256 units. Nonzero on
// success; 0 when it cannot be had.
VANTO_COMMON_API int QueryMachineXMPPRes(char16_t* pszBuffer);

// Enciphers nInputLen bytes under the key (16 bytes) into the cipher text form of the
// service: base64url of a fresh IV and Blowfish-CBC blocks, PKCS#5 padded, no NUL bytes.
// Nonzero on success; 0 with strOut empty when the key is not 16 bytes.
VANTO_COMMON_API int BlowFishEncode(std::string& strOut, const unsigned char* pInput, int nInputLen,
                                    const unsigned char* pKey, int nKeyLen);

// Deciphers a cipher text of nInputLen bytes. Nonzero with the plain text up to its first
// NUL byte in strOut; 0 with strOut empty for anything malformed or a key that is not 16 bytes.
VANTO_COMMON_API int BlowFishDecode(std::string& strOut, const char* pInput, int nInputLen,
                                    const unsigned char* pKey, int nKeyLen);

// Writes one log line (time, thread, text).
VANTO_COMMON_API void WriteLog(const char16_t* pszText);

// ---- WriteLogFormat: printf-style, "%s" takes a UTF-16 text, "%d" an integer, "%%" a
// percent sign. The format is checked against the arguments at compile time.

struct tagLogArg {
    bool bIsText;
    std::u16string_view strText;  // for %s; a null pointer prints as "(null)"
    long long nValue;             // for %d
};

VANTO_COMMON_API void WriteLogFormatArgs(IAPP_interface::IAppCore* pCore, const char16_t* pszFormat,
                                         const tagLogArg* pArgs, std::size_t nArgs);

namespace detail {
template <typename T>
inline constexpr bool kIsLogText =
    std::is_convertible_v<const T&, std::u16string_view> || std::is_same_v<T, const char16_t*> ||
    std::is_same_v<T, char16_t*>;
template <typename T>
inline constexpr bool kIsLogInt = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                  !std::is_same_v<T, char> && !std::is_same_v<T, char16_t>;

// Not constexpr on purpose: reaching it during constant evaluation is the compile error.
void LogFormatMismatch(const char* pszWhy);

template <typename T>
consteval char16_t LogConversionFor() {
    static_assert(kIsLogText<T> || kIsLogInt<T>, "log arguments are UTF-16 texts or integers");
    return kIsLogInt<T> ? u'd' : u's';
}

template <typename T>
tagLogArg MakeLogArg(const T& value) {
    if constexpr (kIsLogInt<T>) {
        return {false, {}, static_cast<long long>(value)};
    } else if constexpr (std::is_pointer_v<T>) {
        return value ? tagLogArg{true, std::u16string_view(value), 0}
                     : tagLogArg{true, std::u16string_view(u"(null)"), 0};
    } else {
        return {true, std::u16string_view(value), 0};
    }
}
}  // namespace detail

template <typename... Args>
class CLogFormat {
  public:
    template <std::size_t N>
    consteval CLogFormat(const char16_t (&szFormat)[N]) : m_pszFormat(szFormat) {
        constexpr char16_t kConversions[] = {detail::LogConversionFor<Args>()..., u'\0'};
        std::size_t nArg = 0;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (szFormat[i] != u'%') continue;
            const char16_t c = szFormat[++i];
            if (c == u'%') continue;
            if (c != u's' && c != u'd') detail::LogFormatMismatch("only %s, %d and %% are known");
            if (nArg >= sizeof...(Args)) detail::LogFormatMismatch("more conversions than values");
            if (c != kConversions[nArg]) detail::LogFormatMismatch("conversion does not fit value");
            ++nArg;
        }
        if (nArg != sizeof...(Args)) detail::LogFormatMismatch("more values than conversions");
    }
    const char16_t* Text() const { return m_pszFormat; }

  private:
    const char16_t* m_pszFormat;
};

template <typename... Args>
void WriteLogFormat(IAPP_interface::IAppCore* pCore,
                    std::type_identity_t<CLogFormat<std::decay_t<Args>...>> format,
                    const Args&... args) {
    const tagLogArg arrArgs[sizeof...(Args) + 1] = {
        detail::MakeLogArg<std::decay_t<const Args&>>(args)..., tagLogArg{}};
    WriteLogFormatArgs(pCore, format.Text(), arrArgs, sizeof...(Args));
}

// The same without the core; used where none is at hand (probe threads).
template <typename... Args>
void WriteLogFormat(std::type_identity_t<CLogFormat<std::decay_t<Args>...>> format,
                    const Args&... args) {
    WriteLogFormat<Args...>(nullptr, format, args...);
}

// ---- Host-side extensions (the plug-in does not call these).

// Receives the text of every log line as it is written (the text alone: no time, thread or
// line end), on the writing thread.
// Returns an id for RemoveLogSink. Sinks must not write to the log themselves.
using LogSink = std::function<void(std::u16string_view strLine)>;
VANTO_COMMON_API int AddLogSink(LogSink sink);
// Withdraws a sink. When it returns, no call into that sink is running on another thread or
// will start, so its captures may be destroyed at once. Called from inside the sink itself,
// it does not wait for that own call. An unknown id does nothing.
VANTO_COMMON_API void RemoveLogSink(int nId);

// A setting's value of any type as compact JSON text ("{...}", "[...]", "\"text\"", "12").
// Nonzero when the key is present (and, for a known key, of its type); 0 and strJson
// untouched otherwise. The reference host core reads the "Proxy" object through it.
VANTO_COMMON_API int GetVantoSettingJson(const char16_t* pszName, std::string& strJson);

// The settings file's path as it is now chosen ($VANTO_SETTINGS, else the XDG place; on
// Windows %APPDATA%\Vanto\settings.json); empty when no home directory can be found.
VANTO_COMMON_API std::string SettingsFilePath();

// For programs that refuse to start on a bad settings file: nonzero when the file is missing
// or valid; 0 with strError "PATH: reason" when it exists but can't be read, is not a JSON
// object, or holds a known key of the wrong type (a "ServiceKey" that is not 16 ASCII
// characters counts as one). The reason never quotes a value.
VANTO_COMMON_API int CheckSettingsFile(std::string& strError);

}  // namespace LumoFunction
