// consentd mirroring with the simulated phone as real processes: corvel-relayd,
// corvel-phone-sim (the phone's sync peer as master), corvel-keystored,
// corvel-appregistryd and consentd; the test speaks as the phone's master
// side and as a privileged client of consentd, and a signed wrist-app
// plug-in asks for access.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "platform/appregistry/app_registry.h"
#include "platform/codesign/code_signature.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_constants.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "system/consent/dispatch.h"
#include "system/consent/message_controller.h"
#include "system/consent/sync_actions.h"
#include "system/consent/sync_database.h"
#include "system/consent/sync_controller.h"
#include "tests/support/consent_phone_master.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_signing.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Value;

// Runs consentd and its companion daemons as processes under one temporary root and checks that
// access decisions travel both ways between the wrist and a simulated phone. SetUp writes the
// entitlement policy, then brings up the key store, the app registry and the paired phone. Each
// test starts consentd itself, so it can first arrange how the phone behaves or which apps are
// installed. Requests go in through ask() or a signed plug-in. Results are read from the daemon's
// replies, its log and the changes the phone has stored, mostly by polling, because the work
// crosses processes. The root outlasts a restart of consentd, which lets a second process pick up
// what the first one saved.
class ConsentSyncE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        // The policy maps an executable's path to its entitlements. It begins with the simulator's
        // entries, and this test, consentd and the registry daemon are added before the single
        // write below.
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        // The test binary needs grants of its own, because it plays the phone's side and also
        // makes privileged calls to consentd and the app registry. The reference into the map is
        // last used before further entries are inserted.
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        self[platform::keystore::kClientEntitlement] = Value(true);
        self[sys::kCNSManagerEntitlement] = Value(true);
        self[platform::appregistry::kInstallEntitlement] = Value(true);
        auto daemon = platform::plist::readFile(CONSENTD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        policy[fs::canonical(CONSENTD_PATH).string()] = *daemon->asDictionary();
        auto registry = platform::plist::readFile(APPREGISTRYD_ENTITLEMENTS);
        ASSERT_TRUE(registry && registry->asDictionary());
        policy[fs::canonical(APPREGISTRYD_PATH).string()] = *registry->asDictionary();
        // Written before the first daemon starts, so that no process runs ahead of the policy that
        // describes it.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, policy));

        // A key store with no passcode: unlocked since boot.
        keystored_ = ChildProcess::start(KEYSTORED_PATH);
        // A process that has started may not answer yet. The check is repeated until the key store
        // reports success, and the processes after it start only then.
        ASSERT_TRUE(waitUntil([] {
            return platform::keystore::Client::shared().call(platform::keystore::kSelectorCheck, {}) ==
                   platform::keystore::kKeyStoreSuccess;
        }));
        appregistryd_ = ChildProcess::start(APPREGISTRYD_PATH);
        ASSERT_TRUE(paired_.start(root_, RELAYD_PATH, PHONE_SIM_PATH));
        // The phone's peer for the sync service is set up before consentd exists, so the daemon's
        // first sync finds it. A test that wants a refusing phone calls this again with a third
        // argument of false.
        ASSERT_TRUE(paired_.phone->syncPeer(sys::kConsentdSyncServiceName, true));
    }
    // consentd is stopped first, while the processes it talks to are still up, and the key store
    // last. Each running() check lets a test pass through that stopped its daemon itself or never
    // got as far as starting it.
    void TearDown() override {
        for (LoggedProcess *d : {&consentd_}) {
            if (d->process.running()) {
                d->process.signal(SIGTERM);
                d->process.wait(10s);
            }
        }
        paired_.stop();
        for (ChildProcess *p : {&plugin_, &appregistryd_})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
        if (keystored_.running()) {
            keystored_.signal(SIGTERM);
            keystored_.wait(10s);
        }
        // Printed after the stop, so the shutdown lines are included. The name is empty when
        // consentd was never started, and after a restart the log is that of the latest process.
        if (HasFailure() && !consentd_.name.empty()) std::cerr << "--- consentd's log ---\n" << consentd_.text() << "\n";
    }
    void startConsentd(const std::string &name) {
        consentd_ = LoggedProcess::start(root_, name, CONSENTD_PATH);
        // Readiness is taken from a log line, not from the process merely running. Tests rely on
        // this when they send requests or look for sync activity right afterwards.
        ASSERT_TRUE(waitUntil([&] { return consentd_.logged("Resumed DUVavuvuv"); }, 20s)) << consentd_.text();
    }
    // The daemon must end by its own exit after SIGTERM; being killed by a signal fails the check.
    // consentd_ keeps its log, so a test can still look for lines written during shutdown.
    void stopConsentd() {
        consentd_.process.signal(SIGTERM);
        auto status = consentd_.process.wait(10s);
        ASSERT_TRUE(status) << consentd_.text();
        EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << consentd_.text();
    }
    // Sends the message until a reply is no error event, with a new connection and a fresh copy of
    // the message for each try. If the time runs out, the last error reply is returned, so callers
    // check for the key they need.
    Value ask(Value::Dictionary message) {
        Value reply;
        waitUntil([&] {
            auto connection = platform::ipc::Connection::createForService("com.ovrin.consentd", nullptr);
            connection->setEventHandler([](const Value &) {});
            connection->activate();
            reply = connection->sendWithReplySync(Value(message), 10s);
            connection->cancel();
            return !platform::ipc::isErrorEvent(reply);
        });
        return reply;
    }
    // A reply without an override key counts as not overridden.
    bool motionOverridden() {
        Value reply = ask({{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceMotion"}});
        return reply.get("override") && reply.get("override")->boolValue();
    }
    void setOnWrist(bool granted) {
        Value reply = ask({{"function", "CNSAccessSetInternal"}, {"service", "kCNSServiceMotion"},
                           {"client", "/usr/bin/tool"}, {"client_type", "path"}, {"granted", granted}});
        ASSERT_TRUE(reply.get("result") && reply.get("result")->boolValue()) << reply.description();
    }
    // Decodes what the phone has stored for the sync service and keeps the access updates; the
    // cast drops other kinds of change. Nothing stored gives an empty list, so callers can poll on
    // the size.
    std::vector<std::shared_ptr<sys::CNSDSyncUpdateAccessAction>> phoneUpdates() {
        std::vector<std::shared_ptr<sys::CNSDSyncUpdateAccessAction>> out;
        Value stored = paired_.phone->syncStoredChanges(sys::kConsentdSyncServiceName);
        const Value::Array *list = stored.asArray();
        if (!list) return out;
        for (const Value &entry : *list) {
            platform::phonesim::RawChange raw = platform::phonesim::RawChange::fromValue(entry);
            if (auto u = std::dynamic_pointer_cast<sys::CNSDSyncUpdateAccessAction>(corvel::testing::consentChangeOf(raw)))
                out.push_back(u);
        }
        return out;
    }
    // Tests use this count to take turns with the wrist: a further session from the phone is sent
    // once the count shows that the one before has been recorded.
    size_t sessionCount() {
        const Value sessions = paired_.phone->syncSessions(sys::kConsentdSyncServiceName);
        return sessions.asArray() ? sessions.asArray()->size() : 0;
    }
    // An empty change list with reset set to true makes a session that carries nothing but the
    // reset.
    void phoneSends(const std::vector<platform::phonesim::RawChange> &changes, bool reset) {
        std::vector<std::pair<int64_t, platform::Bytes>> raw;
        for (const auto &c : changes) raw.emplace_back(c.type, c.data);
        ASSERT_TRUE(paired_.phone->syncSend(sys::kConsentdSyncServiceName, raw, reset));
    }

    // The wrist app com.example.band with its plug-in, whose runner is the
    // consent client signed as the plug-in; its path.
    std::string installWristApp() {
        namespace reg = platform::appregistry;
        namespace cs = platform::codesign;
        namespace trust = platform::trust;
        EXPECT_TRUE(trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder));
        const std::string app = root_.resolve("/Applications/Band.app"), ext = app + "/PlugIns/Steps.appex";
        fs::create_directories(ext);
        EXPECT_TRUE(platform::plist::writeFileAtomically(
            app + "/Info.plist", Value(Value::Dictionary{{"CFBundleIdentifier", "com.example.band"}}),
            platform::plist::Format::Xml));
        // The attributes name the wrist app, as containingAppIdentifier does in the record below.
        // The plug-in asks as com.example.band.steps, but the request that reaches the phone names
        // com.example.band.
        Value::Dictionary extension{{"QFExtensionPointIdentifier", sys::kBandkitExtensionPoint},
                                    {"QFExtensionAttributes",
                                     Value::Dictionary{{sys::kBandkitAppBundleIdentifierKey, "com.example.band"}}}};
        EXPECT_TRUE(platform::plist::writeFileAtomically(
            ext + "/Info.plist",
            Value(Value::Dictionary{{"CFBundleIdentifier", "com.example.band.steps"},
                                    {"CFBundleExecutable", "runner"},
                                    {"QFExtension", Value(std::move(extension))}}),
            platform::plist::Format::Xml));
        const std::string exe = ext + "/runner";
        // The client is copied into the bundle before it is signed, so the signature goes on the
        // copy and the built client stays as it was.
        fs::copy_file(CONSENT_CLIENT_PATH, exe, fs::copy_options::overwrite_existing);
        platform::Error error;
        EXPECT_TRUE(corvel::testing::signAsTestSigner(exe, "com.example.band.steps", &error)) << error.localizedDescription();
        reg::ApplicationRecord band{"com.example.band", "Band", {}, {}};
        // bundleFolder is the path as seen inside the root, while the plug-in's executable further
        // down is the real path on the host, the one the process is started from.
        band.bundleFolder = "/Applications/Band.app";
        reg::ApplicationRecord steps{"com.example.band.steps", "Steps", {}, {}};
        steps.kind = reg::kKindExtension;
        steps.containingAppIdentifier = "com.example.band";
        steps.bundleFolder = "/Applications/Band.app/PlugIns/Steps.appex";
        steps.executable = fs::canonical(exe).string();
        // SetUp starts the registry daemon without waiting for it, so the first install is retried
        // until it succeeds. By the second the daemon is known to answer, and one try is enough.
        EXPECT_TRUE(waitUntil([&] { return reg::installApplication(band); }));
        EXPECT_TRUE(reg::installApplication(steps));
        return steps.executable;
    }
    // The plug-in's request for motion data; its reply.
    Value pluginAsksForMotion(const std::string &exe, const std::function<void()> &meanwhile = {}) {
        const std::string out = root_.path() + "/reply.plist";
        // An answer left by an earlier call must go, or it could be read as the answer to this
        // one.
        std::filesystem::remove(out);
        plugin_ = ChildProcess::start(exe, {"CNSAccessRequest", "kCNSServiceMotion", out});
        // The plug-in blocks until consentd replies, so whatever the reply depends on, such as the
        // phone's answer, has to happen here, between its start and the wait for its end.
        if (meanwhile) meanwhile();
        auto status = plugin_.wait(30s);
        // The client exits with 0 only once it has written a reply that is no error, so this also
        // vouches for the file read next.
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        auto reply = platform::plist::readFile(out);
        return reply ? *reply : Value();
    }
    bool isForwardedRequest(const corvel::testing::SimMessage &m) {
        const Value *type = m.dict.get(sys::kCNSDMessageTypeKey);
        return type && type->isString() && type->stringValue() == sys::kCNSDSyncMessageTypeSlaveAccessRequestForService;
    }

    // Declared first and so destroyed last, after the process objects that were started with it.
    corvel::testing::TempRoot root_;
    ChildProcess keystored_, appregistryd_, plugin_;
    corvel::testing::PairedPhone paired_;
    LoggedProcess consentd_;
};

TEST_F(ConsentSyncE2ETest, WristDecisionsReachThePhoneAndThePhonesOverrideAndResetApply) {
    startConsentd("consentd");
    setOnWrist(true);
    ASSERT_TRUE(waitUntil([&] { return phoneUpdates().size() == 1; }, 20s)) << consentd_.text();
    auto update = phoneUpdates()[0];
    EXPECT_EQ(update->serviceIdentifier(), "kCNSServiceMotion");
    EXPECT_EQ(update->slaveClientIdentifier(), "/usr/bin/tool");
    EXPECT_EQ(update->updateAccessActionStatus(), sys::kCNSDSyncAccessStatusAllow);

    // The phone's peer starts a session of its own once the wrist's has ended there.
    ASSERT_TRUE(waitUntil([&] { return sessionCount() == 1; }));
    phoneSends({corvel::testing::consentOverrideChange("kCNSServiceMotion")}, false);
    // The override must be seen in force first; otherwise its absence after the reset would prove
    // nothing.
    ASSERT_TRUE(waitUntil([&] { return motionOverridden(); }, 20s)) << consentd_.text();
    // The wrist's own update made the first session and the override the second. The reset waits
    // until that second one is recorded.
    ASSERT_TRUE(waitUntil([&] { return sessionCount() == 2; }));
    phoneSends({}, true);
    ASSERT_TRUE(waitUntil([&] { return consentd_.logged("resetDataStoreForSyncSession: called for slave"); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return !motionOverridden(); }));
}

TEST_F(ConsentSyncE2ETest, APhoneThatRefusesKeepsTheWorkWhichSIGTERMSavesAndTheNextStartSends) {
    // Replaces the accepting peer from SetUp before consentd starts, so its first attempt to sync
    // is already refused.
    ASSERT_TRUE(paired_.phone->syncPeer(sys::kConsentdSyncServiceName, true, false));
    startConsentd("consentd");
    setOnWrist(false);
    // The retry is due after 60 seconds and the stop follows at once, so the change is still
    // pending when SIGTERM arrives.
    ASSERT_TRUE(waitUntil([&] { return consentd_.logged("Will retry sync in 60 seconds"); }, 20s)) << consentd_.text();
    stopConsentd();
    EXPECT_TRUE(consentd_.logged("Adding 1 pending sync changes to archive."));
    EXPECT_TRUE(consentd_.logged("Wrote sync state to: "));
    EXPECT_TRUE(phoneUpdates().empty());

    ASSERT_TRUE(paired_.phone->syncPeer(sys::kConsentdSyncServiceName, true, true));
    // The new name gives this process a log of its own, so the unarchive line checked below can't
    // come from the first run. No decision is set again, so the update that reaches the phone
    // comes from the saved state.
    startConsentd("consentd-again");
    ASSERT_TRUE(waitUntil([&] { return phoneUpdates().size() == 1; }, 20s)) << consentd_.text();
    EXPECT_EQ(phoneUpdates()[0]->updateAccessActionStatus(), sys::kCNSDSyncAccessStatusDeny);
    EXPECT_TRUE(consentd_.logged("Unarchived 1 delta changes: "));
}

// A wrist-app plug-in with no placeholder of its phone app: the phone is
// asked, answers with an update in a session of its own, and the request
// takes the stored answer, with no alert on the wrist.
TEST_F(ConsentSyncE2ETest, AWristAppPluginsRequestIsDecidedOnThePhone) {
    const std::string exe = installWristApp();
    startConsentd("consentd");
    std::optional<corvel::testing::SimMessage> forwarded;
    Value reply = pluginAsksForMotion(exe, [&] {
        forwarded = paired_.phone->waitForMessage(sys::kConsentdMessageRelayService, std::nullopt,
                                                  [&](const auto &m) { return isForwardedRequest(m); }, 20s);
        // With no forwarded request there is nothing to answer. The assertion after the call
        // reports it, since this lambda can't end the test.
        if (!forwarded) return;
        phoneSends({corvel::testing::consentUpdateChange("kCNSServiceMotion", "com.example.phone.band",
                                                         "com.example.band", 0, sys::kCNSDSyncAccessStatusAllow)},
                   false);
    });
    ASSERT_TRUE(forwarded) << consentd_.text();
    EXPECT_EQ(forwarded->dict.get(sys::kCNSDSyncAccessActionServiceIdentifierKey)->stringValue(), "kCNSServiceMotion");
    EXPECT_EQ(forwarded->dict.get(sys::kCNSDSyncAccessActionSlaveClientIdentifierKey)->stringValue(), "com.example.band");
    EXPECT_EQ(forwarded->dict.get(sys::kCNSDSyncAccessActionClientTypeKey)->intValue(), 0);
    EXPECT_TRUE(reply.get("result") && reply.get("result")->boolValue()) << reply.description() << consentd_.text();
    EXPECT_TRUE(consentd_.logged("killClient: No, handler count: 1"));
    // Checked after the reply has come, when a prompt for this request would already be in the
    // log.
    EXPECT_FALSE(consentd_.logged("Prompting for access"));

    // The answer is stored: the next request is answered here at once.
    reply = pluginAsksForMotion(exe);
    EXPECT_TRUE(reply.get("result") && reply.get("result")->boolValue()) << reply.description();
    // Counts over the whole test: the first request was forwarded once, so a total of 1 shows that
    // the second never went to the phone.
    size_t forwardedCount = 0;
    for (const auto &m : paired_.phone->received())
        if (isForwardedRequest(m)) ++forwardedCount;
    EXPECT_EQ(forwardedCount, 1u);
}

}  // namespace
