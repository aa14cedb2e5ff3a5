#include "plugin/VantoLogin.h"

#include <cstring>

#include "account/AuthProp.h"
#include "account/CompanyBind.h"
#include "directory/DirectoryLookup.h"
#include "host/LumoFunction.h"
#include "plugin/LoginWorker.h"
#include "plugin/PluginContext.h"

using vanto::CRunCancel;

namespace {

// Copies text into a host buffer of nUnits UTF-16 units (terminator included). A text that
// doesn't fit is refused: the buffer gets an empty text, and the result is false.
bool CopyOut(char16_t* pszBuffer, std::size_t nUnits, const std::u16string& strText) {
    if (strText.size() >= nUnits) {
        pszBuffer[0] = u'\0';
        return false;
    }
    std::memcpy(pszBuffer, strText.c_str(), (strText.size() + 1) * sizeof(char16_t));
    return true;
}

// Runs an interface operation's body; no exception leaves the plug-in.
template <typename F>
int Guarded(const char16_t* pszWhat, int nFailure, F&& body) {
    try {
        return body();
    } catch (...) {
        LumoFunction::WriteLogFormat(vanto::AppCore(), u"%s failed with an exception.", pszWhat);
        return nFailure;
    }
}

}  // namespace

CVantoLogin::CVantoLogin() = default;

CVantoLogin::~CVantoLogin() {
    try {
        StopWorker(false);
        std::lock_guard<std::mutex> lock(m_workerMutex);
        if (m_orphanThread.IsValid()) m_orphanThread.Close();
    } catch (...) {
        // Nothing may escape a destructor; the stop above does not throw in practice.
    }
}

// ---- Shared texts

std::u16string CVantoLogin::UserName() const {
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_strUserName;
}

std::u16string CVantoLogin::Password() const {
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_strPassword;
}

std::u16string CVantoLogin::ServiceUrl() const {
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_strServiceUrl;
}

std::u16string CVantoLogin::ErrorMsg() const {
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_strErrorMsg;
}

void CVantoLogin::SetServiceUrl(std::u16string strUrl) {
    std::lock_guard<std::mutex> lock(m_textMutex);
    m_strServiceUrl = std::move(strUrl);
}

void CVantoLogin::SetErrorMsg(std::u16string strMsg) {
    std::lock_guard<std::mutex> lock(m_textMutex);
    m_strErrorMsg = std::move(strMsg);
}

// ---- Worker start and stop

int CVantoLogin::StartWorker() {
    if (vanto::WorkerOwnerOfThisThread() == this) return 0;  // a worker exists: this one
    std::lock_guard<std::mutex> lock(m_workerMutex);
    return StartWorkerLocked();
}

int CVantoLogin::StartWorkerLocked() {
    if (m_hThread.IsValid()) return 0;
    // A worker that stopped itself has ended or is about to: it must be gone before the next
    // one sets the run flag it still reads.
    if (m_orphanThread.IsValid()) m_orphanThread.Close();

    m_bRunning.store(1);
    {
        // The lookup fills this list under m_lock; a host's own GetNAS may still be finishing.
        std::lock_guard<vanto::platform::CCriticalSection> listLock(m_lock);
        m_arrImServers.clear();
    }
    auto pRun = std::make_shared<CRunCancel>();
    m_pRunCancel = pRun;
    // On the parked thread of an earlier log-in, when there is one: a thread woken from its
    // wait starts at once, where a new one waits a whole time slice on a busy machine.
    if (!m_hThread.StartReusing([this, pRun] { vanto::LoginThreadProc(*this, pRun); })) {
        m_pRunCancel.reset();
        LumoFunction::WriteLog(u"Create Get NAS Thread Failed!");
        return -1;
    }
    return 0;
}

int CVantoLogin::StopWorker(bool bPostEvent) {
    const bool bHadWorker = vanto::WorkerOwnerOfThisThread() == this ? StopFromWorkerThread()
                                                                      : StopWorkerGuarded();
    if (!bHadWorker) return 1;
    // Posted after every lock is released: a host may deliver events synchronously.
    if (bPostEvent) vanto::PostHostEvent(108, 3, nullptr);
    return 0;
}

bool CVantoLogin::StopWorkerGuarded() {
    std::lock_guard<std::mutex> lock(m_workerMutex);
    return StopWorkerLocked();
}

bool CVantoLogin::StopWorkerLocked() {
    if (m_orphanThread.IsValid()) m_orphanThread.Close();
    if (!m_hThread.IsValid()) return false;

    // The flags go first, the cancels after: a worker that tests m_bRunning after preparing
    // its request either sees 0 or has its request prepared when the cancel lands.
    m_bRunning.store(0);
    m_bBusy.store(0);
    m_httpClient.CancelRequest();
    m_pRunCancel->Cancel(CRunCancel::EStage::kStop);

    if (!m_hThread.Wait(vanto::LoginTimings().nStopWaitMs)) {
        // Still inside a request of its own ("/acl"): end it by its cancel, never by force.
        LumoFunction::WriteLog(u"Login worker still running; cancelling its requests.");
        m_pRunCancel->Cancel(CRunCancel::EStage::kForce);
    }
    // Every wait of the worker ends on a cancel, so this join is short.
    m_hThread.Close();
    m_dwThreadId.store(0xFFFFFFFFu);
    m_pRunCancel.reset();
    return true;
}

