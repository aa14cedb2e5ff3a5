// The reference directory and account service: answers "/nas", "/acl" and "/sub" over HTTP
// with cipher text under the service key, keeps company bindings in memory, and can be told
// per path to misbehave (stall, close, garbage, ...) so that clients meet real failures.
//
// Threads: Start runs the HTTP server on a thread of its own with a pool of 32 request
// workers, plus one poll thread for the "xmpp_listen" listeners. Every public member may be
// called from any thread at any time, except that Start and Stop belong to one owner thread
// and SetRequestLog/SetAllowRemote must come before Start.
// Lifetime: Stop (and the destructor) wakes every stalled or delayed request, stops the
// server and joins all of its threads; when it returns, no handler runs and no socket of the
// service is open. Requests that were stalled or delayed get a 503 without a body as they are
// released. Connections are kept alive (up to 1000 requests each, 5 s idle); one that waits for
// its next request, or has connected and sent nothing yet, or is still sending its request, is
// closed by Stop at once; an answer being written holds Stop up for at most 2 s (the write
// limit).
// Memory: what is kept of the requests is bounded (the latest kKeptRequests records and a count
// per path), whatever the number of requests or their size; what a connection holds is at most
// one request's bounds (a head of 16 KiB and 100 header lines, a body of 16 KiB, all within 5 s
// of its first byte; beyond them the connection layer answers 431, 413, 411, 415, 400 or 408
// and closes the connection), whatever its client sends.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceConfig.h"
#include "TlsContext.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vanto::service {

class CProbeListeners;
class CServiceHttpServer;

class CReferenceService {
  public:
    // The config object of the service (service_key, directory, xmpp_listen, accounts,
    // companies, faults); it is checked by Start.
    explicit CReferenceService(Json::Value config);
    ~CReferenceService();
    CReferenceService(const CReferenceService&) = delete;
    CReferenceService& operator=(const CReferenceService&) = delete;

    // Checks a config object as Start would, without opening anything.
    static bool ValidateConfig(const Json::Value& config, std::string* pError);

    // Listens on host:port (port 0 picks a free one) and opens the "xmpp_listen" listeners.
    // false with a reason in *pError when it can't: a bad config (no 16-char service_key,
    // ...), a non-loopback address without SetAllowRemote(true), a port in use, or a second
    // Start while running. A service may be started again after Stop; its bindings remain.
    bool Start(const std::string& strHost = "127.0.0.1", int nPort = 0,
               std::string* pError = nullptr);
    // Releases stalled requests, joins every thread; idempotent.
    void Stop();

    int Port() const;                    // 0 when not running
    std::string BaseUrl() const;         // "http://127.0.0.1:PORT" ("https://" with SetTls)
    std::vector<int> XmppPorts() const;  // in config order; empty when not running

    // Sets the fault of "/nas", "/acl" or "/sub" while running; a null value clears it.
    // false (and the path's fault unchanged) for another path or a malformed fault.
    bool SetFault(const std::string& strPath, const Json::Value& fault,
                  std::string* pError = nullptr);
    // Replaces the "/nas" answer; any JSON value, sent as it stands (null and arrays too,
    // for clients that must reject them).
    void SetDirectory(const Json::Value& directory);

    struct tagRequestRecord {
        std::string strPath;                       // without the query
        std::map<std::string, std::string> query;  // decoded; the first of repeated names
        std::string strTarget;                     // the request target as sent
    };
    // How many of the latest requests Requests() keeps.
    static constexpr std::size_t kKeptRequests = 256;
    // The latest kKeptRequests requests received since the start or ClearRequests, in order of
    // arrival (a request is recorded before any delay or stall, so a stalled one is already
    // listed). Once a request is answered its "data" parameter (a bind's enciphered request) is
    // dropped from its record: query has no "data" and strTarget ends its "data=" empty, unless
    // SetKeepRequestData(true).
    std::vector<tagRequestRecord> Requests() const;
    // Requests for strPath since the start or ClearRequests, all of them (not only the kept
    // records); exact for the first 256 distinct paths, for any later path the kept records'.
    std::size_t RequestCount(const std::string& strPath) const;
    void ClearRequests();
    // Blocks until at least nCount requests for strPath have arrived, or the timeout passes;
    // true when they have. For tests that must know a stalled request is in.
    bool WaitForRequests(const std::string& strPath, std::size_t nCount,
                         std::chrono::milliseconds timeout) const;
    // true: records keep the "data" parameter after the answer (for tests that look for it
    // elsewhere). Any time; applies to requests answered from then on.
    void SetKeepRequestData(bool bKeep);
    // Connections accepted since construction (over every Start); each is also logged through
    // SetRequestLog as "connection N accepted".
    std::uint64_t ConnectionCount() const;

