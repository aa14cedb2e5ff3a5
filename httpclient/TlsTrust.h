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

#include <cstdint>
#include <string>
#include <string_view>

#include "httpclient/HttpOutcome.h"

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

// The true reason of a failed TLS handshake, as far as the system's TLS library tells it.
struct tagTlsFailure {
    EHttpOutcome eKind = EHttpOutcome::kTlsFailed;  // a kTls* kind, or kClosed
    std::string strDetail;           // what the kind names: the issuer, both names, the date, ...
    std::string strCertificate;      // LastTlsVerifyFailure's text for a refused certificate
    std::int64_t nCertNotAfter = 0;  // the refused certificate's last moment, 0 when unknown
};

// The reason of the failure eResult of the last handshake on this thread, with libcurl's
// error text and the host the request asked for. Only for libcurl's codes of TLS.
tagTlsFailure ClassifyTlsFailure(CURLcode eResult, std::string_view strCurlError,
                                 std::string_view strHost);

// Whether the last handshake on this thread began (its ClientHello went out), for a time-out
// that ended it; false also when the system's TLS library doesn't tell.
bool TlsHandshakeBegan();

// The last moment of the certificate that the server of pEasy's connection showed (seconds
// since 1970 UTC), 0 when it can't be told. While the transfer runs (from a callback of it).
std::int64_t PeerCertificateNotAfter(CURL* pEasy);

}  // namespace vanto::httpclient
