// CVantoLogin: the plug-in's single login object.
//
// To the host it is ILumoLogin ("login_interface") and an event handler. It owns the
// credentials of the current log-in, the state of the log-in worker, the lists that the
// directory lookup fills, the service address and the last log-in error.
//
// Threads: the host's threads call the ILumoLogin operations and OnEvent; one log-in worker
// runs at a time; probe threads read the candidate list through the run's own copy.
// - Flags and codes are std::atomic and read and written without a lock.
// - Texts that several threads read and write (credentials, service address, error message)
//   are behind m_textMutex and only reached through the accessors, which copy.
// - m_workerMutex serialises the start and stop procedures of Login, Logout, OnEvent and the
//   destructor. It is never held while calling the host (events are posted after it is
//   released), and never taken blocking on the worker's own thread, so a host that delivers
//   events synchronously can't deadlock the stop.
// - m_lock is held by GetNAS for its whole run and by nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/ILumoLogin.h"
#include "httpclient/HttpClient.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "plugin/RunCancel.h"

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

    // Start and stop of the worker. Both take m_workerMutex.
    [[nodiscard]] int StartWorker();
    int StopWorker(bool bPostEvent);

    // Copies of the shared texts; safe from any thread.
    std::u16string UserName() const;
    std::u16string Password() const;
    std::u16string ServiceUrl() const;
    std::u16string ErrorMsg() const;
    void SetServiceUrl(std::u16string strUrl);
    void SetErrorMsg(std::u16string strMsg);

    // ---- Fields; the order and initial values are those of the object's contract.
    // The texts are private (m_textMutex); everything else is reached directly by the
    // plug-in's routines under the rules in the file comment.
private:
    std::u16string m_strUserName;
    std::u16string m_strPassword;

public:
    std::atomic<int32_t> m_nLoginParam{0};
    std::atomic<int32_t> m_bOffline{1};
    std::atomic<int32_t> m_bBusy{0};
    std::atomic<int32_t> m_bRunning{0};

    // The worker thread (guarded by m_workerMutex); m_dwThreadId is the worker's kernel
    // thread id once it runs, 0xFFFFFFFF when there is none (for logs only).
    vanto::platform::CThread m_hThread;
    std::atomic<uint32_t> m_dwThreadId{0xFFFFFFFFu};

    // The directory fetch's client (used on the thread running GetNAS, cancelled from any).
    CHttpClient m_httpClient;

    // "im" candidates: written by StartWorker (before the worker starts) and by the lookup on
    // the worker; read by the selection and hand-over on the worker.
    std::vector<std::u16string> m_arrImServers;
    // "api" servers: used under m_lock only.
    std::vector<std::u16string> m_arrApiServers;

    std::atomic<uint32_t> m_nErrorCode{100};

private:
    std::u16string m_strErrorMsg;
    std::u16string m_strServiceUrl;

public:
    std::atomic<int32_t> m_bNotifyErrors{1};
    // "p2p" servers as 8-bit text; written by the lookup, handed to the network module.
    std::vector<std::string> m_vecP2pServers;
    vanto::platform::CCriticalSection m_lock;

private:
    // The stop and start procedures proper; the caller holds m_workerMutex. The stops return
    // false when there was no worker.
    bool StopWorkerLocked();
    bool StopWorkerGuarded();
    int StartWorkerLocked();
    // A stop requested on the worker's own thread: clears the flags and cancels without
    // waiting for itself; the handle moves to m_orphanThread when the mutex is free.
    bool StopFromWorkerThread();

    mutable std::mutex m_textMutex;
    std::mutex m_workerMutex;
    // The cancel of the current run; guarded by m_workerMutex.
    std::shared_ptr<vanto::CRunCancel> m_pRunCancel;
    // A worker stopped from its own thread (a host that delivered an event synchronously on
    // it) can't join itself: its handle moves here and the next start or stop from another
    // thread joins it, before any new worker begins. Guarded by m_workerMutex.
    vanto::platform::CThread m_orphanThread;
};
