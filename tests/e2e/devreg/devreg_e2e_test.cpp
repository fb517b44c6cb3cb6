// corvel-devregd as a real process, with its peers as real processes: an
// owner of a published entry, clients, processes registered for power, the
// control tool, and the service launcher for the matching launch event.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/launch_events.h"
#include "platform/devreg/protocol.h"
#include "platform/devreg/publisher.h"
#include "platform/devreg/control.h"
#include "platform/hid/event_system.h"
#include "platform/hid/hid_device.h"
#include "platform/hid/plugin_host.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::devreg;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

// Any stat failure reads as absent, not just a missing file. That suits the polling below, where a
// helper process creates a marker file and the test retries until it shows up.
bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Builds the policy value for one program: each name maps to true, so a repeated name collapses
// into one entry and a name left out is simply not granted.
Value::Dictionary entitled(std::initializer_list<const char *> names) {
    Value::Dictionary d;
    for (const char *n : names) d[n] = Value(true);
    return d;
}

// The output of a program run to its end: (exit status, standard output).
std::pair<int, std::string> run(const std::string &program, const std::vector<std::string> &args) {
    // The name carries the test process's pid, taken before the fork, so test binaries running
    // side by side do not share a file. Calls within one process reuse the name, which works
    // because each call removes the file before it returns.
    std::string out = fs::temp_directory_path() / ("devreg-e2e-out-" + std::to_string(getpid()));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        // This runs in the forked child and redirects standard output alone, so what the program
        // writes to standard error goes wherever the test's own does and is not part of the
        // returned text.
        FILE *f = std::freopen(out.c_str(), "w", stdout);
        (void)f;
        // execv needs a null-terminated array of mutable pointers. These point into the strings of
        // argv, which stay alive until the new program replaces the process; argv[0] is the
        // program path itself.
        std::vector<char *> cargs;
        for (auto &a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execv(program.c_str(), cargs.data());
        // Reached when execv fails. _exit skips the exit handlers and buffered output copied from
        // the test process, and the caller then sees status 127 with whatever text the file holds.
        _exit(127);
    }
    // The child is waited for before the file is read, so the text is complete and not a partial
    // write.
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text = readFile(out);
    fs::remove(out);
    // A program ended by a signal has no exit status and is given as -1, which cannot be mistaken
    // for a real status of 0 to 255.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Gives each test a temporary root with its own entitlement policy and a daemon that already
// answers. Tests that need the launcher to start the registry call stopDaemon first; the NVRAM
// test uses stopDaemon and startDaemon as a restart.
class DevregE2ETest : public ::testing::Test {
  protected:
    // The policy is keyed by executable path, so the paths are resolved first: the test finds
    // itself through /proc/self/exe and the tools through canonical. The policy is written before
    // the daemon starts.
    void SetUp() override {
        // The test is a client that sets NVRAM, publishes and drives the
        // hardware; the helper publishes and changes state but may not set
        // NVRAM or ask for a reboot.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::read_symlink("/proc/self/exe").string(),
                    entitled({kNVRAMWriteEntitlement, kPublishEntitlement, kControlEntitlement, kRebootEntitlement})},
                   {fs::canonical(HELPER_PATH).string(), entitled({kPublishEntitlement, kModifyEntitlement})},
                   {fs::canonical(DEVREGCTL_PATH).string(), entitled({kControlEntitlement})}}));
        startDaemon();
    }
    void startDaemon() {
        // Starting the process does not mean it is serving yet, so the test polls IOMasterPort
        // until it succeeds. Without this the first lookup in a test could run before the daemon
        // answers. A failed ASSERT here leaves this function; when called from SetUp, gtest then
        // skips the test body.
        daemon = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            mach_port_t master = 0;
            return IOMasterPort(MACH_PORT_NULL, &master) == kIOReturnSuccess;
        }));
    }
    void stopDaemon() {
        // A clean stop is part of what is tested: SIGTERM must lead to a normal exit with status 0
        // within ten seconds. The wait result is asserted before it is dereferenced because it is
        // empty when the process has not ended in time.
        daemon.signal(SIGTERM);
        auto status = daemon.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    ChildProcess helper(std::vector<std::string> args) { return ChildProcess::start(HELPER_PATH, args); }
    // Calling this twice with one name is fine, since create_directories accepts an existing
    // folder; the battery test does so on each pass of its loop.
    std::string dir(const std::string &name) {
        std::string d = root.path() + "/" + name;
        fs::create_directories(d);
        return d;
    }

    // Members are destroyed in reverse order, so the daemon's handle goes before the root whose
    // files the daemon uses.
    TempRoot root;
    ChildProcess daemon;
};

