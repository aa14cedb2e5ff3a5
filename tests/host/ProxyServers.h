// Real proxies of the test's own on free loopback ports: tinyproxy (HTTP CONNECT) and
// microsocks (SOCKS5), each optionally asking for a user name and password. Configuration and
// logs live in a temporary directory; the destructor stops the process it started (by its own
// PID) and removes everything.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace vanto::test {

class CTestProxy {
  public:
    enum class EKind { kTinyproxy, kMicrosocks };

    // strUser empty: no authentication.
    CTestProxy(EKind eKind, const std::string& strUser, const std::string& strPassword)
        : m_eKind(eKind) {
        m_nPort = FreeLoopbackPort();
        std::vector<std::string> argv;
        if (eKind == EKind::kTinyproxy) {
            const std::string strConf = m_dir.File("tinyproxy.conf");
            std::ofstream conf(strConf);
            conf << "Port " << m_nPort << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
                 << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << m_dir.File("proxy.log")
                 << "\"\n";
            if (!strUser.empty()) conf << "BasicAuth " << strUser << " " << strPassword << "\n";
            argv = {"tinyproxy", "-d", "-c", strConf};
        } else {
            // It reports every connection on its output: silenced; exec keeps its PID ours.
            argv = {"sh",
                    "-c",
                    "exec microsocks \"$@\" >/dev/null 2>&1",
                    "microsocks",
                    "-i",
                    "127.0.0.1",
                    "-p",
                    std::to_string(m_nPort)};
            if (!strUser.empty()) {
                argv.insert(argv.end(), {"-u", strUser, "-P", strPassword});
            }
        }
        m_pChild = std::make_unique<CChildProcess>(argv);
        m_bReady =
            m_pChild->Started() && WaitForListening("127.0.0.1", m_nPort, std::chrono::seconds(10));
    }

    bool Ready() const { return m_bReady; }
    int Port() const { return m_nPort; }
    // The host's proxy type: 1 HTTP, 2 SOCKS5.
    int HostType() const { return m_eKind == EKind::kTinyproxy ? 1 : 2; }
    const char* Name() const { return m_eKind == EKind::kTinyproxy ? "tinyproxy" : "microsocks"; }
    std::string Log() const {
        std::ifstream in(m_dir.File("proxy.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    EKind m_eKind;
    CTempDir m_dir;
    int m_nPort = -1;
    std::unique_ptr<CChildProcess> m_pChild;  // stopped by its destructor
    bool m_bReady = false;
};

}  // namespace vanto::test
