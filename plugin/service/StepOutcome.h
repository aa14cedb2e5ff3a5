// What became of one step of a log-in, as a value: the directory fetch of one server, an
// account request ("/acl", "/sub") or the probe of one XMPP candidate. What happened (eKind),
// where (strWhere: the server's base URL, the candidate as listed), why (the HTTP client's own
// record, when a request is behind the step; nSystemError for a TCP probe) and how long.
//
// The log line that tells how a step ended (a skipped entry, a probe's "Elaspe:" or "Error.")
// and every other reading of that end (vanto-host check's items, the host's last outcome, the
// lines vanto-host prints as a log-in goes, through the host's step sinks; the tests) are made
// from this record; nothing reads a log line back. So a program that tells
// outcomes apart reads eKind, never the wording.
//
// Plain values, copied freely; no secret is ever part of one (a URL's query is never kept).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "httpclient/HttpOutcome.h"

namespace vanto {

// Which step. The values are published (include/vanto/vanto_outcome.h): never renumbered.
enum class EStep : int32_t {
    kNone = 0,
    kDirectory = 1,  // one directory server's "/nas"
    kAccount = 2,    // "/acl"
    kBind = 3,       // "/sub" (a bind or an unbind)
    kTcpProbe = 4,   // one XMPP candidate's TCP connect
    kHttpProbe = 5,  // one XMPP candidate's request through the proxy
    kLookup = 6,     // the directory lookup as a whole (step sinks only)
    kChoice = 7,     // the XMPP server chosen (step sinks only)
};

// What happened. The values are published as well: new ones go at the end.
enum class EStepKind : int32_t {
    kNone = 0,            // nothing was recorded yet
    kAccepted = 1,        // the answer was taken, the probe reached its server
    kSkipped = 2,         // not asked: the entry is no host with an optional port
    kNotHttps = 3,        // not asked: TlsOnly is true and the entry is no https:// URL
    kNotSent = 4,         // the request was refused before it went out (its URL)
    kHttpFailed = 5,      // the HTTP request gave no answer, or no status 200 (see http)
    kEmptyAnswer = 6,     // status 200 without a body
    kNoServiceKey = 7,    // an answer came, but there is no ServiceKey to decipher it
    kNotCipherText = 8,   // an answer came that is no cipher text under this ServiceKey
    kNotJsonObject = 9,   // it deciphers, but not into a JSON object
    kRefused = 10,        // a JSON object the step refuses (nRetCode: the service's code)
    kCancelled = 11,      // the run's stop ended it
    kConnectFailed = 12,  // the TCP connect failed (nSystemError: the system's error number)
    kNotIpv4 = 13,        // the candidate's host is no dotted IPv4 address: never connected to
    kUnfinished = 14,     // the probe had no result when its run ended
    kOtherAccount = 15,   // an "/acl" document with RetCode 0 for another account (or none)
    kNotFound = 16,       // kLookup: no directory server gave a usable answer
};

struct tagStepOutcome {
    EStep eStep = EStep::kNone;
    EStepKind eKind = EStepKind::kNone;
    std::string strWhere;      // the server's base URL or the candidate, as the log line names it
    int32_t nElapsedMs = 0;    // the step's own time
    int32_t nRetCode = 0;      // kRefused: the service's code ("RetCode"; -1: missing)
    int32_t nSystemError = 0;  // kConnectFailed: errno / WSAGetLastError
    int32_t nAnswerBytes = 0;  // the answer's length as received (enciphered); 0: none came
    int32_t nUrlBytes = 0;     // the request URL's length; set only while a step sink is added
    bool bHttp = false;        // http holds the HTTP client's record of the request
    tagHttpOutcome http;

    bool Accepted() const { return eKind == EStepKind::kAccepted; }
};

// The step's kind from the HTTP client's record of its request, for a request that gave no
// usable answer: kCancelled for a cancel, kEmptyAnswer for an empty body, else kHttpFailed.
EStepKind KindOfFailedRequest(const tagHttpOutcome& http);

// Makes the record the host's last outcome record (VantoLoginLastOutcome, in the common
// library's C face).
void PublishToHost(const tagStepOutcome& outcome);

// A step's record to the host's step sinks (VantoAddLoginStepSink), as the step begins and
// as it ends, where its log line is written. With no sink added it costs one call and an
// atomic load: the host's record is not even built.
enum class EStepPhase : int32_t { kBegun = 1, kEnded = 2 };
void PublishStep(EStepPhase ePhase, const tagStepOutcome& outcome);
// True when a step sink is added: a record made only for the sinks is made only then.
bool StepSinkAdded();

// The module's last outcome of a step that did not succeed, kept here and published to the
// host (VantoLoginLastOutcome). Written by the login object's steps only; vanto-host check's
// own steps leave it alone. Any thread.
class CLastOutcome {
  public:
    void Set(const tagStepOutcome& outcome) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outcome = outcome;
        PublishToHost(outcome);  // under the lock: two Sets publish in the order they keep
    }
    tagStepOutcome Get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outcome;
    }
    void Clear() { Set(tagStepOutcome{}); }

  private:
    mutable std::mutex m_mutex;
    tagStepOutcome m_outcome;
};

CLastOutcome& LastOutcome();

}  // namespace vanto
