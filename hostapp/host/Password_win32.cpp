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
bool ReadLine(HANDLE hInput, std::string* pLine) {
    std::string strLine;
    // Reading byte by byte takes nothing past the line end, so whatever follows the password line
    // stays in the input for a later reader.
    for (;;) {
        char ch = 0;
        DWORD dwRead = 0;
        if (!::ReadFile(hInput, &ch, 1, &dwRead, nullptr) || dwRead == 0) {
            // Input "abc" with no line end still yields "abc", while a bare "\n" returns true with
            // an empty line, which ReadPassword refuses later.
            if (strLine.empty()) return false;
            break;
        }
        if (ch == '\n') break;
        strLine += ch;
    }
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    *pLine = std::move(strLine);
    return true;
}

// Echo off for the life of the object.
class CNoEcho {
  public:
    explicit CNoEcho(HANDLE hConsole) : m_hConsole(hConsole) {
        // If the mode can't be read, m_bSaved stays false and the destructor leaves the console
        // alone instead of setting it to mode 0.
        m_bSaved = ::GetConsoleMode(hConsole, &m_dwMode) != 0;
        if (m_bSaved) ::SetConsoleMode(hConsole, m_dwMode & ~DWORD(ENABLE_ECHO_INPUT));
    }
    ~CNoEcho() {
        if (m_bSaved) ::SetConsoleMode(m_hConsole, m_dwMode);
    }
    // A copy would put the saved mode back a second time, when its own life ends.
    CNoEcho(const CNoEcho&) = delete;
    CNoEcho& operator=(const CNoEcho&) = delete;

  private:
    HANDLE m_hConsole;
    DWORD m_dwMode = 0;
    bool m_bSaved = false;
};

void Wipe(std::u16string& str) {
    // The zeros go through a volatile pointer, since a compiler may drop plain stores to a buffer
    // that is cleared straight after.
    volatile char16_t* p = str.data();
    for (std::size_t i = 0; i < str.size(); ++i) p[i] = 0;
    str.clear();
}

}  // namespace

void WipeSecret(std::string& strSecret) {
    volatile char* p = strSecret.data();
    for (std::size_t i = 0; i < strSecret.size(); ++i) p[i] = 0;
    strSecret.clear();
}

bool ReadPassword(bool bFromStdin, const std::string& strPrompt, std::string* pPassword,
                  std::string* pError) {
    std::string strPassword;
    if (bFromStdin) {
        if (!ReadLine(::GetStdHandle(STD_INPUT_HANDLE), &strPassword))
            return Fail(pError, "--password-stdin: standard input ended before a password line");
    } else if (const DWORD nUnits = ::GetEnvironmentVariableW(L"VANTO_PASSWORD", nullptr, 0);
               nUnits > 0) {
        std::u16string strWide(nUnits, u'\0');
        const DWORD n = ::GetEnvironmentVariableW(L"VANTO_PASSWORD",
                                                  reinterpret_cast<LPWSTR>(strWide.data()), nUnits);
        // On success n leaves out the terminator, so "abc" gives nUnits 4 and n 3. If the value
        // grew between the two calls, n is the larger size needed; the text is then emptied and
        // refused below as an empty password.
        strWide.resize(n < nUnits ? n : 0);
        strPassword = vanto::platform::Utf8FromUtf16(strWide);
        Wipe(strWide);
    } else {
        // CONIN$ reaches the console even when standard input is redirected.
        const HANDLE hIn = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        const HANDLE hOut = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        DWORD dwMode = 0;
        if (hIn == INVALID_HANDLE_VALUE || !::GetConsoleMode(hIn, &dwMode)) {
            if (hIn != INVALID_HANDLE_VALUE) ::CloseHandle(hIn);
            if (hOut != INVALID_HANDLE_VALUE) ::CloseHandle(hOut);
            return Fail(pError,
                        "no password: there is no console to ask on; use "
                        "--password-stdin or set VANTO_PASSWORD");
        }
        if (hOut != INVALID_HANDLE_VALUE) {
            const std::u16string strWidePrompt = vanto::platform::Utf16FromUtf8(strPrompt);
            DWORD dwWritten = 0;
            ::WriteConsoleW(hOut, strWidePrompt.data(), static_cast<DWORD>(strWidePrompt.size()),
                            &dwWritten, nullptr);
        }
        std::u16string strWide;
        bool bRead = false;
        {
            // This scope must end before hIn is closed, because the destructor sets the mode
            // through that handle.
            CNoEcho noEcho(hIn);
            char16_t szBuffer[256];
            for (;;) {
                DWORD dwRead = 0;
                if (!::ReadConsoleW(hIn, szBuffer, 256, &dwRead, nullptr) || dwRead == 0) break;
                strWide.append(szBuffer, dwRead);
                // A line longer than the buffer comes in pieces of up to 256 units, so reading
                // goes on until a newline turns up.
                if (strWide.find(u'\n') != std::u16string::npos) {
                    bRead = true;
                    break;
                }
            }
        }
        // With echo off the user's Enter moved nothing on the screen, so the line break is written
        // by hand.
        if (hOut != INVALID_HANDLE_VALUE) {
            DWORD dwWritten = 0;
            ::WriteConsoleW(hOut, L"\r\n", 2, &dwWritten, nullptr);
            ::CloseHandle(hOut);
        }
        ::CloseHandle(hIn);
        const std::size_t nEnd = strWide.find_first_of(u"\r\n");
        if (nEnd != std::u16string::npos) strWide.resize(nEnd);
        strPassword = vanto::platform::Utf8FromUtf16(strWide);
        Wipe(strWide);
        // Console input that ended before Enter is not taken as a password, even if some text came
        // first.
        if (!bRead) {
            WipeSecret(strPassword);
            return Fail(pError, "no password: the console input ended");
        }
    }
    // The three sources meet here, so an empty password is refused whichever one gave it. On
    // failure *pPassword is left untouched.
    if (strPassword.empty()) return Fail(pError, "the password is empty");
    *pPassword = std::move(strPassword);
    return true;
}

}  // namespace vanto::hostapp