bool CVantoLogin::StopFromWorkerThread() {
    m_bRunning.store(0);
    m_bBusy.store(0);
    if (CRunCancel* pRun = vanto::WorkerRunCancelOfThisThread()) pRun->Cancel(CRunCancel::EStage::kStop);
    // Never wait for the worker mutex here: its holder may be waiting for this very thread.
    // A holder is then stopping this worker and reaps it when it returns.
    if (!m_workerMutex.try_lock()) return true;
    std::lock_guard<std::mutex> lock(m_workerMutex, std::adopt_lock);
    if (!m_hThread.IsCurrent()) return m_hThread.IsValid();
    if (m_orphanThread.IsValid()) m_orphanThread.Close();  // an older worker, already ending
    m_orphanThread = std::move(m_hThread);
    m_dwThreadId.store(0xFFFFFFFFu);
    m_pRunCancel.reset();
    return true;
}

// ---- ILumoLogin

int CVantoLogin::Login(const char16_t* pszUserName, const char16_t* pszPassword, int nLoginParam) {
    return Guarded(u"Login", -1, [&] {
        std::u16string strUser = pszUserName ? pszUserName : u"";
        std::u16string strPassword = pszPassword ? pszPassword : u"";
        const bool bMissing = strUser.empty() || strPassword.empty();
        {
            std::lock_guard<std::mutex> lock(m_textMutex);
            m_strUserName = std::move(strUser);
            m_strPassword = std::move(strPassword);
        }
        m_nLoginParam.store(nLoginParam);
        if (bMissing) return -1;
        if (m_bBusy.load() != 0) return 0;
        if (vanto::WorkerOwnerOfThisThread() == this) {
            // Called from inside an event on the worker's own thread: it can't reap itself,
            // so it only stops; the next Login from another thread starts afresh.
            StopFromWorkerThread();
            return 0;
        }
        std::lock_guard<std::mutex> lock(m_workerMutex);
        StopWorkerLocked();
        return StartWorkerLocked();
    });
}

int CVantoLogin::Logout() {
    return Guarded(u"Logout", -1, [&] {
        StopWorker(true);
        if (m_bOffline.load() != 0) return -1;
        INetwork* pNetwork = vanto::GetHostInterface<INetwork>(u"net_network");
        if (!pNetwork) return -1;
        pNetwork->Disconnect();
        return 0;
    });
}

int CVantoLogin::IsBusy() { return m_bBusy.load(); }

int CVantoLogin::GetAccount(char16_t* pszUserName, char16_t* pszPassword) {
    return Guarded(u"GetAccount", -1, [&] {
        if (!pszUserName || !pszPassword) return -1;
        const bool bUser = CopyOut(pszUserName, 128, UserName());
        const bool bPassword = CopyOut(pszPassword, 128, Password());
        return bUser && bPassword ? 0 : -1;
    });
}

int CVantoLogin::GetLoginError(int* pnErrorCode, char16_t* pszErrorMsg) {
    return Guarded(u"GetLoginError", -1, [&] {
        if (!pnErrorCode || !pszErrorMsg) return -1;
        *pnErrorCode = static_cast<int>(m_nErrorCode.load());
        return CopyOut(pszErrorMsg, 1024, ErrorMsg()) ? 0 : -1;
    });
}

int CVantoLogin::GetNAS() {
    return Guarded(u"GetNAS", -1, [&] { return vanto::RunDirectoryLookup(*this); });
}

int CVantoLogin::BindCompany(const char16_t* pszCompanyKey, int /*nReserved*/) {
    return Guarded(u"BindCompany", -1,
                   [&] { return vanto::RequestCompanyBinding(*this, pszCompanyKey, true); });
}

int CVantoLogin::UnbindCompany(const char16_t* pszCompanyKey, int /*nReserved*/) {
    return Guarded(u"UnbindCompany", -1,
                   [&] { return vanto::RequestCompanyBinding(*this, pszCompanyKey, false); });
}

int CVantoLogin::FetchAuthProp() {
    return Guarded(u"FetchAuthProp", 0, [&] { return vanto::FetchAuthProp(*this, nullptr); });
}

int CVantoLogin::GetServiceUrl(char16_t* pszUrl) {
    return Guarded(u"GetServiceUrl", -1, [&] {
        if (!pszUrl) return -1;
        const std::u16string strUrl = ServiceUrl();
        if (strUrl.empty() || strUrl.size() >= 1024) return -1;
        return CopyOut(pszUrl, 1024, strUrl) ? 0 : -1;
    });
}

// ---- IEventHandler

int CVantoLogin::OnEvent(int nEvent, int nParam, void* /*pReserved*/) {
    Guarded(u"OnEvent", 0, [&] {
        // The network module's state is recorded before the stop clears m_bBusy: a host that
        // sees the log-in no longer busy must already see it online (or offline), so a Logout
        // made at that moment disconnects (or not) as it should.
        if (nEvent == 100 || (nEvent == 101 && nParam == 6)) {
            m_bOffline.store(1);
            StopWorker(false);
            m_bBusy.store(0);
        } else if (nEvent == 101 && nParam == 4) {
            m_bOffline.store(0);
            StopWorker(false);
            m_bBusy.store(0);
        }
        return 0;
    });
    return 0;
}
