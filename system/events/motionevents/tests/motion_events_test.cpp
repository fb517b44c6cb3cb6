// MotionEventsPlugin with the device registry in this process: HID
// services that declare their interest get each activity of an accepted
// confidence as a property, services that go away get nothing more, and
// motion that was not there at load starts at the location daemon's
// registration notice.

#include "system/events/motionevents/motion_events_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/publisher.h"
#include "platform/devreg/server/daemon.h"
#include "platform/location/geofix_registration.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using corvel::testing::waitUntil;
namespace motion = platform::motion;
namespace fs = std::filesystem;

// A HID service that records the properties set on it.
struct Service {
    // Guards activities, which the property handler fills while the test thread reads it through
    // count and last.
    std::mutex mutex;
    std::vector<Value> activities;
    // Declared last so that it is released first, before the vector and mutex its handler reaches
    // through a raw this.
    std::shared_ptr<devreg::PublishedEntry> entry;

    explicit Service(bool interested) {
        devreg::PublishSpec spec;
        spec.className = "IOHIDService";
        spec.properties = {{"Product", Value("test-service")}};
        // An uninterested service lacks the key altogether, rather than carrying it as false.
        if (interested) spec.properties[sys::kMotionActivityInterestedKey] = Value(true);
        devreg::PublishedEntry::Handlers handlers;
        handlers.setProperties = [this](const Value::Dictionary &properties, const devreg::EntryCaller &) {
            std::lock_guard lock(mutex);
            auto it = properties.find(sys::kMotionActivityDispatchKey);
            if (it != properties.end()) activities.push_back(it->second);
            return devreg::kIOReturnSuccess;
        };
        entry = devreg::PublishedEntry::publish(spec, handlers);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return activities.size();
    }
    Value last() {
        std::lock_guard lock(mutex);
        return activities.empty() ? Value() : activities.back();
    }
};

// Runs the registry daemon in this process and keeps the plugin on one serial queue. The services
// helper reads the service map through sync on that queue, since the plugin has no lock of its
// own.
class MotionEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto &root = corvel::testing::processTempRoot();
        // The policy grants the rights by executable path, here this test's own binary, and is
        // written before the daemon is created.
        Value::Dictionary all{{devreg::kPublishEntitlement, Value(true)}, {devreg::kModifyEntitlement, Value(true)}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{fs::read_symlink("/proc/self/exe").string(), all}}));
        setAvailable(std::nullopt);
        Error error;
        daemon_ = devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon_) << error.description();
    }
    void TearDown() override {
        // Released on the queue so that the destructor can't overlap a block running there.
        if (plugIn_) queue_->sync([&] { plugIn_.reset(); });
        setAvailable(std::nullopt);
        daemon_->cancel();
    }
    // There are three states: true and false write the fact, while an empty optional writes a file
    // without it. The first test starts in that last state and expects motion to be on.
    static void setAvailable(std::optional<bool> available) {
        const std::string path = devicefacts::factsFilePath();
        fs::create_directories(fs::path(path).parent_path());
        Value::Dictionary facts;
        if (available) facts[motion::kActivityAvailableFact] = Value(*available);
        ASSERT_TRUE(plist::writeFileAtomically(path, Value(facts), plist::Format::Xml));
    }
    void start() {
        queue_->sync([&] {
            plugIn_ = sys::MotionEventsPlugin::create();
            started_ = plugIn_->startListeningWithDispatchQueue(queue_);
        });
        ASSERT_TRUE(started_);
    }
    size_t services() {
        size_t n = 0;
        queue_->sync([&] { n = plugIn_->listeningServices().size(); });
        return n;
    }
    static motion::CMMotionActivity walking(uint32_t confidence) {
        motion::CMMotionActivity a = *motion::activityNamed("walking");
        a.confidence = confidence;
        a.startDate = Value::Date{800000000};
        return a;
    }

    std::shared_ptr<devreg::server::Daemon> daemon_;
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("com.ovrin.test.motionevents");
    std::shared_ptr<sys::MotionEventsPlugin> plugIn_;
    bool started_ = false;
};

TEST_F(MotionEventsTest, InterestedServicesGetActivitiesOfAcceptedConfidenceUntilTheyGo) {
    Service first(true), uninterested(false);
    ASSERT_TRUE(first.entry && uninterested.entry);
    start();
    EXPECT_TRUE(plugIn_->listeningForMotion());
    // The first service was there before the start and is found by copyServices, while this one
    // arrives through the matching callback; a count of 2 shows that both paths work.
    Service second(true);  // appears after the start
    ASSERT_TRUE(waitUntil([&] { return services() == 2; }));

    log::MemorySink sink;
    // The rejected 3 goes first and its log line is awaited, so a count of 1 after the 2 shows
    // that the 3 set nothing.
    ASSERT_TRUE(motion::postSimulatedActivity(walking(3)));
    ASSERT_TRUE(waitUntil([&] { return sink.contains("MotionEventsPlugin: Invalid confidence value 3"); }));
    ASSERT_TRUE(motion::postSimulatedActivity(walking(2)));
    ASSERT_TRUE(waitUntil([&] { return first.count() == 1 && second.count() == 1; }));
    EXPECT_EQ(first.last(), Value(Value::Dictionary{{"stationary", Value(false)},
                                                    {"walking", Value(true)},
                                                    {"running", Value(false)},
                                                    {"automotive", Value(false)},
                                                    {"unknown", Value(false)},
                                                    {"startDate", Value(Value::Date{800000000})},
                                                    {"confidence", Value(2)}}));
    EXPECT_EQ(uninterested.count(), 0u);

    second.entry->terminate();
    ASSERT_TRUE(waitUntil([&] { return services() == 1; }));
    // The removal block erases and then logs, and services() runs on the same queue, so a count of
    // 1 means the line is already written.
    EXPECT_TRUE(sink.contains("MotionEventsPlugin: Service removed"));
    ASSERT_TRUE(motion::postSimulatedActivity(walking(0)));
    ASSERT_TRUE(waitUntil([&] { return first.count() == 2; }));
    // dispatchActivity sets the services one after another, so the first may reach 2 while the
    // loop still runs. The empty sync waits for the loop to end, after which a set on the second
    // would show.
    queue_->sync([] {});
    EXPECT_EQ(second.count(), 1u) << "a service that went away hears nothing more";
}

TEST_F(MotionEventsTest, MotionThatWasNotThereStartsAtTheLocationDaemonsNotice) {
    Service service(true);
    setAvailable(false);
    start();
    EXPECT_FALSE(plugIn_->listeningForMotion());
    EXPECT_TRUE(plugIn_->listeningForServices()) << "the services are kept";
    // Written before the notice is posted: a notice makes just one attempt, and an attempt that
    // finds false isn't repeated.
    setAvailable(true);
    ASSERT_EQ(notify::post(location::kGeofixRegistrationNotification), notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] {
        bool listening = false;
        queue_->sync([&] { listening = plugIn_->listeningForMotion(); });
        return listening;
    }));
    // The activity is posted once and goes just to services listed when it is dispatched, so the
    // listing is awaited first.
    ASSERT_TRUE(waitUntil([&] { return services() == 1; }));
    ASSERT_TRUE(motion::postSimulatedActivity(walking(1)));
    ASSERT_TRUE(waitUntil([&] { return service.count() == 1; }));
}

}  // namespace
