/*
 * Exercises the in-process Center: which observers a post selects, where their handlers run, and
 * what removal stops. Observers added without a queue run inside post, so their results are
 * checked straight after it. Those with a queue need a semaphore or an empty sync on that queue
 * before the test may look.
 */
#include "platform/notify/center.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/group.h"

using platform::Value;
using platform::dispatch::Queue;
using platform::notify::Center;
using platform::notify::Notification;

namespace {

TEST(CenterTest, ObserversMatchByNameAndSenderWithWildcards) {
    Center center;
    auto x = std::make_shared<int>(1);
    auto y = std::make_shared<int>(2);
    std::vector<std::string> calls;
    // Makes a handler that logs its label and the posted name, as in "nameA:A", so one list shows
    // who was called and in what order.
    auto record = [&](const char *who) {
        return [&calls, who](const Notification &n) {
            calls.push_back(std::string(who) + ":" + n.name);
        };
    };
    center.addObserver("A", nullptr, nullptr, record("nameA"));
    center.addObserver(std::nullopt, x.get(), nullptr, record("senderX"));
    center.addObserver("A", x.get(), nullptr, record("nameA+senderX"));
    center.addObserver("", nullptr, nullptr, record("any"));  // empty name is any name

    struct Case {
        const char *name;
        std::shared_ptr<void> object;
        std::vector<std::string> expected;
    };
    // The lists are compared in order, so they also fix that observers run in the order they were
    // added. A post of A from y loses the two observers bound to x and keeps nameA and any.
    const Case cases[] = {
        {"A", x, {"nameA:A", "senderX:A", "nameA+senderX:A", "any:A"}},
        {"A", y, {"nameA:A", "any:A"}},
        {"B", x, {"senderX:B", "any:B"}},
        {"B", nullptr, {"any:B"}},
    };
    for (const Case &c : cases) {
        calls.clear();
        center.post(c.name, c.object);  // no queue: delivered before post returns
        EXPECT_EQ(calls, c.expected) << c.name << " from " << c.object.get();
    }
}

TEST(CenterTest, QueuedObserverRunsOnItsQueueWithUserInfoAndSender) {
    Center center;
    auto queue = Queue::createSerial("com.ovrin.platform.test.center");
    auto sender = std::make_shared<std::string>("sender");
    platform::dispatch::Semaphore done(0);
    bool onQueue = false;
    Notification got;
    center.addObserver("Changed", nullptr, queue, [&](const Notification &n) {
        // Both values are written before the signal and read after the wait, so the two threads
        // never touch them at once.
        onQueue = queue->isCurrent();
        got = n;
        done.signal();
    });
    Value info = Value::dictionary();
    info.set("level", 3);
    // Posting from a third thread means the handler can only be on the queue if the center put it
    // there.
    std::thread poster([&] { center.post("Changed", sender, info); });
    poster.join();
    ASSERT_TRUE(done.wait(std::chrono::seconds(5)));
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(got.name, "Changed");
    // Compares pointers: the observer receives the sender object itself, not an equal string.
    EXPECT_EQ(got.object, sender);
    EXPECT_EQ(got.userInfo, info);
}

TEST(CenterTest, RemovedObserversAreNotCalledEvenForPendingDeliveries) {
    Center center;
    auto queue = Queue::createSerial("com.ovrin.platform.test.center");
    int queued = 0, kept = 0, owned = 0, later = 0;
    Center::Token queuedToken = center.addObserver("N", nullptr, queue, [&](const Notification &) { ++queued; });
    center.addObserver("N", nullptr, queue, [&](const Notification &) { ++kept; });

    // A delivery waiting on the queue is dropped when its observer goes first.
    queue->suspend();
    // The queue is suspended, so both deliveries are still waiting when one observer is removed.
    center.post("N");
    center.removeObserver(queuedToken);
    queue->resume();
    // On a serial queue an empty sync returns only after everything queued before it has run.
    queue->sync([] {});
    EXPECT_EQ(queued, 0);
    // The observer that stayed was called, so the zero above comes from the removal and not from a
    // queue that delivered nothing.
    EXPECT_EQ(kept, 1);

    // Every observer of an owner goes at once; others stay.
    int ownerTag = 0;
    // Only the address of ownerTag matters; it groups observers of different names for one
    // removal.
    center.addObserver("N", nullptr, nullptr, [&](const Notification &) { ++owned; }, &ownerTag);
    center.addObserver("M", nullptr, nullptr, [&](const Notification &) { ++owned; }, &ownerTag);
    center.removeObservers(&ownerTag);
    center.post("N");
    center.post("M");
    queue->sync([] {});
    EXPECT_EQ(owned, 0);
    // One call from the first post of N and one from the second; M has no observer left.
    EXPECT_EQ(kept, 2);

    // An observer removed by an earlier one during the same post is skipped.
    Center::Token laterToken = 0;
    // Captures laterToken by reference because its value exists only once the next observer is
    // added. Being added first, this one runs first and removes the other in the middle of the
    // post.
    center.addObserver("R", nullptr, nullptr, [&](const Notification &) { center.removeObserver(laterToken); });
    laterToken = center.addObserver("R", nullptr, nullptr, [&](const Notification &) { ++later; });
    center.post("R");
    EXPECT_EQ(later, 0);
}

}  // namespace
