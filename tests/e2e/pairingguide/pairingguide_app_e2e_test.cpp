// PairingGuide as it runs: the app's process with corvel-relayd (the
// registry and the relay), corvel-phone-sim (the phone and its setup app),
// corvel-shelld and corvel-devregd (the battery). The phone pairs out of
// band with the key the pairing code carries, then drives the screens by
// controller type over the setup link; a low battery before pairing holds
// setup on the battery screen until the device is on power. The log
// reporter sends its archive to a phone's central played by corvel-btd's
// verbs, with corvel-diagnosisd's report in it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/archivecopier/archive_copier.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/devicefacts/bulk_updates.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/protocol.h"
#include "platform/diagnosis/diagnosis_service.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/relay/relay_constants.h"
#include "platform/setuplink/setup_link_constants.h"
#include "platform/setuplink/setup_link_protocol.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell.h"
#include "platform/shell/ui_control.h"
#include "platform/value/plist.h"
#include "tests/e2e/pairingguide/screen_points.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::PhoneSimulator;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
using pairingguide_testing::centreOf;

namespace {

Value::Dictionary message(Value::Dictionary d) { return {{"dict", Value(std::move(d))}}; }

constexpr const char *kControl = "com.ovrin.PairingGuide.test-control";

class PairingGuideAppE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        policy[fs::canonical(APP_PATH).string()] = corvel::testing::entitlementsInFile(APP_ENTITLEMENTS);
        policy[fs::canonical(SHELLD_PATH).string()] = corvel::testing::entitlementsInFile(SHELLD_ENTITLEMENTS);
        policy[fs::canonical(BTD_PATH).string()] = corvel::testing::entitlementsInFile(BTD_ENTITLEMENTS);
        policy[fs::canonical(DIAGNOSISD_PATH).string()] = corvel::testing::entitlementsInFile(DIAGNOSISD_ENTITLEMENTS);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        self[devreg::kControlEntitlement] = Value(true);
        self[shell::kControlEntitlement] = Value(true);
        self[keystore::kClientEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        // The phone's setup push moves the welcome screen on without its pause.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(prefs::pathForDomain("com.ovrin.PairingGuide"), "KWSetupPushDelay",
                                                          Value(0.0)));
        bundle = root.path() + "/PairingGuide.resources";
        fs::copy(RESOURCES_PATH, bundle, fs::copy_options::recursive);

        devregd = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            devreg::mach_port_t master = 0;
            return devreg::IOMasterPort(devreg::MACH_PORT_NULL, &master) == devreg::kIOReturnSuccess;
        }));
        shelld = ChildProcess::start(SHELLD_PATH);
        relayd = ChildProcess::start(RELAYD_PATH);
        for (const std::string &service :
             {std::string(relay::kRelayServiceName), std::string("com.ovrin.corvel-relayd.link"),
              std::string(shell::kShellServiceName)})
            ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(service)); }));
        PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        phone = PhoneSimulator::start(root, options);
        ASSERT_TRUE(phone);
        output = root.path() + "/app.out";
    }

    void launch(bool testClock = false, const std::string &screens = {}) {
        testClock_ = testClock;
        // On the real clock each screen's slide would take its 0.35 s: a
        // hundredth of it will do, the cases wait for what each screen shows.
        std::map<std::string, std::string> env{{"CORVEL_PAIRINGGUIDE_BUNDLE", bundle},
                                               {"CORVEL_UI_CONTROL_SERVICE", kControl},
                                               {"CORVEL_TEST_CLOCK", testClock ? "1" : "0"},
                                               {"CORVEL_UI_ANIMATION_SCALE", "0.01"}};
        if (!screens.empty()) {
            // At full length the welcome screen is mid-animation when it hands over.
            env["CORVEL_UI_SCREEN_PNG_DIR"] = screens;
            env["CORVEL_UI_ANIMATION_SCALE"] = "1";
        }
        app = ChildProcess::startWithOutputIn(output, APP_PATH, {}, env);
        waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kControl)); });
    }
    Value control(Value::Dictionary request) { return shell::appUIControl(kControl, Value(std::move(request))); }

    void TearDown() override {
        if (app.running()) app.signal(SIGKILL);
        app.wait(10s);
        phone.reset();
        for (auto *p : {&keystored, &diagnosisd, &btd, &relayd, &shelld, &devregd})
            if (p->running()) {
                p->signal(SIGTERM);
                EXPECT_TRUE(p->wait(10s));
            }
    }

    size_t logged(const std::string &text) {
        std::ifstream in(output);
        size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
        return n;
    }
    bool waitLogged(const std::string &text, size_t times = 1, std::chrono::milliseconds timeout = 20s) {
        return waitUntil([&] {
            tick();
            return logged(text) >= times;
        }, timeout);
    }
    // On the test clock, the app's time moves only when the test moves it.
    void tick() {
        if (testClock_) control({{"action", Value("advance")}, {"seconds", Value(0.25)}});
    }
    bool showing(const std::string &screen, size_t times = 1) { return waitLogged("Setup showing controller " + screen, times); }

    // The phone's setup push moves the welcome screen on to the pairing screen.
    bool pushSetup() {
        if (!showing("KWBringDevicesNearViewController")) return false;
        return waitUntil([&] {
            tick();
            phone->ok(Value(Value::Dictionary{{"op", Value("setupPush")}}));
            return logged("Setup showing controller KWMagnetViewController") > 0;
        }, 20s);
    }

    bool pairOutOfBand() {
        if (!pushSetup()) return false;
        std::string name;
        if (!waitUntil([&] {
                tick();
                return (name = phone->scan()).size() == 8;
            }, 20s))
            return false;
        auto registry = pairing::TRPairedDeviceRegistry::create();
        std::optional<Bytes> key;
        if (!waitUntil([&] {
                tick();
                return (key = registry->outOfBandKey()).has_value();
            }, 20s))
            return false;
        return phone->pairOutOfBand(*key);
    }

    bool push(int64_t type) {
        using namespace setuplink;
        return phoneSays({{kSetupLinkOp, Value(kOpPushController)}, {kKeyType, Value(type)}, {kKeyFireTime, Value(0.0)}});
    }
    // The phone heard the setup link's operation (with what more asks of it).
    bool heard(const char *op, std::function<bool(const Value &)> more = {}) {
        return waitUntil([&] {
            tick();
            return phone->waitForMessage(setuplink::kSetupLinkService, std::nullopt, [&](const corvel::testing::SimMessage &m) {
                const Value *o = m.dict.get(setuplink::kSetupLinkOp);
                return o && o->stringValue() == op && (!more || more(m.dict));
            }, 2s).has_value();
        }, 20s);
    }
    // The passcode typed and confirmed on the entry screen on show.
    bool typePasscode(const std::string &text) {
        return waitUntil([&] {
            tick();
            Value typed = control({{"action", Value("passcode")}, {"text", Value(text)}});
            return typed.get("result") && typed.get("result")->boolValue();
        });
    }
    void startKeyStore() {
        keystored = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(keystore::kServiceName)); }));
    }

    // A verb of corvel-btd run as the phone's central does: what it printed
    // once it ended well.
    std::optional<std::string> central(const std::vector<std::string> &args, std::chrono::milliseconds timeout = 20s) {
        const std::string printed = root.path() + "/central.out";
        ChildProcess verb = ChildProcess::startWithOutputIn(printed, BTD_PATH, args);
        const auto status = verb.wait(timeout);
        if (!status) {
            verb.signal(SIGKILL);
            verb.wait(10s);
        }
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
        return corvel::testing::readFile(printed);
    }

    // The PIN as the pairing screen shows it: the one six-digit text ("" when none shows).
    std::string shownPin() {
        std::string pin;
        waitUntil([&] {
            std::istringstream lines(dump());
            for (std::string line; std::getline(lines, line);) {
                const size_t at = line.find("text=\"");
                if (at == std::string::npos || line.size() < at + 13 || line[at + 12] != '"') continue;
                const std::string text = line.substr(at + 6, 6);
                if (text.find_first_not_of("0123456789") == std::string::npos) pin = text;
            }
            return !pin.empty();
        });
        return pin;
    }

    bool phoneSays(Value::Dictionary d) { return phone->send(setuplink::kSetupLinkService, 1, 0, {}, message(std::move(d))).has_value(); }

    std::string dump() {
        Value d = control({{"action", Value("dump")}});
        return d.get("dump") ? d.get("dump")->stringValue() : std::string();
    }
    // The screen, once a line of it holds the text.
    std::optional<std::string> dumpWith(const std::string &text) {
        std::string screen;
        if (!waitUntil([&] {
                tick();
                screen = dump();
                return screen.find(text) != std::string::npos;
            }))
            return std::nullopt;
        return screen;
    }
    // A tap at the centre of the first view whose dump line holds the text.
    bool tapOn(const std::string &text) {
        auto screen = dumpWith(text);
        auto at = screen ? centreOf(*screen, text) : std::nullopt;
        if (!at) return false;
        Value tapped = control({{"action", Value("tap")}, {"x", Value(at->first)}, {"y", Value(at->second)}});
        return tapped.get("result") && tapped.get("result")->boolValue();
    }
    bool tapText(const std::string &text) {
        if (!dumpWith("text=\"" + text + "\"")) return false;
        Value tapped = control({{"action", Value("tapText")}, {"text", Value(text)}});
        return tapped.get("result") && tapped.get("result")->boolValue();
    }

    TempRoot root;
    std::string bundle, output;
    ChildProcess devregd, shelld, relayd, keystored, btd, diagnosisd, app;
    std::unique_ptr<PhoneSimulator> phone;
    bool testClock_ = false;
};

}  // namespace

