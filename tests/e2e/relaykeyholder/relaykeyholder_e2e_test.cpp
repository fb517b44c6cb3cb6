// relaykeyholder as the launcher starts it at a client's first request: the
// fetch-password request waits while the relay has no account, goes to the
// simulated phone over corvel-relayd once the phone pairs, and the phone's
// answer reaches the client; the password shows in no log. The phone's own
// questions start it too, and are answered from what corvel-idsctl set up;
// the control asks the paired phone for its device info through it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/remote_credentials.h"
#include "platform/value/plist.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using platform::Value;
namespace fs = std::filesystem;
namespace relay = platform::relay;

// Distinctive enough that finding it anywhere in the log means the password was written there, not
// that some other text happened to match.
constexpr const char *kSecret = "s3cret-from-the-phone";

// Policy entries are keyed by resolved path; a path that does not exist throws.
std::string canonical(const std::string &path) { return fs::canonical(path).string(); }

// The relay and the phone are started separately and left unpaired, because the tests check what
// happens before pairing and then pair with pairByAdvertising() themselves. launcher_ starts
// relaykeyholder on demand and its output lands in launcherLog_. phoneAsks() and wristAnswers()
// play a question from the phone and pick out the wrist's answer, while the control tool is run as
// a separate process.
class RelayKeyHolderE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[canonical("/proc/self/exe")];
        // The first two are for the registry this test watches for the pairing, the third for
        // asking relaykeyholder for a password as a client.
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        self[relay::kRLYRemoteCredentialsClientEntitlement] = Value(true);
        auto entitlements =
            platform::plist::readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/relaykeyholder/entitlements.plist");
        ASSERT_TRUE(entitlements && entitlements->asDictionary());
        policy[canonical(std::string(CORVEL_BIN_DIR) + "/relaykeyholder")] = *entitlements->asDictionary();
        // The control runs as a process of its own and so needs its own entry, taken from its own
        // plist like the agent's.
        auto control = platform::plist::readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/corvel-idsctl/entitlements.plist");
        ASSERT_TRUE(control && control->asDictionary());
        policy[canonical(IDSCTL_PATH)] = *control->asDictionary();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, policy));
        // Made under root_ before any process starts, and released last in TearDown, once they
        // have ended.
        keychain_ = std::make_unique<platform::keychain::testing::TestKeychain>(root_);
        ASSERT_TRUE(*keychain_);

        // The relay and the phone, not paired yet.
        const std::string service = platform::ipc::serviceSocketPath(relay::kRelayServiceName);
        const std::string link = platform::ipc::serviceSocketPath("com.ovrin.corvel-relayd.link");
        relayd_ = ChildProcess::start(RELAYD_PATH);
        // The service socket is tried with a connection, but the link socket is just looked for on
        // disk, so the relay sees no connection on its link before the phone's.
        ASSERT_TRUE(corvel::testing::waitUntil(
            [&] { return fs::exists(link) && corvel::testing::socketAccepting(service); }, 20s));
        // Created once the relay accepts connections. The tests poll it to learn that the pairing
        // has reached the wrist's side.
        registry_ = platform::pairing::TRPairedDeviceRegistry::create();
        corvel::testing::PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        phone_ = corvel::testing::PhoneSimulator::start(root_, options);
        ASSERT_TRUE(phone_);

        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "relaykeyholder", std::string(CORVEL_DELIVERABLES_DIR) + "/relaykeyholder/launch.plist",
            std::string(CORVEL_BIN_DIR) + "/relaykeyholder"));
        launcherLog_ = root_.path() + "/launcher.log";
        launcher_ = ChildProcess::startWithOutputIn(launcherLog_, LAUNCHD_PATH);
        // Waits for the socket of the credentials service, so that a test's first request has
        // something to connect to.
        ASSERT_TRUE(corvel::testing::waitUntil(
            [] {
                return corvel::testing::socketAccepting(
                    platform::ipc::serviceSocketPath(relay::kRLYRemoteCredentialsGrantPortName));
            },
            20s));
    }
    void TearDown() override {
        // Null in the tests that never make a client, and after a SetUp that returned early. The
        // order is client, launcher, phone, registry, relay, keychain: each goes before what it
        // depends on.
        if (client_) client_->cancel();
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
        phone_.reset();
        registry_.reset();
        if (relayd_.running()) {
            relayd_.signal(SIGTERM);
            relayd_.wait(10s);
        }
        keychain_.reset();
    }
    // Runs corvel-idsctl to its end; true when it succeeded.
    static bool idsctl(const std::vector<std::string> &args) {
        auto tool = ChildProcess::start(IDSCTL_PATH, args);
        auto status = tool.wait(20s);
        // False for a time-out, where there is no status, and for an end by signal, where
        // WIFEXITED is false, as well as for a non-zero exit.
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
    // corvel-idsctl's exit status and what it printed.
    std::pair<int, std::string> idsctlOutput(const std::vector<std::string> &args) {
        const std::string output = root_.path() + "/idsctl.out";
        auto tool = ChildProcess::startWithOutputIn(output, IDSCTL_PATH, args);
        auto status = tool.wait(60s);
        // An exit status lies between 0 and 255, so -1 cannot be mistaken for one; it stands for a
        // time-out or an end by signal.
        const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        return {code, corvel::testing::readFile(output)};
    }
    // Returns void because ASSERT_TRUE needs that. A failure marks the test as failed but returns
    // from this helper alone, so the caller goes on to its next step.
    void phoneAsks(const Value &message) {
        ASSERT_TRUE(phone_->send(relay::kRLYRemoteCredentialsRelayService, 2, 0,
                                 *relay::RLYRemoteCredentialEncodeMessage(message)));
    }
    // The wrist's answer with that command, decoded.
    std::optional<Value> wristAnswers(uint64_t command) {
        // The filter decodes each message and passes over those that do not decode or carry
        // another command, so an unrelated message from the wrist does not end the wait.
        auto got = phone_->waitForMessage(
            relay::kRLYRemoteCredentialsRelayService, std::nullopt,
            [command](const corvel::testing::SimMessage &m) {
                auto decoded = relay::RLYRemoteCredentialDecodeMessage(m.body);
                const Value *c = decoded ? decoded->get(relay::RLYRemoteCredentialKeyCommand) : nullptr;
                return c && c->uintValue() == command;
            },
            30s);
        // Nothing with that command came within 30 seconds; callers assert on the empty result and
        // print the log.
        if (!got) return std::nullopt;
        return relay::RLYRemoteCredentialDecodeMessage(got->body);
    }
    // Reads the whole file anew on each call, so a wait that calls it sees lines written since the
    // last look.
    std::string log() const { return corvel::testing::readFile(launcherLog_); }

    // Declared first and so destroyed last, after the processes and the keychain that use it.
    TempRoot root_;
    ChildProcess relayd_, launcher_;
    std::shared_ptr<platform::pairing::TRPairedDeviceRegistry> registry_;
    std::unique_ptr<corvel::testing::PhoneSimulator> phone_;
    std::string launcherLog_;
    std::shared_ptr<platform::ipc::Connection> client_;
    std::unique_ptr<platform::keychain::testing::TestKeychain> keychain_;
};

