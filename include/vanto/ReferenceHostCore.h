// The reference host application core: what the plug-in finds when a host loads it, built to
// be watched. It gives out "core_eventmagr", "setting_interface", "prop_interface" and
// "net_network" (a recording network module unless SetNetworkModule put another in), records
// every event posted to it and every registry and subscription call made on it.
//
// Threads: every operation may be called from any thread at any time; no exception leaves an
// interface operation. Posted events reach post observers on the posting thread, and the
// subscribed handlers on the event manager's delivery thread (or inline in its synchronous
// mode). Destruction stops and joins the delivery thread first; the plug-in must have been
// unloaded (its handler removed) before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vanto/EventManager.h>
#include <vanto/HostCoreApi.h>
#include <vanto/IAppCore.h>
#include <vanto/PluginLoader.h>
#include <vanto/PropertyStore.h>
#include <vanto/RecordingNetwork.h>
#include <vanto/SettingStore.h>
#include <vanto/SubscriberList.h>
#include <vanto/Utf8Text.h>

namespace vanto::host {

// One PostEvent, as the core received it.
struct tagPostedEvent {
    int nEvent = 0;
    int nParam1 = 0;
    std::optional<std::u16string> strParam2;  // a copy of the text; none when it was null
    int nParam3 = 0;
    std::thread::id poster;  // the thread that posted it
};

// One call on the registry (RegisterInterface, UnregisterInterface, GetInterface) or on the
// event manager (AddEventHandler, RemoveEventHandler), in the order they were made.
struct tagCoreCall {
    std::string strName;             // the operation's name
    std::u16string strText;          // the interface name, where the call has one
    const void* pPointer = nullptr;  // the interface or handler pointer given
    int nValue = 0;  // the cookie (UnregisterInterface) or priority (AddEventHandler)
    int nResult = 0;
};

class VANTO_HOSTCORE_API CReferenceHostCore final : public IAPP_interface::IAppCore {
  public:
    CReferenceHostCore();
    ~CReferenceHostCore();
    CReferenceHostCore(const CReferenceHostCore&) = delete;
    CReferenceHostCore& operator=(const CReferenceHostCore&) = delete;

    // Cookie > 0; -1 for a null or empty name, a null interface, or a name registered to a
    // different interface. Registering the same interface under its name again gives the same
    // cookie, so one UnregisterInterface withdraws it.
    int RegisterInterface(const char16_t* pszName, void* pInterface) override;
    int UnregisterInterface(int nCookie) override;
    int GetInterface(const char16_t* pszName, void** ppInterface) override;
    // Records the event (copying the text), tells the post observers, then hands (nEvent,
    // nParam1) to the event manager for the subscribed handlers. 0; never waits for a handler
    // unless synchronous delivery is on.
    int PostEvent(int nEvent, int nParam1, const char16_t* pszParam2, int nParam3) override;

    // ---- Host side.
    CEventManager& EventManager() { return m_events; }
    CSettingStore& Settings() { return m_settings; }
    CPropertyStore& Properties() { return m_properties; }
    CRecordingNetwork& RecordingNetwork() { return m_recordingNetwork; }

    // What "net_network" gives out from now on; null puts the recording module back. The
    // module must outlive its time here (and the plug-in's use of it).
    void SetNetworkModule(INetwork* pNetwork);

    std::vector<tagPostedEvent> PostedEvents() const;
    void ClearPostedEvents();
    // true as soon as a recorded event (one posted before the wait counts too) satisfies pred.
    bool WaitForPostedEvent(std::function<bool(const tagPostedEvent&)> pred,
                            std::chrono::milliseconds timeout) const;
    // The observer is called on the posting thread for every later PostEvent. Returns its id.
    int AddPostObserver(std::function<void(const tagPostedEvent&)> observer);
    // When it returns, the observer runs on no other thread (see SubscriberList.h).
    void RemovePostObserver(int nId);

    std::vector<tagCoreCall> CoreCalls() const;
    void ClearCoreCalls();

  private:
    struct tagRegistration {
        std::u16string strName;
        void* pInterface;
    };

    void Journal(tagCoreCall call);

    // The journal is built before the event manager, whose calls it records.
    mutable std::mutex m_journalMutex;
    std::vector<tagCoreCall> m_vecCoreCalls;

    // Before the stores and the network: the destructor stops its thread first of all, and the
    // recording network raises its events through it.
    CEventManager m_events;
    CSettingStore m_settings;
    CPropertyStore m_properties;
    CRecordingNetwork m_recordingNetwork{m_events};

    mutable std::mutex m_registryMutex;
    std::map<int, tagRegistration> m_registry;  // by cookie
    int m_nLastCookie = 0;
    int m_nNetworkCookie = 0;

    mutable std::mutex m_postedMutex;
    mutable std::condition_variable m_cvPosted;
    std::vector<tagPostedEvent> m_vecPosted;
    CSubscriberList<std::function<void(const tagPostedEvent&)>> m_postObservers;
};

}  // namespace vanto::host
