// The reference service's configuration: the JSON object that an operator or a test hands
// to vanto-service, checked once and turned into plain records.
//
// Every routine here is pure (no I/O, no shared state) and safe on any thread. Failures come
// back as false with one readable reason in *pError (when given); nothing throws.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

namespace vanto::service {

// What a path does instead of (or on top of) its normal answer; set per path for tests and
// demos. The members combine: the delay comes first, then the mode, then the status.
struct tagFault {
    enum class EMode { Normal, Stall, Empty, Close, Garbage };
    EMode eMode = EMode::Normal;
    int nStatus = 0;    // 0: the path's own status (200)
    bool bRaw = false;  // bRaw: strRaw is sent instead of the cipher text
    std::string strRaw;
    int nDelayMs = 0;  // waited before answering; Stop cuts it short
};

struct tagAccount {
    std::string strUid;
    std::string strPassword;
    int nRole = 0;
    int nLevel = 0;
    Json::Value acl;  // the nine limits, defaults filled in (see BuildAcl)
};

struct tagCompany {
    std::string strKey;
    std::string strSn;
    std::string strName;
    int nRole = 0;
    int nLevel = 0;
    Json::Value acl;
};

struct tagServiceConfig {
    std::string strServiceKey;                  // exactly 16 ASCII characters
    Json::Value directory;                      // the "/nas" answer, sent as it stands
    std::vector<std::string> arrXmppListen;     // "host:port", in config order
    std::vector<tagAccount> arrAccounts;        // uids are unique
    std::vector<tagCompany> arrCompanies;       // keys are unique
    std::map<std::string, tagFault> mapFaults;  // by path
};

// The paths that answer, and so the only ones that take a fault.
bool IsServicePath(const std::string& strPath);

// Checks the whole config object of the service and fills *pConfig. On false *pConfig is
// left in an unspecified state and must not be used.
bool ParseServiceConfig(const Json::Value& config, tagServiceConfig* pConfig, std::string* pError);

// One fault object: {"mode":..,"status":..,"raw":..,"delay_ms":..}; unknown members and
// values of the wrong type are refused, so that a typo never silently means "no fault".
bool ParseFault(const Json::Value& fault, tagFault* pFault, std::string* pError);

// The "acl" object of an account or company: the nine limits of the default property
// document, each replaced by the given member when present (an integer). Members beyond the
// nine are kept as given. A null value gives the defaults.
bool BuildAcl(const Json::Value& given, Json::Value* pAcl, std::string* pError);

// JsonCpp's error text of a failed parse as one line: "not valid JSON at line L, column C:
// REASON" (the first error; without a place when JsonCpp gives none).
std::string DescribeJsonErrors(const std::string& strErrors);

// "host:port" with a port 0..65535 ("[::1]:port" for IPv6). Refuses anything else.
bool ParseHostPort(const std::string& strText, std::string* pHost, int* pPort, std::string* pError);

// true for a numeric IPv4 address in 127.0.0.0/8, "::1" and "localhost": the addresses that
// only this machine can reach. Any other name counts as remote.
bool IsLoopbackHost(const std::string& strHost);

}  // namespace vanto::service
