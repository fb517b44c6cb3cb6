#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/appregistry/app_registry.h"
#include "platform/codesign/code_signature.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "system/consent/client.h"
#include "system/consent/dispatch.h"
#include "platform/prefs/prefs.h"
#include "system/consent/access.h"
#include "system/consent/tests/consent_fixture.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::appregistry;
namespace cs = platform::codesign;
namespace trust = platform::trust;
using corvel::testing::ChildProcess;
using platform::Value;

class ClientTest : public testing::ConsentTest {
  protected:
    void SetUp() override {
        ConsentTest::SetUp();
        ASSERT_TRUE(trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder));
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(),
                     {{reg::kInstallEntitlement, Value(true)},
                      {platform::alert::kPostEntitlement, Value(true)},
                      {platform::alert::kRespondEntitlement, Value(true)}}}}));
        server_ = reg::AppRegistryServer::createWithListener(
            platform::ipc::Listener::create(reg::kServiceName, platform::dispatch::Queue::createSerial("test.registry")));
        ASSERT_TRUE(server_);
        alerts_ = platform::alert::AlertServer::createWithListener(platform::ipc::Listener::create(
            platform::alert::kServiceName, platform::dispatch::Queue::createSerial("test.alerts")));
        ASSERT_TRUE(alerts_);
    }
    void TearDown() override {
        if (alerts_) alerts_->cancel();
        if (server_) server_->cancel();
        ConsentTest::TearDown();
    }

    // A bundle at the device folder holding a signed copy of sleep; its path.
    std::string makeBundle(const std::string &deviceFolder, const std::string &identifier,
                           const std::string &signedAs, Value::Dictionary entitlements = {},
                           Value::Dictionary extraInfo = {}) {
        const std::string folder = root_.resolve(deviceFolder);
        fs::create_directories(folder);
        Value::Dictionary info{{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "runner"}};
        for (auto &[key, value] : extraInfo) info[key] = value;
        EXPECT_TRUE(platform::plist::writeFileAtomically(folder + "/Info.plist", Value(info), platform::plist::Format::Xml));
        const std::string exe = folder + "/runner";
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        cs::SigningRequest request;
        request.identifier = signedAs;
        request.entitlements = std::move(entitlements);
        cs::SigningIdentity id;
        auto chain = trust::testing::authorityChain("codesigning-signer");
        id.certificate = chain.at(0);
        id.privateKey = trust::testing::authorityKey("codesigning-signer");
        id.intermediates.assign(chain.begin() + 1, chain.end());
        request.identity = id;
        platform::Error error;
        EXPECT_TRUE(cs::signCode(exe, request, &error)) << error.localizedDescription();
        return fs::canonical(exe).string();
    }
    void install(const std::string &identifier, const std::string &name, const std::string &deviceFolder,
                 const std::string &exe, const std::string &containing = {}) {
        reg::ApplicationRecord record{identifier, name, {}, {}};
        record.bundleFolder = deviceFolder;
        record.executable = exe;
        if (!containing.empty()) {
            record.kind = reg::kKindExtension;
            record.containingAppIdentifier = containing;
        }
        ASSERT_TRUE(reg::installApplication(record));
    }
    ChildProcess run(const std::string &exe) {
        ChildProcess child = ChildProcess::start(exe, {"30"});
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec).string() == exe;
        }));
        return child;
    }
    std::string app() {
        const std::string exe = makeBundle("/Applications/Cam.app", "com.example.cam", "com.example.cam");
        install("com.example.cam", "Cam", "/Applications/Cam.app", exe);
        return exe;
    }

    std::shared_ptr<reg::AppRegistryServer> server_;
    std::shared_ptr<platform::alert::AlertServer> alerts_;
};

TEST_F(ClientTest, AnAppIsRecordedUnderItsBundleIdentifier) {
    const std::string exe = app();
    ChildProcess child = run(exe);
    auto client = Client::createWithPid(child.pid());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->client(), "com.example.cam");
    EXPECT_EQ(client->client_type(), CLIENT_TYPE_BUNDLE_IDENTIFIER);
    EXPECT_EQ(client->path(), exe);
    EXPECT_EQ(client->pid(), child.pid());
    EXPECT_FALSE(client->policy_id());
    EXPECT_EQ(client->displayName(), std::optional<std::string>("Cam"));
    ASSERT_TRUE(client->bundle());
    EXPECT_EQ(client->bundle()->bundleIdentifier(), "com.example.cam");
}

