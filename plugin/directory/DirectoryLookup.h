// The directory lookup: finds a directory server that answers "/nas" and makes it the
// service address.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vanto/IAppCore.h>

#include "core/DirectoryLists.h"
#include "core/LoginError.h"
#include "core/LoginTexts.h"
#include "core/LookupLock.h"
#include "core/RunCancel.h"
#include "httpclient/HttpClient.h"
#include "service/StepOutcome.h"

namespace vanto {

// What one lookup works on. The references are the login object's and outlive the lookup.
struct tagDirectoryContext {
    CDirectoryLists& lists;            // filled from the accepted answer; "api" per cache stage
    CLoginErrors& errors;              // 100 at every fetch, the codes of failed ones
    CLoginTexts& texts;                // the service address, set when a server is found
    CHttpClient& client;               // the client of every fetch of the lookup
    vanto::CLookupLock& lock;          // makes lookups follow one another
    std::shared_ptr<CRunCancel> pRun;  // the log-in run: its flag, and its stop ends every wait
    // false only for a look that must leave the cache files alone (vanto-host check): an
    // accepted answer then fills the lists and is written nowhere.
    bool bCacheAccepted = true;
    // A core of the caller's own (vanto-host check's) that the fetches reach the host through
    // (events, the proxy setting); null for the module's.
    IAPP_interface::IAppCore* pCore = nullptr;
    // What became of every server the lookup tried (asked or skipped), in order: one record
    // appended per FetchDirectory and per skipped entry.
    std::vector<tagStepOutcome> tried{};
};

// GetNAS's work: holds ctx.lock (waiting for it only while the run runs), stops error events
// for its run and restores them on every way out (exceptions included). 0 when an answer was
// accepted and the service address set; -1 when none was, or when the run was stopped. A
// cache file's "api" entry that isn't a host with an optional port is skipped with a log line,
// and so, under "TlsOnly", is a "NASAddr" entry that isn't an https:// URL.
[[nodiscard]] int RunDirectoryLookup(tagDirectoryContext& ctx);

// One "/nas" fetch from the directory server at strBaseUrl on ctx.client. 0 when its answer
// was accepted (the lists are stored and the user cache file replaced with the answer before
// it returns), -1 otherwise (105 or 102 recorded, or nothing after a transport failure).
// Appends its record to ctx.tried.
[[nodiscard]] int FetchDirectory(tagDirectoryContext& ctx, const std::u16string& strBaseUrl);

// Where a directory server's entry comes from, which decides how its base URL is formed.
enum class EDirectorySource {
    kGiven,      // a base URL given whole: a "NASAddr" entry, or a built-in server
    kCacheFile,  // a cache file's "api" entry: a host with an optional port, no scheme
};

// What became of an entry: asked, or skipped before any request, and why.
enum class EEntryVerdict {
    kAsked,           // its base URL was formed
    kNotHostAndPort,  // a cache entry that is more than a host with an optional port
    kNotHttps,        // under TlsOnly, a given URL that is not an https:// one
};

// The first stage's entries, in order: the pieces of "NASAddr", else the two built-in servers
// of "DirectoryHost" (httpclient/TlsOnly.h: port 80, then 8000; 443, then 8443 under
// bTlsOnly); empty when neither is set. Read from the settings at the call.
std::vector<std::u16string> ConfiguredDirectoryServers(bool bTlsOnly);

// The base URL that strEntry of eSource is asked at, in strUrl (empty unless kAsked): a given
// URL as it stands, a cache entry with "http://" in front ("https://" under bTlsOnly). Under
// bTlsOnly a given URL that is no https:// one is refused. Touches nothing else.
[[nodiscard]] EEntryVerdict FormDirectoryBase(EDirectorySource eSource,
                                              const std::u16string& strEntry, bool bTlsOnly,
                                              std::u16string& strUrl);

// Test seam of the static core library (the shipped plug-in never sets it): called at the
// start of every FetchDirectory, on the thread running the lookup, with the base URL. It may
// throw, to take the lookup's way out by exception. Null (the default) for none.
using DirectoryFetchHook = void (*)(tagDirectoryContext& ctx, const std::u16string& strBaseUrl);
void SetDirectoryFetchHook(DirectoryFetchHook pHook);

}  // namespace vanto
