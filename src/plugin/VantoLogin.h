// CVantoLogin: the plug-in's single login object.
//
// To the host it is ILumoLogin ("login_interface") and an event handler. It owns the account
// of the current log-in, the log-in's lifecycle (CLoginWorker), the lists that the directory
// lookup fills, the service address and the last log-in error, and gives each subsystem the
// narrow view it works on, never itself.
//
// Threads: the host's threads call the ILumoLogin operations and OnEvent, on any thread and
// also from inside the events the plug-in posts; one log-in worker runs at a time.
// - m_worker owns the start and stop procedures, the worker thread and the run flags.
// - m_texts, m_errors and m_lists guard themselves and are reached only through their
//   accessors, which copy; the lists' lock is held only for a copy or an update.
// - m_lock makes directory lookups follow one another; a lookup waits for it only while its
//   log-in runs, so a host that holds it across an event can't stall a stop.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <vanto/ILumoLogin.h>

#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/LoginTexts.h"
#include "directory/DirectoryLookup.h"
#include "httpclient/HttpClient.h"
#include "plugin/LoginWorker.h"

class CVantoLogin final : public ILumoLogin, public IAPP_interface::IEventHandler {
  public:
    CVantoLogin();
    ~CVantoLogin();
    CVantoLogin(const CVantoLogin&) = delete;
    CVantoLogin& operator=(const CVantoLogin&) = delete;

    // ILumoLogin
    int Login(const char16_t* pszUserName, const char16_t* pszPassword, int nLoginParam) override;
    int Logout() override;
    int IsBusy() override;
    int GetAccount(char16_t* pszUserName, char16_t* pszPassword) override;
    int GetLoginError(int* pnErrorCode, char16_t* pszErrorMsg) override;
    int GetNAS() override;
    int BindCompany(const char16_t* pszCompanyKey, int nReserved) override;
    int UnbindCompany(const char16_t* pszCompanyKey, int nReserved) override;
    int FetchAuthProp() override;
    int GetServiceUrl(char16_t* pszUrl) override;

    // IEventHandler
    int OnEvent(int nEvent, int nParam, void* pReserved) override;

    // StartWorker and StopWorker (1 when there was no worker, else 0; the event 108 with 3
    // is posted after every lock is released).
    [[nodiscard]] int StartWorker();
    int StopWorker(bool bPostEvent);

  private:
    // The directory lookup's view, joined to the current run (a stopped one outside a log-in).
    vanto::tagDirectoryContext DirectoryContext();
    // The log-in worker's steps for one run.
    vanto::CLoginWorker::EOutcome LoginThreadProc(const std::shared_ptr<vanto::CRunCancel>& pRun);

    vanto::CLoginTexts m_texts;
    vanto::CLoginErrors m_errors;
    vanto::CDirectoryLists m_lists;
    // The directory fetch's client (used by the lookup holding m_lock, cancelled by its run).
    CHttpClient m_httpClient;
    vanto::CLookupLock m_lock;
    // Declared last: destroyed first, so no worker outlives what it works on.
    vanto::CLoginWorker m_worker;
};
