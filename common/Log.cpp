#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <vanto/LumoFunction.h>

#include "SinkRegistry.h"
#include "System.h"
#include "Utf8.h"
#include "platform/UtfCodec.h"

namespace vanto::common {
namespace {

// A settings fault found while a line is written is itself logged from inside the write;
// the settings reload can't repeat for the same file, so a small bound is only a backstop.
constexpr int kMaxNesting = 4;
thread_local int t_nNesting = 0;
// Set while this thread runs a sink: what the sink logs goes to the file only.
thread_local bool t_bInSink = false;

using CLogSinks = CSinkRegistry<LumoFunction::LogSink>;

CLogSinks& Sinks() {
    static CLogSinks* pRegistry = new CLogSinks;  // outlives every static destructor
    return *pRegistry;
}

// A line's text as UTF-8 (U+FFFD for an unpaired surrogate), its control bytes escaped, in
// one pass: runs of printable ASCII, nearly all of any line, are appended whole, and only
// what is left is converted and looked at byte by byte.
void AppendEscaped(std::string& out, std::u16string_view strText) {
    const auto isPlainAscii = [](char16_t u) { return u >= 0x20 && u < 0x7F; };
    for (std::size_t i = 0; i < strText.size();) {
        const char16_t u = strText[i];
        if (isPlainAscii(u)) {
            std::size_t nEnd = i + 1;
            while (nEnd < strText.size() && isPlainAscii(strText[nEnd])) ++nEnd;
            platform::utf::AppendAsciiRun(out, strText, i, nEnd - i);
            i = nEnd;
        } else if (u == '\n') {
            out += "\\n";
            ++i;
        } else if (u == '\r') {
            out += "\\r";
            ++i;
        } else if (u == '\t') {
            out += "\\t";
            ++i;
        } else if (u < 0x80) {
            // The other controls and DEL; every byte of a longer sequence is 0x80 or more.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(u));
            out += buf;
            ++i;
        } else {
            const char32_t c = platform::utf::NextUtf16(strText, i);
            platform::utf::AppendUtf8(out, c == platform::utf::kInvalid ? U'\uFFFD' : c);
        }
    }
}

long ThreadId() { return sys::ThreadNumber(); }

// nValue (0 or more) in at least nWidth digits, zeros in front, as "%0*ld" writes it.
void AppendDigits(std::string& out, long nValue, int nWidth) {
    char szDigits[24];
    int n = 0;
    do {
        szDigits[n++] = static_cast<char>('0' + nValue % 10);
        nValue /= 10;
    } while (nValue > 0);
    for (int i = n; i < nWidth; ++i) out += '0';
    while (n > 0) out += szDigits[--n];
}

std::string FormatLine(std::u16string_view strText) {
    tm local{};
    long nMilliseconds = 0;
    sys::LocalNow(local, nMilliseconds);
    std::string strLine;
    strLine.reserve(64 + strText.size() + strText.size() / 2);
    const int nYear = local.tm_year + 1900;
    if (nYear >= 0 && nYear <= 9999) {
        // The prefix as the snprintf below writes it, without parsing its format every line.
        AppendDigits(strLine, nYear, 4);
        strLine += '-';
        AppendDigits(strLine, local.tm_mon + 1, 2);
        strLine += '-';
        AppendDigits(strLine, local.tm_mday, 2);
        strLine += ' ';
        AppendDigits(strLine, local.tm_hour, 2);
        strLine += ':';
        AppendDigits(strLine, local.tm_min, 2);
        strLine += ':';
        AppendDigits(strLine, local.tm_sec, 2);
        strLine += '.';
        AppendDigits(strLine, nMilliseconds, 3);
        strLine += " [";
        strLine += std::to_string(ThreadId());
        strLine += "] ";
    } else {
        char szPrefix[128];
        std::snprintf(szPrefix, sizeof szPrefix, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%ld] ",
                      nYear, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec, nMilliseconds, ThreadId());
        strLine = szPrefix;
    }
    AppendEscaped(strLine, strText);
    strLine += '\n';
    return strLine;
}

// The log file, kept open from line to line: opening, appending and closing it for every line
// cost more than the rest of a line together. It is opened anew when the setting names
// another file, and when the file has been moved away or removed (a rotation): a stat of the
// path that no longer finds the open file, which is far cheaper than an open. The path is
// looked at once every kFileRecheckInterval at most: the lines written within that interval
// of a rotation still go to the file moved away.
class CLogFile {
  public:
    void Write(const std::string& strPath, const std::string& strLine) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (strPath.empty()) {
            Close();
            return;
        }
        if (!m_file.IsOpen() || strPath != m_strPath || !StillThere(strPath)) Open(strPath);
        m_file.Append(strLine);
    }

