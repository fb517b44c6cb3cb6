// The setup link as it runs: corvel-relayd and corvel-phone-sim (as the
// phone's setup app) are processes; the test holds the wrist's link object.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/setuplink/setup_link_constants.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/relay_constants.h"
#include "platform/setuplink/setup_link_protocol.h"
#include "platform/setuplink/trestlo_quib_controller.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::relay;
using namespace platform::setuplink;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::PhoneSimulator;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

namespace {

// Resolves symlinks, so that /proc/self/exe becomes the real path of the test binary, the form
// used as a key in the entitlement policy. It throws if the path does not exist.
std::string canonical(const char *path) { return std::filesystem::canonical(path).string(); }

// Flattens each delegate call to one line of text, so a test can compare a whole history with a
// plain vector. The mutex lets the link deliver calls on one thread while the test waits on
// another.
class Recorder : public KWTrestloConnectionDelegate {
  public:
    // The fire time is dropped: a push of type 4 at 12.5 is recorded as "push 4".
    void pushControllerTypeWithIntendedFireTime(int64_t type, double) override { add("push " + std::to_string(type)); }
    // Only the first language is kept: the list fr-CA, en with locale fr_CA gives "select fr-CA
    // fr_CA".
    void selectLanguageFromOvrinLanguagesAndLocale(const std::vector<std::string> &l, const std::string &loc) override {
        add("select " + l.front() + " " + loc);
    }
    void connectionDidBecomeActive() override { add("active"); }
    void transportBecameReachable() override { add("reachable"); }

    // Searches the whole history, so a call that came before the wait began counts too. Returns
    // false if 15 seconds pass without it.
    bool waitFor(const std::string &call) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 15s, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
    }
    // Returns a copy made under the lock, so the caller can compare it while further calls arrive.
    std::vector<std::string> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }

  private:
    void add(std::string c) {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(c));
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

// Nests the payload under the "dict" key, the envelope each message sent from a simulated phone in
// these tests uses.
Value::Dictionary dict(Value::Dictionary d) { return {{"dict", Value(std::move(d))}}; }

// Brings up one relay daemon, one paired phone and the wrist's link for each test. The order in
// SetUp matters, because each step uses what the earlier ones started.
class SetupLinkE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        // The test process is itself a client of the relay and of the pairing registry, so it
        // needs its own entry beside the simulator's. The entry is a reference into the policy and
        // must be filled in before the policy is written out.
        auto &self = policy[canonical("/proc/self/exe")];
        self[kRLYClientEntitlement] = Value(true);
        self[kRLYServicesEntitlement] = Value(Value::Array{Value(kSetupLinkService)});
        self[kTRPairingEntitlement] = Value(true);
        self[kTRRegistryEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        relayd = ChildProcess::start(RELAYD_PATH);
        // Both sockets must accept connections before the registry, the phone and the link are
        // created.
        for (const std::string &service : {std::string(kRelayServiceName), std::string("com.ovrin.corvel-relayd.link")})
            ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(service)); }));
        // Must exist before startPhone, which polls it to learn that the pairing has arrived.
        registry = pairing::TRPairedDeviceRegistry::create();
        phone = startPhone("phone");
        ASSERT_TRUE(phone);
        // These are the values the phone later answers with when a test calls ask.
        ASSERT_TRUE(phone->setupApp("fr-CA", "CA"));
        Error error;
        link = KWTrestloQuibController::create(&error);
        ASSERT_TRUE(link) << error.description();
        recorder = std::make_shared<Recorder>();
        link->setDelegate(recorder);
    }

    // Also runs when SetUp stopped at a failed assertion, hence the check that the daemon is
    // running; resetting an empty pointer does nothing. The clients go first, so the daemon is
    // asked to stop once they have let go.
    void TearDown() override {
        link.reset();
        phone.reset();
        other.reset();
        registry.reset();
        if (relayd.running()) {
            relayd.signal(SIGTERM);
            EXPECT_TRUE(relayd.wait(10s));
        }
    }

    // Returns null if the start, the pairing or the registration fails, and leaves the assertion
    // to the caller.
    std::unique_ptr<PhoneSimulator> startPhone(const std::string &name) {
        PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        options.name = name;
        auto p = PhoneSimulator::start(root, options);
        if (!p || !p->pairByAdvertising()) return nullptr;
        const std::string device = p->device();
        // The phone finishing its pairing does not mean this process's registry has the device
        // yet, so wait until it can be looked up.
        if (!waitUntil([&] { return registry->deviceForBTDeviceID(device) != nullptr; })) return nullptr;
        return p;
    }

    // Turns the callback into a blocking call. An empty optional means the link completed without
    // a value; "(no answer)" means the completion did not run within 15 seconds, so a timeout
    // cannot pass for a refusal.
    std::optional<std::string> ask(bool language) {
        std::promise<std::optional<std::string>> answer;
        auto done = [&](const std::optional<std::string> &a) { answer.set_value(a); };
        if (language)
            link->updateLanguageIdentifierWithCompletion(done);
        else
            link->updateRegionIdentifierWithCompletion(done);
        // Taking the future after the request is fine even if the completion has already run, as
        // the promise keeps the value.
        auto f = answer.get_future();
        if (f.wait_for(15s) != std::future_status::ready) return "(no answer)";
        return f.get();
    }

    // Declared first and so destroyed last, after the members that work inside it.
    TempRoot root;
    ChildProcess relayd;
    std::shared_ptr<pairing::TRPairedDeviceRegistry> registry;
    std::unique_ptr<PhoneSimulator> phone, other;
    std::shared_ptr<KWTrestloQuibController> link;
    std::shared_ptr<Recorder> recorder;
};

}  // namespace

