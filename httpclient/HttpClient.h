// The host's HTTP client library (libHttpClient.so): one request at a time per client,
// over libcurl.
//
// Threads: a client is used by one thread at a time, except CancelRequest, which may be
// called from any thread at any moment. Clients on different threads are independent but for
// the connection cache below, which hands a connection to one request at a time.
// Blocks handed out (tagMemoryBuffer::pData, tagHttpTransferParam::pBlock) are allocated with
// malloc and released by the caller with free.
//
// Connections: the library keeps a process-wide cache of open connections. A request that
// gave a usable answer (status 200 with a body) leaves its connection there, and the next
// request of any client to the same origin (scheme, host, port and user part as written)
// through an equal proxy record (type, host, port, user and password; the cache keys it by a
// number that stands for its content, never by its password) takes it up instead of
// opening one; a connection whose request failed or was cancelled is closed, never reused. At
// most kMaxKeptConnections are kept, each for at most kKeptConnectionMs. A kept connection on
// which anything arrived while it waited (bytes nobody asked for, the server's close) is
// closed, not used. A request whose kept connection closes before any byte of its answer came
// back is sent once more on a new connection, except a request whose query has a "data"
// parameter: such a request always goes out on a new connection of its own and is never sent
// twice.
//
// Every request that gives no usable answer (no response, a status other than 200, an empty
// body; a headers-only request that was answered has no body by design and is not one) leaves
// one log line through the host's log library, "HttpClient: URL: REASON", with
// the URL cut before its query (which may carry enciphered request data) and without any user
// part; GetLastFailure gives the same reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "httpclient/HttpOutcome.h"

#if defined(_WIN32) && defined(VANTO_HTTPCLIENT_BUILD)
#define VANTO_HTTPCLIENT_API __declspec(dllexport)
#elif defined(_WIN32)
#define VANTO_HTTPCLIENT_API __declspec(dllimport)
#elif defined(VANTO_HTTPCLIENT_BUILD)
#define VANTO_HTTPCLIENT_API __attribute__((visibility("default")))
#else
#define VANTO_HTTPCLIENT_API
#endif

// The transfer record, owned by the caller for one request. Only nKind, szUrl and pBlock
// carry meaning; the other fields keep their initial values.
struct tagHttpTransferParam {
    int32_t nKind;     // 0: a GET request
    char szUrl[1024];  // NUL-terminated URL, at most 1023 bytes
    char szReserved1[4096];
    int32_t nReserved2;
    void* pBlock;        // after Request: the raw response headers (malloc'd, NUL-terminated);
                         // written only when null on entry, also after a failure if
                         // headers had arrived
    int32_t nReserved3;  // initial value 1
    char szReserved4[1024];
    char szReserved5[1024];
    int32_t nReserved6;
    char szReserved7[1024];
    int32_t nReserved8;
    char szReserved9[1024];
};

// The proxy of the following requests.
struct tagHttpClientProxyInfo {
    int32_t nType;  // 0 none (not even from the environment), 1 HTTP, 3 SOCKS5 (names resolved by
                    // the proxy)
    char szHost[1024];  // NUL-terminated
    uint16_t nPort;     // initial value 808
    char szUser[1024];  // empty: no proxy authentication
    char szPassword[1024];
};

// The answer body.
struct tagMemoryBuffer {
    char* pData;     // at least nSize + 1 bytes, malloc'd; the record owns it
    uint32_t nSize;  // number of body bytes
    int32_t nReserved;
};

class VANTO_HTTPCLIENT_API CHttpClient {
  public:
    static constexpr int kDefaultConnectTimeoutMs = 5000;
    static constexpr int kDefaultRequestTimeoutMs = 20000;
    static constexpr uint32_t kMaxBodyBytes = 1024 * 1024;
    // The connection cache's bounds (see above).
    static constexpr int kMaxKeptConnections = 8;
    static constexpr int kKeptConnectionMs = 2000;

    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // The proxy of the following requests; the record is copied.
    void SetProxyInfo(const tagHttpClientProxyInfo& info);

    // Code 0 with a tagHttpTransferParam*: prepares the next request from it. The record must
    // stay valid until Request returns. 0 on success, -1 for an unknown code or a null pointer.
    // From here until Request returns, the request counts as in progress for CancelRequest;
    // preparing again before Request replaces the record and keeps a cancel already made.
    // Code 0 with a null pointer withdraws a prepared request that will not be carried out:
    // the client is idle again and a cancel made for it is dropped (0; -1 when nothing was
    // prepared or a request is running).
    int SetTransferParam(int nCode, void* pParam);

    // Carries out the prepared request; blocks until it is over. 0 when an HTTP response
    // arrived (any status); non-zero on a transport failure: no connection, time-out,
    // cancel, a body over kMaxBodyBytes, two different Content-Length headers, an empty or
    // unterminated URL, no prepared request, a scheme other than http and https.
    int Request();

    // Hands the body of the last response over to pBuffer (pData, nSize); the client keeps
    // no copy. 0, or -1 when pBuffer is null. With no body, pData null and nSize 0.
    int GetResponedBody(tagMemoryBuffer* pBuffer);

    // Ends the request in progress (prepared by SetTransferParam, Request running or not yet
    // begun) early, within 20 ms; its Request returns non-zero. When no request is in
    // progress it does nothing, so it never spoils the next request. Any thread.
    void CancelRequest();

    // 1 when the last response had status 200 (the only answer the service gives), 0 otherwise
    // (also after a transport failure).
    int GetCompletionStatus() const;
    // The HTTP status of the last response, 0 when none arrived.
    long GetHttpStatus() const;

    // true: the following requests end as soon as their answer has begun (the status line and
    // headers of a final response have arrived); no body is read or kept, so a body of any size
    // is not refused. Request then gives 0 for any status, GetHttpStatus and
    // GetCompletionStatus tell it, and GetResponedBody hands out no body. false (the default):
    // whole answers, with the body cap.
    void SetHeadersOnly(bool bHeadersOnly);

    // Time-outs of the following requests, in milliseconds (for tests; defaults above). A value
    // of 0 or below keeps the default: a request never goes without a bound.
    void SetTimeouts(int nConnectTimeoutMs, int nRequestTimeoutMs);

    // Why the last request gave no usable answer, readable ("connection refused", "HTTP status
    // 503", "an empty body", ...); empty after a usable answer. Never holds the URL's query.
    // Worded from GetLastOutcome's record; "no request was prepared" after a Request with
    // nothing prepared (which writes no log line).
    const char* GetLastFailure() const;

    // What became of the last request (HttpOutcome.h); valid until the next Request.
    const tagHttpOutcome& GetLastOutcome() const;

    // Ends every request of every client in this process at once, and makes every later one
    // fail at once too: for a host program that is stopping (its first Ctrl-C), so requests on
    // threads it can't reach end with their failure instead of running to their time-outs.
    // Not undone. Any thread; not from a signal handler.
    static void CancelAllRequests();

    // Closes every connection that the cache keeps (none is in use by a request); later
    // requests open new ones. For a host whose network changed, and for tests that stop their
    // server. Any thread.
    static void CloseIdleConnections();

  private:
    struct tagImpl;
    std::unique_ptr<tagImpl> m_pImpl;
};
