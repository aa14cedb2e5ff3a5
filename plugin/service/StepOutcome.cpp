#include "service/StepOutcome.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <vanto/vanto_outcome.h>

#include "httpclient/HttpOutcomeText.h"

namespace vanto {

EStepKind KindOfFailedRequest(const tagHttpOutcome& http) {
    switch (http.eKind) {
        case EHttpOutcome::kCancelled:
            return EStepKind::kCancelled;
        case EHttpOutcome::kEmptyBody:
            return EStepKind::kEmptyAnswer;
        default:
            return EStepKind::kHttpFailed;
    }
}

CLastOutcome& LastOutcome() {
    static CLastOutcome outcome;
    return outcome;
}

}  // namespace vanto

namespace {

using vanto::EStep;
using vanto::EStepKind;
using vanto::EStepPhase;
using vanto::tagStepOutcome;

// The published numbers are the records' own: a kind added on one side only fails to build.
static_assert(static_cast<int>(EStep::kHttpProbe) == VANTO_STEP_HTTP_PROBE);
static_assert(static_cast<int>(EStep::kDirectory) == VANTO_STEP_DIRECTORY);
static_assert(static_cast<int>(EStep::kChoice) == VANTO_STEP_CHOICE);
static_assert(static_cast<int>(EStepKind::kNotFound) == VANTO_STEP_KIND_NOT_FOUND);
static_assert(static_cast<int>(EStepPhase::kEnded) == VANTO_STEP_ENDED);
static_assert(static_cast<int>(EStepPhase::kBegun) == VANTO_STEP_BEGUN);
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

// The host's form of the record: plain data, so nothing of the plug-in's lifetime reaches the
// host. Only a copy of a text can throw.
void ToHostRecord(const tagStepOutcome& outcome, VantoLoginOutcome& out) {
    out = VantoLoginOutcome{};
    out.nSize = sizeof out;
    out.eStep = static_cast<int32_t>(outcome.eStep);
    out.eKind = static_cast<int32_t>(outcome.eKind);
    out.nElapsedMs = outcome.nElapsedMs;
    out.nRetCode = outcome.nRetCode;
    out.nSystemError = outcome.nSystemError;
    out.bHttp = outcome.bHttp ? 1 : 0;
    out.nAnswerBytes = outcome.nAnswerBytes;
    out.nUrlBytes = outcome.nUrlBytes;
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
        CopyText(out.http.szDetail, vanto::httpclient::DescribeHttpOutcome(http));
    }
}

}  // namespace

namespace vanto {

// The host's copy of the record, in the common library (VantoLoginLastOutcome).
void PublishToHost(const tagStepOutcome& outcome) {
    try {
        VantoLoginOutcome out;
        ToHostRecord(outcome, out);
        VantoLoginPublishOutcome(&out);
    } catch (...) {
        // The host keeps the record it had.
    }
}

bool StepSinkAdded() { return VantoLoginStepSinkAdded() != 0; }

void PublishStep(EStepPhase ePhase, const tagStepOutcome& outcome) {
    if (!StepSinkAdded()) return;
    try {
        VantoLoginOutcome out;
        ToHostRecord(outcome, out);
        VantoLoginPublishStep(static_cast<int>(ePhase), &out);
    } catch (...) {
        // A sink misses the step; the log-in goes on.
    }
}

}  // namespace vanto
