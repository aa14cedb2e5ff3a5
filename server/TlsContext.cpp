#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vanto::service {
namespace {

// OpenSSL's reason for the latest failure, and the queue cleared for the next caller.
std::string OpenSslReason() {
    const unsigned long nError = ERR_peek_last_error();
    const char* pszReason = nError != 0 ? ERR_reason_error_string(nError) : nullptr;
    ERR_clear_error();
    return pszReason ? pszReason : "unknown OpenSSL error";
}

bool Readable(const std::string& strPath, const char* pszWhat, std::string* pError) {
    std::FILE* pFile = std::fopen(strPath.c_str(), "rb");
    if (!pFile) {
        *pError = std::string(pszWhat) + " " + strPath + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(pFile);
    return true;
}

}  // namespace

TlsContextPtr LoadTlsContext(const std::string& strCertFile, const std::string& strKeyFile,
                             std::string* pError) {
    std::string strIgnored;
    if (!pError) pError = &strIgnored;
    ERR_clear_error();
    if (!Readable(strCertFile, "certificate", pError) || !Readable(strKeyFile, "key", pError))
        return nullptr;
    TlsContextPtr pContext(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!pContext) {
        *pError = "cannot make a TLS context: " + OpenSslReason();
        return nullptr;
    }
    SSL_CTX* pCtx = pContext.get();
    SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(pCtx, TLS1_3_VERSION);
    SSL_CTX_set_options(
        pCtx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    // No server-side session cache: it would hold up to 20,480 sessions, memory that grows
    // with the clients seen; TLS 1.3 clients resume from the tickets they keep.
    SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_OFF);
    // Writes on non-blocking sockets: a short write is a success, a retry may move its buffer.
    SSL_CTX_set_mode(pCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(pCtx, strCertFile.c_str()) != 1) {
        *pError = "certificate " + strCertFile + ": " + OpenSslReason();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(pCtx, strKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        const std::string strReason = OpenSslReason();
        *pError = strReason == "key values mismatch"
                      ? "key " + strKeyFile + " does not match the certificate in " + strCertFile
                      : "key " + strKeyFile + ": " + strReason;
        return nullptr;
    }
    if (SSL_CTX_check_private_key(pCtx) != 1) {
        *pError = "key " + strKeyFile + " does not match the certificate in " + strCertFile;
        ERR_clear_error();
        return nullptr;
    }
    return pContext;
}

}  // namespace vanto::service
