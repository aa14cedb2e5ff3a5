// Event delivery: order, the one delivery thread, never inside the poster's call unless
// synchronous, and RemoveEventHandler's promise that no delivery runs once it returns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestSupport.h"

namespace vanto::host {
namespace {

using namespace std::chrono_literals;

// A handler that records what it receives and, when asked, holds a delivery until released.
class CProbeHandler final : public IAPP_interface::IEventHandler {
  public:
    // One delivery as the handler saw it, including the thread it ran on.
    struct tagSeen {
        int nEvent;
        int nParam;
        std::thread::id thread;
        // Position among the deliveries to all handlers that share a counter, starting at 0. Stays
        // 0 for a handler without one.
        int nOrder;
    };

    // The counter is borrowed, not owned, and must outlive the deliveries.
    explicit CProbeHandler(std::atomic<int>* pOrder = nullptr) : m_pOrder(pOrder) {}

    // Records the delivery under the mutex, waits there if held, and then runs the optional
    // callback with the mutex released. The pointer argument is ignored.
    int OnEvent(int nEvent, int nParam, void*) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_vecSeen.push_back(
            {nEvent, nParam, std::this_thread::get_id(), m_pOrder ? (*m_pOrder)++ : 0});
        // Without a hold this flag is set and cleared under one lock, so other threads can see it
        // as true only while a delivery is held.
        m_bInside = true;
        m_cv.notify_all();
        // Waiting gives up the mutex, so the test can call Release, Seen or Inside meanwhile. The
        // 10 second limit keeps a failed test from hanging.
        if (m_bHold) m_cv.wait_for(lock, 10s, [this] { return !m_bHold; });
        m_bInside = false;
        if (m_onEvent) {
            // The copy lets the callback run unlocked, so it may call back into this handler or
            // replace m_onEvent without a deadlock.
            auto fn = m_onEvent;
            lock.unlock();
            fn(nEvent);
        }
        return 0;
    }

    // Call it before raising the event, because a delivery looks at the flag once, on its way in.
    void Hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = false;
        m_cv.notify_all();
    }
    // Returns false on timeout. It makes sense together with Hold, since a delivery that isn't
    // held can't be caught inside.
    bool WaitInside(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_bInside; });
    }
    bool Inside() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bInside;
    }
    void SetOnEvent(std::function<void(int)> fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onEvent = std::move(fn);
    }
    // Returns a copy, so the caller can look through it while deliveries go on.
    std::vector<tagSeen> Seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecSeen;
    }

  private:
    std::atomic<int>* m_pOrder;
    std::mutex m_mutex;
    // Serves two waits, for entry and for release, hence notify_all and a condition on both.
    std::condition_variable m_cv;
    std::vector<tagSeen> m_vecSeen;
    bool m_bHold = false;
    bool m_bInside = false;
    std::function<void(int)> m_onEvent;
};

TEST(EventDelivery, InPriorityThenSubscriptionOrderOnOneThreadOfItsOwn) {
    CReferenceHostCore core;
    CEventManager& events = core.EventManager();
    std::atomic<int> nOrder{0};
    CProbeHandler a(&nOrder), b(&nOrder), c(&nOrder), d(&nOrder);
    // Lower numbers are served first, and equal ones in order of subscription. The priorities 3,
    // 1, 3, 2 of a, b, c, d therefore give the order b, d, a, c.
    ASSERT_EQ(events.AddEventHandler(3, &a), 0);
    ASSERT_EQ(events.AddEventHandler(1, &b), 0);
    ASSERT_EQ(events.AddEventHandler(3, &c), 0);
    ASSERT_EQ(events.AddEventHandler(2, &d), 0);
    ASSERT_EQ(events.AddEventHandler(3, &a), 0);  // once subscribed, it stays one subscriber
    EXPECT_EQ(events.AddEventHandler(3, nullptr), -1);

    EXPECT_EQ(core.PostEvent(108, 2, nullptr, 1), 0);
    events.RaiseEvent(101, 4);
    // Delivery runs on another thread, so the records are complete only after this.
    ASSERT_TRUE(events.WaitIdle(5s));

    const std::thread::id self = std::this_thread::get_id();
    std::thread::id delivery;
    const std::pair<CProbeHandler*, int> expectedRank[] = {{&b, 0}, {&d, 1}, {&a, 2}, {&c, 3}};
    for (const auto& [pHandler, nRank] : expectedRank) {
        SCOPED_TRACE(nRank);
        const auto seen = pHandler->Seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].nEvent, 108);
        EXPECT_EQ(seen[0].nParam, 2);
        EXPECT_EQ(seen[1].nEvent, 101);
        EXPECT_EQ(seen[1].nParam, 4);
        EXPECT_EQ(seen[0].nOrder, nRank);      // first event, in rank
        // Four handlers take part, so d with rank 1 expects positions 1 and 5.
        EXPECT_EQ(seen[1].nOrder, 4 + nRank);  // second event after all of the first
        for (const auto& s : seen) {
            EXPECT_NE(s.thread, self);
            // The first thread seen becomes the reference for all later records, across handlers
            // too.
            if (delivery == std::thread::id()) delivery = s.thread;
            EXPECT_EQ(s.thread, delivery);
        }
    }
    // The handlers are declared after core and so destroyed before it; they must be unsubscribed
    // first.
    for (CProbeHandler* p : {&a, &b, &c, &d}) events.RemoveEventHandler(p);
}