TEST_F(DevregE2ETest, AUserClientCallCrossesToTheOwningProcessWithScalarsStructuresAndErrors) {
    std::string d = dir("echo");
    ChildProcess owner = helper({"publish-echo", d});
    ASSERT_TRUE(waitUntil([&] { return exists(d + "/published"); }));

    // Looking the class up is safe to do once here, because the marker file has already shown that
    // the owner finished publishing.
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("E2EEchoDevice"));
    ASSERT_NE(service, IO_OBJECT_NULL);
    io_connect_t connect = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceOpen(service, 0, &connect), kIOReturnSuccess);
    // The all-ones value would expose any narrowing or signed conversion on the way. Selector 1 is
    // expected to give {7, max} back as {max, 7} and then the caller's pid. outCount and
    // structOutSize go in as the room available and come back as the amount filled.
    uint64_t in[2] = {7, 0xFFFFFFFFFFFFFFFFull}, out[3] = {};
    uint32_t outCount = 3;
    uint8_t structIn[4] = {1, 2, 3, 4}, structOut[4] = {};
    size_t structOutSize = sizeof(structOut);
    ASSERT_EQ(IOConnectCallMethod(connect, 1, in, 2, structIn, 4, out, &outCount, structOut, &structOutSize),
              kIOReturnSuccess);
    ASSERT_EQ(outCount, 3u);
    EXPECT_EQ(out[0], 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(out[1], 7u);
    EXPECT_EQ(out[2], static_cast<uint64_t>(getpid()));  // the owner knows its caller
    EXPECT_EQ(structOutSize, 4u);
    EXPECT_EQ(structOut[0], 4);
    // The owner's refusal must arrive as its own code, distinct from the missing-privilege code
    // expected for selector 3 below. This process was not given kModifyEntitlement in SetUp, while
    // the helper was.
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 2, nullptr, 0, nullptr, nullptr), kIOReturnNotPermitted);
    // Selector 3 changes state and this process may not.
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 3, nullptr, 0, nullptr, nullptr), kIOReturnNotPrivileged);

    // The owner going away ends its entry, and the connection with it.
    owner.signal(SIGKILL);
    // SIGKILL gives the owner no chance to withdraw its entry, so the removal has to come from the
    // registry noticing the death. That takes some time, hence the polling that follows.
    owner.wait(10s);
    // Each poll that still finds the entry releases it at once, so the loop does not pile up
    // references while it waits.
    ASSERT_TRUE(waitUntil([] {
        io_service_t s = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("E2EEchoDevice"));
        if (s) IOObjectRelease(s);
        return s == IO_OBJECT_NULL;
    }));
    // The connection handle outlives the entry on the client side: calls on it fail with
    // kIOReturnNotOpen, and it still has to be closed and released.
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 1, nullptr, 0, nullptr, nullptr), kIOReturnNotOpen);
    IOServiceClose(connect);
    IOObjectRelease(service);
}

TEST_F(DevregE2ETest, AClientKilledMidCallLeavesTheDaemonWorking) {
    std::string d = dir("slow");
    ChildProcess owner = helper({"publish-echo", d});
    ASSERT_TRUE(waitUntil([&] { return exists(d + "/published"); }));
    // The second helper makes the blocking call. Its death is timed by the in-slow marker, so it
    // is killed while the call is pending and not before it was made.
    ChildProcess caller = helper({"call-slow", d});
    ASSERT_TRUE(waitUntil([&] { return exists(d + "/in-slow"); }));
    caller.signal(SIGKILL);
    caller.wait(10s);
    // The owner answers the dead client; the daemon drops that answer and
    // tells the owner the client's connection is closed.
    std::ofstream(d + "/release") << "1";
    ASSERT_TRUE(waitUntil([&] { return exists(d + "/closed"); }));

    // A fresh lookup, open and call show that the entry and its owner still serve new clients. The
    // closed marker was awaited first, so the dead client's connection has already been dealt
    // with.
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("E2EEchoDevice"));
    io_connect_t connect = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceOpen(service, 0, &connect), kIOReturnSuccess);
    uint64_t out[1] = {};
    uint32_t outCount = 1;
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 1, nullptr, 0, out, &outCount), kIOReturnSuccess);
    EXPECT_TRUE(daemon.running());
    IOServiceClose(connect);
    IOObjectRelease(service);
}

