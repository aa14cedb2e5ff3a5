// The reference service over HTTPS on loopback, for tests that need a real TLS peer: a
// certificate for 127.0.0.1 (its IP name) issued by an authority of the test's own, which the
// client is then made to trust (the TlsCaFile setting).
#pragma once

#include <signal.h>

#include <string>

#include "ReferenceService.h"
#include "TestCertificates.h"

namespace vanto::test {

// Issues the certificate from the authority strCa of pki (made before), and starts service
// over HTTPS on a free loopback port. false with the reason in *pError.
[[nodiscard]] inline bool StartOverHttps(vanto::service::CReferenceService& service,
                                         CTestCertificates& pki, const std::string& strCa,
                                         std::string* pError) {
    // The service's writes (OpenSSL's, with write(2)) to a peer that closed must not end the
    // test process.
    ::signal(SIGPIPE, SIG_IGN);
    tagServerCertificate cert;
    if (!pki.Issue(strCa, "127.0.0.1", &cert, "IP:127.0.0.1")) {
        *pError = pki.Error();
        return false;
    }
    return service.SetTls(cert.strCertFile, cert.strKeyFile, pError) &&
           service.Start("127.0.0.1", 0, pError);
}

}  // namespace vanto::test
