// PlaceEventsPlugin as the system runs it: corvel-launchd starts the event
// agent and the location daemon corvel-locationd; the plug-in registers
// with the daemon, and a wake the daemon's control asks for launches the
// job that names the client, and tells it again while it runs.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>

#include "platform/launch/service_identity.h"
#include "platform/location/geofix_registration.h"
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

// Runs the launcher with the event agent and the location daemon under a temporary root, and
// follows a wake from the daemon's control through the plug-in to a job. SetUp only lays out
// files; each test then calls launch() itself, because the entitlement policy differs between
// tests and is written before the launcher starts. The tests see the result in two logs: the job's
// own, which shows starts and fires, and the launcher's, which shows services coming up and wakes
// refused.
class PlaceEventsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string bin = fs::path(EVENTAGENTD_PATH).parent_path().string();
        corvel::testing::installBundle(root_, PLACEEVENTS_BUNDLE, "/System/Library/LaunchEventPlugins/PlaceEventsPlugin.bundle");
        for (const char *name : {"corvel-eventagentd", "corvel-locationd"})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(SOURCE_DIR) + "/deliverables/" + name + "/launch.plist", bin + "/" + name));
        events_ = root_.path() + "/place-events.log";
        const std::string job = fs::canonical(BTA_JOB_PATH).string();
        // The key "place" names the event, and the job logs it as "place fired". ClientName is
        // what a wake must name to reach this job. The last program argument is the event stream
        // the job listens on once it runs.
        Value description = Value::Dictionary{
            {"Label", Value("com.ovrin.test.walker")},
            {"Program", Value(job)},
            {"ProgramArguments", Value(Value::Array{Value(job), Value(events_), Value("com.ovrin.PlaceEventsPlugin")})},
            {"LaunchEvents",
             Value(Value::Dictionary{{"com.ovrin.PlaceEventsPlugin",
                                      Value(Value::Dictionary{{"place", Value(Value::Dictionary{
                                                                           {"ClientName", Value("com.ovrin.test.walker")}})}})}})}};
        ASSERT_TRUE(plist::writeFileAtomically(root_.resolve("/etc/corvel/launch/walker.plist"), description,
                                               plist::Format::Xml));
    }
    // The daemon's program holds the location service's entitlement, or not.
    void launch(bool daemonEntitled) {
        // The control entitlement is granted in both cases, since locationd() runs this same
        // program as the control tool: without it the refusal test could not ask for its wake.
        Value::Dictionary daemon{{location::kGeofixControlEntitlement, Value(true)}};
        if (daemonEntitled) daemon[location::kGeofixServiceEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical(LAUNCHD_PATH).string(), {{launch::kServiceOwnerEntitlement, Value(true)}}},
                    {fs::canonical(LOCATIOND_PATH).string(), daemon}}));
        launcher_ = ChildProcess::startWithOutputIn(root_.path() + "/launchd.log", LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([&] {
            const std::string log = readFile(root_.path() + "/launchd.log");
            // Both services must be up, in whichever order they log it.
            return log.find("Serving com.ovrin.corvel-eventagentd") != std::string::npos &&
                   log.find("Serving com.ovrin.geofixd.registration") != std::string::npos;
        }, 30s)) << readFile(root_.path() + "/launchd.log");
    }
    void TearDown() override {
        launcher_.signal(SIGTERM);
        if (!launcher_.wait(10s)) launcher_.signal(SIGKILL);
    }
    // The control's answer line ("woke agents=1").
    std::string locationd(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/locationd-control.out";
        ChildProcess tool = ChildProcess::startWithOutputIn(out, LOCATIOND_PATH, args);
        auto status = tool.wait(30s);
        // A timeout, a signal and a nonzero exit all give the "failed: " prefix, so no failed run
        // can pass for an answer.
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return "failed: " + readFile(out);
        return readFile(out);
    }

    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::string events_;
};

TEST_F(PlaceEventsE2E, AWakeFromTheLocationDaemonLaunchesTheClientsJobAndTellsItAgainWhileItRuns) {
    // An ASSERT inside launch() returns only from launch(); this ends the test too.
    ASSERT_NO_FATAL_FAILURE(launch(true));
    // The plug-in registers on its first token, a moment after the agent serves.
    ASSERT_TRUE(waitUntil([&] { return locationd({"status"}).find("registered agents=1") != std::string::npos; }, 30s))
        << locationd({"status"}) << readFile(root_.path() + "/launchd.log");
    // The count is of agents told, not of jobs started: a name no job has still gives 1, and the
    // job's log stays empty.
    EXPECT_NE(locationd({"wake", "com.ovrin.test.nobody"}).find("woke agents=1"), std::string::npos);
    // An empty name is refused and told, not passed on as a wake.
    EXPECT_EQ(locationd({"wake", ""}), "failed: corvel-locationd: no client named\n");
    EXPECT_EQ(readFile(events_), "");
    ASSERT_NE(locationd({"wake", "com.ovrin.test.walker"}).find("woke agents=1"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return readFile(events_) == "started\nplace fired\n"; }, 30s))
        << readFile(events_) << readFile(root_.path() + "/launchd.log");
    // The job has logged its first fire by now, so this wake finds it running: a second "place
    // fired" with no second "started" shows the same run heard it.
    ASSERT_NE(locationd({"wake", "com.ovrin.test.walker"}).find("woke agents=1"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return readFile(events_) == "started\nplace fired\nplace fired\n"; }, 30s))
        << readFile(events_);
}

TEST_F(PlaceEventsE2E, AWakeFromAServerWithoutTheLocationDaemonsEntitlementLaunchesNothing) {
    ASSERT_NO_FATAL_FAILURE(launch(false));
    ASSERT_TRUE(waitUntil([&] { return locationd({"status"}).find("registered agents=1") != std::string::npos; }, 30s))
        << locationd({"status"});
    // The daemon still counts the agent as woken; the refusal comes on the receiving side.
    ASSERT_NE(locationd({"wake", "com.ovrin.test.walker"}).find("woke agents=1"), std::string::npos);
    // Waiting for the refusal first gives the empty job log below its meaning: the wake had
    // arrived and been turned down, not merely been slow.
    ASSERT_TRUE(waitUntil([&] {
        return readFile(root_.path() + "/launchd.log").find("ignored a wake from a process that is not the location daemon") !=
               std::string::npos;
    }, 30s)) << readFile(root_.path() + "/launchd.log");
    EXPECT_EQ(readFile(events_), "");
}

}  // namespace
