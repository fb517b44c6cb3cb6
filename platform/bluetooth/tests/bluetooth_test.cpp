// The Bluetooth stack stand-in: sessions against the stack core in
// process, and against the real corvel-btd.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "platform/bluetooth/bluetooth.h"
#include "platform/bluetooth/bluetooth_server.h"
#include "platform/bluetooth/controller_model.h"
#include "platform/bluetooth/simulated_controller.h"
#include "platform/bluetooth/uart.h"
#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

namespace platform::bluetooth {
namespace {

using corvel::testing::waitUntil;

using corvel::testing::selfPath;

// The bytes stand in the order they print, so this one reads "00:1b:dc:0a:11:01", the text that
// service events carry. The two addresses differ only in the last byte.
const Address kHeadset = {0x00, 0x1b, 0xdc, 0x0a, 0x11, 0x01};
const Address kCar = {0x00, 0x1b, 0xdc, 0x0a, 0x11, 0x02};

// What a session heard, in order. The record is shared with the handlers:
// an event still being delivered when the test ends finds it alive.
class Recorder {
  public:
    // Each handler writes one line of plain numbers into the shared log: an attach that succeeded
    // reads "session 0 0", event then result. Sessions attached through the same Recorder share
    // one log, so a test that must tell two sessions apart uses two Recorders.
    std::shared_ptr<Session> attach(const std::string &name = "test.session") {
        // Capturing this local copy gives each handler its own share of the log; naming log_ in
        // the lambdas would capture the Recorder's this pointer instead, which may be gone when a
        // late event arrives.
        auto log = log_;
        auto session = Session::attach(name, nullptr, [log](const std::shared_ptr<Session> &, SessionEvent e, int32_t r) {
            log->add("session " + std::to_string(e) + " " + std::to_string(r));
        });
        session->setLocalDeviceHandler([log](LocalDeviceEvent e) { log->add("local " + std::to_string(e)); });
        // The line holds address, services, class and event in that order, as in "service
        // 00:1b:dc:0a:11:02 128 0 11". The last argument is left out, so no expectation depends on
        // it.
        session->setServiceHandler([log](const Address &a, uint32_t services, uint32_t cls, uint32_t event, int32_t) {
            log->add("service " + addressToString(a) + " " + std::to_string(services) + " " + std::to_string(cls) +
                     " " + std::to_string(event));
        });
        return session;
    }
    // Returns a copy made under the lock, so callers can search or compare it while handlers go on
    // adding.
    std::vector<std::string> events() {
        std::lock_guard lock(log_->mutex);
        return log_->events;
    }
    // Searches the whole log on each try, so an event that arrived before the call counts too. It
    // matches complete lines and says nothing of order or of how often the event came.
    bool heard(const std::string &e) {
        return waitUntil([&] {
            auto all = events();
            return std::find(all.begin(), all.end(), e) != all.end();
        });
    }
    // Empties the log in place instead of replacing it, because handlers already installed keep
    // pointing at the same one. The attach loops call it so that an event from a failed try is not
    // taken for the next.
    void clear() {
        std::lock_guard lock(log_->mutex);
        log_->events.clear();
    }

  private:
    struct Log {
        void add(std::string e) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        }
        std::mutex mutex;
        std::vector<std::string> events;
    };
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// Gives each test its own root and entitlement policy. The server in process starts only when a
// test calls serve(), which leaves the service name free for tests that start the real daemon.
class BluetoothTest : public ::testing::Test {
  protected:
    void SetUp() override { grant(true, true); }
    // Writes the policy for the test's own executable. An entitlement not asked for is left out of
    // the dictionary, not written as false. Tests call this again while the server runs to change
    // what they may do.
    void grant(bool session, bool control) {
        Value::Dictionary e;
        if (session) e[kSessionEntitlement] = true;
        if (control) e[kControlEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), e}}));
    }
    // A failed ASSERT returns from this helper only, not from the test, and leaves server_ null;
    // TearDown allows for that.
    void serve() {
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.bt"));
        ASSERT_TRUE(listener);
        server_ = BluetoothServer::createWithListener(listener);
        // The last field says whether the device starts connected: the headset's two profiles are
        // up from the start, while the car is known with two profiles but has none up until a test
        // connects it.
        server_->addDevice({kHeadset, "Headset", kServiceHandsFree | kServiceAudioSink, true});
        server_->addDevice({kCar, "Car", kServiceAccessoryLink | kServiceHID, false});
    }
    void TearDown() override {
        if (server_) server_->cancel();
    }

    // Declared before server_, so it is destroyed after it: members go in reverse order, and the
    // root must outlast the server that keeps files under it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<BluetoothServer> server_;
};

