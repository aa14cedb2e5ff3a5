#include "core/DirectoryLists.h"

namespace vanto {

std::vector<std::u16string> CDirectoryLists::ImServers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrImServers;
}

std::u16string CDirectoryLists::ImServerAt(int nIndex) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_arrImServers.size()) return {};
    return m_arrImServers[static_cast<std::size_t>(nIndex)];
}

void CDirectoryLists::ClearImServers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrImServers.clear();
}

void CDirectoryLists::SetImServers(std::vector<std::u16string> arrServers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrImServers = std::move(arrServers);
}

std::vector<std::u16string> CDirectoryLists::ApiServers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrApiServers;
}

std::optional<std::u16string> CDirectoryLists::ApiServerAt(std::size_t nIndex) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nIndex >= m_arrApiServers.size()) return std::nullopt;
    return m_arrApiServers[nIndex];
}

void CDirectoryLists::SetApiServers(std::vector<std::u16string> arrServers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrApiServers = std::move(arrServers);
}

void CDirectoryLists::Store(const std::vector<std::u16string>& arrIm,
                            const std::vector<std::u16string>& arrApi,
                            const std::optional<std::vector<std::string>>& p2p) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrImServers.insert(m_arrImServers.end(), arrIm.begin(), arrIm.end());
    m_arrApiServers.insert(m_arrApiServers.end(), arrApi.begin(), arrApi.end());
    if (p2p) m_vecP2pServers = *p2p;
}

std::vector<std::string> CDirectoryLists::P2pServers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecP2pServers;
}

void CDirectoryLists::SetP2pServers(std::vector<std::string> vecServers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecP2pServers = std::move(vecServers);
}

}  // namespace vanto
