// assetpulld between a local client and the simulated phone: the relay and
// the phone as processes, the daemon started by the launcher at the first
// request; the test asks for icons as a client does and scripts the phone's
// answers.

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "companion/agents/assetpulld/RPC/proto/trg_pb_messages.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"
#include "platform/value/plist.h"
#include "platform/resources/icon_renderer.h"
#include "platform/resources/resource_cache.h"
#include "tests/support/app_bundles.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::socketAccepting;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char *kRelayService = "com.ovrin.private.fusel.assetpull";
constexpr const char *kService = "com.ovrin.tiko.tikoassetpull";
constexpr auto kWait = 30s;
// The test's own relay service, which hears of the phone as the daemon's does.
constexpr const char *kWatchService = "com.ovrin.private.test.assetpull-watch";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class AssetPullE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        self[kService] = Value(true);
        self[relay::kRLYClientEntitlement] = Value(true);
        self[relay::kRLYServicesEntitlement] = Value(Value::Array{Value(kWatchService)});
        policy[fs::canonical(ASSETPULLD_PATH).string()] = corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "assetpulld");
        policy[fs::canonical(CACHEDELETECTL_PATH).string()] = corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-cachedeletectl");
        policy[fs::canonical(APPREGISTRYD_PATH).string()] = corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-appregistryd");
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        entitlementPolicy = policy;

        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));

        appregistryd = ChildProcess::start(APPREGISTRYD_PATH);
        ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(appregistry::kServiceName)); }));

        const std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
        fs::create_directories(folder);
        std::string shipped = readFile(std::string(DELIVERABLES_DIR) + "/assetpulld/launch.plist");
        ASSERT_FALSE(shipped.empty());
        const std::string bin = fs::path(ASSETPULLD_PATH).parent_path().string();
        for (size_t at; (at = shipped.find("@CORVEL_BIN@")) != std::string::npos;) shipped.replace(at, 12, bin);
        std::ofstream(folder + "/assetpulld.plist") << shipped;
        launcherLog = root.path() + "/launcher.log";
        launcher = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog);
        ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(kService)); }, kWait));
    }

    void TearDown() override {
        client.reset();
        corvel::testing::stopLauncher(launcher);
        paired.phone.reset();
        paired.registry.reset();
        for (ChildProcess *p : {&appregistryd, &paired.relayd})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
    }

    // The icon, nothing for a reply without one; the reply itself in *raw.
    std::optional<Bytes> icon(const std::string &bundle, int32_t variant, double timeout, Value *raw = nullptr) {
        if (!client) {
            client = ipc::Connection::createForService(kService, nullptr);
            client->setEventHandler([](const Value &) {});
            client->activate();
        }
        Value request = Value::dictionary();
        request.set("op", Value("nbxGetIconForBundleID:iconVariant:withTimeout:"));
        request.set("bundleID", Value(bundle));
        request.set("iconVariant", Value(variant));
        request.set("timeout", Value(timeout));
        Value reply = client->sendWithReplySync(request, 20s);
        if (raw) *raw = reply;
        const Value *i = reply.get("icon");
        if (!i || !i->asData()) return std::nullopt;
        return *i->asData();
    }

    // Whether the wrist's relay has told its services the phone is nearby
    // or not, as the daemon asks before it sends a request.
    bool relayTellsNearby(bool nearby) {
        auto watch = relay::RLYService::createWithService(kWatchService);
        if (!watch) return false;
        return waitUntil([&] {
            for (const auto &d : watch->devices())
                if (d && d->isDefaultPairedDevice()) return d->isNearby() == nearby;
            return false;
        }, kWait);
    }

    size_t requestsAtPhone() {
        size_t n = 0;
        for (const auto &m : paired.phone->received())
            if (m.service == kRelayService && m.type == 0 && !m.isResponse) ++n;
        return n;
    }

    int purge(int urgency) {
        auto tool = ChildProcess::start(CACHEDELETECTL_PATH,
                                        {"purge", "com.ovrin.mobile.cache_delete_tiko_asset_pull", "1000",
                                         std::to_string(urgency)});
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // A built-in app with a 64-pixel icon and the given tags.
    void installApp(const std::string &id, const std::string &name, std::vector<std::string> tags) {
        auto bundle = corvel::testing::simpleAppBundle(id, name);
        if (!tags.empty()) {
            Value::Array a;
            for (auto &t : tags) a.emplace_back(t);
            bundle.info["HDAppTags"] = Value(std::move(a));
        }
        ASSERT_TRUE(corvel::testing::writeAppBundle(bundle));
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
        cairo_surface_write_to_png(s, (root.resolve(bundle.folder) + "/Icon.png").c_str());
        cairo_surface_destroy(s);
        auto tool = ChildProcess::start(APPREGISTRYD_PATH, {"install-bundle", bundle.folder, "--type", "System"});
        auto status = tool.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    // The phone's request, and the wrist's answer to it.
    std::optional<corvel::testing::SimMessage> ask(uint16_t type, const Bytes &body) {
        const int64_t after = paired.phone->received().empty() ? 0 : paired.phone->received().back().seq;
        auto id = paired.phone->send(kRelayService, 0, type, body, {{"expectsResponse", Value(true)}});
        if (!id) return std::nullopt;
        return paired.phone->waitForMessage(
            kRelayService, type, [&](const corvel::testing::SimMessage &m) { return m.isResponse && m.peerResponse == *id; },
            kWait, after);
    }

    TempRoot root;
    decltype(corvel::testing::phoneSimulatorEntitlements("")) entitlementPolicy;
    ChildProcess appregistryd, launcher;
    std::string launcherLog;
    corvel::testing::PairedPhone paired;
    std::shared_ptr<ipc::Connection> client;
};

}  // namespace

