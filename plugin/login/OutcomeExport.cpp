// The host's way to the reason of a failure (include/vanto/vanto_outcome.h): the module's
// last outcome record, copied into the host's plain-C record.
//
// A C function beside the two entry points rather than an interface registered with the core:
// a C host reaches it without a virtual table, a C++ host the same way, and the record is
// plain data copied out, so nothing of the plug-in's lifetime reaches the host.
#include <cstring>
#include <string_view>

#include <vanto/vanto_outcome.h>

#include "service/StepOutcome.h"

namespace {

using vanto::EStep;
using vanto::EStepKind;

// The published numbers are the records' own: a kind added on one side only fails to build.
static_assert(static_cast<int>(EStep::kHttpProbe) == VANTO_STEP_HTTP_PROBE);
static_assert(static_cast<int>(EStep::kDirectory) == VANTO_STEP_DIRECTORY);
static_assert(static_cast<int>(EStepKind::kOtherAccount) == VANTO_STEP_KIND_OTHER_ACCOUNT);
static_assert(static_cast<int>(EStepKind::kNotCipherText) == VANTO_STEP_KIND_NOT_CIPHER_TEXT);
static_assert(static_cast<int>(EStepKind::kUnfinished) == VANTO_STEP_KIND_UNFINISHED);
static_assert(static_cast<int>(EHttpOutcome::kOther) == VANTO_HTTP_OTHER);
static_assert(static_cast<int>(EHttpOutcome::kProxyFailed) == VANTO_HTTP_PROXY_FAILED);
static_assert(static_cast<int>(EHttpOutcome::kTlsUntrusted) == VANTO_HTTP_TLS_UNTRUSTED);
static_assert(sizeof(VantoHttpOutcome::szWhere) == sizeof(tagHttpOutcome::szWhere));
static_assert(sizeof(VantoHttpOutcome::szDetail) == sizeof(tagHttpOutcome::szDetail));

template <std::size_t N>
void CopyText(char (&dest)[N], std::string_view str) {
    const std::size_t n = std::min(str.size(), N - 1);
    std::memcpy(dest, str.data(), n);
    dest[n] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int VantoLogin_GetLastOutcome(
    VantoLoginOutcome* pOutcome) {
    if (!pOutcome || pOutcome->nSize != sizeof(VantoLoginOutcome)) return -1;
    try {
        const vanto::tagStepOutcome outcome = vanto::LastOutcome().Get();
        VantoLoginOutcome out{};
        out.nSize = sizeof out;
        out.eStep = static_cast<int32_t>(outcome.eStep);
        out.eKind = static_cast<int32_t>(outcome.eKind);
        out.nElapsedMs = outcome.nElapsedMs;
        out.nRetCode = outcome.nRetCode;
        out.nSystemError = outcome.nSystemError;
        out.bHttp = outcome.bHttp ? 1 : 0;
        CopyText(out.szWhere, outcome.strWhere);
        if (outcome.bHttp) {
            const tagHttpOutcome& http = outcome.http;
            out.http.eKind = static_cast<int32_t>(http.eKind);
            out.http.nHttpStatus = http.nHttpStatus;
            out.http.nElapsedMs = http.nElapsedMs;
            out.http.bReusedConnection = http.bReusedConnection;
            out.http.bTls = http.bTls;
            out.http.bTlsVerified = http.bTlsVerified;
            out.http.nCertNotAfter = http.nCertNotAfter;
            CopyText(out.http.szWhere, {http.szWhere, strnlen(http.szWhere, sizeof http.szWhere)});
            CopyText(out.http.szDetail,
                     {http.szDetail, strnlen(http.szDetail, sizeof http.szDetail)});
        }
        *pOutcome = out;
        return 0;
    } catch (...) {
        return -1;
    }
}
