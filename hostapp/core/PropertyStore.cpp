/*
 * Keeps, for each user name, the list of documents set for it, oldest first. The int-returning
 * calls work on raw buffers, treat the last document as the current one and turn exceptions into
 * -1; the others let a host look at the history or wait for a document. SetUserProp feeds both
 * sides: it appends, wakes the waiters and then calls the observers. m_mutex guards the documents.
 */
#include <algorithm>
#include <cstring>

#include <vanto/PropertyStore.h>

namespace vanto::host {

int CPropertyStore::GetUserPropLength(const char16_t* pszUserName) {
    if (!pszUserName) return -1;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_documents.find(pszUserName);
        if (it == m_documents.end() || it->second.empty()) return -1;
        // The length leaves out the terminator. An empty document gives 0, while a user without
        // one gives -1.
        return static_cast<int>(it->second.back().size());
    } catch (...) {
        return -1;
    }
}

int CPropertyStore::GetUserProp(const char16_t* pszUserName, char16_t* pszText, int nSize) {
    if (!pszUserName || !pszText || nSize <= 0) return -1;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_documents.find(pszUserName);
        if (it == m_documents.end() || it->second.empty()) return -1;
        const std::u16string& strDoc = it->second.back();
        // nSize counts char16_t units and includes the terminator: a 5-unit document needs 6. A
        // short buffer is refused untouched instead of getting a cut text. The document may have
        // changed since GetUserPropLength, so a caller must be ready for this.
        if (strDoc.size() + 1 > static_cast<std::size_t>(nSize)) return -1;
        std::memcpy(pszText, strDoc.c_str(), (strDoc.size() + 1) * sizeof(char16_t));
        return 0;
    } catch (...) {
        return -1;
    }
}

int CPropertyStore::SetUserProp(const char16_t* pszUserName, const char16_t* pszText, int nLength) {
    // A null text is accepted with length 0 and stores an empty document.
    if (!pszUserName || nLength < 0 || (!pszText && nLength > 0)) return -1;
    try {
        const std::u16string strUser(pszUserName);
        const std::u16string strDoc =
            nLength > 0 ? std::u16string(pszText, static_cast<std::size_t>(nLength))
                        : std::u16string();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Setting appends even when the text is the same as before, so SetCount tells how
            // often a document was set since the last Clear.
            m_documents[strUser].push_back(strDoc);
        }
        m_cvSet.notify_all();
        // The observers run after the lock is released, so they can read the store. They get the
        // local copies, which another thread's SetUserProp can't change.
        m_observers.ForEach([&](const Observer& observer) {
            if (observer) observer(strUser, strDoc);
        });
        return 0;
    } catch (...) {
        return -1;
    }
}

std::optional<std::u16string> CPropertyStore::Document(const std::u16string& strUser) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_documents.find(strUser);
    if (it == m_documents.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::u16string> CPropertyStore::Documents(const std::u16string& strUser) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_documents.find(strUser);
    return it == m_documents.end() ? std::vector<std::u16string>() : it->second;
}

int CPropertyStore::SetCount(const std::u16string& strUser) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_documents.find(strUser);
    return it == m_documents.end() ? 0 : static_cast<int>(it->second.size());
}

bool CPropertyStore::WaitForDocument(const std::u16string& strUser,
                                     std::chrono::milliseconds timeout,
                                     std::function<bool(const std::u16string&)> pred) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cvSet.wait_for(lock, timeout, [&] {
        auto it = m_documents.find(strUser);
        if (it == m_documents.end()) return false;
        // Earlier documents count too, not just the current one, so a match set before the call
        // ends the wait at once. pred runs under m_mutex and must not call back into this store;
        // an empty pred accepts any document.
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const std::u16string& strDoc) { return !pred || pred(strDoc); });
    });
}

void CPropertyStore::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_documents.clear();
}

int CPropertyStore::AddObserver(Observer observer) {
    return m_observers.Add(0, std::move(observer));
}

void CPropertyStore::RemoveObserver(int nId) { m_observers.Remove(nId); }

}  // namespace vanto::host
