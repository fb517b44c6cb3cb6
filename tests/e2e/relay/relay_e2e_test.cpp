// The messaging relay as it runs: corvel-relayd and corvel-phone-sim as
// processes, the test as a wrist client, corvel-launchd for launch events.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "platform/companionsync/sy_service.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/center.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/protobuf/message.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/relay/relay_protocol.h"
#include "platform/relay/rly_service.h"
#include "platform/value/plist.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::relay;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::PhoneSimulator;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

namespace {

constexpr const char *kService = "com.ovrin.private.test.e2e";
constexpr const char *kSyncService = "com.ovrin.private.test.e2e.sync";
constexpr const char *kLaunched = "com.ovrin.private.test.launched";

// A request as a subsystem would write one.
class TestRequest : public protobuf::RequestMessage {
  public:
    std::optional<uint32_t> sequence;
    std::optional<std::string> text;
    bool readFrom(protobuf::Reader &r) override {
        return protobuf::readFields(r, [&](uint32_t field, protobuf::WireType) {
            if (field == 1) return sequence = r.readUInt32(), true;
            if (field == 2) return text = r.readString(), true;
            return false;
        });
    }
    void writeTo(protobuf::Writer &w) const override {
        if (sequence) w.writeUInt32(1, *sequence);
        if (text) w.writeString(2, *text);
    }
};

std::string canonical(const char *path) { return std::filesystem::canonical(path).string(); }

class Inbox : public RLYServiceDelegate {
  public:
    struct Item {
        std::string what, id;
        uint16_t type = 0;
        Bytes body;
        bool success = false;
        int64_t code = 0;
        Context context;
        Value message;
    };
    void serviceAccountIncomingUnhandledProtobufFromIDContext(const Service &, const Account &,
                                                             const std::shared_ptr<RLYProtobuf> &pb,
                                                             const std::string &, const Context &c) override {
        add({"protobuf", c->outgoingResponseIdentifier(), pb->type(), pb->data(), false, 0, c, {}});
    }
    void serviceAccountIncomingDataFromIDContext(const Service &, const Account &, const Bytes &data,
                                                 const std::string &, const Context &c) override {
        add({"data", c->outgoingResponseIdentifier(), 0, data, false, 0, c, {}});
    }
    void serviceAccountIncomingMessageFromIDContext(const Service &, const Account &, const Value &message,
                                                    const std::string &, const Context &c) override {
        add({"message", c->outgoingResponseIdentifier(), 0, {}, false, 0, c, message});
    }
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &, const std::string &id,
                                                                bool success, const std::optional<Error> &e,
                                                                const Context &c) override {
        add({"outcome", id, 0, {}, success, e ? e->code() : 0, c, {}});
    }
    std::optional<Item> wait(const std::string &what, const std::string &id, std::chrono::milliseconds t = 15s) {
        std::unique_lock lock(m_);
        std::optional<Item> found;
        cv_.wait_for(lock, t, [&] {
            for (auto &i : items_)
                if (i.what == what && i.id == id) return found = i, true;
            return false;
        });
        return found;
    }
    size_t count(const std::string &what) {
        std::lock_guard lock(m_);
        return std::count_if(items_.begin(), items_.end(), [&](auto &i) { return i.what == what; });
    }
    bool waitCount(const std::string &what, size_t n, std::chrono::milliseconds t = 20s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, t, [&] {
            return static_cast<size_t>(std::count_if(items_.begin(), items_.end(), [&](auto &i) { return i.what == what; })) >= n;
        });
    }
    std::vector<Item> all(const std::string &what) {
        std::lock_guard lock(m_);
        std::vector<Item> out;
        for (auto &i : items_)
            if (i.what == what) out.push_back(i);
        return out;
    }

  private:
    void add(Item i) {
        std::lock_guard lock(m_);
        items_.push_back(std::move(i));
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Item> items_;
};

// A client that speaks the relay's protocol itself, so that many sends wait
// for their "accepted" at once (RLYService waits for each in turn).
class PipelinedClient {
  public:
    struct Reply {
        bool accepted = false;
        bool answered = false;  // false: the relay went away first
        std::chrono::steady_clock::time_point at;
    };

    explicit PipelinedClient(const std::string &service) {
        connection_ = ipc::Connection::createForService(kRelayServiceName, queue_);
        // Outcomes are counted, not acknowledged: they stay stored for the
        // service's next client.
        connection_->setEventHandler([this](const Value &event) {
            const Value *kind = event.get(protocol::kEvent);
            const Value *id = event.get(protocol::kId);
            const Value *code = event.get(protocol::kCode);
            if (!kind || !kind->asString() || *kind->asString() != protocol::kEventOutcome || !id || !id->asString())
                return;
            std::lock_guard lock(mutex_);
            outcomes_[*id->asString()].push_back(code ? code->intValue() : -1);
        });
        connection_->activate();
        Value open = Value::dictionary();
        open.set(protocol::kOp, protocol::kOpOpen);
        open.set(protocol::kService, service);
        Value reply = connection_->sendWithReplySync(open, 10s);
        opened_ = !ipc::isErrorEvent(reply) && reply.get(protocol::kOk) && reply.get(protocol::kOk)->boolValue();
    }
    ~PipelinedClient() {
        connection_->cancel();
        queue_->sync([] {});  // the handlers, which reach this object, have run
    }
    bool opened() const { return opened_; }

    // Sends every identifier's body, at most window waiting at once; returns
    // once each has its answer (or the relay went away).
    void sendAll(const std::vector<std::string> &ids, const Bytes &body, size_t window,
                 const std::function<void(size_t sent)> &progress = {}) {
        // Shared with the replies, which may come after a wait gave up.
        auto slots = std::make_shared<dispatch::Semaphore>(static_cast<long>(window));
        auto done = std::make_shared<dispatch::Semaphore>(0);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!slots->wait(30s)) break;
            if (progress) progress(i);
            Value send = Value::dictionary();
            send.set(protocol::kOp, protocol::kOpSend);
            send.set(protocol::kId, ids[i]);
            send.set(protocol::kDestination, RLYDefaultPairedDevice);
            send.set(protocol::kKind, static_cast<int64_t>(2));  // data
            send.set(protocol::kBody, body);
            send.set(protocol::kPriority, RLYMessagePriorityDefault);
            connection_->sendWithReply(send, nullptr, [this, id = ids[i], slots, done](const Value &reply) {
                Reply r;
                r.answered = !ipc::isErrorEvent(reply);
                r.accepted = r.answered && reply.get(protocol::kOk) && reply.get(protocol::kOk)->boolValue();
                r.at = std::chrono::steady_clock::now();
                {
                    std::lock_guard lock(mutex_);
                    replies_[id] = r;
                }
                slots->signal();
                done->signal();
            });
        }
        for (size_t i = 0; i < ids.size(); ++i) done->wait(30s);
    }

    std::map<std::string, std::vector<int64_t>> outcomes() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }
    size_t outcomeCount() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }
    std::map<std::string, Reply> replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    size_t acceptedCount() {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(
            std::count_if(replies_.begin(), replies_.end(), [](auto &e) { return e.second.accepted; }));
    }

  private:
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("e2e.pipelined");
    std::shared_ptr<ipc::Connection> connection_;
    bool opened_ = false;
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, std::vector<int64_t>> outcomes_;
};