TEST_F(ClientTest, AnExtensionIsRecordedUnderItsAppOrUnderTheActivePolicy) {
    app();
    const std::string ext = makeBundle("/Applications/Cam.app/PlugIns/Share.appex", "com.example.cam.share",
                                       "com.example.cam.share");
    install("com.example.cam.share", "Share", "/Applications/Cam.app/PlugIns/Share.appex", ext, "com.example.cam");
    ChildProcess child = run(ext);

    auto plain = Client::createWithPid(child.pid());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->client(), "com.example.cam");
    EXPECT_EQ(plain->client_type(), CLIENT_TYPE_BUNDLE_IDENTIFIER);
    EXPECT_EQ(plain->displayName(), std::optional<std::string>("Cam"));
    ASSERT_TRUE(plain->plugin());
    EXPECT_EQ(plain->plugin()->get(kPluginIdentifierKey)->stringValue(), "com.example.cam.share");
    ASSERT_TRUE(plain->bundle());
    EXPECT_EQ(plain->bundle()->bundleIdentifier(), "com.example.cam");

    ASSERT_FALSE(db_statement("INSERT INTO policies (id, bundle_id, uuid, display) VALUES "
                              "(3, 'com.example.cam', 'A1B2', 'Work')"));
    ASSERT_FALSE(db_statement("INSERT INTO active_policy VALUES ('com.example.cam.share', 0, 3)"));
    auto policy = Client::createWithPid(child.pid());
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->client(), "com.example.cam.share:A1B2");
    EXPECT_EQ(policy->client_type(), CLIENT_TYPE_POLICY);
    EXPECT_EQ(policy->policy_id(), std::optional<int64_t>(3));
    EXPECT_EQ(policy->displayName(), std::optional<std::string>("Work"));
}

TEST_F(ClientTest, AnExecutableOutsideAnyBundleIsNoClient) {
    const std::string exe = makeBundle("/Applications/Loose.app", "com.example.loose", "com.example.loose");
    ChildProcess child = run(exe);  // not in the registry
    platform::log::MemorySink sink;
    EXPECT_FALSE(Client::createWithPid(child.pid()));
    EXPECT_TRUE(sink.contains("Refusing client without bundle identifier (" + exe + ")"));
}

TEST_F(ClientTest, AProgramDressedAsAnotherAppIsRefused) {
    // The folder says com.example.cam; the signature says otherwise.
    const std::string exe = makeBundle("/Applications/Cam.app", "com.example.cam", "com.example.intruder");
    install("com.example.cam", "Cam", "/Applications/Cam.app", exe);
    ChildProcess child = run(exe);
    platform::log::MemorySink sink;
    EXPECT_FALSE(Client::createWithPid(child.pid()));
    EXPECT_TRUE(sink.contains("Refusing client whose signature does not name its bundle"));
}

TEST_F(ClientTest, ATokenOfAnotherProcessBehindThePidIsRefused) {
    ChildProcess child = run(app());
    auto token = cs::AuditToken::ofProcess(child.pid());
    ASSERT_TRUE(token);
    ASSERT_TRUE(Client::createWithAuditToken(*token));
    token->startTime += 1;  // the pid now names a later process
    platform::log::MemorySink sink;
    EXPECT_FALSE(Client::createWithAuditToken(*token));
    EXPECT_TRUE(sink.contains("Refusing client whose process changed"));
}

