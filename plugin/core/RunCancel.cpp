#include "core/RunCancel.h"

namespace vanto {

CRunCancel::CRegistration::CRegistration(CRunCancel* pCancel, EStage eStage,
                                         std::function<void()> action)
    : m_pCancel(pCancel) {
    if (!m_pCancel) return;
    std::lock_guard<std::mutex> lock(m_pCancel->m_mutex);
    if (m_pCancel->m_bCancelled && Covers(m_pCancel->m_eCancelled, eStage)) action();
    m_it = m_pCancel->m_actions.emplace(m_pCancel->m_actions.end(), eStage, std::move(action));
}

CRunCancel::CRegistration::~CRegistration() {
    if (!m_pCancel) return;
    std::lock_guard<std::mutex> lock(m_pCancel->m_mutex);
    m_pCancel->m_actions.erase(m_it);
}

void CRunCancel::Cancel(EStage eStage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bCancelled && Covers(m_eCancelled, eStage)) return;
    const bool bWasCancelled = m_bCancelled;
    const EStage eWas = m_eCancelled;
    m_bCancelled = true;
    m_eCancelled = eStage;
    m_bStopped.store(true, std::memory_order_release);
    for (auto& [eActionStage, action] : m_actions) {
        // Each action runs once: skip those that an earlier stage ran already.
        if (Covers(eStage, eActionStage) && !(bWasCancelled && Covers(eWas, eActionStage))) {
            action();
        }
    }
}

std::shared_ptr<CRunCancel> CRunCancel::Stopped() {
    auto pRun = std::make_shared<CRunCancel>();
    pRun->Cancel(EStage::kStop);
    return pRun;
}

bool CRunCancel::IsCancelled(EStage eStage) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bCancelled && Covers(m_eCancelled, eStage);
}

}  // namespace vanto
