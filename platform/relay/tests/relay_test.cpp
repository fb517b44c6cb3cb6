// The relay daemon's server, its client library and a simulated phone, in
// one process: pairing, every kind of message both ways, outcomes and their
// codes, priorities, queue-one replacement, time-outs, sleep, restarts,
// switching and unpairing.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/dispatch/backlog.h"
#include "platform/dispatch/clock.h"
#include "platform/launch/check_in.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/paths/paths.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/link/link_frame.h"
#include "platform/relay/link/relay_store.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/relay/relay_protocol.h"
#include "platform/relay/rly_service.h"
#include "platform/relay/server/relay_server.h"
#include "platform/value/plist.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::relay;
using namespace std::chrono_literals;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using phonesim::SimulatedPhone;
using PayloadKind = relay::link::PayloadKind;

namespace {

constexpr const char *kService = "com.ovrin.private.test.relay";
constexpr const char *kOtherService = "com.ovrin.private.test.other";

std::string selfExecutable() { return std::filesystem::canonical("/proc/self/exe").string(); }

// Everything a delegate hears, for the test thread to wait on.
// Rows of the relay's store file under an identifier, read as a reader of
// the file finds them now (what a relay killed at this moment would find);
// -1 when the file cannot be read.
int64_t rowsOfIdentifier(const std::string &table, const std::string &id) {
    sqlite3 *db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(paths::resolve(server::kRelayStorePath).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *s = nullptr;
        const std::string sql = "SELECT COUNT(*) FROM " + table + " WHERE id = ?1";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(s) == SQLITE_ROW) count = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return count;
}

// While it lives, the relay store's log cannot grow (this process's file
// size limit is its present size): the next commit is lost, as on a full disk.
class StoreLogCannotGrow {
  public:
    StoreLogCannotGrow() : limit_(logSize()) {}

  private:
    static rlim_t logSize() {
        std::error_code ec;
        const auto size = std::filesystem::file_size(paths::resolve(server::kRelayStorePath) + "-wal", ec);
        return ec ? 0 : size;
    }
    corvel::testing::FileSizeLimit limit_;
};

class Recorder : public RLYServiceDelegate {
  public:
    struct Event {
        std::string what;  // "protobuf", "message", "data", "resource", "outcome", "delivered", "switch", "devices"
        std::string id;
        uint16_t type = 0;
        Bytes bytes;
        Value value;
        std::string path;
        bool success = false;
        int64_t code = 0;
        Context context;
    };

    void serviceAccountIncomingUnhandledProtobufFromIDContext(const Service &, const Account &,
                                                             const std::shared_ptr<RLYProtobuf> &pb,
                                                             const std::string &, const Context &c) override {
        add({"protobuf", c->outgoingResponseIdentifier(), pb->type(), pb->data(), {}, {}, false, 0, c});
    }
    void serviceAccountIncomingMessageFromIDContext(const Service &, const Account &, const Value &message,
                                                    const std::string &, const Context &c) override {
        add({"message", c->outgoingResponseIdentifier(), 0, {}, message, {}, false, 0, c});
    }
    void serviceAccountIncomingDataFromIDContext(const Service &, const Account &, const Bytes &data,
                                                 const std::string &, const Context &c) override {
        add({"data", c->outgoingResponseIdentifier(), 0, data, {}, {}, false, 0, c});
    }
    void serviceAccountIncomingResourceAtURLMetadataFromIDContext(const Service &, const Account &,
                                                                  const std::string &path, const Value &metadata,
                                                                  const std::string &, const Context &c) override {
        std::ifstream in(path, std::ios::binary);
        Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        add({"resource", c->outgoingResponseIdentifier(), 0, content, metadata, path, false, 0, c});
    }
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &,
                                                                const std::string &id, bool success,
                                                                const std::optional<Error> &error,
                                                                const Context &c) override {
        add({"outcome", id, 0, {}, {}, {}, success, error ? error->code() : 0, c});
    }
    void serviceAccountIdentifierHasBeenDeliveredWithContext(const Service &, const Account &, const std::string &id,
                                                             const Context &c) override {
        add({"delivered", id, 0, {}, {}, {}, true, 0, c});
    }
    void serviceDevicesChanged(const Service &, const Devices &) override {
        Event e;
        e.what = "devices";
        add(std::move(e));
    }
    void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(const Service &, const std::shared_ptr<RLYDevice> &d,
                                                                std::function<void()> ack) override {
        {
            std::lock_guard lock(mutex_);
            pendingSwitchAck_ = ack;
        }
        Event e;
        e.what = "switch";
        e.id = d->uniqueIDOverride();
        add(std::move(e));
        if (autoAckSwitch) ack();
    }

    std::optional<Event> wait(const std::string &what, const std::string &id = {}, std::chrono::milliseconds t = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        cv_.wait_for(lock, t, [&] {
            for (auto &e : events_)
                if (e.what == what && (id.empty() || e.id == id)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<Event> all(const std::string &what) {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (auto &e : events_)
            if (e.what == what) out.push_back(e);
        return out;
    }
    void acknowledgeSwitch() {
        std::function<void()> ack;
        {
            std::lock_guard lock(mutex_);
            ack = pendingSwitchAck_;
        }
        if (ack) ack();
    }
    bool autoAckSwitch = true;

  private:
    void add(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::function<void()> pendingSwitchAck_;
};

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
        setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "2", 0);
        Value::Array services{Value(kService), Value(kOtherService)};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{selfExecutable(),
                    {{kRLYClientEntitlement, Value(true)},
                     {kRLYServicesEntitlement, Value(services)},
                     {kTRPairingEntitlement, Value(true)},
                     {kRLYPhoneLinkEntitlement, Value(true)}}}}));
        startServer();
        registry = pairing::TRPairedDeviceRegistry::create();
    }

    void TearDown() override {
        dropPhones();
        registry.reset();
        if (server) server->cancel();
    }

    // A phone's own queues may hold it a while after the last reference here
    // goes, and it writes its store as it closes: its folder is removed or
    // opened again only once it is gone.
    void dropPhones() {
        std::vector<std::weak_ptr<SimulatedPhone>> held(phones.begin(), phones.end());
        phones.clear();
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(held.begin(), held.end(), [](const auto &p) { return p.expired(); });
        })) << "a phone outlived its last reference";
    }

    void startServer(std::chrono::milliseconds commitDelay = server::RelayServerOptions{}.commitDelay) {
        server::RelayServerOptions options;
        options.commitDelay = commitDelay;
        options.switchAckTimeout = 5s;
        options.obliterate = [this](const std::string &d) { obliterated.push_back(d); };
        Error error;
        server = server::RelayServer::create(options, &error);
        ASSERT_TRUE(server) << error.description();
    }

    std::shared_ptr<SimulatedPhone> makePhone(const std::string &name) {
        SimulatedPhone::Options options;
        options.storeFolder = root.path() + "/phones/" + name;
        options.identity.name = name;
        options.reconnectDelay = 20ms;
        Error error;
        auto phone = SimulatedPhone::create(options, &error);
        EXPECT_TRUE(phone) << error.description();
        phones.push_back(phone);
        return phone;
    }

    // Advertises out of band and lets the phone read the key, as from the screen.
    void pair(const std::shared_ptr<SimulatedPhone> &phone) {
        std::promise<std::optional<Error>> begun;
        registry->beginOutOfBandPairingWithNameCompletion("12345XYZ", [&](const std::optional<Error> &e) { begun.set_value(e); });
        ASSERT_FALSE(begun.get_future().get());
        auto key = registry->outOfBandKey();
        ASSERT_TRUE(key);
        Error error;
        ASSERT_TRUE(phone->pairWithOutOfBandKey(*key, 10s, &error)) << error.description();
        ASSERT_TRUE(waitUntil([&] { return registry->deviceForBTDeviceID(phone->identity().device) != nullptr; }));
    }

    // A phone paired, and a client of kService the recorder is the delegate
    // of: where the outcome cases begin.
    struct PairedClient {
        std::shared_ptr<SimulatedPhone> phone;
        std::shared_ptr<Recorder> recorder;
        std::shared_ptr<RLYService> service;
    };
    PairedClient pairedClient(std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>()) {
        PairedClient c{makePhone("phone"), std::move(recorder), nullptr};
        pair(c.phone);
        c.service = open(kService, c.recorder);
        return c;
    }

    // Out of range, once its link is down: what is sent to it waits.
    static bool outOfRange(const std::shared_ptr<SimulatedPhone> &phone) {
        phone->setInRange(false);
        return waitUntil([&] { return !phone->isConnected(); });
    }

    std::shared_ptr<RLYService> open(const std::string &service, std::shared_ptr<Recorder> recorder,
                                     bool manual = false) {
        Error error;
        auto s = RLYService::createWithServiceManuallyAckMessages(service, manual, &error);
        EXPECT_TRUE(s) << error.description();
        if (s && recorder) s->addDelegateQueue(recorder, dispatch::Queue::createSerial("test.delegate"));
        return s;
    }

    std::string sendProtobuf(const std::shared_ptr<RLYService> &s, uint16_t type, Bytes body,
                             Value::Dictionary options = {}, int64_t priority = RLYMessagePriorityHigh,
                             std::string destination = RLYDefaultPairedDevice) {
        std::string id;
        Error error;
        EXPECT_TRUE(s->sendProtobufToDestinationsPriorityOptionsIdentifierError(RLYProtobuf(std::move(body), type, false),
                                                                                {destination}, priority, options, &id,
                                                                                &error))
            << error.description();
        return id;
    }

    TempRoot root;
    std::shared_ptr<server::RelayServer> server;
    std::shared_ptr<pairing::TRPairedDeviceRegistry> registry;
    std::vector<std::shared_ptr<SimulatedPhone>> phones;
    std::vector<std::string> obliterated;
};

}  // namespace

TEST_F(RelayTest, PairingGivesTheDeviceItsPropertiesAndDataStore) {
    std::mutex m;
    std::vector<std::string> posted;
    auto &center = notify::Center::defaultCenter();
    auto token = center.addObserver(std::nullopt, nullptr, nullptr, [&](const notify::Notification &n) {
        std::lock_guard lock(m);
        posted.push_back(n.name);
    });
    auto phone = makePhone("phone-a");
    pair(phone);
    auto device = registry->getActivePairedDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->identifier(), phone->identity().device);
    EXPECT_EQ(device->pairingID()->string(), phone->pairingID());
    EXPECT_EQ(device->valueForProperty(pairing::TRDevicePropertyName).stringValue(), "phone-a");
    EXPECT_EQ(device->valueForProperty(pairing::TRDevicePropertySystemBuildVersion).stringValue(), "1A1");
    EXPECT_EQ(device->valueForProperty(pairing::TRDevicePropertyProductType).stringValue(), "Phone1,1");
    EXPECT_EQ(device->valueForProperty(pairing::TRDevicePropertySystemName).stringValue(), "PhoneOS");
    EXPECT_EQ(device->valueForProperty(pairing::TRDevicePropertyIsInternalInstall), Value(false));
    const std::string store = device->pairingDataStore();
    EXPECT_EQ(store.rfind(root.path(), 0), 0u) << store;
    EXPECT_EQ(store.back(), '/');
    EXPECT_TRUE(std::filesystem::is_directory(store));
    EXPECT_EQ(registry->deviceForPairingID(*device->pairingID()), device);
    EXPECT_EQ(registry->compatibilityState(), pairing::TRCompatibilityStateNormal);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return std::count(posted.begin(), posted.end(), pairing::TRPairedDeviceRegistryDeviceDidPairNotification) == 1 &&
               std::count(posted.begin(), posted.end(), pairing::TRPairedDeviceRegistryOOBKeyDidChangeNotification) >= 2;
    }));
    center.removeObserver(token);
    EXPECT_FALSE(registry->outOfBandKey());  // it ends with the pairing

    // A wrong key is refused and reported.
    auto stranger = makePhone("phone-b");
    std::promise<std::optional<Error>> begun;
    registry->beginOutOfBandPairingWithNameCompletion("x", [&](const std::optional<Error> &e) { begun.set_value(e); });
    begun.get_future().get();
    Error error;
    EXPECT_FALSE(stranger->pairWithOutOfBandKey(Bytes(32, 7), 10s, &error));
    EXPECT_EQ(error.code(), kRLYErrorNotEntitled);
    EXPECT_EQ(registry->getPairedDevices().size(), 1u);
}