std::vector<std::string> identifiers(const std::string &prefix, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(prefix + "-" + std::to_string(i));
    return out;
}

// The relay's peak resident memory, in KiB.
long peakMemoryKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Holds a service's handling of the relay's interruption until released (at
// the latest as it goes), so that requests reach a restarted relay before the
// client has heard that the last one went.
class InterruptionHold {
  public:
    explicit InterruptionHold(const std::shared_ptr<RLYService> &service) {
        service->setEventHookForTesting([gate = gate_](const Value &event) {
            if (event != ipc::kErrorConnectionInterrupted) return;
            std::unique_lock lock(gate->m);
            gate->interrupted = true;
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->released; });
        });
    }
    ~InterruptionHold() { release(); }
    InterruptionHold(const InterruptionHold &) = delete;
    InterruptionHold &operator=(const InterruptionHold &) = delete;

    bool waitInterrupted(std::chrono::milliseconds timeout) {
        std::unique_lock lock(gate_->m);
        return gate_->cv.wait_for(lock, timeout, [&] { return gate_->interrupted; });
    }
    void release() {
        std::lock_guard lock(gate_->m);
        gate_->released = true;
        gate_->cv.notify_all();
    }

  private:
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool interrupted = false, released = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

class RelayE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "3", 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[canonical("/proc/self/exe")];
        self[kRLYClientEntitlement] = Value(true);
        self[kRLYServicesEntitlement] = Value(Value::Array{Value(kService), Value(kSyncService)});
        self[kTRPairingEntitlement] = Value(true);
        policy[canonical(E2E_DAEMON_PATH)] = {{kRLYClientEntitlement, Value(true)},
                                              {kRLYServicesEntitlement, Value(Value::Array{Value(kLaunched)})}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        startRelay();
        registry = pairing::TRPairedDeviceRegistry::create();
    }

    void TearDown() override {
        phone.reset();
        registry.reset();
        stopRelay();
    }

    // Up once its service takes connections: the socket files a killed relay
    // left take none, and its link socket is the last it makes.
    void startRelay(const std::map<std::string, std::string> &env = {}) {
        const std::string service = ipc::serviceSocketPath(kRelayServiceName);
        const std::string link = ipc::serviceSocketPath("com.ovrin.corvel-relayd.link");
        std::error_code ec;
        std::filesystem::remove(link, ec);
        // A process the last relay forked (the broker it launches, before its
        // exec) holds the relay's service locks until it runs, which under
        // load can take longer than many starts: a relay started before it
        // has finds the service taken and exits. It starts once they are
        // free; one that still finds the service taken is started again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            ASSERT_TRUE(waitUntil([] { return lockFree(kRelayServiceName) && lockFree(kRegistryServiceName); }, 20s));
            relayd = ChildProcess::start(RELAYD_PATH, {}, env);
            // The link first: each probe of the service that connects counts
            // against this process until the relay has seen it close.
            waitUntil([&] { return std::filesystem::exists(link) || !relayd.running(); });
            if (relayd.running()) break;
        }
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(link); }));
        ASSERT_TRUE(waitUntil([&] { return accepting(service); }));
    }

    // Whether no process holds the service's listener lock (taken and let
    // go at once: no relay runs while this looks).
    static bool lockFree(const char *service) {
        const int fd = ::open((ipc::serviceSocketPath(service) + ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno == ENOENT;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    static bool accepting(const std::string &path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }

    void stopRelay() {
        if (!relayd.running()) return;
        relayd.signal(SIGTERM);
        auto status = relayd.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    void startPhone(const std::string &name = "phone", std::optional<std::chrono::milliseconds> commitDelay = {}) {
        PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        options.name = name;
        options.commitDelay = commitDelay;
        phone = PhoneSimulator::start(root, options);
        ASSERT_TRUE(phone);
        ASSERT_TRUE(phone->pairByAdvertising());
        ASSERT_TRUE(waitUntil([&] { return registry->isPaired(); }));
    }

    std::shared_ptr<RLYService> open(const std::string &service, const std::shared_ptr<RLYServiceDelegate> &d) {
        Error error;
        auto s = RLYService::createWithService(service, &error);
        EXPECT_TRUE(s) << error.description();
        if (s && d) s->addDelegateQueue(d, dispatch::Queue::createSerial("e2e.delegate"));
        return s;
    }

    // Kills the relay, waits until the held service has seen it go, and starts
    // it again.
    void restartRelayUnder(InterruptionHold &hold) {
        relayd.signal(SIGKILL);
        relayd.wait(10s);
        ASSERT_TRUE(hold.waitInterrupted(15s));
        startRelay();
    }

    std::string send(const std::shared_ptr<RLYService> &s, uint16_t type, Bytes body, Value::Dictionary options = {},
                     int64_t priority = RLYMessagePriorityHigh) {
        std::string id;
        Error error;
        EXPECT_TRUE(s->sendProtobufToDestinationsPriorityOptionsIdentifierError(RLYProtobuf(std::move(body), type, false),
                                                                                {RLYDefaultPairedDevice}, priority,
                                                                                options, &id, &error))
            << error.description();
        return id;
    }

    TempRoot root;
    ChildProcess relayd;
    std::shared_ptr<pairing::TRPairedDeviceRegistry> registry;
    std::unique_ptr<PhoneSimulator> phone;
};

}  // namespace

TEST_F(RelayE2ETest, ProtobufRequestsAndResponsesCrossBetweenTheProcesses) {
    std::mutex m;
    int paired = 0;
    auto token = notify::Center::defaultCenter().addObserver(
        std::string(pairing::TRPairedDeviceRegistryDeviceDidPairNotification), nullptr, nullptr,
        [&](const notify::Notification &) {
            std::lock_guard lock(m);
            ++paired;
        });
    startPhone();
    // Each registry client of the process posts it: the shared one, made by
    // an earlier case's sync transport, follows this relay too.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return paired >= 1;
    }));
    notify::Center::defaultCenter().removeObserver(token);

    ASSERT_TRUE(phone->autoReply(kService, 1, 2));
    auto inbox = std::make_shared<Inbox>();
    auto service = open(kService, inbox);
    std::mutex rm;
    std::condition_variable rcv;
    std::map<std::string, TestRequest> responses;  // by the request they answer
    service->setProtobufActionForIncomingResponsesOfType(
        [&](const std::shared_ptr<RLYProtobuf> &pb) {
            auto decoded = protobuf::Message::createWithData<TestRequest>(pb->data());
            std::lock_guard lock(rm);
            if (decoded) responses[pb->context()->incomingResponseIdentifier()] = *decoded;
            rcv.notify_all();
        },
        2);
    std::map<std::string, uint32_t> sent;
    for (uint32_t i = 0; i < 10; ++i) {
        TestRequest request;
        request.sequence = i;
        request.text = "request " + std::to_string(i);
        sent[send(service, 1, request.data(), {{RLYSendMessageOptionExpectsPeerResponseKey, Value(true)}})] = i;
    }
    {
        std::unique_lock lock(rm);
        ASSERT_TRUE(rcv.wait_for(lock, 20s, [&] { return responses.size() == sent.size(); }));
        for (auto &[id, seq] : sent) {
            ASSERT_TRUE(responses.count(id));
            EXPECT_EQ(responses[id].sequence, seq);
            EXPECT_EQ(responses[id].text, "request " + std::to_string(seq));
        }
    }
    for (auto &[id, seq] : sent) {
        auto o = inbox->wait("outcome", id);
        ASSERT_TRUE(o);
        EXPECT_TRUE(o->success);
    }

    // And the other way: the phone asks, the wrist answers.
    service->setProtobufActionForIncomingRequestsOfType(
        [service](const std::shared_ptr<RLYProtobuf> &pb) {
            std::string id;
            Error error;
            service->sendProtobufToDestinationsPriorityOptionsIdentifierError(
                RLYProtobuf(pb->data(), 6, true), {RLYDefaultPairedDevice}, RLYMessagePriorityHigh,
                {{RLYSendMessageOptionPeerResponseIdentifierKey, Value(pb->context()->outgoingResponseIdentifier())}},
                &id, &error);
        },
        5);
    TestRequest question;
    question.sequence = 42;
    auto asked = phone->send(kService, 0, 5, question.data(), {{"expectsResponse", Value(true)}});
    ASSERT_TRUE(asked);
    auto answer = phone->waitForMessage(kService, 6, [&](const auto &msg) { return msg.peerResponse == *asked; });
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->isResponse);
    auto decoded = protobuf::Message::createWithData<TestRequest>(answer->body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sequence, 42u);
}

