// The phone app's Voicemail page end to end: the simulated phone syncs two
// voicemails to callrelayd (started by the launcher), and CallsApp, headless
// on the test clock, lists them, plays the unread one and marks it read on
// the phone, deletes one, and follows callrelayd's death and restart.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/broker.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "platform/telephony/voicemail.h"
#include "platform/value/plist.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
using platform::telephony::TPHVoicemail;

constexpr const char *kSyncService = "com.ovrin.private.fusel.voicemailsync";
constexpr const char *kServiceName = "com.ovrin.tikophone.server";
constexpr const char *kControl = "com.ovrin.CallsApp.voicemail-e2e.control";
// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

std::string canonical(const char *path) { return fs::canonical(path).string(); }

Value::Dictionary entitlementsIn(const char *file) {
    auto v = platform::plist::readFile(file);
    return v && v->asDictionary() ? *v->asDictionary() : Value::Dictionary{};
}

// A recording of the given length in 20 ms frames of the 12.2 kbit/s mode.
platform::Bytes recording(int seconds) {
    std::string out = "#!AMR\n";
    for (int i = 0; i < seconds * 50; ++i) out += char(7 << 3 | 4) + std::string(31, '\0');
    return platform::Bytes(out.begin(), out.end());
}

// Dates long past (seconds since 2001), so the rows show them the same any day.
Value phoneVoicemail(int64_t id, double date, const std::string &sender) {
    TPHVoicemail v;
    v.voicemailNumber = 500 + id;
    v.identifier = id;
    v.remoteUID = id * 11;
    v.date = date;
    v.sender = sender;
    v.duration = 20;
    v.flags = platform::telephony::kVoicemailFlagDataAvailable;
    return Value(Value::Dictionary{{"type", Value(int64_t(1))}, {"record", v.asNbxObject()}, {"recording", Value(recording(20))}});
}

// The running callrelayd processes under the root.
std::vector<pid_t> daemonsUnder(const std::string &root) {
    return corvel::testing::processesUnder(CALLRELAYD_PATH, root);
}

class CallsAppVoicemailE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto restricted = platform::plist::readFile(CALLRELAYD_RESTRICTED_POSTS);
        ASSERT_TRUE(restricted);
        fs::create_directories(root.resolve("/etc/corvel"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(root.resolve(platform::notify::kRestrictedPostsPath),
                                                         *restricted, platform::plist::Format::Xml));
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[canonical("/proc/self/exe")];
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        self[platform::shell::kControlEntitlement] = Value(true);
        self["com.ovrin.tikophone.voicemail.access"] = Value(true);
        policy[canonical(CALLRELAYD_PATH)] = entitlementsIn(CALLRELAYD_ENTITLEMENTS);
        policy[canonical(CALLSAPP_PATH)] = entitlementsIn(CALLSAPP_ENTITLEMENTS);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        ASSERT_TRUE(paired.phone->syncPeer(kSyncService, /*master=*/true));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "callrelayd", CALLRELAYD_LAUNCH_PLIST, CALLRELAYD_PATH));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-telephonyd", TELEPHONYD_LAUNCH_PLIST,
                                                              TELEPHONYD_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([&] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kServiceName));
        })) << readFile(launcherLog);
    }
    void TearDown() override {
        if (app.running()) {
            app.signal(SIGTERM);
            app.wait(20s);
        }
        if (launcher.running()) {
            launcher.signal(SIGTERM);
            launcher.wait(20s);
        }
        paired.stop();
    }
    void startApp(const std::string &shown = "Voicemail") {
        appLog = root.path() + "/app.log";
        app = ChildProcess::startWithOutputIn(appLog, CALLSAPP_PATH, {},
                                              {{"CORVEL_UI_CONTROL_SERVICE", kControl}, {"CORVEL_TEST_CLOCK", "1"}});
        ASSERT_TRUE(waitUntil([&] { return shows(shown); }, kWait)) << readFile(appLog);
    }
    Value control(Value request) { return platform::shell::appUIControl(kControl, request); }
    bool act(Value::Dictionary request) {
        const Value reply = control(Value(std::move(request)));
        const Value *r = reply.get("result");
        return r && r->boolValue();
    }
    // As the long look's header opens it.
    bool openVoicemail() { return act({{"action", Value("url")}, {"url", Value("vocarra-voicemails:")}}); }
    bool tapText(const std::string &text) { return act({{"action", Value("tapText")}, {"text", Value(text)}}); }
    std::string dump() {
        Value reply = control(Value(Value::Dictionary{{"action", Value("dump")}}));
        const Value *d = reply.get("dump");
        return d ? d->stringValue() : std::string();
    }
    bool shows(const std::string &text) { return dump().find("text=\"" + text + "\"") != std::string::npos; }
    // The store's count as a client of the service asks it (-1: no answer).
    int64_t storedCount() {
        auto client = platform::ipc::Connection::createForService(kServiceName, nullptr);
        client->setEventHandler([](const Value &) {});
        client->activate();
        const Value reply = client->sendWithReplySync(Value(Value::Dictionary{{"request_type", Value("vmdbCount")}}), kWait);
        client->cancel();
        const Value *n = reply.get("arg0");
        return n && n->isInt() ? n->intValue() : -1;
    }
    // Whether the caller's row shows its unread dot.
    bool unread(const std::string &caller) {
        const std::string screen = dump();
        const size_t row = screen.find("ax: label=\"" + caller + ",");
        if (row == std::string::npos) return false;
        const size_t next = screen.find("QPHVoicemailTableViewCell", row);
        return screen.substr(row, next == std::string::npos ? std::string::npos : next - row).find(") bg=#007AFFFF") !=
               std::string::npos;  // a hidden dot reads ") hidden bg=…"
    }
    // The delete button's part on the screen (the page's buttons run past its bottom edge).
    static constexpr double trashX = 6 + 87 + 28.5, trashY = 185;
    // The changes the wrist sent the phone, as "type:identifier:flags".
    std::vector<std::string> phoneHeard() {
        std::vector<std::string> out;
        Value stored = paired.phone->voicemailStored(kSyncService);
        for (const Value &c : stored.asArray() ? *stored.asArray() : Value::Array{}) {
            auto record = TPHVoicemail::voicemailWithMessage(c.get("record") ? *c.get("record") : Value());
            out.push_back(std::to_string(c.get("type")->intValue()) + ":" + std::to_string(record->identifier) + ":" +
                          std::to_string(record->flags));
        }
        return out;
    }

    TempRoot root;
    corvel::testing::PairedPhone paired;
    ChildProcess launcher, app;
    std::string launcherLog, appLog;
};

