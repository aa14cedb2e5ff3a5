// XMPP server entries as the directory lists them: "host" or "host:port".
//
// The probe and the hand-over read the port of an entry with two colons differently (after
// the last and after the first); both read the host as the text before the first colon. The
// number is read as the host platform's wide atoi reads it: optional white space and sign,
// then digits up to the first other character, 0 when there are none; a value past the int
// range saturates (never overflows) before it is cut to its low 16 bits.
#include "xmpp/XmppEntry.h"

#include <cstdint>

#include "platform/TextConv.h"

namespace vanto {
namespace {

constexpr uint16_t kDefaultXmppPort = 5222;

uint16_t ParsePort(std::u16string_view s) {
    // Saturated at the ends of int, then cut to its low 16 bits.
    const int nValue = platform::WideTextToInt(s);
    return static_cast<uint16_t>(static_cast<uint32_t>(nValue) & 0xFFFFu);
}

// The port follows the last colon for the probe, the first for the hand-over.
tagXmppEntry Split(std::u16string_view s, bool bPortAfterLast) {
    // A colon at position 0 alone does not make a port: such an entry is a host as a whole.
    if (s.size() < 2 || s.find(u':', 1) == std::u16string_view::npos) {
        return {std::u16string(s), kDefaultXmppPort};
    }
    const std::size_t nFirst = s.find(u':');
    const std::size_t nPortColon = bPortAfterLast ? s.rfind(u':') : nFirst;
    return {std::u16string(s.substr(0, nFirst)), ParsePort(s.substr(nPortColon + 1))};
}

}  // namespace

tagXmppEntry SplitEntryForProbe(std::u16string_view strEntry) { return Split(strEntry, true); }

tagXmppEntry SplitEntryForHandover(std::u16string_view strEntry) { return Split(strEntry, false); }

}  // namespace vanto
