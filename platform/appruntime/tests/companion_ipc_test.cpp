// The runtime's companion connection over IPC, with this test as the
// paired phone's extension: the hello, messages both ways, malformed ones
// dropped, and the ends of the connection.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "platform/appruntime/companion_connection.h"
#include "platform/appruntime/companion_extension.h"
#include "platform/appruntime/companion_wire.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

namespace {

namespace rt = platform::appruntime;
namespace ipc = platform::ipc;
using platform::Value;
using namespace std::chrono_literals;

// Runs the main loop in slices of 5 ms between tests of the condition, because the host's
// callbacks arrive on this thread and a blocking wait would keep them from running. A condition
// that already holds returns without a turn of the loop; after 20 seconds the result is false.
bool pumpUntil(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        platform::dispatch::RunLoop::main().runFor(5ms, true);
    }
    return true;
}

// What the host heard, on the main thread.
struct Host : rt::GVCompanionConnectionDelegate {
    // Each callback adds one line of text, so a test can compare content and order in one step. No
    // lock is needed, as the callbacks and the tests share the main thread.
    std::vector<std::string> heard;
    std::optional<platform::Error> failed;
    bool invalidated = false;
    void companionConnectionInterfaceViewControllerSetValueForKeyProperty(rt::GVNotificationCompanionConnection *,
                                                                          const std::string &c, const Value &value,
                                                                          const std::string &key,
                                                                          const std::string &property) override {
        heard.push_back("value " + c + " " + key + "." + property + "=" + value.stringValue());
    }
    void companionConnectionInterfaceViewControllerPresentNotificationWithType(rt::GVNotificationCompanionConnection *,
                                                                               const std::string &c,
                                                                               const std::string &type) override {
        heard.push_back("present " + c + " " + type);
    }
    void companionConnectionTextSuggestionsForNotificationActionWithIDControllerWithID(
        rt::GVNotificationCompanionConnection *, const std::vector<std::string> &list, const std::string &action,
        const std::string &c) override {
        std::string all;
        // The separator follows each entry, the last one too: "Yes" and "No" become "Yes;No;".
        for (const auto &s : list) all += s + ";";
        heard.push_back("suggestions " + c + " " + action + " " + all);
    }
    void companionConnectionDirectNBXSetupDidFailWithError(rt::GVNotificationCompanionConnection *,
                                                           const platform::Error &e) override {
        failed = e;
    }
    void companionConnectionDirectExtensionConnectionWasInvalidated(rt::GVNotificationCompanionConnection *) override {
        invalidated = true;
    }
};

// The phone's side: one endpoint per host, recording message names. The
// handlers share the record, not the Phone: a loss can still be reported
// while the Phone goes.
struct Phone {
    // Shared by the listener's handler, the endpoints' handlers and the Phone through shared
    // pointers, so it lives as long as the last of them. The mutex guards its fields, since the
    // handlers need not run on the test's thread.
    struct Record {
        std::mutex mutex;
        std::vector<std::string> got;
        std::shared_ptr<rt::CompanionExtensionEndpoint> endpoint;  // the latest
        std::vector<std::shared_ptr<rt::CompanionExtensionEndpoint>> earlier;
        bool lost = false;
    };
    std::shared_ptr<ipc::Listener> listener;
    std::shared_ptr<Record> record = std::make_shared<Record>();