TEST_F(DevregE2ETest, NVRAMSurvivesARestartAndOnlyEntitledProcessesSetIt) {
    io_registry_entry_t options = IORegistryEntryFromPath(kIOMasterPortDefault, kIODeviceTreeOptionsPath);
    ASSERT_NE(options, IO_OBJECT_NULL);
    // The value is set as a string but is expected back as raw bytes after the restart, so callers
    // reading NVRAM must be ready for data. "120" comes back as the bytes '1', '2', '0'.
    ASSERT_EQ(IORegistryEntrySetCFProperty(options, "oblit-begins", Value("OblitType: ObliterateDataPartition.")),
              kIOReturnSuccess);
    ASSERT_EQ(IORegistryEntrySetCFProperty(options, "screen-on-time", Value("120")), kIOReturnSuccess);
    IOObjectRelease(options);
    // The helper tries to overwrite a variable that already holds "120". The refusal is checked by
    // exit status and error name here, and by the unchanged value after the restart.
    auto [status, output] = run(HELPER_PATH, {"nvram-set", "screen-on-time", "0"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "kIOReturnNotPrivileged\n");

    stopDaemon();
    startDaemon();
    // The entry is looked up again because the earlier reference was released and belonged to the
    // stopped daemon.
    options = IORegistryEntryFromPath(kIOMasterPortDefault, kIODeviceTreeOptionsPath);
    std::string text = "OblitType: ObliterateDataPartition.";
    EXPECT_EQ(IORegistryEntryCreateCFProperty(options, "oblit-begins"), Value(Bytes(text.begin(), text.end())));
    EXPECT_EQ(IORegistryEntryCreateCFProperty(options, "screen-on-time"), Value(Bytes{'1', '2', '0'}));
    // Deletion is a set of a special property whose value is the name of the variable to remove. A
    // later read of that name gives null.
    ASSERT_EQ(IORegistryEntrySetCFProperty(options, kIONVRAMDeletePropertyKey, Value("oblit-begins")), kIOReturnSuccess);
    EXPECT_TRUE(IORegistryEntryCreateCFProperty(options, "oblit-begins").isNull());
    IOObjectRelease(options);
}

TEST_F(DevregE2ETest, SleepWaitsForAcknowledgementsAndProceedsAfterTheTimeOut) {
    std::string d = dir("power");
    // Each helper's file is both marker and log: it starts with "ready" and then gains a line per
    // power message, so the existence check below also means that both are registered.
    ChildProcess acker = helper({"power", "ack", d + "/ack"});
    ChildProcess silent = helper({"power", "silent", d + "/silent"});
    ASSERT_TRUE(waitUntil([&] { return exists(d + "/ack") && exists(d + "/silent"); }));

    // The short time-out keeps the test quick, because the silent helper makes the command wait it
    // out.
    auto [status, output] = run(DEVREGCTL_PATH, {"sleep", "--timeout", "0.3"});
    ASSERT_EQ(status, 0) << output;
    // The silent one is named as timed out in both rounds; the other answered.
    std::string silentPid = std::to_string(silent.pid());
    EXPECT_NE(output.find("acknowledged"), std::string::npos) << output;
    EXPECT_NE(output.find(std::to_string(acker.pid())), std::string::npos) << output;
    // The second search starts one character after the first hit, so the pid has to appear twice
    // in the output, once for each round.
    size_t first = output.find(silentPid);
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_NE(output.find(silentPid, first + 1), std::string::npos) << output;
    // No polling is needed here: the sleep command has returned, and the helper that acknowledges
    // must have got both messages in this order.
    EXPECT_EQ(readFile(d + "/ack"), "ready\n0xe0000270\n0xe0000280\n");

    auto [wakeStatus, wakeOutput] = run(DEVREGCTL_PATH, {"wake"});
    ASSERT_EQ(wakeStatus, 0) << wakeOutput;
    // Waits for the message expected last before comparing the whole log, so the comparison does
    // not run on a half-written one. The log also shows that the silent helper kept receiving
    // messages after it had timed out.
    ASSERT_TRUE(waitUntil([&] { return readFile(d + "/silent").find("0xe0000300") != std::string::npos; }));
    EXPECT_EQ(readFile(d + "/silent"), "ready\n0xe0000270\n0xe0000280\n0xe0000320\n0xe0000300\n");

    // A process that may not drive the hardware is refused.
    auto [refused, refusedOutput] = run(HELPER_PATH, {"reboot"});
    EXPECT_EQ(refused, 1);
    EXPECT_NE(refusedOutput.find("not permitted"), std::string::npos) << refusedOutput;
}

TEST_F(DevregE2ETest, BatteryChangesFromTheControlToolReachASubscriber) {
    io_service_t battery = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kIOPMPowerSourceClass));
    ASSERT_NE(battery, IO_OBJECT_NULL);
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    // Atomic because the callback may raise it while the test body is polling it.
    std::atomic<int> changes{0};
    io_object_t interest = IO_OBJECT_NULL;
    // Registered before the tool runs, so the change cannot slip by before anyone is listening.
    ASSERT_EQ(IOServiceAddInterestNotification(port, battery, kIOGeneralInterest,
                                               [&](io_service_t, uint32_t message, intptr_t) {
                                                   if (message == kIOPMMessageBatteryStatusHasChanged) ++changes;
                                               },
                                               &interest),
              kIOReturnSuccess);
    // Three settings go in one command and the test expects exactly one message for them, so the
    // new state is announced as a whole and not setting by setting.
    auto [status, output] = run(DEVREGCTL_PATH, {"battery", "--level", "42", "--external", "yes", "--charging", "yes"});
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("CurrentCapacity"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }));
    EXPECT_EQ(IORegistryEntryCreateCFProperty(battery, "CurrentCapacity"), Value(42));
    EXPECT_EQ(IORegistryEntryCreateCFProperty(battery, "IsCharging"), Value(true));
    // Device facts answer from the same battery.
    EXPECT_EQ(devicefacts::intAnswer("BatteryCurrentCapacity"), 42);
    EXPECT_EQ(devicefacts::boolAnswer("BatteryIsCharging"), true);

    // A state that is no battery is bad use, told with the bounds, and changes nothing.
    const std::pair<std::vector<std::string>, const char *> refused[] = {
        {{"--level", "101"}, "(100)"},
        {{"--level", "-1"}, "(100)"},
        {{"--max", "0"}, "(100)"},
        {{"--level", "150", "--max", "120"}, "(120)"},
        {{"--charging", "yes", "--external", "no"}, "(100)"},
    };
    // The expected number is the maximum the request was checked against. {"--level", "150",
    // "--max", "120"} is told 120, since the new maximum counts, while {"--max", "0"} is told the
    // standing 100, since a maximum of 0 is itself refused.
    for (const auto &[words, max] : refused) {
        std::vector<std::string> args{"battery"};
        args.insert(args.end(), words.begin(), words.end());
        const std::string said = dir("battery") + "/said.txt";
        auto tool = ChildProcess::startWithOutputIn(said, DEVREGCTL_PATH, args);
        // Exit status 2 marks bad use and is compared together with the full message, so a change
        // of wording in the tool has to be made here too.
        const auto ended = tool.wait(30s);
        ASSERT_TRUE(ended && WIFEXITED(*ended)) << words.front();
        EXPECT_EQ(WEXITSTATUS(*ended), 2) << words.front() << " " << words.back();
        EXPECT_EQ(readFile(said), std::string("corvel-devregctl: battery: the level is 0 to the maximum capacity ") +
                                      max + ", the maximum 1 to 100000, and a battery charges only on external power\n")
            << words.front() << " " << words.back();
    }
    // Neither the capacity nor the message count has moved, so the five refused commands left no
    // partial change behind and told the subscriber nothing.
    EXPECT_EQ(IORegistryEntryCreateCFProperty(battery, "CurrentCapacity"), Value(42));
    EXPECT_EQ(changes, 1);
    // The interest and the port are taken down while the counter that the callback refers to is
    // still alive.
    IOObjectRelease(interest);
    IONotificationPortDestroy(port);
    IOObjectRelease(battery);
}

