// The event agent as the system runs it: corvel-launchd starts
// corvel-eventagentd, the registry and the network; the agent loads
// JobTriggerPlugin, which is handed a job's request for external power.
// Plugging power in with corvel-devregctl starts the job with status 2;
// at its window's end it is told again, with JobExpired true. A job that
// waits on JobEventsPlugin for an executable starts once the file is
// made executable. A job on a DiskZidizPlugin queue directory that takes
// one item a run is started until the queue is empty; one told of a file's
// change while it runs is not started again for it once it ends, nor for one
// it heard as it checked in, and is for one kept while it ended unheard, or
// one it did not take as it checked in.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/background_task_agent.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/named.h"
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

class EventAgentE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary control{{"com.ovrin.devreg.control", Value(true)}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical(DEVREGCTL_PATH).string(), control},
                    {fs::canonical(EVENTAGENTD_PATH).string(),
                     {{"com.ovrin.devreg.control", Value(true)}, {"com.ovrin.telephony.client", Value(true)}}}}));
        // The bundle where the agent looks for it.
        for (const std::string bundle : {JOBTRIGGER_BUNDLE, JOBEVENTS_BUNDLE, DISKZIDIZ_BUNDLE}) {
            corvel::testing::installBundle(root_, bundle,
                                           "/System/Library/LaunchEventPlugins/" + fs::path(bundle).filename().string());
        }
        for (const char *name : {"corvel-eventagentd", "corvel-devregd", "corvel-networkd"}) {
            const std::string program = std::string(fs::path(EVENTAGENTD_PATH).parent_path()) + "/" + name;
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(SOURCE_DIR) + "/deliverables/" + name + "/launch.plist", program));
        }
        events_ = root_.path() + "/bta-events.log";
        // The job: launched on its background-task event, which asks for
        // external power until a window end some seconds from now. The
        // system is up and the job told within a quarter second unloaded,
        // but sanitized systems on a loaded virtual machine took up to four
        // seconds to come up, past a window that ended then: it leaves twelve.
        windowEnd_ = dispatch::currentDateSinceReferenceDate() + 12;
        Value::Dictionary request{{launch::kBackgroundTaskAgentPowerPluggedinTime, Value(0.0)},
                                  {launch::kBackgroundTaskAgentJobWindowEndTime, Value(windowEnd_)},
                                  {launch::kBackgroundTaskAgentPowerOptLevel, Value(1)},
                                  {launch::kBackgroundTaskAgentClientName, Value("e2e-job")}};
        Value job = Value::Dictionary{
            {"Label", Value("com.ovrin.test.bta-job")},
            {"Program", Value(fs::canonical(BTA_JOB_PATH).string())},
            {"ProgramArguments", Value(Value::Array{Value(fs::canonical(BTA_JOB_PATH).string()), Value(events_)})},
            {"LaunchEvents",
             Value(Value::Dictionary{{launch::kBackgroundTaskAgentEventStream,
                                      Value(Value::Dictionary{{"power", Value(std::move(request))}})}})}};
        ASSERT_TRUE(plist::writeFileAtomically(root_.resolve("/etc/corvel/launch/bta-job.plist"), job,
                                               plist::Format::Xml));
        tool_ = root_.path() + "/bin/tool";
        toolEvents_ = root_.path() + "/tool-events.log";
        Value waiter = Value::Dictionary{
            {"Label", Value("com.ovrin.test.tool-waiter")},
            {"Program", Value(fs::canonical(BTA_JOB_PATH).string())},
            {"ProgramArguments", Value(Value::Array{Value(fs::canonical(BTA_JOB_PATH).string()), Value(toolEvents_)})},
            {"LaunchEvents", Value(Value::Dictionary{
                                 {"com.ovrin.JobEventsPlugin",
                                  Value(Value::Dictionary{{"tool", Value(Value::Dictionary{{"Executable", Value(tool_)}})}})}})}};
        ASSERT_TRUE(plist::writeFileAtomically(root_.resolve("/etc/corvel/launch/tool-waiter.plist"), waiter,
                                               plist::Format::Xml));
        // Takes one item a run, and is still running as the queue's change
        // from that is told.
        queue_ = root_.resolve(kQueue);
        taken_ = root_.path() + "/taken.log";
        fs::create_directories(queue_);
        const std::string drain = "f=$(ls '" + queue_ + "' | head -n 1); [ -n \"$f\" ] && echo \"$f\" >> '" + taken_ +
                                  "' && rm -f '" + queue_ + "'/\"$f\"; sleep 0.3";
        Value drainer = Value::Dictionary{
            {"Label", Value("com.ovrin.test.queue-drainer")},
            {"Program", Value("/bin/sh")},
            {"ProgramArguments", Value(Value::Array{Value("/bin/sh"), Value("-c"), Value(drain)})},
            {"LaunchEvents",
             Value(Value::Dictionary{
                 {"com.ovrin.DiskZidizPlugin",
                  Value(Value::Dictionary{{"queue", Value(Value::Dictionary{{"QueueDirectories", Value(kQueue)}})}})}})}};
        ASSERT_TRUE(plist::writeFileAtomically(root_.resolve("/etc/corvel/launch/queue-drainer.plist"), drainer,
                                               plist::Format::Xml));
        // Listens for the fires of a file's changes while it runs. The file
        // is there from the start, so the agent's watch is on it alone.
        watched_ = root_.resolve("/var/mobile/TestWatched");
        std::ofstream(watched_).put('x');
        watcherEvents_ = root_.path() + "/watcher-events.log";
        Value watcher = Value::Dictionary{
            {"Label", Value(kWatcher)},
            {"Program", Value(fs::canonical(BTA_JOB_PATH).string())},
            {"ProgramArguments", Value(Value::Array{Value(fs::canonical(BTA_JOB_PATH).string()), Value(watcherEvents_),
                                                    Value("com.ovrin.DiskZidizPlugin")})},
            {"LaunchEvents", Value(Value::Dictionary{
                                 {"com.ovrin.DiskZidizPlugin",
                                  Value(Value::Dictionary{
                                      {"watch", Value(Value::Dictionary{{"Path", Value("/var/mobile/TestWatched")}})}})}})},
            // Its end by a signal would otherwise hold a start back past the check below.
            {"ThrottleInterval", Value(0.001)}};
        ASSERT_TRUE(plist::writeFileAtomically(root_.resolve("/etc/corvel/launch/path-watcher.plist"), watcher,
                                               plist::Format::Xml));
        // The same, held back from checking in until the test opens its gate.
        gated_ = root_.resolve("/var/mobile/TestGated");
        std::ofstream(gated_).put('x');
        gate_ = root_.path() + "/gate";
        ASSERT_EQ(::mkfifo(gate_.c_str(), 0600), 0);
        gatedEvents_ = root_.path() + "/gated-events.log";
        Value gatedWatcher = Value::Dictionary{
            {"Label", Value(kGatedWatcher)},
            {"Program", Value(fs::canonical(BTA_JOB_PATH).string())},
            {"ProgramArguments", Value(Value::Array{Value(fs::canonical(BTA_JOB_PATH).string()), Value(gatedEvents_),
                                                    Value("com.ovrin.DiskZidizPlugin"), Value(gate_)})},
            {"LaunchEvents", Value(Value::Dictionary{
                                 {"com.ovrin.DiskZidizPlugin",
                                  Value(Value::Dictionary{
                                      {"watch", Value(Value::Dictionary{{"Path", Value("/var/mobile/TestGated")}})}})}})},
            {"ThrottleInterval", Value(0.001)}};
        ASSERT_TRUE(plist::writeFileAtomically(root_.resolve("/etc/corvel/launch/gated-watcher.plist"), gatedWatcher,
                                               plist::Format::Xml));
        // The same with a gate of its own, whose first run checks in unheard.
        unheard_ = root_.resolve("/var/mobile/TestUnheard");
        std::ofstream(unheard_).put('x');
        unheardGate_ = root_.path() + "/unheard-gate";
        ASSERT_EQ(::mkfifo(unheardGate_.c_str(), 0600), 0);
        const std::string once = root_.path() + "/unheard-once";
        std::ofstream(once).put('x');
        unheardEvents_ = root_.path() + "/unheard-events.log";
        Value unheardWatcher = Value::Dictionary{
            {"Label", Value(kUnheardWatcher)},
            {"Program", Value(fs::canonical(BTA_JOB_PATH).string())},
            {"ProgramArguments", Value(Value::Array{Value(fs::canonical(BTA_JOB_PATH).string()), Value(unheardEvents_),
                                                    Value("com.ovrin.DiskZidizPlugin"), Value(unheardGate_), Value(once)})},
            {"LaunchEvents", Value(Value::Dictionary{
                                 {"com.ovrin.DiskZidizPlugin",
                                  Value(Value::Dictionary{
                                      {"watch", Value(Value::Dictionary{{"Path", Value("/var/mobile/TestUnheard")}})}})}})},
            {"ThrottleInterval", Value(0.001)}};
        ASSERT_TRUE(plist::writeFileAtomically(root_.resolve("/etc/corvel/launch/unheard-watcher.plist"), unheardWatcher,
                                               plist::Format::Xml));
        launcher_ = ChildProcess::startWithOutputIn(root_.path() + "/launchd.log", LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([&] { return readFile(root_.path() + "/launchd.log").find("Initialized Job Manager!") !=
                                           std::string::npos ||
                                       readFile(root_.path() + "/launchd.log").find("Serving com.ovrin.corvel-eventagentd") !=
                                           std::string::npos; },
                              30s))
            << readFile(root_.path() + "/launchd.log");
    }
    void TearDown() override {
        launcher_.signal(SIGTERM);
        if (!launcher_.wait(10s)) launcher_.signal(SIGKILL);
    }
    int devregctl(const std::vector<std::string> &args) {
        ChildProcess tool = ChildProcess::start(DEVREGCTL_PATH, args);
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    static constexpr const char *kQueue = "/var/mobile/TestQueue";
    static constexpr const char *kWatcher = "com.ovrin.test.path-watcher";
    static constexpr const char *kGatedWatcher = "com.ovrin.test.gated-watcher";
    static constexpr const char *kUnheardWatcher = "com.ovrin.test.unheard-watcher";
    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::string events_, tool_, toolEvents_, queue_, taken_, watched_, watcherEvents_, gated_, gate_, gatedEvents_;
    std::string unheard_, unheardGate_, unheardEvents_;
    double windowEnd_ = 0;
};

