// vanto-host check: would a log-in find its way from here, and if not, why? Judged without
// logging in, one line per item, then a verdict:
//   - the settings file (found, parsed) and every key's value or default (the ServiceKey's
//     form only, the proxy password never);
//   - each configured directory server: reached, its answer deciphered under the ServiceKey,
//     how many "im", "api" and "p2p" entries it lists;
//   - the proxy, when one is set: reached, its credentials accepted (as the directory
//     requests through it show);
//   - the user and installed cache files: present, readable, deciphered, their age and the
//     directory servers they hold; when no configured server answered, those servers are
//     asked as a log-in asks them;
//   - each XMPP server the accepted answer lists, probed as a log-in probes it.
//
// It runs the plug-in's own code (the directory fetch, the account request, the cache file
// routines, the server selection) from the static core library, handing each routine a
// reference host core of its own (which gives it the settings' proxy) instead of the module's;
// the plug-in itself is not loaded. Every item is judged from the routines' outcome records
// (core/StepOutcome.h, worded in CheckItems.h), never from their log lines. It sends only what a
// log-in sends, and nothing that needs what it wasn't given: "/acl" only for a user it is given,
// "/sub" never; what it skips is said. It never writes a cache file.
//
// Threads: Run on the main thread; Interrupt from any thread. Everything Run starts has ended
// when it returns.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Progress.h"

namespace vanto::hostapp {

class CDeploymentCheck {
  public:
    // strUser: the user whose "/acl" is asked, as a log-in asks it; "" for none (skipped).
    CDeploymentCheck(CProgress& progress, std::string strUser);
    ~CDeploymentCheck();
    CDeploymentCheck(const CDeploymentCheck&) = delete;
    CDeploymentCheck& operator=(const CDeploymentCheck&) = delete;

    // Runs the check: 0 when a log-in would find its way, 1 otherwise, or the signal's exit
    // code after Interrupt (the items not reached are not judged).
    int Run();
    // Ends the check as soon as it can: the request or probe in progress ends at once.
    void Interrupt(int nSignal);

  private:
    struct tagImpl;
    std::unique_ptr<tagImpl> m_pImpl;
};

}  // namespace vanto::hostapp