TEST(BluetoothAddressTest, AddressesReadBackAndOnlyWellFormedTextIsTaken) {
    EXPECT_EQ(addressToString(kHeadset), "00:1b:dc:0a:11:01");
    // Hexadecimal digits are taken in either case, while printing gives lower case.
    EXPECT_EQ(addressFromString("00:1B:DC:0a:11:01"), kHeadset);
    // In turn: no text, five bytes, a trailing colon, the wrong separator, and a last digit that
    // is not hexadecimal.
    for (const char *bad : {"", "00:1b:dc:0a:11", "00:1b:dc:0a:11:01:", "00-1b-dc-0a-11-01", "00:1b:dc:0a:11:0g"})
        EXPECT_FALSE(addressFromString(bad)) << bad;
}

// The host's Write Local Name, as a peer of the registry's HCI service may
// send it: the name runs to the first zero, and a command with no bytes
// at all names the controller nothing.
TEST(ControllerModelTest, WriteLocalNameTakesTheNameUpToItsZeroAndAnEmptyOne) {
    struct Case {
        Bytes parameters;
        std::string name;
    };
    // The first name stops at its zero, so the 'x' behind it is dropped. The second has no zero
    // and ends where the parameters end, which the model must find from the length and not by
    // searching on.
    const Case cases[] = {
        {{'W', 'r', 'i', 's', 't', 0, 'x'}, "Wrist"},
        {{'N', 'o', 'Z', 'e', 'r', 'o'}, "NoZero"},
        {{}, ""},
    };
    for (const Case &c : cases) {
        // A fresh model for each case, so no name carries over from the one before.
        ControllerModel model;
        // An H4 command: type 0x01, the opcode 0x0C13 low byte first, then the parameter length.
        // The "Wrist" case has seven parameter bytes and so starts 01 13 0C 07.
        Bytes packet = {0x01, 0x13, 0x0C, static_cast<uint8_t>(c.parameters.size())};
        packet.insert(packet.end(), c.parameters.begin(), c.parameters.end());
        const std::vector<Bytes> answer = model.command(packet);
        ASSERT_EQ(answer.size(), 1u);
        // Seven bytes are the packet type, event code, length, command credit, two opcode bytes
        // and the status, which puts the event code at index 1 and the status at index 6.
        ASSERT_EQ(answer[0].size(), 7u);
        EXPECT_EQ(answer[0][1], 0x0E);  // Command Complete
        EXPECT_EQ(answer[0][6], 0x00);  // success
        EXPECT_EQ(model.localName(), c.name);
    }
}

// A controller published again under the same name (the stack restarted
// while the old one was still ending) keeps the control when the old one
// ends; a controller that ends takes only its own files with it.
TEST(SimulatedControllerTest, AControllerEndingLeavesTheOneThatTookItsControlOver) {
    corvel::testing::TempRoot root;
    auto first = SimulatedController::create("takeover.uart");
    ASSERT_TRUE(first);
    auto second = SimulatedController::create("takeover.uart");
    ASSERT_TRUE(second);
    // The order matters: the first controller cleans up when the second has already bound the same
    // names, so removing files by name alone would take the second one's sockets away.
    first.reset();
    // Starts false so that the true expected below must have been written by the call.
    bool cts = false;
    EXPECT_TRUE(uartClearToSend("takeover.uart", &cts));
    EXPECT_TRUE(cts);
    const int fd = uartConnect("takeover.uart");
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // With the last owner gone the names must be gone too: connecting gives a negative descriptor
    // and the clear-to-send query fails.
    second.reset();
    EXPECT_LT(uartConnect("takeover.uart"), 0);
    EXPECT_FALSE(uartClearToSend("takeover.uart", &cts));
}

