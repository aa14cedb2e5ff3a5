/*
 * Runs a prosody server for as long as the object lives. The constructor writes a Lua
 * configuration into the object's temporary directory, has prosodyctl add the accounts under it,
 * then starts prosody and waits for its port. The configuration has to come first, because both
 * programs are started with it. A failure the constructor detects leaves m_pProcess null and a
 * reason in m_strError, so callers ask Started() before anything else. The destructor asks for an
 * orderly end first and kills only when that takes too long.
 */
#include "ProsodyServer.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vanto::test {

namespace {

using namespace std::chrono_literals;

// A Lua string literal.
std::string Lua(const std::string& strText) {
    // Quotes and backslashes get a backslash in front, so C:\x comes out as "C:\\x". The text must
    // hold no line break, which a quoted Lua string can't hold as it is.
    std::string strOut = "\"";
    for (const char c : strText) {
        if (c == '"' || c == '\\') strOut += '\\';
        strOut += c;
    }
    return strOut + "\"";
}

}  // namespace

CProsodyServer::CProsodyServer(const std::vector<std::pair<std::string, std::string>>& vecAccounts,
                               const std::vector<tagTlsHost>& vecTlsHosts) {
    const bool bTls = !vecTlsHosts.empty();
    std::error_code ec;
    std::filesystem::create_directories(m_dir.File("data"), ec);
    std::filesystem::create_directories(m_dir.File("certs"), ec);
    // A port that was free a moment ago can be taken before prosody binds it: a few tries.
    for (int nTry = 0; nTry < 3 && !m_pProcess; ++nTry) {
        m_nPort = FreeLoopbackPort();
        // Opening the file truncates it, so each try writes the whole configuration again with its
        // new port.
        std::ofstream config(ConfigPath());
        config << (bTls ? "-- Written by a test: loopback only, TLS required.\n"
                        : "-- Written by a test: a demo set-up on loopback, without TLS.\n")
               << "run_as_root = true\n"  // containers run tests as root; keep the same user
               << "daemonize = false\n"
               << "pidfile = " << Lua(m_dir.File("prosody.pid")) << "\n"
               << "data_path = " << Lua(m_dir.File("data")) << "\n"
               << "certificates = " << Lua(m_dir.File("certs")) << "\n"
               << "plugin_paths = {}\n"
               << "modules_enabled = { \"saslauth\"" << (bTls ? ", \"tls\"" : "") << " }\n"
               << "modules_disabled = { \"s2s\", \"offline\", \"c2s_limits\" }\n"
               << "c2s_ports = { " << m_nPort << " }\n"
               << "c2s_interfaces = { \"127.0.0.1\" }\n"
               << "c2s_direct_tls_ports = {}\n"
               << "s2s_ports = {}\n"
               << "s2s_interfaces = {}\n"
               << "http_ports = {}\n"
               << "https_ports = {}\n"
               << "authentication = \"internal_hashed\"\n"
               << "allow_unencrypted_plain_auth = " << (bTls ? "false" : "true") << "\n"
               << "c2s_require_encryption = " << (bTls ? "true" : "false") << "\n"
               << "log = { info = " << Lua(m_dir.File("prosody.log")) << " }\n";
        // Without TLS hosts the one virtual host is kDomain; with them the list below names them
        // all, which is why it must include "localhost".
        if (!bTls) config << "VirtualHost \"" << kDomain << "\"\n";
        for (const tagTlsHost& host : vecTlsHosts) {
            config << "VirtualHost " << Lua(host.strDomain) << "\n"
                   << "  ssl = { certificate = " << Lua(host.strCertFile)
                   << ", key = " << Lua(host.strKeyFile) << " }\n";
        }
        config.close();
        // The accounts are stored under data_path, which stays the same between tries, so they are
        // added once, after the first configuration is closed and readable. A failed registration
        // ends the constructor with m_pProcess still null.
        if (nTry == 0) {
            for (const auto& [strUser, strPassword] : vecAccounts) {
                if (!Register(strUser, strPassword)) return;
            }
        }
        // Its console output (a note about an optional DNS library) goes to a file.
        auto pProcess = std::make_unique<CChildProcess>(
            std::vector<std::string>{"sh", "-c", "exec prosody --config \"$0\" >>\"$1\" 2>&1",
                                     ConfigPath(), m_dir.File("console.log")});
        if (!pProcess->Started()) {
            m_strError = pProcess->Error();
            return;
        }
        // The process becomes a member only once the port accepts connections, so Started() also
        // means reachable. Otherwise it is killed and the loop tries another port.
        if (WaitForListening("127.0.0.1", m_nPort, 10s)) {
            m_pProcess = std::move(pProcess);
        } else {
            pProcess->Kill();
        }
    }
    if (!m_pProcess) m_strError = "prosody did not listen on its port:\n" + LogText();
}

CProsodyServer::~CProsodyServer() {
    if (m_pProcess) {
        m_pProcess->Signal(SIGTERM);
        if (!m_pProcess->Wait(5s)) m_pProcess->Kill();
    }
}

bool CProsodyServer::Register(const std::string& strUser, const std::string& strPassword) {
    // prosodyctl asks for the password twice; it gets it from a file on standard input, so it
    // is on no command line.
    const std::string strPasswordFile = m_dir.File("password.txt");
    {
        // The inner scope closes the stream, so both lines are in the file before prosodyctl reads
        // it.
        std::ofstream out(strPasswordFile);
        out << strPassword << "\n" << strPassword << "\n";
    }
    std::filesystem::permissions(
        strPasswordFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    CChildProcess ctl(
        {"sh", "-c", "exec prosodyctl --config \"$0\" adduser \"$1\" <\"$2\" >>\"$3\" 2>&1",
         ConfigPath(), strUser.find('@') == std::string::npos ? strUser + "@" + kDomain : strUser,
         strPasswordFile, m_dir.File("console.log")});
    // No exit code within 20 s gives an empty optional, which also differs from 0 and so counts as
    // a failure.
    const auto nCode = ctl.Wait(20s);
    std::error_code ec;
    std::filesystem::remove(strPasswordFile, ec);
    if (nCode != 0) {
        m_strError = "prosodyctl adduser " + strUser + " failed:\n" + LogText();
        return false;
    }
    return true;
}

std::string CProsodyServer::LogText() const {
    std::string strText;
    // A log that doesn't exist yet adds just its heading.
    for (const char* pszName : {"console.log", "prosody.log"}) {
        std::ifstream in(m_dir.File(pszName));
        std::stringstream ss;
        ss << in.rdbuf();
        strText += std::string("--- ") + pszName + "\n" + ss.str();
    }
    return strText;
}

}  // namespace vanto::test
