// The trust rule over libcurl with OpenSSL.
//
// libcurl left to itself loads the CA file and directory it was built with, so SSL_CERT_FILE
// and SSL_CERT_DIR, which every other OpenSSL program honours, would not move it. Here libcurl
// loads nothing; the trusted authorities are those of OpenSSL's default file and directory
// (the variables move them, as they do for the XMPP module's libstrophe) and of the TlsCaFile.
//
// The file's certificates (the system's bundle: some 140) are parsed once into a process-wide,
// read-only set, made again only when what it came from changed (the variables, the setting,
// either file's size or time). Each connection's own store (libcurl makes one per connection;
// its cache of stores is switched off, as it would replace ours) receives, when the peer's
// chain has arrived, copies of only the set's certificates that the chain can lead to, plus a
// lookup in the directory: nothing shared is written while handshakes run, and a handshake
// costs a name comparison per certificate of the set and a copy of the one or two it needs.
#include "httpclient/TlsTrust.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "httpclient/HttpOutcomeText.h"

namespace vanto::httpclient {

namespace {

// What a set was made from; a set is reused while all of it is the same.
struct tagSetKey {
    std::string strCertFile, strCertDir;  // OpenSSL's default or the variables' value
    std::string strCaFile;
    std::string strStamps;  // size and time of both files

    bool operator==(const tagSetKey&) const = default;
};

std::string Stamp(const std::string& strPath) {
    struct stat st {};
    if (strPath.empty() || ::stat(strPath.c_str(), &st) != 0) return "-;";
    return std::to_string(st.st_size) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ";";
}

tagSetKey CurrentKey(const std::string& strCaFile) {
    tagSetKey key;
    const char* pszFile = std::getenv(X509_get_default_cert_file_env());
    const char* pszDir = std::getenv(X509_get_default_cert_dir_env());
    key.strCertFile = pszFile ? pszFile : X509_get_default_cert_file();
    key.strCertDir = pszDir ? pszDir : X509_get_default_cert_dir();
    key.strCaFile = strCaFile;
    key.strStamps = Stamp(key.strCertFile) + Stamp(strCaFile);
    return key;
}

// The trusted certificates of one key. Never changed once made.
struct tagTrustSet {
    std::vector<X509*> vecCerts;
    std::string strCertDir;

    tagTrustSet() = default;
    tagTrustSet(const tagTrustSet&) = delete;
    tagTrustSet& operator=(const tagTrustSet&) = delete;
    ~tagTrustSet() {
        for (X509* p : vecCerts) X509_free(p);
    }
};
using TrustSetPtr = std::shared_ptr<const tagTrustSet>;

// Appends the certificates read from pBio (freed here); how many were read.
int AddCertificates(BIO* pBio, std::vector<X509*>& vecCerts) {
    if (!pBio) return 0;
    STACK_OF(X509_INFO)* pInfos = PEM_X509_INFO_read_bio(pBio, nullptr, nullptr, nullptr);
    BIO_free(pBio);
    ERR_clear_error();
    if (!pInfos) return 0;
    int nAdded = 0;
    for (int i = 0; i < sk_X509_INFO_num(pInfos); ++i) {
        X509_INFO* pInfo = sk_X509_INFO_value(pInfos, i);
        if (pInfo->x509 && X509_up_ref(pInfo->x509) == 1) {
            vecCerts.push_back(pInfo->x509);
            ++nAdded;
        }
    }
    sk_X509_INFO_pop_free(pInfos, X509_INFO_free);
    return nAdded;
}

std::mutex g_setMutex;
TrustSetPtr g_pSet;
tagSetKey g_setKey;

// The set for the current key; null, with strWhy, when the TlsCaFile can't be read.
TrustSetPtr CurrentSet(const std::string& strCaFile, const std::string& strPem,
                       std::string& strWhy) {
    tagSetKey key = CurrentKey(strCaFile);
    std::lock_guard<std::mutex> lock(g_setMutex);
    if (g_pSet && g_setKey == key) return g_pSet;
    auto pSet = std::make_shared<tagTrustSet>();
    // A default file that is missing leaves only the directory, as for any OpenSSL program.
    AddCertificates(BIO_new_file(key.strCertFile.c_str(), "r"), pSet->vecCerts);
    if (!strCaFile.empty() &&
        AddCertificates(BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())),
                        pSet->vecCerts) == 0) {
        strWhy = "the TlsCaFile setting (\"" + strCaFile +
                 "\") names a file whose certificates OpenSSL can't read";
        return nullptr;
    }
    pSet->strCertDir = key.strCertDir;
    g_pSet = pSet;
    g_setKey = std::move(key);
    return g_pSet;
}

