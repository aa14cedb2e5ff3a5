// The lists of the accepted directory answer: XMPP candidates ("im"), directory servers
// ("api") and P2P servers ("p2p").
//
// Threads: any. The lists have a lock of their own, held only for a copy or an update, never
// across a request or a call into the host: whoever waits for it waits for a copy only.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vanto {

class CDirectoryLists {
  public:
    std::vector<std::u16string> ImServers() const;
    // A copy of the candidate at nIndex, empty when out of range.
    std::u16string ImServerAt(int nIndex) const;
    void ClearImServers();
    // For tests and tools that set the candidates directly.
    void SetImServers(std::vector<std::u16string> arrServers);

    std::vector<std::u16string> ApiServers() const;
    std::optional<std::u16string> ApiServerAt(std::size_t nIndex) const;
    void SetApiServers(std::vector<std::u16string> arrServers);

    // An accepted answer: its "im" and "api" entries are appended; its "p2p" list, when the
    // answer had one, replaces the old.
    void Store(const std::vector<std::u16string>& arrIm, const std::vector<std::u16string>& arrApi,
               const std::optional<std::vector<std::string>>& p2p);

    std::vector<std::string> P2pServers() const;
    // For tests and tools that set the list directly.
    void SetP2pServers(std::vector<std::string> vecServers);
    // The list itself, for the network module, which may keep the pointer: it lives as long as
    // these lists and changes only with the next accepted answer.
    const std::vector<std::string>* P2pList() const { return &m_vecP2pServers; }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::u16string> m_arrImServers;
    std::vector<std::u16string> m_arrApiServers;
    std::vector<std::string> m_vecP2pServers;
};

}  // namespace vanto
