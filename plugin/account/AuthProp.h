// The account's authorisation properties: fetched from "/acl" and handed to "prop_interface".
#pragma once

#include <string>

#include <vanto/IAppCore.h>

#include "core/LoginTexts.h"
#include "service/StepOutcome.h"

namespace vanto {

class CRunCancel;

// Fetches "/acl" on a client of its own and publishes the document, or the default one, to
// "prop_interface". Always 0. pCancel is the worker's run cancel (null from a host thread):
// the request then ends through it when the stop's wait runs out.
int FetchAuthProp(const CLoginTexts& texts, CRunCancel* pCancel);
// The same on pCore (a core of the caller's own, vanto-host check's; null for the module's),
// with what became of the request in *pOutcome (may be null): kAccepted when the service's
// document was published, else why the default one was.
int FetchAuthProp(const CLoginTexts& texts, CRunCancel* pCancel, IAPP_interface::IAppCore* pCore,
                  tagStepOutcome* pOutcome);

// Leaves strText alone when it is an acceptable document for the account strUserName, else
// empties it.
void ValidateAuthProp(std::u16string& strText, const std::u16string& strUserName);

// Puts the default document (Json::FastWriter text) for strUserName in place of strText.
void BuildDefaultAuthProp(std::u16string& strText, const std::u16string& strUserName);

}  // namespace vanto
