// The coaching exchange: its values read back as written and refuse what
// does not fit, and the service carries requests to the providers and their
// responses back, for entitled peers only.

#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <mutex>

#include "platform/health/coaching.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "tests/support/test_support.h"

namespace health = platform::health;
using platform::Value;

namespace {

// An encoded request that decodes as it stands, so a test can break one key of a copy and know
// what a refusal is for. The UUID is drawn anew at each call.
Value requestValue() {
    health::VKCoachingAlertRequest r;
    r.UUID = Value::Uuid::random().string();
    r.submanagerIdentifier = health::VKCoachingDailyGoalProgressManagerIdentifier;
    r.forced = true;
    r.experimentInstance = "E";
    // The goal types mix an unsigned integer, a string and a signed integer on purpose:
    // goalTypes() has to cope with all three.
    r.userInfo.set(health::VKCoachingGoalTypesKey, Value(Value::Array{Value(uint64_t{1}), Value("x"), Value(3)}));
    return r.encode();
}

TEST(CoachingValues, ReadBackAndRefuseWrongTypes) {
    auto r = health::VKCoachingAlertRequest::decode(requestValue());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->forced);
    EXPECT_EQ(r->experimentInstance, std::optional<std::string>("E"));
    // A goal type that is not a number is skipped and does not fail the request: 1, "x" and 3 give
    // 1 and 3. The signed 3 comes out unsigned like the 1.
    EXPECT_EQ(r->goalTypes(), (std::vector<uint64_t>{1, 3}));

    // The UUID is broken in two ways, by its type and by a string that is no UUID. The last case
    // has the right type and is refused for its content, an identifier of 5000 characters.
    struct {
        const char *key;
        Value value;
    } broken[] = {{"UUID", Value(5)}, {"UUID", Value("not a uuid")}, {"forced", Value("yes")},
                  {"userInfo", Value(Value::Array{})}, {"experimentInstance", Value(1)},
                  {"submanagerIdentifier", Value(std::string(5000, 'x'))}};
    for (const auto &b : broken) {
        // A fresh valid request each round, so the key broken in one round cannot cause the
        // refusal in the next.
        Value v = requestValue();
        v.set(b.key, b.value);
        platform::Error error;
        EXPECT_FALSE(health::VKCoachingAlertRequest::decode(v, &error)) << b.key;
        EXPECT_EQ(error.domain(), health::kCoachingErrorDomain) << b.key;
    }

    // The user info passed here is the integer 3, not a dictionary. Building, encoding and
    // decoding the response must all get past it.
    health::VKCoachingAlertResponse response = health::VKCoachingAlertResponse::responseWithRequestUserInfo(*r, Value(3));
    response.startDate = Value::Date{10};
    response.endDate = Value::Date{70};
    response.failed = true;
    health::VKCoachingAlertDismissAction action;
    action.recordIdentifier = r->UUID;
    action.subsectionIdentifier = "S";
    action.actionType = 2;
    response.addAction(action);
    auto back = health::VKCoachingAlertResponse::decode(response.encode());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->failed);
    EXPECT_EQ(back->endDate->secondsSinceReference, 70);
    ASSERT_EQ(back->actions.size(), 1u);
    EXPECT_EQ(back->actions[0].actionType, 2);
    EXPECT_TRUE(back->userInfo.isDictionary()) << "a user info that is not a dictionary becomes an empty one";
    // One element that is no action refuses the whole response, unlike a stray goal type in a
    // request, which is only passed over.
    Value bad = response.encode();
    bad.set("actions", Value(Value::Array{Value("x")}));
    EXPECT_FALSE(health::VKCoachingAlertResponse::decode(bad));
}

// Keeps what it is shown for the test to poll. The callback may run on another thread than the
// test's, so both sides take the mutex.
class Observer : public health::VKCoachingAlertObserver {
  public:
    void showCoachingAlertRequests(const std::vector<health::VKCoachingAlertRequest> &requests) override {
        std::lock_guard lock(mutex);
        for (const auto &r : requests) seen.push_back(r);
    }
    std::mutex mutex;
    std::vector<health::VKCoachingAlertRequest> seen;
};