// A host that stops reading its line holds neither the controller's other
// work nor its end: what it leaves unread waits, up to a bound past which
// the host is let go, and a controller told to end ends.
TEST(SimulatedControllerTest, AHostThatDoesNotReadDoesNotHoldTheControllersEnd) {
    corvel::testing::TempRoot root;
    auto controller = SimulatedController::create("stuck.uart");
    ASSERT_TRUE(controller);
    const int host = uartConnect("stuck.uart");
    ASSERT_GE(host, 0);
    // Bytes reach a host only once the controller has taken it up.
    ASSERT_TRUE(waitUntil([&] {
        // Sent again on every try, since one sent before the controller took the host up may not
        // arrive. The bytes are an H4 event packet with code 0xFF and no parameters.
        controller->inject({0x04, 0xFF, 0x00});
        pollfd p{host, POLLIN, 0};
        return ::poll(&p, 1, 50) == 1;
    }));
    // 64 blocks of 256 KiB make 16 MiB, meant to be far more than the socket holds while the host
    // reads nothing.
    for (int i = 0; i < 64; ++i) controller->inject(Bytes(256 * 1024, 0x42));
    // The controller is destroyed on another thread so that this one can time it; a direct reset()
    // that hung would hang the whole test.
    auto ended = std::async(std::launch::async, [&] { controller.reset(); });
    const bool inTime = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(host);  // lets a controller stuck writing to it end after all
    // The task refers to the local controller, so it must finish before the test returns.
    ended.wait();
    EXPECT_TRUE(inTime) << "the controller waited on a host that does not read";
}

TEST_F(BluetoothTest, ASessionSeesTheDevicesAndTheirConnectedProfiles) {
    serve();
    Recorder r;
    auto session = r.attach();
    // Queries start only after the attach event, since attach() returns before the outcome is
    // known.
    ASSERT_TRUE(r.heard("session 0 0"));
    uint32_t power = 0;
    EXPECT_EQ(session->modulePower(&power), kResultSuccess);
    EXPECT_EQ(power, kModulePowerOn);
    std::vector<Address> connected;
    EXPECT_EQ(session->connectedDevices(&connected), kResultSuccess);
    EXPECT_EQ(connected, std::vector<Address>{kHeadset});
    uint32_t mask = 0;
    EXPECT_EQ(session->connectedServices(kHeadset, &mask), kResultSuccess);
    EXPECT_EQ(mask, kServiceHandsFree | kServiceAudioSink);
    // A known device with nothing connected succeeds with an empty mask; only an address the stack
    // has not heard of gives kResultNotFound.
    EXPECT_EQ(session->connectedServices(kCar, &mask), kResultSuccess);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(session->connectedServices({1, 2, 3, 4, 5, 6}, &mask), kResultNotFound);
}

TEST_F(BluetoothTest, TheAccessoryManagerPlugsConnectsAndUnplugs) {
    serve();
    Recorder r;
    auto session = r.attach();
    ASSERT_TRUE(r.heard("session 0 0"));
    const PairingKey key{};
    EXPECT_EQ(session->registerDevice(kCar, "Car", key), kResultSuccess);
    EXPECT_EQ(session->plugDevice(kCar), kResultSuccess);
    EXPECT_EQ(session->plugDevice(kCar), kResultAlreadyPlugged);
    EXPECT_EQ(session->connectDevice(kCar), kResultSuccess);
    // One service event per profile that came up.
    EXPECT_TRUE(r.heard("service 00:1b:dc:0a:11:02 128 0 11"));
    EXPECT_TRUE(r.heard("service 00:1b:dc:0a:11:02 256 0 11"));
    EXPECT_EQ(session->disconnectDevice(kCar), kResultSuccess);
    // The same profile going down reads "128 1 12", against "128 0 11" when it came up.
    EXPECT_TRUE(r.heard("service 00:1b:dc:0a:11:02 128 1 12"));
    EXPECT_EQ(session->unplugDevice(kCar), kResultSuccess);
    EXPECT_EQ(session->unplugDevice(kCar), kResultNotPlugged);
    auto state = deviceState(kCar);
    ASSERT_TRUE(state);
    // Unplugging undoes only the plugging: the registration stays, and the request counts still
    // tell what was asked before.
    EXPECT_TRUE(state->registered);
    EXPECT_FALSE(state->plugged);
    EXPECT_EQ(state->connectRequests, 1u);
    EXPECT_EQ(state->disconnectRequests, 1u);
    // A device registered by a session is known from then on.
    const Address added = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The same call fails before registerDevice and succeeds after it, so registering is what
    // makes the address known.
    EXPECT_EQ(session->plugDevice(added), kResultNotFound);
    EXPECT_EQ(session->registerDevice(added, "New", key), kResultSuccess);
    EXPECT_EQ(session->plugDevice(added), kResultSuccess);
}

