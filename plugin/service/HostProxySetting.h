// The host's proxy setting, as its settings interface gives it: the one reader that the
// request channel, the XMPP probe and the hand-over share.
//
// Lifetime: a record lives for one request, one probe run's choice or one hand-over, in its
// caller's frame. It holds the proxy password, so its destructor wipes every text it holds,
// whichever way its owner leaves (a return, an exception), where the compiler can't drop the
// wipe as dead.
#pragma once

#include <cstddef>

#include <vanto/IAppCore.h>

namespace vanto {

struct tagHostProxySetting {
    static constexpr std::size_t kTextBytes = 256;  // each of the host's text buffers

    tagHostProxySetting() = default;
    ~tagHostProxySetting();
    tagHostProxySetting(const tagHostProxySetting&) = delete;
    tagHostProxySetting& operator=(const tagHostProxySetting&) = delete;

    bool bInterface = false;  // the host core gave a settings interface (judged by its pointer)
    bool bSet = false;        // GetProxySetting answered non-zero: a proxy is set
    // What GetProxySetting wrote through its out-arguments, also when it answered 0. Each text
    // is terminated within its buffer. With a proxy set and a credentials flag of 0, the user
    // and the password are empty (all zero).
    int nType = 0;
    char szHost[kTextBytes] = {};
    int nPort = 0;
    int bAuth = 0;
    char szUser[kTextBytes] = {};
    char szPassword[kTextBytes] = {};
};

// Asks the host core for "setting_interface" and, when there is one, its GetProxySetting. A
// record left as it was constructed (all zero) when there is no host core or no interface. On
// the caller's thread; the host's call may take as long as the host takes. pCore: a core of the
// caller's own (vanto-host check's); null for the module's (PluginContext.h, CoreOr).
void ReadHostProxySetting(tagHostProxySetting& setting, IAPP_interface::IAppCore* pCore = nullptr);

}  // namespace vanto