TEST_F(CallsAppVoicemailE2ETest, ListsPlaysMarksReadDeletesAndFollowsTheServiceRestart) {
    // The service runs (its first client starts it) before the phone syncs.
    ASSERT_EQ(storedCount(), 0) << readFile(launcherLog);
    ASSERT_TRUE(paired.phone->voicemailSend(kSyncService, {phoneVoicemail(1, 43200, "+15550101"),
                                                           phoneVoicemail(2, 43200 + 2 * 86400, "+15550102")}));
    ASSERT_TRUE(waitUntil([&] { return storedCount() == 2; }, kWait)) << readFile(launcherLog);
    ASSERT_NO_FATAL_FAILURE(startApp());
    // The app's first answers are bounded: a page opened while the service
    // was slow to answer shows none, and is opened again.
    ASSERT_TRUE(waitUntil([&] { return openVoicemail() && waitUntil([&] { return shows("+15550102"); }, 1s); }, kWait))
        << dump() << readFile(appLog);
    ASSERT_TRUE(shows("+15550101")) << dump();
    const std::string golden = std::string(GOLDEN_DIR) + "/voicemail-list.golden.txt";
    if (std::getenv("CORVEL_UPDATE_GOLDEN")) std::ofstream(golden) << dump();
    EXPECT_EQ(dump(), readFile(golden));
    EXPECT_TRUE(unread("+15550102"));

    // The unread one plays as it opens, on the app's clock, and is marked
    // read past 5 s; the phone hears it in its next session, and the row
    // loses its dot on the service's push.
    ASSERT_TRUE(tapText("+15550102")) << dump();
    ASSERT_TRUE(waitUntil([&] { return phoneHeard().size() == 1; }, kWait)) << dump() << readFile(appLog);
    EXPECT_EQ(phoneHeard(), std::vector<std::string>{"2:2:3"});
    ASSERT_TRUE(act({{"action", Value("back")}})) << dump();
    ASSERT_TRUE(waitUntil([&] { return shows("+15550102") && !unread("+15550102"); }, kWait)) << dump();
    EXPECT_TRUE(unread("+15550101"));

    // Opened again it does not play; delete trashes it and goes back to the list.
    ASSERT_TRUE(tapText("+15550102")) << dump();
    // Tapped once the page has settled in place of the list.
    ASSERT_TRUE(waitUntil([&] {
        const std::string screen = dump();
        return screen.find("TPHVoicemailTrash") != std::string::npos &&
               screen.find("QPHVoicemailTableViewCell") == std::string::npos;
    }, kWait)) << dump();
    ASSERT_TRUE(act({{"action", Value("tap")}, {"x", Value(trashX)}, {"y", Value(trashY)}})) << dump();
    ASSERT_TRUE(waitUntil([&] { return shows("+15550101") && !shows("+15550102"); }, kWait)) << dump();
    ASSERT_TRUE(waitUntil([&] { return phoneHeard().size() == 2; }, kWait)) << readFile(launcherLog);
    EXPECT_EQ(phoneHeard()[1], "3:2:9");  // read and trashed

    // Killed, the service leaves the list empty at once; started again (by
    // the next client), it announces itself and the app takes a new
    // connection, so the list fills again.
    std::vector<pid_t> pids = daemonsUnder(root.path());
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) kill(pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return daemonsUnder(root.path()).empty(); }, kWait));
    ASSERT_TRUE(openVoicemail());
    ASSERT_TRUE(waitUntil([&] { return shows("No Voicemail"); }, kWait)) << dump();
    EXPECT_EQ(storedCount(), 1) << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return openVoicemail() && waitUntil([&] { return shows("+15550101"); }, 1s); }, kWait))
        << dump() << readFile(appLog);
}

// The phone's carrier settings reach the app through the paired device's
// data store, which the app finds in the paired-device registry.
TEST_F(CallsAppVoicemailE2ETest, HidesVoicemailWhenThePhonesCarrierSaysSo) {
    auto device = paired.registry->getActivePairedDevice();
    ASSERT_TRUE(device);
    platform::Error error;
    ASSERT_TRUE(platform::prefs::setValueInContainer("com.ovrin.carrier", device->pairingDataStore(),
                                                     "ShouldHideAllVoicemailUI", Value(true), &error))
        << error.localizedDescription();
    ASSERT_NO_FATAL_FAILURE(startApp("Keypad"));
    EXPECT_FALSE(shows("Voicemail")) << dump() << readFile(appLog);
}

}  // namespace