TEST_F(SetupLinkE2ETest, TheWristAsksThePhoneAndTellsItWhatHappened) {
    EXPECT_EQ(ask(true), "fr-CA");
    EXPECT_EQ(ask(false), "CA");

    link->beginSetupTransaction();
    link->setShouldSuppressTransportReachabilityTimeout(true);
    link->tellCompanionThatLanguageAndLanguageCompletedWithStatus(2);
    // The first argument travels as kKeySuccess and the second as kKeyIsLong, as the comparison of
    // the whole dictionary below shows.
    link->tellCompanionThatQuibFinishedSettingPasscodeIsLong(true, false);
    // Builds a predicate that picks a message by its operation; a message with no operation is
    // passed over.
    auto op = [](const char *name) {
        return [name](const corvel::testing::SimMessage &m) {
            return m.dict.get(kSetupLinkOp) && m.dict.get(kSetupLinkOp)->stringValue() == name;
        };
    };
    auto begin = phone->waitForMessage(kSetupLinkService, std::nullopt, op(kOpBeginTransaction));
    ASSERT_TRUE(begin);
    auto suppress = phone->waitForMessage(kSetupLinkService, std::nullopt, op(kOpSuppressReachabilityTimeout));
    ASSERT_TRUE(suppress);
    EXPECT_TRUE(suppress->dict.get(kKeySuppress)->boolValue());
    auto language = phone->waitForMessage(kSetupLinkService, std::nullopt, op(kOpLanguageCompleted));
    ASSERT_TRUE(language);
    EXPECT_EQ(language->dict.get(kKeyStatus)->intValue(), 2);
    auto passcode = phone->waitForMessage(kSetupLinkService, std::nullopt, op(kOpPasscodeSet));
    ASSERT_TRUE(passcode);
    // Comparing the whole dictionary also catches an extra key, which checks on single keys would
    // miss.
    EXPECT_EQ(passcode->dict, Value(Value::Dictionary{{kSetupLinkOp, Value(kOpPasscodeSet)},
                                                      {kKeySuccess, Value(true)},
                                                      {kKeyIsLong, Value(false)}}));

    // And the phone's setup app drives the wrist.
    ASSERT_TRUE(phone->send(kSetupLinkService, 1, 0, {},
                            dict({{kSetupLinkOp, Value(kOpPushController)}, {kKeyType, Value(4)},
                                  {kKeyFireTime, Value(12.5)}})));
    ASSERT_TRUE(phone->send(kSetupLinkService, 1, 0, {},
                            dict({{kSetupLinkOp, Value(kOpSelectLanguage)},
                                  {kKeyLanguages, Value(Value::Array{Value("fr-CA"), Value("en")})},
                                  {kKeyLocale, Value("fr_CA")}})));
    EXPECT_TRUE(recorder->waitFor("push 4"));
    EXPECT_TRUE(recorder->waitFor("select fr-CA fr_CA"));
}

