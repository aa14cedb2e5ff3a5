#include "service/ServiceChannel.h"

#include <string.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include <vanto/LumoFunction.h>

#include "core/PluginContext.h"
#include "platform/Secret.h"
#include "platform/TextConv.h"
#include "service/HostProxySetting.h"

namespace vanto {

using vanto::platform::AnsiFromUtf16;
using vanto::platform::TryAnsiFromUtf16;
using vanto::platform::Utf16FromAnsi;

tagHttpTransferParam& InitTransferParam(tagHttpTransferParam& record) {
    std::memset(&record, 0, sizeof record);
    record.nReserved3 = 1;
    return record;
}

void ReleaseTransferParam(tagHttpTransferParam& record) {
    if (record.pBlock) {
        std::free(record.pBlock);
        record.pBlock = nullptr;
    }
}

void FreeMemoryBuffer(tagMemoryBuffer* pBuffer) {
    if (!pBuffer) return;
    if (pBuffer->pData && pBuffer->nSize > 0) {
        std::free(pBuffer->pData);
        pBuffer->pData = nullptr;
        pBuffer->nSize = 0;
    }
    // A zero-length block may still have been handed over; it is ours to release as well.
    std::free(pBuffer->pData);
    delete pBuffer;
}

namespace {

// Copies NUL-terminated text into a fixed buffer; the caller's buffer is always terminated.
template <std::size_t N>
void CopyText(char (&dest)[N], const char* pszSource) {
    std::size_t n = strnlen(pszSource, N - 1);
    std::memcpy(dest, pszSource, n);
    dest[n] = '\0';
}

// The client's record holds the password too: wiped on every way out, the client has its copy.
class CProxyInfoRecord {
  public:
    CProxyInfoRecord() {
        m_info.nType = 0;
        m_info.nPort = 808;
    }
    ~CProxyInfoRecord() {
        vanto::platform::WipeMemory(m_info.szPassword, sizeof m_info.szPassword);
    }
    CProxyInfoRecord(const CProxyInfoRecord&) = delete;
    CProxyInfoRecord& operator=(const CProxyInfoRecord&) = delete;
    tagHttpClientProxyInfo& Info() { return m_info; }