TEST_F(RelayTest, ADeviceStaysOneObjectWhoseActiveStateFollowsTheRegistry) {
    std::mutex m;
    int oobKeyChanges = 0;
    auto token = notify::Center::defaultCenter().addObserver(
        std::string(pairing::TRPairedDeviceRegistryOOBKeyDidChangeNotification), nullptr, nullptr,
        [&](const notify::Notification &) {
            std::lock_guard lock(m);
            ++oobKeyChanges;
        });
    auto first = makePhone("first");
    pair(first);
    auto a = registry->getActivePairedDevice();
    ASSERT_TRUE(a);
    const int before = [&] {
        std::lock_guard lock(m);
        return oobKeyChanges;
    }();
    // Advertising again sends a new snapshot with its key; the paired device is still the one held.
    std::promise<std::optional<Error>> begun;
    registry->beginOutOfBandPairingWithNameCompletion("again", [&](const std::optional<Error> &e) { begun.set_value(e); });
    ASSERT_FALSE(begun.get_future().get());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return oobKeyChanges > before;
    }));
    notify::Center::defaultCenter().removeObserver(token);
    EXPECT_EQ(registry->deviceForPairingID(*a->pairingID()), a);
    EXPECT_EQ(registry->getActivePairedDevice(), a);
    EXPECT_EQ(registry->deviceForBTDeviceID(first->identity().device), a);

    auto second = makePhone("second");
    Error error;
    ASSERT_TRUE(second->pairWithOutOfBandKey(*registry->outOfBandKey(), 10s, &error)) << error.description();
    ASSERT_TRUE(waitUntil([&] { return registry->deviceForBTDeviceID(second->identity().device) != nullptr; }));
    auto b = registry->deviceForBTDeviceID(second->identity().device);
    EXPECT_EQ(registry->deviceForPairingID(*a->pairingID()), a);
    EXPECT_EQ(a->valueForProperty(pairing::TRDevicePropertyIsActive), Value(true));
    EXPECT_EQ(b->valueForProperty(pairing::TRDevicePropertyIsActive), Value(false));

    // Switching moves the active state between the objects held.
    std::promise<std::optional<Error>> done;
    registry->setActivePairedDeviceCompletion(b, [&](const std::optional<Error> &e) { done.set_value(e); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_TRUE(waitUntil([&] { return registry->getActivePairedDevice() == b; }));
    EXPECT_EQ(a->valueForProperty(pairing::TRDevicePropertyIsActive), Value(false));
    EXPECT_EQ(b->valueForProperty(pairing::TRDevicePropertyIsActive), Value(true));
    EXPECT_EQ(registry->deviceForPairingID(*a->pairingID()), a);
    EXPECT_EQ(registry->getPairedDevices().size(), 2u);
}

// The relay's last reference may go inside a block of its own while a phone
// it has just accepted waits to be taken up: that link is closed, and nothing
// touches the relay that went.
TEST_F(RelayTest, APhoneLinkAcceptedAsTheRelayGoesIsClosed) {
    auto queue = server->queue();
    std::promise<void> connected;
    std::promise<void> gone;
    auto last = std::make_shared<std::shared_ptr<server::RelayServer>>(std::move(server));
    queue->async([last, waitFor = connected.get_future().share(), &queue, &gone] {
        waitFor.wait();
        // The phone's link is taken up in a block behind this one.
        while (!dispatch::hasWaitingBlocks(*queue)) std::this_thread::yield();
        last->reset();
        gone.set_value();
    });
    ipc::detail::ServiceAddress address;
    ASSERT_TRUE(address.prepare(link::kLinkSocketName, false, nullptr));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, address.address(), address.length()), 0);
    connected.set_value();
    gone.get_future().wait();
    queue->sync([] {});
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);  // closed, not left open
    ::close(fd);
}

TEST_F(RelayTest, PinPairingAllowsARetryThenPairs) {
    std::mutex m;
    std::string pin;
    auto token = notify::Center::defaultCenter().addObserver(
        std::string(pairing::TRPairedDeviceRegistryDeviceNeedsPasscodeNotification), nullptr, nullptr,
        [&](const notify::Notification &n) {
            std::lock_guard lock(m);
            pin = n.userInfo.get(pairing::TRPairedDeviceRegistryPasscodeKey)->stringValue();
        });
    std::promise<std::optional<Error>> begun;
    registry->beginPasscodePairingWithNameCompletion("pin", [&](const std::optional<Error> &e) { begun.set_value(e); });
    ASSERT_FALSE(begun.get_future().get());
    auto phone = makePhone("phone-pin");
    Error error;
    ASSERT_TRUE(phone->beginPinPairing(10s, &error)) << error.description();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return pin.size() == 6;
    }));
    std::string wrong = pin == "000000" ? "111111" : "000000";
    EXPECT_FALSE(phone->enterPin(wrong, 10s, &error));
    EXPECT_TRUE(phone->enterPin(pin, 10s, &error)) << error.description();
    EXPECT_TRUE(phone->isPaired());
    EXPECT_TRUE(waitUntil([&] { return registry->isPaired(); }));
    notify::Center::defaultCenter().removeObserver(token);
}

// The last did-fail-to-pair notification the pairing screens heard while it lives.
class FailedPairings {
  public:
    FailedPairings()
        : token_(notify::Center::defaultCenter().addObserver(
              std::string(pairing::TRPairedDeviceRegistryDeviceDidFailToPairNotification), nullptr, nullptr,
              [this](const notify::Notification &n) {
                  std::lock_guard lock(m_);
                  error_ = Error::fromValue(*n.userInfo.get(pairing::TRPairedDeviceRegistryErrorKey));
                  codes_.push_back(error_ ? error_->code() : 0);
              })) {}
    ~FailedPairings() { notify::Center::defaultCenter().removeObserver(token_); }
    std::optional<Error> last() {
        std::lock_guard lock(m_);
        return error_;
    }
    // Every failure's code, in the order heard.
    std::vector<int64_t> codes() {
        std::lock_guard lock(m_);
        return codes_;
    }

  private:
    std::mutex m_;
    std::optional<Error> error_;
    std::vector<int64_t> codes_;
    notify::Center::Token token_;
};

// Wrong PINs count for the whole pairing: a phone that comes again (and so
// has a new PIN shown) does not get its tries anew.
TEST_F(RelayTest, WrongPinsCountAcrossTheLinksOfOnePairing) {
    std::mutex m;
    std::string pin;
    int shown = 0;
    auto token = notify::Center::defaultCenter().addObserver(
        std::string(pairing::TRPairedDeviceRegistryDeviceNeedsPasscodeNotification), nullptr, nullptr,
        [&](const notify::Notification &n) {
            std::lock_guard lock(m);
            pin = n.userInfo.get(pairing::TRPairedDeviceRegistryPasscodeKey)->stringValue();
            ++shown;
        });
    FailedPairings failed;
    std::promise<std::optional<Error>> begun;
    registry->beginPasscodePairingWithNameCompletion("pin", [&](const std::optional<Error> &e) { begun.set_value(e); });
    ASSERT_FALSE(begun.get_future().get());
    auto phone = makePhone("phone-pin");
    Error error;
    auto wrongPin = [&](int showing) {
        std::string wrong;
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(m);
            wrong = pin == "000000" ? "111111" : "000000";
            return shown == showing;
        }));
        return wrong;
    };
    ASSERT_TRUE(phone->beginPinPairing(10s, &error)) << error.description();
    EXPECT_FALSE(phone->enterPin(wrongPin(1), 10s, &error));
    EXPECT_FALSE(phone->enterPin(wrongPin(1), 10s, &error));
    ASSERT_TRUE(phone->beginPinPairing(10s, &error)) << error.description();  // a new link, a new PIN
    EXPECT_FALSE(phone->enterPin(wrongPin(2), 10s, &error));
    ASSERT_TRUE(waitUntil([&] { return failed.last().has_value(); }));
    EXPECT_EQ(failed.last()->code(), pairing::TRErrorTooManyAttempts);
    EXPECT_FALSE(phone->beginPinPairing(10s, &error));  // no longer advertising
    EXPECT_FALSE(registry->isPaired());
    notify::Center::defaultCenter().removeObserver(token);
}

// A phone still waiting for its PIN when the pairing ended (another phone
// paired, or too many wrong PINs) is refused; the screens hear no second
// ending of a pairing that is over.
TEST_F(RelayTest, APinFromAPairingThatEndedFailsNothingMore) {
    struct Case {
        const char *name;
        bool firstPairs;  // else the first phone gives wrong PINs until the pairing fails
        std::vector<int64_t> failures;
    };
    // In this order: the wrist stays unpaired through the first.
    const Case cases[] = {
        {"too many wrong PINs", false, {pairing::TRErrorTooManyAttempts, pairing::TRErrorPairingAborted}},
        {"another phone paired", true, {pairing::TRErrorPairingAborted}},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        std::mutex m;
        std::string pin;
        int shown = 0;
        auto token = notify::Center::defaultCenter().addObserver(
            std::string(pairing::TRPairedDeviceRegistryDeviceNeedsPasscodeNotification), nullptr, nullptr,
            [&](const notify::Notification &n) {
                std::lock_guard lock(m);
                pin = n.userInfo.get(pairing::TRPairedDeviceRegistryPasscodeKey)->stringValue();
                ++shown;
            });
        auto currentPin = [&](int showing) {
            std::string now;
            EXPECT_TRUE(waitUntil([&] {
                std::lock_guard lock(m);
                now = pin;
                return shown == showing;
            }));
            return now;
        };
        auto advertise = [&] {
            std::promise<std::optional<Error>> begun;
            registry->beginPasscodePairingWithNameCompletion("pin", [&](const std::optional<Error> &e) { begun.set_value(e); });
            EXPECT_FALSE(begun.get_future().get());
        };
        FailedPairings failed;
        advertise();
        auto first = makePhone("phone-first-" + std::to_string(round));
        auto second = makePhone("phone-second-" + std::to_string(round));
        Error error;
        ASSERT_TRUE(first->beginPinPairing(10s, &error)) << error.description();
        currentPin(1);
        ASSERT_TRUE(second->beginPinPairing(10s, &error)) << error.description();
        const std::string showing = currentPin(2);
        const std::string wrong = showing == "000000" ? "111111" : "000000";
        if (c.firstPairs) {
            ASSERT_TRUE(first->enterPin(showing, 10s, &error)) << error.description();
        } else {
            for (int i = 0; i < 3; ++i) EXPECT_FALSE(first->enterPin(wrong, 10s, &error));
        }
        EXPECT_FALSE(second->enterPin(showing, 10s, &error));
        EXPECT_FALSE(second->isPaired());
        // A pairing begun and aborted after it: its failure is the last the screens hear.
        advertise();
        registry->abortPairingWithReason(pairing::TRPairingAbortReasonUserRequest);
        ASSERT_TRUE(waitUntil([&] { return failed.last() && failed.last()->code() == pairing::TRErrorPairingAborted; }));
        EXPECT_EQ(failed.codes(), c.failures);
        EXPECT_TRUE(waitUntil([&] { return registry->isPaired() == c.firstPairs; }));
        notify::Center::defaultCenter().removeObserver(token);
    }
}