TEST_F(DevregE2ETest, AHIDDeviceStreamsReportsToAMatchedClientInAnotherProcess) {
    IOReturn status = kIOReturnError;
    auto sensor = hid::VirtualHIDDevice::create(
        {{hid::kIOHIDPrimaryUsagePageKey, Value(0xFF00)}, {hid::kIOHIDProductKey, Value("e2e-sensor")}},
        [](hid::IOHIDReportType, uint32_t id, Bytes &report) {
            // Report 214 is the one report this device answers: 13 bytes, the first being the
            // report id. The client's "feature" figure is the length it got, which is why 13 is
            // expected below.
            if (id != 214) return kIOReturnUnsupported;
            report.assign(13, 0);
            report[0] = 214;
            return kIOReturnSuccess;
        },
        nullptr, &status);
    ASSERT_TRUE(sensor) << ioReturnName(status);
    std::string d = dir("hid");
    // The last argument is the number of input reports to wait for. The client makes result.open
    // after opening and result once it is done, so the two files mark different stages.
    ChildProcess client = helper({"hid-client", d + "/result", "25"});
    ASSERT_TRUE(waitUntil([&] { return exists(d + "/result.open") && sensor->openCount() == 1; }));
    // Reports sent until the client has them all (it may arm its callback
    // just after opening).
    ASSERT_TRUE(waitUntil([&] {
        // The polling does the sending: every pass without a result pushes one more 37-byte
        // report. How many are sent depends on timing, so the count is later checked as at least
        // 25, not as an exact figure.
        if (exists(d + "/result")) return true;
        sensor->handleReport(Bytes(37, 0x81));
        return false;
    }));
    auto exit = client.wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(WEXITSTATUS(*exit), 0);
    // "reports N feature L": at least the 25 it waited for, and the whole time report.
    std::istringstream result(readFile(d + "/result"));
    std::string word;
    int reports = 0, feature = 0;
    // The labels are read into word and dropped. Both numbers start at 0, so an empty or malformed
    // file fails the checks instead of passing by chance.
    result >> word >> reports >> word >> feature;
    EXPECT_GE(reports, 25);
    EXPECT_EQ(feature, 13);
    // The client has exited by now, but the device learns of the closed connection separately, so
    // its open count is polled down to 0.
    ASSERT_TRUE(waitUntil([&] { return sensor->openCount() == 0; }));
}