TEST_F(PairingGuideAppE2ETest, ThePhonePairsOutOfBandThenPushesAndPopsScreensByType) {
    launch();
    // The welcome screen brings its two devices in from the shipped pictures.
    ASSERT_TRUE(showing("KWBringDevicesNearViewController"));
    EXPECT_TRUE(waitUntil([&] {
        const std::string screen = dump();
        return screen.find("image=Ravav") != std::string::npos && screen.find("image=Companion") != std::string::npos;
    })) << dump();
    ASSERT_TRUE(pairOutOfBand());
    EXPECT_TRUE(waitLogged("showing LockOn animation"));
    EXPECT_TRUE(waitLogged("notifyPairingShouldContinue"));
    using namespace setuplink;
    for (int64_t type : {3, 4, 19})
        ASSERT_TRUE(phoneSays({{kSetupLinkOp, Value(kOpPushController)}, {kKeyType, Value(type)}, {kKeyFireTime, Value(0.0)}}));
    EXPECT_TRUE(showing("KWTermsViewController"));
    EXPECT_TRUE(showing("KWWristViewController"));
    EXPECT_TRUE(showing("KWBandkitAppsViewController"));
    ASSERT_TRUE(phoneSays({{kSetupLinkOp, Value(kOpPopToController)}, {kKeyType, Value(int64_t(3))}, {kKeyFireTime, Value(0.0)}}));
    EXPECT_TRUE(showing("KWTermsViewController", 2));

    // The link lost: the alert shows once.
    ASSERT_TRUE(phoneSays({{kSetupLinkOp, Value(kOpTransportUnreachable)}}));
    ASSERT_TRUE(phoneSays({{kSetupLinkOp, Value(kOpTransportUnreachable)}}));
    EXPECT_TRUE(waitLogged("Reachability alert already presented, not presenting twice"));
    EXPECT_EQ(logged("Transport Became Unreachable!"), 2u);

    ASSERT_TRUE(phoneSays({{kSetupLinkOp, Value(kOpTransportReachable)}}));
    EXPECT_TRUE(waitLogged("Transport Became Reachable."));
}