    // The key of the company that uid is bound to; empty when unbound or unknown.
    std::string BoundCompany(const std::string& strUid) const;

    // Receives one line per answered request ("GET /sub 200"): path and status only, never
    // the query, so request data and uids stay out of logs; one per accepted connection
    // ("connection N accepted") and one per refused request ("connection N refused: the
    // request head exceeds 16384 bytes (431)"). Called on worker threads and the poll thread.
    void SetRequestLog(std::function<void(const std::string& strLine)> fnLog);
    // A test seam: called on the connection poll thread whenever it is about to hand a waiting
    // connection's whole request to a worker (after it last looked whether Stop has begun), so
    // that a test can stop the service in that moment. Before Start.
    void SetHandOverHook(std::function<void()> fnHook);
    // Permits non-loopback addresses for the HTTP server and the xmpp listeners.
    void SetAllowRemote(bool bAllow);

    // Serves HTTPS with the PEM certificate file (the certificate, then any chain) and key
    // file: TLS 1.2 and 1.3, the same keep-alive, bounds and connection count as HTTP. false
    // with the reason when they don't load or don't match (nothing changes then). Before Start.
    // The process must ignore SIGPIPE while it serves HTTPS (vanto-service does).
    bool SetTls(const std::string& strCertFile, const std::string& strKeyFile, std::string* pError);
    // Loads the same two files again: connections made from then on get the new certificate,
    // those already made keep theirs. false with the reason when they don't load, and the old
    // ones stay. Any thread, running or not; false when SetTls was never called.
    bool ReloadTls(std::string* pError);

    // Result codes of "/sub" ("ret", a decimal string).
    static constexpr const char* kSubOk = "0";
    static constexpr const char* kSubBadAccount = "1";  // unknown uid or wrong password
    static constexpr const char* kSubBadCompany = "2";  // unknown company key
    static constexpr const char* kSubConflict = "3";    // bound elsewhere / not bound there
    static constexpr const char* kSubMalformed =
        "4";  // data missing, undecipherable, not the object
    // Result codes of "/acl" ("RetCode", an integer).
    static constexpr int kAclOk = 0;
    static constexpr int kAclUnknownUid = 1;
    static constexpr int kAclMissingUid = 4;

  private:
    struct tagAnswer {
        int nStatus = 200;
        std::string strBody;
    };

    // Records the request, answers it, then drops its data from the record.
    void Handle(const httplib::Request& req, httplib::Response& res);
    void Respond(const httplib::Request& req, httplib::Response& res);
    tagAnswer AnswerNas();
    tagAnswer AnswerAcl(const httplib::Request& req);
    tagAnswer AnswerSub(const httplib::Request& req);
    std::string Encipher(const Json::Value& value) const;
    // Waits up to nMs, or without end for nMs < 0; false when Stop cut the wait short.
    bool WaitUnlessStopping(int nMs);

    Json::Value m_configSource;
    tagServiceConfig m_config;  // parsed by Start; accounts and companies fixed from then
    bool m_bParsed = false;
    std::string m_strConfigError;

    // Records the request and gives its number, for ForgetRequestData.
    std::uint64_t RecordRequest(tagRequestRecord record);
    // Drops the "data" parameter from request nNumber's record, if it is still kept.
    void ForgetRequestData(std::uint64_t nNumber);
    std::size_t CountLocked(const std::string& strPath) const;

    mutable std::mutex m_mutex;                  // guards everything below
    mutable std::condition_variable m_cvChange;  // requests recorded, stop requested
    bool m_bStopping = false;
    std::map<std::string, tagFault> m_mapFaults;
    Json::Value m_directory;
    std::map<std::string, std::string> m_mapBindings;  // uid -> company key
    // The latest records, oldest first, each with its number.
    std::deque<std::pair<std::uint64_t, tagRequestRecord>> m_dequeRequests;
    std::uint64_t m_nRequestNumber = 0;
    std::map<std::string, std::size_t> m_mapCounts;  // requests per path, up to 256 paths
    bool m_bKeepRequestData = false;
    std::uint64_t m_nConnectionsBefore = 0;  // accepted by the servers of earlier Starts

    std::function<void(const std::string&)> m_fnLog;
    std::string m_strCertFile;
    std::string m_strKeyFile;
    TlsContextPtr m_pTlsContext;  // null: plain HTTP
    bool m_bAllowRemote = false;
    std::function<void()> m_fnHandOverHook;

    std::unique_ptr<CServiceHttpServer> m_pServer;
    std::unique_ptr<CProbeListeners> m_pProbes;
    std::thread m_thread;
    std::string m_strHost;
    int m_nPort = 0;
    std::vector<int> m_arrXmppPorts;
};

}  // namespace vanto::service