TEST_F(ClientTest, ManagementRequestsNameTheirClient) {
    const std::string exe = app();
    ChildProcess child = run(exe);
    auto token = cs::AuditToken::ofProcess(child.pid());
    ASSERT_TRUE(token);

    Value byPath = Value::Dictionary{{"client_type", "path"}, {"client", "/no/such/tool"}};
    auto path = Client::createWithMessage(byPath);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->client_type(), CLIENT_TYPE_EXECUTABLE_PATH);
    EXPECT_EQ(path->client(), "/no/such/tool");
    EXPECT_EQ(path->path(), "/no/such/tool");
    EXPECT_FALSE(path->displayName());

    Value byBundle = Value::Dictionary{{"client_type", "bundle"}, {"client", "com.example.cam"}};
    auto bundle = Client::createWithMessage(byBundle);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->client_type(), CLIENT_TYPE_BUNDLE_IDENTIFIER);
    EXPECT_EQ(bundle->client(), "com.example.cam");
    EXPECT_EQ(bundle->path(), exe);

    platform::Bytes short_token = token->data();
    short_token.pop_back();
    Value shortOne = byPath;
    shortOne.set("target_token", Value(short_token));
    auto ignored = Client::createWithMessage(shortOne);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->client(), "/no/such/tool");

    Value whole = byPath;
    whole.set("target_token", Value(token->data()));
    auto target = Client::createWithMessage(whole);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->client(), "com.example.cam");
    EXPECT_EQ(target->pid(), child.pid());

    EXPECT_FALSE(Client::createWithMessage(Value::Dictionary{{"client_type", "team"}, {"client", "x"}}));
    auto unresolved = Client::createWithMessage(Value::Dictionary{{"client", "x"}});
    ASSERT_TRUE(unresolved);
    EXPECT_TRUE(unresolved->client().empty());
}

TEST_F(ClientTest, AClientMadeForAWristAppCarriesTheFlagAndItsAppsName) {
    const std::string exe = app();
    auto client = Client::createWithBundleIdentifierIsBDK2Proxy("com.example.cam", true);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->is_bdk2_proxy());
    EXPECT_EQ(client->path(), exe);
    EXPECT_EQ(client->displayName(), std::optional<std::string>("Cam"));
}

TEST_F(ClientTest, AnElfClientHasNoSdkVersion) {
    ChildProcess child = run(app());
    auto client = Client::createWithPid(child.pid());
    ASSERT_TRUE(client);
    uint32_t version = 0;
    EXPECT_FALSE(client_sdk_version(*client, version));
}

TEST_F(ClientTest, ManagersSeeInstalledAppsThatWereAskedButNotThoseEntitledToTheService) {
    app();
    const std::string allowed = makeBundle("/Applications/Free.app", "com.example.free", "com.example.free",
                                           {{kCNSAllowEntitlement, Value::Array{"kCNSServiceCamera"}}});
    install("com.example.free", "Free", "/Applications/Free.app", allowed);
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 1, 1, NULL, NULL),"
                              "('kCNSServiceCamera', 'com.example.free', 0, 1, 1, NULL, NULL),"
                              "('kCNSServiceCamera', 'com.example.gone', 0, 0, 1, NULL, NULL)"));
    ASSERT_FALSE(db_statement("INSERT INTO access_times VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 77, NULL)"));
    RequestPeer manager;
    manager.token.pid = 9;
    manager.hasEntitlement = [](std::string_view name) { return name == kCNSManagerEntitlement; };
    Value reply = Value::Dictionary{};
    consentd_handle_request(
        manager, Value(Value::Dictionary{{"function", "CNSAccessCopyInformation"}, {"service", "kCNSServiceCamera"}}),
        reply);
    ASSERT_TRUE(reply.get("clients"));
    ASSERT_EQ(reply.get("clients")->size(), 1u);
    const Value *entry = reply.get("clients")->at(0);
    EXPECT_EQ(entry->get("bundle")->stringValue(), "file://" + fs::canonical(root_.resolve("/Applications/Cam.app")).string() + "/");
    EXPECT_TRUE(entry->get("granted")->boolValue());
    EXPECT_EQ(entry->get("last_used")->intValue(), 77);
}

RequestPeer peerOf(pid_t pid, bool manager = false) {
    RequestPeer peer;
    peer.token = *cs::AuditToken::ofProcess(pid);
    peer.hasEntitlement = [manager](std::string_view name) { return manager && name == kCNSManagerEntitlement; };
    return peer;
}

