// Whom the client side's TLS connections trust: one rule for the HTTP client's requests and the
// XMPP module's session.
//
//   - The system's store, as the TLS library of the system finds it: on Linux OpenSSL's default
//     file and directory, which SSL_CERT_FILE and SSL_CERT_DIR move (as for openssl, curl and
//     every other OpenSSL program); on Windows the Windows store, through Schannel.
//   - Beside it, the authorities of the PEM file that the "TlsCaFile" setting names.
//   - The peer's certificate and its name are always checked; nothing turns that off.
//
// A TlsCaFile that can't be used (missing, a directory, unreadable, no certificate in it) fails
// the connection with that reason: a setting that silently fell back to the system's store
// alone would leave the operator guessing why the private authority isn't trusted.
//
// Threads: every function may be called from any thread at once.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vanto::httpclient {

// The TlsCaFile setting's path (UTF-8) in strPath, empty when the setting is absent. false
// when it is set but unusable, with a readable reason that names the file in strWhy.
bool ReadTlsCaFileSetting(std::string& strPath, std::string& strWhy);
// The same, with the file's text in strPem (empty when the setting is absent).
bool ReadTlsCaFile(std::string& strPath, std::string& strPem, std::string& strWhy);

// Sets the trust of the following requests of pEasy as above. false, with the reason in
// strWhy, when the setting is unusable or libcurl refused an option.
bool ConfigureTlsTrust(CURL* pEasy, std::string& strWhy);

// The certificate at which the last failed check of a peer on this thread stopped, as
// "subject /CN=..., issuer /CN=..."; empty when the last handshake's check didn't fail or the
// system's TLS library doesn't tell.
std::string LastTlsVerifyFailure();

}  // namespace vanto::httpclient
