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

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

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

// What the requests of this thread trust, and what the last check ran into.
struct tagThreadTrust {
    TrustSetPtr pSet;
    std::string strFailure;  // the certificate at which the check failed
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

// OpenSSL's verdict is kept as it is; the first certificate it fails at is noted, so that the
// reason can name the issuer that no trusted authority vouches for.
int OnVerify(int nPreverifyOk, X509_STORE_CTX* pStoreCtx) {
    if (!nPreverifyOk && t_trust.strFailure.empty()) {
        if (const X509* pCert = X509_STORE_CTX_get_current_cert(pStoreCtx)) {
            t_trust.strFailure = "subject " + NameText(X509_get_subject_name(pCert)) + ", issuer " +
                                 NameText(X509_get_issuer_name(pCert));
        }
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
    return CURLE_OK;
}

}  // namespace

bool ConfigureTlsTrust(CURL* pEasy, std::string& strWhy) {
    std::string strCaFile, strPem;
    if (!ReadTlsCaFile(strCaFile, strPem, strWhy)) return false;
    TrustSetPtr pSet = CurrentSet(strCaFile, strPem, strWhy);
    if (!pSet) return false;
    t_trust.pSet = std::move(pSet);
    t_trust.strFailure.clear();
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

std::string LastTlsVerifyFailure() { return t_trust.strFailure; }

}  // namespace vanto::httpclient