// Runs the coaching service inside the test process, so one process is both service and peer. The
// root is declared first and so destroyed last, after the service and the connections that work
// under it.
class CoachingServiceTest : public ::testing::Test {
  protected:
    // Brings the service up; a test calls it before it makes a client. The entitlement policy is
    // written before the listener exists, so no peer can connect ahead of it.
    void serve(bool entitled) {
        Value::Dictionary e;
        if (entitled) e[health::kCoachingEntitlement] = true;
        // The policy is keyed by executable path. The peers here are this same test binary, so its
        // own path, read from /proc/self/exe, is the one that gets the entitlement or goes
        // without.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), e}}));
        listener_ = platform::ipc::Listener::create(health::kCoachingServiceName, queue_);
        ASSERT_TRUE(listener_);
        service_ = std::make_shared<health::CoachingService>(queue_);
        // The handler captures its own reference to the service, not the fixture, so the service
        // lives as long as the handler does.
        auto service = service_;
        peers_ = platform::ipc::PeerSet::serve(*listener_, queue_,
                                               [service](const auto &peer, const Value &m) { service->handle(peer, m); });
        // Activated last, once the peer set's handler is in place to take the first message.
        listener_->activate();
    }
    // Either pointer is null when serve() stopped early at a failed assertion, hence the checks.
    void TearDown() override {
        if (peers_) peers_->end();
        if (listener_) listener_->cancel();
    }
    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::dispatch::Queue> queue_ = platform::dispatch::Queue::createSerial("test.coaching");
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::shared_ptr<platform::ipc::PeerSet> peers_;
    std::shared_ptr<health::CoachingService> service_;
};

TEST_F(CoachingServiceTest, CarriesARequestToTheProviderAndItsResponseBack) {
    serve(true);
    auto client = health::VKHealthServicesClient::create();
    auto observer = std::make_shared<Observer>();
    client->registerCoachingAlertObserver(observer);
    // Registering crosses the connection and takes effect later. Without this wait the request
    // below could reach the service first and be counted as shown to 0 observers.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return service_->observerCount() == 1; }));

    // Shared with handlers that may run after the test's end.
    struct Seen {
        std::mutex mutex;
        std::optional<Value> back;
        std::optional<bool> delivered;
    };
    auto seen = std::make_shared<Seen>();
    auto coach = platform::ipc::Connection::createForService(health::kCoachingServiceName, nullptr);
    coach->setEventHandler([seen](const Value &event) {
        std::lock_guard lock(seen->mutex);
        // Events that carry no response are passed over, so only the service's forwarded answer
        // fills back.
        if (event.get("response")) seen->back = *event.get("response");
    });
    coach->activate();
    Value m = Value::dictionary();
    m.set("requestType", "coachingRequests");
    m.set("requests", Value(Value::Array{requestValue()}));
    Value reply = coach->sendWithReplySync(m, std::chrono::seconds(10));
    EXPECT_EQ(reply.get("observers")->intValue(), 1);
    // The reply tells how many observers there are, not that one has run its callback, so the
    // arrival is waited for on its own.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(observer->mutex);
        return observer->seen.size() == 1;
    }));

    // Built from the request as the observer got it, so the UUID compared at the end has made the
    // trip both ways.
    auto response = health::VKCoachingAlertResponse::responseWithRequestUserInfo(observer->seen[0], Value::dictionary());
    response.failed = true;
    client->coachingAlertDidCompleteWithResponse(response, [seen](bool ok, const platform::Error &) {
        std::lock_guard lock(seen->mutex);
        seen->delivered = ok;
    });
    // The response reaches the coach and the completion reaches the client independently, in
    // either order, so both are waited for.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(seen->mutex);
        return seen->back.has_value() && seen->delivered.has_value();
    }));
    std::lock_guard lock(seen->mutex);
    EXPECT_TRUE(*seen->delivered);
    EXPECT_EQ(health::VKCoachingAlertResponse::decode(*seen->back)->UUID, observer->seen[0].UUID);
    coach->cancel();
    client->invalidate();
}

TEST_F(CoachingServiceTest, RefusesPeersWithoutTheCoachingEntitlement) {
    serve(false);
    auto coach = platform::ipc::Connection::createForService(health::kCoachingServiceName, nullptr);
    coach->setEventHandler([](const Value &) {});
    coach->activate();
    Value m = Value::dictionary();
    m.set("requestType", "coachingRequests");
    m.set("requests", Value(Value::Array{requestValue()}));
    Value reply = coach->sendWithReplySync(m, std::chrono::seconds(10));
    // A refused peer still gets a reply, with result false and a reason that names the entitlement
    // it lacks, so the caller does not wait out its 10 seconds.
    ASSERT_TRUE(reply.get("result"));
    EXPECT_FALSE(reply.get("result")->boolValue());
    EXPECT_NE(reply.get("reason")->stringValue().find(health::kCoachingEntitlement), std::string::npos);
    EXPECT_EQ(service_->observerCount(), 0u);
    coach->cancel();
}

}  // namespace