TEST_F(EventAgentE2E, PluggingPowerInLaunchesTheJobAndItsWindowsEndTellsItAgain) {
    ASSERT_EQ(devregctl({"battery", "--external", "no"}), 0);
    EXPECT_EQ(readFile(events_), "") << "on battery, nothing to tell";
    ASSERT_EQ(devregctl({"battery", "--external", "yes"}), 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(events_).find("power status=2 expired=0\n") != std::string::npos; }, 30s))
        << readFile(events_) << readFile(root_.path() + "/launchd.log");
    ASSERT_TRUE(waitUntil([&] { return readFile(events_).find("expired=1\n") != std::string::npos; }, 60s))
        << readFile(events_);
    EXPECT_EQ(readFile(events_), "started\npower status=2 expired=0\npower status=2 expired=1\n");
}

TEST_F(EventAgentE2E, AJobWaitingForAnExecutableStartsOnceTheFileIsExecutable) {
    fs::create_directories(fs::path(tool_).parent_path());
    std::ofstream(tool_) << "#!/bin/sh\n";
    // Not executable yet: give the agent time to have looked, then check.
    ASSERT_EQ(devregctl({"battery", "--external", "no"}), 0);
    EXPECT_EQ(readFile(toolEvents_), "");
    fs::permissions(tool_, fs::perms::owner_all);
    ASSERT_TRUE(waitUntil([&] { return readFile(toolEvents_) == "started\n"; }, 30s))
        << readFile(toolEvents_) << readFile(root_.path() + "/launchd.log");
}