TEST_F(AssetPullE2ETest, IconsComeFromThePhoneThenFromTheCacheUntilACriticalPurge) {
    companion::TRGPBResourceResponse answer;
    answer.setResource(text("icon-of-a"));
    ASSERT_TRUE(paired.phone->autoReply(kRelayService, 0, 0, answer.data()));

    EXPECT_EQ(icon("com.example.a", 38, 10), text("icon-of-a")) << readFile(launcherLog);
    ASSERT_EQ(requestsAtPhone(), 1u);
    for (const auto &m : paired.phone->received()) {
        if (m.service != kRelayService) continue;
        auto sent = protobuf::Message::createWithData<companion::TRGPBResourceRequest>(m.body);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->bundleID(), "com.example.a");
        EXPECT_EQ(sent->type(), 1);
        EXPECT_EQ(sent->iconVariant(), 38);
        EXPECT_TRUE(m.expectsResponse);
    }

    // The phone away: the cache answers, with nothing sent.
    ASSERT_TRUE(paired.phone->setInRange(false));
    ASSERT_TRUE(paired.phone->waitConnected(false));
    ASSERT_TRUE(relayTellsNearby(false));
    // The daemon hears it on a relay connection of its own, maybe later: an
    // icon nobody has is refused without asking once it has. A probe asked
    // before then goes nowhere, the phone being away.
    ASSERT_TRUE(waitUntil([&] {
        icon("com.example.probe", 38, 0.05);
        return readFile(launcherLog).find("will not request icon for com.example.probe") != std::string::npos;
    }, kWait)) << readFile(launcherLog);
    EXPECT_EQ(icon("com.example.a", 38, 10), text("icon-of-a"));
    EXPECT_FALSE(icon("com.example.a", 39, 10).has_value());  // not cached, and no phone to ask
    EXPECT_EQ(corvel::testing::occurrences(readFile(launcherLog), "Requesting icon for com.example.a.1.39"), 0u)
        << readFile(launcherLog);

    EXPECT_EQ(purge(2), 0);
    EXPECT_EQ(icon("com.example.a", 38, 10), text("icon-of-a"));
    EXPECT_EQ(purge(3), 0);
    EXPECT_FALSE(icon("com.example.a", 38, 10).has_value());

    ASSERT_TRUE(paired.phone->setInRange(true));
    ASSERT_TRUE(paired.phone->waitConnected(true));
    ASSERT_TRUE(waitUntil([&] { return icon("com.example.a", 38, 10) == text("icon-of-a"); }, kWait));
    EXPECT_EQ(requestsAtPhone(), 2u);
}

TEST_F(AssetPullE2ETest, ASilentPhoneGivesNothingAtTwiceTheTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    Value reply;
    // The relay is given 0.3 s: still ample for the request to reach the
    // phone, whose receipt the count below shows.
    EXPECT_FALSE(icon("com.example.silent", 38, 0.3, &reply).has_value());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(reply.isDictionary() && !reply.contains(ipc::kErrorKey)) << reply.description();
    EXPECT_GE(took, 570ms);
    EXPECT_EQ(requestsAtPhone(), 1u);
}