TEST_F(DevregE2ETest, ButtonsPressedFromTheControlToolReachAnOpenEventSystemInOrder) {
    // The defaulted equality lets whole sequences be compared at once, which checks order, sender
    // and key state together.
    struct Heard {
        uint64_t sender;
        uint32_t page, usage;
        bool down;
        bool operator==(const Heard &) const = default;
    };
    // Guards heard, which the callback appends to while the test body polls, compares and clears
    // it.
    std::mutex mutex;
    std::vector<Heard> heard;
    auto events = hid::IOHIDEventSystemCreate(nullptr);
    ASSERT_TRUE(events);
    ASSERT_TRUE(events->open([&](const hid::IOHIDServiceClientRef &sender, const hid::IOHIDEventRef &event) {
        ASSERT_EQ(hid::IOHIDEventGetType(event), hid::IOHIDEventType::kIOHIDEventTypeKeyboard);
        std::lock_guard lock(mutex);
        heard.push_back({sender->registryID(),
                         uint32_t(hid::IOHIDEventGetIntegerValue(event, hid::kIOHIDEventFieldKeyboardUsagePage)),
                         uint32_t(hid::IOHIDEventGetIntegerValue(event, hid::kIOHIDEventFieldKeyboardUsage)),
                         hid::IOHIDEventGetIntegerValue(event, hid::kIOHIDEventFieldKeyboardDown) == 1});
    }));
    EXPECT_FALSE(events->open([](const auto &, const auto &) {}));  // one callback per client

    io_service_t buttons = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceNameMatching("buttons"));
    ASSERT_NE(buttons, IO_OBJECT_NULL);
    EXPECT_TRUE(IOObjectConformsTo(buttons, kIOHIDEventServiceClass));
    // The registry ID is kept so that each event can be tied to this service and not just to any
    // keyboard source.
    uint64_t buttonsID = 0;
    IORegistryEntryGetRegistryEntryID(buttons, &buttonsID);
    IOObjectRelease(buttons);

    // Heard as soon as open has returned: the first press is not lost.
    EXPECT_EQ(run(DEVREGCTL_PATH, {"button", "power"}), std::make_pair(0, std::string("delivered 1\n")));
    // A named direction sends one event, while the plain "power" above sends a press and a
    // release. Both print "delivered 1", so the number counts clients reached and not events.
    EXPECT_EQ(run(DEVREGCTL_PATH, {"button", "home", "down"}), std::make_pair(0, std::string("delivered 1\n")));
    // A key can be given by number as well as by name; 234 is expected to arrive unchanged as the
    // usage.
    EXPECT_EQ(run(DEVREGCTL_PATH, {"button", "234", "up"}).first, 0);
    // The bad words cover an unknown name, an unknown direction, the first number too large for 16
    // bits (65536) and a negative one. All must exit with 2, and none may add to the events
    // compared below.
    for (const auto &bad : std::vector<std::vector<std::string>>{{"button", "loud"}, {"button", "power", "sideways"},
                                                                  {"button", "65536"}, {"button", "-1"}})
        EXPECT_EQ(run(DEVREGCTL_PATH, bad).first, 2) << bad[1];
    const std::vector<Heard> pressed{{buttonsID, 12, 0x30, true},
                                     {buttonsID, 12, 0x30, false},
                                     {buttonsID, 12, 0x40, true},
                                     {buttonsID, 12, 234, false}};
    // Waits for at least four events, then compares the full list. An extra event that has arrived
    // by then makes the comparison fail instead of being overlooked.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() >= pressed.size();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard, pressed);
        // Emptied so that the first entry seen later can come from the newly published service.
        heard.clear();
    }

    // An event service a process publishes after the client opened is heard too.
    PublishSpec keys;
    keys.className = kIOHIDEventServiceClass;
    keys.name = "e2e-keys";
    auto published = PublishedEntry::publish(keys, {});
    ASSERT_TRUE(published);
    // The client may not have attached to the new service yet, so the message is sent again on
    // every pass. Several copies can therefore arrive, and just the first is checked.
    ASSERT_TRUE(waitUntil([&] {
        published->sendMessage(kIOHIDEventServiceKeyboardMessage, packIOHIDKeyboardEvent(7, 4, true));
        std::lock_guard lock(mutex);
        return !heard.empty();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard.front(), (Heard{published->entryID(), 7, 4, true}));
    }
    published->terminate();

    // Closed: nobody is told, and the callback is not called again.
    events->close();
    // The count is taken after closing, since the repeated sends above leave no fixed number to
    // compare with.
    size_t before = 0;
    {
        std::lock_guard lock(mutex);
        before = heard.size();
    }
    EXPECT_EQ(run(DEVREGCTL_PATH, {"button", "power"}), std::make_pair(0, std::string("delivered 0\n")));
    // The same press made through the control interface from this process, which SetUp granted
    // kControlEntitlement. Zero deliveries are reported as a normal answer, not as an error.
    EXPECT_EQ(control::pressButton(12, 0x30, true).get("delivered")->uintValue(), 0u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard.size(), before);
}