// Reset on the lost-connection alert is a tap on its button through the
// app's screen control, as a finger gives it: the window's own tap (the
// reminder to go on on the phone) must not take it.
TEST_F(PairingGuideAppE2ETest, ResetOnTheLostConnectionAlertAbortsPairingAndResetsTheFlow) {
    launch();
    ASSERT_TRUE(pairOutOfBand());
    ASSERT_TRUE(waitLogged("notifyPairingShouldContinue"));
    ASSERT_TRUE(push(3));
    ASSERT_TRUE(showing("KWTermsViewController"));
    ASSERT_TRUE(phoneSays({{setuplink::kSetupLinkOp, Value(setuplink::kOpTransportUnreachable)}}));
    std::string dump;
    ASSERT_TRUE(waitUntil([&] {
        Value d = control({{"action", Value("dump")}});
        dump = d.get("dump") ? d.get("dump")->stringValue() : "";
        return dump.find("Having trouble connecting to your phone.") != std::string::npos;
    })) << dump;
    Value tapped = control({{"action", Value("tapText")}, {"text", Value("Reset")}});
    ASSERT_TRUE(tapped.get("result") && tapped.get("result")->boolValue()) << tapped.description();
    EXPECT_TRUE(waitLogged("User reset the Setup flow."));
    EXPECT_TRUE(waitLogged("Aborted With Reason (User Reset Dead Transport)."));
    EXPECT_TRUE(waitLogged("Reset: Device, Transaction, Orientation, Insignia, Language, Nav Stack"));
    EXPECT_EQ(logged("remindUserToContinueOnCompanion"), 0u);
    EXPECT_TRUE(waitUntil([&] {
        Value d = control({{"action", Value("dump")}});
        return d.get("dump") && d.get("dump")->stringValue().find("Having trouble connecting") == std::string::npos;
    })) << "the alert goes with its button";
}

