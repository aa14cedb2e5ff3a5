#include "ReferenceService.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <sstream>

#include <vanto/LumoFunction.h>

#include "ProbeListeners.h"
#include "ServiceHttpServer.h"

namespace vanto::service {
namespace {

// Sent by the "garbage" fault: outside the base64url alphabet, so it can never decipher.
constexpr const char* kGarbageBody = "not*cipher*text";
// A delay or a stall waits inside the handler, so each such request holds one worker until it
// ends.
constexpr int kWorkerThreads = 32;
// Bounds a write that waits for the peer (reads never wait: a request reaches a worker whole).
constexpr time_t kConnectionTimeoutSec = 2;
// A kept-alive connection: how long it may wait for its next request, and how many it carries.
constexpr std::chrono::milliseconds kKeepAlive{5000};
constexpr std::size_t kMaxRequestsPerConnection = 1000;
// Distinct paths that get a count of their own (anything may be asked for).
constexpr std::size_t kCountedPaths = 256;

// The target without the value of its "data" parameter.
std::string WithoutDataValue(const std::string& strTarget) {
    // For example "/sub?data=AbC&x=1" becomes "/sub?data=&x=1": the name stays, so the record
    // still shows that the parameter was sent.
    const std::size_t nQuery = strTarget.find('?');
    if (nQuery == std::string::npos) return strTarget;
    std::string strOut = strTarget.substr(0, nQuery + 1);
    std::size_t nStart = nQuery + 1;
    while (nStart <= strTarget.size()) {
        std::size_t nEnd = strTarget.find('&', nStart);
        if (nEnd == std::string::npos) nEnd = strTarget.size();
        const std::string strPair = strTarget.substr(nStart, nEnd - nStart);
        // rfind from position 0 is a test for a prefix, so a pair such as "mydata=1" is kept
        // whole.
        strOut += strPair.rfind("data=", 0) == 0 ? std::string("data=") : strPair;
        if (nEnd < strTarget.size()) strOut += '&';
        nStart = nEnd + 1;
    }
    return strOut;
}

std::string WriteCompact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Strings go out byte for byte, as clients handle 8-bit text, not \u escapes.
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Parses a whole text as one JSON value; false for anything else, including nesting that
// makes the reader throw.
bool ParseJson(const std::string& strText, Json::Value* pValue) {
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        // Without this, a valid value followed by further text would be accepted for its first
        // part.
        builder["failIfExtra"] = true;
        const std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
        std::string strErrors;
        return pReader->parse(strText.data(), strText.data() + strText.size(), pValue, &strErrors);
    } catch (const std::exception&) {
        return false;
    }
}

// Compares without stopping at the first difference, so the time taken says nothing about
// how much of a password was right.
bool SecretEquals(const std::string& strA, const std::string& strB) {
    // The length has to count by itself: the loop pads the shorter text with zeros, so "ab" and
    // "ab" plus a zero byte would show no difference in any byte.
    unsigned char nDiff = strA.size() == strB.size() ? 0 : 1;
    const std::size_t nLength = std::max(strA.size(), strB.size());
    for (std::size_t i = 0; i < nLength; ++i) {
        const unsigned char a = i < strA.size() ? static_cast<unsigned char>(strA[i]) : 0;
        const unsigned char b = i < strB.size() ? static_cast<unsigned char>(strB[i]) : 0;
        nDiff |= static_cast<unsigned char>(a ^ b);
    }
    return nDiff == 0;
}

// Paths arrive percent-decoded; control bytes must not break or forge log lines.
std::string Printable(const std::string& strText) {
    // At most 200 bytes are kept, which bounds the log line. "/a", a line feed and "b" come out as
    // "/a?b"; bytes from 0x80 up pass, so UTF-8 text survives.
    std::string strOut;
    for (char c : strText.substr(0, 200)) {
        const auto u = static_cast<unsigned char>(c);
        strOut += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return strOut;
}

Json::Value SubResult(const char* pszRet) {
    Json::Value answer(Json::objectValue);
    answer["ret"] = pszRet;
    return answer;
}

}  // namespace

// A bad config doesn't throw: the reason is kept and Start reports it. Faults and directory are
// copied out of the config because SetFault and SetDirectory may replace them while the service
// runs.
CReferenceService::CReferenceService(Json::Value config) : m_configSource(std::move(config)) {
    m_bParsed = ParseServiceConfig(m_configSource, &m_config, &m_strConfigError);
    if (m_bParsed) {
        m_mapFaults = m_config.mapFaults;
        m_directory = m_config.directory;
    }
}

CReferenceService::~CReferenceService() { Stop(); }

// Uses the parser that the constructor uses, so a config accepted here is one that Start won't
// reject as bad.
bool CReferenceService::ValidateConfig(const Json::Value& config, std::string* pError) {
    tagServiceConfig parsed;
    return ParseServiceConfig(config, &parsed, pError);
}

bool CReferenceService::Start(const std::string& strHost, int nPort, std::string* pError) {
    auto fail = [pError](std::string strWhy) {
        if (pError) *pError = std::move(strWhy);
        return false;
    };
    if (m_pServer) return fail("the service is running already");
    if (!m_bParsed) return fail("bad config: " + m_strConfigError);
    if (nPort < 0 || nPort > 65535)
        return fail("port " + std::to_string(nPort) + " is out of range");
    if (!m_bAllowRemote) {
        if (!IsLoopbackHost(strHost))
            return fail("\"" + strHost +
                        "\" is not a loopback address (remote access is not allowed)");
        for (const std::string& strAddress : m_config.arrXmppListen) {
            std::string strXmppHost;
            int nXmppPort = 0;
            if (ParseHostPort(strAddress, &strXmppHost, &nXmppPort, nullptr) &&
                !IsLoopbackHost(strXmppHost))
                return fail("xmpp_listen \"" + strAddress +
                            "\" is not a loopback address (remote access is not allowed)");
        }
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = false;
    }

    auto pServer =
        std::make_unique<CServiceHttpServer>(kWorkerThreads, kKeepAlive, kMaxRequestsPerConnection);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pServer->SetTlsContext(m_pTlsContext);
    }
    if (m_fnHandOverHook) pServer->SetHandOverHook(m_fnHandOverHook);
    pServer->set_read_timeout(kConnectionTimeoutSec, 0);
    pServer->set_write_timeout(kConnectionTimeoutSec, 0);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Handle(req, res);
    };
    pServer->Get(".*", handler);
    auto refuse = [this](const httplib::Request& req, httplib::Response& res) {
        ForgetRequestData(RecordRequest({req.path, {}, WithoutDataValue(req.target)}));
        res.status = 405;
        res.set_header("Allow", "GET");
    };
    pServer->Post(".*", refuse);
    pServer->Put(".*", refuse);
    pServer->Delete(".*", refuse);
    pServer->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.body.clear();
        });
    if (m_fnLog) {
        pServer->SetConnectionLog(
            [fnLog = m_fnLog](const std::string& strLine) { fnLog(strLine); });
        pServer->set_logger(
            [fnLog = m_fnLog](const httplib::Request& req, const httplib::Response& res) {
                try {
                    fnLog(Printable(req.method) + " " + Printable(req.path) + " " +
                          std::to_string(res.status));
                } catch (...) {
                    // A log sink's failure must not take the request down.
                }
            });
    }

    // The probe listeners first: they close themselves on every way out, the bound HTTP
    // socket only once its server has run.
    auto pProbes = std::make_unique<CProbeListeners>();
    std::string strProbeError;
    if (!pProbes->Open(m_config.arrXmppListen, &strProbeError))
        return fail("xmpp_listen " + strProbeError);

    // cpp-httplib's default also sets SO_REUSEPORT, with which a second instance on the same
    // port starts too and the kernel splits the requests between the two. SO_REUSEADDR alone
    // still allows a restart while old connections linger, but no second listener.
    pServer->set_socket_options([](int sock) {
        int nYes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof nYes);
    });
    int nBound = nPort;
    if (nPort == 0) {
        nBound = pServer->bind_to_any_port(strHost);
        if (nBound <= 0) return fail("cannot listen on " + strHost + " (any port)");
    } else if (!pServer->bind_to_port(strHost, nPort)) {
        return fail("cannot listen on " + strHost + ":" + std::to_string(nPort) +
                    " (the port is in use, or the address is not this machine's)");
    }

    if (!pServer->OpenParking(pError)) {
        pServer->BeginStop();
        pServer->Join();
        return false;
    }
    auto pEnded = std::make_shared<std::atomic<bool>>(false);
    try {
        m_thread = std::thread([pRaw = pServer.get(), pEnded] {
            try {
                pRaw->listen_after_bind();
            } catch (...) {
                // Nothing leaves the thread; Start or Stop sees it has ended.
            }
            pEnded->store(true);
        });
    } catch (const std::exception& e) {
        pServer->BeginStop();
        pServer->Join();
        return fail(std::string("cannot start the server thread: ") + e.what());
    }
    // httplib's stop() only acts once the server runs, so Start returns only after that (the
    // first thing listen_after_bind does) or after the thread has ended: Stop then always works.
    while (!pServer->is_running() && !pEnded->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!pServer->is_running()) {
        m_thread.join();
        pServer->BeginStop();
        pServer->Join();
        return fail("the HTTP server did not start on " + strHost);
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    m_pServer = std::move(pServer);
    m_pProbes = std::move(pProbes);
    m_strHost = strHost;
    m_nPort = nBound;
    m_arrXmppPorts = m_pProbes->Ports();
    return true;
}

