// Throw-away certificate authorities and server certificates of a test's own, made with the
// openssl command in a temporary directory that the destructor removes. Nothing of the
// system's trust store is touched: a test trusts a CA of its own by pointing OpenSSL's
// SSL_CERT_FILE at CaFile() (and SSL_CERT_DIR at EmptyDir(), so nothing else is trusted).
// The keys stay in files of the directory and are never printed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace vanto::test {

struct tagServerCertificate {
    std::string strCertFile;
    std::string strKeyFile;
};

class CTestCertificates {
  public:
    CTestCertificates() {
        std::error_code ec;
        std::filesystem::create_directories(m_dir.File("empty"), ec);
    }

    // A new CA of this name (its certificate self-signed). false, with Error(), when it
    // couldn't be made.
    [[nodiscard]] bool MakeCa(const std::string& strCa) {
        return Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", Base(strCa) + ".key", "-out", CaFile(strCa), "-subj",
                    "/CN=" + strCa + " test CA", "-days", "2", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"});
    }

    // A server certificate for the DNS name strName (its common name; strAltNames, such as
    // "IP:127.0.0.1", for other subject names), issued by the CA strCa, and its key.
    [[nodiscard]] bool Issue(const std::string& strCa, const std::string& strName,
                             tagServerCertificate* pOut, const std::string& strAltNames = "") {
        const std::string strBase = Base(strName + ".by." + strCa);
        WriteFile(strBase + ".ext",
                  "subjectAltName=" + (strAltNames.empty() ? "DNS:" + strName : strAltNames) +
                      "\nbasicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=serverAuth\n");
        if (!Run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", strBase + ".key", "-out", strBase + ".csr", "-subj",
                  "/CN=" + strName}) ||
            !Run({"x509", "-req", "-in", strBase + ".csr", "-CA", CaFile(strCa), "-CAkey",
                  Base(strCa) + ".key", "-CAcreateserial", "-days", "2", "-extfile",
                  strBase + ".ext", "-out", strBase + ".crt"})) {
            return false;
        }
        pOut->strCertFile = strBase + ".crt";
        pOut->strKeyFile = strBase + ".key";
        return true;
    }

    std::string CaFile(const std::string& strCa) const { return Base(strCa) + ".ca.crt"; }
    std::string EmptyDir() const { return m_dir.File("empty"); }
    const std::string& Error() const { return m_strError; }

  private:
    std::string Base(const std::string& strName) const { return m_dir.File(strName); }

    bool Run(std::vector<std::string> vecArgs) {
        // Its chatter goes to a file, so that a failure can show it.
        vecArgs.insert(vecArgs.begin(), {"sh", "-c", "exec openssl \"$@\" >>\"$0\" 2>&1",
                                         m_dir.File("openssl.log")});
        CChildProcess openssl(vecArgs);
        const auto nCode = openssl.Wait(std::chrono::seconds(30));
        if (nCode == 0) return true;
        if (!nCode) openssl.Kill();
        m_strError = "openssl " + vecArgs[4] + " failed:\n" + ReadFile(m_dir.File("openssl.log"));
        return false;
    }

    CTempDir m_dir;
    std::string m_strError;
};

}  // namespace vanto::test