// The welcome screen's info button leads to the language list; keeping the
// language and taking a region leads to the screen that asks the user to
// open the phone's app. A PIN pairing the phone starts while that screen's
// info pane is open goes to the pairing screen in passcode mode, which shows
// the PIN and confirms it; the phone pairs with the PIN it reads there.
TEST_F(PairingGuideAppE2ETest, APinRequestWithTheInfoPaneOpenGoesToThePairingScreenAndPairs) {
    launch();
    ASSERT_TRUE(showing("KWBringDevicesNearViewController"));
    ASSERT_TRUE(tapOn("image=styledInfo"));
    ASSERT_TRUE(showing("WelkoLanguageController"));
    ASSERT_TRUE(tapText("English"));
    ASSERT_TRUE(showing("WelkoLocaleController"));
    ASSERT_TRUE(tapText("Afghanistan"));
    ASSERT_TRUE(showing("KWLaunchTrestloViewController"));
    ASSERT_TRUE(waitLogged("Will advance in 15 seconds"));
    // Its info button is the right item of the screen's navigation bar.
    Value pressed = control({{"action", Value("barItem")}, {"side", Value("right")}});
    ASSERT_TRUE(pressed.get("result") && pressed.get("result")->boolValue()) << pressed.description();
    ASSERT_TRUE(dumpWith("Where is the setup app?"));

    ASSERT_TRUE(phone->beginPin());
    ASSERT_TRUE(showing("KWMagnetViewController"));
    EXPECT_TRUE(waitLogged("KWAdvertisingController setSecurePairingEnabled:YES"));
    EXPECT_TRUE(waitLogged("User Entered Pin Flow"));
    EXPECT_TRUE(waitLogged("(UHP) Autostarted Pairing."));
    const std::string pin = shownPin();
    ASSERT_FALSE(pin.empty());
    EXPECT_TRUE(phone->enterPin(pin));
    EXPECT_TRUE(waitLogged("Did pair:"));
    EXPECT_EQ(logged(pin), 0u) << "the PIN is shown, never logged";
}

// Run with a screen folder, the guide writes the screens after the welcome
// screen too, which pauses its animations as it hands over: the PIN the
// phone asks for can be read there.
TEST_F(PairingGuideAppE2ETest, TheScreenFolderGetsThePinScreen) {
    const std::string screens = root.path() + "/screens";
    launch(false, screens);
    ASSERT_TRUE(pushSetup());
    ASSERT_TRUE(phone->beginPin());
    const std::string pin = shownPin();
    ASSERT_FALSE(pin.empty()) << dump();
    EXPECT_TRUE(waitUntil([&] {
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(screens, ec)) {
            if (entry.path().extension() != ".txt") continue;
            if (corvel::testing::readFile(entry.path().string()).find(pin) != std::string::npos) return true;
        }
        return false;
    }, 20s)) << "no screen written with the PIN";
}

// A PIN pairing the phone starts while the pairing screen shows (as it
// stays, advertising again, after the phone unpairs): the pairing request
// comes before the PIN is entered, so the setup transaction is told the
// phone only once the pairing completes, and nothing aborts the pairing.
TEST_F(PairingGuideAppE2ETest, APinPairingStartedOnThePairingScreenTellsThePhoneOnlyOncePaired) {
    launch();
    ASSERT_TRUE(pushSetup());
    ASSERT_TRUE(phone->beginPin());
    EXPECT_TRUE(waitLogged("User Entered Pin Flow"));
    const std::string pin = shownPin();
    ASSERT_FALSE(pin.empty()) << dump();
    ASSERT_TRUE(phone->enterPin(pin));
    EXPECT_TRUE(waitLogged("Did pair:"));
    EXPECT_TRUE(heard(setuplink::kOpBeginTransaction));
    EXPECT_EQ(logged("Message Send Failed"), 0u);
    EXPECT_EQ(logged("Cannot send"), 0u);
}

