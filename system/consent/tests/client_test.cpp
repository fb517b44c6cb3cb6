/*
 * Checks which client a process is taken for and what access that client gets, with signed apps
 * running against the registry, the database, the sandbox policy and the alert service. The first
 * tests resolve a Client from a pid, an audit token, a message or an identifier; the later ones
 * send requests and compare the reply with the rows left behind. Stored state is put straight into
 * the tables with SQL. PromptTest adds what a prompt needs, and sends requests from a second
 * thread because they block until the alert is answered.
 */
#include "system/consent/tests/client_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/sandbox/sandbox.h"
#include "tests/support/macho_writer.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::appregistry;
namespace cs = platform::codesign;
using corvel::testing::ChildProcess;
using platform::Value;
using namespace sys::testing;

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
    // The display name is the one given to the registry; Info.plist holds no name.
    EXPECT_EQ(client->displayName(), std::optional<std::string>("Cam"));
    ASSERT_TRUE(client->bundle());
    EXPECT_EQ(client->bundle()->bundleIdentifier(), "com.example.cam");
}

TEST_F(ClientTest, AnExtensionIsRecordedUnderItsAppOrUnderTheActivePolicy) {
    app();
    const std::string ext = makeBundle("/Applications/Cam.app/PlugIns/Share.appex", "com.example.cam.share",
                                       "com.example.cam.share");
    // Naming com.example.cam as the containing app is what lets the extension be traced back to
    // it.
    install("com.example.cam.share", "Share", "/Applications/Cam.app/PlugIns/Share.appex", ext, "com.example.cam");
    ChildProcess child = run(ext);

    auto plain = Client::createWithPid(child.pid());
    ASSERT_TRUE(plain);
    // With no policy active, the extension goes by its app's identifier, so both share one stored
    // answer. Its own identifier stays available through plugin().
    EXPECT_EQ(plain->client(), "com.example.cam");
    EXPECT_EQ(plain->client_type(), CLIENT_TYPE_BUNDLE_IDENTIFIER);
    EXPECT_EQ(plain->displayName(), std::optional<std::string>("Cam"));
    ASSERT_TRUE(plain->plugin());
    EXPECT_EQ(plain->plugin()->get(kPluginIdentifierKey)->stringValue(), "com.example.cam.share");
    ASSERT_TRUE(plain->bundle());
    EXPECT_EQ(plain->bundle()->bundleIdentifier(), "com.example.cam");

    // db_statement returns something true on error, hence ASSERT_FALSE. The policy row belongs to
    // the app, while the active_policy row links the extension's identifier to policy 3.
    ASSERT_FALSE(db_statement("INSERT INTO policies (id, bundle_id, uuid, display) VALUES "
                              "(3, 'com.example.cam', 'A1B2', 'Work')"));
    ASSERT_FALSE(db_statement("INSERT INTO active_policy VALUES ('com.example.cam.share', 0, 3)"));
    // Resolved again from the same pid, now that the policy exists. The name becomes the
    // extension's own identifier, a colon and the policy's uuid, and the display name comes from
    // the policy instead of the app.
    auto policy = Client::createWithPid(child.pid());
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->client(), "com.example.cam.share:A1B2");
    EXPECT_EQ(policy->client_type(), CLIENT_TYPE_POLICY);
    EXPECT_EQ(policy->policy_id(), std::optional<int64_t>(3));
    EXPECT_EQ(policy->displayName(), std::optional<std::string>("Work"));
}

TEST_F(ClientTest, AnExecutableOutsideAnyBundleIsNoClient) {
    // The bundle is complete and correctly signed, so the absent registry record is the only
    // ground for refusing it.
    const std::string exe = makeBundle("/Applications/Loose.app", "com.example.loose", "com.example.loose");
    ChildProcess child = run(exe);  // not in the registry
    platform::log::MemorySink sink;
    EXPECT_FALSE(Client::createWithPid(child.pid()));
    EXPECT_TRUE(sink.contains("Refusing client without bundle identifier (" + exe + ")"));
}