TEST_F(DevregE2ETest, MalformedRequestsGetErrorsAndTheDaemonKeepsServing) {
    // Talks to the daemon over a bare connection, so requests that the client functions would not
    // build can be sent as they are.
    auto connection = ipc::Connection::createForService(protocol::kServiceName, nullptr);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    // The requests vary what is wrong: no operation, an operation of the wrong type, a negative
    // id, text where data belongs, a 4096-character class name, an array as a class to match and a
    // negative time-out, among others.
    const Value::Dictionary requests[] = {
        {},
        {{"op", Value(Bytes{1, 2, 3})}},
        {{"op", Value("open")}, {"id", Value(-5)}, {"type", Value("x")}},
        {{"op", Value("call")}, {"connect", Value(1)}, {"selector", Value(1)}, {"structure", Value("not data")}},
        {{"op", Value("publish")}, {"class", Value(std::string(4096, 'C'))}},
        {{"op", Value("addMatching")}, {"token", Value(1)}, {"type", Value("IOServiceMatched")},
         {"matching", Value(Value::Dictionary{{"IOProviderClass", Value(Value::Array{})}})}},
        {{"op", Value("sleep")}, {"timeout", Value(-1)}},
        {{"op", Value("reboot")}},
        {{"op", Value("checkInEvents")}, {"stream", Value("com.ovrin.other")}},
    };
    // All requests share one connection. An error event instead of a reply would mean the request
    // got no answer, so it stops the test; a refusal has to come as an ordinary reply whose status
    // is not success.
    for (const auto &r : requests) {
        Value reply = connection->sendWithReplySync(Value(r), 10s);
        ASSERT_FALSE(ipc::isErrorEvent(reply)) << Value(r).description();
        EXPECT_NE(reply.get("status")->intValue(), kIOReturnSuccess) << Value(r).description();
    }
    // A message that is no request at all gets no answer but no harm.
    EXPECT_TRUE(connection->send(Value(Value::Dictionary{{"event", Value("matching")}})));
    // A valid request on the same connection must still succeed, so neither the bad requests nor
    // the unanswered message may have cost the client its connection.
    Value ok = connection->sendWithReplySync(Value(Value::Dictionary{{"op", Value("hello")}}), 10s);
    EXPECT_EQ(ok.get("status")->intValue(), kIOReturnSuccess);
    connection->cancel();
    EXPECT_TRUE(daemon.running());
}

TEST_F(DevregE2ETest, AMatchingLaunchEventStartsTheProgramAndTellsItWhichService) {
    // As the device runs it: the launcher holds the registry's socket and
    // starts it at the first connection, after it watches every launch
    // event; the registry's post then starts the probe.
    stopDaemon();
    std::string d = dir("launch");
    std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
    fs::create_directories(folder);
    // The service name listed here is the one clients connect to, which lets the launcher hold the
    // socket for the registry. The fixture's own daemon was stopped so that the two do not compete
    // for it.
    Value::Dictionary registry{{"Label", Value("com.ovrin.corvel-devregd")},
                               {"Program", Value(DEVREGD_PATH)},
                               {"Services", Value(Value::Dictionary{{protocol::kServiceName, Value(true)}})},
                               {"KeepAlive", Value(true)}};
    // The pieces have to agree: the launch event is named after the same label, and the matching
    // dictionary under kMatchingEventStream gives the entry name, "probe-device", that the probe
    // is later told.
    Value::Dictionary probe{
        {"Label", Value("com.ovrin.test.launch-probe")},
        {"Program", Value(HELPER_PATH)},
        {"ProgramArguments", Value(Value::Array{Value("devreg_helper"), Value("launch-probe"), Value(d + "/event")})},
        {"LaunchEvents", Value(Value::Array{Value(matchingLaunchEventName("com.ovrin.test.launch-probe"))})},
        {kMatchingEventStream,
         Value(Value::Dictionary{{"probe-device", Value(Value::Dictionary{{"IOProviderClass", Value("E2ELaunchDevice")}})}})}};
    // Both descriptions are in place before the launcher starts.
    ASSERT_TRUE(plist::writeFileAtomically(folder + "/devregd.plist", Value(registry), plist::Format::Xml));
    ASSERT_TRUE(plist::writeFileAtomically(folder + "/probe.plist", Value(probe), plist::Format::Xml));
    ChildProcess launcher = ChildProcess::start(LAUNCHD_PATH);
    // Its sockets are bound before it serves; a connection waits for it.
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(protocol::kServiceName)); }));

    PublishSpec spec;
    spec.className = "E2ELaunchDevice";
    IOReturn status = kIOReturnError;
    // The entry is kept in a variable because it must stay published while the registry matches it
    // and the probe starts; resetting it further down ends it.
    auto entry = PublishedEntry::publish(spec, {}, nullptr, &status);
    ASSERT_TRUE(entry) << ioReturnName(status);
    // Allows 20 seconds because the event depends on other processes being started first.
    ASSERT_TRUE(waitUntil([&] { return exists(d + "/event"); }, 20s));
    // The probe must learn both which of its matching entries fired and the ID of the very service
    // published here.
    EXPECT_EQ(readFile(d + "/event"), "probe-device " + std::to_string(entry->entryID()));
    entry.reset();
    launcher.signal(SIGTERM);
    auto exit = launcher.wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0);
}