// Paired by PIN, the phone pushes its next screen: the PIN path goes with the
// pairing screen, and the new screen is what shows.
TEST_F(PairingGuideAppE2ETest, AfterAPinPairingThePhonesNextScreenShowsWithoutThePin) {
    launch();
    ASSERT_TRUE(pushSetup());
    ASSERT_TRUE(phone->beginPin());
    const std::string pin = shownPin();
    ASSERT_FALSE(pin.empty()) << dump();
    ASSERT_TRUE(phone->enterPin(pin));
    ASSERT_TRUE(waitLogged("Did pair:"));
    ASSERT_TRUE(push(3));
    ASSERT_TRUE(showing("KWTermsViewController"));
    std::string screen;
    EXPECT_TRUE(waitUntil([&] {
        screen = dump();
        return screen.find("Enter this code on your phone:") == std::string::npos;
    })) << screen;
    EXPECT_EQ(screen.find(pin), std::string::npos) << screen;
}

// As setup ends, the app has the text size it chose mirrored to the phone:
// the preference-mirroring service (played here) takes the request only from
// a holder of its client entitlement, as settingmirrord does.
TEST_F(PairingGuideAppE2ETest, AtTheEndOfSetupTheTextSizeGoesToTheMirroringServiceFromAnEntitledClient) {
    // What reached it, held apart from this case's frame, which a failed
    // assertion leaves early.
    struct Asked {
        std::mutex m;
        std::vector<std::pair<bool, std::string>> list;  // entitled, what was asked
        std::vector<std::shared_ptr<ipc::Connection>> peers;
    };
    auto asked = std::make_shared<Asked>();
    auto mirroring = ipc::Listener::create(prefs::kTPSServiceName, nullptr);
    ASSERT_TRUE(mirroring);
    struct Stop {
        std::shared_ptr<ipc::Listener> listener;
        std::shared_ptr<Asked> asked;
        ~Stop() {
            listener->cancel();
            std::vector<std::shared_ptr<ipc::Connection>> peers;
            {
                std::lock_guard lock(asked->m);
                peers.swap(asked->peers);
            }
            for (auto &p : peers) p->cancel();
        }
    } stop{mirroring, asked};
    mirroring->setEventHandler([asked](const ipc::ListenerEvent &e) {
        if (!e.peer) return;
        {
            std::lock_guard lock(asked->m);
            asked->peers.push_back(e.peer);
        }
        std::weak_ptr<ipc::Connection> weak = e.peer;
        e.peer->setEventHandler([asked, weak](const Value &message) {
            auto peer = weak.lock();
            if (!peer || ipc::isErrorEvent(message)) return;
            // The selector, then the bytes of its archived arguments (the domain among them).
            std::string what = message.get("com.ovrin.proxy.selector") ? message.get("com.ovrin.proxy.selector")->stringValue() : "";
            if (const Value *arguments = message.get("com.ovrin.proxy.arguments"); arguments && arguments->asArray())
                for (const Value &a : *arguments->asArray())
                    if (a.isData()) what.append(a.asData()->begin(), a.asData()->end());
            std::lock_guard lock(asked->m);
            asked->list.emplace_back(peer->hasEntitlement(prefs::kTPSClientEntitlement), std::move(what));
        });
        e.peer->activate();
    });
    mirroring->activate();
    launch();
    ASSERT_TRUE(pairOutOfBand());
    ASSERT_TRUE(waitLogged("notifyPairingShouldContinue"));
    ASSERT_TRUE(push(10));
    ASSERT_TRUE(showing("KWWelkoFinishedViewController"));
    ASSERT_TRUE(phone->ok(Value(Value::Dictionary{{"op", Value("syncState")}, {"progress", Value(int64_t{100})},
                                                  {"state", Value(int64_t{3})}})));
    ASSERT_TRUE(waitLogged("Still waiting for user to press crown..."));
    Value pressed = control({{"action", Value("button")}, {"button", Value(int64_t(shell::kButtonCrown))},
                             {"event", Value(int64_t(shell::kEventPress))}});
    ASSERT_TRUE(pressed.get("taker")) << pressed.description();
    ASSERT_TRUE(waitLogged("App running in"));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(asked->m);
        for (const auto &[entitled, what] : asked->list)
            if (entitled && what.rfind(prefs::kTPSSynchronizeSelector, 0) == 0 && what.find("com.ovrin.UIKit") != std::string::npos)
                return true;
        return false;
    })) << "the text size is not mirrored";
}

