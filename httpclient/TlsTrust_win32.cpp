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
// clang-format on

#include <chrono>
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

}  // namespace vanto::httpclient