TEST_F(RelayTest, AbortingPairingTellsTheScreensWhy) {
    FailedPairings failures;
    std::promise<std::optional<Error>> begun;
    registry->beginPasscodePairingWithNameCompletion("pin", [&](const std::optional<Error> &e) { begun.set_value(e); });
    ASSERT_FALSE(begun.get_future().get());
    EXPECT_TRUE(waitUntil([&] { return registry->status() == pairing::TRStatusPairing; }));
    auto phone = makePhone("phone-pin");
    Error error;
    ASSERT_TRUE(phone->beginPinPairing(10s, &error)) << error.description();
    registry->abortPairingWithReason(pairing::TRPairingAbortReasonUserRequest);
    ASSERT_TRUE(waitUntil([&] { return failures.last().has_value(); }));
    EXPECT_EQ(failures.last()->code(), pairing::TRErrorPairingAborted);
    EXPECT_FALSE(failures.last()->userInfo().at("englishMessage").stringValue().empty());
    EXPECT_TRUE(waitUntil([&] { return registry->status() == pairing::TRStatusIdle; }));
    EXPECT_FALSE(phone->enterPin("123456", 2s, &error));
    EXPECT_FALSE(registry->isPaired());
}

TEST_F(RelayTest, APairingTheRegistryCannotKeepFailsOnBothSides) {
    FailedPairings failures;
    // A folder where the registry's file goes: no new file can replace it.
    const std::string file = paths::resolve(server::kRegistryPath);
    std::filesystem::remove(file);
    std::filesystem::create_directories(file + "/in-the-way");
    std::promise<std::optional<Error>> begun;
    registry->beginOutOfBandPairingWithNameCompletion("12345XYZ", [&](const std::optional<Error> &e) { begun.set_value(e); });
    ASSERT_FALSE(begun.get_future().get());
    auto key = registry->outOfBandKey();
    ASSERT_TRUE(key);
    auto phone = makePhone("phone-a");
    Error error;
    EXPECT_FALSE(phone->pairWithOutOfBandKey(*key, 10s, &error));
    ASSERT_TRUE(waitUntil([&] { return failures.last().has_value(); }));
    EXPECT_FALSE(phone->isPaired());
    EXPECT_FALSE(registry->isPaired());
    EXPECT_FALSE(registry->deviceForBTDeviceID(phone->identity().device));
}

// A registry file cut short (or one that cannot be read) holds the link keys
// of every paired phone: the relay begins anew beside it, never over it.
TEST_F(RelayTest, ARegistryThatDoesNotReadIsSetAsideNotWrittenOver) {
    auto phone = makePhone("phone");
    pair(phone);
    server->cancel();
    server.reset();
    const std::string file = paths::resolve(server::kRegistryPath);
    auto whole = paths::readFileWhole(file);
    ASSERT_TRUE(whole && whole->size() > 16);
    const std::string cut = whole->substr(0, whole->size() / 2);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << cut;

    startServer();
    auto aside = paths::readFileWhole(file + ".unreadable");
    ASSERT_TRUE(aside) << "nothing set aside";
    EXPECT_EQ(*aside, cut);
    // The registry begun anew reads, without the phone it could not read.
    Error error;
    auto begun = plist::readFile(file, &error);
    ASSERT_TRUE(begun && begun->isDictionary()) << error.description();
    const Value *devices = begun->get("devices");
    ASSERT_TRUE(devices && devices->asArray());
    EXPECT_TRUE(devices->asArray()->empty());
}

TEST_F(RelayTest, ProtobufRequestAndResponseCarryTheirIdentifiers) {
    auto phone = makePhone("phone");
    pair(phone);
    phone->setAutoReply(kService, 1, 2);
    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder);
    std::promise<std::shared_ptr<RLYProtobuf>> response;
    std::atomic<int> responses{0};
    service->setProtobufActionForIncomingResponsesOfType(
        [&](const std::shared_ptr<RLYProtobuf> &pb) {
            if (responses++ == 0) response.set_value(pb);
        },
        2);
    const std::string id = sendProtobuf(service, 1, {1, 2, 3},
                                        {{RLYSendMessageOptionExpectsPeerResponseKey, Value(true)},
                                         {RLYSendMessageOptionSubServiceKey, Value("com.example.app")},
                                         {RLYSendMessageOptionTimeoutKey, Value(15)}});
    auto future = response.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto pb = future.get();
    EXPECT_EQ(pb->data(), (Bytes{1, 2, 3}));
    EXPECT_TRUE(pb->isResponse());
    EXPECT_EQ(pb->context()->incomingResponseIdentifier(), id);
    EXPECT_EQ(pb->context()->serviceIdentifier(), "com.example.app");
    EXPECT_EQ(pb->context()->subServiceIdentifier(), "com.example.app");
    EXPECT_EQ(service->deviceForFromID(pb->context()->fromID())->uniqueIDOverride(), phone->identity().device);

    auto outcome = recorder->wait("outcome", id);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(outcome->context->serviceIdentifier(), "com.example.app");
    EXPECT_EQ(outcome->context->originalDestinationDevice(), phone->identity().device);

    auto request = phone->waitForMessage([&](const auto &m) { return m.message.id == id; }, 5s);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->message.expectsPeerResponse);
    EXPECT_EQ(request->message.type, 1);

    // A forced identifier is the send identifier.
    Value::Uuid uuid = Value::Uuid::random();
    Bytes uuidBytes(uuid.bytes.begin(), uuid.bytes.end());
    EXPECT_EQ(sendProtobuf(service, 7, {}, {{RLYSendMessageOptionUUIDKey, Value(uuidBytes)}}), uuid.string());
}

TEST_F(RelayTest, EveryKindArrivesFromThePhoneAndWaitsForItsAcknowledgement) {
    auto phone = makePhone("phone");
    pair(phone);
    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder, /*manual=*/true);

    phonesim::PhoneSendOptions options;
    options.wantsClientAck = true;
    std::string pbID, dictID, dataID, resourceID;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Protobuf, 9, false, {9}, {}, {}, options, &pbID));
    Value dict = Value::dictionary();
    dict.set("CNSDMessageTypeKey", "t");
    ASSERT_TRUE(phone->send(kService, PayloadKind::Message, 0, false, {}, dict, {}, {}, &dictID));
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {4, 5}, {}, {}, {}, &dataID));
    Value meta = Value::dictionary();
    meta.set("t", 1);
    meta.set("name", "../../etc/passwd");
    ASSERT_TRUE(phone->send(kService, PayloadKind::Resource, 0, false, Bytes(100000, 'r'), {}, meta, {}, &resourceID));

    auto pb = recorder->wait("protobuf", pbID);
    auto message = recorder->wait("message", dictID);
    auto data = recorder->wait("data", dataID);
    auto resource = recorder->wait("resource", resourceID);
    ASSERT_TRUE(pb && message && data && resource);
    EXPECT_EQ(pb->type, 9);
    EXPECT_EQ(message->value.get("CNSDMessageTypeKey")->stringValue(), "t");
    EXPECT_EQ(data->bytes, (Bytes{4, 5}));
    EXPECT_EQ(resource->bytes, Bytes(100000, 'r'));
    EXPECT_EQ(resource->value.get("name")->stringValue(), "../../etc/passwd");
    // The file is the relay's, under the data root, whatever the peer named.
    const std::string relayFolder = root.resolve(server::kRelayResourceFolder);
    EXPECT_EQ(resource->path.rfind(relayFolder, 0), 0u) << resource->path;
    EXPECT_EQ(resource->path.find(".."), std::string::npos);

    // Not acknowledged: a new service object is handed them again.
    service.reset();
    auto again = std::make_shared<Recorder>();
    service = open(kService, again, true);
    ASSERT_TRUE(again->wait("protobuf", pbID));
    ASSERT_TRUE(again->wait("resource", resourceID));
    for (auto [what, id] : std::vector<std::pair<std::string, std::string>>{
             {"protobuf", pbID}, {"message", dictID}, {"data", dataID}, {"resource", resourceID}}) {
        auto e = again->wait(what, id);
        ASSERT_TRUE(e) << what;
        service->sendAckForMessageWithContext(e->context);
    }
    // The sender asked to hear of the client's acknowledgement.
    auto delivered = phone->waitForOutcome(pbID, 5s);
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(waitUntil([&] {
        for (auto &o : phone->outcomes())
            if (o.id == pbID && o.delivered) return true;
        return false;
    }));
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(resource->path); }));

    // Acknowledged: the next service object gets nothing.
    service.reset();
    auto third = std::make_shared<Recorder>();
    service = open(kService, third, true);
    std::string marker;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {1}, {}, {}, {}, &marker));
    ASSERT_TRUE(third->wait("data", marker));
    EXPECT_TRUE(third->all("protobuf").empty());
    EXPECT_TRUE(third->all("resource").empty());
}

// A resource file no kept message names (one being written or let go of when
// the relay stopped) goes at the next start; the file of a resource that
// waits for its client stays.
TEST_F(RelayTest, AStartRemovesResourceFilesNoMessageNames) {
    auto phone = makePhone("phone");
    pair(phone);
    std::string waiting;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Resource, 0, false, Bytes(1000, 'r'), {}, {}, {}, &waiting));
    ASSERT_TRUE(phone->waitForOutcome(waiting, 10s));  // kept

    const std::string folder = root.resolve(server::kRelayResourceFolder);
    std::vector<std::string> strays;
    for (const char *sub : {"/Incoming/", "/Outgoing/"}) {
        std::filesystem::create_directories(folder + sub);
        strays.push_back(folder + sub + "2F0C5A1E-0D8B-4C39-9A8E-6B1F4D2C7E90");
        std::ofstream(strays.back()) << "half written";
    }
    server->cancel();
    server.reset();
    startServer();
    for (const auto &stray : strays) EXPECT_FALSE(std::filesystem::exists(stray)) << stray;

    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder);
    auto resource = recorder->wait("resource", waiting);
    ASSERT_TRUE(resource);
    EXPECT_EQ(resource->bytes, Bytes(1000, 'r'));
}

