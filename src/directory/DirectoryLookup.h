// The directory lookup: finds a directory server that answers "/nas" and makes it the
// service address.
#pragma once

#include <string>

class CVantoLogin;

namespace vanto {

// GetNAS's work: holds login.m_lock, clears m_bNotifyErrors for its run and restores both on
// every way out (exceptions included). 0 when an answer was accepted and the service address
// set; -1 when none was, or when m_bRunning was cleared.
[[nodiscard]] int RunDirectoryLookup(CVantoLogin& login);

// One "/nas" fetch from the directory server at strBaseUrl on login.m_httpClient. 0 when its
// answer was accepted (the lists are stored), -1 otherwise (105 or 102 recorded, or nothing
// after a transport failure).
[[nodiscard]] int FetchDirectory(CVantoLogin& login, const std::u16string& strBaseUrl);

// Test seam of the static core library (the shipped plug-in never sets it): called at the
// start of every FetchDirectory, on the thread running the lookup, with the base URL. It may
// throw, to take the lookup's way out by exception. Null (the default) for none.
using DirectoryFetchHook = void (*)(CVantoLogin& login, const std::u16string& strBaseUrl);
void SetDirectoryFetchHook(DirectoryFetchHook pHook);

}  // namespace vanto