// What the last check of a peer's chain saw.
struct tagCheck {
    int nError = X509_V_OK;       // OpenSSL's verdict at the first certificate it failed at
    std::string strFailure;       // that certificate, "subject ..., issuer ..."
    std::int64_t nNotBefore = 0;  // its dates
    std::int64_t nNotAfter = 0;
    std::string strLeafNames;  // the names the server's own certificate is for
    std::int64_t nLeafNotAfter = 0;
    bool bHandshakeBegan = false;  // the ClientHello went out
};

// What the requests of this thread trust, and what the last check ran into.
struct tagThreadTrust {
    TrustSetPtr pSet;
    tagCheck check;
};
thread_local tagThreadTrust t_trust;

// A connection's SSL_CTX keeps the set it was made with (a reference, given up with it).
void FreeSetData(void* /*pParent*/, void* pData, CRYPTO_EX_DATA* /*pAd*/, int /*nIndex*/,
                 long /*nArgl*/, void* /*pArgp*/) {
    delete static_cast<TrustSetPtr*>(pData);
}

int SetIndex() {
    static const int nIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeSetData);
    return nIndex;
}

std::string NameText(const X509_NAME* pName) {
    if (!pName) return "?";
    char sz[512];
    return X509_NAME_oneline(pName, sz, sizeof sz) ? std::string(sz) : std::string("?");
}

// 0 when the time can't be read.
std::int64_t SecondsOf(const ASN1_TIME* pTime) {
    std::tm tm{};
    if (!pTime || ASN1_TIME_to_tm(pTime, &tm) != 1) return 0;
    return static_cast<std::int64_t>(::timegm(&tm));
}

// The names a server certificate is for: its subject alternative names (DNS and IP), else its
// common name.
std::string NamesOf(X509* pCert) {
    std::string strNames;
    auto* pNames = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(pCert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; pNames && i < sk_GENERAL_NAME_num(pNames); ++i) {
        const GENERAL_NAME* pName = sk_GENERAL_NAME_value(pNames, i);
        std::string strOne;
        if (pName->type == GEN_DNS) {
            const ASN1_STRING* p = pName->d.dNSName;
            strOne = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(p)),
                                          static_cast<size_t>(ASN1_STRING_length(p)));
        } else if (pName->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* p = pName->d.iPAddress;
            const unsigned char* pBytes = ASN1_STRING_get0_data(p);
            if (ASN1_STRING_length(p) == 4)
                strOne = "IP:" + std::to_string(pBytes[0]) + "." + std::to_string(pBytes[1]) + "." +
                         std::to_string(pBytes[2]) + "." + std::to_string(pBytes[3]);
            else
                strOne = "IP:(IPv6)";
        }
        if (strOne.empty()) continue;
        if (!strNames.empty()) strNames += ", ";
        strNames += strOne;
    }
    GENERAL_NAMES_free(pNames);
    if (strNames.empty()) strNames = NameText(X509_get_subject_name(pCert));
    return strNames;
}

// OpenSSL's verdict is kept as it is; the first certificate it fails at is noted, so that the
// reason can name the issuer that no trusted authority vouches for, or the date that passed,
// and the server's own certificate, for a name that doesn't match.
int OnVerify(int nPreverifyOk, X509_STORE_CTX* pStoreCtx) {
    tagCheck& check = t_trust.check;
    X509* pCert = X509_STORE_CTX_get_current_cert(pStoreCtx);
    if (!nPreverifyOk && check.nError == X509_V_OK) {
        check.nError = X509_STORE_CTX_get_error(pStoreCtx);
        if (check.nError == X509_V_OK) check.nError = X509_V_ERR_UNSPECIFIED;
        if (pCert) {
            check.strFailure = "subject " + NameText(X509_get_subject_name(pCert)) + ", issuer " +
                               NameText(X509_get_issuer_name(pCert));
            check.nNotBefore = SecondsOf(X509_get0_notBefore(pCert));
            check.nNotAfter = SecondsOf(X509_get0_notAfter(pCert));
        }
    }
    if (pCert && X509_STORE_CTX_get_error_depth(pStoreCtx) == 0 && check.strLeafNames.empty()) {
        check.strLeafNames = NamesOf(pCert);
        check.nLeafNotAfter = SecondsOf(X509_get0_notAfter(pCert));
    }
    return nPreverifyOk;
}