TEST_F(ClientTest, AProgramDressedAsAnotherAppIsRefused) {
    // The folder says com.example.cam; the signature says otherwise.
    const std::string exe = makeBundle("/Applications/Cam.app", "com.example.cam", "com.example.intruder");
    // Registry and Info.plist agree on com.example.cam; only the signature names
    // com.example.intruder.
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
    // The untouched token is accepted first, which shows that the refusal below comes from the
    // start time alone.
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

    // A path client is taken as given: the file need not exist, and the path doubles as the
    // client's name. With no app behind it there is no display name.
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
    // The identifier alone is enough to find the executable.
    EXPECT_EQ(bundle->path(), exe);

    // One byte short of a whole token. Here it is ignored and the client falls back to the type
    // and name in the message, whereas an access request with a misshapen token is refused.
    platform::Bytes short_token = token->data();
    short_token.pop_back();
    Value shortOne = byPath;
    shortOne.set("target_token", Value(short_token));
    auto ignored = Client::createWithMessage(shortOne);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->client(), "/no/such/tool");

    // A whole token takes precedence over the client and client_type keys, which still name
    // /no/such/tool in this message.
    Value whole = byPath;
    whole.set("target_token", Value(token->data()));
    auto target = Client::createWithMessage(whole);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->client(), "com.example.cam");
    EXPECT_EQ(target->pid(), child.pid());

    // An unknown client_type gives no client at all, but a missing one gives a client with an
    // empty name. A non-null result therefore does not yet mean that a client was identified.
    EXPECT_FALSE(Client::createWithMessage(Value::Dictionary{{"client_type", "team"}, {"client", "x"}}));
    auto unresolved = Client::createWithMessage(Value::Dictionary{{"client", "x"}});
    ASSERT_TRUE(unresolved);
    EXPECT_TRUE(unresolved->client().empty());
}

TEST_F(ClientTest, AClientMadeForAWristAppCarriesTheFlagAndItsAppsName) {
    const std::string exe = app();
    // No process is started: path and display name come from the identifier, and the second
    // argument is what is_bdk2_proxy() reports.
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
    // Bundles from makeBundle hold a copy of an ELF program, so a test that needs an SDK version
    // has to write a Mach-O file itself.
    EXPECT_FALSE(client_sdk_version(*client, version));
}

TEST_F(ClientTest, ManagersSeeInstalledAppsThatWereAskedButNotThoseEntitledToTheService) {
    app();
    const std::string allowed = makeBundle("/Applications/Free.app", "com.example.free", "com.example.free",
                                           {{kCNSAllowEntitlement, Value::Array{"kCNSServiceCamera"}}});
    install("com.example.free", "Free", "/Applications/Free.app", allowed);
    // Three rows, of which one should be listed: Cam is installed and was asked, Free gets the
    // camera through its entitlement, and gone has a row but no installed app. The fourth value of
    // a row is whether access is allowed.
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 1, 1, NULL, NULL),"
                              "('kCNSServiceCamera', 'com.example.free', 0, 1, 1, NULL, NULL),"
                              "('kCNSServiceCamera', 'com.example.gone', 0, 0, 1, NULL, NULL)"));
    ASSERT_FALSE(db_statement("INSERT INTO access_times VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 77, NULL)"));
    // Built by hand, since what counts for this function is the manager entitlement; pid 9 is no
    // process of the test.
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
    // The bundle is reported as a file URL of the resolved folder, with a trailing slash.
    EXPECT_EQ(entry->get("bundle")->stringValue(), "file://" + fs::canonical(root_.resolve("/Applications/Cam.app")).string() + "/");
    EXPECT_TRUE(entry->get("granted")->boolValue());
    // Comes from the access_times row inserted above, not from the access table.
    EXPECT_EQ(entry->get("last_used")->intValue(), 77);

    // An app the registry holds only as a placeholder is not listed.
    reg::ApplicationRecord placeholder{"com.example.cam", "Cam", {}, {}};
    placeholder.bundleFolder = "/Applications/Cam.app";
    placeholder.isPlaceholder = true;
    // The full record is removed first, so that the placeholder is all the registry holds for this
    // identifier.
    ASSERT_TRUE(reg::uninstallApplication("com.example.cam"));
    ASSERT_TRUE(reg::installApplication(placeholder));
    // Emptied, so that the clients of the first reply cannot be mistaken for this one's. An empty
    // list is still sent as a list, not left out.
    reply = Value::Dictionary{};
    consentd_handle_request(
        manager, Value(Value::Dictionary{{"function", "CNSAccessCopyInformation"}, {"service", "kCNSServiceCamera"}}),
        reply);
    ASSERT_TRUE(reply.get("clients"));
    EXPECT_EQ(reply.get("clients")->size(), 0u);
}

