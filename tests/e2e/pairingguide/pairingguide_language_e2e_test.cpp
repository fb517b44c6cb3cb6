// PairingGuide's language road as it runs: the app on its test clock with
// corvel-relayd, corvel-phone-sim, corvel-shelld and wristfactsd, among
// French access points. Choosing German and Switzerland restarts the app
// through the shell (the test starts it again, as the launcher would), and
// the restarted app stands on the region screen's saved picture until the
// screen after it shows.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "companion/settings/tss_connection_handler.h"
#include "companion/setup/language/welko_locale_controller.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/relay/relay_constants.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell.h"
#include "platform/shell/ui_control.h"
#include "platform/wifi/wifi.h"
#include "tests/e2e/pairingguide/screen_points.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::PhoneSimulator;
using corvel::testing::readFile;
using corvel::testing::socketAccepting;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
using pairingguide_testing::centreOf;

namespace {

constexpr const char *kControl = "com.ovrin.PairingGuide.language-test-control";

class PairingGuideLanguageE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        policy[fs::canonical(APP_PATH).string()] = corvel::testing::entitlementsInFile(APP_ENTITLEMENTS);
        policy[fs::canonical(SHELLD_PATH).string()] = corvel::testing::entitlementsInFile(SHELLD_ENTITLEMENTS);
        policy[fs::canonical(WRISTFACTSD_PATH).string()] = corvel::testing::entitlementsInFile(WRISTFACTSD_ENTITLEMENTS);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[shell::kControlEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        // The access points around all say France.
        std::vector<Value> networks;
        for (const char *ssid : {"Cafe-Lyon", "Maison", "Gare-Wifi"}) {
            Value record = Value::dictionary();
            record.set(wifi::kSSIDKey, ssid);
            record.set(wifi::kCountryCodeKey, Value(Bytes{'F', 'R', ' '}));
            networks.push_back(std::move(record));
        }
        ASSERT_TRUE(wifi::setSimulatedScanResults(networks));

        bundle = root.path() + "/PairingGuide.resources";
        fs::copy(RESOURCES_PATH, bundle, fs::copy_options::recursive);

        shelld = ChildProcess::start(SHELLD_PATH);
        relayd = ChildProcess::start(RELAYD_PATH);
        for (const std::string &service :
             {std::string(relay::kRelayServiceName), std::string("com.ovrin.corvel-relayd.link"),
              std::string(shell::kShellServiceName)})
            ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath(service)); }));
        PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        phone = PhoneSimulator::start(root, options);
        ASSERT_TRUE(phone);
        factsLog = root.path() + "/wristfactsd.out";
        wristfactsd = ChildProcess::startWithOutputIn(factsLog, WRISTFACTSD_PATH);
        ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(companion::kTSSServiceName)); }))
            << readFile(factsLog);
        for (const char *name : {"OvrinLanguagePreferencesChangedNotification", "com.ovrin.language.changed"}) {
            int token = -1;
            ASSERT_EQ(notify::registerCheck(name, &token), notify::kStatusOK);
            tokens.push_back(token);
        }
    }

    void TearDown() override {
        for (int t : tokens) notify::cancel(t);
        if (app.running()) app.signal(SIGKILL);
        app.wait(10s);
        phone.reset();
        for (auto *p : {&wristfactsd, &relayd, &shelld})
            if (p->running()) {
                p->signal(SIGTERM);
                EXPECT_TRUE(p->wait(10s));
            }
    }

    // The app as the launcher starts it, on the test clock, its output in a
    // file of its own per launch.
    void launch(std::map<std::string, std::string> more = {}) {
        output = root.path() + "/app-" + std::to_string(++launches) + ".out";
        // The device's language until the user picks one: English.
        more.insert({{"CORVEL_PAIRINGGUIDE_BUNDLE", bundle}, {"CORVEL_UI_CONTROL_SERVICE", kControl},
                     {"CORVEL_TEST_CLOCK", "1"}, {"LC_ALL", "en_US.UTF-8"}});
        app = ChildProcess::startWithOutputIn(output, APP_PATH, {}, more);
        const std::string socket = ipc::serviceSocketPath(kControl);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(socket) && socketAccepting(socket); }, 20s)) << readFile(output);
    }
    Value control(Value::Dictionary request) { return shell::appUIControl(kControl, Value(std::move(request))); }

    bool logged(const std::string &text) { return readFile(output).find(text) != std::string::npos; }
    bool waitLogged(const std::string &text) { return waitUntil([&] { return logged(text); }, 20s); }
    bool showing(const std::string &screen) { return waitLogged("Setup showing controller " + screen); }

    std::string dump() {
        Value d = control({{"action", Value("dump")}});
        return d.get("dump") ? d.get("dump")->stringValue() : std::string();
    }
    // The screen, once it shows every one of the texts.
    std::optional<std::string> dumpWith(std::vector<std::string> texts) {
        std::string screen;
        if (!waitUntil([&] {
                screen = dump();
                return std::all_of(texts.begin(), texts.end(),
                                   [&](const std::string &t) { return screen.find(t) != std::string::npos; });
            }, 20s))
            return std::nullopt;
        return screen;
    }
    // A tap at the centre of the first view whose dump line holds the text.
    bool tapOn(const std::string &text) {
        auto screen = dumpWith({text});
        auto at = screen ? centreOf(*screen, text) : std::nullopt;
        if (!at) return false;
        Value tapped = control({{"action", Value("tap")}, {"x", Value(at->first)}, {"y", Value(at->second)}});
        return tapped.get("result") && tapped.get("result")->boolValue();
    }
    bool tapText(const std::string &text) {
        if (!dumpWith({"text=\"" + text + "\""})) return false;
        Value tapped = control({{"action", Value("tapText")}, {"text", Value(text)}});
        return tapped.get("result") && tapped.get("result")->boolValue();
    }
    // Scrolls the list down a page at a time until the row shows, then taps
    // it; offset is the list's line of the dump then ("offset=(x, y)").
    bool scrollToAndTap(const std::string &text, std::string *offset) {
        for (int64_t pages = 1; pages <= 60; ++pages) {
            const std::string screen = dump();
            if (screen.find("text=\"" + text + "\"") != std::string::npos) {
                const size_t at = screen.find("offset=(");
                if (at == std::string::npos) return false;
                *offset = screen.substr(at, screen.find(')', at) + 1 - at);
                return tapText(text);
            }
            control({{"action", Value("scroll")}, {"pages", Value(pages)}});
        }
        return false;
    }
    // The status bar's back button, until the screen below shows again.
    bool back(const std::string &screen) {
        const size_t before = count("Setup showing controller " + screen);
        Value pressed = control({{"action", Value("back")}});
        if (!pressed.get("result") || !pressed.get("result")->boolValue()) return false;
        return waitUntil([&] { return count("Setup showing controller " + screen) > before; }, 20s);
    }
    size_t count(const std::string &text) { return corvel::testing::occurrences(readFile(output), text); }
    std::vector<bool> posted() {
        std::vector<bool> out;
        for (int t : tokens) {
            bool p = false;
            notify::check(t, &p);
            out.push_back(p);
        }
        return out;
    }

    TempRoot root;
    std::string bundle, output, factsLog;
    int launches = 0;
    ChildProcess shelld, relayd, wristfactsd, app;
    std::unique_ptr<PhoneSimulator> phone;
    std::vector<int> tokens;
};