void CReferenceService::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_cvChange.notify_all();
    // The waits for requests end first, so the workers that httplib's stop joins are free; the
    // poll thread ends before httplib shuts its worker queue down, so it never hands a
    // connection to a queue that has gone.
    if (m_pServer) {
        m_pServer->BeginStop();
        m_pServer->Join();
        m_pServer->stop();
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_pProbes) m_pProbes->Close();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pServer) m_nConnectionsBefore += m_pServer->AcceptedConnections();
    m_pServer.reset();
    m_pProbes.reset();
    m_nPort = 0;
    m_arrXmppPorts.clear();
}

int CReferenceService::Port() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nPort;
}

std::string CReferenceService::BaseUrl() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string strHost = m_strHost;
    if (strHost.empty() || strHost == "0.0.0.0") strHost = "127.0.0.1";
    if (strHost == "::") strHost = "::1";
    if (strHost.find(':') != std::string::npos) strHost = "[" + strHost + "]";
    return (m_pTlsContext ? "https://" : "http://") + strHost + ":" + std::to_string(m_nPort);
}

std::vector<int> CReferenceService::XmppPorts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrXmppPorts;
}

bool CReferenceService::SetFault(const std::string& strPath, const Json::Value& fault,
                                 std::string* pError) {
    if (!IsServicePath(strPath)) {
        if (pError) *pError = "unknown path \"" + strPath + "\" (use /nas, /acl or /sub)";
        return false;
    }
    // Parsed before the lock is taken and before anything is stored, so a bad fault leaves the
    // path's present one in force. A request that has already copied its fault keeps that copy.
    tagFault parsed;
    if (!ParseFault(fault, &parsed, pError)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapFaults[strPath] = std::move(parsed);
    return true;
}

void CReferenceService::SetDirectory(const Json::Value& directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_directory = directory;
}

std::vector<CReferenceService::tagRequestRecord> CReferenceService::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<tagRequestRecord> arrRecords;
    arrRecords.reserve(m_dequeRequests.size());
    for (const auto& [nNumber, record] : m_dequeRequests) arrRecords.push_back(record);
    return arrRecords;
}

