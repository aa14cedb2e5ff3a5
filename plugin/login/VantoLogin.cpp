#include "login/VantoLogin.h"

#include <cstring>

#include <vanto/LumoFunction.h>

#include "account/AuthProp.h"
#include "account/CompanyBind.h"
#include "core/HostGate.h"
#include "core/PluginContext.h"
#include "xmpp/ServerHandover.h"
#include "xmpp/ServerProbe.h"

using vanto::CLoginWorker;
using vanto::CRunCancel;

namespace {

// Copies text into a host buffer of nUnits UTF-16 units (terminator included). A text that
// doesn't fit is refused: the buffer gets an empty text, and the result is false.
bool CopyOut(char16_t* pszBuffer, std::size_t nUnits, std::u16string_view strText) {
    if (strText.size() >= nUnits) {
        pszBuffer[0] = u'\0';
        return false;
    }
    std::memcpy(pszBuffer, strText.data(), strText.size() * sizeof(char16_t));
    pszBuffer[strText.size()] = u'\0';
    return true;
}

// Runs an interface operation's body; no exception leaves the plug-in. The host called, so
// the body reaches the host as from any host thread (HostGate.h).
template <typename F>
int Guarded(const char16_t* pszWhat, int nFailure, F&& body) {
    vanto::CHostCallScope hostCall;
    try {
        return body();
    } catch (...) {
        LumoFunction::WriteLogFormat(vanto::AppCore(), u"%s failed with an exception.", pszWhat);
        return nFailure;
    }
}

}  // namespace

CVantoLogin::CVantoLogin()
    : m_pParts(std::make_shared<vanto::CLoginParts>()),
      m_worker(
          [this] {
              std::shared_ptr<vanto::CLoginParts> pParts = Parts();
              pParts->m_lists.ClearImServers();
              return [pParts](const std::shared_ptr<CRunCancel>& pRun) {
                  return LoginThreadProc(*pParts, pRun);
              };
          },
          [this] { RenewParts(); }) {}

// Shutdown came first: nothing runs any more.
CVantoLogin::~CVantoLogin() = default;

void CVantoLogin::Shutdown() { m_worker.Shutdown(); }

std::shared_ptr<vanto::CLoginParts> CVantoLogin::Parts() const {
    std::lock_guard<std::mutex> lock(m_partsMutex);
    return m_pParts;
}

void CVantoLogin::RenewParts() {
    std::lock_guard<std::mutex> lock(m_partsMutex);
    m_pParts = vanto::CLoginParts::Renewed(m_pParts);
}

vanto::tagDirectoryContext CVantoLogin::DirectoryContext(vanto::CLoginParts& parts) {
    return vanto::tagDirectoryContext{parts.m_lists,      parts.m_errors, parts.m_texts,
                                      parts.m_httpClient, parts.m_lock,   m_worker.CurrentRun()};
}

// ---- The log-in worker's steps

namespace {

// The host's last outcome (VantoLoginLastOutcome): the last step that did not succeed. A
// step a stop ended failed at nothing of its own, so it leaves the record as it was.
void PublishFailed(const vanto::tagStepOutcome& outcome) {
    if (outcome.eKind != vanto::EStepKind::kNone && outcome.eKind != vanto::EStepKind::kCancelled &&
        !outcome.Accepted())
        vanto::LastOutcome().Set(outcome);
}

void PublishFailed(const std::vector<vanto::tagStepOutcome>& vecOutcomes) {
    for (const vanto::tagStepOutcome& outcome : vecOutcomes) PublishFailed(outcome);
}

}  // namespace

CLoginWorker::EOutcome CVantoLogin::LoginThreadProc(vanto::CLoginParts& parts,
                                                    const std::shared_ptr<CRunCancel>& pRun) {
    using EOutcome = CLoginWorker::EOutcome;
    parts.m_texts.SetServiceUrl(std::u16string());
    // A log-in begins with nothing to report: a lookup that makes no fetch at all (no server
    // configured) must not report the code an earlier log-in left behind.
    parts.m_errors.SetCode(vanto::kNoError);
    vanto::LastOutcome().Clear();

    // The lookup caches an accepted answer itself, as it accepts it.
    vanto::tagDirectoryContext ctx{parts.m_lists,      parts.m_errors, parts.m_texts,
                                   parts.m_httpClient, parts.m_lock,   pRun};
    const int nLookup = vanto::RunDirectoryLookup(ctx);
    PublishFailed(ctx.tried);
    if (nLookup < 0) {
        // A stopped log-in reports nothing more: the stopper has told the host already.
        if (pRun->IsRunning()) vanto::NotifyLoginError(parts.m_errors);
        return EOutcome::kEnded;
    }
    if (!pRun->IsRunning()) return EOutcome::kEnded;

    // The log-in goes on whatever the fetch met: the host got a document either way.
    vanto::tagStepOutcome account;
    vanto::FetchAuthProp(parts.m_texts, pRun.get(), nullptr, &account);
    PublishFailed(account);
    if (!pRun->IsRunning()) return EOutcome::kEnded;

    // A failed selection has recorded and posted its error itself. Every probe's socket is
    // closed by now.
    const int nChosen = vanto::SelectXMPPSrv(parts.m_lists, parts.m_errors, pRun.get());
    if (nChosen < 0) return EOutcome::kEnded;
    if (!pRun->IsRunning()) return EOutcome::kEnded;

    // From here the log-in belongs to the network module; its outcome comes back as events,
    // so busy and running stay set.
    vanto::LoginXMPPSrv(parts.m_lists, parts.m_texts, nChosen, pRun.get());
    return EOutcome::kHandedOver;
}