TEST_F(RelayE2ETest, WhileThePhoneIsAwayMessagesWaitInPriorityOrderAndQueueOneKeepsTheNewest) {
    startPhone();
    auto inbox = std::make_shared<Inbox>();
    auto service = open(kService, inbox);
    ASSERT_TRUE(phone->setInRange(false));
    ASSERT_TRUE(phone->waitConnected(false));
    const std::string low = send(service, 1, {1}, {}, RLYMessagePriorityDefault);
    const std::string stale = send(service, 2, {2}, {{RLYSendMessageOptionQueueOneIdentifierKey, Value("state")}});
    const std::string fresh = send(service, 3, {3}, {{RLYSendMessageOptionQueueOneIdentifierKey, Value("state")}});
    const std::string urgent = send(service, 4, {4}, {}, RLYMessagePriorityUrgent);
    auto replaced = inbox->wait("outcome", stale);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->code, kRLYErrorReplacedByQueueOne);

    ASSERT_TRUE(phone->setInRange(true));
    ASSERT_TRUE(phone->waitForMessage(kService, 1));
    std::vector<std::string> order;
    for (auto &m : phone->received()) order.push_back(m.id);
    EXPECT_EQ(order, (std::vector<std::string>{urgent, fresh, low}));
    for (auto &id : {low, fresh, urgent}) {
        auto o = inbox->wait("outcome", id);
        ASSERT_TRUE(o);
        EXPECT_TRUE(o->success);
    }
}

TEST_F(RelayE2ETest, TimeOutsAndRefusalsAreReportedWithTheirCodes) {
    startPhone();
    auto inbox = std::make_shared<Inbox>();
    auto service = open(kService, inbox);
    ASSERT_TRUE(phone->setFailCode(kRLYErrorNoSpace, kService));
    const std::string full = send(service, 1, {1});
    auto noSpace = inbox->wait("outcome", full);
    ASSERT_TRUE(noSpace);
    EXPECT_EQ(noSpace->code, kRLYErrorNoSpace);
    ASSERT_TRUE(phone->setFailCode(0));

    ASSERT_TRUE(phone->setInRange(false));
    ASSERT_TRUE(phone->waitConnected(false));
    // Out of range it can only time out: a tenth of a second shows it.
    const std::string late = send(service, 1, {1}, {{RLYSendMessageOptionTimeoutKey, Value(0.1)}});
    auto timedOut = inbox->wait("outcome", late);
    ASSERT_TRUE(timedOut);
    EXPECT_FALSE(timedOut->success);
    EXPECT_EQ(timedOut->code, kRLYErrorTimedOut);
    ASSERT_TRUE(phone->setInRange(true));
    ASSERT_TRUE(phone->waitConnected(true));
    const std::string after = send(service, 1, {9});
    ASSERT_TRUE(phone->waitForMessage(kService, 1, [&](const auto &m) { return m.id == after; }));
    for (auto &m : phone->received()) EXPECT_NE(m.id, late);  // the timed-out one never arrives
}

TEST_F(RelayE2ETest, BothSidesKilledAndRestartedLoseNothingAndRepeatNothing) {
    startPhone();
    auto inbox = std::make_shared<Inbox>();
    auto service = open(kService, inbox);

    // A burst, with the relay killed while some are still on the link.
    ASSERT_TRUE(phone->setLatency(20ms));
    std::set<std::string> toPhone;
    for (int i = 0; i < 30; ++i) toPhone.insert(send(service, 1, {static_cast<uint8_t>(i)}));
    relayd.signal(SIGKILL);
    relayd.wait(10s);
    // The phone, away meanwhile, has messages of its own waiting; then it is killed too.
    ASSERT_TRUE(phone->setLatency(0ms));
    ASSERT_TRUE(phone->setInRange(false));
    std::set<std::string> toWrist;
    for (int i = 0; i < 20; ++i) {
        auto id = phone->send(kService, 2, 0, {static_cast<uint8_t>(i)});
        ASSERT_TRUE(id);
        toWrist.insert(*id);
    }
    phone->kill();

    startRelay();
    ASSERT_TRUE(phone->restart());
    ASSERT_TRUE(phone->setInRange(true));
    ASSERT_TRUE(inbox->waitCount("data", toWrist.size()));
    ASSERT_TRUE(waitUntil([&] { return phone->received().size() >= toPhone.size(); }, 20s));

    std::multiset<std::string> got;
    for (auto &m : phone->received()) got.insert(m.id);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), toPhone);
    EXPECT_EQ(got.size(), toPhone.size());  // none twice
    std::multiset<std::string> delivered;
    for (auto &i : inbox->all("data")) delivered.insert(i.id);
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), toWrist);
    EXPECT_EQ(delivered.size(), toWrist.size());
    // Every send of the killed relay's reaches its outcome after the restart.
    for (auto &id : toPhone) EXPECT_TRUE(inbox->wait("outcome", id)) << id;
    for (auto &id : toWrist) EXPECT_TRUE(phone->waitForOutcome(id)) << id;
}

