// What the phone asks of wristfactsd and what it tells it to do, with every
// peer a process: corvel-relayd, corvel-phone-sim, corvel-appregistryd with
// two user apps, corvel-shelld, corvel-devregd, two signed usage bundles in
// the root's /System/Library/UsageBundles, accounts and legal texts, and
// wristfactsd started by corvel-launchd.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "companion/settings/tests/settings_test_support.h"
#include "companion/settings/tss_keyed_archiver_util.h"
#include "companion/settings/tss_server.h"
#include "companion/settings/tss_usage_bundle.h"
#include "platform/accounts/account_store.h"
#include "platform/appregistry/app_registry.h"
#include "platform/archive/error_object.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/devservices/devservices.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/peer_identity.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/setupsupport/setup_support.h"
#include "platform/shell/app_states.h"
#include "tests/e2e/wristfactsd/wristfactsd_test.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::socketAccepting;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char *kService = companion::kTSSRelayServiceName;

class WristfactsdFeaturesE2ETest : public WristfactsdTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        Policy policy;
        ASSERT_NO_FATAL_FAILURE(basePolicy(policy));
        auto &self = policy[selfKey()];
        self[appregistry::kInstallEntitlement] = Value(true);
        self[shell::kControlEntitlement] = Value(true);
        self[devreg::kControlEntitlement] = Value(true);
        policy[fs::canonical(SHELLD_PATH).string()] = corvel::testing::entitlementsInFile(SHELLD_ENTITLEMENTS);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        ASSERT_TRUE(settings_testing::writeFacts(
            root, {{"DiskUsage", Value(Value::Dictionary{{"TotalDataCapacity", Value(uint64_t{8000})},
                                                         {"AmountDataAvailable", Value(uint64_t{3000})}})}}));
        ASSERT_TRUE(settings_testing::installCodeSigningAnchor());
        ASSERT_FALSE(settings_testing::installUsageBundle(root, companion::kTSSUsageBundlesDirectory, "Alpha",
                                                          USAGE_BUNDLE_ALPHA_PATH, "AlphaUsageBundle")
                         .empty());
        ASSERT_FALSE(settings_testing::installUsageBundle(root, companion::kTSSUsageBundlesDirectory, "Beta",
                                                          USAGE_BUNDLE_BETA_PATH, "BetaUsageBundle")
                         .empty());

        devregd = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            devreg::mach_port_t master = 0;
            return devreg::IOMasterPort(devreg::MACH_PORT_NULL, &master) == devreg::kIOReturnSuccess;
        }));
        appregistryd = ChildProcess::start(APPREGISTRYD_PATH);
        shelld = ChildProcess::start(SHELLD_PATH);
        ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(appregistry::kServiceName)); }));
        ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(shell::kShellServiceName)); }));
        for (const char *id : {"com.example.maps", "com.example.notes"}) {
            appregistry::ApplicationRecord app;
            app.bundleID = id;
            app.displayName = std::string(id).substr(12);
            app.diskUsage = 4096;
            ASSERT_TRUE(appregistry::installApplication(app));
        }
        ASSERT_TRUE(shell::setBatteryUsage({0, 3600, 7200, true, false}));

        ASSERT_NO_FATAL_FAILURE(startWristfactsd());
    }

    void TearDown() override {
        WristfactsdTest::TearDown();
        for (ChildProcess *p : {&shelld, &appregistryd, &devregd})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
    }

    // A request from the phone and the wrist's answer of the type.
    std::optional<corvel::testing::SimMessage> ask(int64_t type, const Bytes &body, int64_t answerType) {
        auto id = paired.phone->send(kService, 0, type, body, {{"expectsResponse", Value(true)}});
        if (!id) return std::nullopt;
        return paired.phone->waitForMessage(
            kService, answerType, [&](const corvel::testing::SimMessage &m) { return m.peerResponse == *id; }, 20s);
    }
    bool tell(int64_t type, const Bytes &body) {
        auto id = paired.phone->send(kService, 0, type, body, {{"wantsClientAck", Value(true)}});
        return id && paired.phone->waitForOutcome(*id, true, 20s);
    }

    size_t launches() { return occurrences(readFile(launcherLog), "wristfactsd launched"); }

    ChildProcess devregd, appregistryd, shelld;
};

}  // namespace