// The caller holds m_mutex. A path with its own counter is counted in full since the last
// ClearRequests, even after its records have left the ring.
std::size_t CReferenceService::CountLocked(const std::string& strPath) const {
    const auto it = m_mapCounts.find(strPath);
    if (it != m_mapCounts.end()) return it->second;
    // While there is room for more counters, a path without one hasn't been requested since the
    // last clear. Once all 256 are taken, such a path is counted from the kept records instead,
    // and that number can fall as old records drop out.
    if (m_mapCounts.size() < kCountedPaths) return 0;
    return static_cast<std::size_t>(
        std::count_if(m_dequeRequests.begin(), m_dequeRequests.end(),
                      [&](const auto& entry) { return entry.second.strPath == strPath; }));
}

std::size_t CReferenceService::RequestCount(const std::string& strPath) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(strPath);
}

// The running request number is not reset. A request still being answered can thus find that its
// record is gone, and doesn't strip a newer one that took its number.
void CReferenceService::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dequeRequests.clear();
    m_mapCounts.clear();
}

bool CReferenceService::WaitForRequests(const std::string& strPath, std::size_t nCount,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The count runs from the last ClearRequests, so requests made before the wait count too, and
    // an nCount of 0 is met at once. false means that the time ran out.
    return m_cvChange.wait_for(lock, timeout, [&] { return CountLocked(strPath) >= nCount; });
}

