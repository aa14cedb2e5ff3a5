// A host that goes into a URL composed by hand (a proxy URL, the tunnel's target): which hosts
// may, and how one is written there. The HTTP client and the host's XMPP tunnel both compose
// such URLs; one check serves both, so neither lets a host change what its URL names.
// Internal to the host's libraries: not installed.
#pragma once

#include <string>
#include <string_view>

namespace vanto::http {

// Only characters that can't change what the composed URL names (no scheme, user part, path
// or query). ':' is allowed for IPv6 literals, which UrlHost puts in brackets.
inline bool IsPlainHost(std::string_view strHost) {
    if (strHost.empty()) return false;
    for (char c : strHost) {
        const bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':' ||
                         c == '[' || c == ']';
        if (!bOk) return false;
    }
    return true;
}

// The host as a URL writes it: a bare IPv6 literal in brackets.
inline std::string UrlHost(std::string_view strHost) {
    if (!strHost.empty() && strHost.find(':') != std::string_view::npos && strHost.front() != '[')
        return "[" + std::string(strHost) + "]";
    return std::string(strHost);
}

}  // namespace vanto::http
