// The service's TLS identity: an OpenSSL server context made from a PEM certificate file (the
// certificate, then any chain) and a PEM key file, for TLS 1.2 and 1.3 only, without
// renegotiation. A context is never changed once made: loading again makes a new one, which
// new connections take while those already made keep theirs (each holds a reference).
// Any thread.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace vanto::service {

using TlsContextPtr = std::shared_ptr<SSL_CTX>;

// The context, or null with the reason in *pError (a file that doesn't open or holds no
// certificate or key, a key that doesn't match the certificate).
[[nodiscard]] TlsContextPtr LoadTlsContext(const std::string& strCertFile,
                                           const std::string& strKeyFile, std::string* pError);

}  // namespace vanto::service