// The setting is read when a request has been answered: turning it on doesn't bring back data
// already dropped, and turning it off doesn't strip records that were kept.
void CReferenceService::SetKeepRequestData(bool bKeep) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bKeepRequestData = bKeep;
}

std::uint64_t CReferenceService::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nConnectionsBefore + (m_pServer ? m_pServer->AcceptedConnections() : 0);
}

std::uint64_t CReferenceService::RecordRequest(tagRequestRecord record) {
    std::uint64_t nNumber = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Numbers start at 1, which leaves 0 to mean "not recorded" in Handle.
        nNumber = ++m_nRequestNumber;
        const auto it = m_mapCounts.find(record.strPath);
        if (it != m_mapCounts.end())
            ++it->second;
        else if (m_mapCounts.size() < kCountedPaths)
            m_mapCounts.emplace(record.strPath, 1);
        // A full ring gives up its oldest record, but that path's counter stays as it is.
        if (m_dequeRequests.size() >= kKeptRequests) m_dequeRequests.pop_front();
        m_dequeRequests.emplace_back(nNumber, std::move(record));
    }
    m_cvChange.notify_all();
    return nNumber;
}

void CReferenceService::ForgetRequestData(std::uint64_t nNumber) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bKeepRequestData || m_dequeRequests.empty()) return;
    // Numbers rise along the ring, so the record is at a known place if it is still kept.
    const std::uint64_t nFirst = m_dequeRequests.front().first;
    // With 100 records from number 41 on, number 45 is at index 4, while 141 gives 100 and is
    // outside. The smaller-than test must come first, since the unsigned subtraction would wrap
    // for a record that has left the ring.
    if (nNumber < nFirst || nNumber - nFirst >= m_dequeRequests.size()) return;
    tagRequestRecord& record = m_dequeRequests[static_cast<std::size_t>(nNumber - nFirst)].second;
    if (record.query.erase("data") > 0) record.strTarget = WithoutDataValue(record.strTarget);
}

// Gives the key of the company that the account is bound to, or an empty text when it has no
// binding.
std::string CReferenceService::BoundCompany(const std::string& strUid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_mapBindings.find(strUid);
    return it == m_mapBindings.end() ? std::string() : it->second;
}

// Start copies the function into the server, so a change made during a run takes effect with the
// next Start. It is stored without the lock and must not be set while Start runs.
void CReferenceService::SetRequestLog(std::function<void(const std::string&)> fnLog) {
    m_fnLog = std::move(fnLog);
}

