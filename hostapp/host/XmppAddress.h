// The XMPP address that the network module logs in as, built from the user name that the
// plug-in hands over, the configured XMPP domain and this machine's resource.
//
// The user name is outside input: it may not add a resource, a second domain or a control
// character to the address, so such names are refused rather than passed on.
#pragma once

#include <string>
#include <string_view>

namespace vanto::host {

struct tagXmppAddress {
    std::string strBareJid;  // local@domain
    std::string strFullJid;  // local@domain/resource, or the bare address without a resource
};

// strUser, strDomain, strResource: UTF-8. A user name that holds "@" is the bare address
// itself; any other is put before "@" and strDomain. An empty resource adds none.
// true with the address in *pAddress; false with a readable reason in *pError (which names
// the offending part, never anything secret) when the user name, the domain or the resource
// can't form a valid address.
[[nodiscard]] bool BuildXmppAddress(std::string_view strUser, std::string_view strDomain,
                                    std::string_view strResource, tagXmppAddress* pAddress,
                                    std::string* pError);

}  // namespace vanto::host