Value accessRequest(const RequestPeer &peer, const std::string &service, Value::Dictionary extra = {}) {
    Value request = Value::Dictionary{{"function", "CNSAccessRequest"}, {"service", service}};
    for (auto &[key, value] : extra) request.set(key, value);
    Value reply = Value::Dictionary{};
    consentd_handle_request(peer, request, reply);
    return reply;
}

bool flag(const Value &reply, const char *key) { return reply.get(key) && reply.get(key)->boolValue(); }

int64_t rowCount(const char *where) {
    int64_t out = -1;
    db_statement((std::string("SELECT count(*) FROM access WHERE ") + where).c_str(), nullptr,
                 [&](sqlite3_stmt *s) { out = sqlite3_column_int64(s, 0); });
    return out;
}

TEST_F(ClientTest, TheDecisionFollowsDefaultsStoredRowsOverridesAndRestrictions) {
    ChildProcess child = run(app());
    const RequestPeer peer = peerOf(child.pid());

    Value reply = accessRequest(peer, "kCNSServiceCamera", {{"preflight", true}});
    EXPECT_TRUE(flag(reply, "preflight_unknown"));
    EXPECT_FALSE(flag(reply, "result"));
    EXPECT_EQ(rowCount("1"), 0);

    reply = accessRequest(peer, "kCNSServiceDockley");
    EXPECT_TRUE(flag(reply, "result"));
    EXPECT_EQ(rowCount("service = 'kCNSServiceDockley' AND client = 'com.example.cam' AND allowed = 1 AND "
                       "prompt_count = 1 AND policy_id IS NULL"),
              1);

    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 0, 1, NULL, NULL)"));
    {
        platform::log::MemorySink sink;
        reply = accessRequest(peer, "kCNSServiceCamera");
        EXPECT_FALSE(flag(reply, "result"));
        EXPECT_FALSE(flag(reply, "preflight_unknown"));
        EXPECT_TRUE(sink.contains("kCNSServiceCamera is denied."));
    }
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServicePhotos', 'com.example.cam', 0, 1, 1, NULL, NULL)"));
    reply = accessRequest(peer, "kCNSServicePhotos");
    EXPECT_TRUE(flag(reply, "result"));
    ASSERT_TRUE(reply.get("extension"));  // a sandbox-extension service
    EXPECT_GT(platform::sandbox::consumeExtension(reply.get("extension")->stringValue()), 0);

    ASSERT_FALSE(db_statement("INSERT INTO access_overrides VALUES ('kCNSServicePhotos')"));
    reply = accessRequest(peer, "kCNSServicePhotos");
    EXPECT_TRUE(flag(reply, "restricted"));
    EXPECT_FALSE(flag(reply, "result"));

    ASSERT_TRUE(platform::prefs::setValue(kHomedeckDomain, kParentalControlsCapabilitiesKey,
                                          Value(Value::Array{"kCNSServiceReminders"})));
    reply = accessRequest(peer, "kCNSServiceReminders");
    EXPECT_TRUE(flag(reply, "restricted"));

    reply = accessRequest(peer, "kCNSServiceTwitter");  // never prompts
    EXPECT_TRUE(reply.empty());

    platform::log::MemorySink sink;
    EXPECT_TRUE(accessRequest(peer, "kCNSServiceAll").empty());
    EXPECT_TRUE(sink.contains("Refusing CNSAccessRequest for invalid service: kCNSServiceAll"));
}

