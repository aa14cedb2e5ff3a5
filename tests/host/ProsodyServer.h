// A prosody XMPP server of the test's own: configuration, data and log in a temporary directory,
// plain TCP on a free loopback port, the given accounts registered, nothing of the system's
// prosody (its config, data or running instance) touched. The destructor stops it and removes
// everything.
//
// Demo set-up only: no TLS, and plain authentication allowed on the loopback connection.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace vanto::test {

class CProsodyServer {
  public:
    // Accounts as (user, password) of the domain "localhost". Started() tells whether it runs.
    explicit CProsodyServer(const std::vector<std::pair<std::string, std::string>>& vecAccounts);
    ~CProsodyServer();
    CProsodyServer(const CProsodyServer&) = delete;
    CProsodyServer& operator=(const CProsodyServer&) = delete;

    bool Started() const { return m_pProcess != nullptr; }
    const std::string& Error() const { return m_strError; }
    int Port() const { return m_nPort; }
    static constexpr const char* kDomain = "localhost";
    // The server's log so far (for failure messages).
    std::string LogText() const;

  private:
    bool Register(const std::string& strUser, const std::string& strPassword);
    std::string ConfigPath() const { return m_dir.File("prosody.cfg.lua"); }

    CTempDir m_dir;
    int m_nPort = -1;
    std::string m_strError;
    std::unique_ptr<CChildProcess> m_pProcess;
};

}  // namespace vanto::test