// The identifiers of taken messages are kept a week, so that a copy the
// phone sends again is not delivered twice; a relay that runs for longer
// forgets them too, not only at its next start.
TEST_F(RelayTest, ARunningRelayForgetsIdentifiersTakenAWeekAgo) {
    server->cancel();
    server.reset();
    const std::string path = root.resolve(server::kRelayStorePath);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    {
        Error error;
        auto store = link::RelayStore::open(path, &error);
        ASSERT_TRUE(store) << error.description();
        // Taken just under a week ago, and an hour ago.
        for (const auto &[id, age] : {std::pair{"TAKEN-LAST-WEEK", RLYMaxMessageTimeout - 1800.0}, {"TAKEN-LATELY", 3600.0}}) {
            link::StoredMessage m;
            m.device = "PHONE";
            m.message.id = id;
            m.message.service = kService;
            m.accepted = now - age;
            ASSERT_EQ(store->addIncoming(m, true), link::RelayStore::AddResult::Added) << id;
        }
    }
    auto kept = [&](const char *id) {
        sqlite3 *db = nullptr;
        int64_t count = -1;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM incoming WHERE id = ?1", -1, &s, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(s, 1, id, -1, SQLITE_TRANSIENT);
                if (sqlite3_step(s) == SQLITE_ROW) count = sqlite3_column_int64(s, 0);
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return count == 1;
    };
    auto clock = dispatch::TestClock::install();
    startServer();
    EXPECT_TRUE(kept("TAKEN-LAST-WEEK"));  // not a week old at the start
    EXPECT_TRUE(kept("TAKEN-LATELY"));
    clock->advance(std::chrono::hours(2));
    EXPECT_TRUE(waitUntil([&] {
        clock->advance(std::chrono::milliseconds(10));  // the commit's delay
        return !kept("TAKEN-LAST-WEEK");
    }));
    EXPECT_TRUE(kept("TAKEN-LATELY"));
    server->cancel();
    server.reset();
}

// A daemon may exit with a message handed to it and not acknowledged: the
// relay must ask for it again, or the message waits for good.
// Delegates are held weakly: once the only one has gone, what comes waits for
// the next one added, as what comes before the first does.
TEST_F(RelayTest, WhatComesAfterTheOnlyDelegateWentWaitsForTheNextOne) {
    auto phone = makePhone("phone");
    pair(phone);
    auto first = std::make_shared<Recorder>();
    auto service = open(kService, first);
    std::string before;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {1}, {}, {}, {}, &before));
    ASSERT_TRUE(first->wait("data", before));
    first.reset();

    std::string id;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {2}, {}, {}, {}, &id));
    ASSERT_TRUE(phone->waitForOutcome(id, 10s));  // the wrist has it, and has handed it on
    Error error;
    EXPECT_FALSE(service->cancelIdentifierError("NOTHING", &error));  // a round trip behind it
    auto next = std::make_shared<Recorder>();
    service->addDelegateQueue(next, dispatch::Queue::createSerial("test.delegate.next"));
    auto data = next->wait("data", id);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->bytes, Bytes{2});
}

TEST_F(RelayTest, AClientThatGoesBeforeAcknowledgingHasItsDaemonAskedForAgain) {
    auto phone = makePhone("phone");
    pair(phone);
    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder, /*manual=*/true);
    std::atomic<int> asked{0};
    int token = 0;
    ASSERT_EQ(notify::registerDispatch(RLYLaunchEventNameForService(kService), &token,
                                       dispatch::Queue::createSerial("test.launch"), [&](int) { ++asked; }),
              notify::kStatusOK);
    std::string id;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {1}, {}, {}, {}, &id));
    ASSERT_TRUE(recorder->wait("data", id));
    service.reset();
    EXPECT_TRUE(waitUntil([&] { return asked.load() >= 1; }));
    notify::cancel(token);

    auto again = std::make_shared<Recorder>();
    service = open(kService, again, true);
    auto e = again->wait("data", id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->bytes, (Bytes{1}));
}

TEST_F(RelayTest, EveryKindGoesToThePhoneAndItsAcknowledgementComesBack) {
    auto phone = makePhone("phone");
    pair(phone);
    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder);
    std::string dictID, dataID, resourceID;
    Error error;
    Value dict = Value::dictionary();
    dict.set("ProtobufTransactions", Bytes{1, 2});
    dict.set("Configuration", 2);
    ASSERT_TRUE(service->sendMessageToDestinationsPriorityOptionsIdentifierError(
        dict, {RLYDefaultPairedDevice}, RLYMessagePriorityUrgent,
        {{RLYSendMessageOptionWantsClientAcknowledgementKey, Value(true)}}, &dictID, &error))
        << error.description();
    ASSERT_TRUE(service->sendDataToDestinationsPriorityOptionsIdentifierError({0xde, 0xad}, {RLYDefaultPairedDevice},
                                                                            200, {}, &dataID, &error));
    const std::string file = root.path() + "/backup.bin";
    { std::ofstream(file, std::ios::binary) << std::string(5000, 'b'); }
    Value meta = Value::dictionary();
    meta.set("type", 3);
    ASSERT_TRUE(service->sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
        file, meta, {RLYCopyIDForDevice(*service->devices().front())}, 100, {}, &resourceID, &error))
        << error.description();
    EXPECT_FALSE(service->sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
        root.path() + "/missing", meta, {RLYDefaultPairedDevice}, 100, {}, &resourceID, &error));

    auto m = phone->waitForMessage([&](const auto &x) { return x.message.id == dictID; }, 10s);
    auto d = phone->waitForMessage([&](const auto &x) { return x.message.id == dataID; }, 10s);
    auto r = phone->waitForMessage([&](const auto &x) { return x.message.id == resourceID; }, 10s);
    ASSERT_TRUE(m && d && r);
    EXPECT_EQ(m->message.dictionary.get("Configuration")->intValue(), 2);
    EXPECT_EQ(d->message.body, (Bytes{0xde, 0xad}));
    EXPECT_EQ(r->message.body, Bytes(5000, 'b'));
    EXPECT_EQ(r->message.metadata.get("type")->intValue(), 3);
    ASSERT_TRUE(recorder->wait("delivered", dictID));
}

TEST_F(RelayTest, ACloudLinkCarriesOnlyWhatMayGoThroughTheCloud) {
    auto phone = makePhone("phone");
    pair(phone);
    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder);
    phone->setInRange(true, /*cloud=*/true);
    ASSERT_TRUE(waitUntil([&] {
        auto devices = service->devices();
        return !devices.empty() && devices[0]->isConnected() && !devices[0]->isNearby();
    }));
    const std::string local = sendProtobuf(service, 1, {1});
    const std::string cloud = sendProtobuf(service, 2, {2}, {{RLYSendMessageOptionAllowCloudDeliveryKey, Value(true)}});
    const std::string bluetooth = sendProtobuf(service, 3, {3},
                                               {{RLYSendMessageOptionAllowCloudDeliveryKey, Value(true)},
                                                {RLYSendMessageOptionRequireBluetoothKey, Value(true)}});
    ASSERT_TRUE(phone->waitForMessage([&](const auto &m) { return m.message.id == cloud; }, 10s));
    EXPECT_EQ(phone->received().size(), 1u);
    // Near again: the rest follows.
    phone->setInRange(true, false);
    ASSERT_TRUE(phone->waitForMessage([&](const auto &m) { return m.message.id == bluetooth; }, 10s));
    ASSERT_TRUE(phone->waitForMessage([&](const auto &m) { return m.message.id == local; }, 10s));
}

TEST_F(RelayTest, APhoneWithANewBuildAnnouncesItsVersionChange) {
    auto phone = makePhone("phone");
    pair(phone);
    std::atomic<int> changes{0};
    auto token = notify::Center::defaultCenter().addObserver(
        std::string(pairing::TRPairedDeviceRegistryPairedDeviceDidChangeVersionNotification), nullptr, nullptr,
        [&](const notify::Notification &) { ++changes; });
    const std::string folder = phone->storeFolder();
    phone.reset();
    dropPhones();
    SimulatedPhone::Options options;
    options.storeFolder = folder;
    options.identity.buildVersion = "2B7";
    options.reconnectDelay = 20ms;
    phone = SimulatedPhone::create(options);
    phones.push_back(phone);
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }));
    EXPECT_EQ(registry->getActivePairedDevice()->valueForProperty(pairing::TRDevicePropertySystemBuildVersion).stringValue(),
              "2B7");
    notify::Center::defaultCenter().removeObserver(token);
}

TEST_F(RelayTest, QueuedMessagesGoByPriorityAndQueueOneKeepsTheNewest) {
    auto phone = makePhone("phone");
    pair(phone);
    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder);
    phone->setInRange(false);
    ASSERT_TRUE(waitUntil([&] { return !phone->isConnected(); }));

    const std::string low = sendProtobuf(service, 1, {1}, {}, RLYMessagePriorityDefault);
    const std::string mid = sendProtobuf(service, 2, {2}, {}, RLYMessagePriorityHigh);
    const std::string first = sendProtobuf(service, 3, {3}, {{RLYSendMessageOptionQueueOneIdentifierKey, Value("q")}});
    const std::string urgent = sendProtobuf(service, 4, {4}, {}, RLYMessagePriorityUrgent);
    const std::string newest = sendProtobuf(service, 5, {5}, {{RLYSendMessageOptionQueueOneIdentifierKey, Value("q")}});

    auto replaced = recorder->wait("outcome", first);
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(replaced->success);
    EXPECT_EQ(replaced->code, kRLYErrorReplacedByQueueOne);

    phone->setInRange(true);
    ASSERT_TRUE(phone->waitForMessage([&](const auto &m) { return m.message.id == low; }, 10s));
    std::vector<std::string> order;
    for (auto &m : phone->received()) order.push_back(m.message.id);
    EXPECT_EQ(order, (std::vector<std::string>{urgent, mid, newest, low}));
    for (const auto &id : {low, mid, urgent, newest}) {
        auto o = recorder->wait("outcome", id);
        ASSERT_TRUE(o);
        EXPECT_TRUE(o->success);
    }
}

// A client that sends for as long as the relay runs keeps only the latest
// outcome numbers to know one told again, not every number it ever heard.
TEST_F(RelayTest, AClientRemembersOnlyTheLatestOutcomes) {
    class Outcomes : public RLYServiceDelegate {
      public:
        void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &,
                                                                    const std::string &, bool, const std::optional<Error> &,
                                                                    const Context &) override {
            ++heard;
        }
        std::atomic<size_t> heard{0};
    };
    auto phone = makePhone("phone");
    pair(phone);
    auto outcomes = std::make_shared<Outcomes>();
    auto service = open(kService, nullptr);
    ASSERT_TRUE(service);
    service->addDelegateQueue(outcomes, dispatch::Queue::createSerial("test.delegate"));
    constexpr size_t kSends = 1200;
    for (size_t i = 0; i < kSends; ++i) sendProtobuf(service, 1, {static_cast<uint8_t>(i)});
    ASSERT_TRUE(waitUntil([&] { return outcomes->heard == kSends; }, 60s)) << outcomes->heard;
    EXPECT_GT(service->outcomesRememberedForTesting(), 0u);
    EXPECT_LT(service->outcomesRememberedForTesting(), kSends);
}

