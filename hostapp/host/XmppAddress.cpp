/*
 * A log-in address is put together in two stages: first the user name is split and its parts, the
 * domain and the resource are checked, then the pieces are joined. The first check that fails ends
 * the call through Fail, so *pAddress is changed only on success.
 */
#include "XmppAddress.h"

namespace vanto::host {

namespace {

bool HasControlOrSpace(std::string_view str) {
    for (const char c : str) {
        // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and count as control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return true;
    }
    return false;
}

// Characters that a local part may not hold (RFC 7622 section 3.3.1).
constexpr std::string_view kLocalForbidden = "\"&'/:<>@";

// Returns false so that a caller can refuse in one statement; with a null pError the reason is
// dropped.
bool Fail(std::string* pError, std::string strWhy) {
    if (pError) *pError = std::move(strWhy);
    return false;
}

}  // namespace

bool BuildXmppAddress(std::string_view strUser, std::string_view strDomain,
                      std::string_view strResource, tagXmppAddress* pAddress, std::string* pError) {
    if (strUser.empty()) return Fail(pError, "the user name is empty");
    if (HasControlOrSpace(strUser))
        return Fail(pError, "the user name holds a space or a control character");

    std::string_view strLocal = strUser;
    std::string_view strHost = strDomain;
    // Splits at the first "@": "a@b@c" leaves "b@c" as the host, which the host check refuses.
    // When there is an "@", strDomain isn't used or checked.
    const std::size_t nAt = strUser.find('@');
    if (nAt != std::string_view::npos) {
        strLocal = strUser.substr(0, nAt);
        strHost = strUser.substr(nAt + 1);
        if (strHost.empty()) return Fail(pError, "the user name has nothing after \"@\"");
    }
    if (strLocal.empty()) return Fail(pError, "the user name has nothing before \"@\"");
    if (strLocal.find_first_of(kLocalForbidden) != std::string_view::npos)
        return Fail(pError,
                    "the user name holds a character that an XMPP address can't hold "
                    "before \"@\" (one of \" & ' / : < > @)");
    if (strHost.empty()) return Fail(pError, "there is no XMPP domain to put after the user name");
    // A "/" here would start the resource early, so that "b/c" as a domain would add a resource of
    // its own.
    if (HasControlOrSpace(strHost) || strHost.find_first_of("/@") != std::string_view::npos)
        return Fail(pError,
                    "the XMPP domain \"" + std::string(strHost) + "\" is not a valid domain");
    for (const char c : strResource) {
        const auto u = static_cast<unsigned char>(c);
        // Unlike in the other two parts, a space (0x20) is allowed here, and so are "/" and "@".
        if (u < 0x20 || u == 0x7F)
            return Fail(pError, "the XMPP resource holds a control character");
    }

    tagXmppAddress address;
    address.strBareJid.append(strLocal).append("@").append(strHost);
    address.strFullJid = address.strBareJid;
    if (!strResource.empty()) address.strFullJid.append("/").append(strResource);
    if (pAddress) *pAddress = std::move(address);
    return true;
}

}  // namespace vanto::host
