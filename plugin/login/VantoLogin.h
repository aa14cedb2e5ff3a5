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
// - The texts, errors and lists (in CLoginParts) guard themselves and are reached only through
//   their accessors, which copy; the lists' lock is held only for a copy or an update.
// - The parts' m_lock makes directory lookups follow one another; a lookup waits for it only
//   while its log-in runs, so a host that holds it across an event can't stall a stop.
// - A run works on the parts it started with. A stop that lets a run go (its worker stuck in
//   a host call) renews the object's parts, so the let-go run keeps its lock, client and
//   lists to itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <vanto/ILumoLogin.h>

#include "directory/DirectoryLookup.h"
#include "login/LoginParts.h"
#include "login/LoginWorker.h"

class CVantoLogin final : public ILumoLogin, public IAPP_interface::IEventHandler {
  public:
    CVantoLogin();
    // Shutdown first: the destructor only releases.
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

    // Dll_Shutdown's stop of a running log-in, without an event; no log-in starts after it.
    void Shutdown();

    // StartWorker and StopWorker (1 when there was no worker, else 0; the event 108 with 3
    // is posted after every lock is released).
    [[nodiscard]] int StartWorker();
    int StopWorker(bool bPostEvent);

  private:
    // The directory lookup's view, joined to the current run (a stopped one outside a log-in).
    vanto::tagDirectoryContext DirectoryContext(vanto::CLoginParts& parts);
    // The log-in worker's steps for one run, on the parts the run started with; they touch
    // nothing else of the object, which a let-go run may outlive.
    static vanto::CLoginWorker::EOutcome LoginThreadProc(
        vanto::CLoginParts& parts, const std::shared_ptr<vanto::CRunCancel>& pRun);

    // The parts that host calls and the next run work on; renewed when a stop let a run go.
    std::shared_ptr<vanto::CLoginParts> Parts() const;
    void RenewParts();

    mutable std::mutex m_partsMutex;
    std::shared_ptr<vanto::CLoginParts> m_pParts;  // guarded by m_partsMutex; never null
    // Declared last: destroyed first (a let-go run keeps its own parts).
    vanto::CLoginWorker m_worker;
};
