/*
 * Turns the service's JSON config into a tagServiceConfig and holds the small text parsers that go
 * with it. ParseServiceConfig drives the work: it checks the key, directory, listen addresses,
 * accounts, companies and faults in that order and stops at the first error, so one reason is
 * reported at a time. BuildAcl and ParseFault each handle one JSON value and can be called on
 * their own as well. Failures return false with a reason through Fail, and the functions declared
 * outside the unnamed namespace write their result only on success. No state is kept between
 * calls.
 */
#include "ServiceConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>

namespace vanto::service {
namespace {

// Always returns false, so a check can report and leave in one return statement. A null pError
// drops the reason but not the failure.
bool Fail(std::string* pError, std::string strWhy) {
    if (pError) *pError = std::move(strWhy);
    return false;
}

// The limits of the default property document that the plug-in builds when the service
// gives none; an account or company without its own "acl" gets exactly these.
struct tagAclDefault {
    const char* pszName;
    Json::Int64 nValue;
};
// BuildAcl also reads this table as the list of names whose values must be integers, so adding a
// row makes that name both present in each acl and type-checked.
constexpr std::array<tagAclDefault, 9> kAclDefaults{{
    {"vnc_max_session_in", 1},
    {"vnc_max_session_out", 1},
    {"vnc_max_destination", 2},
    {"vnc_timelimit", 300},
    {"interval_time", 86400},
    {"foldershare_size", 1},
    {"contact_size", 25},
    {"file_max_size", 1073741824},
    {"is_lan", 0},
}};

// Upper limit of a fault's "delay_ms": 600000 ms is ten minutes.
constexpr int kMaxDelayMs = 600000;

// A missing member and an explicit null both leave *pValue alone, so the caller's initial value
// acts as the default. The object must have been checked with isObject first, since jsoncpp
// refuses a lookup by name in an array or a scalar.
bool OptionalInt(const Json::Value& object, const char* pszName, int* pValue,
                 const std::string& strWhere, std::string* pError) {
    const Json::Value& value = object[pszName];
    if (value.isNull()) return true;
    // isInt goes by value, not by spelling: 2.0 passes as 2, while 2.5, "2" and numbers outside
    // the int range are refused.
    if (!value.isInt()) return Fail(pError, strWhere + ": \"" + pszName + "\" must be an integer");
    *pValue = value.asInt();
    return true;
}

// Same contract as OptionalInt. An empty string counts as given and replaces the default.
bool OptionalString(const Json::Value& object, const char* pszName, std::string* pValue,
                    const std::string& strWhere, std::string* pError) {
    const Json::Value& value = object[pszName];
    if (value.isNull()) return true;
    if (!value.isString()) return Fail(pError, strWhere + ": \"" + pszName + "\" must be a string");
    *pValue = value.asString();
    return true;
}

bool RequiredString(const Json::Value& object, const char* pszName, std::string* pValue,
                    const std::string& strWhere, std::string* pError) {
    const Json::Value& value = object[pszName];
    // jsoncpp yields null for a missing member, and null is not a string, so missing, null,
    // wrongly typed and empty values all end in this one message.
    if (!value.isString() || value.asString().empty())
        return Fail(pError, strWhere + ": \"" + pszName + "\" must be a non-empty string");
    *pValue = value.asString();
    return true;
}

// Appends to *pAccounts as it goes, so after a failure the entries before the bad one are still
// there. ParseServiceConfig passes a local result and discards it in that case.
bool ParseAccounts(const Json::Value& list, std::vector<tagAccount>* pAccounts,
                   std::string* pError) {
    if (list.isNull()) return true;
    if (!list.isArray()) return Fail(pError, "\"accounts\" must be an array");
    std::set<std::string> setUids;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        // The index in messages counts from 0: the second entry is reported as accounts[1].
        const std::string strWhere = "accounts[" + std::to_string(i) + "]";
        const Json::Value& entry = list[i];
        if (!entry.isObject()) return Fail(pError, strWhere + " must be an object");
        tagAccount account;
        if (!RequiredString(entry, "uid", &account.strUid, strWhere, pError)) return false;
        // Unlike uid, the password may be empty, but it must be present; this is why
        // RequiredString is not used. The message leaves the value out.
        if (!entry["password"].isString())
            return Fail(pError, strWhere + ": \"password\" must be a string");
        account.strPassword = entry["password"].asString();
        if (!OptionalInt(entry, "role", &account.nRole, strWhere, pError)) return false;
        if (!OptionalInt(entry, "level", &account.nLevel, strWhere, pError)) return false;
        std::string strAclError;
        // BuildAcl doesn't know which entry it works for, so its reason is caught separately and
        // prefixed with the position here.
        if (!BuildAcl(entry["acl"], &account.acl, &strAclError))
            return Fail(pError, strWhere + ": " + strAclError);
        // insert reports false in second when the uid is already in the set. The comparison is
        // exact, so "Ann" and "ann" are two accounts. This has to come before the move below,
        // which empties account.
        if (!setUids.insert(account.strUid).second)
            return Fail(pError, strWhere + ": uid \"" + account.strUid + "\" appears twice");
        pAccounts->push_back(std::move(account));
    }
    return true;
}

// Works like ParseAccounts, with the key as the unique field; "sn" and "name" may be left out and
// are not checked for duplicates.
bool ParseCompanies(const Json::Value& list, std::vector<tagCompany>* pCompanies,
                    std::string* pError) {
    if (list.isNull()) return true;
    if (!list.isArray()) return Fail(pError, "\"companies\" must be an array");
    std::set<std::string> setKeys;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string strWhere = "companies[" + std::to_string(i) + "]";
        const Json::Value& entry = list[i];
        if (!entry.isObject()) return Fail(pError, strWhere + " must be an object");
        tagCompany company;
        if (!RequiredString(entry, "key", &company.strKey, strWhere, pError)) return false;
        if (!OptionalString(entry, "sn", &company.strSn, strWhere, pError)) return false;
        if (!OptionalString(entry, "name", &company.strName, strWhere, pError)) return false;
        if (!OptionalInt(entry, "role", &company.nRole, strWhere, pError)) return false;
        if (!OptionalInt(entry, "level", &company.nLevel, strWhere, pError)) return false;
        std::string strAclError;
        if (!BuildAcl(entry["acl"], &company.acl, &strAclError))
            return Fail(pError, strWhere + ": " + strAclError);
        // The key is a secret of the company: it is not repeated in the message.
        if (!setKeys.insert(company.strKey).second)
            return Fail(pError, strWhere + ": the same key appears twice");
        pCompanies->push_back(std::move(company));
    }
    return true;
}

}  // namespace