TEST_F(BluetoothTest, TheModuleOffTakesEveryProfileDownAndOnBringsBackTheConnectedOnes) {
    serve();
    Recorder r;
    auto session = r.attach();
    ASSERT_TRUE(r.heard("session 0 0"));
    ASSERT_TRUE(setModulePower(false));
    EXPECT_TRUE(r.heard("local 0"));
    // mask starts at 1 so that the zero read below must come from the call.
    uint32_t power = 1, mask = 1;
    EXPECT_EQ(session->modulePower(&power), kResultSuccess);
    EXPECT_EQ(power, kModulePowerOff);
    EXPECT_EQ(session->connectedServices(kHeadset, &mask), kResultSuccess);
    EXPECT_EQ(mask, 0u);
    // With the module off, both ways of connecting are refused with the same code: the session's
    // here, and the control call's below, which also leaves the car's mask at 0.
    EXPECT_EQ(session->connectDevice(kCar), kResultPoweredOff);
    Error error;
    EXPECT_FALSE(setConnectedServices(kCar, kServiceAccessoryLink, &error));
    EXPECT_EQ(error.code(), kResultPoweredOff);
    EXPECT_EQ(deviceState(kCar)->connectedServices, 0u);
    ASSERT_TRUE(setModulePower(true));
    // The headset's profiles return without any connect call, so the stack kept them through the
    // power cycle.
    EXPECT_EQ(session->connectedServices(kHeadset, &mask), kResultSuccess);
    EXPECT_EQ(mask, kServiceHandsFree | kServiceAudioSink);
}

TEST_F(BluetoothTest, EndedSessionsHearItOnceAndADetachedOneNothing) {
    serve();
    Recorder a, b;
    auto first = a.attach("first");
    auto second = b.attach("second");
    ASSERT_TRUE(a.heard("session 0 0"));
    ASSERT_TRUE(b.heard("session 0 0"));
    // Detaching comes before endSessions(), so the second session must miss the end that the first
    // one hears.
    second->detach();
    ASSERT_TRUE(endSessions());
    EXPECT_TRUE(a.heard("session 2 0"));
    EXPECT_FALSE(first->isAttached());
    uint32_t power = 0;
    EXPECT_EQ(first->modulePower(&power), kResultNotAttached);
    // Comparing the whole log, not searching it, shows that nothing followed the attach event.
    EXPECT_EQ(b.events(), std::vector<std::string>{"session 0 0"});
}

TEST_F(BluetoothTest, PeersWithoutTheirEntitlementAreRefused) {
    serve();
    // The server is already running, so the refusal shows that the changed policy counts without a
    // restart.
    grant(false, false);
    Recorder r;
    auto session = r.attach();
    EXPECT_TRUE(r.heard("session 2 " + std::to_string(kResultRefused)));
    Error error;
    EXPECT_FALSE(setModulePower(false, &error));
    EXPECT_EQ(error.code(), kResultRefused);
    // Sessions are not control.
    grant(true, false);
    EXPECT_FALSE(addDevice({kCar, "Car", 1, true}));
}

