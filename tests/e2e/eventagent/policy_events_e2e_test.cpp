// DeviceFactsEventsPlugin, ProfilePolicyPlugin and MotionEventsPlugin as
// the system runs them: corvel-launchd starts the event agent and the
// registry; the agent loads the provider bundle, installs the factory
// plug-in and starts the event module. A changed device fact launches the
// job that asked for it; the SIM going away, played by corvel-telephonyctl,
// has the profile service check the carrier profile; an activity played by
// corvel-motionctl reaches this test's HID service.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <mutex>

#include "platform/devicefacts/bulk_updates.h"
#include "platform/devreg/publisher.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

class PolicyEventsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string bin = fs::path(EVENTAGENTD_PATH).parent_path().string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical(EVENTAGENTD_PATH).string(),
                     {{"com.ovrin.telephony.client", Value(true)}, {devreg::kModifyEntitlement, Value(true)}}},
                    {fs::read_symlink("/proc/self/exe").string(), {{devreg::kPublishEntitlement, Value(true)}}}}));
        for (const std::string bundle : {DEVICEFACTSEVENTS_BUNDLE, PROFILEPOLICY_BUNDLE, MOTIONEVENTS_BUNDLE}) {
            corvel::testing::installBundle(root_, bundle,
                                           "/System/Library/LaunchEventPlugins/" + fs::path(bundle).filename().string());
        }
        for (const char *name : {"corvel-eventagentd", "corvel-devregd"})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(SOURCE_DIR) + "/deliverables/" + name + "/launch.plist", bin + "/" + name));
        events_ = root_.path() + "/facts-events.log";
        const std::string job = fs::canonical(BTA_JOB_PATH).string();
        Value description = Value::Dictionary{
            {"Label", Value("com.ovrin.test.region-watcher")},
            {"Program", Value(job)},
            {"ProgramArguments",
             Value(Value::Array{Value(job), Value(events_), Value("com.ovrin.Factwell.DeviceFactsEventsPlugin")})},
            {"LaunchEvents", Value(Value::Dictionary{
                                 {"com.ovrin.Factwell.DeviceFactsEventsPlugin",
                                  Value(Value::Dictionary{{"region", Value(Value::Dictionary{
                                                                         {"Queries", Value(Value::Array{Value("RegionCode")})}})}})}})}};
        ASSERT_TRUE(plist::writeFileAtomically(root_.resolve("/etc/corvel/launch/region-watcher.plist"), description,
                                               plist::Format::Xml));
        launcher_ = ChildProcess::startWithOutputIn(log(), LAUNCHD_PATH);
        // The provider is handed the job's event once the agent serves.
        ASSERT_TRUE(waitUntil([&] {
            const std::string text = readFile(log());
            return text.find("Serving com.ovrin.corvel-eventagentd") != std::string::npos &&
                   text.find("Profile connection: performBootTimeChecks") != std::string::npos &&
                   text.find("MotionEventsPlugin: Initialized successfully") != std::string::npos &&
                   text.find("event region of com.ovrin.Factwell.DeviceFactsEventsPlugin is token") != std::string::npos;
        }, 30s)) << readFile(log());
    }
    void TearDown() override {
        launcher_.signal(SIGTERM);
        if (!launcher_.wait(10s)) launcher_.signal(SIGKILL);
    }
    std::string log() const { return root_.path() + "/launchd.log"; }

    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::string events_;
};

TEST_F(PolicyEventsE2E, AChangedFactLaunchesTheJobThatAskedAndTheSIMGoingAwayChecksTheCarrierProfile) {
    // The registration is made on the provider's queue a moment after the
    // token is logged: change the answer until the job hears of it.
    int n = 0;
    ASSERT_TRUE(waitUntil([&] {
        if (readFile(events_).find("region fired\n") != std::string::npos) return true;
        devicefacts::setAnswer("RegionCode", Value("E2E/" + std::to_string(++n)));
        return false;
    }, 30s)) << readFile(events_) << readFile(log());
    EXPECT_EQ(readFile(events_).rfind("started\nregion fired\n", 0), 0u) << readFile(events_);

    ChildProcess tool = ChildProcess::start(TELEPHONYCTL_PATH, {"sim", "absent"});
    auto status = tool.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ASSERT_TRUE(waitUntil([&] {
        const std::string text = readFile(log());
        return text.find("SIM has been removed.") != std::string::npos &&
               text.find("Profile connection: checkCarrierProfile") != std::string::npos;
    }, 30s)) << readFile(log());
}

TEST_F(PolicyEventsE2E, AMotionActivityReachesTheHIDServicesThatAskForIt) {
    std::mutex mutex;
    std::vector<Value> activities;
    devreg::PublishSpec spec;
    spec.className = "IOHIDService";
    spec.properties = {{"MotionActivityInterested", Value(true)}};
    devreg::PublishedEntry::Handlers handlers;
    handlers.setProperties = [&](const Value::Dictionary &properties, const devreg::EntryCaller &) {
        std::lock_guard lock(mutex);
        if (auto it = properties.find("MotionActivityDispatch"); it != properties.end()) activities.push_back(it->second);
        return devreg::kIOReturnSuccess;
    };
    auto service = devreg::PublishedEntry::publish(spec, handlers);
    ASSERT_TRUE(service);
    auto heard = [&] {
        std::lock_guard lock(mutex);
        return activities;
    };
    // The module takes the service a moment after it appears.
    ASSERT_TRUE(waitUntil([&] { return readFile(log()).find("MotionEventsPlugin: Service added") != std::string::npos; }, 30s))
        << readFile(log());
    auto play = [&](const char *confidence) {
        ChildProcess tool = ChildProcess::start(MOTIONCTL_PATH, {"activity", "running", confidence});
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    };
    // The co-processor keeps its latest activity: each is played once the
    // one before was taken.
    ASSERT_TRUE(play("3"));
    ASSERT_TRUE(waitUntil([&] { return readFile(log()).find("MotionEventsPlugin: Invalid confidence value 3") != std::string::npos; }, 30s))
        << readFile(log());
    ASSERT_TRUE(play("1"));
    ASSERT_TRUE(waitUntil([&] { return heard().size() == 1; }, 30s)) << readFile(log());
    const Value activity = heard()[0];
    EXPECT_EQ(activity.get("running")->boolValue(), true);
    EXPECT_EQ(activity.get("confidence")->intValue(), 1) << "confidence 3 was dropped";
    service->terminate();
}

}  // namespace