TEST_F(PairingGuideAppE2ETest, ALowBatteryBeforePairingHoldsSetupUntilThePowerComes) {
    devreg::control::BatteryChange low;
    low.level = 30;
    low.maxCapacity = 100;
    low.external = false;
    low.charging = false;
    ASSERT_EQ(devreg::control::setBattery(low).get("status")->intValue(-1), 0);
    launch();
    ASSERT_TRUE(showing("KWBatteryLevelWarningViewController"));
    EXPECT_TRUE(waitLogged("We Need Trap For Battery!"));
    devreg::control::BatteryChange plugged;
    plugged.external = true;
    plugged.charging = true;
    ASSERT_EQ(devreg::control::setBattery(plugged).get("status")->intValue(-1), 0);
    EXPECT_TRUE(waitLogged("Notify That We Can Untrap For Battery!"));
    EXPECT_TRUE(pushSetup());
}

TEST_F(PairingGuideAppE2ETest, ACrownHoldsRestartMenuUnpairsAndObliterates) {
    launch();
    ASSERT_TRUE(pairOutOfBand());
    ASSERT_TRUE(waitLogged("showing LockOn animation"));
    Value pressed = control({{"action", Value("button")}, {"button", Value(int64_t(shell::kButtonCrown))},
                             {"event", Value(int64_t(shell::kEventHold))}});
    ASSERT_TRUE(pressed.get("taker")) << pressed.description();
    EXPECT_EQ(pressed.get("taker")->stringValue(), "listener");
    std::optional<std::pair<double, double>> reset;
    ASSERT_TRUE(waitUntil([&] {
        Value dump = control({{"action", Value("dump")}});
        return dump.get("dump") && (reset = centreOf(dump.get("dump")->stringValue(), "text=\"Reset\""));
    }));
    Value tapped = control({{"action", Value("tap")}, {"x", Value(reset->first)}, {"y", Value(reset->second)}});
    EXPECT_TRUE(tapped.get("result") && tapped.get("result")->boolValue()) << tapped.description();
    EXPECT_TRUE(waitLogged("Aborted With Reason (User Reset Welko)."));
    EXPECT_TRUE(waitLogged("Attempting to unpair and obliterate..."));
    EXPECT_TRUE(waitLogged("Unpairing/obliterating from"));
}