TEST_F(SetupLinkE2ETest, MalformedMessagesAndUnaskedAnswersAreDroppedWithoutLoggingTheirValues) {
    log::MemorySink sink;
    // In order: a type sent as text, a language 300 characters long, an unknown operation, and an
    // unrequested answer. The third hides its digits in the operation name itself, so a log line
    // echoing that name would be caught.
    const std::vector<Value::Dictionary> bad = {
        {{kSetupLinkOp, Value(kOpPushController)}, {kKeyType, Value("4")}, {"passcode", Value("314159")}},
        {{kSetupLinkOp, Value(kOpSelectLanguage)},
         {kKeyLanguages, Value(Value::Array{Value(std::string(300, 'x'))})},
         {kKeyLocale, Value("en")},
         {"pin", Value("271828")}},
        {{kSetupLinkOp, Value("unlockWith-161803")}},
        {{kSetupLinkOp, Value(kOpLanguage)}, {kKeyValue, Value("141421")}},  // nothing asked for it
    };
    for (const auto &d : bad) ASSERT_TRUE(phone->send(kSetupLinkService, 1, 0, {}, dict(d)));
    // Messages arrive in order: once this one is in, the others were handled.
    ASSERT_TRUE(phone->send(kSetupLinkService, 1, 0, {}, dict({{kSetupLinkOp, Value(kOpConnectionActive)}})));
    ASSERT_TRUE(recorder->waitFor("active"));
    // Exact equality proves that none of the four reached the delegate.
    EXPECT_EQ(recorder->calls(), std::vector<std::string>{"active"});
    EXPECT_EQ(sink.count("Dropped a"), 4u);
    for (const char *secret : {"314159", "271828", "161803", "141421"}) EXPECT_FALSE(sink.contains(secret)) << secret;
}

TEST_F(SetupLinkE2ETest, APairedPhoneThatIsNotTheActiveOneCannotDriveTheLink) {
    other = startPhone("other");
    ASSERT_TRUE(other);
    // Without this the test would prove nothing: pairing the second phone must leave the first one
    // active.
    ASSERT_EQ(registry->getActivePairedDevice()->identifier(), phone->device());
    log::MemorySink sink;
    ASSERT_TRUE(other->send(kSetupLinkService, 1, 0, {}, dict({{kSetupLinkOp, Value(kOpTransportReachable)}})));
    // The two phones are separate processes with no order between their messages, so the refusal
    // has to be seen before the active phone sends.
    ASSERT_TRUE(waitUntil([&] { return sink.contains("not the active phone"); }));
    ASSERT_TRUE(phone->send(kSetupLinkService, 1, 0, {}, dict({{kSetupLinkOp, Value(kOpConnectionActive)}})));
    ASSERT_TRUE(recorder->waitFor("active"));
    EXPECT_EQ(recorder->calls(), std::vector<std::string>{"active"});
}

TEST_F(SetupLinkE2ETest, AnAskThePhoneRefusesEndsWithoutAnAnswerAndPostsTheFailure) {
    std::mutex m;
    std::vector<int64_t> codes;
    auto token = notify::Center::defaultCenter().addObserver(
        std::string(KWTrestloMessageFailedToSend), nullptr, nullptr, [&](const notify::Notification &n) {
            const Value *e = n.userInfo.get(KWTrestloMessageError);
            auto error = e ? Error::fromValue(*e) : std::nullopt;
            std::lock_guard lock(m);
            // A missing or unreadable error is stored as -1, so it fails the comparison below
            // instead of going unnoticed.
            codes.push_back(error ? error->code() : -1);
        });
    ASSERT_TRUE(phone->setFailCode(kRLYErrorRefused, kSetupLinkService));
    EXPECT_EQ(ask(true), std::nullopt);
    // The notification may come after the completion, so poll for it. Equality with a one-element
    // vector also rejects a second post seen by then.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return codes == std::vector<int64_t>{kRLYErrorRefused};
    }));
    // The observer holds references to the local mutex and vector, so it must be removed before
    // they go out of scope.
    notify::Center::defaultCenter().removeObserver(token);
}