  private:
    bool StillThere(const std::string& strPath) {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastLook < kFileRecheckInterval) return true;
        m_lastLook = now;
        return m_file.StillAt(strPath);
    }

    void Open(const std::string& strPath) {
        Close();
        if (!m_file.Open(strPath)) return;
        m_lastLook = std::chrono::steady_clock::now();
        m_strPath = strPath;
    }

    void Close() {
        m_file.Close();
        m_strPath.clear();
    }

    std::mutex m_mutex;
    sys::CAppendFile m_file;
    std::string m_strPath;
    std::chrono::steady_clock::time_point m_lastLook;  // of the last look at m_strPath
};

CLogFile& LogFile() {
    static CLogFile* pFile = new CLogFile;  // outlives every static destructor that logs
    return *pFile;
}

void WriteToFile(const std::string& strPath, const std::string& strLine) {
    LogFile().Write(strPath, strLine);
}

}  // namespace

bool RemoveLogSinkById(int nId) { return Sinks().Remove(nId); }

std::string ResolveLogPath(const tagSettingsSnapshot& settings) {
    std::string strPath;
    if (SettingText(settings, "LogFile", strPath, true)) return strPath;
    return sys::DefaultLogPath();
}

void EmitLogLine(std::u16string_view strText) noexcept {
    if (t_nNesting >= kMaxNesting) return;
    ++t_nNesting;
    try {
        const auto pSettings = CurrentSettings();
        WriteToFile(ResolveLogPath(*pSettings), FormatLine(strText));
        if (!t_bInSink && Sinks().Any()) {
            // What a sink logs goes to the file only; cleared on every way out.
            struct tagInSink {
                tagInSink() { t_bInSink = true; }
                ~tagInSink() { t_bInSink = false; }
            } inSink;
            Sinks().Deliver(strText);
        }
    } catch (...) {
        // Out of memory at worst; the line is lost, the caller goes on.
    }
    --t_nNesting;
}

}  // namespace vanto::common

namespace LumoFunction {

namespace detail {
void LogFormatMismatch(const char* pszWhy) {
    // Only reachable in constant evaluation, where it is the compile error; kept for the link.
    vanto::common::EmitLogLine(
        vanto::common::Utf16FromUtf8(std::string("log format: ") + (pszWhy ? pszWhy : "")));
}
}  // namespace detail

void WriteLog(const char16_t* pszText) {
    vanto::common::EmitLogLine(pszText ? std::u16string_view(pszText)
                                       : std::u16string_view(u"(null)"));
}

void WriteLogFormatArgs(IAPP_interface::IAppCore* /*pCore*/, const char16_t* pszFormat,
                        const tagLogArg* pArgs, std::size_t nArgs) {
    try {
        if (!pszFormat) pszFormat = u"(null)";
        if (!pArgs) nArgs = 0;
        const std::u16string_view format(pszFormat);
        // One buffer for the whole line: the URLs and answers it is given made it grow
        // several times when it was built unit by unit.
        std::size_t nSize = format.size();
        for (std::size_t k = 0; k < nArgs; ++k)
            nSize += pArgs[k].bIsText ? pArgs[k].strText.size() : 20;
        std::u16string strText;
        strText.reserve(nSize);
        std::size_t nArg = 0;
        for (std::size_t i = 0; i < format.size(); ++i) {
            const char16_t c = format[i];
            if (c != u'%' || i + 1 >= format.size()) {
                // The text up to the next conversion in one append.
                std::size_t nEnd = format.find(u'%', i + 1);
                if (nEnd == std::u16string_view::npos) nEnd = format.size();
                if (c == u'%') nEnd = i + 1;  // a lone '%' at the very end
                strText.append(format.substr(i, nEnd - i));
                i = nEnd - 1;
                continue;
            }
            const char16_t conv = format[++i];
            if (conv == u'%') {
                strText += u'%';
            } else if ((conv == u's' || conv == u'd') && nArg < nArgs) {
                // The value's own kind decides: the template checked the pairing at compile
                // time, and a direct caller's mismatch still prints what was given.
                const tagLogArg& arg = pArgs[nArg++];
                if (arg.bIsText) {
                    strText += arg.strText;
                } else {
                    const std::string strNumber = std::to_string(arg.nValue);
                    strText.append(strNumber.begin(), strNumber.end());
                }
            } else {
                strText += u'%';  // an unknown conversion or a missing value stays as written
                strText += conv;
            }
        }
        vanto::common::EmitLogLine(strText);
    } catch (...) {
        // Logging never fails its caller.
    }
}

int AddLogSink(LogSink sink) {
    try {
        if (!sink) return 0;
        return vanto::common::Sinks().Add(std::move(sink));
    } catch (...) {
        return 0;
    }
}

void RemoveLogSink(int nId) {
    try {
        vanto::common::RemoveLogSinkById(nId);
    } catch (...) {
    }
}

}  // namespace LumoFunction