size_t position(const std::string &text, const std::string &what) {
    const size_t at = text.find(what);
    return at == std::string::npos ? text.size() : at;
}

}  // namespace

TEST_F(PairingGuideLanguageE2ETest, GermanInSwitzerlandRestartsTheAppOntoTheRegionScreensPicture) {
    ASSERT_NO_FATAL_FAILURE(launch());
    // The welcome screen greets in the guessed language first.
    ASSERT_TRUE(showing("KWBringDevicesNearViewController"));
    ASSERT_TRUE(waitLogged("DisplayLanguages: (fr, ")) << readFile(output);
    ASSERT_TRUE(dumpWith({"Approchez votre téléphone de cet appareil."}));
    ASSERT_TRUE(waitLogged("Setup Assistant Location: Wifi scan guessed countries: '(FR)'")) << readFile(output);

    // The guess is kept for two hours. The language list is made with the
    // first screen, before a scan can end, so it is the next start (after a
    // stop, as after a reboot) whose list the guess leads.
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait(20s));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(showing("KWBringDevicesNearViewController"));
    ASSERT_TRUE(waitLogged("Setup Assistant Location: countries from defaults = '(FR)'")) << readFile(output);

    // The info button leads to the language list, French at its head.
    ASSERT_TRUE(tapOn("image=styledInfo"));
    ASSERT_TRUE(showing("WelkoLanguageController"));
    auto list = dumpWith({"text=\"français\"", "text=\"English\""});
    ASSERT_TRUE(list) << dump();
    EXPECT_LT(position(*list, "text=\"français\""), position(*list, "text=\"English\""));

    // Another base language asks first, in that language.
    ASSERT_TRUE(tapText("Deutsch"));
    ASSERT_TRUE(waitLogged("Confirm Language Change with User..."));
    ASSERT_TRUE(dumpWith({"Die Sprache dieses Geräts ändern?"}));
    ASSERT_TRUE(tapOn("image=lang-accept"));

    // The region list suggests France, named in German, above the rest.
    ASSERT_TRUE(showing("WelkoLocaleController"));
    auto regions = dumpWith({"Wähle dein Land oder deine Region", "text=\"Frankreich\"", "text=\"Afghanistan\""});
    ASSERT_TRUE(regions) << dump();
    EXPECT_LT(position(*regions, "text=\"Frankreich\""), position(*regions, "text=\"Afghanistan\""));
    EXPECT_EQ(posted(), (std::vector<bool>{false, false}));
    std::string offset;
    ASSERT_TRUE(scrollToAndTap("Schweiz", &offset));

    // German needs other strings than English: the app saves its picture,
    // posts both notifications (wristfactsd ends on the second), asks the
    // shell to start it again and ends.
    ASSERT_TRUE(waitLogged("Saving image")) << readFile(output);
    const pid_t first = app.pid();
    auto status = app.wait(20s);
    ASSERT_TRUE(status) << readFile(output);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string picture = root.resolve(companion::kLocaleScreenshotFolder) + "/languagesPaneBackupAll.png";
    EXPECT_EQ(readFile(picture).substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(posted(), (std::vector<bool>{true, true}));
    auto relaunches = shell::setupRelaunches();
    EXPECT_NE(std::find(relaunches.begin(), relaunches.end(), int64_t(first)), relaunches.end());
    EXPECT_TRUE(wristfactsd.wait(20s)) << readFile(factsLog);
    EXPECT_NE(readFile(factsLog).find("System language changed"), std::string::npos);

    // Started again, in German: the region screen stands in fake mode on its
    // picture, without its table, until the screen after it shows.
    const std::string screens = root.path() + "/screens";
    ASSERT_NO_FATAL_FAILURE(launch({{"CORVEL_UI_SCREEN_PNG_DIR", screens}}));
    ASSERT_TRUE(waitLogged("Setup Assistant Locale: initializing with fake mode = Yes")) << readFile(output);
    ASSERT_TRUE(waitLogged("Loading image " + picture)) << readFile(output);
    ASSERT_TRUE(showing("KWLaunchTrestloViewController")) << readFile(output);
    // The first screen written whole (the next one has begun) is the picture.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(screens + "/screen-002.txt"); }, 20s));
    const std::string fake = readFile(screens + "/screen-001.txt");
    EXPECT_NE(fake.find("image=languagesPaneBackup"), std::string::npos) << fake;
    EXPECT_EQ(fake.find("KUICTableView"), std::string::npos) << fake;

    // The screens after it speak German; back on the region screen, its
    // live table stands where the picture was taken.
    ASSERT_TRUE(showing("KWMagnetViewController"));
    ASSERT_TRUE(back("KWLaunchTrestloViewController"));
    ASSERT_TRUE(dumpWith({"Öffne die Setup-App auf deinem Telefon"})) << dump();
    ASSERT_TRUE(back("WelkoLocaleController"));
    auto real = dumpWith({"text=\"Schweiz\"", offset});
    ASSERT_TRUE(real) << dump();
    EXPECT_EQ(real->find("languagesPaneBackup"), std::string::npos) << *real;
}