// Acknowledgements wait a moment for the client's next send; a client that
// goes meanwhile still tells them.
TEST_F(RelayTest, WhatAClientTookJustBeforeItWentIsNotHandedOutAgain) {
    auto phone = makePhone("phone");
    pair(phone);
    auto first = std::make_shared<Recorder>();
    auto service = open(kService, first);
    std::string id;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {1}, {}, {}, {}, &id));
    ASSERT_TRUE(first->wait("data", id));
    service->outcomesRememberedForTesting();  // a turn of its queue behind the delivery: the message is taken
    service.reset();

    auto next = std::make_shared<Recorder>();
    service = open(kService, next);
    std::string marker;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {2}, {}, {}, {}, &marker));
    ASSERT_TRUE(next->wait("data", marker));
    EXPECT_FALSE(next->wait("data", id, 0ms));
}

// A send carries the acknowledgements that waited for it; the relay takes
// them whatever the send's answer.
TEST_F(RelayTest, AcknowledgementsCarriedByASendAreTaken) {
    auto phone = makePhone("phone");
    pair(phone);
    struct Told {
        std::mutex m;
        std::condition_variable cv;
        std::map<std::string, int64_t> seqs;  // by send identifier
        std::vector<std::string> incoming;
    };
    auto connect = [](const std::shared_ptr<Told> &told) {
        auto c = ipc::Connection::createForService(kRelayServiceName, dispatch::Queue::createSerial("test.raw"));
        c->setEventHandler([told](const Value &event) {
            const Value *kind = event.get(protocol::kEvent);
            const Value *id = event.get(protocol::kId);
            if (!kind || !id) return;
            std::lock_guard lock(told->m);
            if (kind->stringValue() == protocol::kEventOutcome)
                told->seqs[id->stringValue()] = event.get(protocol::kSeq) ? event.get(protocol::kSeq)->intValue() : 0;
            else if (kind->stringValue() == protocol::kEventIncoming)
                told->incoming.push_back(id->stringValue() + " " + event.get(protocol::kDevice)->stringValue());
            told->cv.notify_all();
        });
        c->activate();
        Value open = Value::dictionary();
        open.set(protocol::kOp, protocol::kOpOpen);
        open.set(protocol::kService, kService);
        Value reply = c->sendWithReplySync(open, 10s);
        EXPECT_TRUE(reply.get(protocol::kOk) && reply.get(protocol::kOk)->boolValue());
        return c;
    };
    auto send = [](const std::shared_ptr<ipc::Connection> &c, const std::string &id, Value acks) {
        Value request = Value::dictionary();
        request.set(protocol::kOp, protocol::kOpSend);
        request.set(protocol::kId, id);
        request.set(protocol::kKind, int64_t{2});
        request.set(protocol::kBody, Bytes{1});
        request.set(protocol::kDestination, RLYDefaultPairedDevice);
        if (!acks.isNull()) request.set(protocol::kAcks, std::move(acks));
        return c->sendWithReplySync(request, 10s);
    };
    auto waitFor = [](const std::shared_ptr<Told> &told, auto done) {
        std::unique_lock lock(told->m);
        return told->cv.wait_for(lock, 10s, [&] { return done(*told); });
    };

    auto told = std::make_shared<Told>();
    auto c = connect(told);
    const std::string first = Value::Uuid::random().string();
    send(c, first, Value());
    std::string fromPhone;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {7}, {}, {}, {}, &fromPhone));
    ASSERT_TRUE(waitFor(told, [&](Told &t) { return t.seqs.count(first) && !t.incoming.empty(); }));
    Value acks = Value::array();
    {
        std::lock_guard lock(told->m);
        Value outcomeAck = Value::dictionary();
        outcomeAck.set(protocol::kOp, protocol::kOpOutcomeAck);
        outcomeAck.set(protocol::kSeq, told->seqs[first]);
        acks.push(std::move(outcomeAck));
        const std::string entry = told->incoming.front();
        Value ack = Value::dictionary();
        ack.set(protocol::kOp, protocol::kOpAck);
        ack.set(protocol::kId, entry.substr(0, entry.find(' ')));
        ack.set(protocol::kDevice, entry.substr(entry.find(' ') + 1));
        acks.push(std::move(ack));
    }
    // Refused (a bad kind), and still carrying them.
    Value bad = Value::dictionary();
    bad.set(protocol::kOp, protocol::kOpSend);
    bad.set(protocol::kId, Value::Uuid::random().string());
    bad.set(protocol::kKind, int64_t{99});
    bad.set(protocol::kAcks, acks);
    Value refused = c->sendWithReplySync(bad, 10s);
    ASSERT_TRUE(refused.get(protocol::kOk));
    EXPECT_FALSE(refused.get(protocol::kOk)->boolValue());
    const std::string second = Value::Uuid::random().string();
    send(c, second, Value());
    ASSERT_TRUE(waitFor(told, [&](Told &t) { return t.seqs.count(second) > 0; }));
    c->cancel();

    // A new client of the service is told only what was not acknowledged.
    auto again = std::make_shared<Told>();
    auto c2 = connect(again);
    ASSERT_TRUE(waitFor(again, [&](Told &t) { return t.seqs.count(second) > 0; }));
    {
        std::lock_guard lock(again->m);
        EXPECT_EQ(again->seqs.count(first), 0u);
        EXPECT_TRUE(again->incoming.empty());
    }
    c2->cancel();
}

// A send's outcome goes to the client that sent it, as long as it is there,
// and else to the other clients of its service; its event holds just its
// identifier, code, number and the send's context. The request may hold
// entries a send does not know (an older or newer client's) around those it
// does, and a wrong type where an entry is not used.
TEST_F(RelayTest, AnOutcomeGoesToItsSenderWhileItIsThereAndElseToItsService) {
    auto phone = makePhone("phone");
    pair(phone);
    struct Told {
        std::mutex m;
        std::condition_variable cv;
        std::map<std::string, Value> outcomes;  // by send identifier
        std::string device;                     // the phone, as the open reply names it
    };
    auto connect = [](const std::shared_ptr<Told> &told) {
        auto c = ipc::Connection::createForService(kRelayServiceName, dispatch::Queue::createSerial("test.raw"));
        c->setEventHandler([told](const Value &event) {
            const Value *kind = event.get(protocol::kEvent);
            const Value *id = event.get(protocol::kId);
            if (!kind || !id || kind->stringValue() != protocol::kEventOutcome) return;
            std::lock_guard lock(told->m);
            told->outcomes[id->stringValue()] = event;
            told->cv.notify_all();
        });
        c->activate();
        Value open = Value::dictionary();
        open.set(protocol::kOp, protocol::kOpOpen);
        open.set(protocol::kService, kService);
        Value reply = c->sendWithReplySync(open, 10s);
        EXPECT_TRUE(reply.get(protocol::kOk) && reply.get(protocol::kOk)->boolValue());
        const Value *devices = reply.get(protocol::kDevices);
        const Value *first = devices ? devices->at(0) : nullptr;
        if (first && first->get(protocol::kDeviceID)) told->device = first->get(protocol::kDeviceID)->stringValue();
        return c;
    };
    auto send = [](const std::shared_ptr<ipc::Connection> &c, const std::string &id) {
        Value options = Value::dictionary();
        options.set(RLYSendMessageOptionSubServiceKey, "com.example.sub");
        Value request = Value::dictionary();
        request.set(protocol::kOp, protocol::kOpSend);
        request.set(protocol::kId, id);
        request.set(protocol::kKind, int64_t{2});
        request.set(protocol::kBody, Bytes{1});
        request.set(protocol::kDestination, RLYDefaultPairedDevice);
        request.set(protocol::kOptions, std::move(options));
        request.set(protocol::kAcks, Value::array());
        request.set("a", int64_t{1});
        request.set("bodyLength", int64_t{1});
        request.set("m", "older");
        request.set("zz", Value::dictionary());
        request.set(protocol::kDict, "not used for data");
        request.set(protocol::kPriority, "not a number");
        Value reply = c->sendWithReplySync(request, 10s);
        return reply.get(protocol::kOk) && reply.get(protocol::kOk)->boolValue();
    };
    auto waitFor = [](const std::shared_ptr<Told> &told, const std::string &id) {
        std::unique_lock lock(told->m);
        return told->cv.wait_for(lock, 10s, [&] { return told->outcomes.count(id) > 0; });
    };
    auto heard = [](const std::shared_ptr<Told> &told, const std::string &id) {
        std::lock_guard lock(told->m);
        return told->outcomes.count(id) > 0;
    };

    auto sender = std::make_shared<Told>(), other = std::make_shared<Told>();
    auto c1 = connect(sender);
    auto c2 = connect(other);
    ASSERT_FALSE(sender->device.empty());

    const std::string first = Value::Uuid::random().string();
    ASSERT_TRUE(send(c1, first));
    ASSERT_TRUE(waitFor(sender, first));
    Value event;
    {
        std::lock_guard lock(sender->m);
        event = sender->outcomes[first];
    }
    const Value *seq = event.get(protocol::kSeq);
    const Value *store = event.get(protocol::kStore);
    ASSERT_TRUE(seq && seq->asInt() && store && store->asInt());
    const Value expected(Value::Dictionary{
        {protocol::kEvent, Value(protocol::kEventOutcome)},
        {protocol::kId, Value(first)},
        {protocol::kCode, Value(int64_t{0})},
        {protocol::kSeq, *seq},
        {protocol::kStore, *store},
        {protocol::kContext,
         Value(Value::Dictionary{{protocol::kContextDestination, Value(sender->device)},
                                 {protocol::kContextOutgoingResponse, Value(first)},
                                 {protocol::kContextService, Value("com.example.sub")},
                                 {protocol::kContextSubService, Value("com.example.sub")}})}});
    EXPECT_TRUE(event == expected) << event.description();
    auto received = phone->waitForMessage([&](const auto &m) { return m.message.id == first; }, 10s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->message.service, kService);
    EXPECT_EQ(received->message.subService, "com.example.sub");
    EXPECT_EQ(received->message.kind, PayloadKind::Data);
    EXPECT_EQ(received->message.body, Bytes{1});
    EXPECT_EQ(received->message.priority, RLYMessagePriorityDefault);

    // Told after the first on the same connection: the other client would
    // have heard the first by now.
    const std::string mark = Value::Uuid::random().string();
    ASSERT_TRUE(send(c2, mark));
    ASSERT_TRUE(waitFor(other, mark));
    EXPECT_FALSE(heard(other, first));

    // The sender goes while its send waits: the service's other client hears it.
    phone->setInRange(false);
    ASSERT_TRUE(waitUntil([&] { return !phone->isConnected(); }));
    const std::string orphan = Value::Uuid::random().string();
    ASSERT_TRUE(send(c1, orphan));
    c1->cancel();
    c1.reset();
    ASSERT_TRUE(waitUntil([&] { return server->sendersAwaitingOutcomeForTesting() == 0; }));
    phone->setInRange(true);
    EXPECT_TRUE(waitFor(other, orphan));
    c2->cancel();
}

