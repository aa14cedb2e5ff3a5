// A file descriptor owned by one object and closed with it.
#pragma once

#include <unistd.h>

#include <utility>

namespace vanto::platform {

class CUniqueFd {
  public:
    CUniqueFd() = default;
    explicit CUniqueFd(int nFd) : m_nFd(nFd) {}
    ~CUniqueFd() { Reset(); }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;
    CUniqueFd(CUniqueFd&& other) noexcept : m_nFd(std::exchange(other.m_nFd, -1)) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_nFd = std::exchange(other.m_nFd, -1);
        }
        return *this;
    }

    int Fd() const { return m_nFd; }
    bool IsValid() const { return m_nFd >= 0; }
    // Gives the descriptor up without closing it (to close it where the result matters).
    int Release() { return std::exchange(m_nFd, -1); }
    // Closes the descriptor held, if any.
    void Reset() {
        if (m_nFd >= 0) ::close(m_nFd);
        m_nFd = -1;
    }

  private:
    int m_nFd = -1;
};

}  // namespace vanto::platform
