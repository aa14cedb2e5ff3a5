// A host that goes into a URL composed by hand (a proxy URL, the tunnel's target, a directory
// server's base URL, the XMPP probe's URL): which hosts may, and how one is written there. One
// check serves every place that composes such a URL, so none lets a host change what its URL
// names (no scheme, user part, path, query or fragment).
// Internal to the host's libraries and the plug-in: not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vanto::http {

// A host name or an IPv4 literal: letters, digits, hyphens and dots, nothing else.
inline bool IsHostName(std::string_view strHost) {
    if (strHost.empty()) return false;
    for (char c : strHost) {
        const bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!bOk) return false;
    }
    return true;
}

// An IPv6 literal, bare or in brackets: hex digits, colons (at least two) and dots (an IPv4
// tail), nothing else.
inline bool IsIpv6Literal(std::string_view strHost) {
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    std::size_t nColons = 0;
    for (char c : strHost) {
        const bool bHex =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (c == ':') {
            ++nColons;
        } else if (!bHex && c != '.') {
            return false;
        }
    }
    return nColons >= 2;
}

// The check of a host that goes into a composed URL: a host name, an IPv4 or an IPv6 literal
// (which UrlHost puts in brackets).
inline bool IsPlainHost(std::string_view strHost) {
    return IsHostName(strHost) || IsIpv6Literal(strHost);
}

// A directory entry as it may become a base URL after "http://": a host name, an IPv4
// literal or an IPv6 literal in brackets, then optionally ":" and a decimal port from 1 to
// 65535. Anything else (a user part, a path, a query, a fragment, a second colon, a bare IPv6
// literal, an empty or out-of-range port) is refused.
inline bool IsHostAndPort(std::string_view strEntry) {
    std::size_t nColon = std::string_view::npos;
    if (!strEntry.empty() && strEntry.front() == '[') {
        const std::size_t nClose = strEntry.find(']');
        if (nClose == std::string_view::npos || !IsIpv6Literal(strEntry.substr(0, nClose + 1)))
            return false;
        if (nClose + 1 < strEntry.size() && strEntry[nClose + 1] != ':') return false;
        if (nClose + 1 < strEntry.size()) nColon = nClose + 1;
    } else {
        nColon = strEntry.find(':');
        if (!IsHostName(strEntry.substr(0, nColon))) return false;
    }
    if (nColon == std::string_view::npos) return true;
    const std::string_view strPort = strEntry.substr(nColon + 1);
    if (strPort.empty() || strPort.size() > 5) return false;
    uint32_t nPort = 0;
    for (char c : strPort) {
        if (c < '0' || c > '9') return false;
        nPort = nPort * 10 + static_cast<uint32_t>(c - '0');
    }
    return nPort >= 1 && nPort <= 65535;
}

// The host as a URL writes it: a bare IPv6 literal in brackets.
inline std::string UrlHost(std::string_view strHost) {
    if (!strHost.empty() && strHost.find(':') != std::string_view::npos && strHost.front() != '[')
        return "[" + std::string(strHost) + "]";
    return std::string(strHost);
}

}  // namespace vanto::http
