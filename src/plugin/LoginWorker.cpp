#include "plugin/LoginWorker.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "account/AuthProp.h"
#include "host/LumoFunction.h"
#include "plugin/LoginError.h"
#include "plugin/RunCancel.h"
#include "plugin/VantoLogin.h"
#include "xmpp/ServerHandover.h"
#include "xmpp/ServerProbe.h"

namespace vanto {
namespace {

thread_local CVantoLogin* t_pWorkerOwner = nullptr;
thread_local CRunCancel* t_pWorkerRunCancel = nullptr;

// Ends the log-in early: busy first, then running, as the object's state table expects.
void EndCleared(CVantoLogin& login) {
    login.m_bBusy.store(0);
    login.m_bRunning.store(0);
}

bool Cancelled(const CVantoLogin& login) { return login.m_bRunning.load() == 0; }

}  // namespace

CVantoLogin* WorkerOwnerOfThisThread() { return t_pWorkerOwner; }
CRunCancel* WorkerRunCancelOfThisThread() { return t_pWorkerRunCancel; }

void LoginThreadProc(CVantoLogin& login, std::shared_ptr<CRunCancel> pRun) {
    t_pWorkerOwner = &login;
    t_pWorkerRunCancel = pRun.get();
    login.m_dwThreadId.store(static_cast<uint32_t>(::syscall(SYS_gettid)));
    try {
        login.m_bBusy.store(1);
        login.SetServiceUrl(std::u16string());
        // A log-in begins with nothing to report: a lookup that makes no fetch at all (no
        // server configured) must not report the code an earlier log-in left behind.
        login.m_nErrorCode.store(kNoError);

        if (login.GetNAS() < 0) {
            // A stopped log-in reports nothing more: the stopper has told the host already.
            if (!Cancelled(login)) NotifyLoginError(login);
            EndCleared(login);
            return;
        }
        if (Cancelled(login)) return EndCleared(login);

        // The log-in goes on whatever the fetch met: the host got a document either way.
        FetchAuthProp(login, pRun.get());
        if (Cancelled(login)) return EndCleared(login);

        // A failed selection has recorded and posted its error itself.
        if (SelectXMPPSrv(login, pRun.get()) < 0) return EndCleared(login);
        if (Cancelled(login)) return EndCleared(login);

        // From here the log-in belongs to the network module; its outcome comes back as
        // events, so busy and running stay set.
        LoginXMPPSrv(login);
    } catch (const std::exception&) {
        LumoFunction::WriteLog(u"Login worker failed.");
        EndCleared(login);
    } catch (...) {
        LumoFunction::WriteLog(u"Login worker failed.");
        EndCleared(login);
    }
}

}  // namespace vanto
