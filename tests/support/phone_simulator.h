#pragma once
// Tests drive the simulated paired phone through this: it starts the
// deliverable corvel-phone-sim as a child process with a store and control
// service of its own and speaks its control protocol
// (platform/phonesim/control.h). The test process needs the control
// entitlement, and the deliverable the phone-link one, in the root's
// entitlement policy (phoneSimulatorEntitlements gives both).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc/connection.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace corvel::testing {

// One message the phone received.
struct SimMessage {
    int64_t seq = 0;
    std::string id, service, subService, peerResponse;
    int64_t kind = 0;  // 0 protobuf, 1 dictionary, 2 data, 3 resource
    int64_t type = 0;
    bool isResponse = false, expectsResponse = false, wantsClientAck = false, nonWaking = false;
    platform::Bytes body;
    platform::Value dict, meta;
    // How the wrist asked the relay to send it.
    std::optional<int64_t> priority;
    std::optional<double> timeout;
    static SimMessage fromValue(const platform::Value &v);
};

struct SimOutcome {
    int64_t seq = 0;
    std::string id;
    int64_t code = 0;
    bool delivered = false;
};

class PhoneSimulator {
  public:
    struct Options {
        std::string program;  // the corvel-phone-sim binary
        std::string store;    // its folder (default: under the root, by name)
        std::string name = "phone";
        std::string control;  // its control service (default: by name)
        std::string device;
        std::string build;
        std::string version;  // the phone's product version (the simulator's own when empty)
        bool outOfRange = false;
        bool pairAutomatically = false;
        bool pairWithShownCode = false;  // pairs with the wrist's own out-of-band advertising
        // How long its store's writes may wait to share a commit (its default when empty).
        std::optional<std::chrono::milliseconds> commitDelay;
    };

    // Null when it does not come up within ten seconds.
    static std::unique_ptr<PhoneSimulator> start(const TempRoot &root, Options options);
    ~PhoneSimulator();

    // SIGKILL, as a crash would; then start it again on the same store, with
    // the options as they are by then.
    void kill();
    bool restart();
    Options &options() { return options_; }
    pid_t pid() const { return child_.pid(); }

    // One control request; the reply, or an error event.
    platform::Value request(platform::Value request, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool ok(platform::Value request);

    bool pairOutOfBand(const platform::Bytes &key);
    // Asks the wrist to advertise and reads its key, as from its screen.
    bool pairByAdvertising();
    // The name the wrist advertises under, as the phone sees it ("" when none).
    std::string scan();
    bool beginPin();
    bool enterPin(const std::string &pin);
    platform::Value status();
    std::string device();
    bool waitConnected(bool connected, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool setInRange(bool inRange, bool cloud = false);
    bool setAsleep(bool asleep);
    bool setLatency(std::chrono::milliseconds latency);
    bool setFailCode(int64_t code, const std::string &service = {});
    bool activate();
    bool unpair();
    // Echoes the request, or answers with body.
    bool autoReply(const std::string &service, int64_t type, std::optional<int64_t> replyType,
                   std::optional<platform::Bytes> body = std::nullopt);

    // The phone's end of the device stream of that name the wrist opened
    // (waiting up to the time-out); transport and priority as the wrist asked.
    struct Stream {
        platform::FileDescriptor socket;
        int64_t transport = 0, priority = 0;
    };
    std::optional<Stream> takeStream(const std::string &name,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Plays the phone's setup app: answers the wrist's setup link with the
    // language and region.
    bool setupApp(const std::string &language, const std::string &region);

    // What the phone answers the wrist's fetch-password and fetch-token
    // requests for the account with.
    bool setCredential(const std::string &service, const std::string &username, const std::string &password,
                       const std::string &token = {});

    // Sends to the wrist; extra holds send fields (sub, peerResponse, …).
    std::optional<std::string> send(const std::string &service, int64_t kind, int64_t type, platform::Bytes body,
                                    platform::Value::Dictionary extra = {});
    std::vector<SimMessage> received(int64_t after = 0);
    // The first message (after the sequence number) of the service and, when
    // given, type that the predicate takes.
    std::optional<SimMessage> waitForMessage(const std::string &service, std::optional<int64_t> type,
                                             const std::function<bool(const SimMessage &)> &predicate = {},
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                             int64_t after = 0);
    std::vector<SimOutcome> outcomes();
    std::optional<SimOutcome> waitForOutcome(const std::string &id, bool delivered = false,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Companion sync on the phone.
    // refuseCode: the phone refuses the wrist's sessions with that sync error.
    bool syncPeer(const std::string &service, bool master, bool accept = true, int64_t refuseCode = 0);
    bool syncSend(const std::string &service, const std::vector<std::pair<int64_t, platform::Bytes>> &changes,
                  bool reset);
    std::vector<platform::Bytes> syncStored(const std::string &service);
    // The stored changes whole: {t (type), o (object), d (bytes, none for a deleted object)}.
    platform::Value syncStoredChanges(const std::string &service);
    platform::Value syncSessions(const std::string &service);
    // Voicemails from the phone: {type, record (dictionary form), recording?} each.
    bool voicemailSend(const std::string &service, const platform::Value::Array &changes, bool reset = false);
    // What the wrist sent of its voicemails: {type, object, record} each.
    platform::Value voicemailStored(const std::string &service);

  private:
    PhoneSimulator() = default;
    bool launch();

    Options options_;
    ChildProcess child_;
    std::shared_ptr<platform::ipc::Connection> connection_;
};

// corvel-relayd serving and the simulated phone paired with it by
// advertising: what a test of a daemon that speaks to the phone starts first.
// The test uses the members; stop() (or the destructor) ends the phone, then
// relayd. The test process needs the pairing and registry entitlements.
struct PairedPhone {
    ChildProcess relayd;
    std::shared_ptr<platform::pairing::TRPairedDeviceRegistry> registry;
    std::unique_ptr<PhoneSimulator> phone;

    ::testing::AssertionResult start(const TempRoot &root, const std::string &relaydProgram,
                                     const std::string &phoneProgram);
    void stop();
    ~PairedPhone() { stop(); }
};

// The entitlements a root's policy needs for the simulator: the phone link
// (and pairing, for pairByAdvertising) for the deliverable, control for the test.
std::map<std::string, platform::Value::Dictionary> phoneSimulatorEntitlements(const std::string &program);

}  // namespace corvel::testing
