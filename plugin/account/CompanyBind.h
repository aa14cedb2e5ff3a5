// Company binding: "/sub" requests that bind the account to a company or unbind it.
#pragma once

#include <string>

#include "core/LoginTexts.h"
#include "service/StepOutcome.h"

namespace vanto {

// BindCompany (bBind) and UnbindCompany: the service's result code, or -1. On 0 the
// authorisation properties have been fetched again before it returns. pOutcome (may be null):
// what became of the "/sub" request (kRefused with the result code in nRetCode).
int RequestCompanyBinding(const CLoginTexts& texts, const char16_t* pszCompanyKey, bool bBind,
                          tagStepOutcome* pOutcome = nullptr);

// The result code of an answer (ANSI cipher text as received).
int ParseBindResponse(const std::string& strAnswer);

}  // namespace vanto