  private:
    tagHttpClientProxyInfo m_info{};
};

}  // namespace

void ApplyProxySettings(CHttpClient& client) {
    tagHostProxySetting setting;
    ReadHostProxySetting(setting);
    CProxyInfoRecord record;
    tagHttpClientProxyInfo& info = record.Info();
    if (!setting.bSet) {
        client.SetProxyInfo(info);
        return;
    }
    if (setting.nType == 1) {
        info.nType = 1;
    } else if (setting.nType == 2) {
        info.nType = 3;
    } else {
        return;  // an unknown kind leaves the client's proxy as it was
    }
    CopyText(info.szHost, setting.szHost);
    info.nPort = static_cast<uint16_t>(setting.nPort & 0xFFFF);
    if (setting.bAuth != 0) {
        CopyText(info.szUser, setting.szUser);
        CopyText(info.szPassword, setting.szPassword);
    }
    client.SetProxyInfo(info);
}

std::string PercentEncode(std::string_view strText) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(strText.size());
    for (unsigned char c : strText) {
        const bool bUnreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                 c == '~';
        if (bUnreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

namespace {

// A value without an ANSI form stays as it is, unencoded: the URL then holds a character that
// its ANSI form can't, and RunServiceRequest refuses it, with the reason, instead of sending
// another value in its place.
std::u16string EncodeValue(const std::u16string& strValue) {
    const std::optional<std::string> ansi = TryAnsiFromUtf16(strValue);
    return ansi ? Utf16FromAnsi(PercentEncode(*ansi)) : strValue;
}

std::u16string ModeLetter(int nMode) {
    switch (nMode) {
        case LumoFunction::LUMO_MODE_E:
            return u"e";
        case LumoFunction::LUMO_MODE_P:
            return u"p";
        case LumoFunction::LUMO_MODE_M:
            return u"m";
        default:
            return u"";
    }
}

}  // namespace

std::u16string BuildServiceQuery(const std::u16string* pUserName) {
    std::u16string strVersion;
    LumoFunction::GetAppVersion(strVersion);
    std::u16string strQuery = u"?v=" + EncodeValue(strVersion) + u"&t=" +
                              EncodeValue(ModeLetter(LumoFunction::GetLumoMode()));
    if (pUserName) strQuery += u"&uid=" + EncodeValue(LumoFunction::GetShortUID(*pUserName));
    return strQuery;
}

namespace {

// The request's one release point for its transfer record: ReleaseTransferParam on every way
// out, after withdrawing a record that the client holds but never carried out, so the client
// is idle again and a cancel meant for that request can't end the next one.
class CTransferRecord {
  public:
    explicit CTransferRecord(CHttpClient& client) : m_client(client) {
        InitTransferParam(m_record);
    }
    ~CTransferRecord() {
        if (m_bHandedOver) m_client.SetTransferParam(0, nullptr);
        ReleaseTransferParam(m_record);
    }
    CTransferRecord(const CTransferRecord&) = delete;
    CTransferRecord& operator=(const CTransferRecord&) = delete;

    tagHttpTransferParam& Record() { return m_record; }
    void HandOver() {
        m_client.SetTransferParam(0, &m_record);
        m_bHandedOver = true;
    }
    int Request() {
        m_bHandedOver = false;  // Request takes the record back, whatever its outcome
        return m_client.Request();
    }

  private:
    CHttpClient& m_client;
    tagHttpTransferParam m_record;
    bool m_bHandedOver = false;
};

// The answer body record: FreeMemoryBuffer on every way out.
class CBodyBuffer {
  public:
    CBodyBuffer() : m_pBuffer(new tagMemoryBuffer{nullptr, 0, 0}) {}
    ~CBodyBuffer() { FreeMemoryBuffer(m_pBuffer); }
    CBodyBuffer(const CBodyBuffer&) = delete;
    CBodyBuffer& operator=(const CBodyBuffer&) = delete;
    tagMemoryBuffer* Get() { return m_pBuffer; }

  private:
    tagMemoryBuffer* m_pBuffer;
};

}  // namespace

tagRequestResult RunServiceRequest(CHttpClient& client, const std::u16string& strUrl,
                                   const tagRequestOptions& options) {
    tagRequestResult result;
    const tagLoginTimings timings = LoginTimings();
    if (timings.nHttpConnectTimeoutMs > 0 || timings.nHttpRequestTimeoutMs > 0) {
        client.SetTimeouts(
            timings.nHttpConnectTimeoutMs > 0 ? timings.nHttpConnectTimeoutMs
                                              : CHttpClient::kDefaultConnectTimeoutMs,
            timings.nHttpRequestTimeoutMs > 0 ? timings.nHttpRequestTimeoutMs
                                              : CHttpClient::kDefaultRequestTimeoutMs);
    }
    if (options.bApplyProxy) ApplyProxySettings(client);

    // Destroyed after the body below: the body is freed first, then the record released.
    CTransferRecord record(client);
    record.Record().nKind = 0;
    vanto::platform::tagAnsiFailure failure;
    const std::optional<std::string> ansiUrl = TryAnsiFromUtf16(strUrl, &failure);
    if (!ansiUrl) {
        // Sent with another character in its place it would be another request (another
        // user's, for a uid): not sent at all, and the log says why.
        LumoFunction::WriteLogFormat(AppCore(), u"Request not sent: its URL %s.",
                                     vanto::platform::DescribeAnsiFailure(failure));
        return result;
    }
    const std::string& strAnsiUrl = *ansiUrl;
    // A URL that doesn't fit is refused, never cut: a cut URL is another request. A NUL
    // inside would cut it the same way in the record's NUL-terminated text.
    if (strAnsiUrl.size() > kMaxUrlBytes || strAnsiUrl.find('\0') != std::string::npos)
        return result;
    std::memcpy(record.Record().szUrl, strAnsiUrl.data(), strAnsiUrl.size());
    record.Record().szUrl[strAnsiUrl.size()] = '\0';
    record.HandOver();

    int nRequest = -1;
    {
        // From SetTransferParam on, a cancel of this client sticks, and one made before this
        // registration runs at once; so a stop can't slip between the test and the request.
        CRunCancel::CRegistration registration(options.pCancel, options.eStage,
                                               [&client] { client.CancelRequest(); });
        const bool bStopped =
            options.bSkipWhenStopped && options.pCancel && !options.pCancel->IsRunning();
        if (!bStopped) nRequest = record.Request();
    }
    if (nRequest != 0) return result;
    if (!options.bReadBody) {
        result.eOutcome = ERequestOutcome::kAnswer;
        return result;
    }
    if (client.GetCompletionStatus() != 1) {
        result.eOutcome = ERequestOutcome::kNoAnswer;
        return result;
    }
    CBodyBuffer body;
    tagMemoryBuffer* pBuffer = body.Get();
    client.GetResponedBody(pBuffer);
    if (pBuffer->nSize == 0 || !pBuffer->pData) {
        result.eOutcome = ERequestOutcome::kEmptyAnswer;
        return result;
    }
    pBuffer->pData[pBuffer->nSize] = '\0';
    result.strAnswer.assign(pBuffer->pData, strnlen(pBuffer->pData, pBuffer->nSize));
    result.eOutcome = ERequestOutcome::kAnswer;
    return result;
}

namespace {

// The service key as the cipher takes it (16 ASCII characters), held as a secret; the
// setting's text it was read from is wiped too.
bool ServiceKeySecret(vanto::platform::CSecret& key) {
    key.Clear();
    std::u16string strValue;
    const bool bRead = LumoFunction::GetVantoSetting(u"ServiceKey", strValue) != 0;
    const vanto::platform::CWipeOnExit wipe(strValue.data(), strValue.size() * sizeof(char16_t));
    if (!bRead || strValue.size() != 16) return false;
    key.Reserve(strValue.size());
    for (char16_t c : strValue) {
        if (c == 0 || c > 0x7F) {
            key.Clear();
            return false;
        }
        key.PushBack(static_cast<char>(c));
    }
    return true;
}

const unsigned char* KeyBytes(const vanto::platform::CSecret& key) {
    return reinterpret_cast<const unsigned char*>(key.CStr());
}

}  // namespace

bool GetServiceKey(std::string& strKey) {
    vanto::platform::CSecret key;
    if (!ServiceKeySecret(key)) return false;
    strKey.assign(key.View());
    return true;
}

std::string DecipherAnswer(std::string_view strCipherText) {
    // Without a usable key the call fails; the common library logs the missing key once.
    vanto::platform::CSecret key;
    ServiceKeySecret(key);
    std::string strPlain;
    LumoFunction::BlowFishDecode(strPlain, strCipherText.data(),
                                 static_cast<int>(strCipherText.size()), KeyBytes(key),
                                 static_cast<int>(key.Size()));
    const std::size_t nNul = strPlain.find('\0');
    if (nNul != std::string::npos) strPlain.resize(nNul);
    return strPlain;
}

std::string EncipherData(std::string_view strPlainText) {
    vanto::platform::CSecret key;
    ServiceKeySecret(key);
    std::string strCipher;
    LumoFunction::BlowFishEncode(
        strCipher, reinterpret_cast<const unsigned char*>(strPlainText.data()),
        static_cast<int>(strPlainText.size()), KeyBytes(key), static_cast<int>(key.Size()));
    const std::size_t nNul = strCipher.find('\0');
    if (nNul != std::string::npos) strCipher.resize(nNul);
    return strCipher;
}

namespace {

bool ParseJsonUtf8(const std::string& strUtf8, Json::Value& root) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    try {
        Json::Reader reader;
        return reader.parse(strUtf8, root, false);
    } catch (const std::exception&) {
        // Nested past the reader's depth limit: that is malformed input too.
        root = Json::Value();
        return false;
    }
#pragma GCC diagnostic pop
}

}  // namespace

bool ParseJsonText(std::string_view strAnsiText, Json::Value& root) {
    return ParseJsonUtf8(vanto::platform::Utf8FromAnsi(strAnsiText), root);
}

bool ParseJsonText(std::u16string_view strText, Json::Value& root) {
    return ParseJsonUtf8(vanto::platform::Utf8FromUtf16(strText), root);
}

std::u16string JsonStringText(const Json::Value& value) {
    return vanto::platform::Utf16FromUtf8(value.asString());
}

bool NameEquals(std::string_view strA, std::string_view strB) {
    if (strA.size() != strB.size()) return false;
    for (std::size_t i = 0; i < strA.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(strA[i]);
        unsigned char b = static_cast<unsigned char>(strB[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace vanto