std::string DescribeJsonErrors(const std::string& strErrors) {
    // "* Line L, Column C\n  REASON\n" for each error; the first one is the one that counts.
    std::size_t nLine = 0;
    std::size_t nColumn = 0;
    std::string strReason;
    std::size_t nStart = 0;
    while (nStart < strErrors.size()) {
        std::size_t nEnd = strErrors.find('\n', nStart);
        // The last line may lack its newline; nStart then moves past the end and the loop stops.
        if (nEnd == std::string::npos) nEnd = strErrors.size();
        const std::string strLine = strErrors.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        std::size_t l = 0;
        std::size_t c = 0;
        // nLine == 0 means no position has been read yet, so a later error's header cannot
        // overwrite the first one. Both numbers must be read for the line to count as a header.
        if (nLine == 0 && std::sscanf(strLine.c_str(), "* Line %zu, Column %zu", &l, &c) == 2) {
            nLine = l;
            nColumn = c;
            continue;
        }
        const std::size_t nText = strLine.find_first_not_of(' ');
        // Lines starting with '*' are headers of further errors and never serve as the reason.
        if (strReason.empty() && nText != std::string::npos && strLine[nText] != '*')
            strReason = strLine.substr(nText);
        if (!strReason.empty()) break;
    }
    std::string strOut = "not valid JSON";
    if (nLine != 0)
        strOut += " at line " + std::to_string(nLine) + ", column " + std::to_string(nColumn);
    if (!strReason.empty()) strOut += ": " + strReason;
    return strOut;
}

// Exact, case-sensitive match: "/nas/" and "/NAS" are not service paths.
bool IsServicePath(const std::string& strPath) {
    return strPath == "/nas" || strPath == "/acl" || strPath == "/sub";
}