TEST_F(PairingGuideAppE2ETest, ThePhoneDrivesPasscodeAndUnlockThenTheSyncTrapEndsSetupWhenTheSyncCompletes) {
    startKeyStore();
    // The phone hears the unlock's end without the wrist's pause before it.
    ASSERT_TRUE(corvel::testing::setKeyInPropertyList(prefs::pathForDomain("com.ovrin.PairingGuide"), "KWUnlockReportDelay",
                                                      Value(0.0)));
    // On the real clock: the app waits for the phone's answers, and a process
    // on the test clock moves to its next deadline whenever it is idle, which
    // would end those waits (30 s on the wrist) at once.
    launch();
    ASSERT_TRUE(pairOutOfBand());
    ASSERT_TRUE(waitLogged("notifyPairingShouldContinue"));
    using namespace setuplink;

    // The simple passcode: the phone hears it was set and is not long, never the passcode.
    ASSERT_TRUE(push(9));
    ASSERT_TRUE(showing("KWPasscodeController"));
    ASSERT_TRUE(typePasscode("1234"));
    EXPECT_TRUE(heard(kOpPasscodeSet, [](const Value &d) {
        return d.get(kKeySuccess) && d.get(kKeySuccess)->boolValue() && d.get(kKeyIsLong) && !d.get(kKeyIsLong)->boolValue() &&
               d.asDictionary()->size() == 3;
    }));
    ASSERT_TRUE(waitUntil([] { return keystore::deviceLockState() == keystore::kDeviceLockStateUnlocked; }));

    // Twin unlock: started, then finished with success.
    ASSERT_TRUE(push(15));
    ASSERT_TRUE(showing("KWUnlockZidizChoiceViewController"));
    EXPECT_TRUE(heard(kOpUnlockPairingStarted));
    EXPECT_TRUE(heard(kOpUnlockPairingFinished, [](const Value &d) { return d.get(kKeySuccess) && d.get(kKeySuccess)->boolValue(); }));

    // The finished screen shows the guided tour through the sync and ends
    // setup once the sync is done and the crown is pressed.
    ASSERT_TRUE(push(10));
    ASSERT_TRUE(showing("KWWelkoFinishedViewController"));
    ASSERT_TRUE(waitUntil([&] {
        Value d = control({{"action", Value("dump")}});
        return d.get("dump") && d.get("dump")->stringValue().find("Syncing. Meanwhile, try these:") != std::string::npos;
    }));
    auto syncState = [&](int64_t progress, int64_t state) {
        return phone->ok(Value(Value::Dictionary{{"op", Value("syncState")}, {"progress", Value(progress)}, {"state", Value(state)}}));
    };
    ASSERT_TRUE(syncState(57, 1));
    EXPECT_TRUE(waitLogged("(Progress: 0.570000)"));
    EXPECT_EQ(logged("Played system sound 1488"), 0u);
    ASSERT_TRUE(syncState(100, 3));
    EXPECT_TRUE(waitLogged("Still waiting for user to press crown..."));
    ASSERT_TRUE(waitUntil([&] {
        Value d = control({{"action", Value("dump")}});
        return d.get("dump") && d.get("dump")->stringValue().find("Sync complete. Press the crown") != std::string::npos;
    }));
    EXPECT_EQ(logged("Played system sound 1488"), 0u);
    Value pressed = control({{"action", Value("button")}, {"button", Value(int64_t(shell::kButtonCrown))},
                             {"event", Value(int64_t(shell::kEventPress))}});
    ASSERT_TRUE(pressed.get("taker")) << pressed.description();
    EXPECT_TRUE(waitLogged("User pressed Crown let's exit!"));
    EXPECT_TRUE(waitLogged("Played system sound 1488"));
    EXPECT_TRUE(waitLogged("_completeAndDismissSetup"));
    ASSERT_TRUE(waitUntil([] { return !shell::setupDismissals().empty(); }));
    EXPECT_FALSE(shell::setupDismissals().front().png.empty());
    EXPECT_EQ(shell::setupDismissals().front().requesterPid, int64_t(app.pid()));
}

TEST_F(PairingGuideAppE2ETest, ALockedPhoneRefusesUnlockWithThePhoneLockedText) {
    startKeyStore();
    launch();  // on the real clock, as above
    ASSERT_TRUE(pairOutOfBand());
    ASSERT_TRUE(waitLogged("notifyPairingShouldContinue"));
    ASSERT_TRUE(phone->ok(Value(Value::Dictionary{{"op", Value("setPhoneLocked")}, {"locked", Value(true)}})));
    ASSERT_TRUE(push(14));
    ASSERT_TRUE(showing("KWComplexPasscodeController"));
    ASSERT_TRUE(typePasscode("abcde"));
    using namespace setuplink;
    EXPECT_TRUE(heard(kOpPasscodeSet, [](const Value &d) { return d.get(kKeyIsLong) && d.get(kKeyIsLong)->boolValue(); }));
    ASSERT_TRUE(push(15));
    EXPECT_TRUE(waitLogged("Finished unlock pairing with FAILURE"));
    std::string dump;
    ASSERT_TRUE(waitUntil([&] {
        tick();
        Value d = control({{"action", Value("dump")}});
        dump = d.get("dump") ? d.get("dump")->stringValue() : "";
        return dump.find("Unlock your phone, then try again.") != std::string::npos;
    })) << dump;
    EXPECT_EQ(logged("abcde"), 0u);
}