TEST_F(ClientTest, TheDecisionFollowsDefaultsStoredRowsOverridesAndRestrictions) {
    ChildProcess child = run(app());
    const RequestPeer peer = peerOf(child.pid());

    // A preflight only asks what is known: with no stored answer it reports unknown, puts up no
    // prompt and stores no row.
    Value reply = accessRequest(peer, "kCNSServiceCamera", {{"preflight", true}});
    EXPECT_TRUE(flag(reply, "preflight_unknown"));
    EXPECT_FALSE(flag(reply, "result"));
    EXPECT_EQ(rowCount("1"), 0);

    // This service is granted by default without a prompt, yet the grant is stored as if the user
    // had been asked once. policy_id is NULL because the app is under no policy.
    reply = accessRequest(peer, "kCNSServiceDockley");
    EXPECT_TRUE(flag(reply, "result"));
    EXPECT_EQ(rowCount("service = 'kCNSServiceDockley' AND client = 'com.example.cam' AND allowed = 1 AND "
                       "prompt_count = 1 AND policy_id IS NULL"),
              1);

    // A stored denial settles the request without a prompt, and as a known answer, so
    // preflight_unknown stays unset.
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
    // A positive handle shows that the extension in the reply is usable, not merely present.
    EXPECT_GT(platform::sandbox::consumeExtension(reply.get("extension")->stringValue()), 0);

    // The row allowing Photos is still in place, so this shows that an override outranks a stored
    // grant.
    ASSERT_FALSE(db_statement("INSERT INTO access_overrides VALUES ('kCNSServicePhotos')"));
    reply = accessRequest(peer, "kCNSServicePhotos");
    EXPECT_TRUE(flag(reply, "restricted"));
    EXPECT_FALSE(flag(reply, "result"));

    // A service listed under this preference is restricted even though the app has no row for it.
    ASSERT_TRUE(platform::prefs::setValue(kHomedeckDomain, kParentalControlsCapabilitiesKey,
                                          Value(Value::Array{"kCNSServiceReminders"})));
    reply = accessRequest(peer, "kCNSServiceReminders");
    EXPECT_TRUE(flag(reply, "restricted"));

    reply = accessRequest(peer, "kCNSServiceTwitter");  // never prompts
    // Not even a result key is set, which differs from a denial.
    EXPECT_TRUE(reply.empty());

    platform::log::MemorySink sink;
    // The reply is as empty as the one above; the log line is what shows that the service itself
    // was rejected.
    EXPECT_TRUE(accessRequest(peer, "kCNSServiceAll").empty());
    EXPECT_TRUE(sink.contains("Refusing CNSAccessRequest for invalid service: kCNSServiceAll"));
}

TEST_F(ClientTest, EntitlementsGrantRestrictOrDecideWithTheStoredRow) {
    // One entitlement of each kind on different services, so each check below exercises a single
    // rule: allow, allow unless overridden, and system.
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
    // A grant by the allow entitlement is not stored, so it lasts only as long as the app carries
    // the entitlement.
    EXPECT_EQ(rowCount("1"), 0);

    // The same service is asked for before and after the override is inserted: granted first,
    // restricted afterwards, and with no row either time.
    EXPECT_TRUE(flag(accessRequest(peer, "kCNSServiceCalendar"), "result"));
    ASSERT_FALSE(db_statement("INSERT INTO access_overrides VALUES ('kCNSServiceCalendar')"));
    reply = accessRequest(peer, "kCNSServiceCalendar");
    EXPECT_TRUE(flag(reply, "restricted"));
    EXPECT_FALSE(flag(reply, "result"));
    EXPECT_EQ(rowCount("1"), 0);

    // Unlike the two allow kinds, a system grant is written to the table, as allowed with one
    // prompt, and from then on a stored row exists for it.
    EXPECT_TRUE(flag(accessRequest(peer, "kCNSServiceMicrophone"), "result"));
    EXPECT_EQ(rowCount("service = 'kCNSServiceMicrophone' AND allowed = 1 AND prompt_count = 1"), 1);
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceMotion', 'com.example.sys', 0, 0, 1, NULL, NULL)"));
    EXPECT_FALSE(flag(accessRequest(peer, "kCNSServiceMotion"), "result"));  // a stored denial outweighs it
}

