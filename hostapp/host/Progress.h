// vanto-host's output: one line per thing that happened, with the seconds since the program
// started; readable text, or with --json one JSON object per line.
//
// It is the one place where output is formed, so it is also the one place that keeps secrets
// out: no line ever holds the password, the proxy password, the service key or the request
// data of a bind. Network module calls come in already without the passwords (NetworkTap.h);
// log lines are shown only when they are of a known, harmless kind and hold no "data=".
//
// Streams: readable lines of the story (what happened) go to the output stream, diagnostics
// (warnings, errors, the reasons of failed requests) to the error stream, each line escaped for
// the terminal (TerminalText.h). With --json every record goes to the output stream, so that a
// reader has them all, in order, in one stream.
//
// Threads: every member may be called from any thread; lines are written whole, one at a time,
// and flushed at once.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <vanto/RecordingNetwork.h>
#include <vanto/vanto_outcome.h>

namespace vanto::hostapp {

// The meaning of a log-in error code (event 108 with 101 to 150, 109 above 150); "" when the
// code is not one of the plug-in's.
const char* ErrorMeaning(int nCode);
// The meaning of a bind or unbind result.
const char* BindResultMeaning(int nResult);

class CProgress {
  public:
    using Clock = std::chrono::steady_clock;

    // pErr: where readable diagnostics go; null for pOut.
    CProgress(bool bJson, std::FILE* pOut, std::FILE* pErr = nullptr,
              Clock::time_point start = Clock::now());

    // An event the plug-in posted (108, 109).
    void Event(int nEvent, int nParam, const std::optional<std::u16string>& strText);
    // A call on the network module; call.strPassword is never looked at.
    void Net(const host::tagNetCall& call);
    // A property document handed to the host.
    void Prop(const std::u16string& strUser, const std::u16string& strDocument);
    // The log-in's state as the network module reported it: "online", "failed", "offline".
    void State(const std::string& strState, const std::string& strWhy);
    // The result of an operation ("bind", "unbind", "props").
    void Result(const std::string& strOperation, int nResult);
    // A log line written through the common library: the HTTP client's failures, and with
    // --json the plug-in's lines of a known, harmless kind as they stand.
    void Log(std::u16string_view strLine);
    // A step of the log-in as it begins or ends (VantoAddLoginStepSink: nPhase
    // VANTO_STEP_BEGUN or VANTO_STEP_ENDED): the story's lines of the plug-in's steps are made
    // from these records alone, so the log's wording can't change them.
    void Step(int nPhase, const VantoLoginOutcome& outcome);
    // A line of the network module's own progress.
    void Network(const std::string& strLine);
    // A line of vanto-host's own ("note") or a failure ("error", with its code when it has one).
    void Note(const std::string& strText);
    // Something the user should fix, though the run goes on ("warning").
    void Warning(const std::string& strText);
    // A failure; nCode: its error code, when it has one; strReason and strUrl: the failed request
    // behind it, when there is one (the JSON record's "reason" and "url").
    void Error(const std::string& strText, std::optional<int> nCode = std::nullopt,
               const std::string& strReason = std::string(),
               const std::string& strUrl = std::string());
    void Exit(int nCode);
    // A record of a kind of its own: readable text, and the JSON members after "kind" (a leading
    // "," included, or empty). bDiagnostic: the readable line goes to the error stream.
    void Record(const std::string& strKind, const std::string& strReadable,
                const std::string& strJsonMembers, bool bDiagnostic = false);

    double Seconds() const;

    // The service request asked last and not yet answered or failed ("" when none): what a
    // stop that waits is waiting for.
    std::string Outstanding();
    // True once a directory server answered (whether or not its answer was accepted).
    bool DirectoryAnswered();
    // The last service request that gave no usable answer: its URL (without the query) and
    // reason; both empty when none did.
    std::pair<std::string, std::string> LastFailure();

  private:
    // Writes one line: readable text (escaped; to the error stream when bDiagnostic), or the
    // JSON members after "t" (a leading "," included).
    void Write(const std::string& strReadable, const std::string& strJsonMembers,
               bool bDiagnostic = false);

    const bool m_bJson;
    std::FILE* const m_pOut;
    std::FILE* const m_pErr;
    const Clock::time_point m_start;
    std::mutex m_mutex;  // one line at a time
    std::mutex m_stateMutex;
    std::string m_strOutstanding;  // the service request last logged and not yet answered
    bool m_bDirectoryAnswered = false;
    std::string m_strCacheSource;  // the cache file whose servers are being asked
    std::string m_strFailedUrl;    // the last request without a usable answer, and why
    std::string m_strFailedReason;
};

// JSON text of a string (quoted, escaped). Bytes that are not UTF-8 become U+FFFD, so the line
// stays one that every JSON parser reads.
std::string JsonString(std::string_view strText);

// Why the plug-in can't use a service answer as it was received (still enciphered), judged
// with the settings' ServiceKey the way the plug-in judges it; "" when it is a JSON object.
// Never quotes the answer or the key.
std::string RefusedAnswerReason(std::string_view strCipherText);
// A log line of the host's HTTP client, "HttpClient: URL: REASON", taken apart. false for
// any other line.
bool SplitFailureLine(std::string_view strLine, std::string* pUrl, std::string* pReason);

// The deciphered answer as a JSON object, when it is one.
bool DecipherAnswer(std::string_view strCipherText, Json::Value* pValue);

}  // namespace vanto::hostapp
