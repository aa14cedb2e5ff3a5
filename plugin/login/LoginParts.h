// CLoginParts: what a log-in run works on, the login object's texts, errors, directory lists,
// directory client and lookup lock, kept in one shared record.
//
// A run owns a reference to the parts it started with, so a run whose stop let it go (its
// worker stuck inside a host call) finds them alive whenever the host returns, also after
// the login object is gone. The object then works on renewed parts (Renewed): the values the
// host can read carry over, and the let-go run keeps the old ones to itself, with its lock and
// client, so nothing it still does on its way out can reach the next log-in.
//
// Threads: any; each part guards itself (see their headers).
#pragma once

#include <memory>

#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/LoginTexts.h"
#include "core/LookupLock.h"
#include "httpclient/HttpClient.h"

namespace vanto {

class CLoginParts {
  public:
    CLoginParts() = default;
    CLoginParts(const CLoginParts&) = delete;
    CLoginParts& operator=(const CLoginParts&) = delete;

    // New parts that hold this record's account, login parameter, service address, last error
    // and lists, with a lock nobody holds and a client of their own. pOld (this record) is kept
    // alive by them: the network module may hold a pointer to its P2P list.
    static std::shared_ptr<CLoginParts> Renewed(const std::shared_ptr<CLoginParts>& pOld);

    CLoginTexts m_texts;
    CLoginErrors m_errors;
    CDirectoryLists m_lists;
    // The directory fetch's client (used by the lookup holding m_lock, cancelled by its run).
    CHttpClient m_httpClient;
    CLookupLock m_lock;

  private:
    std::shared_ptr<const CLoginParts> m_pPrevious;
};

}  // namespace vanto
