// How the probe and the hand-over read an XMPP server entry. Parsing only: nothing here
// opens a socket, so the entries may name any address.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "xmpp/XmppEntry.h"

namespace {

using vanto::SplitEntryForHandover;
using vanto::SplitEntryForProbe;
using vanto::test::Utf8;

struct tagEntryCase {
    std::u16string strEntry;
    std::u16string strHost;  // the same for both readings
    int nProbePort;
    int nHandoverPort;
};

TEST(XmppEntry, ProbeAndHandoverReadHostAndPort) {
    const tagEntryCase arrCases[] = {
        {u"10.0.0.5", u"10.0.0.5", 5222, 5222},
        {u"10.0.0.5:443", u"10.0.0.5", 443, 443},
        {u"10.0.0.5:", u"10.0.0.5", 0, 0},  // a colon alone: port 0
        {u":443", u":443", 5222, 5222},     // its only colon first: all host
        {u":", u":", 5222, 5222},
        {u"10.0.0.5:70000", u"10.0.0.5", 4464, 4464},  // low 16 bits
        {u"10.0.0.5:1:7", u"10.0.0.5", 7, 1},          // last colon vs first colon
        {u"10.0.0.5: +443x", u"10.0.0.5", 443, 443},   // white space, sign, digits
        {u"10.0.0.5:-1", u"10.0.0.5", 65535, 65535},   // the int's low 16 bits
        {u"10.0.0.5:abc", u"10.0.0.5", 0, 0},
        {u"10.0.0.5:99999999999999999999", u"10.0.0.5", 65535, 65535},  // saturates, no overflow
        {u"xmpp.example.org:5223", u"xmpp.example.org", 5223, 5223},
        {u"a:1:", u"a", 0, 1},
        {u"", u"", 5222, 5222},
    };
    for (const tagEntryCase& c : arrCases) {
        SCOPED_TRACE(Utf8(c.strEntry));
        const vanto::tagXmppEntry probe = SplitEntryForProbe(c.strEntry);
        const vanto::tagXmppEntry handover = SplitEntryForHandover(c.strEntry);
        EXPECT_EQ(Utf8(probe.strHost), Utf8(c.strHost));
        EXPECT_EQ(Utf8(handover.strHost), Utf8(c.strHost));
        EXPECT_EQ(probe.nPort, c.nProbePort);
        EXPECT_EQ(handover.nPort, c.nHandoverPort);
    }
}

}  // namespace