TEST_F(WristfactsdFeaturesE2ETest, ThePhoneGetsUsageAboutAndPurgeAnswers) {
    auto usage = ask(1, {}, 2);
    ASSERT_TRUE(usage) << readFile(launcherLog);
    companion::TSSUsageRespMsg report;
    ASSERT_TRUE(report.readFromData(usage->body));
    ASSERT_EQ(report.appUsagesCount(), 2u);
    EXPECT_EQ(report.appUsagesAtIndex(0)->bundleIdentifier(), "com.example.maps");
    EXPECT_EQ(report.appUsagesAtIndex(0)->name(), "maps");
    EXPECT_EQ(report.appUsagesAtIndex(0)->staticSizeInBytes(), 4096u);
    std::set<std::string> bundles;
    for (const auto &b : report.bundleUsages()) bundles.insert(b->bundleIdentifier());
    EXPECT_EQ(bundles, (std::set<std::string>{"com.ovrin.test.alpha", "com.ovrin.test.beta"}));
    EXPECT_EQ(report.usedStorageInBytes(), 5000u);
    EXPECT_EQ(report.availableStorageInBytes(), 3000u);
    EXPECT_FLOAT_EQ(report.usageTimeInSeconds(), 3600.0f);
    EXPECT_FLOAT_EQ(report.standbyTimeInSeconds(), 7200.0f);
    EXPECT_TRUE(report.trusted());

    companion::TSSUsagePurgeBundleReqMsg purge;
    purge.setBundleIdentifier(std::string("com.ovrin.test.alpha"));
    auto purged = ask(3, purge.data(), 4);
    ASSERT_TRUE(purged) << readFile(launcherLog);
    companion::TSSUsagePurgeBundleRespMsg answer;
    ASSERT_TRUE(answer.readFromData(purged->body));
    auto error = std::dynamic_pointer_cast<archive::QFError>(companion::TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData(
        {archive::QFError::runtimeClass()}, answer.error()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 7);

    auto about = ask(5, {}, 6);
    ASSERT_TRUE(about) << readFile(launcherLog);
    companion::TSSAboutInfoRespMsg info;
    ASSERT_TRUE(info.readFromData(about->body));
    EXPECT_EQ(info.numberOfApps(), 2u);
    EXPECT_EQ(info.availableStorageInBytes(), 3000u);

    // A payload that does not read gets nothing back: the answer to the next
    // request, taken after it on the same queue, is the first thing back.
    const int64_t seen = paired.phone->received().empty() ? 0 : paired.phone->received().back().seq;
    ASSERT_TRUE(tell(5, Bytes{0x0a, 0x05, 0x01}));
    auto next = ask(5, {}, 6);
    ASSERT_TRUE(next) << readFile(launcherLog);
    auto first = paired.phone->waitForMessage(kService, std::nullopt, {}, 20s, seen);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, next->seq) << first->type;
    EXPECT_EQ(launches(), 1u);
}

TEST_F(WristfactsdFeaturesE2ETest, ThePhoneReadsAccountsLegalTextsAndLocales) {
    accounts::Account account;
    account.identifier = "acct-1";
    account.username = "someone@example.test";
    account.accountTypeIdentifier = accounts::kAccountTypeIdentifierMediaStore;
    account.authenticated = true;
    account.directoryIdentifier = 4242;
    ASSERT_TRUE(accounts::AccountStore::addAccount(account));
    const std::string texts = root.resolve(std::string(setupsupport::kSetupSupportFolder) + "/en.lproj");
    fs::create_directories(texts);
    std::ofstream(texts + "/" + setupsupport::kLicenseFileName) << "licence";
    std::ofstream(texts + "/" + setupsupport::kSignalAbsorptionRateFileName) << "sar";
    fs::create_directories(root.resolve("/Applications/PairingGuide.app"));
    std::ofstream(root.resolve("/Applications/PairingGuide.app/acknowledgements.html")) << "thanks";

    auto listed = ask(9, {}, 10);
    ASSERT_TRUE(listed) << readFile(launcherLog);
    companion::TSSAccountsInfoRespMsg list;
    ASSERT_TRUE(list.readFromData(listed->body));
    ASSERT_EQ(list.accountsCount(), 1u);
    EXPECT_EQ(list.accountAtIndex(0)->username(), "someone@example.test");
    EXPECT_EQ(list.accountAtIndex(0)->qVID(), "4242");

    companion::TSSLegalDocumentsReqMsg legalRequest;
    legalRequest.addPreferredLanguages("en-GB");
    auto legal = ask(20, legalRequest.data(), 21);
    ASSERT_TRUE(legal) << readFile(launcherLog);
    companion::TSSLegalDocumentsRespMsg documents;
    ASSERT_TRUE(documents.readFromData(legal->body));
    ASSERT_TRUE(documents.license() && documents.legalNotices());
    EXPECT_EQ(std::string(documents.license()->begin(), documents.license()->end()), "licence");
    EXPECT_EQ(std::string(documents.legalNotices()->begin(), documents.legalNotices()->end()), "thanks");
    EXPECT_TRUE(documents.sarUrlAdded());

    auto locales = ask(22, {}, 23);
    ASSERT_TRUE(locales) << readFile(launcherLog);
    companion::TSSLocalesInfoRespMsg localeInfo;
    ASSERT_TRUE(localeInfo.readFromData(locales->body));
    EXPECT_GT(localeInfo.localeIdentifiersCount(), 100u);
    EXPECT_GT(localeInfo.numberingSystemsCount(), 0u);
    EXPECT_EQ(launches(), 1u);
}

