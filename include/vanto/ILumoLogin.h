// The log-in plug-in's interface, registered with the host core as "login_interface".
//
// Every operation may be called from any host thread at any time after Dll_Startup and before
// Dll_Shutdown; none lets an exception out. Results: 0 for success, -1 for refusal or failure,
// unless said otherwise. Operations that stop a running log-in (Login, Logout) block until the
// log-in worker has ended: normally at once, at most 5000 ms plus a short cancel.
#pragma once

#include <vanto/IAppCore.h>

class ILumoLogin {
  public:
    // 1. Stores the account and starts a log-in on a worker thread. -1 when the user name or
    //    password is empty (they are stored all the same); 0 when a log-in started or is
    //    already in progress. Progress and failures arrive as host events 108 and 109.
    virtual int Login(const char16_t* pszUserName, const char16_t* pszPassword,
                      int nLoginParam) = 0;
    // 2. Stops a running log-in (event 108 with 3) and disconnects an online network module.
    //    0 when it disconnected; -1 when it was offline or there is no network module.
    virtual int Logout() = 0;
    // 3. 1 while a log-in is in progress or handed over and not yet reported back; else 0.
    virtual int IsBusy() = 0;
    // 4. Copies the stored account into two buffers of 128 units each. A text that does not
    //    fit gives an empty buffer and -1.
    virtual int GetAccount(char16_t* pszUserName, char16_t* pszPassword) = 0;
    // 5. The last log-in error code (100: nothing to report) and its message (1024 units).
    virtual int GetLoginError(int* pnErrorCode, char16_t* pszErrorMsg) = 0;
    // 6. The directory lookup; does its work only while a log-in runs. Blocks the caller.
    virtual int GetNAS() = 0;
    // 7. Binds the stored account to a company. The service's result code, or -1. Blocks.
    virtual int BindCompany(const char16_t* pszCompanyKey, int nReserved) = 0;
    // 8. Unbinds the stored account from a company. As BindCompany.
    virtual int UnbindCompany(const char16_t* pszCompanyKey, int nReserved) = 0;
    // 9. Fetches the account's authorisation properties and hands them to "prop_interface".
    //    Always 0. Blocks the caller for one request.
    virtual int FetchAuthProp() = 0;
    // 10. Copies the service address (1024 units); -1 and the buffer untouched when there is none.
    virtual int GetServiceUrl(char16_t* pszUrl) = 0;

  protected:
    ~ILumoLogin() = default;
};

// The plug-in's two exported entry points (C linkage). Both on one host thread. A host shuts
// down in this order: Logout (which calls the network module's Disconnect while online), then,
// when Logout returned 0, a bounded wait for event 100; Dll_Shutdown on the thread that called
// Dll_Startup; then unload. Dll_Shutdown stops a running log-in but never disconnects the
// network module: a session left up is the module's to end.
extern "C" {
int Dll_Startup(IAPP_interface::IAppCore* pAppCore);
int Dll_Shutdown();
}