TEST_F(BluetoothTest, TheAccessoryProfileHasASerialNodeHandedOutWithTokens) {
    serve();
    Recorder r;
    auto session = r.attach();
    ASSERT_TRUE(r.heard("session 0 0"));
    std::string path, token;
    // Not connected yet, and a profile without a node.
    EXPECT_EQ(session->serialNode(kCar, kServiceAccessoryLink, &path, &token), kResultNotFound);
    EXPECT_FALSE(deviceNode(kHeadset).valid());
    ASSERT_TRUE(setConnectedServices(kCar, kServiceAccessoryLink | kServiceHID));
    EXPECT_EQ(session->serialNode(kCar, kServiceHID, &path, &token), kResultNotFound);
    ASSERT_EQ(session->serialNode(kCar, kServiceAccessoryLink, &path, &token), kResultSuccess);
    std::string second;
    // The path may be null when only a token is wanted. Each call hands out a new token, and each
    // counts as outstanding until it is released by itself.
    ASSERT_EQ(session->serialNode(kCar, kServiceAccessoryLink, nullptr, &second), kResultSuccess);
    EXPECT_NE(token, second);
    EXPECT_GE(token.size(), 32u);
    EXPECT_EQ(deviceState(kCar)->tokensOutstanding, 2u);

    // Bytes pass unchanged both ways between the node and the device's end.
    FileDescriptor deviceEnd = deviceNode(kCar);
    ASSERT_TRUE(deviceEnd.valid());
    // O_NOCTTY keeps the node from becoming the test's controlling terminal.
    FileDescriptor node(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(node.valid());
    // Line feed, carriage return, Ctrl-C and XON are bytes that a terminal line in its usual mode
    // would translate, act on or swallow; they arrive intact only if the node is raw.
    const uint8_t out[] = {0xFF, 0x5A, 0x0A, 0x0D, 0x03, 0x11};
    ASSERT_EQ(::write(node.get(), out, sizeof out), static_cast<ssize_t>(sizeof out));
    uint8_t in[sizeof out] = {};
    size_t got = 0;
    // A read may return only part of the six bytes, so it repeats until all are in; end of file or
    // an error fails the assertion instead of looping.
    while (got < sizeof in) {
        const ssize_t n = ::read(deviceEnd.get(), in + got, sizeof in - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::memcmp(in, out, sizeof out), 0);

    EXPECT_EQ(session->releaseToken(token), kResultSuccess);
    EXPECT_EQ(session->releaseToken(token), kResultNotFound);
    EXPECT_EQ(deviceState(kCar)->tokensOutstanding, 1u);

    // Only the profiles named go; HID properties are kept as set.
    uint32_t mask = 0;
    // Supported services stay as the device was added with, whatever is connected; only the
    // connected mask shrinks to HID below.
    EXPECT_EQ(session->supportedServices(kCar, &mask), kResultSuccess);
    EXPECT_EQ(mask, kServiceAccessoryLink | kServiceHID);
    EXPECT_EQ(session->disconnectServices(kCar, kServiceAccessoryLink), kResultSuccess);
    EXPECT_TRUE(r.heard("service 00:1b:dc:0a:11:02 128 1 12"));
    EXPECT_EQ(session->connectedServices(kCar, &mask), kResultSuccess);
    EXPECT_EQ(mask, kServiceHID);
    // -1 stands for a HID type not set yet.
    EXPECT_EQ(deviceState(kCar)->hidType, -1);
    EXPECT_EQ(session->setHIDProperties(kCar, true, 4), kResultSuccess);
    EXPECT_TRUE(deviceState(kCar)->hidAuthenticated);
    EXPECT_EQ(deviceState(kCar)->hidType, 4);
}

TEST_F(BluetoothTest, TheRealStackServesItsDevicesAndItsControlTool) {
    // The test itself gets only the session entitlement. Control goes to the corvel-btd
    // executable, which is run below both as the stack and as the tool that turns the power off.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{selfPath(), {{kSessionEntitlement, true}}}, {CORVEL_BTD_PATH, {{kControlEntitlement, true}}}}));
    auto btd = corvel::testing::ChildProcess::start(CORVEL_BTD_PATH, {"--device", "00:1b:dc:0a:11:01,Headset,0x11,connected"});
    Recorder r;
    std::shared_ptr<Session> session;
    // Attach once the stack is up.
    ASSERT_TRUE(waitUntil([&] {
        // Every try attaches anew with an empty log. An event alone is not enough, because a
        // failed attach is also told as one, so isAttached() decides.
        r.clear();
        session = r.attach();
        return waitUntil([&] { return !r.events().empty(); }, std::chrono::seconds(2)) && session->isAttached();
    }));
    uint32_t mask = 0;
    EXPECT_EQ(session->connectedServices(kHeadset, &mask), kResultSuccess);
    EXPECT_EQ(mask, 0x11u);
    auto tool = corvel::testing::ChildProcess::start(CORVEL_BTD_PATH, {"power", "off"});
    // wait() gives an empty optional on a timeout, which does not equal 0, so a tool that hangs
    // fails here too.
    EXPECT_EQ(tool.wait(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(r.heard("local 0"));
    EXPECT_EQ(session->connectedServices(kHeadset, &mask), kResultSuccess);
    EXPECT_EQ(mask, 0u);
}


// A chip the controller does not know is bad use, told before the stack
// serves (it would run on another chip than it names).
TEST(BluetoothToolTest, AnUnknownChipIsBadUse) {
    corvel::testing::TempRoot root;
    const std::string out = root.path() + "/btd.out";
    for (const char *chip : {"bogus", "", "csr"}) {
        SCOPED_TRACE(chip);
        auto btd = corvel::testing::ChildProcess::startWithOutputIn(out, CORVEL_BTD_PATH, {"--chip", chip});
        const auto status = btd.wait(std::chrono::seconds(20));
        // A daemon still running after the wait is killed before the assertion leaves the test.
        if (!status) btd.signal(SIGKILL);
        ASSERT_TRUE(status) << "it served: " << corvel::testing::readFile(out);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        // rfind() with position 0 tests for a prefix, so output after the first line is allowed.
        // For the empty chip the line ends in a space.
        EXPECT_EQ(corvel::testing::readFile(out).rfind("corvel-btd: unknown controller chip " + std::string(chip) + "\n", 0), 0u)
            << corvel::testing::readFile(out);
    }
}

TEST_F(BluetoothTest, AStoredLinkKeyPairsTheDeviceAndOutlivesTheStack) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{selfPath(), {{kSessionEntitlement, true}, {kControlEntitlement, true}}}}));
    const Address accessory = {0x00, 0x1b, 0xdc, 0x0b, 0xb0, 0x02};
    const LinkKey key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4};
    // Both runs share root_, so the second daemon can know the pairing only from what the first
    // one left on disk.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "storing" : "after a restart");
        auto btd = corvel::testing::ChildProcess::start(CORVEL_BTD_PATH, {});
        Recorder r;
        std::shared_ptr<Session> session;
        ASSERT_TRUE(waitUntil([&] {
            r.clear();
            session = r.attach();
            return waitUntil([&] { return !r.events().empty(); }, std::chrono::seconds(2)) && session->isAttached();
        }));
        int32_t status = -1;
        ASSERT_EQ(session->pairingStatus(accessory, &status), kResultSuccess);
        if (run == 0) {
            EXPECT_EQ(status, kPairingStatusNotPaired);
            Address local{};
            EXPECT_EQ(session->localAddress(&local), kResultSuccess);
            EXPECT_EQ(local, kLocalAddress);
            LinkKey fresh{}, other{};
            ASSERT_EQ(session->generateLinkKey(accessory, &fresh), kResultSuccess);
            ASSERT_EQ(session->generateLinkKey(accessory, &other), kResultSuccess);
            EXPECT_NE(fresh, other);
            EXPECT_EQ(session->storeLinkKey(accessory, key, "Car", 7, 0x40000), kResultSuccess);
            ASSERT_EQ(session->pairingStatus(accessory, &status), kResultSuccess);
        }
        // In the first run this is the status read again after storing; in the second it is the
        // one read right after attaching, before anything was stored.
        EXPECT_EQ(status, kPairingStatusPaired);
        auto state = deviceState(accessory);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->name, "Car");
        EXPECT_EQ(state->linkKeyAttribute, 7u);
        EXPECT_EQ(state->linkKeyFlags, 0x40000u);
        struct stat st {};
        ASSERT_EQ(::stat((root_.path() + "/var/db/corvel-btd/linkkeys.plist").c_str(), &st), 0);
        // The mask drops the file type bits. The file holds link keys, so only its owner may read
        // or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        session->detach();
        btd.signal(SIGTERM);
        // The first daemon must have exited before the next starts, as both serve the same name
        // and use the same file.
        ASSERT_TRUE(btd.wait(std::chrono::seconds(10)));
    }
}