// The relay restarts while the delegates hear an outcome, so the client's
// acknowledgement goes with the connection: told again at the reopening, the
// outcome is acknowledged again, not heard twice.
TEST_F(RelayTest, AnOutcomeHeardAsTheRelayRestartsIsToldOnce) {
    class RestartsWhileHearing : public Recorder {
      public:
        void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &s, const Account &a,
                                                                    const std::string &id, bool success,
                                                                    const std::optional<Error> &error,
                                                                    const Context &c) override {
            if (restart) std::exchange(restart, nullptr)();
            Recorder::serviceAccountIdentifierDidSendWithSuccessErrorContext(s, a, id, success, error, c);
        }
        std::function<void()> restart;
    };
    auto recorder = std::make_shared<RestartsWhileHearing>();
    recorder->restart = [this] {
        server->cancel();
        server.reset();
        startServer();
    };
    const PairedClient client = pairedClient(recorder);
    ASSERT_TRUE(client.service);
    const std::string first = sendProtobuf(client.service, 1, {1});
    ASSERT_TRUE(recorder->wait("outcome", first));
    auto stored = [&] { return rowsOfIdentifier("outcomes", first) != 0; };
    // Dropped once acknowledged at the reopening, after the delegates would
    // have heard it again.
    ASSERT_TRUE(waitUntil([&] { return !stored(); }));
    auto told = recorder->all("outcome");
    EXPECT_EQ(std::count_if(told.begin(), told.end(), [&](const auto &e) { return e.id == first; }), 1);
}

// A store made anew (removed while the relay was down) numbers its outcomes
// from 1 again: a client that ran on through it still hears them.
TEST_F(RelayTest, OutcomesOfAStoreMadeAnewAreToldDespiteNumbersHeardBefore) {
    const auto [phone, recorder, service] = pairedClient();
    ASSERT_TRUE(service);
    for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(recorder->wait("outcome", sendProtobuf(service, 1, {i})));

    server->cancel();
    server.reset();
    const std::string path = paths::resolve(server::kRelayStorePath);
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    startServer();
    const std::string anew = sendProtobuf(service, 1, {9});
    auto outcome = recorder->wait("outcome", anew);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->success);
}

TEST_F(RelayTest, FailuresReachTheSenderWithTheirCodes) {
    const auto [phone, recorder, service] = pairedClient();
    ASSERT_TRUE(service);

    phone->setFailCode(kRLYErrorNoSpace);
    const std::string refused = sendProtobuf(service, 1, {1});
    auto noSpace = recorder->wait("outcome", refused);
    ASSERT_TRUE(noSpace);
    EXPECT_EQ(noSpace->code, kRLYErrorNoSpace);
    phone->setFailCode(0);

    ASSERT_TRUE(outOfRange(phone));
    const std::string late = sendProtobuf(service, 1, {1}, {{RLYSendMessageOptionTimeoutKey, Value(0.05)}});
    auto timedOut = recorder->wait("outcome", late);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->code, kRLYErrorTimedOut);

    // Refused at the call itself.
    std::string id;
    Error error;
    EXPECT_FALSE(service->sendDataToDestinationsPriorityOptionsIdentifierError(Bytes(kRLYMaxPayloadSize + 1), {RLYDefaultPairedDevice},
                                                                             100, {}, &id, &error));
    EXPECT_EQ(error.code(), kRLYErrorPayloadTooLarge);
    EXPECT_FALSE(service->sendDataToDestinationsPriorityOptionsIdentifierError({1}, {"rly-device:NOPE"}, 100, {}, &id, &error));
    EXPECT_EQ(error.code(), kRLYErrorNoDevice);
    EXPECT_FALSE(service->sendDataToDestinationsPriorityOptionsIdentifierError(
        {1}, {RLYDefaultPairedDevice}, 100, {{RLYSendMessageOptionTimeoutKey, Value("soon")}}, &id, &error));
    EXPECT_EQ(error.code(), kRLYErrorInvalidArguments);

    // A cancelled send is reported as cancelled.
    const std::string cancelled = sendProtobuf(service, 1, {1});
    ASSERT_TRUE(service->cancelIdentifierError(cancelled, &error)) << error.description();
    auto c = recorder->wait("outcome", cancelled);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code, kRLYErrorCancelled);
}

// A send its commit lost is refused to its sender and never has an outcome:
// the relay forgets who sent it, as it does once an outcome comes.
TEST_F(RelayTest, ASendTheStoreLostLeavesNoSenderWaitingForAnOutcome) {
    const auto [phone, recorder, service] = pairedClient();
    ASSERT_TRUE(service);
    ASSERT_TRUE(outOfRange(phone));

    // The log cannot grow while the send is taken.
    std::string id;
    Error error;
    bool accepted;
    {
        StoreLogCannotGrow full;
        accepted = service->sendDataToDestinationsPriorityOptionsIdentifierError(
            Bytes(256 * 1024, 7), {RLYDefaultPairedDevice}, 100, {}, &id, &error);
    }
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(error.code() == kRLYErrorNoSpace || error.code() == kRLYErrorStoreFailed) << error.description();
    EXPECT_EQ(server->sendersAwaitingOutcomeForTesting(), 0u);

    // A send kept is remembered until its outcome.
    const std::string kept = sendProtobuf(service, 1, {1});
    EXPECT_EQ(server->sendersAwaitingOutcomeForTesting(), 1u);
    phone->setInRange(true);
    auto o = recorder->wait("outcome", kept);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->code, 0);
    EXPECT_TRUE(waitUntil([&] { return server->sendersAwaitingOutcomeForTesting() == 0; }));
}

// An outcome whose batch the store lost is still told, but without a number:
// the store does not hold it, so nothing acknowledges it, and after a restart
// its number may go to another outcome, which a client that kept the number
// would drop as heard.
TEST_F(RelayTest, AnOutcomeTheStoreLostIsToldWithoutANumber) {
    const auto [phone, recorder, service] = pairedClient();
    ASSERT_TRUE(service);
    std::mutex mutex;
    std::vector<Value> outcomes;
    service->setEventHookForTesting([&](const Value &event) {
        const Value *name = event.get(relay::protocol::kEvent);
        if (!name || name->stringValue() != relay::protocol::kEventOutcome) return;
        std::lock_guard lock(mutex);
        outcomes.push_back(event);
    });
    // Refused by the phone, the send's outcome is the only write its acknowledgement makes.
    phone->setFailCode(kRLYErrorInvalidArguments);
    ASSERT_TRUE(outOfRange(phone));
    const std::string kept = sendProtobuf(service, 1, {1});
    auto numbered = [&](const std::string &id) -> std::optional<bool> {
        std::lock_guard lock(mutex);
        for (const auto &e : outcomes)
            if (e.get(relay::protocol::kId) && e.get(relay::protocol::kId)->stringValue() == id)
                return e.get(relay::protocol::kSeq) != nullptr;
        return std::nullopt;
    };

    // The log cannot grow while the phone's refusal comes.
    std::optional<Recorder::Event> lost;
    {
        StoreLogCannotGrow full;
        phone->setInRange(true);
        lost = recorder->wait("outcome", kept);
    }
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->code, kRLYErrorInvalidArguments);
    EXPECT_EQ(numbered(kept), std::optional<bool>(false));

    // One its batch kept has its number.
    phone->setFailCode(0);
    const std::string later = sendProtobuf(service, 1, {2});
    ASSERT_TRUE(recorder->wait("outcome", later));
    EXPECT_EQ(numbered(later), std::optional<bool>(true));
}

// A cancel answered before the cancellation is on disk could be undone by a
// kill right after: the message would go after all.
TEST_F(RelayTest, ACancelIsAnsweredOnceTheCancellationIsOnDisk) {
    server->cancel();
    server.reset();
    startServer(std::chrono::hours(1));  // nothing waits for company: only what is waited for commits
    auto phone = makePhone("phone");
    pair(phone);
    auto service = open(kService, nullptr);
    ASSERT_TRUE(outOfRange(phone));
    const std::string id = sendProtobuf(service, 1, {1});
    ASSERT_EQ(rowsOfIdentifier("outgoing", id), 1);
    Error error;
    ASSERT_TRUE(service->cancelIdentifierError(id, &error)) << error.description();
    EXPECT_EQ(rowsOfIdentifier("outgoing", id), 0);
}

// An identifier still waiting to go to one phone is refused for another, and
// nothing of the refused send reaches that other phone.
TEST_F(RelayTest, AnIdentifierPendingToOnePhoneIsRefusedForAnotherAndNeverGoes) {
    auto first = makePhone("first");
    pair(first);
    auto second = makePhone("second");
    pair(second);
    auto service = open(kService, nullptr);
    first->setInRange(false);
    ASSERT_TRUE(waitUntil([&] { return !first->isConnected() && second->isConnected(); }));
    auto destination = [&](const std::shared_ptr<SimulatedPhone> &phone) {
        auto device = service->deviceForFromID(phone->identity().device);
        return device ? RLYCopyIDForDevice(*device) : std::string();
    };
    ASSERT_FALSE(destination(first).empty());
    ASSERT_FALSE(destination(second).empty());

    const std::string id = Value::Uuid::random().string();
    const Value::Dictionary fixed{{RLYSendMessageOptionUUIDKey, Value(id)}};
    std::string sent;
    Error error;
    ASSERT_TRUE(service->sendDataToDestinationsPriorityOptionsIdentifierError({1}, {destination(first)}, 200, fixed,
                                                                            &sent, &error))
        << error.description();
    EXPECT_FALSE(service->sendDataToDestinationsPriorityOptionsIdentifierError({2}, {destination(second)}, 200, fixed,
                                                                             &sent, &error));
    EXPECT_EQ(error.code(), kRLYErrorDuplicateIdentifier);

    // Sends to one phone leave in order: once a later one is there, the refused one never went.
    const std::string later = sendProtobuf(service, 1, {3}, {}, 200, destination(second));
    ASSERT_TRUE(second->waitForMessage([&](const auto &m) { return m.message.id == later; }, 10s));
    for (const auto &m : second->received()) EXPECT_NE(m.message.id, id);

    first->setInRange(true);
    EXPECT_TRUE(first->waitForMessage([&](const auto &m) { return m.message.id == id; }, 10s));
}

TEST_F(RelayTest, AServiceOutsideTheEntitlementIsRefused) {
    Error error;
    EXPECT_FALSE(RLYService::createWithService("com.ovrin.private.test.forbidden", &error));
    EXPECT_EQ(error.domain(), RLYErrorDomain);
    EXPECT_EQ(error.code(), kRLYErrorNotEntitled);
}

// The link is the connecting phone's alone: bytes another process writes on
// it (a program the phone's socket was handed to) are never read as the
// phone's, and end the link unanswered.
TEST_F(RelayTest, OnlyTheProcessThatConnectedSpeaksOnItsLink) {
    Value hello = Value::dictionary();
    hello.set("k", link::kFrameHello);
    hello.set("v", link::kLinkVersion);
    hello.set("device", "7B4E1C2A-0000-4000-8000-0000000000AA");
    hello.set("transport", "local");
    auto frame = link::encodeFrame(hello);
    ASSERT_TRUE(frame);
    const std::string file = root.path() + "/hello.frame";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char *>(frame->data()), static_cast<std::streamsize>(frame->size()));
    }
    for (const bool handedOn : {false, true}) {
        SCOPED_TRACE(handedOn ? "written by another program" : "written by the phone");
        ipc::detail::ServiceAddress address;
        ASSERT_TRUE(address.prepare(link::kLinkSocketName, false, nullptr));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, address.address(), address.length()), 0);
        if (handedOn) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::execl("/bin/cat", "cat", file.c_str(), static_cast<char *>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            ASSERT_EQ(::write(fd, frame->data(), frame->size()), static_cast<ssize_t>(frame->size()));
        }
        // The phone itself is answered (it is not paired: refused); the
        // other program's bytes are not.
        const std::string answer = corvel::testing::readUpTo(fd, 4);
        EXPECT_EQ(answer.empty(), handedOn);
        EXPECT_TRUE(corvel::testing::seesEnd(fd));
        ::close(fd);
    }
}

