// The texts of a log-in that several threads read and write: the account given to Login and
// the service address that the directory lookup found.
//
// Threads: any. Every accessor copies under the texts' own mutex; a reader that needs the
// user name twice (a query and a request text) reads it once and keeps its copy, so both
// parts of one request name the same account even while Login stores a new one.
//
// The password is held, and every copy given out, as a secret (platform/Secret.h): wiped
// when it is replaced or let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Secret.h"

namespace vanto {

class CLoginTexts {
  public:
    std::u16string UserName() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strUserName;
    }
    platform::CSecret16 Password() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strPassword;
    }
    struct tagAccount {
        std::u16string strUserName;
        platform::CSecret16 strPassword;
    };
    // Both at once, so they belong to the same Login.
    tagAccount Account() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_strUserName, m_strPassword};
    }
    // The password is copied straight into the secret (its buffer is kept when it fits).
    void SetAccount(std::u16string strUserName, std::u16string_view strPassword) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strUserName = std::move(strUserName);
        m_strPassword.Assign(strPassword);
    }
    int32_t LoginParam() const { return m_nLoginParam.load(); }
    void SetLoginParam(int32_t nParam) { m_nLoginParam.store(nParam); }

    std::u16string ServiceUrl() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strServiceUrl;
    }
    void SetServiceUrl(std::u16string strUrl) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strServiceUrl = std::move(strUrl);
    }

  private:
    mutable std::mutex m_mutex;
    std::u16string m_strUserName;
    platform::CSecret16 m_strPassword;
    std::atomic<int32_t> m_nLoginParam{0};
    std::u16string m_strServiceUrl;
};

}  // namespace vanto
