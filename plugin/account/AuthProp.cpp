// The account's authorisation properties.
//
// Every fetch makes one "/acl" request on a client of its own and publishes exactly one
// document: the service's deciphered answer, untouched, when it reports success for this
// account, else the built-in default. Nothing is kept between fetches, so host threads, the
// log-in worker and the refresh after a company change can fetch at the same time.
#include "account/AuthProp.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <vanto/IAppCore.h>
#include <vanto/LumoFunction.h>

#include "core/PluginContext.h"
#include "core/RunCancel.h"
#include "platform/TextConv.h"
#include "service/ServiceChannel.h"

namespace vanto {

using vanto::platform::Utf16FromAnsi;

namespace {

// A JSON integer in the strict sense: Json::Value::isInt() also accepts a real with an
// integral value (0.0), which the service's contract counts as the wrong type.
bool IsJsonInteger(const Json::Value& value) {
    return value.type() == Json::intValue || value.type() == Json::uintValue;
}

bool IsZero(const Json::Value& value) {
    // Compared at full width: a 64-bit code like 2^32 must not pass for 0 when narrowed.
    return value.type() == Json::intValue ? value.asLargestInt() == 0 : value.asLargestUInt() == 0;
}

// The routines proper, on a user name read once by the caller. What a deciphered document
// is for strUserName: kAccepted, kNotJsonObject, kRefused (*pRetCode the code, -1 when it
// has none that is an integer) or kOtherAccount.
EStepKind JudgeFor(const std::u16string& strText, const std::u16string& strUserName,
                   int32_t* pRetCode) {
    Json::Value root;
    if (!ParseJsonText(strText, root) || !root.isObject()) return EStepKind::kNotJsonObject;
    // An object's members come in ascending byte order of their names (getMemberNames'
    // order, read here without copying every name); the last match in that order wins.
    bool bHaveCode = false;
    bool bCodeZero = false;
    bool bHaveUid = false;
    std::u16string strAnswerUid;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const char* pszEnd = nullptr;
        const char* pszName = it.memberName(&pszEnd);
        const std::string_view strName(pszName, static_cast<std::size_t>(pszEnd - pszName));
        const Json::Value& value = *it;
        if (NameEquals(strName, "RetCode")) {
            if (IsJsonInteger(value)) {
                bHaveCode = true;
                bCodeZero = IsZero(value);
                *pRetCode = value.isInt() ? value.asInt() : -1;
            }
        } else if (NameEquals(strName, "uid")) {
            if (value.isString()) {
                bHaveUid = true;
                strAnswerUid = JsonStringText(value);
            }
        }
    }
    if (!bHaveCode) *pRetCode = -1;
    if (!bHaveCode || !bCodeZero) return EStepKind::kRefused;
    // Exact, unit by unit: a document for another account must never reach this one.
    if (!bHaveUid ||
        LumoFunction::GetShortUID(strAnswerUid) != LumoFunction::GetShortUID(strUserName))
        return EStepKind::kOtherAccount;
    return EStepKind::kAccepted;
}

void ValidateFor(std::u16string& strText, const std::u16string& strUserName) {
    if (strText.empty()) return;
    int32_t nRetCode = 0;
    if (JudgeFor(strText, strUserName, &nRetCode) != EStepKind::kAccepted) strText.clear();
}

void BuildDefaultFor(std::u16string& strText, const std::u16string& strUserName) {
    Json::Value acl(Json::objectValue);
    acl["vnc_max_session_in"] = 1;
    acl["vnc_max_session_out"] = 1;
    acl["vnc_max_destination"] = 2;
    acl["vnc_timelimit"] = 300;
    acl["interval_time"] = 86400;
    acl["foldershare_size"] = 1;
    acl["contact_size"] = 25;
    acl["file_max_size"] = 1073741824;
    acl["is_lan"] = 0;

    // Written and read back as UTF-8, the writer's own form: the host gets the short user id
    // itself, whatever the code page can hold. (The writer reads string bytes as UTF-8 to
    // escape them; code-page bytes given to it came back as other characters.)
    Json::Value root(Json::objectValue);
    root["uid"] = vanto::platform::Utf8FromUtf16(LumoFunction::GetShortUID(strUserName));
    root["role"] = LumoFunction::GetLumoMode() == LumoFunction::LUMO_MODE_E ? 1 : 0;
    root["level"] = 0;
    root["acl"] = acl;

    // The host and stored documents expect the compact writer's exact form: no white space,
    // members in ascending byte order, one line feed at the end. This builder writes the same
    // text, but passes characters beyond ASCII through as UTF-8 instead of escaping them.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    strText = vanto::platform::Utf16FromUtf8(Json::writeString(builder, root) + "\n");
}

}  // namespace

