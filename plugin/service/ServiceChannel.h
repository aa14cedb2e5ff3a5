// The service request channel: how every request to the service (and the HTTP probe of an
// XMPP candidate) goes through the host's HTTP client library.
//
// Threads: every routine runs on the caller's thread and takes no lock of the login object;
// ApplyProxySettings and the request sequence call the host core's settings interface.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <vanto/IAppCore.h>

#include "core/RunCancel.h"
#include "httpclient/HttpClient.h"
#include "platform/Secret.h"
#include "service/StepOutcome.h"

namespace vanto {

// The longest URL that the transfer record holds (its 1024 bytes less the terminator).
inline constexpr std::size_t kMaxUrlBytes = 1023;

tagHttpTransferParam& InitTransferParam(tagHttpTransferParam& record);
void ReleaseTransferParam(tagHttpTransferParam& record);
// Releases pData (when not null and nSize > 0) and the record itself; null is allowed.
void FreeMemoryBuffer(tagMemoryBuffer* pBuffer);

// Hands the host's proxy setting to the client (asked anew on every call). pCore: a core of
// the caller's own; null for the module's (PluginContext.h, CoreOr).
void ApplyProxySettings(CHttpClient& client, IAPP_interface::IAppCore* pCore = nullptr);

// "?v=V&t=T" or, with a user name, "?v=V&t=T&uid=UID" (UID its short user id); each value
// percent-encoded from its ANSI text (RFC 3986 unreserved characters stay), so no value can
// add or cut a parameter. The caller reads the user name once and passes its copy.
std::u16string BuildServiceQuery(const std::u16string* pUserName);

// Percent-encodes 8-bit text: everything but A-Z a-z 0-9 - . _ ~ becomes %XX.
std::string PercentEncode(std::string_view strText);

// The outcomes of one service request.
enum class ERequestOutcome {
    kTransportFailure,  // Request() non-zero, the URL too long or holding a NUL, or cancelled
                        // before it began
    kNoAnswer,          // an HTTP response whose completion status is not 1
    kEmptyAnswer,       // completion status 1 and no body
    kAnswer,            // completion status 1 and a body (strAnswer, up to its first NUL)
};

struct tagRequestOptions {
    // When set: the client is cancelled through this run's cancel at eStage while its
    // request is prepared or running.
    CRunCancel* pCancel = nullptr;
    CRunCancel::EStage eStage = CRunCancel::EStage::kForce;
    // With pCancel: a run that is no longer running once the request is prepared ends it as
    // a transport failure without sending it; the prepared request is withdrawn, so nothing
    // of it (a cancel above all) reaches the client's next request.
    bool bSkipWhenStopped = false;
    // false: the caller has handed the host's proxy setting to the client already.
    bool bApplyProxy = true;
    // false: stop after Request() (the XMPP probe); kAnswer then stands for Request() 0.
    bool bReadBody = true;
    // The core whose settings interface gives the proxy: a caller's own (vanto-host check's);
    // null for the module's.
    IAPP_interface::IAppCore* pCore = nullptr;
};

struct tagRequestResult {
    ERequestOutcome eOutcome = ERequestOutcome::kTransportFailure;
    std::string strAnswer;    // ANSI text, only with kAnswer
    bool bRequested = false;  // Request() was called: http is the client's record of it
    tagHttpOutcome http;
};

// The service request sequence, steps 2 to 9, on the given client: proxy, transfer record,
// URL (UTF-16, converted to ANSI text; over kMaxUrlBytes it is refused as a transport
// failure, never cut), request, completion status, body. Every record is released on every
// path. The client's time-outs follow LoginTimings().
tagRequestResult RunServiceRequest(CHttpClient& client, const std::u16string& strUrl,
                                   const tagRequestOptions& options = {});

// The service key from the "ServiceKey" setting: true with its 16 bytes when it is set and
// 16 ASCII characters long (false with the secret empty otherwise). Never logged; the
// setting's text it was read from is wiped.
bool GetServiceKey(platform::CSecret& key);
// The same into a plain string, for a caller that holds the key so.
bool GetServiceKey(std::string& strKey);

// Whether GetServiceKey would give a key; the key itself is wiped at once.
bool HasServiceKey();

// Deciphers an answer (ANSI cipher text) with the service key: the plain ANSI text up to its
// first NUL, empty when anything fails (no key, malformed text).
std::string DecipherAnswer(std::string_view strCipherText);

// What an answer that came is, as a step judges it: kEmptyAnswer, kNoServiceKey,
// kNotCipherText, kNotJsonObject, or kAccepted with its root (a JSON object, or null, which
// counts as an object without members). pPlain (may be null): the deciphered text.
EStepKind JudgeAnswer(std::string_view strCipherText, Json::Value& root,
                      std::string* pPlain = nullptr);

// The step's kind for a request that gave no answer to judge (result.eOutcome other than
// kAnswer): kNotSent when it never went out, else the client's record's (StepOutcome.h).
EStepKind KindOfUnanswered(const tagRequestResult& result);

// Enciphers request data with the service key; empty when there is no usable key.
std::string EncipherData(std::string_view strPlainText);

// Parses JSON text with Json::Reader (comments not collected). false for a parse failure,
// including JSON nested past the reader's depth limit (which makes it throw).
//
// The reader is given the text's UTF-8 form (ANSI text is re-encoded first): it writes the
// character of a \u escape as UTF-8 and copies every other byte, so a text of code-page
// bytes would come back as two forms in one string. Every string value of the tree is UTF-8;
// read it with JsonStringText.
bool ParseJsonText(std::string_view strAnsiText, Json::Value& root);
bool ParseJsonText(std::u16string_view strText, Json::Value& root);

// A string value of a tree that ParseJsonText made, as UTF-16.
std::u16string JsonStringText(const Json::Value& value);

// Case-insensitive (ASCII) name comparison, as answers' member names are matched.
bool NameEquals(std::string_view strA, std::string_view strB);

}  // namespace vanto
