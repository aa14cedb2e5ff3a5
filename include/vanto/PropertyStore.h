// "prop_interface" of the reference core: the last authorisation property document per user,
// with every document set since the last Clear kept for waits and checks.
//
// Threads: any. Observers are called on the thread that set the document, outside the store's
// lock; RemoveObserver waits for a running call on another thread (see SubscriberList.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vanto/HostCoreApi.h>
#include <vanto/IAppCore.h>
#include <vanto/SubscriberList.h>

namespace vanto::host {

class VANTO_HOSTCORE_API CPropertyStore final : public IProperty {
  public:
    using Observer =
        std::function<void(const std::u16string& strUser, const std::u16string& strDocument)>;

    CPropertyStore() = default;
    CPropertyStore(const CPropertyStore&) = delete;
    CPropertyStore& operator=(const CPropertyStore&) = delete;

    int GetUserPropLength(const char16_t* pszUserName) override;
    int GetUserProp(const char16_t* pszUserName, char16_t* pszText, int nSize) override;
    // Copies nLength units of pszText (no terminator needed). -1 for a null user, a negative
    // length, or a null text with a length above 0.
    int SetUserProp(const char16_t* pszUserName, const char16_t* pszText, int nLength) override;

    // ---- Host side.
    // The user's last document, none when none was set since the last Clear.
    std::optional<std::u16string> Document(const std::u16string& strUser) const;
    // Every document set for the user since the last Clear, oldest first.
    std::vector<std::u16string> Documents(const std::u16string& strUser) const;
    // How many documents were set for the user since the last Clear.
    int SetCount(const std::u16string& strUser) const;
    // true as soon as a document for the user (one set before the wait counts too) satisfies
    // pred; a null pred takes any document.
    bool WaitForDocument(const std::u16string& strUser, std::chrono::milliseconds timeout,
                         std::function<bool(const std::u16string&)> pred = nullptr) const;
    void Clear();
    int AddObserver(Observer observer);  // an id for RemoveObserver
    void RemoveObserver(int nId);

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cvSet;
    std::map<std::u16string, std::vector<std::u16string>> m_documents;
    CSubscriberList<Observer> m_observers;
};

}  // namespace vanto::host