TEST_F(WristfactsdFeaturesE2ETest, ThePhoneListsInstallsAndRemovesProfiles) {
    const std::string file = root.path() + "/wifi.profile";
    ASSERT_TRUE(plist::writeFileAtomically(
        file, Value(Value::Dictionary{{"Identifier", Value("com.example.wifi")}, {"Name", Value("Office Wi-Fi")}}),
        plist::Format::Xml));
    auto ctl = ChildProcess::start(MANAGEDCONFIGCTL_PATH, {"install-profile", file});
    ASSERT_EQ(ctl.wait(20s), 0);

    auto listed = ask(11, {}, 12);
    ASSERT_TRUE(listed) << readFile(launcherLog);
    companion::TSSProfilesInfoRespMsg list;
    ASSERT_TRUE(list.readFromData(listed->body));
    ASSERT_EQ(list.configProfilesCount(), 1u);
    EXPECT_EQ(list.configProfileAtIndex(0)->friendlyName(), std::string("Office Wi-Fi"));

    companion::TSSInstallProfileReqMsg install;
    install.setProfileData(*plist::serialize(Value(Value::Dictionary{{"Identifier", Value("com.example.mail")}}),
                                             plist::Format::Binary));
    auto installed = ask(15, install.data(), 16);
    ASSERT_TRUE(installed) << readFile(launcherLog);
    EXPECT_TRUE(installed->body.empty());
    companion::TSSRemoveProfileReqMsg remove;
    remove.setIdentifier(std::string("com.example.wifi"));
    ASSERT_TRUE(ask(17, remove.data(), 18)) << readFile(launcherLog);

    listed = ask(11, {}, 12);
    ASSERT_TRUE(listed) << readFile(launcherLog);
    companion::TSSProfilesInfoRespMsg after;
    ASSERT_TRUE(after.readFromData(listed->body));
    ASSERT_EQ(after.configProfilesCount(), 1u);
    EXPECT_EQ(after.configProfileAtIndex(0)->identifier(), std::string("com.example.mail"));
}

