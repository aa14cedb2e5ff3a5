// "net_network" of the reference core: a network module that performs no log-in, records every
// call with a copy of its arguments, and reports outcomes as a real module would, through
// events raised with CEventManager::RaiseEvent: queued for the delivery thread, or, in the
// manager's synchronous mode, delivered inline on the calling thread before the call returns.
//
// Threads: any; every call and accessor is safe against every other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vanto/EventManager.h>
#include <vanto/HostCoreApi.h>
#include <vanto/IAppCore.h>
#include <vanto/SubscriberList.h>

namespace vanto::host {

// One call on the network module. Only the members that the call has are filled.
struct tagNetCall {
    std::string strName;              // "GetState", "Reset", "SetServerInfo", ...
    tagNetServerInfo info{};          // SetServerInfo's record, GetServerInfo's answer
    std::vector<std::string> vecP2p;  // SetP2PServers' list, copied during the call
    std::u16string strUser, strPassword, strResource;  // StartLogin's texts (null: empty)
    int nParam = 0;                                    // StartLogin's login parameter
    int nResult = 0;                                   // what the call returned
};

class VANTO_HOSTCORE_API CRecordingNetwork final : public INetwork {
  public:
    // What follows a StartLogin: nothing, or event 101 raised once the call is recorded.
    enum class EAfter { kNothing, kOnline /* 101 with 4 */, kFailed /* 101 with 6 */ };

    explicit CRecordingNetwork(CEventManager& events) : m_events(events) {}
    CRecordingNetwork(const CRecordingNetwork&) = delete;
    CRecordingNetwork& operator=(const CRecordingNetwork&) = delete;

    int GetState() override;  // the answer set by SetStateAnswer (0 at first)
    int Reset() override;     // forgets the record set last; 0
    int SetServerInfo(const tagNetServerInfo* pInfo) override;          // 0, -1 for null
    int SetP2PServers(const std::vector<std::string>* pList) override;  // 0, -1 for null
    int GetServerInfo(tagNetServerInfo* pInfo) override;  // the record set last; -1 for null
    int StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                   const char16_t* pszResource,
                   int nLoginParam) override;  // 0; then the outcome chosen by SetAfterStartLogin
    int Disconnect() override;                 // 0; event 100 follows

    // ---- Host side.
    std::vector<tagNetCall> Calls() const;
    void ClearCalls();
    // true as soon as a call of that name is recorded (also one made before the wait).
    bool WaitForCall(const std::string& strName, std::chrono::milliseconds timeout) const;
    void SetStateAnswer(int nState);
    void SetAfterStartLogin(EAfter after);
    // The observer sees every later call once it is recorded, on the calling thread, before
    // any event that follows it. Returns its id. RemoveCallObserver waits for a running call
    // on another thread (see SubscriberList.h).
    int AddCallObserver(std::function<void(const tagNetCall&)> observer);
    void RemoveCallObserver(int nId);

  private:
    void Record(tagNetCall call);

    CEventManager& m_events;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cvCall;
    std::vector<tagNetCall> m_vecCalls;
    tagNetServerInfo m_lastInfo{};
    int m_nStateAnswer = 0;
    EAfter m_after = EAfter::kNothing;
    CSubscriberList<std::function<void(const tagNetCall&)>> m_observers;
};

}  // namespace vanto::host