// The request is sent while no phone is paired and must be neither refused nor answered. Pairing
// then supplies the account, and the same request, not sent again, gets the phone's password.
TEST_F(RelayKeyHolderE2E, AFetchedPasswordWaitsForThePhonesAccountThenArrives) {
    // Stored on the phone under the service and user name that the request below gives; the phone
    // can hold it before it is paired.
    ASSERT_TRUE(phone_->setCredential("com.ovrin.test.mail", "ana@example.test", kSecret));
    auto queue = platform::dispatch::Queue::createSerial("test.client");
    client_ = platform::ipc::Connection::createForService(relay::kRLYRemoteCredentialsGrantPortName, queue);
    ASSERT_TRUE(client_);
    // Answers come through the reply handler, so events are ignored here; the handler is in place
    // before activate() starts the connection.
    client_->setEventHandler([](const Value &) {});
    client_->activate();
    // Shared with the reply handler, which may run after an ASSERT has already left this body.
    auto done = std::make_shared<std::promise<Value>>();
    auto answer = done->get_future();
    client_->sendWithReply(Value::Dictionary{{"command", Value(int64_t{1})},
                                             {"profileID", Value("P:1")},
                                             {"username", Value("ana@example.test")},
                                             {"service", Value("com.ovrin.test.mail")}},
                           queue, [done](const Value &reply) { done->set_value(reply); });

    // Started by the request, which waits: the phone is not paired.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return log().find("until the relay has an account") != std::string::npos; },
                                           30s))
        << log();
    // A wait of zero only polls. It proves something because the log line came first: the agent
    // has the request and holds it, so "no answer" does not just mean that it has not got that
    // far.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

    // This is what the waiting request needs; nothing else is sent for it.
    ASSERT_TRUE(phone_->pairByAdvertising());
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return registry_->isPaired(); }, 20s));
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << log();
    const Value reply = answer.get();
    // Checked before the fields are read, because an error event would not hold them.
    ASSERT_FALSE(platform::ipc::isErrorEvent(reply)) << log();
    ASSERT_TRUE(reply.get("passwordOrToken")) << log();
    EXPECT_EQ(reply.get("passwordOrToken")->stringValue(), kSecret);
    // The reply names what it answers: the request's "service" comes back as "serviceIdentifier",
    // the user name and profile under the names they were sent with.
    EXPECT_EQ(reply.get("username")->stringValue(), "ana@example.test");
    EXPECT_EQ(reply.get("serviceIdentifier")->stringValue(), "com.ovrin.test.mail");
    EXPECT_EQ(reply.get("profileID")->stringValue(), "P:1");
    // The log holds the launcher's output for the whole exchange, so the password was not written
    // at any step up to here.
    EXPECT_EQ(log().find(kSecret), std::string::npos);
}

}  // namespace