// A delegating process that is sandboxed gets the sandbox's answer, not to
// be cached; one that is not goes on to the stored record.
TEST_F(ClientTest, DelegatedServicesAreAnsweredByTheSandboxForSandboxedProcesses) {
    const std::string exe = makeBundle("/Applications/Relay.app", "com.example.relay", "com.example.relay",
                                       {{kCNSDelegatedServicesEntitlement,
                                         Value::Array{"kCNSServiceCamera", "kCNSServiceMicrophone"}}});
    install("com.example.relay", "Relay", "/Applications/Relay.app", exe);
    ChildProcess child = run(exe);
    const RequestPeer peer = peerOf(child.pid());
    // The denial is there to tell the two sources apart: as long as the process is not sandboxed
    // the row decides, and once it is, the sandbox's yes must win over it.
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.relay', 0, 0, 1, NULL, NULL)"));
    {
        platform::log::MemorySink sink;
        Value reply = accessRequest(peer, "kCNSServiceCamera");
        EXPECT_FALSE(flag(reply, "result"));
        EXPECT_FALSE(flag(reply, "do_not_cache"));
        EXPECT_TRUE(sink.contains("is not sandboxed... ignoring com.ovrin.cns.delegated-services entitlement"));
    }
    // The policy is keyed by executable path and permits only the camera operation. The microphone
    // is named in the entitlement but not here, so the sandbox must deny it.
    Value policy = Value::Dictionary{
        {exe, Value::Dictionary{{"sandboxed", true}, {"operations", Value::Array{"device-camera"}}}}};
    const std::string file = root_.resolve(platform::sandbox::kSandboxPolicyFile);
    fs::create_directories(fs::path(file).parent_path());
    // Written while the child is already running, so the next request has to go by the policy as
    // it stands at that moment.
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, policy, platform::plist::Format::Xml));
    Value reply = accessRequest(peer, "kCNSServiceCamera");  // the sandbox allows it, the row notwithstanding
    EXPECT_TRUE(flag(reply, "result"));
    EXPECT_TRUE(flag(reply, "do_not_cache"));
    reply = accessRequest(peer, "kCNSServiceMicrophone");
    EXPECT_FALSE(flag(reply, "result"));
    EXPECT_TRUE(flag(reply, "do_not_cache"));
    // Only the row inserted above: neither of the sandbox's answers was stored.
    EXPECT_EQ(rowCount("1"), 1);
}

TEST_F(ClientTest, TheWhitelistGrantsItsAppsOnly) {
    const std::string exe = makeBundle("/Applications/Quavery.app", "com.ovrin.Quavery", "com.ovrin.Quavery");
    install("com.ovrin.Quavery", "Quavery", "/Applications/Quavery.app", exe);
    // The app has no entitlement and no row, so the grant can only rest on its identifier. The
    // second app differs in that and gets nothing.
    ChildProcess listed = run(exe);
    EXPECT_TRUE(flag(accessRequest(peerOf(listed.pid()), "kCNSServiceMirrin"), "result"));
    ChildProcess other = run(app());
    EXPECT_FALSE(flag(accessRequest(peerOf(other.pid()), "kCNSServiceMirrin"), "result"));
}

TEST_F(ClientTest, ChecksForAnotherProcessNeedTheManagerAndAWholeToken) {
    ChildProcess child = run(app());
    // The uid is set by hand because the child has whatever uid the tests run under. As root the
    // peer passes the privilege check and fails on the 16-byte token.
    RequestPeer root = peerOf(child.pid());
    root.token.uid = 0;
    {
        platform::log::MemorySink sink;
        EXPECT_TRUE(accessRequest(root, "kCNSServiceCamera", {{"target_token", Value(platform::Bytes(16, 1))}}).empty());
        EXPECT_TRUE(sink.contains("Refusing CNSAccessRequest with oddly shaped audit token from PID["));
    }
    // The same bad token from an ordinary user is refused for lack of privilege before its shape
    // is looked at, which the missing "oddly shaped" line confirms.
    RequestPeer user = peerOf(child.pid());
    user.token.uid = 501;
    platform::log::MemorySink sink;
    EXPECT_TRUE(accessRequest(user, "kCNSServiceCamera", {{"target_token", Value(platform::Bytes(16, 1))}}).empty());
    EXPECT_TRUE(sink.contains("Refusing CNSAccessRequest from unprivileged client (pid "));
    EXPECT_FALSE(sink.contains("oddly shaped"));

    // A manager asking for the app with its whole token: the app's own record.
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 1, 1, NULL, NULL)"));
    // The asker is the test process, with an ordinary uid but the manager entitlement. The granted
    // result comes from the row of the app named by the token.
    RequestPeer manager = peerOf(::getpid(), true);
    manager.token.uid = 501;
    EXPECT_TRUE(flag(accessRequest(manager, "kCNSServiceCamera",
                                   {{"target_token", Value(cs::AuditToken::ofProcess(child.pid())->data())}}),
                     "result"));
}

