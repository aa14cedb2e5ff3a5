#include "service/StepOutcome.h"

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