// Each run's removal of its item is told while it still runs: the start
// that asks for is the one the next item needs.
TEST_F(EventAgentE2E, AQueueDirectoryJobIsStartedUntilItsQueueIsEmpty) {
    for (const char *item : {"a", "b", "c", "d"}) std::ofstream(queue_ + "/" + item) << item;
    EXPECT_TRUE(waitUntil([&] { return fs::is_empty(queue_); }, 30s))
        << readFile(taken_) << readFile(root_.path() + "/launchd.log");
    EXPECT_EQ(readFile(taken_), "a\nb\nc\nd\n");
}

}  // namespace

namespace {

// The pids the launcher logged starting the job with this label.
std::vector<pid_t> startsOf(const std::string &log, const std::string &label) {
    std::vector<pid_t> pids;
    const std::string mark = "started <launch " + label + ":";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t as = log.find(" as ", at);
        if (as == std::string::npos) break;
        pids.push_back(static_cast<pid_t>(std::atoi(log.c_str() + as + 4)));
    }
    return pids;
}

// Whether the process holds a kernel watch on the file itself: its watch
// hears every change made from then on.
bool watchesFile(pid_t pid, const std::string &path) {
    struct stat st {};
    if (pid <= 0 || ::stat(path.c_str(), &st) != 0) return false;
    char mark[32];
    std::snprintf(mark, sizeof mark, " ino:%llx ", static_cast<unsigned long long>(st.st_ino));
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
        const std::string info = readFile(fd.path().string());
        for (size_t at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1)) {
            const std::string line = info.substr(at, info.find('\n', at) - at) + " ";
            if (line.find(mark) != std::string::npos) return true;
        }
    }
    return false;
}

