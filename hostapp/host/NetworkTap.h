// A network module in front of another: forwards every call unchanged and tells an observer
// about it, with a copy of its arguments from which the passwords have been left out (the
// login password is never copied; the proxy password is zeroed). vanto-host puts it in front of
// whichever module it runs, so the output shows each call the plug-in makes.
//
// Threads: as the module behind it; the observer is called on the calling thread — after the
// call with its result for the queries and settings, before it for StartLogin and Disconnect,
// whose consequences (status lines, event 100) should read after them.
#pragma once

#include <chrono>
#include <functional>

#include <vanto/IAppCore.h>
#include <vanto/RecordingNetwork.h>

namespace vanto::hostapp {

class CNetworkTap final : public INetwork {
  public:
    using Observer = std::function<void(const host::tagNetCall& call)>;

    // Both must outlive the tap.
    CNetworkTap(INetwork& inner, Observer observer)
        : m_inner(inner), m_observer(std::move(observer)) {}

    int GetState() override;
    int Reset() override;
    int SetServerInfo(const tagNetServerInfo* pInfo) override;
    int SetP2PServers(const std::vector<std::string>* pList) override;
    int GetServerInfo(tagNetServerInfo* pInfo) override;
    int StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                   const char16_t* pszResource, int nLoginParam) override;
    int Disconnect() override;

    // Disconnect waits this long before it reaches the module behind (0: not at all), so that
    // a test can act while a log-out is certainly in progress. Set before the first call.
    void SetDisconnectHold(std::chrono::milliseconds hold) { m_disconnectHold = hold; }

  private:
    void Tell(const host::tagNetCall& call);

    INetwork& m_inner;
    const Observer m_observer;
    std::chrono::milliseconds m_disconnectHold{0};
};

}  // namespace vanto::hostapp