// The relay hands what comes on at once and tells the phone only once it is
// written; killed in between, it gets everything again from the phone, and
// its clients still see each message once, whether they had acknowledged it.
TEST_F(RelayE2ETest, ARelayKilledAfterHandingMessagesOnButBeforeWritingThemHandsEachOnOnce) {
    stopRelay();
    startRelay({{"CORVEL_RELAYD_COMMIT_DELAY_MS", "3600000"}});
    registry = pairing::TRPairedDeviceRegistry::create();
    startPhone();
    auto inbox = std::make_shared<Inbox>();
    Error error;
    auto service = RLYService::createWithServiceManuallyAckMessages(kService, true, &error);
    ASSERT_TRUE(service) << error.description();
    service->addDelegateQueue(inbox, dispatch::Queue::createSerial("e2e.delegate"));

    std::vector<std::string> sent;
    for (uint8_t i = 0; i < 6; ++i) {
        auto id = phone->send(kService, 2, 0, {i});
        ASSERT_TRUE(id);
        sent.push_back(*id);
    }
    ASSERT_TRUE(inbox->waitCount("data", sent.size()));
    auto items = inbox->all("data");
    for (size_t i = 0; i < 3; ++i) service->sendAckForMessageWithContext(items[i].context);
    // A marker behind the acknowledgements: once it is here, they were taken.
    auto marker = phone->send(kService, 2, 0, {0xff});
    ASSERT_TRUE(marker);
    ASSERT_TRUE(inbox->wait("data", *marker));
    for (const auto &o : phone->outcomes()) EXPECT_EQ(std::count(sent.begin(), sent.end(), o.id), 0) << o.id;

    relayd.signal(SIGKILL);
    relayd.wait(10s);
    startRelay();
    for (size_t i = 3; i < items.size(); ++i) service->sendAckForMessageWithContext(items[i].context);
    for (const auto &id : sent) {
        auto o = phone->waitForOutcome(id, false, 20s);
        ASSERT_TRUE(o) << id;
        EXPECT_EQ(o->code, 0);
    }
    service->sendAckForMessageWithContext(inbox->wait("data", *marker)->context);
    auto last = phone->send(kService, 2, 0, {0xfe}, {{"wantsClientAck", Value(true)}});
    ASSERT_TRUE(last);
    auto lastItem = inbox->wait("data", *last, 20s);
    ASSERT_TRUE(lastItem);
    service->sendAckForMessageWithContext(lastItem->context);
    // Its acknowledgement came behind the others.
    ASSERT_TRUE(phone->waitForOutcome(*last, /*delivered=*/true, 20s));
    for (const auto &id : sent) EXPECT_EQ(std::count_if(items.begin(), items.end(), [&](auto &i) { return i.id == id; }), 1);
    EXPECT_EQ(inbox->count("data"), sent.size() + 2);

    // Taken, every one: a new client of the service is handed none of them.
    auto fresh = std::make_shared<Inbox>();
    auto again = open(kService, fresh);
    auto after = phone->send(kService, 2, 0, {0xfd});
    ASSERT_TRUE(after);
    ASSERT_TRUE(fresh->wait("data", *after));
    EXPECT_EQ(fresh->count("data"), 1u);
}

// The relay tells a client the outcome of its send once the outcome is
// written: killed before that, it sends the message again, and the client
// still hears the outcome once.
TEST_F(RelayE2ETest, ARelayKilledBeforeWritingAnOutcomeTellsItOnce) {
    stopRelay();
    startRelay({{"CORVEL_RELAYD_COMMIT_DELAY_MS", "3600000"}});
    registry = pairing::TRPairedDeviceRegistry::create();
    startPhone();
    auto inbox = std::make_shared<Inbox>();
    auto service = open(kService, inbox);
    const std::string id = send(service, 1, {1});
    ASSERT_TRUE(phone->waitForMessage(kService, 1, [&](const auto &m) { return m.id == id; }));
    // The phone acknowledges what it has written; its send writes, and what
    // it sends after that travels behind the acknowledgement.
    ASSERT_TRUE(phone->send(kService, 2, 0, {0}));
    auto marker = phone->send(kService, 2, 0, {1});
    ASSERT_TRUE(marker);
    ASSERT_TRUE(inbox->wait("data", *marker));
    EXPECT_FALSE(inbox->wait("outcome", id, 0ms));

    relayd.signal(SIGKILL);
    relayd.wait(10s);
    startRelay();
    auto outcome = inbox->wait("outcome", id, 20s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->success);
    // An outcome told twice would come before that of a later send.
    const std::string later = send(service, 1, {2});
    ASSERT_TRUE(inbox->wait("outcome", later, 20s));
    size_t told = 0;
    for (const auto &o : inbox->all("outcome")) told += o.id == id;
    EXPECT_EQ(told, 1u);
}

// A send made once the relay is back, before the client has handled the
// interruption, reaches a relay on which the service is not open yet: it
// opens the service there and goes through, and is told once.
TEST_F(RelayE2ETest, ASendToARestartedRelayBeforeTheInterruptionIsHandledGoesThrough) {
    startPhone();
    auto inbox = std::make_shared<Inbox>();
    auto service = open(kService, inbox);
    ASSERT_TRUE(inbox->wait("outcome", send(service, 1, {1})));

    // The interruption waits, unhandled, until the send has returned.
    InterruptionHold hold(service);
    ASSERT_NO_FATAL_FAILURE(restartRelayUnder(hold));
    std::string id;
    Error error;
    const bool sent = service->sendProtobufToDestinationsPriorityOptionsIdentifierError(
        RLYProtobuf({2}, 1, false), {RLYDefaultPairedDevice}, RLYMessagePriorityHigh, {}, &id, &error);
    hold.release();
    ASSERT_TRUE(sent) << error.description();
    EXPECT_TRUE(phone->waitForMessage(kService, 1, [&](const auto &r) { return r.id == id; }, 20s));
    ASSERT_TRUE(inbox->wait("outcome", id, 20s));
    // Opened twice (by the send, then as the interruption was handled): an
    // outcome told again would come before that of a later send.
    ASSERT_TRUE(inbox->wait("outcome", send(service, 1, {3}), 20s));
    size_t told = 0;
    for (const auto &o : inbox->all("outcome")) told += o.id == id;
    EXPECT_EQ(told, 1u);
}