TEST_F(ClientTest, EntitlementsGrantRestrictOrDecideWithTheStoredRow) {
    const std::string exe = makeBundle(
        "/Applications/Sys.app", "com.example.sys", "com.example.sys",
        {{kCNSAllowEntitlement, Value::Array{"kCNSServiceAddressBook"}},
         {kCNSAllowOverridableEntitlement, Value::Array{"kCNSServiceCalendar"}},
         {kCNSSystemEntitlement, Value::Array{"kCNSServiceMicrophone", "kCNSServiceMotion"}}});
    install("com.example.sys", "Sys", "/Applications/Sys.app", exe);
    ChildProcess child = run(exe);
    const RequestPeer peer = peerOf(child.pid());
    ASSERT_FALSE(db_statement("INSERT INTO access_overrides VALUES ('kCNSServiceAddressBook')"));

    Value reply = accessRequest(peer, "kCNSServiceAddressBook");  // allow comes before the override
    EXPECT_TRUE(flag(reply, "result"));
    EXPECT_TRUE(reply.get("extension"));
    EXPECT_EQ(rowCount("1"), 0);

    EXPECT_TRUE(flag(accessRequest(peer, "kCNSServiceCalendar"), "result"));
    ASSERT_FALSE(db_statement("INSERT INTO access_overrides VALUES ('kCNSServiceCalendar')"));
    reply = accessRequest(peer, "kCNSServiceCalendar");
    EXPECT_TRUE(flag(reply, "restricted"));
    EXPECT_FALSE(flag(reply, "result"));
    EXPECT_EQ(rowCount("1"), 0);

    EXPECT_TRUE(flag(accessRequest(peer, "kCNSServiceMicrophone"), "result"));
    EXPECT_EQ(rowCount("service = 'kCNSServiceMicrophone' AND allowed = 1 AND prompt_count = 1"), 1);
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceMotion', 'com.example.sys', 0, 0, 1, NULL, NULL)"));
    EXPECT_FALSE(flag(accessRequest(peer, "kCNSServiceMotion"), "result"));  // a stored denial outweighs it
}

TEST_F(ClientTest, TheWhitelistGrantsItsAppsOnly) {
    const std::string exe = makeBundle("/Applications/Quavery.app", "com.ovrin.Quavery", "com.ovrin.Quavery");
    install("com.ovrin.Quavery", "Quavery", "/Applications/Quavery.app", exe);
    ChildProcess listed = run(exe);
    EXPECT_TRUE(flag(accessRequest(peerOf(listed.pid()), "kCNSServiceMirrin"), "result"));
    ChildProcess other = run(app());
    EXPECT_FALSE(flag(accessRequest(peerOf(other.pid()), "kCNSServiceMirrin"), "result"));
}

TEST_F(ClientTest, ChecksForAnotherProcessNeedTheManagerAndAWholeToken) {
    ChildProcess child = run(app());
    RequestPeer root = peerOf(child.pid());
    root.token.uid = 0;
    {
        platform::log::MemorySink sink;
        EXPECT_TRUE(accessRequest(root, "kCNSServiceCamera", {{"target_token", Value(platform::Bytes(16, 1))}}).empty());
        EXPECT_TRUE(sink.contains("Refusing CNSAccessRequest with oddly shaped audit token from PID["));
    }
    RequestPeer user = peerOf(child.pid());
    user.token.uid = 501;
    platform::log::MemorySink sink;
    EXPECT_TRUE(accessRequest(user, "kCNSServiceCamera", {{"target_token", Value(platform::Bytes(16, 1))}}).empty());
    EXPECT_TRUE(sink.contains("Refusing CNSAccessRequest from unprivileged client (pid "));
    EXPECT_FALSE(sink.contains("oddly shaped"));

    // A manager asking for the app with its whole token: the app's own record.
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 1, 1, NULL, NULL)"));
    RequestPeer manager = peerOf(::getpid(), true);
    manager.token.uid = 501;
    EXPECT_TRUE(flag(accessRequest(manager, "kCNSServiceCamera",
                                   {{"target_token", Value(cs::AuditToken::ofProcess(child.pid())->data())}}),
                     "result"));
}

class PromptTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        const std::string framework = root_.resolve(kCNSFrameworkPath);
        fs::create_directories(framework + "/en.lproj");
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            framework + "/Info.plist", Value(Value::Dictionary{{"CFBundleIdentifier", "com.ovrin.CNS"}}),
            platform::plist::Format::Xml));
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            framework + "/en.lproj/Localizable.strings",
            Value(Value::Dictionary{{"REQUEST_ACCESS_SERVICE_kCNSServiceCamera", "\u201c%@\u201d Would Like to Access the Camera"},
                                    {"REQUEST_ACCESS_ALLOW", "OK"},
                                    {"REQUEST_ACCESS_DENY", "Don\u2019t Allow"}}),
            platform::plist::Format::Xml));
        const std::string exe = makeBundle("/Applications/Cam.app", "com.example.cam", "com.example.cam", {},
                                           {{"QFCameraUsageDescription", "To scan receipts."}});
        install("com.example.cam", "Cam", "/Applications/Cam.app", exe);
        child_ = run(exe);
    }
    // Waits for n alerts to be up; the newest.
    std::optional<platform::alert::ShownAlert> shown(size_t n = 1) {
        std::optional<platform::alert::ShownAlert> out;
        corvel::testing::waitUntil([&] {
            auto alerts = platform::alert::shownAlerts();
            if (alerts.size() != n) return false;
            out = alerts.back();
            return true;
        });
        return out;
    }
    ChildProcess child_;
};

TEST_F(PromptTest, TheUserIsAskedOnceAndTheAnswerIsKept) {
    const RequestPeer peer = peerOf(child_.pid());
    const uint64_t posts = access_changed_post_count();
    Value first, second;
    std::thread asking([&] { first = accessRequest(peer, "kCNSServiceCamera"); });
    auto alert = shown();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->content.header, "\u201cCam\u201d Would Like to Access the Camera");
    EXPECT_EQ(alert->content.message, "To scan receipts.");
    EXPECT_EQ(alert->content.defaultButton, "OK");
    // A second request of the same app waits for the first one's answer.
    platform::log::MemorySink sink;
    std::thread waiting([&] { second = accessRequest(peer, "kCNSServiceCamera"); });
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return sink.contains("Delaying prompt for pid"); }));
    ASSERT_TRUE(platform::alert::respond(alert->identifier, platform::alert::kResponseDefault));
    asking.join();
    waiting.join();
    EXPECT_TRUE(flag(first, "result"));
    EXPECT_TRUE(flag(second, "result"));
    EXPECT_EQ(rowCount("service = 'kCNSServiceCamera' AND client = 'com.example.cam' AND allowed = 1 AND prompt_count = 1"), 1);
    EXPECT_EQ(access_changed_post_count() - posts, 1u);
    EXPECT_EQ(sink.count("Prompting for access to kCNSServiceCamera"), 0u);
    EXPECT_TRUE(flag(accessRequest(peer, "kCNSServiceCamera"), "result"));
    EXPECT_TRUE(platform::alert::shownAlerts().empty());
}

TEST_F(PromptTest, ADenialStopsLaterPromptsAndACancelStoresNothing) {
    const RequestPeer peer = peerOf(child_.pid());
    for (auto answer : {platform::alert::kResponseCancel, platform::alert::kResponseAlternate}) {
        const uint64_t posts = access_changed_post_count();
        Value reply;
        std::thread asking([&] { reply = accessRequest(peer, "kCNSServiceCamera"); });
        auto alert = shown();
        ASSERT_TRUE(alert);
        ASSERT_TRUE(platform::alert::respond(alert->identifier, answer));
        asking.join();
        EXPECT_FALSE(flag(reply, "result"));
        EXPECT_EQ(access_changed_post_count() - posts, 1u);
        EXPECT_EQ(rowCount("1"), answer == platform::alert::kResponseCancel ? 0 : 1);
    }
    EXPECT_EQ(rowCount("allowed = 0 AND prompt_count = 1"), 1);
    EXPECT_FALSE(flag(accessRequest(peer, "kCNSServiceCamera"), "result"));
    EXPECT_TRUE(platform::alert::shownAlerts().empty());
}

TEST_F(PromptTest, AnUnansweredPromptTimesOutAsCancelled) {
    ASSERT_TRUE(platform::prefs::setValue(kConsentdPreferencesDomain, kPromptTimeoutKey, Value(int64_t{1})));
    const Value reply = accessRequest(peerOf(child_.pid()), "kCNSServiceCamera");
    EXPECT_FALSE(flag(reply, "result"));
    EXPECT_EQ(rowCount("1"), 0);
}

}  // namespace
}  // namespace sys