TEST_F(RelayTest, NonWakingMessagesWaitWhileThePhoneSleeps) {
    auto phone = makePhone("phone");
    pair(phone);
    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder);
    phone->setAsleep(true);
    // A message after the state on the same link: once it is here, so is the state.
    std::string marker;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {0}, {}, {}, {}, &marker));
    ASSERT_TRUE(recorder->wait("data", marker));
    const std::string quiet = sendProtobuf(service, 1, {1}, {{RLYSendMessageOptionNonWakingKey, Value(true)}});
    // The phone stays asleep and gets nothing while only quiet messages wait:
    // the relay's acknowledgement of what the phone sends next comes on the
    // link behind whatever the relay sent it before.
    std::string after;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {1}, {}, {}, {}, &after));
    ASSERT_TRUE(phone->waitForOutcome(after, 10s));
    EXPECT_TRUE(phone->received().empty());
    EXPECT_TRUE(phone->isAsleep());
    const std::string loud = sendProtobuf(service, 2, {2});
    ASSERT_TRUE(phone->waitForMessage([&](const auto &m) { return m.message.id == quiet; }, 10s));
    EXPECT_FALSE(phone->isAsleep());
    std::vector<std::string> order;
    for (auto &m : phone->received()) order.push_back(m.message.id);
    EXPECT_EQ(order, (std::vector<std::string>{loud, quiet}));
}

TEST_F(RelayTest, NothingIsLostOrDeliveredTwiceAcrossRestarts) {
    auto phone = makePhone("phone");
    pair(phone);
    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder);
    phone->setInRange(false);
    ASSERT_TRUE(waitUntil([&] { return !phone->isConnected(); }));
    const std::string a = sendProtobuf(service, 1, {1});
    const std::string b = sendProtobuf(service, 2, {2});
    service.reset();

    // The relay restarts with both waiting; its client comes back too.
    server->cancel();
    server.reset();
    startServer();
    recorder = std::make_shared<Recorder>();
    service = open(kService, recorder);
    phone->setInRange(true);
    ASSERT_TRUE(phone->waitForMessage([&](const auto &m) { return m.message.id == b; }, 10s));
    // Outcomes of sends made before the restart reach the new client.
    ASSERT_TRUE(recorder->wait("outcome", a));
    ASSERT_TRUE(recorder->wait("outcome", b));

    // The phone restarts too, with a message of its own waiting for the wrist.
    phone->setInRange(false);
    ASSERT_TRUE(waitUntil([&] { return !phone->isConnected(); }));
    std::string fromPhone;
    ASSERT_TRUE(phone->send(kService, PayloadKind::Data, 0, false, {7}, {}, {}, {}, &fromPhone));
    const auto folder = root.path() + "/phones/phone";
    phone.reset();
    dropPhones();
    SimulatedPhone::Options options;
    options.storeFolder = folder;
    options.reconnectDelay = 20ms;
    phone = SimulatedPhone::create(options);
    phones.push_back(phone);
    ASSERT_TRUE(recorder->wait("data", fromPhone));
    ASSERT_TRUE(phone->waitForOutcome(fromPhone, 10s));

    auto received = phone->received();
    std::vector<std::string> ids;
    for (auto &m : received) ids.push_back(m.message.id);
    EXPECT_EQ(ids, (std::vector<std::string>{a, b}));
    EXPECT_EQ(recorder->all("data").size(), 1u);
}

TEST_F(RelayTest, SwitchingTheActivePhoneWaitsForTheDelegates) {
    auto first = makePhone("first");
    pair(first);
    auto second = makePhone("second");
    pair(second);
    EXPECT_EQ(registry->getActivePairedDevice()->identifier(), first->identity().device);
    EXPECT_EQ(registry->getPairedDevices().size(), 2u);

    auto recorder = std::make_shared<Recorder>();
    recorder->autoAckSwitch = false;
    auto service = open(kService, recorder);
    std::promise<std::optional<Error>> done;
    registry->setActivePairedDeviceCompletion(registry->deviceForBTDeviceID(second->identity().device),
                                              [&](const std::optional<Error> &e) { done.set_value(e); });
    auto sw = recorder->wait("switch");
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->id, second->identity().device);
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout);  // held until acknowledged
    EXPECT_EQ(registry->getActivePairedDevice()->identifier(), first->identity().device);
    recorder->acknowledgeSwitch();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_TRUE(waitUntil([&] { return registry->getActivePairedDevice()->identifier() == second->identity().device; }));

    // The default destination follows the active device.
    const std::string id = sendProtobuf(service, 1, {1});
    EXPECT_TRUE(second->waitForMessage([&](const auto &m) { return m.message.id == id; }, 10s));

    // A phone may ask to be the active one itself.
    recorder->autoAckSwitch = true;
    first->activate();
    EXPECT_TRUE(waitUntil([&] { return registry->getActivePairedDevice()->identifier() == first->identity().device; }));
}

// A switch the registry cannot keep would be undone at the next start: it
// fails, and the device that was active stays so.
TEST_F(RelayTest, ASwitchTheRegistryCannotKeepFailsAndTheActiveDeviceStays) {
    auto first = makePhone("first");
    pair(first);
    auto second = makePhone("second");
    pair(second);
    ASSERT_EQ(registry->getActivePairedDevice()->identifier(), first->identity().device);
    auto switchTo = [&](const std::shared_ptr<SimulatedPhone> &phone) {
        std::promise<std::optional<Error>> done;
        registry->setActivePairedDeviceCompletion(registry->deviceForBTDeviceID(phone->identity().device),
                                                  [&](const std::optional<Error> &e) { done.set_value(e); });
        return done.get_future().get();
    };

    // A folder where the registry's file goes: no new file can replace it.
    const std::string file = paths::resolve(server::kRegistryPath);
    std::filesystem::remove(file);
    std::filesystem::create_directories(file + "/in-the-way");
    EXPECT_TRUE(switchTo(second));
    ASSERT_TRUE(registry->getActivePairedDevice());
    EXPECT_EQ(registry->getActivePairedDevice()->identifier(), first->identity().device);

    std::filesystem::remove_all(file);
    EXPECT_FALSE(switchTo(second));
    EXPECT_TRUE(waitUntil([&] { return registry->getActivePairedDevice()->identifier() == second->identity().device; }));
    server->cancel();
    server.reset();
    startServer();
    auto again = pairing::TRPairedDeviceRegistry::create();
    ASSERT_TRUE(waitUntil([&] { return again->getActivePairedDevice() != nullptr; }));
    EXPECT_EQ(again->getActivePairedDevice()->identifier(), second->identity().device);
}

TEST_F(RelayTest, UnpairingFailsPendingSendsAndObliterates) {
    auto phone = makePhone("phone");
    pair(phone);
    auto recorder = std::make_shared<Recorder>();
    auto service = open(kService, recorder);
    phone->setInRange(false);
    ASSERT_TRUE(waitUntil([&] { return !phone->isConnected(); }));
    const std::string pending = sendProtobuf(service, 1, {1});

    std::promise<std::optional<Error>> begun;
    registry->unpairWithDeviceShouldObliterateOperationHasBegun(registry->getActivePairedDevice(), true,
                                                                [&](const std::optional<Error> &e) { begun.set_value(e); });
    ASSERT_FALSE(begun.get_future().get());
    auto o = recorder->wait("outcome", pending);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->code, kRLYErrorUnpaired);
    EXPECT_TRUE(waitUntil([&] { return !registry->isPaired(); }));
    EXPECT_TRUE(waitUntil([&] { return obliterated.size() == 1; }));
    EXPECT_EQ(obliterated.front(), phone->identity().device);
    std::string id;
    Error error;
    EXPECT_FALSE(service->sendDataToDestinationsPriorityOptionsIdentifierError({1}, {RLYDefaultPairedDevice}, 100, {}, &id, &error));
    EXPECT_EQ(error.code(), kRLYErrorNoDevice);
    // The phone, back in range, is no longer let in.
    phone->setInRange(true);
    EXPECT_TRUE(waitUntil([&] { return !phone->isPaired(); }));
}

// An unpairing the registry cannot keep fails and changes nothing: the
// device stays paired, on the wrist and on the phone, and unpairs once the
// registry can be written again.
TEST_F(RelayTest, AnUnpairingTheRegistryCannotKeepFailsAndChangesNothing) {
    auto phone = makePhone("phone");
    pair(phone);
    const std::string file = paths::resolve(server::kRegistryPath);
    auto unpair = [&] {
        std::promise<std::optional<Error>> begun;
        registry->unpairWithDeviceShouldObliterateOperationHasBegun(
            registry->getActivePairedDevice(), false, [&](const std::optional<Error> &e) { begun.set_value(e); });
        return begun.get_future().get();
    };

    // A folder where the registry's file goes: no new file can replace it.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file + "/in-the-way");
    EXPECT_TRUE(unpair());
    EXPECT_TRUE(registry->isPaired());
    ASSERT_TRUE(registry->getActivePairedDevice());
    EXPECT_EQ(registry->getActivePairedDevice()->identifier(), phone->identity().device);
    EXPECT_TRUE(phone->isPaired());
    EXPECT_TRUE(phone->isConnected());

    std::filesystem::remove_all(file);
    EXPECT_FALSE(unpair());
    EXPECT_TRUE(waitUntil([&] { return !registry->isPaired(); }));
    EXPECT_TRUE(waitUntil([&] { return !phone->isPaired(); }));
    EXPECT_TRUE(obliterated.empty());
}