// The peer's chain has arrived: the connection's store receives the trusted certificates that
// issued one of its certificates, then those that issued one of them, and so on; then
// OpenSSL's own check runs on it.
int OnCertificateVerify(X509_STORE_CTX* pStoreCtx, void* /*pArg*/) {
    auto* pSsl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(pStoreCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* pSet = pSsl ? static_cast<const TrustSetPtr*>(
                                  SSL_CTX_get_ex_data(SSL_get_SSL_CTX(pSsl), SetIndex()))
                            : nullptr;
    X509_STORE* pStore = X509_STORE_CTX_get0_store(pStoreCtx);
    if (pSet && *pSet && pStore) {
        std::vector<const X509_NAME*> vecIssuers;
        if (X509* pLeaf = X509_STORE_CTX_get0_cert(pStoreCtx))
            vecIssuers.push_back(X509_get_issuer_name(pLeaf));
        if (STACK_OF(X509)* pChain = X509_STORE_CTX_get0_untrusted(pStoreCtx)) {
            for (int i = 0; i < sk_X509_num(pChain); ++i)
                vecIssuers.push_back(X509_get_issuer_name(sk_X509_value(pChain, i)));
        }
        const std::vector<X509*>& vecCerts = (*pSet)->vecCerts;
        std::vector<bool> vecAdded(vecCerts.size(), false);
        for (size_t nNext = 0; nNext < vecIssuers.size(); ++nNext) {
            for (size_t i = 0; i < vecCerts.size(); ++i) {
                if (vecAdded[i] ||
                    X509_NAME_cmp(X509_get_subject_name(vecCerts[i]), vecIssuers[nNext]) != 0)
                    continue;
                vecAdded[i] = true;
                // A copy of its own for this connection: OpenSSL caches what it learns of a
                // certificate (its extensions) inside it while it checks a chain, and the
                // set's certificates are shared by every connection.
                X509* pCopy = X509_dup(vecCerts[i]);
                if (!pCopy) continue;
                X509_STORE_add_cert(pStore, pCopy);
                X509_free(pCopy);  // the store holds its own reference
                vecIssuers.push_back(X509_get_issuer_name(vecCerts[i]));
            }
        }
        ERR_clear_error();
    }
    return X509_verify_cert(pStoreCtx);
}

// A handshake that stalls ends by a time-out; whether it had begun tells it from a connect
// that never came about (libcurl counts no connect time until the handshake is over).
void OnInfo(const SSL* /*pSsl*/, int nWhere, int /*nRet*/) {
    if (nWhere & SSL_CB_HANDSHAKE_START) t_trust.check.bHandshakeBegan = true;
}

CURLcode OnSslContext(CURL* /*pEasy*/, void* pSslCtx, void* /*pUser*/) {
    auto* pCtx = static_cast<SSL_CTX*>(pSslCtx);
    if (!t_trust.pSet || SetIndex() < 0) return CURLE_SSL_CACERT_BADFILE;
    auto* pKept = new (std::nothrow) TrustSetPtr(t_trust.pSet);
    if (!pKept) return CURLE_OUT_OF_MEMORY;
    if (SSL_CTX_set_ex_data(pCtx, SetIndex(), pKept) != 1) {
        delete pKept;
        return CURLE_OUT_OF_MEMORY;
    }
    X509_STORE* pStore = SSL_CTX_get_cert_store(pCtx);
    if (!t_trust.pSet->strCertDir.empty() && pStore &&
        X509_STORE_load_path(pStore, t_trust.pSet->strCertDir.c_str()) != 1)
        ERR_clear_error();
    SSL_CTX_set_cert_verify_callback(pCtx, &OnCertificateVerify, nullptr);
    // Peer verification whatever an option of the handle says: nothing turns it off.
    SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, &OnVerify);
    SSL_CTX_set_info_callback(pCtx, &OnInfo);
    return CURLE_OK;
}

}  // namespace