// The client's other requests made there go through the same way: each opens
// the service on the new relay and does what it asked, once.
TEST_F(RelayE2ETest, OtherRequestsToARestartedRelayBeforeTheInterruptionIsHandledGoThrough) {
    startPhone();
    struct Row {
        const char *name;
        // Before the relay goes.
        std::function<void(const std::shared_ptr<RLYService> &)> before;
        // On the restarted relay, the interruption not yet handled.
        std::function<std::optional<Error>(const std::shared_ptr<RLYService> &)> ask;
        // Once the service has handled it.
        std::function<void(const std::shared_ptr<RLYService> &, Inbox &)> after;
    };
    std::string pending;
    std::shared_ptr<RLYDeviceConnection> stream;
    const std::string streamName = "7B4E1C2A-0000-4000-8000-0000000000E2";
    const Row rows[] = {
        {"cancel",
         [&](const std::shared_ptr<RLYService> &service) {
             ASSERT_TRUE(phone->setInRange(false));
             ASSERT_TRUE(phone->waitConnected(false));
             pending = send(service, 1, {5});
         },
         [&](const std::shared_ptr<RLYService> &service) -> std::optional<Error> {
             Error error;
             if (service->cancelIdentifierError(pending, &error)) return std::nullopt;
             return error;
         },
         [&](const std::shared_ptr<RLYService> &service, Inbox &inbox) {
             auto outcome = inbox.wait("outcome", pending, 20s);
             ASSERT_TRUE(outcome);
             EXPECT_EQ(outcome->code, kRLYErrorCancelled);
             ASSERT_TRUE(phone->setInRange(true));
             const std::string id = send(service, 1, {6});
             ASSERT_TRUE(phone->waitForMessage(kService, 1, [&](const auto &m) { return m.id == id; }, 20s));
             ASSERT_TRUE(inbox.wait("outcome", id, 20s));
             for (const auto &m : phone->received()) EXPECT_NE(m.id, pending);
             size_t told = 0;
             for (const auto &o : inbox.all("outcome")) told += o.id == pending;
             EXPECT_EQ(told, 1u);
         }},
        {"open a device stream",
         [&](const std::shared_ptr<RLYService> &) {},
         [&](const std::shared_ptr<RLYService> &service) -> std::optional<Error> {
             // The phone's link is back on the new relay.
             auto probe = open(kSyncService, nullptr);
             if (!probe) return Error::make("test", 1, "no probe");
             if (!waitUntil([&] {
                     auto devices = probe->devices();
                     return !devices.empty() && devices.front()->isConnected();
                 }, 20s))
                 return Error::make("test", 1, "the phone did not come back");
             std::promise<std::optional<Error>> done;
             service->openDeviceConnectionToDeviceOptionsQueueCompletion(
                 RLYDefaultPairedDevice, {{RLYDeviceConnectionOptionStreamNameKey, Value(streamName)}},
                 dispatch::Queue::createSerial("e2e.stream"),
                 [&](const std::shared_ptr<RLYDeviceConnection> &c, const std::optional<Error> &e) {
                     stream = c;
                     done.set_value(e);
                 });
             return done.get_future().get();
         },
         [&](const std::shared_ptr<RLYService> &, Inbox &) {
             auto end = phone->takeStream(streamName, 20s);
             ASSERT_TRUE(end);
             ASSERT_EQ(::write(stream->socket(), "ping", 4), 4);
             char buf[8] = {};
             ASSERT_EQ(::read(end->socket.get(), buf, sizeof buf), 4);
             EXPECT_EQ(std::string(buf, 4), "ping");
         }},
    };
    // A row that fails leaves the next its relay and phone.
    auto run = [&](const Row &row) {
        auto inbox = std::make_shared<Inbox>();
        auto service = open(kService, inbox);
        ASSERT_TRUE(service);
        ASSERT_NO_FATAL_FAILURE(row.before(service));
        std::optional<Error> error;
        {
            InterruptionHold hold(service);
            ASSERT_NO_FATAL_FAILURE(restartRelayUnder(hold));
            error = row.ask(service);
        }
        ASSERT_FALSE(error) << error->description();
        ASSERT_NO_FATAL_FAILURE(row.after(service, *inbox));
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        run(row);
    }
}

// The phone answers a request before it has written it; killed in between,
// it gets the request again and answers under the same identifier, so the
// wrist's client hears one answer.
TEST_F(RelayE2ETest, APhoneKilledAfterAnsweringButBeforeWritingAnswersOnce) {
    startPhone("phone", std::chrono::hours(1));
    ASSERT_TRUE(phone->autoReply(kService, 1, 2));
    auto inbox = std::make_shared<Inbox>();
    auto service = open(kService, inbox);
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, int> answers;  // by the request they answer
    service->setProtobufActionForIncomingResponsesOfType(
        [&](const std::shared_ptr<RLYProtobuf> &pb) {
            std::lock_guard lock(m);
            ++answers[pb->context()->incomingResponseIdentifier()];
            cv.notify_all();
        },
        2);
    auto answered = [&](const std::string &id) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 20s, [&] { return answers[id] > 0; });
    };
    const std::string request = send(service, 1, {4, 2}, {{RLYSendMessageOptionExpectsPeerResponseKey, Value(true)}});
    ASSERT_TRUE(answered(request));
    // Not written, so not acknowledged: the request has no outcome yet.
    EXPECT_FALSE(inbox->wait("outcome", request, 0ms));

    phone->kill();
    phone->options().commitDelay.reset();
    phone->options().outOfRange = true;  // answering again before it comes back
    ASSERT_TRUE(phone->restart());
    ASSERT_TRUE(phone->autoReply(kService, 1, 2));
    ASSERT_TRUE(phone->setInRange(true));
    auto outcome = inbox->wait("outcome", request, 20s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->success);
    // An answer sent again would come before the answer to this one.
    const std::string next = send(service, 1, {7}, {{RLYSendMessageOptionExpectsPeerResponseKey, Value(true)}});
    ASSERT_TRUE(answered(next));
    std::lock_guard lock(m);
    EXPECT_EQ(answers[request], 1);
    EXPECT_EQ(answers[next], 1);
    size_t copies = 0;
    for (auto &r : phone->received()) copies += r.id == request;
    EXPECT_EQ(copies, 1u);
}

TEST_F(RelayE2ETest, AFreshPhonePairsByItselfAndAPersonCanDriveIt) {
    PhoneSimulator::Options options;
    options.program = PHONE_SIM_PATH;
    options.pairAutomatically = true;
    phone = PhoneSimulator::start(root, options);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(waitUntil([&] { return registry->isPaired(); }));
    EXPECT_EQ(registry->getActivePairedDevice()->identifier(), phone->device());
    // The command line a person uses: one request, the reply printed.
    const std::string out = root.path() + "/ctl.txt";
    auto ctl = ChildProcess::start("/bin/sh", {"-c", std::string(PHONE_SIM_PATH) + " ctl --control com.ovrin.corvel-phone-sim.test.phone status > " + out});
    auto status = ctl.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(corvel::testing::readFile(out).find(phone->device()), std::string::npos);

    // A value the tool cannot read is bad use, never a crash.
    for (const char *value : {"data=hex:zz", "data=hex:0g", "dict=<dict><key>ms</key>"}) {
        auto bad = ChildProcess::start(PHONE_SIM_PATH, {"ctl", "--control", "com.ovrin.corvel-phone-sim.test.phone",
                                                        "send", value});
        auto badStatus = bad.wait(20s);
        ASSERT_TRUE(badStatus);
        EXPECT_TRUE(WIFEXITED(*badStatus) && WEXITSTATUS(*badStatus) == 2) << value;
    }

    // A dictionary is typed as an XML property list, and reaches the wrist as one.
    auto inbox = std::make_shared<Inbox>();
    auto service = open(kService, inbox);
    ASSERT_TRUE(service);
    const std::string sent = root.path() + "/sent.txt";
    auto typed = ChildProcess::startWithOutputIn(
        sent, PHONE_SIM_PATH,
        {"ctl", "--control", "com.ovrin.corvel-phone-sim.test.phone", "send", std::string("service=") + kService,
         "kind=1", "dict=<dict><key>ms</key><string>link</string><key>n</key><integer>3</integer></dict>"});
    auto sendStatus = typed.wait(20s);
    ASSERT_TRUE(sendStatus);
    ASSERT_TRUE(WIFEXITED(*sendStatus) && WEXITSTATUS(*sendStatus) == 0) << corvel::testing::readFile(sent);
    ASSERT_TRUE(inbox->waitCount("message", 1));
    EXPECT_EQ(inbox->all("message")[0].message.description(),
              Value(Value::Dictionary{{"ms", Value("link")}, {"n", Value(int64_t{3})}}).description());
}