// Ends the one run of the watcher of label and waits until the launcher has
// reaped it and made a start after that (the tool's, made executable here):
// a start again for that end would have come by then.
bool endPastItsReaping(const std::string &log, const std::string &label, const std::string &tool,
                       const std::string &toolEvents) {
    const std::vector<pid_t> starts = startsOf(readFile(log), label);
    if (starts.size() != 1 || starts.front() <= 0) return false;
    ::kill(starts.front(), SIGTERM);
    const std::string ended = "<launch " + label + ": " + fs::canonical(BTA_JOB_PATH).string() + "> ended by signal 15";
    if (!waitUntil([&] { return readFile(log).find(ended) != std::string::npos; }, 30s)) return false;
    fs::create_directories(fs::path(tool).parent_path());
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms::owner_all);
    return waitUntil([&] { return readFile(toolEvents) == "started\n"; }, 30s);
}

}  // namespace

// A fire while the program runs and listens reaches that program: once it
// ends it is not started again for an event it has handled. Each change is
// one system call made while the agent watches the file, so each is one fire
// and none comes after the program ends: a fire then would rightly start it.
TEST_F(EventAgentE2E, AFireHandledByTheRunningProgramDoesNotStartItAgain) {
    const std::string log = root_.path() + "/launchd.log";
    auto fired = [&] {
        const std::string text = readFile(watcherEvents_);
        size_t n = 0;
        for (size_t at = text.find("watch fired\n"); at != std::string::npos; at = text.find("watch fired\n", at + 1)) ++n;
        return n;
    };
    const std::vector<pid_t> agent = startsOf(readFile(log), "com.ovrin.corvel-eventagentd");
    ASSERT_EQ(agent.size(), 1u) << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return watchesFile(agent.front(), watched_); }, 30s)) << readFile(log);
    // Kept for the program while it is not running: the fire starts it and
    // it hears that one at its check-in.
    ASSERT_EQ(::truncate(watched_.c_str(), 2), 0);
    ASSERT_TRUE(waitUntil([&] { return fired() == 1; }, 30s)) << readFile(log);
    // Told to the running program.
    ASSERT_EQ(::truncate(watched_.c_str(), 3), 0);
    ASSERT_TRUE(waitUntil([&] { return fired() == 2; }, 30s)) << readFile(watcherEvents_) << readFile(log);
    ASSERT_TRUE(endPastItsReaping(log, kWatcher, tool_, toolEvents_)) << readFile(log);
    EXPECT_EQ(startsOf(readFile(log), kWatcher).size(), 1u) << readFile(log) << readFile(watcherEvents_);
    EXPECT_EQ(readFile(watcherEvents_), "started\nwatch fired\nwatch fired\n");
}