void CReferenceService::SetAllowRemote(bool bAllow) { m_bAllowRemote = bAllow; }

void CReferenceService::SetHandOverHook(std::function<void()> fnHook) {
    m_fnHandOverHook = std::move(fnHook);
}

bool CReferenceService::SetTls(const std::string& strCertFile, const std::string& strKeyFile,
                               std::string* pError) {
    TlsContextPtr pContext = LoadTlsContext(strCertFile, strKeyFile, pError);
    if (!pContext) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strCertFile = strCertFile;
    m_strKeyFile = strKeyFile;
    m_pTlsContext = std::move(pContext);
    return true;
}

bool CReferenceService::ReloadTls(std::string* pError) {
    std::string strCertFile, strKeyFile;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        strCertFile = m_strCertFile;
        strKeyFile = m_strKeyFile;
    }
    if (strCertFile.empty()) {
        if (pError) *pError = "the service serves plain HTTP";
        return false;
    }
    TlsContextPtr pContext = LoadTlsContext(strCertFile, strKeyFile, pError);
    if (!pContext) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pTlsContext = pContext;
    if (m_pServer) m_pServer->SetTlsContext(std::move(pContext));
    return true;
}

// true when the whole time has passed, false when Stop ended the wait. A negative time waits for
// Stop alone, so it can only give false.
bool CReferenceService::WaitUnlessStopping(int nMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (nMs < 0) {
        m_cvChange.wait(lock, [this] { return m_bStopping; });
        return false;
    }
    // Recorded requests notify the same condition variable; the predicate sends the wait back to
    // sleep then, with the original deadline.
    return !m_cvChange.wait_for(lock, std::chrono::milliseconds(nMs),
                                [this] { return m_bStopping; });
}

void CReferenceService::Handle(const httplib::Request& req, httplib::Response& res) {
    std::uint64_t nNumber = 0;
    try {
        // The request is recorded before it is answered, so WaitForRequests sees it even while its
        // answer is delayed or stalled.
        tagRequestRecord record{req.path, {}, req.target};
        for (const auto& [strName, strValue] : req.params) record.query.emplace(strName, strValue);
        nNumber = RecordRequest(std::move(record));
        Respond(req, res);
    } catch (...) {
        res.status = 500;
        res.body.clear();
    }
    // Answered (httplib writes what res holds once this returns): the record lets go of the
    // request's data.
    if (nNumber != 0) ForgetRequestData(nNumber);
}

void CReferenceService::Respond(const httplib::Request& req, httplib::Response& res) {
    // The fault is copied so that the lock is free during a delay or a stall, which would
    // otherwise block every other request and Stop itself.
    tagFault fault;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_mapFaults.find(req.path);
        if (it != m_mapFaults.end()) fault = it->second;
    }

    // Tested before the fault is applied, so a fault held for some other path changes nothing: the
    // answer is a plain 404.
    if (!IsServicePath(req.path)) {
        res.status = 404;
        return;
    }
    // A delayed or stalled request that Stop releases gets no answer, only a 503.
    if ((fault.nDelayMs > 0 && !WaitUnlessStopping(fault.nDelayMs)) ||
        (fault.eMode == tagFault::EMode::Stall && !WaitUnlessStopping(-1))) {
        // No answer has been worked out yet, so a /sub request that ends here leaves the bindings
        // untouched.
        res.status = 503;
        return;
    }

    // The real answer is built even if a fault then replaces it, so a /sub "bind" answered with
    // garbage or an empty body may still have changed the binding. A raw body goes before the
    // empty and garbage modes, and a nonzero fault status replaces the answer's own.
    tagAnswer answer = req.path == "/nas"   ? AnswerNas()
                       : req.path == "/acl" ? AnswerAcl(req)
                                            : AnswerSub(req);
    if (fault.bRaw)
        answer.strBody = fault.strRaw;
    else if (fault.eMode == tagFault::EMode::Empty)
        answer.strBody.clear();
    else if (fault.eMode == tagFault::EMode::Garbage)
        answer.strBody = kGarbageBody;
    res.status = fault.nStatus != 0 ? fault.nStatus : answer.nStatus;

    if (fault.eMode == tagFault::EMode::Close) {
        // Promise the whole body, send half of it, then give up: httplib drops the
        // connection, and the client meets a body cut short.
        auto pBody = std::make_shared<std::string>(std::move(answer.strBody));
        // At least one byte is promised, so that even an empty body arrives short. Of 101 bytes,
        // 50 are sent and 51 stay owed.
        const std::size_t nPromised = std::max<std::size_t>(pBody->size(), 1);
        // httplib calls the provider after Respond has returned, so the lambda shares ownership of
        // the body. Its false return is what makes httplib give up the connection.
        res.set_content_provider(nPromised, "text/plain",
                                 [pBody](size_t nOffset, size_t, httplib::DataSink& sink) {
                                     const std::size_t nHalf = pBody->size() / 2;
                                     if (nOffset < nHalf)
                                         sink.write(pBody->data() + nOffset, nHalf - nOffset);
                                     return false;
                                 });
        return;
    }
    res.set_content(answer.strBody, "text/plain");
}

