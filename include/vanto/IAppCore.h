// The host application core as the plug-in sees it, and the interfaces it gives out by name.
//
// Every operation is virtual and declared in slot order: a host built by another compiler
// run of the same toolchain calls the same slots. No operation lets an exception out; every
// implementation catches at its own boundary and returns its failure value.
//
// Text at these interfaces is UTF-16 (char16_t), NUL-terminated. Interface pointers handed
// out by GetInterface are never released by the caller and stay valid while the plug-in is
// loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace IAPP_interface {

// A receiver of host events. The event manager calls OnEvent on a thread of its own choosing:
// later on a thread of the core's (the reference core: its delivery thread), or at once, from
// inside the PostEvent that raised it, on the posting thread. Both are allowed; the plug-in
// holds none of its locks while it posts, so its own OnEvent may run inside its PostEvent.
class IEventHandler {
  public:
    // nEvent: the event id; nParam: its parameter; pReserved: ignored by every handler.
    // Returns 0.
    virtual int OnEvent(int nEvent, int nParam, void* pReserved) = 0;

  protected:
    ~IEventHandler() = default;
};

class IAppCore {
  public:
    // 1. Offers pInterface under pszName. Returns a cookie for UnregisterInterface (> 0),
    //    or -1 when the name is empty or taken by another interface.
    virtual int RegisterInterface(const char16_t* pszName, void* pInterface) = 0;
    // 2. Withdraws the interface registered under the cookie. 0, or -1 for an unknown cookie.
    virtual int UnregisterInterface(int nCookie) = 0;
    // 3. Looks an interface up by name. The caller nulls *ppInterface first. 0 and the
    //    interface in *ppInterface when found; -1 and *ppInterface untouched otherwise.
    virtual int GetInterface(const char16_t* pszName, void** ppInterface) = 0;
    // 4. Raises an event. pszParam2 may be null and is valid only during the call; the core
    //    copies it. nParam3 is always 1 from the plug-in. Returns 0. A core may run the
    //    handlers inside the call (see IEventHandler); the reference core only queues it.
    virtual int PostEvent(int nEvent, int nParam1, const char16_t* pszParam2, int nParam3) = 0;

  protected:
    ~IAppCore() = default;
};

}  // namespace IAPP_interface

// "core_eventmagr": the subscription list of event handlers.
class IEventManager {
  public:
    // 1. Subscribes pHandler with the given priority (the plug-in passes 3). 0, or -1 when null.
    //    Handlers are called in ascending priority (lower numbers first), then in the order of
    //    subscription: a host handler of priority 1 or 2 sees an event before the plug-in.
    virtual int AddEventHandler(int nPriority, IAPP_interface::IEventHandler* pHandler) = 0;
    // 2. Unsubscribes pHandler. When it returns, no delivery to pHandler is running or will
    //    start, unless it is called from inside that handler's own OnEvent. 0, or -1 if unknown.
    virtual int RemoveEventHandler(IAPP_interface::IEventHandler* pHandler) = 0;

  protected:
    ~IEventManager() = default;
};

// The record handed to INetwork::SetServerInfo: 1040 bytes, texts are NUL-terminated ANSI text.
struct tagNetServerInfo {
    int32_t bUseProxy;          // 1 when the host's proxy setting is in use
    char szSrvHost[256];        // chosen XMPP server host, at most 254 bytes
    int32_t nSrvPort;           // its port, 0 to 65535
    int32_t nProxyType;         // host proxy type (1 HTTP, 2 SOCKS5) when bUseProxy is 1, else 0
    char szProxyHost[256];      // as the settings interface wrote it
    int32_t nProxyPort;         // as the settings interface wrote it
    char szProxyUser[256];      // empty unless the proxy takes credentials
    char szProxyPassword[256];  // empty unless the proxy takes credentials; never logged
};
static_assert(sizeof(tagNetServerInfo) == 1040);
static_assert(offsetof(tagNetServerInfo, szSrvHost) == 4);
static_assert(offsetof(tagNetServerInfo, nSrvPort) == 260);
static_assert(offsetof(tagNetServerInfo, nProxyType) == 264);
static_assert(offsetof(tagNetServerInfo, szProxyHost) == 268);
static_assert(offsetof(tagNetServerInfo, nProxyPort) == 524);
static_assert(offsetof(tagNetServerInfo, szProxyUser) == 528);
static_assert(offsetof(tagNetServerInfo, szProxyPassword) == 784);