// On an internal install a crown press on the language list offers "Submit
// Radix"; its reporter gathers the logs, zips them and advertises for a
// phone, which pairs with the code the screen shows and opens the pipe.
TEST_F(PairingGuideAppE2ETest, OnAnInternalInstallSubmitRadixSendsThePairedPhoneAZipOfThePairingLogs) {
    ASSERT_TRUE(devicefacts::setAnswer("InternalBuild", Value(true)));
    const auto build = devicefacts::stringAnswer("BuildVersion");
    ASSERT_TRUE(build);
    fs::create_directories(root.resolve("/var/log"));
    std::ofstream(root.resolve("/var/log/system.log")) << "booted\n";
    fs::create_directories(root.resolve("/var/mobile/Library/Logs"));
    std::ofstream(root.resolve("/var/mobile/Library/Logs/Deviceregistry.state")) << "registry state";
    btd = ChildProcess::start(BTD_PATH);
    diagnosisd = ChildProcess::start(DIAGNOSISD_PATH);
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(bluetooth::kServiceName)); }));
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(diagnosis::kTroveshotServiceName)); }));
    launch();  // on the real clock: the app waits on the diagnosis service and the central

    ASSERT_TRUE(showing("KWBringDevicesNearViewController"));
    ASSERT_TRUE(tapOn("image=styledInfo"));
    ASSERT_TRUE(showing("WelkoLanguageController"));
    EXPECT_EQ(dump().find("Submit Radix"), std::string::npos) << "hidden until the crown is pressed";
    Value pressed = control({{"action", Value("button")}, {"button", Value(int64_t(shell::kButtonCrown))},
                             {"event", Value(int64_t(shell::kEventPress))}});
    ASSERT_TRUE(pressed.get("taker")) << pressed.description();
    ASSERT_TRUE(tapText("Submit Radix"));
    ASSERT_TRUE(showing("KWRadixReporterController"));

    // The phone finds the reporter's service under its five-digit name.
    std::string name;
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream lines(central({"le-list"}).value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (line.find(setuplink::KWRadixReporterServiceUUIDString) != std::string::npos && line.size() > 7 && line[0] == '"' &&
                line[6] == '"')
                name = line.substr(1, 5);
        return !name.empty();
    }, 60s));
    EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << name;
    auto requested = central({"le-pair", name});
    ASSERT_TRUE(requested);
    const std::string peer = requested->substr(0, requested->find('\n'));
    ASSERT_FALSE(peer.empty());
    auto screen = dumpWith("BT code: ");
    ASSERT_TRUE(screen);
    const std::string code = screen->substr(screen->find("BT code: ") + 9, 6);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    // Shown, never logged (as a number of its own: longer ones may hold its digits).
    const std::string log = corvel::testing::readFile(output);
    for (size_t at = log.find(code); at != std::string::npos; at = log.find(code, at + 1))
        EXPECT_TRUE((at > 0 && std::isdigit(static_cast<unsigned char>(log[at - 1]))) ||
                    (at + 6 < log.size() && std::isdigit(static_cast<unsigned char>(log[at + 6]))))
            << log.substr(log.rfind('\n', at) + 1, 200);
    ASSERT_TRUE(central({"le-confirm", peer, code}));
    // The archive has no end marker: the pipe stays open until the user
    // leaves the screen with Done, which closes it.
    const std::string zip = root.path() + "/received.zip";
    ChildProcess receiving = ChildProcess::startWithOutputIn(root.path() + "/receive.out", BTD_PATH,
                                                             {"le-receive", peer, "radixReporterEndpoint", zip});
    ASSERT_TRUE(dumpWith("Done transferring"));
    Value done = control({{"action", Value("barItem")}, {"side", Value("right")}});
    ASSERT_TRUE(done.get("result") && done.get("result")->boolValue()) << done.description();
    EXPECT_TRUE(waitLogged("User requested Cancel. Popping view controller"));
    const auto received = receiving.wait(20s);
    ASSERT_TRUE(received && WIFEXITED(*received) && WEXITSTATUS(*received) == 0)
        << corvel::testing::readFile(root.path() + "/receive.out");

    const std::string unpacked = root.path() + "/received";
    Error error;
    ASSERT_TRUE(archivecopier::copy(zip, unpacked, {}, {}, &error)) << error.localizedDescription();
    EXPECT_EQ(corvel::testing::readFile(unpacked + "/pairingLogs/Deviceregistry.state"), "registry state");
    EXPECT_EQ(corvel::testing::readFile(unpacked + "/pairingLogs/BuildString.txt"), *build);
    bool report = false;
    for (const auto &entry : fs::directory_iterator(unpacked + "/pairingLogs")) {
        const std::string file = entry.path().filename().string();
        report = report || (file.starts_with("troveshot_") && file.ends_with(".zip"));
    }
    EXPECT_TRUE(report) << "the diagnosis service's report";
}
