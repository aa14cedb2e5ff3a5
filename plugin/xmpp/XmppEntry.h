// XMPP server entries: a host, optionally followed by ":" and a port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vanto {

struct tagXmppEntry {
    std::u16string strHost;
    uint16_t nPort = 5222;
};

// The TCP probe's reading: the port after the last ":".
tagXmppEntry SplitEntryForProbe(std::u16string_view strEntry);
// The hand-over's reading: the port after the first ":".
tagXmppEntry SplitEntryForHandover(std::u16string_view strEntry);

}  // namespace vanto