// Counts the hides apart from the alerts shown, so a test can check that each kind of message went
// to its own callback.
class SedentaryObserver : public health::VKActivitySedentaryAlertObserver {
  public:
    void showSedentaryAlert(const health::VKSedentaryAlertRequest &r) override {
        std::lock_guard lock(mutex);
        shown.push_back(r);
    }
    void hideSedentaryActivityAlert() override {
        std::lock_guard lock(mutex);
        ++hidden;
    }
    std::mutex mutex;
    std::vector<health::VKSedentaryAlertRequest> shown;
    int hidden = 0;
};

TEST_F(CoachingServiceTest, CarriesStandRemindersToObserversAndKeepsTheirResponses) {
    serve(true);
    auto client = health::VKHealthServicesClient::create();
    auto observer = std::make_shared<SedentaryObserver>();
    client->setSedentaryAlertObserver(observer);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return service_->observerCount() == 1; }));
    auto coach = platform::ipc::Connection::createForService(health::kCoachingServiceName, nullptr);
    coach->setEventHandler([](const Value &) {});
    coach->activate();
    // Sends one message and waits for the reply. The alert key is left out when there is none, as
    // for hiding an alert or asking for the kept responses.
    auto ask = [&](const char *type, std::optional<Value> alert) {
        Value m = Value::dictionary();
        m.set("requestType", type);
        if (alert) m.set("alert", *alert);
        return coach->sendWithReplySync(m, std::chrono::seconds(10));
    };
    health::VKSedentaryAlertRequest request;
    request.alertType = 3;
    request.timeoutDate = Value::Date{600};
    request.activeHourCount = 4;
    request.totalHourCount = 9;
    request.experimentInstance = std::string("e1");
    EXPECT_EQ(ask("sedentaryAlert", request.encode()).get("observers")->intValue(), 1);
    // Hour counts are of one day; a request without a time-out is refused.
    Value bad = request.encode();
    bad.set("activeHourCount", int64_t{25});
    EXPECT_FALSE(ask("sedentaryAlert", bad).get("result")->boolValue());
    // Started again from the valid request, so the count of 25 is gone and only the missing
    // time-out can be what is refused.
    bad = request.encode();
    bad.remove("timeoutDate");
    EXPECT_FALSE(ask("sedentaryAlert", bad).get("result")->boolValue());
    EXPECT_TRUE(ask("hideSedentaryAlert", std::nullopt).get("result")->boolValue());
    // Three alerts were sent, but only the valid one may be shown: a refused one that got through
    // would make the size 2 and this wait would run out.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(observer->mutex);
        return observer->shown.size() == 1 && observer->hidden == 1;
    }));
    {
        std::lock_guard lock(observer->mutex);
        EXPECT_EQ(observer->shown[0].activeHourCount, 4);
        EXPECT_EQ(observer->shown[0].experimentInstance, "e1");
    }

    // This response is not made from a request and its UUID is new, yet the service takes it. Its
    // manager identifier is the sedentary one, and it is read back below with sedentaryResponses.
    health::VKCoachingAlertResponse response;
    response.UUID = Value::Uuid::random().string();
    response.submanagerIdentifier = health::VKCoachingSedentaryTimerManagerIdentifier;
    health::VKCoachingAlertDismissAction action;
    action.recordIdentifier = response.UUID;
    action.dismissReason = 3;
    action.dwellTime = 2.5;
    response.addAction(action);
    // 0 is not answered yet, 1 delivered, 2 failed. Waiting for any value but 0 lets a failure end
    // the wait at once and show in the check after it.
    auto delivered = std::make_shared<std::atomic<int>>(0);
    client->coachingAlertDidCompleteWithResponse(response, [delivered](bool ok, const platform::Error &) {
        *delivered = ok ? 1 : 2;
    });
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return delivered->load() != 0; }));
    EXPECT_EQ(delivered->load(), 1);
    // Asked only after the completion has run, so the response has already reached the service
    // when the kept ones are listed.
    const Value kept = ask("sedentaryResponses", std::nullopt);
    ASSERT_EQ(kept.get("responses")->asArray()->size(), 1u);
    auto back = health::VKCoachingAlertResponse::decode(kept.get("responses")->asArray()->front());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->actions.at(0).dismissReason, 3);
    EXPECT_EQ(back->actions.at(0).dwellTime, 2.5);
    coach->cancel();
    client->invalidate();
}