namespace {

size_t firedIn(const std::string &file) {
    const std::string text = readFile(file);
    size_t n = 0;
    for (size_t at = text.find("watch fired\n"); at != std::string::npos; at = text.find("watch fired\n", at + 1)) ++n;
    return n;
}

// Lets the gated watcher that waits there go on to check in.
bool openGate(const std::string &gate) {
    return waitUntil([&] {
        const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }, 30s);
}

// Once the agent watches the file of the watcher of label: a token that
// hears each post of a fire the agent keeps for it; -1 when either fails.
int watchKeptFires(const std::string &log, const std::string &file, const std::string &label) {
    const std::vector<pid_t> agent = startsOf(readFile(log), "com.ovrin.corvel-eventagentd");
    if (agent.size() != 1 || !waitUntil([&] { return watchesFile(agent.front(), file); }, 30s)) return -1;
    int token = -1;
    if (notify::registerCheck(launch::providerFireEventName(label), &token) != notify::kStatusOK) return -1;
    return token;
}

// A kept fire was posted since the last look.
bool keptPostSince(int token) {
    bool posted = false;
    return notify::check(token, &posted) == notify::kStatusOK && posted;
}

}  // namespace

// A fire while the program runs but does not listen yet is kept for it and
// heard at its check-in: once it ends it is not started again for it.
TEST_F(EventAgentE2E, AFireKeptWhileTheProgramStartsIsHeardAtItsCheckInAndStartsItNoMore) {
    const std::string log = root_.path() + "/launchd.log";
    const int kept = watchKeptFires(log, gated_, kGatedWatcher);
    ASSERT_GE(kept, 0) << readFile(log);
    auto keptSince = [&] { return keptPostSince(kept); };
    // The first fire starts it, and it waits at the gate.
    ASSERT_EQ(::truncate(gated_.c_str(), 2), 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(gatedEvents_) == "started\n"; }, 30s)) << readFile(log);
    ASSERT_TRUE(keptSince());
    // The second comes while it runs unheard, and is kept.
    ASSERT_EQ(::truncate(gated_.c_str(), 3), 0);
    ASSERT_TRUE(waitUntil(keptSince, 30s)) << readFile(log);
    ASSERT_TRUE(openGate(gate_));
    ASSERT_TRUE(waitUntil([&] { return firedIn(gatedEvents_) == 2; }, 30s)) << readFile(gatedEvents_) << readFile(log);
    ASSERT_TRUE(endPastItsReaping(log, kGatedWatcher, tool_, toolEvents_)) << readFile(log);
    EXPECT_EQ(startsOf(readFile(log), kGatedWatcher).size(), 1u) << readFile(log) << readFile(gatedEvents_);
    EXPECT_EQ(readFile(gatedEvents_), "started\nwatch fired\nwatch fired\n");
}