TEST_F(RelayTest, ADeviceStreamJoinsTheClientToThePhonesEndOfThatName) {
    auto phone = makePhone("phone");
    pair(phone);
    auto service = open(kService, std::make_shared<Recorder>());
    auto openStream = [&](const std::string &name) {
        std::promise<std::pair<std::shared_ptr<RLYDeviceConnection>, std::optional<Error>>> done;
        service->openDeviceConnectionToDeviceOptionsQueueCompletion(
            RLYDefaultPairedDevice,
            {{RLYDeviceConnectionOptionTransportKey, Value(1)},
             {RLYDeviceConnectionOptionPriorityKey, Value(200)},
             {RLYDeviceConnectionOptionStreamNameKey, Value(name)}},
            nullptr, [&](const std::shared_ptr<RLYDeviceConnection> &c, const std::optional<Error> &e) {
                done.set_value({c, e});
            });
        return done.get_future().get();
    };
    auto [stream, error] = openStream("7B4E1C2A-0000-4000-8000-000000000001");
    ASSERT_TRUE(stream) << (error ? error->description() : "");
    auto end = phone->takeStream("7B4E1C2A-0000-4000-8000-000000000001", 10s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->transport, 1);
    EXPECT_EQ(end->priority, 200);
    ASSERT_EQ(::write(stream->socket(), "ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(::read(end->socket.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(::write(end->socket.get(), "pong", 4), 4);
    ASSERT_EQ(::read(stream->socket(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    stream->close();
    EXPECT_EQ(::read(end->socket.get(), buf, sizeof buf), 0);

    // A name the relay cannot carry, and a phone out of range.
    auto [badName, badError] = openStream("../x");
    EXPECT_FALSE(badName);
    ASSERT_TRUE(badError);
    EXPECT_EQ(badError->code(), kRLYErrorInvalidArguments);
    phone->setInRange(false);
    // The relay has seen the link go once its clients hear of it.
    ASSERT_TRUE(waitUntil([&] {
        auto devices = service->devices();
        return !devices.empty() && !devices.front()->isConnected();
    }));
    auto [away, awayError] = openStream("7B4E1C2A-0000-4000-8000-000000000002");
    EXPECT_FALSE(away);
    ASSERT_TRUE(awayError);
    EXPECT_EQ(awayError->code(), kRLYErrorNoDevice);
}

// What the relay hands a client is read with care: an event that lacks an
// entry (a relay of another version, a fault) is taken as far as it goes.
TEST(RelayClientTest, AnIncomingEventWithoutItsEntriesDoesNotCrashTheClient) {
    TempRoot root;
    auto queue = dispatch::Queue::createSerial("test.fake-relay");
    Error error;
    auto listener = launch::ServiceListener::create(kRelayServiceName, queue, &error);
    ASSERT_TRUE(listener) << error.description();
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    listener->setEventHandler([&](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto peer = event.peer;
        peers.push_back(peer);
        peer->setEventHandler([peer](const Value &message) {
            if (ipc::isErrorEvent(message)) return;
            Value reply = ipc::createReply(message);
            if (reply.isNull()) return;
            reply.set("ok", true);
            peer->send(reply);
            if (message.get("op") && message.get("op")->stringValue() == "open") {
                for (const char *id : {"NO-TYPE", "NO-EVERYTHING"}) {
                    Value event = Value::dictionary();
                    event.set("event", "incoming");
                    event.set("id", id);
                    if (std::string(id) == "NO-TYPE") {
                        event.set("device", "PHONE");
                        event.set("kind", int64_t{0});
                        event.set("body", Bytes{1, 2});
                        Value context = Value::dictionary();
                        context.set("outgoingResponseIdentifier", id);
                        event.set("context", context);
                    } else {
                        event.set("kind", int64_t{0});
                    }
                    peer->send(event);
                }
            }
        });
        peer->activate();
    });
    listener->activate();

    auto recorder = std::make_shared<Recorder>();
    auto service = RLYService::createWithService(kService, &error);
    ASSERT_TRUE(service) << error.description();
    service->addDelegateQueue(recorder, dispatch::Queue::createSerial("test.delegate"));
    auto pb = recorder->wait("protobuf", "NO-TYPE");
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->type, 0);
    EXPECT_EQ(pb->bytes, (Bytes{1, 2}));
    EXPECT_TRUE(waitUntil([&] { return recorder->all("protobuf").size() == 2; }));
    service.reset();
    listener->cancel();
    // Cancelled, not only let go: a late message would reach handlers that
    // hold this case's locals.
    queue->sync([&] {
        for (auto &peer : peers) peer->cancel();
        peers.clear();
    });
}

// What came before the first delegate reaches it first: events that come
// while what waited is on its way to it go behind, in the order they came.
TEST(RelayClientTest, WhatWaitedForTheFirstDelegateReachesItBeforeWhatComesAfter) {
    TempRoot root;
    auto queue = dispatch::Queue::createSerial("test.fake-relay");
    Error error;
    auto listener = launch::ServiceListener::create(kRelayServiceName, queue, &error);
    ASSERT_TRUE(listener) << error.description();
    constexpr int kCount = 3000;
    auto idOf = [](int i) { return "M-" + std::to_string(10000 + i); };
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    listener->setEventHandler([&](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto peer = event.peer;
        peers.push_back(peer);
        peer->setEventHandler([peer, idOf](const Value &message) {
            if (ipc::isErrorEvent(message)) return;
            Value reply = ipc::createReply(message);
            if (reply.isNull()) return;
            // Many messages already wait for the service as it opens: they
            // are still being taken in when the client gets its first delegate.
            const bool open = message.get("op") && message.get("op")->stringValue() == "open";
            auto sendIncoming = [&](int from, int to) {
                for (int i = from; i < to; ++i) {
                    Value incoming = Value::dictionary();
                    incoming.set("event", "incoming");
                    incoming.set("id", idOf(i));
                    incoming.set("device", "PHONE");
                    incoming.set("kind", int64_t{2});
                    incoming.set("body", Bytes{1});
                    Value context = Value::dictionary();
                    context.set("outgoingResponseIdentifier", idOf(i));
                    incoming.set("context", context);
                    peer->send(incoming);
                }
            };
            if (open) sendIncoming(0, kCount / 4);
            reply.set("ok", true);
            peer->send(reply);
            if (open) sendIncoming(kCount / 4, kCount);
        });
        peer->activate();
    });
    listener->activate();

    auto recorder = std::make_shared<Recorder>();
    auto service = RLYService::createWithService(kService, &error);
    ASSERT_TRUE(service) << error.description();
    service->addDelegateQueue(recorder, dispatch::Queue::createSerial("test.delegate"));
    ASSERT_TRUE(waitUntil([&] { return recorder->all("data").size() == kCount; }, 30s));
    const auto data = recorder->all("data");
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(data[static_cast<size_t>(i)].id, idOf(i)) << i;
    service.reset();
    listener->cancel();
    // Cancelled, not only let go: a late message would reach handlers that
    // hold this case's locals.
    queue->sync([&] {
        for (auto &peer : peers) peer->cancel();
        peers.clear();
    });
}

// A request the relay went away with may have been done there: the client
// opens the service on the relay that comes next and asks once more. A cancel
// the first relay did is told by the next one as the send's outcome it keeps,
// ahead of its answer that nothing waits under that identifier; without that
// outcome, or when the first relay was never asked, that answer stands.
TEST(RelayClientTest, ARequestTheRelayWentWithIsAskedOnceMoreOfTheNext) {
    struct Row {
        const char *name;
        const char *op;
        bool interrupted;             // the first relay goes; else it had not opened the service
        int64_t answer;               // the next relay's: 0 done, else its error code
        std::optional<int64_t> told;  // the send's outcome that relay tells as the service opens
        int64_t code;                 // the request's error code, 0 when done
    };
    const Row rows[] = {
        {"a cancel the first relay had not done", "cancel", true, 0, std::nullopt, 0},
        {"a cancel the first relay had done", "cancel", true, kRLYErrorUnknownIdentifier, kRLYErrorCancelled, 0},
        {"a cancel of a send that had gone", "cancel", true, kRLYErrorUnknownIdentifier, int64_t{0},
         kRLYErrorUnknownIdentifier},
        {"a cancel of nothing", "cancel", true, kRLYErrorUnknownIdentifier, std::nullopt, kRLYErrorUnknownIdentifier},
        {"a cancel the first relay never took", "cancel", false, kRLYErrorUnknownIdentifier, kRLYErrorCancelled,
         kRLYErrorUnknownIdentifier},
        {"a device stream", "openStream", true, 0, std::nullopt, 0},
    };
    constexpr const char *kSend = "7B4E1C2A-0000-4000-8000-00000000CA11";

    TempRoot root;
    auto queue = dispatch::Queue::createSerial("test.fake-relay");
    const Row *row = nullptr;  // (queue)
    bool first = true;         // (queue)
    int64_t seq = 0;           // the told outcome's, the same each time it is told (queue)
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    Error error;
    auto listener = launch::ServiceListener::create(kRelayServiceName, queue, &error);
    ASSERT_TRUE(listener) << error.description();
    listener->setEventHandler([&](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto peer = event.peer;
        peers.push_back(peer);
        std::weak_ptr<ipc::Connection> weak = peer;
        peer->setEventHandler([&, weak](const Value &message) {
            auto peer = weak.lock();
            Value reply = ipc::createReply(message);
            if (!peer || ipc::isErrorEvent(message) || reply.isNull()) return;
            const std::string op = message.get("op") ? message.get("op")->stringValue() : std::string();
            if (op == "open") {
                reply.set("ok", true);
                peer->send(reply);
                if (!first && row->told) {
                    Value outcome = Value::dictionary();
                    outcome.set("event", "outcome");
                    outcome.set("id", kSend);
                    outcome.set("code", *row->told);
                    outcome.set("seq", seq);
                    outcome.set("store", int64_t{1});
                    peer->send(outcome);
                }
                return;
            }
            // The client asks the last acknowledgement as it goes and waits
            // for the answer, as the relay gives it.
            if (op == protocol::kOpOutcomeAck) {
                reply.set("ok", true);
                peer->send(reply);
                return;
            }
            if (op != row->op) return;
            if (first) {
                first = false;
                if (row->interrupted) return peer->cancel();
                reply.set("ok", false);
                reply.set("error", Error::make(RLYErrorDomain, kRLYErrorInvalidArguments, "open a service first").toValue());
                reply.set("notOpen", true);
                peer->send(reply);
                return;
            }
            reply.set("ok", row->answer == 0);
            if (row->answer) reply.set("error", Error::make(RLYErrorDomain, row->answer, "refused").toValue());
            if (row->answer == 0 && op == "openStream") {
                int fds[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
                ::close(fds[1]);
                reply.set("fd", Value(std::make_shared<FileDescriptor>(fds[0])));
            }
            peer->send(reply);
        });
        peer->activate();
    });
    listener->activate();

    auto run = [&](const Row &r) {
        queue->sync([&] {
            row = &r;
            first = true;
            ++seq;
        });
        auto recorder = std::make_shared<Recorder>();
        auto service = RLYService::createWithService(kService, &error);
        ASSERT_TRUE(service) << error.description();
        service->addDelegateQueue(recorder, dispatch::Queue::createSerial("test.delegate"));
        // This relay tells outcomes only as the service opens, and none in
        // such a row: a cancel it has nothing under need not wait for one.
        if (!r.told) service->setToldOutcomeWaitForTesting(50ms);
        std::optional<Error> failure;
        if (std::string(r.op) == "cancel") {
            Error e;
            if (!service->cancelIdentifierError(kSend, &e)) failure = e;
        } else {
            std::promise<std::optional<Error>> done;
            service->openDeviceConnectionToDeviceOptionsQueueCompletion(
                RLYDefaultPairedDevice, {{RLYDeviceConnectionOptionStreamNameKey, Value(std::string(kSend))}}, nullptr,
                [&](const std::shared_ptr<RLYDeviceConnection> &c, const std::optional<Error> &e) {
                    done.set_value(c ? std::nullopt : e);
                });
            failure = done.get_future().get();
        }
        if (r.code == 0) {
            EXPECT_FALSE(failure) << failure->description();
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->domain(), RLYErrorDomain);
            EXPECT_EQ(failure->code(), r.code) << failure->description();
        }
        if (r.told) {
            auto outcome = recorder->wait("outcome", kSend);
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->code, *r.told);
        }
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        run(r);
    }
    listener->cancel();
    // Cancelled, not only let go: a late message would reach handlers that
    // hold this case's locals.
    queue->sync([&] {
        for (auto &peer : peers) peer->cancel();
        peers.clear();
    });
}