TEST_F(DevregE2ETest, TheShippedHIDPlugInHostStartsForADeviceAndGivesItAPlugIn) {
    stopDaemon();
    // The host's shipped launch description, installed as the start-up code does.
    std::string shipped = readFile(HIDHOSTD_LAUNCH_PLIST);
    ASSERT_FALSE(shipped.empty());
    std::string bin = fs::path(HIDHOSTD_PATH).parent_path().string();
    // Replaces every placeholder, which is 12 characters long. The loop ends because the folder
    // put in its place does not contain the placeholder itself.
    for (size_t at; (at = shipped.find("@CORVEL_BIN@")) != std::string::npos;) shipped.replace(at, 12, bin);
    std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
    fs::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the launcher reads the folder.
    std::ofstream(folder + "/corvel-hidhostd.plist") << shipped;
    Value::Dictionary registry{{"Label", Value("com.ovrin.corvel-devregd")},
                               {"Program", Value(DEVREGD_PATH)},
                               {"Services", Value(Value::Dictionary{{protocol::kServiceName, Value(true)}})}};
    ASSERT_TRUE(plist::writeFileAtomically(folder + "/devregd.plist", Value(registry), plist::Format::Xml));
    // Replaces the policy from SetUp while no daemon is running. The test may now publish and the
    // host may change state, and neither is granted more than that.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{fs::read_symlink("/proc/self/exe").string(), entitled({kPublishEntitlement})},
               {fs::canonical(HIDHOSTD_PATH).string(), entitled({kModifyEntitlement})}}));

    // A sensor plug-in in the host's folder.
    std::string bundle = root.resolve("/System/Library/HIDPlugins/Sensors.bundle");
    fs::create_directories(bundle);
    // The matching keys name the same class and usage page as the virtual device created below, so
    // the host has a reason to load this bundle. Two factories are offered, yet the test later
    // expects one open and one clock read.
    Value::Dictionary info{
        {"CFBundleIdentifier", Value("com.ovrin.test.sensors")},
        {"CFBundleExecutable", Value("SensorPlugin")},
        {hid::kAEPlugInDeviceMatchingKey,
         Value(Value::Dictionary{{"IOProviderClass", Value(kIOHIDDeviceClass)}, {hid::kIOHIDPrimaryUsagePageKey, Value(0xFF00)}})},
        {hid::kAEPlugInFactoriesKey, Value(Value::Array{Value("LowScorePlugInFactory"), Value("HighScorePlugInFactory")})}};
    ASSERT_TRUE(plist::writeFileAtomically(bundle + "/Info.plist", Value(info), plist::Format::Xml));
    // The copied file must bear the name given under CFBundleExecutable.
    fs::copy_file(SENSOR_PLUGIN_PATH, bundle + "/SensorPlugin");

    ChildProcess launcher = ChildProcess::start(LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(protocol::kServiceName)); }));
    // Declared before the device whose callback counts in it, so it is still there when the device
    // is destroyed.
    std::atomic<int> timeReads{0};
    IOReturn status = kIOReturnError;
    auto sensor = hid::VirtualHIDDevice::create(
        {{hid::kIOHIDPrimaryUsagePageKey, Value(0xFF00)}, {"ConfigID", Value(2)}, {hid::kIOHIDProductKey, Value("ferrox")}},
        [&timeReads](hid::IOHIDReportType, uint32_t id, Bytes &report) {
            if (id != 214) return kIOReturnUnsupported;
            report.assign(13, 0);
            report[0] = 214;
            // The rate is a four-byte number starting at offset 9, lowest byte first. The bytes
            // 0x00, 0x80, 0, 0 give 0x8000, which is 32768.
            report[9] = 0x00;
            report[10] = 0x80;  // 32768 ticks a second
            ++timeReads;
            return kIOReturnSuccess;
        },
        nullptr, &status);
    ASSERT_TRUE(sensor) << ioReturnName(status);
    // The chosen plug-in opens the device and reads its clock.
    ASSERT_TRUE(waitUntil([&] { return sensor->openCount() == 1 && timeReads == 1; }, 20s));
    // The device is withdrawn before the launcher is stopped; the launcher must then end cleanly
    // by itself.
    sensor.reset();
    launcher.signal(SIGTERM);
    auto exit = launcher.wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0);
}