class PromptTest : public ClientTest {
  protected:
    void SetUp() override {
        // The base comes first: makeBundle needs the trust anchor, and install needs the registry
        // to be listening.
        ClientTest::SetUp();
        // Prompt texts are looked up in the framework's folder under the test root, so a small
        // copy with an English table is laid out there. The %@ in the header stands for the app's
        // display name.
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
        // The purpose string goes in as an extra Info.plist key and comes back as the alert's
        // message.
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
            // Tests for exactly n, so a surplus alert fails the wait just as a missing one does.
            // The result is then empty, which callers check.
            if (alerts.size() != n) return false;
            out = alerts.back();
            return true;
        });
        return out;
    }
    // Kept for the whole test, because peerOf reads the token of a live process.
    ChildProcess child_;
};

TEST_F(PromptTest, TheUserIsAskedOnceAndTheAnswerIsKept) {
    const RequestPeer peer = peerOf(child_.pid());
    // Only the difference is compared later, since earlier tests in the same process may have
    // raised the count.
    const uint64_t posts = access_changed_post_count();
    Value first, second;
    // The request does not return before the alert is answered, and this thread has to give the
    // answer.
    std::thread asking([&] { first = accessRequest(peer, "kCNSServiceCamera"); });
    auto alert = shown();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->content.header, "\u201cCam\u201d Would Like to Access the Camera");
    EXPECT_EQ(alert->content.message, "To scan receipts.");
    EXPECT_EQ(alert->content.defaultButton, "OK");
    EXPECT_EQ(alert->content.flags, platform::alert::kAlertFlagNoDefaultButton);
    EXPECT_EQ(alert->content.localizationURL, "file://" + fs::canonical(root_.resolve(kCNSFrameworkPath)).string() + "/");
    // A second request of the same app waits for the first one's answer.
    platform::log::MemorySink sink;
    std::thread waiting([&] { second = accessRequest(peer, "kCNSServiceCamera"); });
    // Answering before the second request is known to be waiting would let it simply find the
    // stored row, and the delay would go untested.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return sink.contains("Delaying prompt for pid"); }));
    ASSERT_TRUE(platform::alert::respond(alert->identifier, platform::alert::kResponseDefault));
    asking.join();
    waiting.join();
    EXPECT_TRUE(flag(first, "result"));
    EXPECT_TRUE(flag(second, "result"));
    EXPECT_EQ(rowCount("service = 'kCNSServiceCamera' AND client = 'com.example.cam' AND allowed = 1 AND prompt_count = 1"), 1);
    // Two requests were answered but one decision was made, so there is a single notification.
    EXPECT_EQ(access_changed_post_count() - posts, 1u);
    // The sink was installed after the first prompt was up, so any such line would come from the
    // second request.
    EXPECT_EQ(sink.count("Prompting for access to kCNSServiceCamera"), 0u);
    // A third request is answered from the row, with no new alert.
    EXPECT_TRUE(flag(accessRequest(peer, "kCNSServiceCamera"), "result"));
    EXPECT_TRUE(platform::alert::shownAlerts().empty());
}

TEST_F(PromptTest, ADenialStopsLaterPromptsAndACancelStoresNothing) {
    const RequestPeer peer = peerOf(child_.pid());
    // Cancel has to come first. It leaves no row, so the second pass prompts again; after a denial
    // the next request would be answered at once and shown() would find nothing.
    for (auto answer : {platform::alert::kResponseCancel, platform::alert::kResponseAlternate}) {
        const uint64_t posts = access_changed_post_count();
        Value reply;
        std::thread asking([&] { reply = accessRequest(peer, "kCNSServiceCamera"); });
        auto alert = shown();
        ASSERT_TRUE(alert);
        // The button is the answer's low two bits.
        ASSERT_TRUE(platform::alert::respond(alert->identifier, 0x100u | answer));
        asking.join();
        EXPECT_FALSE(flag(reply, "result"));
        // The change is announced once for a cancel as well, although nothing was stored.
        EXPECT_EQ(access_changed_post_count() - posts, 1u);
        EXPECT_EQ(rowCount("1"), answer == platform::alert::kResponseCancel ? 0 : 1);
    }
    EXPECT_EQ(rowCount("allowed = 0 AND prompt_count = 1"), 1);
    // The stored denial now answers by itself.
    EXPECT_FALSE(flag(accessRequest(peer, "kCNSServiceCamera"), "result"));
    EXPECT_TRUE(platform::alert::shownAlerts().empty());
}