TEST_F(WristfactsdFeaturesE2ETest, ThePhoneRenamesErasesAndRebootsTheWrist) {
    // The erase's unpair begins a twentieth of a second after the request,
    // not a second: read as the daemon, started below, takes the request.
    ASSERT_TRUE(corvel::testing::setKeyInPropertyList(platform::prefs::pathForDomain("com.ovrin.tikosystemsettings"),
                                                      "obliterate-delay", Value(0.05)));
    // hostgate's value store as local clients reach it: its local socket,
    // framed property lists, and a write only for a peer whose entitlements
    // name the key.
    struct Store {
        std::mutex mutex;
        std::vector<Value> requests;
        std::vector<bool> entitled;
    };
    auto store = std::make_shared<Store>();
    const std::string socketPath = paths::resolve("/var/run/hostgated.socket");
    fs::create_directories(fs::path(socketPath).parent_path());
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    std::atomic<bool> stopping{false};
    std::thread server([&, store] {
        while (!stopping) {
            pollfd p{listening, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const auto peer = ipc::peerIdentityOfSocket(fd);
            devservices::Connection connection(fd);
            Value message;
            if (connection.receiveMessage(&message) != devservices::kHostgateE_Success) continue;
            bool entitled = false;
            const Value keys =
                peer ? ipc::EntitlementPolicy::shared().entitlement(*peer, "com.ovrin.private.hostgate.finegrained-set")
                     : Value();
            if (const Value::Array *list = keys.asArray())
                for (const Value &k : *list) entitled = entitled || k.stringValue() == "NULL/DeviceName";
            {
                std::lock_guard lock(store->mutex);
                store->requests.push_back(message);
                store->entitled.push_back(entitled);
            }
            Value reply = Value::dictionary();
            reply.set("Request", "SetValue");
            if (!entitled) reply.set("Error", "SetProhibited");
            connection.sendMessage(reply);
        }
    });
    struct Stop {
        std::atomic<bool> &stopping;
        std::thread &server;
        int fd;
        ~Stop() {
            stopping = true;
            server.join();
            ::close(fd);
        }
    } stop{stopping, server, listening};

    companion::TSSSetDeviceNameReqMsg rename;
    rename.setName("Wrist of Ana");
    ASSERT_TRUE(tell(7, rename.data())) << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(store->mutex);
        return store->requests.size() == 1;
    }, 20s)) << readFile(launcherLog);
    {
        std::lock_guard lock(store->mutex);
        EXPECT_EQ(store->requests[0].get("Key")->stringValue(), "DeviceName");
        EXPECT_EQ(store->requests[0].get("Value")->stringValue(), "Wrist of Ana");
        EXPECT_EQ(store->requests[0].get("Domain"), nullptr);
        EXPECT_TRUE(store->entitled[0]);
    }
    EXPECT_TRUE(waitUntil([&] { return readFile(launcherLog).find("Successfully set name: (Wrist of Ana)") != std::string::npos; }));

    ASSERT_TRUE(tell(19, Bytes{0x01, 0x02}));
    ASSERT_TRUE(waitUntil([] {
        const Value reboots = devreg::control::copyRebootRequests();
        const Value *list = reboots.get("requests");
        return list && list->asArray() && list->asArray()->size() == 1;
    }, 20s)) << readFile(launcherLog);
    auto asked = shell::shutdowns();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].options.reason, "TikoSystemSettings reboot");
    EXPECT_EQ(asked[0].options.rebootType, 1);

    companion::TSSObliterateMsg erase;
    erase.setCapability(true);
    ASSERT_TRUE(tell(8, erase.data()));
    ASSERT_TRUE(waitUntil([&] { return !paired.registry->isPaired(); }, 20s)) << readFile(launcherLog);
    // The registry may tell of the unpair before the daemon hears it has begun.
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("Unpaired with error:") != std::string::npos; }, 20s))
        << readFile(launcherLog);
    const std::string log = readFile(launcherLog);
    EXPECT_NE(log.find("BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2"), std::string::npos) << log;
    EXPECT_NE(log.find("Unpaired with error: ((null))"), std::string::npos) << log;
}

TEST_F(WristfactsdFeaturesE2ETest, ALanguageChangeDuringASlowPurgeWaitsForItsReply) {
    const std::string hold = root.path() + "/usage-purge-hold";
    std::ofstream(hold).put('1');
    companion::TSSUsagePurgeBundleReqMsg purge;
    purge.setBundleIdentifier(std::string("com.ovrin.test.alpha"));
    auto id = paired.phone->send(kService, 0, 3, purge.data(), {{"expectsResponse", Value(true)}});
    ASSERT_TRUE(id);
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("to ask it to purge") != std::string::npos; }, 20s))
        << readFile(launcherLog);
    ASSERT_EQ(notify::post(companion::kTSSLanguageChangedNotification), notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("System language changed") != std::string::npos; }, 20s));
    // The purge holds a transaction: the daemon stays until it has answered.
    EXPECT_FALSE(paired.phone->waitForMessage(kService, 4, {}, 200ms));
    EXPECT_EQ(occurrences(readFile(launcherLog), "exited with status"), 0u);
    fs::remove(hold);
    auto answer = paired.phone->waitForMessage(
        kService, 4, [&](const corvel::testing::SimMessage &m) { return m.peerResponse == *id; }, 20s);
    ASSERT_TRUE(answer) << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return occurrences(readFile(launcherLog), "exited with status") == 1; }, 20s))
        << readFile(launcherLog);
    // The next request starts it again.
    ASSERT_TRUE(ask(5, {}, 6)) << readFile(launcherLog);
    EXPECT_EQ(launches(), 2u);
}
