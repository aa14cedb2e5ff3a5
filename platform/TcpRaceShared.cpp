// The part of the TCP race that both systems share; the bookkeeping is in TcpRaceSlots.h.
#include "platform/TcpRace.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

namespace vanto::platform {

bool ParseIpv4(const std::string& strHost, uint32_t& nAddress) {
    // The same call on both systems (Winsock's answers in an unsigned long).
    if (!HasOnlyIpv4Numerals(strHost)) return false;
    const auto nParsed = ::inet_addr(strHost.c_str());
    if (nParsed == INADDR_NONE) return false;
    nAddress = static_cast<uint32_t>(nParsed);
    return true;
}

}  // namespace vanto::platform