// "net_network": the host's network module, which performs the XMPP log-in itself.
// The plug-in calls it on its log-in worker thread, one call after the other.
class INetwork {
  public:
    // 1. 0 when a log-in may be handed over; any other value means the module is busy. Asked
    //    right after Reset: non-zero there makes the plug-in give the hand-over up (one log
    //    line, no event) and the log-in stays busy until the module posts 100 or 101, or the
    //    host calls Logout.
    virtual int GetState() = 0;
    // 2. Called first in every hand-over. Forgets the previous log-in's server and lists, and
    //    ends or abandons a session that an earlier StartLogin began (that log-in may have been
    //    stopped meanwhile): after Reset no 100 or 101 may come for it.
    virtual int Reset() = 0;
    // 3. The server to log in to; the record is valid only during the call (copy it).
    virtual int SetServerInfo(const tagNetServerInfo* pInfo) = 0;
    // 4. The P2P servers. The list is the plug-in's own and lives as long as the plug-in is
    //    loaded; it changes only with the next directory answer. The module may keep a pointer.
    virtual int SetP2PServers(const std::vector<std::string>* pList) = 0;
    // 5. The server record last set; not called by the plug-in.
    virtual int GetServerInfo(tagNetServerInfo* pInfo) = 0;
    // 6. Starts the log-in. Texts are valid only during the call. The outcome comes back as
    //    host events: 101 with 4 (logged in), 101 with 6 (failed), 100 (logged out).
    virtual int StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                           const char16_t* pszResource, int nLoginParam) = 0;
    // 7. Ends the XMPP session; event 100 follows.
    virtual int Disconnect() = 0;

  protected:
    ~INetwork() = default;
};

// "setting_interface": the host's settings.
class ISetting {
  public:
    // 1-8: the host's own settings store, not called by the plug-in. Names are setting keys;
    // string buffers hold nSize units including the terminator. 0 on success, -1 otherwise.
    virtual int GetIntValue(const char16_t* pszName, int* pnValue) = 0;
    virtual int SetIntValue(const char16_t* pszName, int nValue) = 0;
    virtual int GetStringValue(const char16_t* pszName, char16_t* pszValue, int nSize) = 0;
    virtual int SetStringValue(const char16_t* pszName, const char16_t* pszValue) = 0;
    virtual int RemoveValue(const char16_t* pszName) = 0;
    virtual int Save() = 0;
    virtual int Reload() = 0;
    virtual int SetProxySetting(int nType, const char* pszHost, int nPort, int bAuth,
                                const char* pszUser, const char* pszPassword) = 0;
    // 9. The host's proxy. Text buffers are 256 bytes (NUL-terminated ANSI text); the others
    //    point to int. Non-zero when a proxy is set (type 1 HTTP, 2 SOCKS5). The out-arguments
    //    may be written also when it answers 0.
    virtual int GetProxySetting(int* pnType, char* pszHost, int* pnPort, int* pbAuth, char* pszUser,
                                char* pszPassword) = 0;

  protected:
    ~ISetting() = default;
};

// "prop_interface": the account's authorisation properties, one document per user.
class IProperty {
  public:
    // 1. Length in UTF-16 units of the user's document, -1 when there is none.
    virtual int GetUserPropLength(const char16_t* pszUserName) = 0;
    // 2. Copies the document into pszText (nSize units with the terminator). 0, or -1 when
    //    there is none or it does not fit.
    virtual int GetUserProp(const char16_t* pszUserName, char16_t* pszText, int nSize) = 0;
    // 3. Stores the user's document; the text (nLength units, need not be terminated) is copied.
    virtual int SetUserProp(const char16_t* pszUserName, const char16_t* pszText, int nLength) = 0;

  protected:
    ~IProperty() = default;
};
