/*
 * Stands in for a network module: it opens no connection, but notes each call with its arguments
 * and gives prepared answers. The interface methods build a tagNetCall and pass it to Record,
 * which stores it, wakes WaitForCall and tells the observers. SetStateAnswer and
 * SetAfterStartLogin choose what GetState returns and which event follows StartLogin. m_mutex
 * guards the calls, the last server info and these two choices, and is never held while observers
 * or event handlers run.
 */
#include <algorithm>

#include <vanto/RecordingNetwork.h>

namespace vanto::host {

namespace {
// Building a string from a null pointer is undefined, and callers may pass null for any of the
// log-in texts.
std::u16string TextOrEmpty(const char16_t* psz) {
    return psz ? std::u16string(psz) : std::u16string();
}
}  // namespace

// Locks m_mutex itself, so a caller must have let go of it first.
void CRecordingNetwork::Record(tagNetCall call) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored as a copy, because the observers below still need call after the lock is gone,
        // when m_vecCalls may be changing.
        m_vecCalls.push_back(call);
    }
    m_cvCall.notify_all();
    m_observers.ForEach([&](const std::function<void(const tagNetCall&)>& observer) {
        if (observer) observer(call);
    });
}

int CRecordingNetwork::AddCallObserver(std::function<void(const tagNetCall&)> observer) {
    return m_observers.Add(0, std::move(observer));
}

void CRecordingNetwork::RemoveCallObserver(int nId) { m_observers.Remove(nId); }

int CRecordingNetwork::GetState() {
    try {
        tagNetCall call;
        call.strName = "GetState";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            call.nResult = m_nStateAnswer;
        }
        // Taken out first, since call is moved from on the next line.
        const int nResult = call.nResult;
        Record(std::move(call));
        return nResult;
    } catch (...) {
        return -1;
    }
}

int CRecordingNetwork::Reset() {
    try {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A GetServerInfo after Reset answers with an empty default record, not with the last
            // one set.
            m_lastInfo = tagNetServerInfo{};
        }
        tagNetCall call;
        call.strName = "Reset";
        Record(std::move(call));
        return 0;
    } catch (...) {
        return -1;
    }
}

int CRecordingNetwork::SetServerInfo(const tagNetServerInfo* pInfo) {
    try {
        tagNetCall call;
        call.strName = "SetServerInfo";
        if (pInfo) {
            call.info = *pInfo;
            // The guard ends with this block, before Record locks the same mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastInfo = *pInfo;
        }
        // A null argument is recorded as well, with result -1, so the journal also shows refused
        // calls. The last info stays as it was.
        call.nResult = pInfo ? 0 : -1;
        Record(std::move(call));
        return pInfo ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int CRecordingNetwork::SetP2PServers(const std::vector<std::string>* pList) {
    try {
        tagNetCall call;
        call.strName = "SetP2PServers";
        // The list is the plug-in's and changes with its next directory answer: copy it now.
        if (pList) call.vecP2p = *pList;
        call.nResult = pList ? 0 : -1;
        Record(std::move(call));
        return pList ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int CRecordingNetwork::GetServerInfo(tagNetServerInfo* pInfo) {
    try {
        tagNetCall call;
        call.strName = "GetServerInfo";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The record gets the info even when pInfo is null and the caller receives only -1.
            call.info = m_lastInfo;
        }
        if (pInfo) *pInfo = call.info;
        call.nResult = pInfo ? 0 : -1;
        Record(std::move(call));
        return pInfo ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int CRecordingNetwork::StartLogin(const char16_t* pszUserName, const char16_t* pszPassword,
                                  const char16_t* pszResource, int nLoginParam) {
    try {
        tagNetCall call;
        call.strName = "StartLogin";
        call.strUser = TextOrEmpty(pszUserName);
        call.strPassword = TextOrEmpty(pszPassword);
        call.strResource = TextOrEmpty(pszResource);
        call.nParam = nLoginParam;
        EAfter after;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Read before Record runs, so an observer that calls SetAfterStartLogin changes the
            // next log-in and not this one.
            after = m_after;
        }
        Record(std::move(call));
        // Raised after the call is recorded. Normally queued, so it reaches the handlers on the
        // delivery thread as from a real module; in synchronous mode it lands inline, on the
        // thread that called StartLogin (the plug-in's log-in worker).
        if (after == EAfter::kOnline) m_events.RaiseEvent(101, 4);
        // The log-in's outcome comes only through the event: StartLogin returns 0 for a log-in set
        // to fail too. With neither kOnline nor kFailed, no event follows.
        if (after == EAfter::kFailed) m_events.RaiseEvent(101, 6);
        return 0;
    } catch (...) {
        return -1;
    }
}

int CRecordingNetwork::Disconnect() {
    try {
        tagNetCall call;
        call.strName = "Disconnect";
        Record(std::move(call));
        // Raised on every call, whether or not a StartLogin came before.
        m_events.RaiseEvent(100, 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

std::vector<tagNetCall> CRecordingNetwork::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecCalls;
}

void CRecordingNetwork::ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecCalls.clear();
}

bool CRecordingNetwork::WaitForCall(const std::string& strName,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cvCall.wait_for(lock, timeout, [&] {
        // Calls already recorded match too. To wait for a new one, use ClearCalls before the
        // action that should cause it.
        return std::any_of(m_vecCalls.begin(), m_vecCalls.end(),
                           [&](const tagNetCall& c) { return c.strName == strName; });
    });
}

void CRecordingNetwork::SetStateAnswer(int nState) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nStateAnswer = nState;
}

void CRecordingNetwork::SetAfterStartLogin(EAfter after) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_after = after;
}

}  // namespace vanto::host
