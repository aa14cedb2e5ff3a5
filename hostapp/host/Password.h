// Where vanto-host gets the password from, in this order:
//   1. --password-stdin: the first line of standard input (its line end dropped);
//   2. the environment variable VANTO_PASSWORD, when it is set;
//   3. a prompt on the controlling terminal (/dev/tty) with echo switched off.
// Never from the command line. The password is not printed, logged or kept beyond the caller's
// secret: it is read into one, and nothing of it stays in freed memory. The program blocks the stop
// signals before it asks (SignalWatch.h): one that comes while the password is awaited ends the
// wait (false, the signal left pending for the program to take) and the terminal's echo is put
// back.
#pragma once

#include <string>

#include "platform/Secret.h"

namespace vanto::hostapp {

// true with the password in *pPassword; false with a one-line reason in *pError (no terminal
// to prompt on, standard input ended before a line, an empty password). strPrompt is shown
// on the terminal only.
[[nodiscard]] bool ReadPassword(bool bFromStdin, const std::string& strPrompt,
                                vanto::platform::CSecret* pPassword, std::string* pError);

}  // namespace vanto::hostapp