bool ConfigureTlsTrust(CURL* pEasy, std::string& strWhy) {
    std::string strCaFile, strPem;
    if (!ReadTlsCaFile(strCaFile, strPem, strWhy)) return false;
    TrustSetPtr pSet = CurrentSet(strCaFile, strPem, strWhy);
    if (!pSet) return false;
    t_trust.pSet = std::move(pSet);
    t_trust.check = tagCheck{};
    bool bOk = true;
    auto set = [&bOk](CURLcode code) { bOk = bOk && code == CURLE_OK; };
    set(curl_easy_setopt(pEasy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(pEasy, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(pEasy, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(pEasy, CURLOPT_CAPATH, nullptr));
    // libcurl 7.88 sets up a connection's store after this callback has run, and with its
    // cache of stores would put a store of another connection (and other settings) in place.
    set(curl_easy_setopt(pEasy, CURLOPT_CA_CACHE_TIMEOUT, 0L));
    set(curl_easy_setopt(pEasy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext));
    set(curl_easy_setopt(pEasy, CURLOPT_SSL_CTX_DATA, nullptr));
    if (!bOk) strWhy = "libcurl refused the TLS trust options";
    return bOk;
}

std::string LastTlsVerifyFailure() { return t_trust.check.strFailure; }

namespace {

bool Mentions(std::string_view strText, std::initializer_list<std::string_view> words) {
    for (const std::string_view strWord : words)
        if (strText.find(strWord) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// OpenSSL's check tells why a chain was refused; libcurl's own check of the name comes after a
// chain that passed. What OpenSSL says of a handshake that failed reaches libcurl's error text
// only as words: a peer that answers the ClientHello with no TLS record gives "wrong version
// number" (or, for some bytes, "packet length too long"), a peer that closes gives "unexpected
// eof" or SSL_ERROR_SYSCALL.
tagTlsFailure ClassifyTlsFailure(CURLcode eResult, std::string_view strCurlError,
                                 std::string_view strHost) {
    const tagCheck& check = t_trust.check;
    tagTlsFailure failure;
    if (eResult == CURLE_PEER_FAILED_VERIFICATION) {
        failure.strCertificate = check.strFailure;
        failure.nCertNotAfter = check.nNotAfter;
        if (check.nError == X509_V_ERR_CERT_HAS_EXPIRED) {
            failure.eKind = EHttpOutcome::kTlsExpired;
            failure.strDetail =
                "the certificate (" + check.strFailure + ") expired on " + UtcText(check.nNotAfter);
        } else if (check.nError == X509_V_ERR_CERT_NOT_YET_VALID) {
            failure.eKind = EHttpOutcome::kTlsNotYetValid;
            failure.strDetail = "the certificate (" + check.strFailure + ") is valid only from " +
                                UtcText(check.nNotBefore);
        } else if (check.nError != X509_V_OK) {
            failure.eKind = EHttpOutcome::kTlsUntrusted;
            failure.strDetail = check.strFailure + ": " +
                                X509_verify_cert_error_string(static_cast<long>(check.nError));
        } else {
            failure.eKind = EHttpOutcome::kTlsNameMismatch;
            failure.nCertNotAfter = check.nLeafNotAfter;
            failure.strDetail = "asked for " + std::string(strHost) + ", the certificate is for " +
                                (check.strLeafNames.empty() ? "?" : check.strLeafNames);
        }
        return failure;
    }
    if (Mentions(strCurlError, {"wrong version number", "packet length too long",
                                "unknown protocol", "http request", "record layer failure"})) {
        failure.eKind = EHttpOutcome::kTlsNotTls;
        failure.strDetail = "the peer's answer to the TLS handshake is not TLS";
    } else if (Mentions(strCurlError, {"unexpected eof", "SSL_ERROR_SYSCALL", "reset by peer"})) {
        failure.eKind = EHttpOutcome::kClosed;
        failure.strDetail = "the peer closed the connection during the TLS handshake";
    } else {
        failure.eKind = EHttpOutcome::kTlsFailed;
        failure.strDetail = std::string(strCurlError);
    }
    return failure;
}

bool TlsHandshakeBegan() { return t_trust.check.bHandshakeBegan; }

std::int64_t PeerCertificateNotAfter(CURL* pEasy) {
    curl_tlssessioninfo* pInfo = nullptr;
    if (curl_easy_getinfo(pEasy, CURLINFO_TLS_SSL_PTR, &pInfo) != CURLE_OK || !pInfo ||
        pInfo->backend != CURLSSLBACKEND_OPENSSL || !pInfo->internals)
        return 0;
    const X509* pCert = SSL_get0_peer_certificate(static_cast<const SSL*>(pInfo->internals));
    return pCert ? SecondsOf(X509_get0_notAfter(pCert)) : 0;
}

}  // namespace vanto::httpclient