TEST_F(DevregE2ETest, TheSensorSimulatorAnswersItsClockAndPlaysRecordedReports) {
    // The daemon from SetUp is already running, so this relies on the rewritten policy taking
    // effect without a restart. The simulator is the one program granted anything here.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{fs::canonical(SENSORSIM_PATH).string(), entitled({kPublishEntitlement})}}));
    std::string recording = dir("sensor") + "/reports.hex";
    // Three lines count as reports. The comment, the blank line, "not hex" and "81 +1 -f" must be
    // skipped; the last is there because common number parsers accept a sign, which would let a
    // false report through. "0100" stands for the two bytes 01 and 00.
    std::ofstream(recording) << "# three heart-rate reports\n81 0100 aa\n\n81 0200 bb\nnot hex\n81 +1 -f\n81 0300 cc\n";
    // Looping matters because the client attaches at an unknown moment; a single pass could be
    // over before it listens.
    ChildProcess simulator = ChildProcess::start(SENSORSIM_PATH, {"--replay", recording, "--interval", "5", "--loop"});
    Value matching = IOServiceMatching(kIOHIDDeviceClass);
    matching.set(hid::kIOHIDPrimaryUsagePageKey, Value(0xFF00));
    io_service_t service = IO_OBJECT_NULL;
    // The assignment inside the condition keeps the found service for use after the wait, while a
    // pass that finds nothing leaves it 0.
    ASSERT_TRUE(waitUntil([&] { return (service = IOServiceGetMatchingService(kIOMasterPortDefault, matching)) != 0; }));
    auto sensor = hid::HIDDevice::create(service);
    IOObjectRelease(service);
    EXPECT_EQ(sensor->getProperty("ConfigID"), Value(2));
    std::mutex mutex;
    std::vector<Bytes> got;
    // Set before the device is opened, so reports that follow the opening have somewhere to go.
    // The bytes are copied because the list is read long after the callback has returned.
    sensor->registerInputReportCallback([&](IOReturn, uint32_t, const uint8_t *bytes, size_t size, uint64_t) {
        std::lock_guard lock(mutex);
        got.emplace_back(bytes, bytes + size);
    });
    ASSERT_EQ(sensor->open(), kIOReturnSuccess);

    // Reads the 13-byte report as one id byte, an eight-byte tick count at offset 1 and a
    // four-byte rate at offset 9 (1 + 8 + 4 = 13). memcpy is used because neither number is
    // aligned.
    auto ticks = [&] {
        uint8_t report[13] = {};
        size_t length = sizeof(report);
        EXPECT_EQ(sensor->getReport(hid::kIOHIDReportTypeFeature, 214, report, &length), kIOReturnSuccess);
        EXPECT_EQ(length, 13u);
        uint64_t t = 0;
        uint32_t rate = 0;
        std::memcpy(&t, report + 1, 8);
        std::memcpy(&rate, report + 9, 4);
        EXPECT_EQ(rate, 32768u);
        return t;
    };
    uint64_t before = ticks();
    // Equality is allowed: at 32768 ticks a second a tick lasts about 30 microseconds, and two
    // reads may fall within the same one.
    EXPECT_GE(ticks(), before);
    // Reports sent before this client's port was set are lost to it; from
    // then on they come in the recording's order, round and round.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        // Seven reports are two full rounds of three and one more, so the return to the start of
        // the recording is certain to be seen.
        return got.size() >= 7;
    }));
    const std::vector<Bytes> recorded{{0x81, 0x01, 0x00, 0xaa}, {0x81, 0x02, 0x00, 0xbb}, {0x81, 0x03, 0x00, 0xcc}};
    {
        std::lock_guard lock(mutex);
        // The first report received fixes the place in the recording. If it is the second one,
        // index 1, the next are expected at index 2 and then (1 + 2) % 3 = 0.
        auto first = std::find(recorded.begin(), recorded.end(), got[0]);
        ASSERT_NE(first, recorded.end());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], recorded[(first - recorded.begin() + i) % recorded.size()]) << i;
    }
    // The lock's block has ended, so a callback still waiting for the mutex can finish while the
    // device closes.
    sensor->close();
    // Dropped by hand because the list and mutex its callback uses were declared later and would
    // otherwise be destroyed before it.
    sensor.reset();
    simulator.signal(SIGTERM);
    auto exit = simulator.wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0);
}

}  // namespace
