// A prosody XMPP server of the test's own: configuration, data and log in a temporary directory,
// a free loopback port, the given accounts registered, nothing of the system's prosody (its
// config, data or running instance) touched. The destructor stops it and removes everything.
//
// Without TLS hosts it is a demo set-up: plain TCP, and plain authentication allowed on the
// loopback connection. With them, every client must start TLS (STARTTLS) before it logs in,
// and each domain shows the certificate it is given.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace vanto::test {

// A domain the server serves over TLS, with the certificate and key it shows for it.
struct tagTlsHost {
    std::string strDomain;
    std::string strCertFile;
    std::string strKeyFile;
};

class CProsodyServer {
  public:
    // Accounts as (user, password) of the domain "localhost", or (user@domain, password) of
    // another domain it serves. Started() tells whether it runs.
    // vecTlsHosts, when not empty, must hold "localhost" too.
    explicit CProsodyServer(const std::vector<std::pair<std::string, std::string>>& vecAccounts,
                            const std::vector<tagTlsHost>& vecTlsHosts = {});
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
