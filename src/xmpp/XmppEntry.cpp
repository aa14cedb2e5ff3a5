#include "xmpp/XmppEntry.h"

namespace vanto {
tagXmppEntry SplitEntryForProbe(std::u16string_view s) { return {std::u16string(s), 5222}; }
tagXmppEntry SplitEntryForHandover(std::u16string_view s) { return {std::u16string(s), 5222}; }
}  // namespace vanto
