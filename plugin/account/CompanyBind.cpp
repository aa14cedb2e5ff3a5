// Company binding: one "/sub" request whose enciphered data carries the account's short uid,
// its password, the company key and the action, and on success a fresh "/acl" fetch.
//
// The request data holds the password, and the service key that enciphers it ships with every
// client, so the cipher text is as secret as the password itself: it never reaches the log.
#include "account/CompanyBind.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <vanto/LumoFunction.h>

#include "account/AuthProp.h"
#include "core/PluginContext.h"
#include "platform/TextConv.h"
#include "service/ServiceChannel.h"

namespace vanto {

using vanto::platform::AnsiFromUtf16;
using vanto::platform::Utf16FromAnsi;

namespace {

// What the log shows in place of the data parameter's value.
constexpr char16_t kHiddenData[] = u"<hidden>";

// A JSON string literal of strValue: quote, backslash and control characters escaped, so no
// password or company key can end its string early or add members.
std::u16string JsonQuote(std::u16string_view strValue) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string out;
    out.reserve(strValue.size() + 2);
    out += u'"';
    for (char16_t c : strValue) {
        switch (c) {
            case u'"':
                out += u"\\\"";
                break;
            case u'\\':
                out += u"\\\\";
                break;
            case u'\b':
                out += u"\\b";
                break;
            case u'\f':
                out += u"\\f";
                break;
            case u'\n':
                out += u"\\n";
                break;
            case u'\r':
                out += u"\\r";
                break;
            case u'\t':
                out += u"\\t";
                break;
            default:
                if (c < 0x20) {
                    out += u"\\u00";
                    out += kHex[(c >> 4) & 0x0F];
                    out += kHex[c & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += u'"';
    return out;
}

}  // namespace

int ParseBindResponse(const std::string& strAnswer) {
    LumoFunction::WriteLogFormat(AppCore(), u"Got Bind Company Data: %s", Utf16FromAnsi(strAnswer));

    const std::string strPlain = DecipherAnswer(strAnswer);
    if (strPlain.empty()) return -1;
    Json::Value root;
    if (!ParseJsonText(strPlain, root) || !root.isObject()) return -1;

    // Ascending byte order of the names; the last string "ret" in that order wins. A "ret"
    // of any other type is passed over, so an integer 0 is not a success.
    std::u16string strResult;
    for (const std::string& strName : root.getMemberNames()) {
        if (!NameEquals(strName, "ret")) continue;
        const Json::Value& value = root[strName];
        if (value.isString()) strResult = JsonStringText(value);
    }
    if (strResult.empty()) return -1;
    // Read as wcstol reads base 10, held at the ends of int.
    return vanto::platform::WideTextToInt(strResult);
}

int RequestCompanyBinding(const CLoginTexts& texts, const char16_t* pszCompanyKey, bool bBind,
                          tagStepOutcome* pOutcome) {
    tagStepOutcome outcome;
    outcome.eStep = EStep::kBind;
    outcome.eKind = EStepKind::kNotSent;
    outcome.strWhere = vanto::platform::Utf8FromUtf16(texts.ServiceUrl());
    // Handed out on every way out, whatever the step came to.
    struct tagHandOut {
        tagStepOutcome& outcome;
        tagStepOutcome* pOut;
        bool bBegun = false;  // the step sinks were told it began
        ~tagHandOut() {
            if (bBegun) PublishStep(EStepPhase::kEnded, outcome);
            if (pOut) *pOut = outcome;
        }
    } handOut{outcome, pOutcome};
    if (!pszCompanyKey || pszCompanyKey[0] == u'\0') return -1;

    // One read of the account: the uid and the password sent belong to the same Login.
    const auto [strUserName, strPassword] = texts.Account();
    const std::u16string strBase = texts.ServiceUrl() + u"/sub" + BuildServiceQuery(nullptr);
    const std::u16string strData =
        u"{\"uid\":" + JsonQuote(LumoFunction::GetShortUID(strUserName)) + u",\"p\":" +
        JsonQuote(strPassword.View()) + u",\"k\":" + JsonQuote(pszCompanyKey) + u",\"a\":" +
        (bBind ? u"\"bind\"}" : u"\"unbind\"}");
    // The account, the password or the key with a character that the code page can't hold
    // would reach the service as another one: not sent, and the log says why.
    vanto::platform::tagAnsiFailure failure;
    const std::optional<std::string> ansiData =
        vanto::platform::TryAnsiFromUtf16(strData, &failure);
    if (!ansiData) {
        // The character is not named: it may be one of the password's.
        const std::string& strCodeSet = failure.strCodeSet;
        LumoFunction::WriteLogFormat(
            AppCore(),
            u"Bind Company request not sent: the user id, the password or the company key has "
            u"a character that the code set %s can't hold.",
            std::u16string(strCodeSet.begin(), strCodeSet.end()));
        return -1;
    }
    const std::string strCipher = EncipherData(*ansiData);

    const std::u16string strUrl = strBase + u"&data=" + Utf16FromAnsi(strCipher);
    LumoFunction::WriteLogFormat(AppCore(), u"Do Bind Company: %s",
                                 strBase + u"&data=" + kHiddenData);

    // Refused here rather than only in the channel, so that the log says why.
    const std::size_t nUrlBytes = AnsiFromUtf16(strUrl).size();
    outcome.nUrlBytes = static_cast<int32_t>(std::min<std::size_t>(nUrlBytes, INT32_MAX));
    PublishStep(EStepPhase::kBegun, outcome);
    handOut.bBegun = true;
    if (nUrlBytes > kMaxUrlBytes) {
        LumoFunction::WriteLogFormat(
            AppCore(), u"Bind Company request not sent: its URL of %d bytes is too long.",
            static_cast<int>(nUrlBytes));
        return -1;
    }

    tagRequestResult result;
    {
        CHttpClient client;
        result = RunServiceRequest(client, strUrl);
    }
    outcome.bHttp = result.bRequested;
    outcome.http = result.http;
    outcome.nElapsedMs = result.http.nElapsedMs;
    if (result.eOutcome != ERequestOutcome::kAnswer) {
        outcome.eKind = KindOfUnanswered(result);
        return -1;
    }

    outcome.nAnswerBytes =
        static_cast<int32_t>(std::min<std::size_t>(result.strAnswer.size(), INT32_MAX));
    const int nResult = ParseBindResponse(result.strAnswer);
    Json::Value root;
    outcome.eKind = JudgeAnswer(result.strAnswer, root);
    if (outcome.eKind == EStepKind::kAccepted && nResult != 0) {
        outcome.eKind = EStepKind::kRefused;
        outcome.nRetCode = nResult;
    }
    // Ended before the account request that a bind makes follows it.
    handOut.bBegun = false;
    PublishStep(EStepPhase::kEnded, outcome);
    if (nResult == 0) FetchAuthProp(texts, nullptr);
    return nResult;
}

}  // namespace vanto
