// Plain TCP listeners that accept every connection and close it at once: enough for a TCP
// probe to see "a server answers here", nothing more.
//
// Lifetime: Open starts one poll thread for all listeners; Close (or the destructor) wakes it,
// joins it and closes every socket. After Close nothing of the object runs any more.
// Open and Close are called from one owner thread; Ports may be read after Open returns.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace vanto::service {

class CProbeListeners {
  public:
    CProbeListeners() = default;
    ~CProbeListeners() { Close(); }
    CProbeListeners(const CProbeListeners&) = delete;
    CProbeListeners& operator=(const CProbeListeners&) = delete;

    // Binds and listens on every "host:port" (numeric address; port 0 picks a free one).
    // All or nothing: on false every socket opened so far is closed again, with the reason.
    bool Open(const std::vector<std::string>& arrAddresses, std::string* pError);

    // The bound ports, in the order of Open's addresses.
    const std::vector<int>& Ports() const { return m_arrPorts; }

    // Idempotent; bounded by the poll thread's reaction to its wake-up pipe.
    void Close();

  private:
    void Run();

    std::vector<int> m_arrSockets;
    std::vector<int> m_arrPorts;
    int m_arrWake[2] = {-1, -1};  // a pipe: one byte written wakes the poll thread to end
    std::thread m_thread;
};

}  // namespace vanto::service