// Lays the given members over the defaults. {"contact_size": 50, "x": "y"} gives the nine default
// names with contact_size 50, plus x as it stands. A null, which is also what a missing "acl"
// reads as, gives the defaults alone.
bool BuildAcl(const Json::Value& given, Json::Value* pAcl, std::string* pError) {
    if (!given.isNull() && !given.isObject()) return Fail(pError, "\"acl\" must be an object");
    Json::Value acl(Json::objectValue);
    for (const tagAclDefault& limit : kAclDefaults) acl[limit.pszName] = limit.nValue;
    if (given.isObject()) {
        for (const std::string& strName : given.getMemberNames()) {
            const Json::Value& value = given[strName];
            // Member names are unique within an object, so a hit here is one of the default names
            // and never an extra copied earlier in the loop. A null for such a name is an error,
            // not a request for the default.
            if (acl.isMember(strName)) {
                // isInt64 also admits 5.0; the answer carries it as the integer 5.
                if (!value.isInt64() || value.isBool())
                    return Fail(pError, "\"acl\" member \"" + strName + "\" must be an integer");
                acl[strName] = value.asInt64();
            } else {
                // Names outside the table are passed through with any JSON type.
                acl[strName] = value;
            }
        }
    }
    *pAcl = std::move(acl);
    return true;
}

// Starts from a default tagFault and sets only the members present, so mode, status, raw and delay
// can be combined. null yields the untouched default, which is how a fault is cleared.
bool ParseFault(const Json::Value& fault, tagFault* pFault, std::string* pError) {
    tagFault result;
    if (fault.isNull()) {
        *pFault = result;
        return true;
    }
    if (!fault.isObject()) return Fail(pError, "a fault must be an object");
    for (const std::string& strName : fault.getMemberNames()) {
        const Json::Value& value = fault[strName];
        if (strName == "mode") {
            // A mode that is not a string becomes empty text, matches no name below and so gets
            // the same message as an unknown mode.
            const std::string strMode = value.isString() ? value.asString() : std::string();
            if (strMode == "stall")
                result.eMode = tagFault::EMode::Stall;
            else if (strMode == "empty")
                result.eMode = tagFault::EMode::Empty;
            else if (strMode == "close")
                result.eMode = tagFault::EMode::Close;
            else if (strMode == "garbage")
                result.eMode = tagFault::EMode::Garbage;
            else
                return Fail(pError, "fault \"mode\" must be one of stall, empty, close, garbage");
        } else if (strName == "status") {
            // isInt must be tested first, because asInt throws on values it can't convert, such as
            // an object.
            if (!value.isInt() || value.asInt() < 200 || value.asInt() > 599)
                return Fail(pError, "fault \"status\" must be an integer from 200 to 599");
            result.nStatus = value.asInt();
        } else if (strName == "raw") {
            if (!value.isString()) return Fail(pError, "fault \"raw\" must be a string");
            // The flag keeps "raw": "" distinct from no "raw" at all; strRaw is empty in both
            // cases.
            result.bRaw = true;
            result.strRaw = value.asString();
        } else if (strName == "delay_ms") {
            if (!value.isInt() || value.asInt() < 0 || value.asInt() > kMaxDelayMs)
                return Fail(pError, "fault \"delay_ms\" must be an integer from 0 to " +
                                        std::to_string(kMaxDelayMs));
            result.nDelayMs = value.asInt();
        } else {
            // Unknown members are refused, so a misspelt "delay" is reported instead of being
            // silently ignored.
            return Fail(pError, "unknown fault member \"" + strName + "\"");
        }
    }
    *pFault = std::move(result);
    return true;
}

// Splits "host:port" or "[address]:port" without resolving the name. "[::1]:5222" has its bracket
// at index 4, giving host "::1" and port 5222. Port 0 is accepted.
bool ParseHostPort(const std::string& strText, std::string* pHost, int* pPort,
                   std::string* pError) {
    std::string strHost;
    std::string strPort;
    if (!strText.empty() && strText.front() == '[') {
        const std::size_t nClose = strText.find(']');
        // The length test comes before the read of the character after the bracket, so "[::1]" is
        // refused without reading past its end.
        if (nClose == std::string::npos || nClose + 1 >= strText.size() ||
            strText[nClose + 1] != ':')
            return Fail(pError, "\"" + strText + "\" is not [address]:port");
        strHost = strText.substr(1, nClose - 1);
        strPort = strText.substr(nClose + 2);
    } else {
        const std::size_t nColon = strText.rfind(':');
        if (nColon == std::string::npos)
            return Fail(pError, "\"" + strText + "\" is not host:port");
        strHost = strText.substr(0, nColon);
        strPort = strText.substr(nColon + 1);
        // The split was made at the last colon, so a bare "::1:80" leaves "::1" as host. That text
        // is ambiguous as an address, hence the demand for brackets.
        if (strHost.find(':') != std::string::npos)
            return Fail(pError, "\"" + strText + "\": write an IPv6 address as [address]:port");
    }
    if (strHost.empty()) return Fail(pError, "\"" + strText + "\" has no host");
    // The order matters: std::stoi is reached only with one to five digits, at most 99999, so it
    // can neither throw nor overflow. Signs and spaces fail the digit test.
    if (strPort.empty() || strPort.size() > 5 ||
        strPort.find_first_not_of("0123456789") != std::string::npos || std::stoi(strPort) > 65535)
        return Fail(pError, "\"" + strText + "\" has no port from 0 to 65535");
    *pHost = strHost;
    *pPort = std::stoi(strPort);
    return true;
}

