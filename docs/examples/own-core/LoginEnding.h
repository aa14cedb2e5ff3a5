// CLoginEnding: how a host learns that a log-in it started has ended, for every ending.
//
// The plug-in announces most endings (an error event, the network module's outcome), but not
// all of them: a directory lookup whose servers all failed in transport (refused, timed out,
// no directory server configured at all) posts no event and leaves GetLoginError at 100, and
// the log-in only shows as "not busy" any more. IsBusy alone can't tell that apart from a
// log-in that has not begun yet: it answers 0 from Login's return until the worker begins.
// So the host counts the log-in as begun once it has seen any sign of it (IsBusy 1, an event
// the plug-in posted, a call on the network module, a log line), and as ended silently when
// it is not busy after that without having been handed over.
//
// Feed it from the host core (OnPosted from PostEvent, OnDelivered through Handler(), which the
// host subscribes to its event manager, OnNetworkCall from the network module, OnLogLine from a log
// sink), call Arm just before Login and Wait after Login returned 0. A Logout the host makes
// while it waits is bracketed by OnLogoutBegins and OnLogoutReturned: the stop clears busy at
// once but posts 108 with 3 only when the worker has ended, just before Logout returns. Threads:
// the On... calls come from any thread; Wait runs on one host thread that may call the plug-in (not
// the thread that delivers events, and not from inside PostEvent).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <vanto/ILumoLogin.h>

class CLoginEnding {
  public:
    enum class EEnding {
        kOnline,          // 101 with 4: the network module logged in
        kNetworkFailed,   // 101 with 6, or 100: the network module's log-in failed or ended
        kErrorEvent,      // 108 with a code above 100, or 109 (codes above 150)
        kSilent,          // not busy any more without an event: nCode from GetLoginError
        kStopped,         // 108 with 3: a Logout stopped the running log-in
        kHandoverGaveUp,  // Reset and GetState came, StartLogin never: still busy until Logout
        kTimedOut,        // nothing of the above within the host's own bound
    };
    struct tagEnding {
        EEnding eEnding;
        int nCode;  // the error code (kErrorEvent, kSilent), 101's parameter, else 0
    };

    // How long after GetState a hand-over that goes on has called StartLogin: the calls come
    // one after the other on the plug-in's worker, without a request between them.
    static constexpr std::chrono::milliseconds kHandoverQuiet{1000};

    // Just before Login: forget the previous log-in's signs.
    void Arm() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen = tagSeen{};
    }

    // Every PostEvent of the plug-in, on the posting thread.
    void OnPosted(int nEvent, int nParam1) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.bBegun = true;
            if (m_seen.bEnded) return;
            if ((nEvent == 108 && nParam1 > 100) || nEvent == 109) {
                End(EEnding::kErrorEvent, nParam1);
            } else if (nEvent == 108 && nParam1 == 3) {
                End(EEnding::kStopped, 0);
            }
        }
        m_cv.notify_all();
    }

    // The network module's events as the handlers receive them (after the plug-in's own).
    void OnDelivered(int nEvent, int nParam) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_seen.bEnded) return;
            if (nEvent == 101 && nParam == 4) {
                End(EEnding::kOnline, 4);
            } else if ((nEvent == 101 && nParam == 6) || nEvent == 100) {
                End(EEnding::kNetworkFailed, nEvent == 101 ? nParam : 0);
            }
        }
        m_cv.notify_all();
    }

    // The handler for the host's event manager, subscribed after the plug-in's (a priority
    // above its 3): it feeds OnDelivered.
    IAPP_interface::IEventHandler* Handler() { return &m_handler; }

    // Every call the plug-in makes on the network module, on its worker thread.
    void OnNetworkCall(bool bGetState, bool bStartLogin) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.bBegun = true;
            if (bGetState) {
                m_seen.bStateAsked = true;
                m_seen.stateAsked = std::chrono::steady_clock::now();
            }
            if (bStartLogin) m_seen.bHandedOver = true;
        }
        m_cv.notify_all();
    }

    // Around the host's own Logout, on the thread that calls it: until it returns, not busy is
    // no silent ending (its 108 with 3 may still come).
    void OnLogoutBegins() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nLogoutsRunning;
    }
    void OnLogoutReturned() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_nLogoutsRunning;
        }
        m_cv.notify_all();
    }

    // Every log line (LumoFunction::AddLogSink), on the writing thread.
    void OnLogLine() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.bBegun = true;
    }

    // After Login returned 0: blocks until the log-in has ended, or the timeout has passed.
    // Polls IsBusy every 20 ms, since no event announces the silent ending.
    tagEnding Wait(ILumoLogin& login, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_seen.bEnded; });
                if (m_seen.bEnded) return m_seen.ending;
            }
            // Read before the signs: a worker that posts its error event and then ends has
            // posted it before it stopped being busy.
            const bool bBusy = login.IsBusy() != 0;
            const auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_seen.bEnded) return m_seen.ending;
                if (bBusy) m_seen.bBegun = true;
                if (m_seen.bStateAsked && !m_seen.bHandedOver &&
                    now - m_seen.stateAsked >= kHandoverQuiet) {
                    return {EEnding::kHandoverGaveUp, 0};
                }
                if (!bBusy && m_seen.bBegun && !m_seen.bHandedOver && m_nLogoutsRunning == 0) {
                    int nCode = 100;
                    char16_t szMessage[1024] = {};
                    login.GetLoginError(&nCode, szMessage);
                    return {EEnding::kSilent, nCode};
                }
            }
            if (now >= deadline) return {EEnding::kTimedOut, 0};
        }
    }

  private:
    struct tagSeen {
        bool bBegun = false;
        bool bStateAsked = false;
        bool bHandedOver = false;
        bool bEnded = false;
        tagEnding ending{EEnding::kTimedOut, 0};
        std::chrono::steady_clock::time_point stateAsked{};
    };

    // The first ending counts; the caller holds m_mutex.
    void End(EEnding eEnding, int nCode) {
        m_seen.bEnded = true;
        m_seen.ending = {eEnding, nCode};
    }

    class CHandler final : public IAPP_interface::IEventHandler {
      public:
        explicit CHandler(CLoginEnding& ending) : m_ending(ending) {}
        int OnEvent(int nEvent, int nParam, void*) override {
            m_ending.OnDelivered(nEvent, nParam);
            return 0;
        }

      private:
        CLoginEnding& m_ending;
    };

    std::mutex m_mutex;
    std::condition_variable m_cv;
    tagSeen m_seen;
    int m_nLogoutsRunning = 0;  // the host's Logouts under way; Arm leaves it alone
    CHandler m_handler{*this};
};
