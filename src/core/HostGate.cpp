#include "core/HostGate.h"

namespace vanto {
namespace {

thread_local const std::atomic<bool>* t_pbGateClosed = nullptr;

// One per gated thread, for the thread's own calls: it holds only the last interface that
// GetHostInterface gave this thread, which the host keeps valid while the plug-in is loaded.
class CGatedNetwork final : public INetwork {
  public:
    void Set(INetwork* pNetwork) { m_pNetwork = pNetwork; }

    int GetState() override { return Open() ? m_pNetwork->GetState() : -1; }
    int Reset() override { return Open() ? m_pNetwork->Reset() : -1; }
    int SetServerInfo(const tagNetServerInfo* pInfo) override {
        return Open() ? m_pNetwork->SetServerInfo(pInfo) : -1;
    }
    int SetP2PServers(const std::vector<std::string>* pList) override {
        return Open() ? m_pNetwork->SetP2PServers(pList) : -1;
    }
    int GetServerInfo(tagNetServerInfo* pInfo) override {
        return Open() ? m_pNetwork->GetServerInfo(pInfo) : -1;
    }
    int StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                   const char16_t* pszResource, int nLoginParam) override {
        return Open() ? m_pNetwork->StartLogin(pszUserName, pszPassword, pszResource, nLoginParam)
                      : -1;
    }
    int Disconnect() override { return Open() ? m_pNetwork->Disconnect() : -1; }

  private:
    static bool Open() { return !HostGateClosed(); }

    INetwork* m_pNetwork = nullptr;
};

thread_local CGatedNetwork t_gatedNetwork;

}  // namespace

void SetThreadHostGate(const std::atomic<bool>* pbClosed) { t_pbGateClosed = pbClosed; }

bool HostGateClosed() {
    return t_pbGateClosed != nullptr && t_pbGateClosed->load(std::memory_order_acquire);
}

INetwork* GatedNetwork(INetwork* pNetwork) {
    if (!pNetwork || !t_pbGateClosed) return pNetwork;
    t_gatedNetwork.Set(pNetwork);
    return &t_gatedNetwork;
}

}  // namespace vanto
