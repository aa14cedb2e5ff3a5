// The "TlsOnly" setting: a client that never falls back to plain text, and the base URLs of the
// service that the client side forms by itself (from a host, or a host and port), which follow
// it. A base URL that is given whole (a "NASAddr" entry) keeps the scheme it was given; under
// TlsOnly only an https:// one may be asked.
//
// One reading for the plug-in (the directory lookup), the XMPP module and vanto-host's own
// checks, so that none of them can go out in plain text where another would refuse to.
// Internal to the host's libraries and the plug-in: not installed.
//
// Threads: every function may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <vanto/LumoFunction.h>

namespace vanto::http {

// true when the settings say "TlsOnly": true. Absent or false: false; a value that is no
// boolean is a fault of the settings file (logged, and vanto-host refuses to start on it) and
// reads as absent here.
inline bool TlsOnlySetting() {
    std::string strJson;
    return LumoFunction::GetVantoSettingJson(u"TlsOnly", strJson) != 0 && strJson == "true";
}

// The scheme put in front of a host and port that the client forms a URL from.
inline std::u16string FormedScheme(bool bTlsOnly) { return bTlsOnly ? u"https://" : u"http://"; }

// A URL given whole that names https, in any case of letters ("HTTPS://" is the same scheme).
inline bool IsHttpsUrl(std::u16string_view strUrl) {
    constexpr std::u16string_view kScheme = u"https://";
    if (strUrl.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char16_t c = strUrl[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

// The two built-in directory servers on strHost, in the order they are asked: port 80, then
// 8000; under TlsOnly the same two places over TLS, port 443, then 8443.
inline std::vector<std::u16string> BuiltInDirectoryServers(const std::u16string& strHost,
                                                           bool bTlsOnly) {
    const std::u16string strScheme = FormedScheme(bTlsOnly);
    return {strScheme + strHost + (bTlsOnly ? u":443" : u":80"),
            strScheme + strHost + (bTlsOnly ? u":8443" : u":8000")};
}

}  // namespace vanto::http
