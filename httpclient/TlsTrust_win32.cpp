// The trust rule over libcurl with Schannel.
//
// Without a TlsCaFile, Schannel checks the peer against the Windows store itself.
//
// With one, libcurl's Schannel backend checks the chain itself against the authorities it is
// given, and those alone (an exclusive root store): given only the file, it would trust the
// file instead of the Windows store, not beside it. So it is given both, the Windows store's
// authorities (the user's "ROOT" view, which holds the machine's) written out as PEM and the
// file after them. That text is made again when the file's text changed, or when it is older
// than kRootsMaxAge, so that an authority added to the Windows store is seen without a
// restart.
//
// Revocation: libcurl asks Windows to check the whole chain; a private authority publishes
// no revocation list, and Windows would then refuse its every certificate ("the revocation
// function was unable to check revocation"). Revocation is checked where it can be and its
// absence tolerated (CURLSSLOPT_REVOKE_BEST_EFFORT); a certificate known to be revoked is still
// refused. (OpenSSL on Linux checks none.)
//
// SSL_CERT_FILE and SSL_CERT_DIR are OpenSSL's: Schannel has no such variables.
#include "httpclient/TlsTrust.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
// clang-format on

#include <chrono>
#include <initializer_list>
#include <mutex>

namespace vanto::httpclient {

namespace {

constexpr std::chrono::minutes kRootsMaxAge{5};

// The authorities of the Windows store as PEM; empty when the store can't be opened.
std::string WindowsRootsPem() {
    std::string strPem;
    HCERTSTORE hStore = CertOpenSystemStoreW(0, L"ROOT");
    if (!hStore) return strPem;
    for (PCCERT_CONTEXT pCert = CertEnumCertificatesInStore(hStore, nullptr); pCert;
         pCert = CertEnumCertificatesInStore(hStore, pCert)) {
        DWORD nChars = 0;
        if (!CryptBinaryToStringA(pCert->pbCertEncoded, pCert->cbCertEncoded,
                                  CRYPT_STRING_BASE64HEADER, nullptr, &nChars) ||
            nChars == 0)
            continue;
        std::string strOne(nChars, '\0');
        if (!CryptBinaryToStringA(pCert->pbCertEncoded, pCert->cbCertEncoded,
                                  CRYPT_STRING_BASE64HEADER, strOne.data(), &nChars))
            continue;
        strOne.resize(nChars);  // without the terminating NUL
        strPem += strOne;
    }
    CertCloseStore(hStore, 0);
    return strPem;
}

std::mutex g_blobMutex;
std::string g_strCaPem;  // the TlsCaFile's text the blob was made with
std::string g_strBlob;   // the Windows store's authorities, then the TlsCaFile's
std::chrono::steady_clock::time_point g_tMade;

}  // namespace

bool ConfigureTlsTrust(CURL* pEasy, std::string& strWhy) {
    std::string strCaFile, strPem;
    if (!ReadTlsCaFile(strCaFile, strPem, strWhy)) return false;
    bool bOk = true;
    auto set = [&bOk](CURLcode code) { bOk = bOk && code == CURLE_OK; };
    set(curl_easy_setopt(pEasy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(pEasy, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(pEasy, CURLOPT_SSL_OPTIONS,
                         static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)));
    // (Schannel takes no CA directory: CURLOPT_CAPATH is not built in.)
    set(curl_easy_setopt(pEasy, CURLOPT_CAINFO, nullptr));
    if (strCaFile.empty()) {
        set(curl_easy_setopt(pEasy, CURLOPT_CAINFO_BLOB, nullptr));
    } else {
        std::lock_guard<std::mutex> lock(g_blobMutex);
        const auto tNow = std::chrono::steady_clock::now();
        if (g_strBlob.empty() || g_strCaPem != strPem || tNow - g_tMade > kRootsMaxAge) {
            g_strBlob = WindowsRootsPem() + "\n" + strPem;
            g_strCaPem = strPem;
            g_tMade = tNow;
        }
        curl_blob blob{g_strBlob.data(), g_strBlob.size(), CURL_BLOB_COPY};
        set(curl_easy_setopt(pEasy, CURLOPT_CAINFO_BLOB, &blob));
    }
    if (!bOk) strWhy = "libcurl refused the TLS trust options";
    return bOk;
}

// libcurl's own message names Schannel's verdict (CERT_TRUST_IS_UNTRUSTED_ROOT, ...); Schannel
// hands out no certificate of a failed check to add to it.
std::string LastTlsVerifyFailure() { return {}; }

namespace {

bool Mentions(std::string_view strText, std::initializer_list<std::string_view> words) {
    for (const std::string_view strWord : words)
        if (strText.find(strWord) != std::string_view::npos) return true;
    return false;
}

// The text between strBefore and the next strAfter in strText, empty when absent.
std::string Between(std::string_view strText, std::string_view strBefore,
                    std::string_view strAfter) {
    const size_t nStart = strText.find(strBefore);
    if (nStart == std::string_view::npos) return {};
    const size_t nFrom = nStart + strBefore.size();
    const size_t nEnd = strText.find(strAfter, nFrom);
    return nEnd == std::string_view::npos ? std::string()
                                          : std::string(strText.substr(nFrom, nEnd - nFrom));
}

}  // namespace

// Schannel's verdicts reach libcurl's error text as their names and codes: the handshake's
// (SEC_E_UNTRUSTED_ROOT 0x80090325, SEC_E_WRONG_PRINCIPAL 0x80090322, SEC_E_CERT_EXPIRED
// 0x80090328, SEC_E_ILLEGAL_MESSAGE 0x80090326, SEC_E_INVALID_TOKEN 0x80090308), or, where
// libcurl checks the chain itself (a TlsCaFile), the chain's trust bits (CERT_TRUST_IS_...)
// and its own name check ("certificate hostname (X) did not match connection (Y)"). Schannel
// names neither the issuer nor the refused certificate's dates, and its "not time valid" does
// not tell an expired certificate from one not yet valid: both are kTlsExpired here.
tagTlsFailure ClassifyTlsFailure(CURLcode eResult, std::string_view strCurlError,
                                 std::string_view strHost) {
    tagTlsFailure failure;
    failure.strDetail = std::string(strCurlError);
    if (Mentions(strCurlError,
                 {"SEC_E_WRONG_PRINCIPAL", "0x80090322", "CERT_E_CN_NO_MATCH",
                  "did not match connection", "failed to match connection hostname"})) {
        failure.eKind = EHttpOutcome::kTlsNameMismatch;
        const std::string strCertName = Between(strCurlError, "certificate hostname (", ")");
        failure.strDetail =
            "asked for " + std::string(strHost) + ", the certificate is for " +
            (strCertName.empty() ? "another name (Schannel does not say which)" : strCertName);
    } else if (Mentions(strCurlError, {"SEC_E_CERT_EXPIRED", "0x80090328", "CERT_E_EXPIRED",
                                       "CERT_TRUST_IS_NOT_TIME_VALID"})) {
        failure.eKind = EHttpOutcome::kTlsExpired;
    } else if (eResult == CURLE_PEER_FAILED_VERIFICATION ||
               Mentions(strCurlError,
                        {"SEC_E_UNTRUSTED_ROOT", "0x80090325", "CERT_E_UNTRUSTEDROOT",
                         "CERT_TRUST_IS_UNTRUSTED_ROOT", "CERT_TRUST_IS_PARTIAL_CHAIN",
                         "CERT_E_CHAINING", "SEC_E_CERT_UNKNOWN"})) {
        failure.eKind = EHttpOutcome::kTlsUntrusted;
    } else if (Mentions(strCurlError, {"SEC_E_ILLEGAL_MESSAGE", "0x80090326", "SEC_E_INVALID_TOKEN",
                                       "0x80090308"})) {
        failure.eKind = EHttpOutcome::kTlsNotTls;
    } else if (Mentions(strCurlError, {"closed abruptly", "failed to receive handshake",
                                       "SEC_E_INCOMPLETE_MESSAGE", "reset"})) {
        failure.eKind = EHttpOutcome::kClosed;
        failure.strDetail = "the peer closed the connection during the TLS handshake";
    }
    return failure;
}

// libcurl's Schannel backend tells nothing of a handshake under way.
bool TlsHandshakeBegan() { return false; }

std::int64_t PeerCertificateNotAfter(CURL* pEasy) {
    curl_tlssessioninfo* pInfo = nullptr;
    if (curl_easy_getinfo(pEasy, CURLINFO_TLS_SSL_PTR, &pInfo) != CURLE_OK || !pInfo ||
        pInfo->backend != CURLSSLBACKEND_SCHANNEL || !pInfo->internals)
        return 0;
    PCCERT_CONTEXT pCert = nullptr;
    if (QueryContextAttributesA(static_cast<PCtxtHandle>(pInfo->internals),
                                SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pCert) != SEC_E_OK ||
        !pCert)
        return 0;
    const FILETIME ft = pCert->pCertInfo->NotAfter;
    CertFreeCertificateContext(pCert);
    const std::uint64_t n100ns =
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr std::uint64_t kEpochDelta = 116444736000000000ull;  // 1601 to 1970, in 100 ns
    return n100ns > kEpochDelta ? static_cast<std::int64_t>((n100ns - kEpochDelta) / 10000000ull)
                                : 0;
}

}  // namespace vanto::httpclient