// A person pairs the phone by PIN with the tool: the PIN the wrist shows,
// typed as its digits (read as a number, or kept as text after a leading
// zero), pairs; a wrong one is refused and leaves the right one good.
TEST_F(RelayE2ETest, APersonPairsByPinWithTheCtlTool) {
    PhoneSimulator::Options options;
    options.program = PHONE_SIM_PATH;
    phone = PhoneSimulator::start(root, options);
    ASSERT_TRUE(phone);
    // The PIN the wrist shows, as its registry tells it; held apart from
    // this case's frame, which a failed assertion leaves early.
    struct Shown {
        std::mutex m;
        std::condition_variable cv;
        std::string pin;
    };
    auto shown = std::make_shared<Shown>();
    int owner = 0;
    notify::Center::defaultCenter().addObserver(
        pairing::TRPairedDeviceRegistryDeviceNeedsPasscodeNotification, nullptr, dispatch::Queue::createSerial("pins"),
        [shown](const notify::Notification &n) {
            const Value *pin = n.userInfo.get(pairing::TRPairedDeviceRegistryPasscodeKey);
            std::lock_guard lock(shown->m);
            shown->pin = pin ? pin->stringValue() : "";
            shown->cv.notify_all();
        },
        &owner);
    struct Unobserve {
        int *owner;
        ~Unobserve() { notify::Center::defaultCenter().removeObservers(owner); }
    } unobserve{&owner};
    std::promise<std::optional<Error>> begun;
    registry->beginPasscodePairingWithNameCompletion("12345PIN", [&](const std::optional<Error> &e) { begun.set_value(e); });
    ASSERT_FALSE(begun.get_future().get());
    auto ctl = [&](std::vector<std::string> args) {
        const std::string out = root.path() + "/ctl.txt";
        args.insert(args.begin(), {"ctl", "--control", "com.ovrin.corvel-phone-sim.test.phone"});
        auto tool = ChildProcess::startWithOutputIn(out, PHONE_SIM_PATH, args);
        auto status = tool.wait(30s);
        EXPECT_TRUE(status);
        return std::make_pair(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, corvel::testing::readFile(out));
    };
    auto [begunStatus, begunText] = ctl({"beginPin"});
    ASSERT_EQ(begunStatus, 0) << begunText;
    std::string pin;
    {
        std::unique_lock lock(shown->m);
        ASSERT_TRUE(shown->cv.wait_for(lock, 20s, [&] { return shown->pin.size() == 6; }));
        pin = shown->pin;
    }
    const std::string wrong = pin == "123456" ? "654321" : "123456";
    auto [wrongStatus, wrongText] = ctl({"enterPin", "pin=" + wrong});
    EXPECT_EQ(wrongStatus, 1) << wrongText;
    EXPECT_FALSE(registry->isPaired());
    auto [rightStatus, rightText] = ctl({"enterPin", "pin=" + pin});
    EXPECT_EQ(rightStatus, 0) << pin << ": " << rightText;
    EXPECT_TRUE(waitUntil([&] { return registry->isPaired(); })) << pin;
}

// A phone that pairs with the code the wrist shows begins no advertising of
// its own: it takes the key of the wrist's, begun before or after it starts.
TEST_F(RelayE2ETest, APhoneTakesTheCodeTheWristShowsAndAdvertisesNothingItself) {
    // The process's shared registry, made by the sync cases, tells each
    // change again: made here, every order of the cases sees the same.
    auto shared = pairing::TRPairedDeviceRegistry::sharedInstance();
    for (const bool advertisingFirst : {true, false}) {
        SCOPED_TRACE(advertisingFirst ? "advertising before the phone starts" : "advertising after");
        // Every out-of-band key the wrist has shown, in the order first told
        // (empty: none). Both registries tell each change, unordered between
        // them: one's key and its end can both come before the other's key,
        // so a value told again is counted once wherever it comes.
        std::mutex m;
        std::condition_variable cv;
        std::vector<Bytes> keys;
        int owner = 0;
        notify::Center::defaultCenter().addObserver(
            pairing::TRPairedDeviceRegistryOOBKeyDidChangeNotification, nullptr, dispatch::Queue::createSerial("keys"),
            [&](const notify::Notification &n) {
                const Value *key = n.userInfo.get(pairing::TRPairedDeviceRegistryOOBKeyKey);
                Bytes shown = key && key->isData() ? *key->asData() : Bytes();
                std::lock_guard lock(m);
                if (std::find(keys.begin(), keys.end(), shown) == keys.end()) keys.push_back(std::move(shown));
                cv.notify_all();
            },
            &owner);
        auto advertise = [&] {
            std::promise<std::optional<Error>> begun;
            registry->beginOutOfBandPairingWithNameCompletion("12345XYZ",
                                                              [&](const std::optional<Error> &e) { begun.set_value(e); });
            ASSERT_FALSE(begun.get_future().get());
        };
        if (advertisingFirst) advertise();
        PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        options.name = advertisingFirst ? "first" : "second";
        options.pairWithShownCode = true;
        phone = PhoneSimulator::start(root, options);
        ASSERT_TRUE(phone);
        if (!advertisingFirst) {
            EXPECT_FALSE(registry->isPaired()) << "the phone paired without the wrist's code";
            advertise();
        }
        ASSERT_TRUE(waitUntil([&] { return registry->isPaired(); }));
        EXPECT_EQ(registry->getActivePairedDevice()->identifier(), phone->device());
        {
            // The pairing ends the advertising: its key goes.
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !keys.empty() && keys.back().empty(); }));
            EXPECT_EQ(keys.size(), 2u) << "the phone advertised by itself";
            EXPECT_FALSE(keys.front().empty());
        }
        notify::Center::defaultCenter().removeObservers(&owner);
        std::promise<std::optional<Error>> unpaired;
        registry->unpairWithDeviceShouldObliterateOperationHasBegun(
            registry->getActivePairedDevice(), false, [&](const std::optional<Error> &e) { unpaired.set_value(e); });
        ASSERT_FALSE(unpaired.get_future().get());
        ASSERT_TRUE(waitUntil([&] { return !registry->isPaired(); }));
        phone.reset();
    }
}

TEST_F(RelayE2ETest, AClientWithoutTheServiceInItsEntitlementIsRefused) {
    Error error;
    EXPECT_FALSE(RLYService::createWithService("com.ovrin.private.test.not-mine", &error));
    EXPECT_EQ(error.code(), kRLYErrorNotEntitled);
    // A daemon entitled only to another service.
    auto daemon = ChildProcess::start(E2E_DAEMON_PATH, {kService, root.path() + "/out"});
    auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
}

// A process without the phone's entitlement that keeps dialling the link
// is turned away each time, but fills the relay's log with no more than a
// few lines.
TEST_F(RelayE2ETest, ALinkPeerRefusedAgainAndAgainIsLoggedAFewTimes) {
    stopRelay();
    const std::string out = root.path() + "/relayd.txt";
    const std::string link = ipc::serviceSocketPath("com.ovrin.corvel-relayd.link");
    std::error_code ec;
    std::filesystem::remove(link, ec);
    relayd = ChildProcess::startWithOutputIn(out, RELAYD_PATH);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(link); }));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(link.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, link.c_str(), link.size() + 1);
    constexpr int kTries = 30;
    for (int i = 0; i < kTries; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << i;
        // The relay closes a refused link once it has logged the refusal.
        char byte;
        EXPECT_EQ(::read(fd, &byte, 1), 0) << i;
        ::close(fd);
    }
    const size_t lines = corvel::testing::occurrences(corvel::testing::readFile(out), "Refusing a phone link");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 5u) << corvel::testing::readFile(out);
}