TEST_F(AssetPullE2ETest, ThePhoneGetsTheWristsIconsSinglyAndInAFullSync) {
    installApp("com.example.shown", "Shown", {});
    installApp("com.example.hidden", "Hidden", {"hidden"});
    installApp("com.example.docked", "Docked", {"hidden", "showInDockSettings"});

    // Type 1 without a variant asks for variant 0.
    companion::TRGPBResourceRequest request;
    request.setType(1);
    request.setBundleID("com.example.shown");
    auto answer = ask(0, request.data());
    ASSERT_TRUE(answer) << readFile(launcherLog);
    auto response = protobuf::Message::createWithData<companion::TRGPBResourceResponse>(answer->body);
    ASSERT_NE(response, nullptr);
    ASSERT_TRUE(response->hasResource());
    cairo_surface_t *png = nullptr;
    {
        const std::string file = root.path() + "/answer.png";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(response->resource().data()),
                                                    std::streamsize(response->resource().size()));
        png = cairo_image_surface_create_from_png(file.c_str());
    }
    EXPECT_EQ(cairo_image_surface_get_width(png), *resources::iconVariantSize(0));
    cairo_surface_destroy(png);

    // Another type: an empty answer.
    request.setType(2);
    answer = ask(0, request.data());
    ASSERT_TRUE(answer);
    response = protobuf::Message::createWithData<companion::TRGPBResourceResponse>(answer->body);
    ASSERT_NE(response, nullptr);
    EXPECT_FALSE(response->hasResource());

    companion::TRGPBFullSyncRequest sync;
    sync.setIconVariants({38, 40});
    answer = ask(2, sync.data());
    ASSERT_TRUE(answer);
    auto icons = protobuf::Message::createWithData<companion::TRGPBFullSyncResponse>(answer->body);
    ASSERT_NE(icons, nullptr);
    std::vector<std::string> got;
    for (const auto &i : icons->icons()) got.push_back(i->bundleID() + "/" + std::to_string(i->iconVariant()));
    EXPECT_EQ(got, (std::vector<std::string>{"com.example.docked/38", "com.example.docked/40", "com.example.shown/38",
                                             "com.example.shown/40"}));
}

TEST_F(AssetPullE2ETest, AFullSyncResponseFillsTheCacheOfThePairing) {
    companion::TRGPBFullSyncResponse sync;
    for (int32_t v : {38, 39, 40}) {
        auto i = std::make_shared<companion::TRGPBIcon>();
        i->setBundleID("com.example.phoneapp");
        i->setIconVariant(v);
        i->setData(text("phone-icon-" + std::to_string(v)));
        sync.addIcons(i);
    }
    const std::string store = paired.registry->getActivePairedDevice()->pairingDataStore();
    ASSERT_FALSE(store.empty());
    ASSERT_TRUE(paired.phone->send(kRelayService, 0, 2, sync.data(), {{"resp", Value(true)}}));
    for (int32_t v : {38, 39, 40})
        EXPECT_TRUE(waitUntil([&] { return resources::cachedIcon(v, "com.example.phoneapp", store).has_value(); },
                              kWait))
            << v << readFile(launcherLog);
    // The client gets it from the cache, with the phone away.
    ASSERT_TRUE(paired.phone->setInRange(false));
    EXPECT_EQ(icon("com.example.phoneapp", 39, 10), text("phone-icon-39"));
}

TEST_F(AssetPullE2ETest, ClientsWithoutTheEntitlementAreRefused) {
    companion::TRGPBResourceResponse answer;
    answer.setResource(text("icon"));
    ASSERT_TRUE(paired.phone->autoReply(kRelayService, 0, 0, answer.data()));
    ASSERT_EQ(icon("com.example.a", 38, 10), text("icon"));  // entitled: the daemon runs

    entitlementPolicy[fs::canonical("/proc/self/exe").string()].erase(kService);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, entitlementPolicy));
    // The open connection is asked again at its next request: an empty reply.
    Value reply;
    EXPECT_FALSE(icon("com.example.a", 38, 10, &reply).has_value());
    // A new one is refused.
    client.reset();
    EXPECT_FALSE(icon("com.example.a", 38, 10, &reply).has_value());
    EXPECT_TRUE(reply.contains(ipc::kErrorKey)) << reply.description();
    EXPECT_EQ(requestsAtPhone(), 1u);
}