// Stored link keys the stack cannot read are the pairings of every device:
// the next key stored begins a new file beside them, never over them.
TEST_F(BluetoothTest, LinkKeysThatDoNotReadAreSetAsideNotWrittenOver) {
    const std::string folder = root_.path() + "/var/db/corvel-btd";
    const std::string file = folder + "/linkkeys.plist";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // Begins like a binary property list but breaks off, so it looks like a real file that was
    // damaged. The exact bytes are compared again after the store.
    const std::string cut = "bplist00 cut short: 00:1b:dc:0a";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
        ::close(fd);
    }
    // Started only once the damaged file is in place, so the server meets it whether it reads the
    // keys at the start or at first use.
    serve();
    Recorder r;
    auto session = r.attach();
    ASSERT_TRUE(r.heard("session 0 0"));
    const LinkKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(session->storeLinkKey(kCar, key, "Car", 0, 0), kResultSuccess);
    // The old bytes must be whole under the new name, and the pairing below must still succeed:
    // setting the file aside does not cost the caller the new key.
    EXPECT_EQ(corvel::testing::readFile(file + ".unreadable"), cut);
    int32_t status = -1;
    ASSERT_EQ(session->pairingStatus(kCar, &status), kResultSuccess);
    EXPECT_EQ(status, kPairingStatusPaired);
}

}  // namespace
}  // namespace platform::bluetooth
