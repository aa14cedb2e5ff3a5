// The cancel of one log-in run.
//
// Every log-in run has a cancel of its own, made when the run starts and never reused: a
// cancel can only ever reach the run it was made for.
//
// Whatever the log-in worker blocks on (an HTTP request on a client of its own, a probe run)
// registers a cancel action here for as long as it blocks. The stopper cancels in two
// stages: kStop at once when the log-in is stopped, kForce only after the stop's wait for the
// worker has run out. An action registered after its stage was cancelled runs at once, so a
// cancel can't be lost between a check and the start of the blocking call.
//
// Lifetime: shared by the login object and the worker thread of one run (std::shared_ptr);
// actions run under the record's mutex, so a registration's destructor returns only after
// any cancel action of it has finished: the target may be destroyed right after.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vanto {

class CRunCancel {
  public:
    enum class EStage {
        kStop,   // ended as soon as the log-in is stopped (the probe run)
        kForce,  // runs to its end unless the stop's wait runs out (the worker's "/acl" request)
    };

    class CRegistration {
      public:
        // pCancel may be null: nothing is registered (a call from a host thread).
        CRegistration(CRunCancel* pCancel, EStage eStage, std::function<void()> action);
        ~CRegistration();
        CRegistration(const CRegistration&) = delete;
        CRegistration& operator=(const CRegistration&) = delete;

      private:
        CRunCancel* m_pCancel;
        std::list<std::pair<EStage, std::function<void()>>>::iterator m_it;
    };

    // Runs the actions of every stage up to eStage (kForce includes kStop), now and for any
    // registered later. Any thread; idempotent.
    void Cancel(EStage eStage);

    bool IsCancelled(EStage eStage) const;
    // The run's flag: true until the run is stopped (kStop). Lock-free, any thread.
    bool IsRunning() const { return !m_bStopped.load(std::memory_order_acquire); }

    // Lowers the run's flag alone, running no action: how a stop looks to a step whose
    // request had already ended when the stop landed. For tests of that window.
    void ClearRunFlagOnly() { m_bStopped.store(true, std::memory_order_release); }

    // A run that is stopped from the start: what a lookup outside any log-in runs with.
    static std::shared_ptr<CRunCancel> Stopped();

  private:
    static bool Covers(EStage eCancelled, EStage eStage) {
        return eCancelled == EStage::kForce || eStage == EStage::kStop;
    }

    mutable std::mutex m_mutex;
    std::atomic<bool> m_bStopped{false};
    bool m_bCancelled = false;
    EStage m_eCancelled = EStage::kStop;
    std::list<std::pair<EStage, std::function<void()>>> m_actions;
};

}  // namespace vanto