void ValidateAuthProp(std::u16string& strText, const std::u16string& strUserName) {
    ValidateFor(strText, strUserName);
}

void BuildDefaultAuthProp(std::u16string& strText, const std::u16string& strUserName) {
    BuildDefaultFor(strText, strUserName);
}

int FetchAuthProp(const CLoginTexts& texts, CRunCancel* pCancel) {
    return FetchAuthProp(texts, pCancel, nullptr, nullptr);
}

int FetchAuthProp(const CLoginTexts& texts, CRunCancel* pCancel, IAPP_interface::IAppCore* pCore,
                  tagStepOutcome* pOutcome) {
    // The name is read once: the uid in the URL, the uid the answer is checked against and
    // the name the document is published under are the same, even if a new Login changes
    // the account meanwhile.
    const std::u16string strUserName = texts.UserName();
    const std::u16string strUrl = texts.ServiceUrl() + u"/acl" + BuildServiceQuery(&strUserName);
    LumoFunction::WriteLogFormat(AppCore(), u"Do Auth Prop: %s", strUrl);
    tagStepOutcome outcome;
    outcome.eStep = EStep::kAccount;
    outcome.strWhere = platform::Utf8FromUtf16(texts.ServiceUrl());
    if (StepSinkAdded()) {
        outcome.nUrlBytes = static_cast<int32_t>(
            std::min<std::size_t>(platform::Utf8FromUtf16(strUrl).size(), INT32_MAX));
        PublishStep(EStepPhase::kBegun, outcome);
    }
    const auto tStart = std::chrono::steady_clock::now();
    std::u16string strText;
    {
        // A client of its own: the stop's CancelRequest on m_httpClient doesn't reach it, and
        // on the worker it ends only through the run's cancel once the stop's wait ran out.
        CHttpClient client;
        tagRequestOptions options;
        options.pCancel = pCancel;
        options.eStage = CRunCancel::EStage::kForce;
        options.pCore = pCore;
        const tagRequestResult result = RunServiceRequest(client, strUrl, options);
        outcome.bHttp = result.bRequested;
        outcome.http = result.http;
        if (result.eOutcome == ERequestOutcome::kAnswer && !result.strAnswer.empty()) {
            outcome.nAnswerBytes =
                static_cast<int32_t>(std::min<std::size_t>(result.strAnswer.size(), INT32_MAX));
            LumoFunction::WriteLogFormat(AppCore(), u"Got Auth Prop Data: %s",
                                         Utf16FromAnsi(result.strAnswer));
            Json::Value root;
            std::string strPlain;
            outcome.eKind = JudgeAnswer(result.strAnswer, root, &strPlain);
            if (outcome.eKind == EStepKind::kAccepted) {
                strText = Utf16FromAnsi(strPlain);
                outcome.eKind = JudgeFor(strText, strUserName, &outcome.nRetCode);
            }
        } else {
            outcome.eKind = KindOfUnanswered(result);
        }
    }
    outcome.nElapsedMs = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - tStart)
                                                  .count());
    PublishStep(EStepPhase::kEnded, outcome);
    if (outcome.eKind != EStepKind::kAccepted) strText.clear();
    if (strText.empty()) BuildDefaultFor(strText, strUserName);
    if (IProperty* pProperty = GetHostInterface<IProperty>(u"prop_interface", pCore)) {
        pProperty->SetUserProp(strUserName.c_str(), strText.c_str(),
                               static_cast<int>(strText.size()));
    }
    if (pOutcome) *pOutcome = std::move(outcome);
    return 0;
}

}  // namespace vanto
