// The Windows form: standard input read as bytes (UTF-8 expected, as on Linux), the
// environment variable read wide, and the prompt on the console (CONIN$/CONOUT$) with echo
// switched off and put back however the read ends.
#include <windows.h>

#include <string>

#include "Password.h"
#include "platform/TextConv.h"

namespace vanto::hostapp {
namespace {

bool Fail(std::string* pError, const std::string& strWhy) {
    if (pError) *pError = strWhy;
    return false;
}

// One line of bytes, without its line end ("\r\n" or "\n"). false when the input ended
// before a line end and gave nothing.
bool ReadLine(HANDLE hInput, vanto::platform::CSecret* pLine) {
    vanto::platform::CSecret strLine;
    // Reading one byte at a time leaves everything after the line end unread in the input.
    for (;;) {
        char ch = 0;
        DWORD dwRead = 0;
        // A read error and the end of input are treated alike: "abc" without a line end is
        // accepted as a line, while nothing at all gives false.
        if (!::ReadFile(hInput, &ch, 1, &dwRead, nullptr) || dwRead == 0) {
            if (strLine.Empty()) return false;
            break;
        }
        // An empty line leaves the loop with an empty secret and still returns true; ReadPassword
        // then rejects it as an empty password.
        if (ch == '\n') break;
        strLine += ch;
        ch = 0;
    }
    // Drops one '\r' at most, so "abc\r\n" gives "abc" but "abc\r\r\n" keeps one '\r'.
    if (!strLine.Empty() && strLine.View().back() == '\r') strLine.PopBack();
    *pLine = std::move(strLine);
    return true;
}

// Echo off for the life of the object.
class CNoEcho {
  public:
    explicit CNoEcho(HANDLE hConsole) : m_hConsole(hConsole) {
        // When the mode cannot be read, m_bSaved stays false and the destructor leaves the console
        // alone instead of setting it to the initial 0.
        m_bSaved = ::GetConsoleMode(hConsole, &m_dwMode) != 0;
        // Clears the echo bit only; line input and the other modes stay as they were.
        if (m_bSaved) ::SetConsoleMode(hConsole, m_dwMode & ~DWORD(ENABLE_ECHO_INPUT));
    }
    ~CNoEcho() {
        if (m_bSaved) ::SetConsoleMode(m_hConsole, m_dwMode);
    }
    CNoEcho(const CNoEcho&) = delete;
    CNoEcho& operator=(const CNoEcho&) = delete;

  private:
    HANDLE m_hConsole;
    DWORD m_dwMode = 0;
    bool m_bSaved = false;
};

}  // namespace

// The first source that applies decides: a failure there is returned, without trying the next one.
// The password is gathered in a local secret and moved out at the very end, so *pPassword is
// untouched on failure.
bool ReadPassword(bool bFromStdin, const std::string& strPrompt,
                  vanto::platform::CSecret* pPassword, std::string* pError) {
    using vanto::platform::CSecret16;
    vanto::platform::CSecret strPassword;
    if (bFromStdin) {
        if (!ReadLine(::GetStdHandle(STD_INPUT_HANDLE), &strPassword))
            return Fail(pError, "--password-stdin: standard input ended before a password line");
    } else if (const DWORD nUnits = ::GetEnvironmentVariableW(L"VANTO_PASSWORD", nullptr, 0);
               nUnits > 0) {
        // The variable's own buffer, wiped on every way out.
        std::u16string strWide(nUnits, u'\0');
        const vanto::platform::CWipeOnExit wipe(strWide.data(), strWide.size() * sizeof(char16_t));
        // The sizing call counts the terminating null and this one does not: "abc" gives nUnits 4,
        // then n 3. If the variable grew in between, n is the larger size needed, not a length;
        // the n < nUnits test then takes an empty view, which ends as an empty password.
        const DWORD n = ::GetEnvironmentVariableW(L"VANTO_PASSWORD",
                                                  reinterpret_cast<LPWSTR>(strWide.data()), nUnits);
        strPassword = vanto::platform::Utf8SecretFromUtf16(
            std::u16string_view(strWide.data(), n < nUnits ? n : 0));
    } else {
        // Opening the console by name lets the prompt work even when the standard handles are
        // redirected.
        const HANDLE hIn = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        const HANDLE hOut = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        DWORD dwMode = 0;
        // GetConsoleMode serves as the test that hIn is a console; CNoEcho reads the mode again
        // for itself.
        if (hIn == INVALID_HANDLE_VALUE || !::GetConsoleMode(hIn, &dwMode)) {
            if (hIn != INVALID_HANDLE_VALUE) ::CloseHandle(hIn);
            if (hOut != INVALID_HANDLE_VALUE) ::CloseHandle(hOut);
            return Fail(pError,
                        "no password: there is no console to ask on; use "
                        "--password-stdin or set VANTO_PASSWORD");
        }
        // The output handle is optional: without it the password is still read, just with no
        // prompt shown.
        if (hOut != INVALID_HANDLE_VALUE) {
            const std::u16string strWidePrompt = vanto::platform::Utf16FromUtf8(strPrompt);
            DWORD dwWritten = 0;
            ::WriteConsoleW(hOut, strWidePrompt.data(), static_cast<DWORD>(strWidePrompt.size()),
                            &dwWritten, nullptr);
        }
        CSecret16 strWide;
        bool bRead = false;
        {
            // The inner block ends this object's life before hIn is closed, because its destructor
            // needs the handle to restore the mode.
            CNoEcho noEcho(hIn);
            char16_t szBuffer[256];
            const vanto::platform::CWipeOnExit wipeBuffer(szBuffer);
            for (;;) {
                DWORD dwRead = 0;
                // One call returns at most 256 units, so a longer line comes in pieces: 300
                // characters and "\r\n" arrive as 256 and then 46. The loop ends at the piece
                // holding '\n'; a failure or an empty read before that leaves bRead false, and
                // what was typed is discarded.
                if (!::ReadConsoleW(hIn, szBuffer, 256, &dwRead, nullptr) || dwRead == 0) break;
                strWide.Append({szBuffer, dwRead});
                if (strWide.View().find(u'\n') != std::u16string_view::npos) {
                    bRead = true;
                    break;
                }
            }
        }
        // With echo off the Enter key did not move the cursor down, so the line is ended here,
        // also after a failed read.
        if (hOut != INVALID_HANDLE_VALUE) {
            DWORD dwWritten = 0;
            ::WriteConsoleW(hOut, L"\r\n", 2, &dwWritten, nullptr);
            ::CloseHandle(hOut);
        }
        ::CloseHandle(hIn);
        if (!bRead) return Fail(pError, "no password: the console input ended");
        // bRead guarantees a '\n' in the text, so the search below finds a cut point: "abc\r\n" is
        // cut at index 3.
        const std::u16string_view line = strWide.View();
        strPassword =
            vanto::platform::Utf8SecretFromUtf16(line.substr(0, line.find_first_of(u"\r\n")));
    }
    // Shared by all three sources, which can each get this far with nothing in the secret.
    if (strPassword.Empty()) return Fail(pError, "the password is empty");
    *pPassword = std::move(strPassword);
    return true;
}

}  // namespace vanto::hostapp