    Phone() {
        listener = ipc::Listener::create(rt::kPhoneCompanionService, nullptr);
        // Captures the record and not this, so a late event cannot reach a destroyed Phone.
        listener->setEventHandler([record = record](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            rt::CompanionExtensionEndpoint::Handlers handlers;
            handlers.message = [record](const std::string &name, const Value &m) {
                std::lock_guard lock(record->mutex);
                // Keeps the message name and controller, as in "create C1". The event is left out,
                // so "controller C1" does not tell didAppear from activate.
                record->got.push_back(name + " " + m.get("c")->stringValue());
            };
            handlers.lost = [record] {
                std::lock_guard lock(record->mutex);
                record->lost = true;
            };
            rt::CompanionExtensionEndpoint::Identity identity;
            identity.server = "phone-extension";
            // Made before the mutex is taken: the handlers lock the same mutex, and one that ran
            // during creation on this thread would block for good.
            auto made = rt::CompanionExtensionEndpoint::createWithConnection(event.peer, identity, handlers);
            std::lock_guard lock(record->mutex);
            // An endpoint that is replaced is kept, so a second host does not end the first one's
            // connection by dropping its last owner here.
            if (record->endpoint) record->earlier.push_back(std::move(record->endpoint));
            record->endpoint = made;
        });
        listener->activate();
    }
    // The listener ends first, so that no further hosts are taken on. The endpoints are moved out
    // under the lock but cancelled after it is released, because their lost handler takes the same
    // mutex.
    ~Phone() {
        listener->cancel();
        std::vector<std::shared_ptr<rt::CompanionExtensionEndpoint>> all;
        {
            std::lock_guard lock(record->mutex);
            all = std::move(record->earlier);
            all.push_back(std::move(record->endpoint));
        }
        for (const auto &e : all)
            if (e) e->cancel();
    }
    // Returns a shared copy, null until a host has connected; the endpoint stays valid for the
    // caller when the record moves on.
    std::shared_ptr<rt::CompanionExtensionEndpoint> current() {
        std::lock_guard lock(record->mutex);
        return record->endpoint;
    }
    bool gotMessage(const std::string &what) {
        std::lock_guard lock(record->mutex);
        return std::find(record->got.begin(), record->got.end(), what) != record->got.end();
    }
    bool wasLost() {
        std::lock_guard lock(record->mutex);
        return record->lost;
    }
};

TEST(CompanionIpcTest, TheHostAndThePhonesExtensionSpeakBothWaysUntilEitherEnds) {
    corvel::testing::TempRoot root;
    // Held by pointer so that the phone can go in the middle of the test.
    auto phone = std::make_unique<Phone>();
    auto host = std::make_shared<Host>();
    auto connection = rt::GVNotificationCompanionConnection::notificationUIConnectionWithDelegate(host);
    bool connected = false;
    connection->connectToAppBundleIDEnableImageCacheCompletion("com.example.remote", true,
                                                               [&] { connected = true; });
    // A failure ends the wait too, so the next line can show its description at once and not after
    // the full 20 seconds.
    ASSERT_TRUE(pumpUntil([&] { return connected || host->failed; }));
    ASSERT_TRUE(connected) << host->failed->description();
    std::optional<std::pair<bool, int32_t>> remote;
    connection->useRemoteInterface([&](bool local, int32_t pid) { remote = {local, pid}; });
    ASSERT_TRUE(pumpUntil([&] { return remote.has_value(); }));
    // An extension behind the phone is not local and has no process here, hence false and 0.
    EXPECT_EQ(*remote, std::make_pair(false, int32_t(0)));
    EXPECT_FALSE(connection->clientIdentifier().empty());
    EXPECT_EQ(connection->serverIdentifier(), "phone-extension");
    EXPECT_EQ(phone->current()->bundleID(), "com.example.remote");

    connection->createCompanionController("C1", "Controller", Value::dictionary(), Value::dictionary());
    connection->interfaceControllerDidAppear("C1");
    // Waits for the message sent last; "create C1" is then checked without a wait, which holds
    // because the connection keeps the order of sending.
    ASSERT_TRUE(pumpUntil([&] { return phone->gotMessage("controller C1"); }));
    EXPECT_TRUE(phone->gotMessage("create C1"));

    // This copy outlives phone.reset() below, so the end that the host hears does not come from
    // the endpoint's destruction but from the phone's cancelling.
    auto extension = phone->current();
    extension->setValue("C1", Value("Hello"), "body", "text");
    // Malformed: no controller, a suggestion that is no text; both dropped.
    Value bad = Value::dictionary();
    bad.set(rt::kCompanionMessageKey, "present");
    bad.set("type", "nc");
    // Handed straight to the delivery function, without the connection. The refusal shows in the
    // result, and the exact list compared below shows that the host heard nothing of it.
    EXPECT_FALSE(rt::deliverCompanionMessage(*host, connection.get(), bad));
    Value list = Value::array();
    // A number in place of a text; the other fields are well formed, so the list alone is the
    // cause of the refusal.
    list.push(Value(int64_t(3)));
    Value worse = Value::dictionary();
    worse.set(rt::kCompanionMessageKey, "textSuggestions");
    worse.set("c", "C1");
    worse.set("action", "a");
    worse.set("suggestions", list);
    EXPECT_FALSE(rt::deliverCompanionMessage(*host, connection.get(), worse));
    extension->textSuggestions("C1", "reply", {"Yes", "No"});
    extension->present("C1", "nc");
    ASSERT_TRUE(pumpUntil([&] { return host->heard.size() >= 3; }));
    // Compares the whole list, so the three messages must come in the order sent with nothing in
    // between.
    EXPECT_EQ(host->heard, (std::vector<std::string>{"value C1 body.text=Hello", "suggestions C1 reply Yes;No;",
                                                      "present C1 nc"}));

    // The phone lets go: the host hears it once and the connection is done.
    phone.reset();
    ASSERT_TRUE(pumpUntil([&] { return host->invalidated; }));
    EXPECT_TRUE(connection->clientIdentifier().empty());
    // A loss after the hello counts as an invalidation, not as a failed set-up.
    EXPECT_FALSE(host->failed);
}