TEST_F(RelayE2ETest, AMessageForAServiceWithoutItsDaemonLaunchesIt) {
    const std::string out = root.path() + "/launched.txt";
    Value description = Value::dictionary();
    description.set("Label", "com.ovrin.test.launched");
    description.set("Program", E2E_DAEMON_PATH);
    description.set("ProgramArguments", Value(Value::Array{Value(E2E_DAEMON_PATH), Value(kLaunched), Value(out)}));
    description.set("LaunchEvents", Value(Value::Array{Value(RLYLaunchEventNameForService(kLaunched))}));
    description.set("IdleTimeOut", Value(30));
    const std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(plist::writeFileAtomically(folder + "/launched.plist", description, plist::Format::Xml));
    // The launcher registers its events at start; a post only counts once it
    // has, so the message is sent once its log says so.
    const std::string launchdLog = root.path() + "/launchd.log";
    ChildProcess launchd = ChildProcess::start("/bin/sh", {"-c", std::string("exec \"") + LAUNCHD_PATH + "\" 2>\"" + launchdLog + "\""});
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::readFile(launchdLog).find("watching the launch event") != std::string::npos; }, 20s));

    startPhone();
    std::string first;
    ASSERT_TRUE(waitUntil([&] {
        if (first.empty()) {
            auto id = phone->send(kLaunched, 0, 7, {0xca, 0xfe}, {{"wantsClientAck", Value(true)}});
            if (id) first = *id;
        }
        return corvel::testing::readFile(out).find("7 cafe") != std::string::npos;
    }, 20s));
    // The daemon acknowledged it: the phone hears of its delivery.
    EXPECT_TRUE(phone->waitForOutcome(first, /*delivered=*/true));
    // Running now, it answers requests.
    auto asked = phone->send(kLaunched, 0, 1, {5}, {{"expectsResponse", Value(true)}});
    ASSERT_TRUE(asked);
    EXPECT_TRUE(phone->waitForMessage(kLaunched, 2, [&](const auto &m) { return m.peerResponse == *asked; }));

    launchd.signal(SIGTERM);
    launchd.wait(10s);
}

TEST_F(RelayE2ETest, ASyncSessionRunsEachWayAndAResetReplacesTheStore) {
    using namespace platform::companionsync;
    startPhone();
    ASSERT_TRUE(phone->syncPeer(kSyncService, /*master=*/true));

    struct Store : SYServiceDelegate, SYSessionDelegate, std::enable_shared_from_this<Store> {
        struct Bytes2 : SYChange {
            Bytes data;
            SYChangeType type;
            Bytes2(Bytes d, SYChangeType t) : data(std::move(d)), type(t) {}
            std::string objectIdentifier() const override { return std::string(data.begin(), data.end()); }
            SYChangeType changeType() const override { return type; }
        };
        struct Ser : SYSerializer {
            std::optional<Bytes> dataFromChange(const std::shared_ptr<SYChange> &c) override {
                return std::dynamic_pointer_cast<Bytes2>(c)->data;
            }
            std::shared_ptr<SYChange> changeFromDataOfType(const Bytes &d, SYChangeType t) override {
                return std::make_shared<Bytes2>(d, t);
            }
        };
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> kept;
        std::vector<std::string> outgoing;
        int ended = 0, resets = 0;
        bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &s,
                                      Error *) override {
            s->setDelegate(shared_from_this());
            s->setSerializer(std::make_shared<Ser>());
            return true;
        }
        int64_t syncSessionEnqueueChangesError(const std::shared_ptr<SYSession> &, const SYEnqueue &enqueue,
                                               Error *) override {
            for (auto &o : outgoing) enqueue(std::make_shared<Bytes2>(Bytes(o.begin(), o.end()), SYChangeTypeAdd));
            return SYChangeEnqueueDone;
        }
        void syncSessionApplyChangesCompletion(const std::shared_ptr<SYSession> &,
                                               const std::vector<std::shared_ptr<SYChange>> &changes,
                                               SYApplyCompletion done) override {
            std::lock_guard lock(m);
            for (auto &c : changes) kept.push_back(c->objectIdentifier());
            done(true, std::nullopt);
        }
        bool syncSessionResetDataStoreWithError(const std::shared_ptr<SYSession> &, Error *) override {
            std::lock_guard lock(m);
            kept.clear();
            ++resets;
            return true;
        }
        void serviceSessionEndedError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &,
                                      const std::optional<Error> &e) override {
            std::lock_guard lock(m);
            EXPECT_FALSE(e) << e->description();
            ++ended;
            cv.notify_all();
        }
        bool waitEnded(int n) {
            std::unique_lock lock(m);
            return cv.wait_for(lock, 20s, [&] { return ended >= n; });
        }
    };
    auto store = std::make_shared<Store>();
    Error error;
    auto transport = SYRelayTransportCreateWithRegistry(kSyncService, registry, &error);
    ASSERT_TRUE(transport) << error.description();
    auto wrist = SYService::createWithTransport(transport, kSyncService, 20, /*master=*/false);
    wrist->setDelegateQueue(store, dispatch::Queue::createSerial("e2e.sync"));
    ASSERT_TRUE(wrist->resume(&error)) << error.description();

    // Phone to wrist.
    ASSERT_TRUE(phone->syncSend(kSyncService, {{SYChangeTypeAdd, Bytes{'a'}}, {SYChangeTypeAdd, Bytes{'b'}}}, false));
    ASSERT_TRUE(store->waitEnded(1));
    {
        std::lock_guard lock(store->m);
        EXPECT_EQ(store->kept, (std::vector<std::string>{"a", "b"}));
    }
    // Wrist to phone.
    store->outgoing = {"w1", "w2"};
    wrist->setHasChangesAvailable();
    ASSERT_TRUE(store->waitEnded(2));
    EXPECT_EQ(phone->syncStored(kSyncService), (std::vector<Bytes>{Bytes{'w', '1'}, Bytes{'w', '2'}}));
    // A reset from the phone, the master, replaces what the wrist kept.
    ASSERT_TRUE(phone->syncSend(kSyncService, {{SYChangeTypeAdd, Bytes{'z'}}}, true));
    ASSERT_TRUE(store->waitEnded(3));
    std::lock_guard lock(store->m);
    EXPECT_EQ(store->resets, 1);
    EXPECT_EQ(store->kept, (std::vector<std::string>{"z"}));
}