// A program that ends before it checks in has heard none of what was kept
// for it: the fire that started it, and one that came while it ran. Each
// time it is started again, and the run that checks in hears both once.
TEST_F(EventAgentE2E, AProgramThatEndsBeforeItChecksInIsStartedAgainForTheFiresKeptForIt) {
    const std::string log = root_.path() + "/launchd.log";
    const int kept = watchKeptFires(log, gated_, kGatedWatcher);
    ASSERT_GE(kept, 0) << readFile(log);
    auto keptSince = [&] { return keptPostSince(kept); };
    auto endRun = [&](size_t run) {
        const std::vector<pid_t> starts = startsOf(readFile(log), kGatedWatcher);
        if (starts.size() != run) return false;
        ::kill(starts.back(), SIGTERM);
        return waitUntil([&] { return startsOf(readFile(log), kGatedWatcher).size() == run + 1; }, 30s);
    };
    ASSERT_EQ(::truncate(gated_.c_str(), 2), 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(gatedEvents_) == "started\n"; }, 30s)) << readFile(log);
    ASSERT_TRUE(keptSince());
    // Ended unheard, it is started again for the fire that started it.
    ASSERT_TRUE(endRun(1)) << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return readFile(gatedEvents_) == "started\nstarted\n"; }, 30s)) << readFile(log);
    ASSERT_TRUE(keptSince()) << "the fire told again";
    // A fire kept while the second run waits at the gate.
    ASSERT_EQ(::truncate(gated_.c_str(), 3), 0);
    ASSERT_TRUE(waitUntil(keptSince, 30s)) << readFile(log);
    ASSERT_TRUE(endRun(2)) << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return readFile(gatedEvents_) == "started\nstarted\nstarted\n"; }, 30s))
        << readFile(log);
    ASSERT_TRUE(openGate(gate_));
    ASSERT_TRUE(waitUntil([&] { return firedIn(gatedEvents_) == 2; }, 30s)) << readFile(gatedEvents_) << readFile(log);
    EXPECT_EQ(readFile(gatedEvents_), "started\nstarted\nstarted\nwatch fired\nwatch fired\n");
    EXPECT_EQ(startsOf(readFile(log), kGatedWatcher).size(), 3u) << readFile(log);
}

// A program that takes none of what was kept for it as it checks in (it
// ended or closed its connection meanwhile) leaves it kept: the agent tells
// the launcher again, the program is started again, and the run that checks
// in hears each fire once.
TEST_F(EventAgentE2E, FiresNotTakenAtACheckInStayKeptAndStartTheProgramAgain) {
    const std::string log = root_.path() + "/launchd.log";
    const int kept = watchKeptFires(log, unheard_, kUnheardWatcher);
    ASSERT_GE(kept, 0) << readFile(log);
    auto keptSince = [&] { return keptPostSince(kept); };
    // The first fire starts it; the second is kept while it waits at the gate.
    ASSERT_EQ(::truncate(unheard_.c_str(), 2), 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(unheardEvents_) == "started\n"; }, 30s)) << readFile(log);
    ASSERT_TRUE(keptSince());
    ASSERT_EQ(::truncate(unheard_.c_str(), 3), 0);
    ASSERT_TRUE(waitUntil(keptSince, 30s)) << readFile(log);
    // Its check-in takes neither, and it ends.
    ASSERT_TRUE(openGate(unheardGate_));
    ASSERT_TRUE(waitUntil([&] { return readFile(unheardEvents_) == "started\nchecked in unheard\n"; }, 30s))
        << readFile(unheardEvents_) << readFile(log);
    ASSERT_TRUE(waitUntil(keptSince, 30s)) << "the fires not taken were not told again\n" << readFile(log);
    ASSERT_TRUE(openGate(unheardGate_)) << "not started again\n" << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return firedIn(unheardEvents_) == 2; }, 30s)) << readFile(unheardEvents_) << readFile(log);
    EXPECT_EQ(readFile(unheardEvents_), "started\nchecked in unheard\nstarted\nwatch fired\nwatch fired\n");
    EXPECT_EQ(startsOf(readFile(log), kUnheardWatcher).size(), 2u) << readFile(log);
}
