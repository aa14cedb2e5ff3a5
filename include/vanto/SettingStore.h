// "setting_interface" of the reference core: an in-memory settings store and the host's proxy.
//
// GetProxySetting answers, in this order of precedence, from an answer forced by
// SetProxyAnswer (tests: odd types, filled buffers beside a zero answer), from a proxy set by
// SetProxySetting, or from the "Proxy" object of the settings file, read anew on each call.
// Threads: any; every operation is safe against every other.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <vanto/HostCoreApi.h>
#include <vanto/IAppCore.h>

namespace vanto::host {

// A proxy answer as GetProxySetting gives it out. Texts are ANSI text; they are cut to 255
// bytes (on a character boundary) when written to the 256-byte buffers.
struct tagProxyAnswer {
    int nResult = 0;  // the return value: nonzero when a proxy is set
    int nType = 0;
    std::string strHost;
    int nPort = 0;
    int bAuth = 0;
    std::string strUser;
    std::string strPassword;
};

class VANTO_HOSTCORE_API CSettingStore final : public ISetting {
  public:
    CSettingStore() = default;
    CSettingStore(const CSettingStore&) = delete;
    CSettingStore& operator=(const CSettingStore&) = delete;

    // 1-7: the in-memory store. A value read with the other type's getter is not there (-1).
    int GetIntValue(const char16_t* pszName, int* pnValue) override;
    int SetIntValue(const char16_t* pszName, int nValue) override;
    // -1 (and an empty buffer when nSize > 0) when the value doesn't fit nSize units.
    int GetStringValue(const char16_t* pszName, char16_t* pszValue, int nSize) override;
    int SetStringValue(const char16_t* pszName, const char16_t* pszValue) override;
    int RemoveValue(const char16_t* pszName) override;
    int Save() override;    // 0: nothing to write, the store lives in memory
    int Reload() override;  // 0
    // 8: the proxy given out from now on, over the settings file's; type 0 sets "no proxy".
    //    Null texts count as empty. 0.
    int SetProxySetting(int nType, const char* pszHost, int nPort, int bAuth, const char* pszUser,
                        const char* pszPassword) override;
    // 9: nonzero when a proxy with a type other than 0 is set. Writes every out-argument that
    //    is not null; without any proxy the texts are empty and the ints 0.
    int GetProxySetting(int* pnType, char* pszHost, int* pnPort, int* pbAuth, char* pszUser,
                        char* pszPassword) override;

    // ---- Host side.
    // GetProxySetting gives exactly this (result, type and buffers) until ClearProxyAnswer.
    void SetProxyAnswer(const tagProxyAnswer& answer);
    void ClearProxyAnswer();
    // Forgets what SetProxySetting set: the settings file speaks again.
    void ClearProxySetting();
    // The answer GetProxySetting would give now.
    tagProxyAnswer CurrentProxy() const;

  private:
    using Value = std::variant<int, std::u16string>;

    mutable std::mutex m_mutex;
    std::map<std::u16string, Value> m_values;
    std::optional<tagProxyAnswer> m_forcedAnswer;
    std::optional<tagProxyAnswer> m_setProxy;
};

}  // namespace vanto::host