TEST(EventDelivery, PostEventNeverWaitsForAHandler) {
    CReferenceHostCore core;
    CProbeHandler held;
    // Set before subscribing, so that the very first delivery is held.
    held.Hold();
    core.EventManager().AddEventHandler(3, &held);
    // Inline delivery would hold this call until the handler gave up waiting, and the handler
    // would no longer be inside when we look.
    core.PostEvent(108, 0, nullptr, 1);
    // Queued behind the held delivery, this call must return at once as well.
    core.PostEvent(108, 1, nullptr, 1);
    EXPECT_TRUE(held.WaitInside(5s));
    ASSERT_FALSE(held.Seen().empty());
    EXPECT_NE(held.Seen()[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(core.EventManager().WaitIdle(20ms));  // still held
    // Clears the hold for good, so the second event passes without stopping and both are recorded.
    held.Release();
    EXPECT_TRUE(core.EventManager().WaitIdle(5s));
    EXPECT_EQ(held.Seen().size(), 2u);
    core.EventManager().RemoveEventHandler(&held);
}

TEST(EventDelivery, SynchronousModeDeliversOnTheCallersThreadBeforeReturning) {
    CReferenceHostCore core;
    CProbeHandler handler;
    core.EventManager().AddEventHandler(3, &handler);
    core.EventManager().SetSynchronousDelivery(true);
    core.PostEvent(108, 3, nullptr, 1);
    core.EventManager().RaiseEvent(100, 0);
    // Read without WaitIdle: in synchronous mode both records must exist once the calls have
    // returned.
    const auto seen = handler.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[1].nEvent, 100);
    EXPECT_EQ(seen[1].thread, std::this_thread::get_id());
    // RaiseEventAsync keeps to the delivery thread whatever the mode.
    core.EventManager().RaiseEventAsync(101, 6);
    // This event went to the delivery thread, so here the wait is needed.
    ASSERT_TRUE(core.EventManager().WaitIdle(5s));
    ASSERT_EQ(handler.Seen().size(), 3u);
    EXPECT_NE(handler.Seen()[2].thread, std::this_thread::get_id());
    core.EventManager().RemoveEventHandler(&handler);
}

TEST(EventDelivery, RemoveWaitsForARunningDelivery) {
    CReferenceHostCore core;
    CEventManager& events = core.EventManager();
    // On the heap, so the test can destroy the handler while the manager lives on.
    auto pHandler = std::make_unique<CProbeHandler>();
    pHandler->Hold();
    events.AddEventHandler(3, pHandler.get());
    events.RaiseEvent(101, 4);
    // The delivery must be running before removal starts; otherwise the removal might come first
    // and have nothing to wait for.
    ASSERT_TRUE(pHandler->WaitInside(5s));

    std::atomic<bool> bRemoved{false};
    // Removal blocks until Release is called, so it needs a thread other than the one that
    // releases.
    std::thread remover([&] {
        EXPECT_EQ(events.RemoveEventHandler(pHandler.get()), 0);
        bRemoved = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(bRemoved);  // not done while the delivery runs
    pHandler->Release();
    remover.join();
    EXPECT_TRUE(bRemoved);
    EXPECT_FALSE(pHandler->Inside());
    // The owner may destroy it now; later events find no handler.
    pHandler.reset();
    events.RaiseEvent(100, 0);
    EXPECT_TRUE(events.WaitIdle(5s));
    EXPECT_EQ(events.HandlerCount(), 0u);
    // The address was never subscribed and isn't a handler at all, so it may be compared but not
    // called. An unknown handler gives -1.
    EXPECT_EQ(
        events.RemoveEventHandler(reinterpret_cast<IAPP_interface::IEventHandler*>(&bRemoved)), -1);
}

TEST(EventDelivery, RemoveFromInsideItsOwnDeliveryOnlyUnsubscribes) {
    for (const bool bSynchronous : {false, true}) {
        SCOPED_TRACE(bSynchronous ? "synchronous" : "delivery thread");
        CReferenceHostCore core;
        CEventManager& events = core.EventManager();
        events.SetSynchronousDelivery(bSynchronous);
        CProbeHandler handler;
        std::atomic<int> nResult{1};
        // Removing itself can't wait for the running delivery, which would be waiting for itself.
        // nResult starts at 1, so the 0 must come from this call.
        handler.SetOnEvent([&](int) { nResult = events.RemoveEventHandler(&handler); });
        events.AddEventHandler(3, &handler);
        events.RaiseEvent(100, 0);
        ASSERT_TRUE(events.WaitIdle(5s));
        // The second event shows that the handler is really gone: its record count stays at 1.
        events.RaiseEvent(100, 0);
        ASSERT_TRUE(events.WaitIdle(5s));
        EXPECT_EQ(nResult, 0);
        EXPECT_EQ(handler.Seen().size(), 1u);
    }
}

TEST(PostedEvents, RecordsCopiesAndKeepsNullApartFromEmpty) {
    CReferenceHostCore core;
    std::u16string strBuffer = u"message";
    core.PostEvent(108, 101, nullptr, 1);
    core.PostEvent(109, 151, u"", 1);
    core.PostEvent(108, 102, strBuffer.c_str(), 7);
    strBuffer.assign(u"changed");  // valid only during the call: the record must not follow it
    const struct {
        int nEvent, nParam1, nParam3;
        // nullopt stands for a null pointer and is not equal to an empty string, which keeps the
        // first two events apart.
        std::optional<std::u16string> text;
    } expected[] = {{108, 101, 1, std::nullopt}, {109, 151, 1, u""}, {108, 102, 7, u"message"}};
    const auto posted = core.PostedEvents();
    // Stops the test on a wrong count, before the loop indexes past the end.
    ASSERT_EQ(posted.size(), std::size(expected));
    for (std::size_t i = 0; i < posted.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posted[i].nEvent, expected[i].nEvent);
        EXPECT_EQ(posted[i].nParam1, expected[i].nParam1);
        EXPECT_EQ(posted[i].nParam3, expected[i].nParam3);
        EXPECT_EQ(posted[i].strParam2, expected[i].text);
        EXPECT_EQ(posted[i].poster, std::this_thread::get_id());
    }
    core.ClearPostedEvents();
    EXPECT_TRUE(core.PostedEvents().empty());
}

TEST(PostedEvents, WaitSeesEarlierAndLaterEventsAndObserversRunOnThePoster) {
    CReferenceHostCore core;
    core.PostEvent(108, 0, nullptr, 1);
    // Builds a predicate for one event and parameter. It captures by value because it outlives the
    // call that made it.
    const auto is = [](int nEvent, int nParam) {
        return
            [=](const tagPostedEvent& ev) { return ev.nEvent == nEvent && ev.nParam1 == nParam; };
    };
    // A zero timeout succeeds only if events recorded before the call are searched too.
    EXPECT_TRUE(core.WaitForPostedEvent(is(108, 0), 0ms));
    EXPECT_FALSE(core.WaitForPostedEvent(is(108, 2), 20ms));

    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> vecObserved;
    // Registered after the first event, so that one is not observed. The returned id is needed to
    // remove the observer.
    const int nId = core.AddPostObserver([&](const tagPostedEvent& ev) {
        std::lock_guard<std::mutex> lock(mutex);
        vecObserved.emplace_back(ev.nEvent, std::this_thread::get_id());
    });
    std::thread::id poster;
    std::thread late([&] {
        poster = std::this_thread::get_id();
        // Gives the main thread time to start waiting, so the event arrives during the wait.
        std::this_thread::sleep_for(20ms);
        core.PostEvent(108, 2, nullptr, 1);
    });
    EXPECT_TRUE(core.WaitForPostedEvent(is(108, 2), 5s));
    // The join also makes the poster variable ready to be read below.
    late.join();
    core.RemovePostObserver(nId);
    // Posted after the removal, so it must not add a second entry.
    core.PostEvent(109, 200, nullptr, 1);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(vecObserved.size(), 1u);
    EXPECT_EQ(vecObserved[0].first, 108);
    EXPECT_EQ(vecObserved[0].second, poster);
}

}  // namespace
}  // namespace vanto::host