// A hundred sends at once share commits; the relay is killed while those
// commits run and started again. Every send its client heard "accepted" for
// reaches the phone exactly once; a send it heard nothing of reaches it at
// most once (its commit may have ended before the kill), and only what the
// phone has is ever told as sent, once.
TEST_F(RelayE2ETest, ARelayKilledAmidAGroupCommitLosesNoAcceptedSendAndTellsNoneTwice) {
    startPhone();
    const auto ids = identifiers("GROUP", 100);
    {
        PipelinedClient client(kService);
        ASSERT_TRUE(client.opened());
        std::thread killer([&] {
            // Once some commits have ended, the rest of the hundred are in or behind one.
            waitUntil([&] { return client.acceptedCount() >= 10; }, 20s);
            relayd.signal(SIGKILL);
        });
        client.sendAll(ids, Bytes(8, 0x5a), ids.size());
        killer.join();
        relayd.wait(10s);
        auto replies = client.replies();
        std::set<std::string> accepted;
        for (auto &[id, r] : replies)
            if (r.accepted) accepted.insert(id);
        EXPECT_GE(accepted.size(), 10u);
        for (auto &[id, r] : replies) EXPECT_TRUE(r.accepted || !r.answered) << id << " refused";

        startRelay();
        auto inbox = std::make_shared<Inbox>();
        auto service = open(kService, inbox);
        // Every accepted send reaches its outcome: the phone has it.
        for (const auto &id : accepted) {
            auto o = inbox->wait("outcome", id, 20s);
            ASSERT_TRUE(o) << id;
            EXPECT_TRUE(o->success) << id;
        }
        // Told as sent only what the phone has, each once. A send the phone
        // has without its client having heard of it went on the link before
        // its commit, which the kill cut off: it is not in the store, and its
        // sender sends it again (the phone drops the copy).
        std::map<std::string, int> told;
        for (auto &o : inbox->all("outcome")) ++told[o.id];
        std::map<std::string, int> atPhone;
        for (auto &m : phone->received())
            if (m.service == kService) ++atPhone[m.id];
        for (const auto &id : accepted) EXPECT_EQ(atPhone[id], 1) << id;
        for (auto &[id, n] : atPhone) {
            EXPECT_EQ(n, 1) << id << " reached the phone twice";
            EXPECT_TRUE(replies.count(id)) << id;
        }
        for (auto &[id, n] : told) EXPECT_TRUE(atPhone.count(id)) << id << " told as sent, but the phone never had it";
        for (auto &[id, n] : told) EXPECT_EQ(n, 1) << id;
    }
}

// Eight clients send at once while the phone sleeps and wakes three times:
// nothing lost, nothing doubled, the relay's memory bounded, and no client
// left behind the others.
TEST_F(RelayE2ETest, EightClientsAtOnceWhileThePhoneSleepsAndWakesLoseAndRepeatNothing) {
#if defined(CORVEL_SANITIZED)
    constexpr size_t kSends = 500;  // CI runs this build with everything else at once
    // Freed memory waits in the sanitizer's quarantine (up to 256 MiB) and
    // every allocation carries its shadow.
    constexpr long kPeakBoundKiB = 1024 * 1024;
    // With every core busy a sender thread can wait seconds for a core.
    constexpr auto kStarvedAfter = 20s;
#else
    constexpr size_t kSends = 5000;
    constexpr long kPeakBoundKiB = 256 * 1024;
    constexpr auto kStarvedAfter = 2s;
#endif
    constexpr size_t kClients = 8;
    startPhone();
    std::vector<std::unique_ptr<PipelinedClient>> clients;
    for (size_t c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<PipelinedClient>(kService));
        ASSERT_TRUE(clients.back()->opened());
    }
    std::atomic<size_t> progress{0};
    std::vector<std::thread> senders;
    const auto start = std::chrono::steady_clock::now();
    for (size_t c = 0; c < kClients; ++c)
        senders.emplace_back([&, c] {
            clients[c]->sendAll(identifiers("LOAD" + std::to_string(c), kSends), Bytes(8, static_cast<uint8_t>(c)),
                                64, [&](size_t) { progress.fetch_add(1); });
        });
    // Three naps, spread over the run.
    for (int nap = 1; nap <= 3; ++nap) {
        waitUntil([&] { return progress.load() >= kClients * kSends * static_cast<size_t>(nap) / 4; }, 60s);
        EXPECT_TRUE(phone->setAsleep(true));
        EXPECT_TRUE(phone->setAsleep(false));
    }
    for (auto &t : senders) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<std::chrono::steady_clock::time_point> lastAccepted;
    std::set<std::string> all;
    for (auto &client : clients) {
        auto replies = client->replies();
        ASSERT_EQ(replies.size(), kSends);
        auto last = std::chrono::steady_clock::time_point::min();
        for (auto &[id, r] : replies) {
            EXPECT_TRUE(r.accepted) << id;
            last = std::max(last, r.at);
            all.insert(id);
        }
        lastAccepted.push_back(last);
    }
    const auto [first, latest] = std::minmax_element(lastAccepted.begin(), lastAccepted.end());
    EXPECT_LE(*latest - *first, kStarvedAfter) << "a client was starved";

    // Every send's outcome, once, and a success: the phone has them all.
    ASSERT_TRUE(waitUntil(
        [&] {
            size_t n = 0;
            for (auto &client : clients) n += client->outcomeCount();
            return n >= all.size();
        },
        60s));
    const double delivered = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto &client : clients)
        for (auto &[id, codes] : client->outcomes()) EXPECT_EQ(codes, std::vector<int64_t>{0}) << id;

    // The phone's record, a page at a time.
    std::map<std::string, int> atPhone;
    ASSERT_TRUE(waitUntil(
        [&] {
            atPhone.clear();
            for (int64_t after = 0;;) {
                Value reply = phone->request(Value(Value::Dictionary{
                    {"op", Value("received")}, {"after", Value(after)}, {"limit", Value(int64_t{2000})}}));
                const auto *list = reply.get("messages") ? reply.get("messages")->asArray() : nullptr;
                if (!list || list->empty()) break;
                for (const auto &v : *list) {
                    const auto m = corvel::testing::SimMessage::fromValue(v);
                    after = std::max(after, m.seq);
                    if (m.service == kService) ++atPhone[m.id];
                }
            }
            return atPhone.size() >= all.size();
        },
        60s))
        << atPhone.size() << " of " << all.size() << " at the phone";
    EXPECT_EQ(atPhone.size(), all.size());
    for (auto &[id, n] : atPhone) {
        EXPECT_EQ(n, 1) << id << " reached the phone twice";
        EXPECT_TRUE(all.count(id)) << id;
    }
    const long peak = peakMemoryKiB(relayd.pid());
    std::printf("%zu sends from %zu clients accepted in %.2f s, at the phone in %.2f s; the relay's peak memory %ld KiB\n",
                all.size(), kClients, seconds, delivered, peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakBoundKiB) << "the relay's memory grew with the load";
}

// Two clients of one service sending at once each hear the outcomes of
// their own sends, once each, and none of the other's.
TEST_F(RelayE2ETest, EachClientOfAServiceHearsTheOutcomesOfItsOwnSends) {
    constexpr size_t kSends = 50;
    startPhone();
    PipelinedClient first(kService), second(kService);
    ASSERT_TRUE(first.opened());
    ASSERT_TRUE(second.opened());
    std::thread other([&] { second.sendAll(identifiers("SECOND", kSends), Bytes{2}, 8); });
    first.sendAll(identifiers("FIRST", kSends), Bytes{1}, 8);
    other.join();
    ASSERT_TRUE(waitUntil([&] { return first.outcomeCount() >= kSends && second.outcomeCount() >= kSends; }, 30s));
    for (auto [client, prefix] : {std::pair{&first, "FIRST-"}, std::pair{&second, "SECOND-"}}) {
        auto outcomes = client->outcomes();
        EXPECT_EQ(outcomes.size(), kSends) << prefix;
        for (const auto &[id, codes] : outcomes) {
            EXPECT_EQ(id.rfind(prefix, 0), 0u) << id << " told to the other client";
            EXPECT_EQ(codes, std::vector<int64_t>{0}) << id;
        }
    }
}