TEST(CompanionIpcTest, WithoutAPhoneOrWhenTheHostLetsGoNothingIsLeft) {
    corvel::testing::TempRoot root;
    auto host = std::make_shared<Host>();
    {
        // No phone is listening yet. The block lets this connection go before one appears, so it
        // has no part in what follows.
        auto connection = rt::GVNotificationCompanionConnection::notificationUIConnectionWithDelegate(host);
        bool connected = false;
        connection->connectToAppBundleIDEnableImageCacheCompletion("com.example.remote", true,
                                                                   [&] { connected = true; });
        // The delegate hears of the failure, the completion stays silent, and no client identifier
        // is left behind.
        ASSERT_TRUE(pumpUntil([&] { return host->failed.has_value(); }));
        EXPECT_FALSE(connected);
        EXPECT_TRUE(connection->clientIdentifier().empty());
    }

    // The host invalidates: the phone's extension hears the end.
    Phone phone;
    auto second = std::make_shared<Host>();
    auto connection = rt::GVNotificationCompanionConnection::notificationUIConnectionWithDelegate(second);
    bool connected = false;
    connection->connectToAppBundleIDEnableImageCacheCompletion("com.example.remote", true, [&] { connected = true; });
    ASSERT_TRUE(pumpUntil([&] { return connected; }));
    connection->invalidate();
    // The phone's side records the loss under its own mutex, while the loop keeps turning for the
    // host.
    ASSERT_TRUE(pumpUntil([&] {
        return phone.wasLost();
    }));
    EXPECT_TRUE(connection->clientIdentifier().empty());
    // What the host sends once invalid goes nowhere.
    connection->interfaceControllerActivate("C1");
    // Absence cannot be waited for, so the loop gets 20 ms in which a stray message could still
    // arrive.
    platform::dispatch::RunLoop::main().runFor(20ms);
    EXPECT_FALSE(phone.gotMessage("controller C1"));
    // The delegate is told of an end that comes from the other side, not of one that the host
    // asked for itself.
    EXPECT_FALSE(second->invalidated);
}

// A host that lets go before its connection is under way: nothing is set up
// for it afterwards and its completion never comes.
TEST(CompanionIpcTest, AConnectionInvalidatedAsItStartsIsNeverMade) {
    corvel::testing::TempRoot root;
    Phone phone;
    auto host = std::make_shared<Host>();
    auto early = rt::GVNotificationCompanionConnection::notificationUIConnectionWithDelegate(host);
    bool earlyConnected = false;
    early->connectToAppBundleIDEnableImageCacheCompletion("com.example.remote", true, [&] { earlyConnected = true; });
    // Called before the main loop has had a turn, so set-up steps queued for this thread have not
    // run yet.
    early->invalidate();

    // A later connection's set-up is a turn of the phone and of the main
    // queue after the early one's would have been.
    auto second = std::make_shared<Host>();
    auto later = rt::GVNotificationCompanionConnection::notificationUIConnectionWithDelegate(second);
    bool connected = false;
    later->connectToAppBundleIDEnableImageCacheCompletion("com.example.remote", true, [&] { connected = true; });
    ASSERT_TRUE(pumpUntil([&] { return connected; }));
    // Gives a late completion of the early connection some more turns before its absence is
    // checked.
    platform::dispatch::RunLoop::main().runFor(20ms);
    EXPECT_FALSE(earlyConnected);
    EXPECT_TRUE(early->clientIdentifier().empty());
    // Giving up early is silent: neither a failure nor an invalidation reaches the delegate.
    EXPECT_FALSE(host->failed);
    EXPECT_FALSE(host->invalidated);
}

}  // namespace