// ---- Worker start and stop

int CVantoLogin::StartWorker() { return m_worker.Start(); }

int CVantoLogin::StopWorker(bool bPostEvent) {
    if (!m_worker.Stop()) return 1;
    // Posted after every lock is released: a host may deliver events synchronously.
    if (bPostEvent) vanto::PostHostEvent(108, 3, nullptr);
    return 0;
}

// ---- ILumoLogin

int CVantoLogin::Login(const char16_t* pszUserName, const char16_t* pszPassword, int nLoginParam) {
    return Guarded(u"Login", -1, [&] {
        std::u16string strUser = pszUserName ? pszUserName : u"";
        // Straight from the host's text into the secret, with no copy of its own on the way.
        const std::u16string_view strPassword = pszPassword ? pszPassword : u"";
        const bool bMissing = strUser.empty() || strPassword.empty();
        {
            // Under the parts' mutex, so a renewal made meanwhile by another thread's stop
            // carries the new account over instead of losing it.
            std::lock_guard<std::mutex> lock(m_partsMutex);
            m_pParts->m_texts.SetAccount(std::move(strUser), strPassword);
            m_pParts->m_texts.SetLoginParam(nLoginParam);
        }
        if (bMissing) return -1;
        if (m_worker.IsBusy()) return 0;
        // Reaps an ended worker without an event and starts the next; called back from inside
        // an event on the worker's own thread, the next run begins there once this one ends.
        return m_worker.Restart();
    });
}

int CVantoLogin::Logout() {
    return Guarded(u"Logout", -1, [&] {
        StopWorker(true);
        if (m_worker.IsOffline()) return -1;
        INetwork* pNetwork = vanto::GetHostInterface<INetwork>(u"net_network");
        if (!pNetwork) return -1;
        pNetwork->Disconnect();
        return 0;
    });
}

int CVantoLogin::IsBusy() { return m_worker.IsBusy() ? 1 : 0; }

int CVantoLogin::GetAccount(char16_t* pszUserName, char16_t* pszPassword) {
    return Guarded(u"GetAccount", -1, [&] {
        if (!pszUserName || !pszPassword) return -1;
        const auto [strUser, strPassword] = Parts()->m_texts.Account();
        const bool bUser = CopyOut(pszUserName, 128, strUser);
        const bool bPassword = CopyOut(pszPassword, 128, strPassword.View());
        return bUser && bPassword ? 0 : -1;
    });
}

int CVantoLogin::GetLoginError(int* pnErrorCode, char16_t* pszErrorMsg) {
    return Guarded(u"GetLoginError", -1, [&] {
        if (!pnErrorCode || !pszErrorMsg) return -1;
        std::shared_ptr<vanto::CLoginParts> pParts = Parts();
        *pnErrorCode = static_cast<int>(pParts->m_errors.Code());
        return CopyOut(pszErrorMsg, 1024, pParts->m_errors.Message()) ? 0 : -1;
    });
}

int CVantoLogin::GetNAS() {
    return Guarded(u"GetNAS", -1, [&] {
        std::shared_ptr<vanto::CLoginParts> pParts = Parts();
        vanto::tagDirectoryContext ctx = DirectoryContext(*pParts);
        const int nLookup = vanto::RunDirectoryLookup(ctx);
        PublishFailed(ctx.tried);
        return nLookup;
    });
}

int CVantoLogin::BindCompany(const char16_t* pszCompanyKey, int /*nReserved*/) {
    return Guarded(u"BindCompany", -1, [&] {
        vanto::tagStepOutcome outcome;
        const int nResult =
            vanto::RequestCompanyBinding(Parts()->m_texts, pszCompanyKey, true, &outcome);
        PublishFailed(outcome);
        return nResult;
    });
}

int CVantoLogin::UnbindCompany(const char16_t* pszCompanyKey, int /*nReserved*/) {
    return Guarded(u"UnbindCompany", -1, [&] {
        vanto::tagStepOutcome outcome;
        const int nResult =
            vanto::RequestCompanyBinding(Parts()->m_texts, pszCompanyKey, false, &outcome);
        PublishFailed(outcome);
        return nResult;
    });
}

int CVantoLogin::FetchAuthProp() {
    return Guarded(u"FetchAuthProp", 0, [&] {
        vanto::tagStepOutcome outcome;
        vanto::FetchAuthProp(Parts()->m_texts, nullptr, nullptr, &outcome);
        PublishFailed(outcome);
        return 0;
    });
}

int CVantoLogin::GetServiceUrl(char16_t* pszUrl) {
    return Guarded(u"GetServiceUrl", -1, [&] {
        if (!pszUrl) return -1;
        const std::u16string strUrl = Parts()->m_texts.ServiceUrl();
        if (strUrl.empty() || strUrl.size() >= 1024) return -1;
        return CopyOut(pszUrl, 1024, strUrl) ? 0 : -1;
    });
}

// ---- IEventHandler

int CVantoLogin::OnEvent(int nEvent, int nParam, void* /*pReserved*/) {
    Guarded(u"OnEvent", 0, [&] {
        // The network module's state is recorded before the stop clears busy: a host that
        // sees the log-in no longer busy must already see it online (or offline), so a Logout
        // made at that moment disconnects (or not) as it should.
        if (nEvent == 100 || (nEvent == 101 && nParam == 6)) {
            m_worker.StopOnNetworkEvent(false);
        } else if (nEvent == 101 && nParam == 4) {
            m_worker.StopOnNetworkEvent(true);
        }
        return 0;
    });
    return 0;
}
