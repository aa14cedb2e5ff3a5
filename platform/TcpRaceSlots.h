// The bookkeeping of a TCP race, the same in both system forms (TcpRace.cpp, TcpRace_win32.cpp):
// each slot's socket, which slots are still undecided (in slot order, for the wait and for ties),
// and the connects that failed at once. The forms add only the system's calls: the sockets, the
// wait over them and the wake.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "platform/TcpRace.h"

namespace vanto::platform {

template <typename THandle>
class TRaceSlots {
  public:
    using Slot = CTcpRace::Slot;
    using tagDecided = CTcpRace::tagDecided;

    explicit TRaceSlots(THandle invalid) : m_invalid(invalid) {}

    // Room for one more slot, so that keeping a socket once it is open can't fail. false when
    // there is no memory for it.
    [[nodiscard]] bool MakeRoom() noexcept {
        try {
            RoomForOne(m_vecHandles);
            RoomForOne(m_vecUndecided);
            RoomForOne(m_vecWaitList);
            RoomForOne(m_vecFailedAtOnce);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Keeps an open socket in the next slot (after MakeRoom): undecided, and waited on unless
    // its connect failed at once, in which case the next Wait reports it failed without
    // waiting on it.
    Slot Add(THandle handle, bool bFailedAtOnce) noexcept {
        const Slot nSlot = m_vecHandles.size();
        m_vecHandles.push_back(handle);
        m_vecUndecided.push_back(true);
        (bFailedAtOnce ? m_vecFailedAtOnce : m_vecWaitList).push_back(nSlot);
        ++m_nUndecided;
        return nSlot;
    }

    std::size_t Count() const { return m_vecHandles.size(); }
    std::size_t Undecided() const { return m_nUndecided; }
    THandle Handle(Slot nSlot) const { return m_vecHandles[nSlot]; }
    bool IsUndecided(Slot nSlot) const { return nSlot < Count() && m_vecUndecided[nSlot]; }
    bool HasFailedAtOnce() const { return !m_vecFailedAtOnce.empty(); }

    // The slots to wait on, in slot order: open, undecided and not failed at once. Slots
    // decided or closed since the last call leave the list here, so a Close costs nothing.
    const std::vector<Slot>& WaitList() {
        std::size_t nKept = 0;
        for (const Slot nSlot : m_vecWaitList)
            if (m_vecUndecided[nSlot]) m_vecWaitList[nKept++] = nSlot;
        m_vecWaitList.resize(nKept);
        return m_vecWaitList;
    }

    // Reports an undecided slot as decided; it is never reported again.
    void Decide(Slot nSlot, bool bMade, std::vector<tagDecided>& vecDecided) {
        m_vecUndecided[nSlot] = false;
        --m_nUndecided;
        vecDecided.push_back({nSlot, bMade});
    }

    // After a wait that succeeded: reports the connects that failed at once (those not closed
    // since), then puts everything reported by this wait (from nFirst on) in slot order.
    void FinishWait(std::vector<tagDecided>& vecDecided, std::size_t nFirst) {
        for (const Slot nSlot : m_vecFailedAtOnce)
            if (m_vecUndecided[nSlot]) Decide(nSlot, false, vecDecided);
        m_vecFailedAtOnce.clear();
        const auto first = vecDecided.begin() + static_cast<std::ptrdiff_t>(nFirst);
        const auto bySlot = [](const tagDecided& a, const tagDecided& b) {
            return a.nSlot < b.nSlot;
        };
        if (!std::is_sorted(first, vecDecided.end(), bySlot))
            std::sort(first, vecDecided.end(), bySlot);
    }

    // Takes the socket of nSlot for the form to close; invalid when there is none (never
    // opened, or closed already). The slot is decided from then on and never reported.
    THandle TakeForClose(Slot nSlot) {
        if (nSlot >= Count() || m_vecHandles[nSlot] == m_invalid) return m_invalid;
        if (m_vecUndecided[nSlot]) {
            m_vecUndecided[nSlot] = false;
            --m_nUndecided;
        }
        return std::exchange(m_vecHandles[nSlot], m_invalid);
    }

    // Every socket still open, for the form to close at the end of the race.
    const std::vector<THandle>& Handles() const { return m_vecHandles; }
    THandle Invalid() const { return m_invalid; }

  private:
    template <typename T>
    static void RoomForOne(std::vector<T>& vec) {
        if (vec.size() == vec.capacity()) vec.reserve(2 * vec.size() + 16);
    }

    THandle m_invalid;
    std::vector<THandle> m_vecHandles;  // by slot; m_invalid once closed
    std::vector<bool> m_vecUndecided;   // by slot
    std::vector<Slot> m_vecWaitList;    // in slot order; may hold slots decided since
    std::vector<Slot> m_vecFailedAtOnce;
    std::size_t m_nUndecided = 0;
};

// How long a Wait may wait: not below zero, none when something is decided already, and
// 500 microseconds at most without a wake, so the caller's own checks see a stop that soon.
inline std::chrono::nanoseconds RaceWaitLimit(std::chrono::nanoseconds limit, bool bHasWake,
                                              bool bDecidedAlready) {
    static constexpr std::chrono::nanoseconds k500us = std::chrono::microseconds(500);
    if (bDecidedAlready || limit < std::chrono::nanoseconds::zero())
        return std::chrono::nanoseconds::zero();
    return !bHasWake && limit > k500us ? k500us : limit;
}

}  // namespace vanto::platform