std::string CReferenceService::Encipher(const Json::Value& value) const {
    const std::string strPlain = WriteCompact(value);
    std::string strCipher;
    const int nOk = LumoFunction::BlowFishEncode(
        strCipher, reinterpret_cast<const unsigned char*>(strPlain.data()),
        static_cast<int>(strPlain.size()),
        reinterpret_cast<const unsigned char*>(m_config.strServiceKey.data()),
        static_cast<int>(m_config.strServiceKey.size()));
    // An empty text stands for failure; the callers turn it into status 500.
    return nOk ? strCipher : std::string();
}

CReferenceService::tagAnswer CReferenceService::AnswerNas() {
    Json::Value directory;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied, so that writing and enciphering a large directory doesn't hold up the other
        // workers.
        directory = m_directory;
    }
    tagAnswer answer;
    answer.strBody = Encipher(directory);
    if (answer.strBody.empty()) answer.nStatus = 500;
    return answer;
}

// A refusal is told by RetCode inside the enciphered document, not by the HTTP status. A known
// account is answered with its own role, level and acl, or with those of the company it is bound
// to.
CReferenceService::tagAnswer CReferenceService::AnswerAcl(const httplib::Request& req) {
    Json::Value doc(Json::objectValue);
    // Tells a missing uid from an empty one, which goes on to the account search like any other
    // text.
    if (!req.has_param("uid")) {
        doc["RetCode"] = kAclMissingUid;
    } else {
        const std::string strUid = req.get_param_value("uid");
        const auto itAccount =
            std::find_if(m_config.arrAccounts.begin(), m_config.arrAccounts.end(),
                         [&](const tagAccount& a) { return a.strUid == strUid; });
        if (itAccount == m_config.arrAccounts.end()) {
            doc["RetCode"] = kAclUnknownUid;
        } else {
            std::string strBound;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto it = m_mapBindings.find(strUid);
                if (it != m_mapBindings.end()) strBound = it->second;
            }
            const auto itCompany =
                std::find_if(m_config.arrCompanies.begin(), m_config.arrCompanies.end(),
                             [&](const tagCompany& c) { return c.strKey == strBound; });
            // The test for an empty key keeps an unbound account from matching a company whose key
            // is empty. All three values below follow this one flag, so they come from one source
            // and are not mixed.
            const bool bCompany = !strBound.empty() && itCompany != m_config.arrCompanies.end();
            doc["RetCode"] = kAclOk;
            doc["uid"] = strUid;
            doc["role"] = bCompany ? itCompany->nRole : itAccount->nRole;
            doc["level"] = bCompany ? itCompany->nLevel : itAccount->nLevel;
            doc["acl"] = bCompany ? itCompany->acl : itAccount->acl;
        }
    }
    tagAnswer answer;
    answer.strBody = Encipher(doc);
    if (answer.strBody.empty()) answer.nStatus = 500;
    return answer;
}

