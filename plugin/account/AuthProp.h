// The account's authorisation properties: fetched from "/acl" and handed to "prop_interface".
#pragma once

#include <string>

#include "core/LoginTexts.h"

namespace vanto {

class CRunCancel;

// Fetches "/acl" on a client of its own and publishes the document, or the default one, to
// "prop_interface". Always 0. pCancel is the worker's run cancel (null from a host thread):
// the request then ends through it when the stop's wait runs out.
int FetchAuthProp(const CLoginTexts& texts, CRunCancel* pCancel);

// Leaves strText alone when it is an acceptable document for the account strUserName, else
// empties it.
void ValidateAuthProp(std::u16string& strText, const std::u16string& strUserName);

// Puts the default document (Json::FastWriter text) for strUserName in place of strText.
void BuildDefaultAuthProp(std::u16string& strText, const std::u16string& strUserName);

}  // namespace vanto
