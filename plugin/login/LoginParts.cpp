#include "login/LoginParts.h"

namespace vanto {

std::shared_ptr<CLoginParts> CLoginParts::Renewed(const std::shared_ptr<CLoginParts>& pOld) {
    auto pNew = std::make_shared<CLoginParts>();
    auto [strUser, strPassword] = pOld->m_texts.Account();
    pNew->m_texts.SetAccount(std::move(strUser), strPassword.View());
    pNew->m_texts.SetLoginParam(pOld->m_texts.LoginParam());
    pNew->m_texts.SetServiceUrl(pOld->m_texts.ServiceUrl());
    pNew->m_errors.SetCode(pOld->m_errors.Code());
    pNew->m_errors.SetMessage(pOld->m_errors.Message());
    // Errors notify again: the let-go run may have stopped them for its lookup.
    pNew->m_lists.SetImServers(pOld->m_lists.ImServers());
    pNew->m_lists.SetApiServers(pOld->m_lists.ApiServers());
    pNew->m_lists.SetP2pServers(pOld->m_lists.P2pServers());
    pNew->m_pPrevious = pOld;
    return pNew;
}

}  // namespace vanto