// Judges the text alone, with no name lookup: apart from "localhost" in any case, a host name
// counts as not loopback even if it would resolve to 127.0.0.1.
bool IsLoopbackHost(const std::string& strHost) {
    if (strcasecmp(strHost.c_str(), "localhost") == 0) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, strHost.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, strHost.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

// Fills a local result and moves it out at the end, so *pConfig keeps its old content on failure.
// Unknown top-level members are ignored, unlike unknown members of a fault.
bool ParseServiceConfig(const Json::Value& config, tagServiceConfig* pConfig, std::string* pError) {
    if (!config.isObject()) return Fail(pError, "the config must be a JSON object");
    tagServiceConfig result;

    const Json::Value& key = config["service_key"];
    if (!key.isString())
        return Fail(pError, "\"service_key\" must be a string of 16 ASCII characters");
    result.strServiceKey = key.asString();
    bool bAscii = true;
    // A NUL byte is refused too. The size test counts bytes: 15 letters and a two-byte UTF-8 "é"
    // are reported as 17 bytes, not all ASCII.
    for (unsigned char c : result.strServiceKey) bAscii = bAscii && c > 0 && c < 0x80;
    // The key itself is never echoed: the message says only what is wrong with it.
    if (result.strServiceKey.size() != 16 || !bAscii)
        return Fail(pError, "\"service_key\" must be exactly 16 ASCII characters (it has " +
                                std::to_string(result.strServiceKey.size()) + " bytes" +
                                (bAscii ? "" : ", not all ASCII") + ")");

    const Json::Value& directory = config["directory"];
    // Only a missing or null directory gets the three empty lists. A given one is kept as it is,
    // so {"im": []} stays without "api" and "p2p".
    if (directory.isNull()) {
        result.directory = Json::Value(Json::objectValue);
        for (const char* pszList : {"im", "api", "p2p"})
            result.directory[pszList] = Json::Value(Json::arrayValue);
    } else if (directory.isObject()) {
        result.directory = directory;
    } else {
        return Fail(pError, "\"directory\" must be an object");
    }

    const Json::Value& listen = config["xmpp_listen"];
    if (!listen.isNull() && !listen.isArray())
        return Fail(pError, "\"xmpp_listen\" must be an array");
    // size() of a null value is 0, so a missing "xmpp_listen" skips the loop.
    for (Json::ArrayIndex i = 0; i < listen.size(); ++i) {
        std::string strHost;
        int nPort = 0;
        std::string strWhy;
        if (!listen[i].isString()) return Fail(pError, "\"xmpp_listen\" entries must be strings");
        // The split is done here only to refuse bad text early; host and port are then dropped and
        // the original string is stored. Whether the address is loopback is not checked at this
        // point.
        if (!ParseHostPort(listen[i].asString(), &strHost, &nPort, &strWhy))
            return Fail(pError, "\"xmpp_listen\": " + strWhy);
        result.arrXmppListen.push_back(listen[i].asString());
    }

    if (!ParseAccounts(config["accounts"], &result.arrAccounts, pError)) return false;
    if (!ParseCompanies(config["companies"], &result.arrCompanies, pError)) return false;

    const Json::Value& faults = config["faults"];
    if (!faults.isNull() && !faults.isObject()) return Fail(pError, "\"faults\" must be an object");
    if (faults.isObject()) {
        for (const std::string& strPath : faults.getMemberNames()) {
            // The path is checked before its fault is parsed, so a mistyped path is what gets
            // reported even if its fault is malformed too.
            if (!IsServicePath(strPath))
                return Fail(pError, "\"faults\": unknown path \"" + strPath +
                                        "\" (use /nas, /acl or /sub)");
            tagFault fault;
            std::string strWhy;
            if (!ParseFault(faults[strPath], &fault, &strWhy))
                return Fail(pError, "\"faults\" of " + strPath + ": " + strWhy);
            // A path given as null is stored as well, with a default fault.
            result.mapFaults[strPath] = std::move(fault);
        }
    }

    *pConfig = std::move(result);
    return true;
}

}  // namespace vanto::service