TEST_F(PromptTest, AnUnansweredPromptTimesOutAsCancelled) {
    // Shortens the time-out to one second, the amount the clock is moved by below.
    ASSERT_TRUE(platform::prefs::setValue(kConsentdPreferencesDomain, kPromptTimeoutKey, Value(int64_t{1})));
    // The alert's time-out runs on the test clock, moved by that second once
    // the prompt is up.
    auto clock = platform::dispatch::TestClock::install();
    // The peer is captured by value, made on this thread before the request starts.
    auto asking = std::async(std::launch::async, [peer = peerOf(child_.pid())] {
        return accessRequest(peer, "kCNSServiceCamera");
    });
    // Deliberately not fatal: the future of std::async waits for its task when destroyed, so
    // leaving here with the test clock standing still could hang the test.
    EXPECT_TRUE(shown()) << "no prompt";
    clock->advance(std::chrono::seconds(1));
    // This wait runs on real time, not on the test clock, and only bounds how long the request may
    // take to wind up.
    const bool ended = asking.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) clock->advance(std::chrono::hours(1));  // lets the request end before the check fails
    ASSERT_TRUE(ended) << "the prompt outlived its time-out";
    const Value reply = asking.get();
    EXPECT_FALSE(flag(reply, "result"));
    // A time-out leaves no row, like a cancel, so the user can be asked again.
    EXPECT_EQ(rowCount("1"), 0);
}

}  // namespace
}  // namespace sys

namespace sys {
namespace {

// A client built against SDK 10 or later without the service's purpose key
// must stop itself; a check on its behalf is refused without that.
TEST_F(PromptTest, AClientOfANewSdkWithoutItsPurposeKeyIsToldToAbort) {
    // Laid out by hand because makeBundle copies a runnable program, while this test needs a
    // Mach-O file whose header states an SDK version. The runner is never started; the client is
    // made from its identifier.
    const std::string folder = root_.resolve("/Applications/Old.app");
    fs::create_directories(folder);
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        folder + "/Info.plist", Value(Value::Dictionary{{"CFBundleIdentifier", "com.example.old"}, {"CFBundleExecutable", "runner"}}),
        platform::plist::Format::Xml));
    corvel::testing::MachOSlice slice;
    slice.sdkVersion = 0x40000;  // the wrist's 4.0 is 11.0
    ASSERT_TRUE(corvel::testing::writeBytes(folder + "/runner", corvel::testing::machOSlice(slice)));
    install("com.example.old", "Old", "/Applications/Old.app", folder + "/runner");
    auto client = Client::createWithBundleIdentifierIsBDK2Proxy("com.example.old", false);
    ASSERT_TRUE(client && client->bundle());
    // With no process of the client to ask from, the test process stands as the peer and the
    // client is passed to do_CNSAccessRequest directly.
    const RequestPeer peer = peerOf(::getpid());

    Value reply = Value::Dictionary{};
    do_CNSAccessRequest(peer, Value(Value::Dictionary{{"function", "CNSAccessRequest"}, {"service", "kCNSServiceCamera"}}),
                        client, reply, nullptr);
    // The reply carries both the name of the missing key and the message to stop with.
    ASSERT_TRUE(reply.get("problem_key")) << reply.description();
    EXPECT_EQ(reply.get("problem_key")->stringValue(), "QFCameraUsageDescription");
    ASSERT_TRUE(reply.get("abort"));
    EXPECT_NE(reply.get("abort")->stringValue().find("must contain an QFCameraUsageDescription key"), std::string::npos);
    EXPECT_FALSE(flag(reply, "result"));

    // The same request with a target_token counts as a check for someone else. Sending abort back
    // would stop the asker and not the client at fault, so the reply stays empty.
    reply = Value::Dictionary{};
    do_CNSAccessRequest(peer,
                        Value(Value::Dictionary{{"function", "CNSAccessRequest"},
                                                {"service", "kCNSServiceCamera"},
                                                {"target_token", Value(cs::AuditToken::ofProcess(::getpid())->data())}}),
                        client, reply, nullptr);
    EXPECT_TRUE(reply.empty()) << reply.description();
    // In neither case was the user asked or a decision stored.
    EXPECT_EQ(rowCount("1"), 0);
    EXPECT_TRUE(platform::alert::shownAlerts().empty());
}

}  // namespace
}  // namespace sys
