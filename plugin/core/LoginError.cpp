#include "core/LoginError.h"

#include <vanto/LumoFunction.h>

#include "core/PluginContext.h"

namespace vanto {
namespace {

const char16_t* LogTextOf(uint32_t nCode) {
    switch (nCode) {
        case E_NAS_ERROR_DECRYPT_FAILED:
            return u"Get NAS Error: E_NAS_ERROR_DECRYPT_FAILED";
        case E_NAS_ERROR_DATA_INVALID:
            return u"Get NAS Error: E_NAS_ERROR_DATA_INVALID";
        case E_NAS_ERROR_XMPP_SRV_INVALID:
            return u"Get NAS Error: E_NAS_ERROR_XMPP_SRV_INVALID";
        case E_NAS_ERROR_RETRY_LIMIT:
            return u"Get NAS Error: E_NAS_ERROR_RETRY_LIMIT";
        case E_MREG_ERROR_ECRYPT_FAILED:
            return u"Get NAS Error: E_MREG_ERROR_ECRYPT_FAILED";
        case E_MREG_ERROR_DATA_INVALID:
            return u"Get NAS Error: E_MREG_ERROR_DATA_INVALID";
        case E_MREG_ERROR_RETRY_LIMIT:
            return u"Get NAS Error: E_MREG_ERROR_RETRY_LIMIT";
        case E_MREG_ERROR_CONNECT_FAILED:
            return u"Get NAS Error: E_MREG_ERROR_CONNECT_FAILED";
        default:
            return nullptr;
    }
}

// The event of a code: 109 above 150, 108 from 101 to 150, none otherwise.
void PostErrorEvent(uint32_t nCode, const std::u16string& strMsg) {
    if (nCode > 150) {
        PostHostEvent(109, static_cast<int>(nCode), strMsg.c_str());
    } else if (nCode > 100) {
        PostHostEvent(108, static_cast<int>(nCode), strMsg.c_str());
    }
}

}  // namespace

void SetLoginError(CLoginErrors& errors, uint32_t nCode) {
    errors.SetCode(nCode);
    errors.SetMessage(std::u16string());
    if (const char16_t* pszText = LogTextOf(nCode)) LumoFunction::WriteLog(pszText);
    if (errors.Notifying()) PostErrorEvent(nCode, errors.Message());
}

void NotifyLoginError(const CLoginErrors& errors) {
    PostErrorEvent(errors.Code(), errors.Message());
}

}  // namespace vanto