// Checks in a fixed order, and the first failure decides the code: the request's form, the account
// and password, the company key, and last the binding. The bindings change only when all of them
// pass.
CReferenceService::tagAnswer CReferenceService::AnswerSub(const httplib::Request& req) {
    auto answerWith = [this](const Json::Value& doc) {
        tagAnswer answer;
        answer.strBody = Encipher(doc);
        if (answer.strBody.empty()) answer.nStatus = 500;
        return answer;
    };

    // A missing parameter reads as an empty text, which leaves strPlain empty and ends as a
    // malformed request.
    const std::string strData = req.get_param_value("data");
    std::string strPlain;
    if (!strData.empty())
        LumoFunction::BlowFishDecode(
            strPlain, strData.data(), static_cast<int>(strData.size()),
            reinterpret_cast<const unsigned char*>(m_config.strServiceKey.data()),
            static_cast<int>(m_config.strServiceKey.size()));
    Json::Value request;
    if (strPlain.empty() || !ParseJson(strPlain, &request) || !request.isObject())
        return answerWith(SubResult(kSubMalformed));
    // A missing member reads as null, which is not a string, so it is refused like one of a wrong
    // type. The isObject test has to come first, because a lookup by name is an error on an array
    // or a number.
    for (const char* pszMember : {"uid", "p", "k", "a"})
        if (!request[pszMember].isString()) return answerWith(SubResult(kSubMalformed));
    const std::string strAction = request["a"].asString();
    if (strAction != "bind" && strAction != "unbind") return answerWith(SubResult(kSubMalformed));

    // An unknown uid and a wrong password get the same code, so the answer doesn't tell which of
    // the two it was.
    const std::string strUid = request["uid"].asString();
    const auto itAccount = std::find_if(m_config.arrAccounts.begin(), m_config.arrAccounts.end(),
                                        [&](const tagAccount& a) { return a.strUid == strUid; });
    if (itAccount == m_config.arrAccounts.end() ||
        !SecretEquals(itAccount->strPassword, request["p"].asString()))
        return answerWith(SubResult(kSubBadAccount));
    const std::string strKey = request["k"].asString();
    const auto itCompany = std::find_if(m_config.arrCompanies.begin(), m_config.arrCompanies.end(),
                                        [&](const tagCompany& c) { return c.strKey == strKey; });
    if (itCompany == m_config.arrCompanies.end()) return answerWith(SubResult(kSubBadCompany));

    bool bConflict = false;
    {
        // The test and the change are one step, so two racing binds can't both win.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto itBound = m_mapBindings.find(strUid);
        if (strAction == "bind") {
            // With a binding to "K1", another bind to "K1" succeeds and changes nothing, while a
            // bind to "K2" is a conflict until "K1" is unbound.
            bConflict = itBound != m_mapBindings.end() && itBound->second != strKey;
            if (!bConflict) m_mapBindings[strUid] = strKey;
        } else {
            // Unbinding must name the company now bound, so a repeated unbind is a conflict. The
            // test for end comes first because it guards the access to the entry, and it also
            // makes the erase below valid.
            bConflict = itBound == m_mapBindings.end() || itBound->second != strKey;
            if (!bConflict) m_mapBindings.erase(itBound);
        }
    }
    // Answered outside the locked block, so that enciphering doesn't hold the lock.
    if (bConflict) return answerWith(SubResult(kSubConflict));
    // A successful unbind carries the company's "Crop" data as well, just like a bind.
    Json::Value doc = SubResult(kSubOk);
    doc["Crop"]["sn"] = itCompany->strSn;
    doc["Crop"]["name"] = itCompany->strName;
    return answerWith(doc);
}

}  // namespace vanto::service