// Three accounts are set up and one should come back: the enabled Voltpad account added with "0".
// The enabled one added with "1" is left out, and so is the disabled Chatrel one, although the
// phone asks for both services.
TEST_F(RelayKeyHolderE2E, ThePhonesQuestionsStartItAndAreAnsweredFromTheIDServices) {
    ASSERT_TRUE(idsctl({"add-account", relay::kRLYVoltpadServiceName, "0", "enabled", "uniqueID=drawing-0"}));
    ASSERT_TRUE(idsctl({"add-account", relay::kRLYVoltpadServiceName, "1", "enabled", "uniqueID=drawing-1"}));
    ASSERT_TRUE(idsctl({"add-account", relay::kRLYChatrelServiceName, "1", "disabled", "uniqueID=chat-off"}));
    ASSERT_TRUE(idsctl({"set-local-device", "Wrist", "W1,1"}));
    // A word where the other calls give a number: the tool must report failure and not add an
    // account quietly.
    EXPECT_FALSE(idsctl({"add-account", relay::kRLYVoltpadServiceName, "zero", "enabled"}));
    ASSERT_TRUE(phone_->pairByAdvertising());
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return registry_->isPaired(); }, 20s));

    // The question is command 17 and its answer is awaited as 18; below, 11 is answered by 12 in
    // the same way.
    phoneAsks(Value::Dictionary{
        {relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{17})},
        {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-17")},
        {relay::RLYRemoteCredentialKeyServiceTypes,
         Value(Value::Array{Value(relay::kRLYVoltpadServiceName), Value(relay::kRLYChatrelServiceName)})}});
    auto accounts = wristAnswers(18);
    ASSERT_TRUE(accounts) << log();
    const Value *map = accounts->get(relay::RLYRemoteCredentialKeyAccountMap);
    ASSERT_TRUE(map);
    const Value *drawing = map->get(relay::kRLYVoltpadServiceName);
    ASSERT_TRUE(drawing && drawing->asArray());
    // Exactly one, so drawing-1 was filtered out and not merely listed second.
    ASSERT_EQ(drawing->asArray()->size(), 1u);
    EXPECT_EQ(drawing->asArray()->front().get("uniqueID")->stringValue(), "drawing-0");
    // A service without a matching account still has its entry, holding an empty array; the phone
    // can tell "none" from "not answered".
    EXPECT_EQ(*map->get(relay::kRLYChatrelServiceName), Value(Value::Array{}));

    phoneAsks(Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{11})},
                                {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-11")}});
    auto device = wristAnswers(12);
    ASSERT_TRUE(device) << log();
    // The name given to set-local-device above, so the answer comes from what the control stored.
    EXPECT_EQ(device->get(relay::RLYRemoteCredentialKeyDeviceName)->stringValue(), "Wrist");
    const Value *key = device->get(relay::RLYRemoteCredentialKeyEncryptionClassAKey);
    ASSERT_TRUE(key && key->asData());
    EXPECT_EQ(key->asData()->size(), 32u);
    // The key is in no log, whole or as a description shows data (by four bytes).
    const platform::Bytes &bytes = *key->asData();
    // Searched as hexadecimal text: the 32 bytes make 64 digits, and the first four bytes on the
    // next line make 8, which would also catch a shortened form.
    EXPECT_EQ(log().find(corvel::testing::hex(bytes)), std::string::npos);
    EXPECT_EQ(log().find(corvel::testing::hex(platform::Bytes(bytes.begin(), bytes.begin() + 4))), std::string::npos);
}

// Paired, the phone has told the ID services nothing yet: the control asks it
// through relaykeyholder, which keeps its answer.
TEST_F(RelayKeyHolderE2E, ThePairedDeviceIsAskedOfThePhoneAndKept) {
    // Having no paired device is an answer and not a failure: the exit status is 0, and the whole
    // output is compared.
    EXPECT_EQ(idsctlOutput({"paired-device"}), std::make_pair(0, std::string("(none)\n")));
    ASSERT_TRUE(phone_->pairByAdvertising());
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return registry_->isPaired(); }, 20s));

    // The identifier is taken from the running simulator, while the name and hardware are what it
    // reports of itself. Built before the phone is released below, as it needs phone_.
    const std::string shown = "identifier=" + phone_->device() + " name=phone hardware=P1AP\n";
    auto [code, output] = idsctlOutput({"paired-device"});
    EXPECT_EQ(code, 0) << output << log();
    // Looks for the line inside the output, which may hold more than this.
    EXPECT_NE(output.find(shown), std::string::npos) << output << log();
    // Kept: shown again with the phone gone.
    phone_.reset();
    // With the simulator gone nothing can answer a new question, so the same line has to come from
    // what was kept after the first.
    auto again = idsctlOutput({"paired-device"});
    EXPECT_EQ(again.first, 0) << again.second;
    EXPECT_NE(again.second.find(shown), std::string::npos) << again.second;
}
