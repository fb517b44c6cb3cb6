// signinbroker as its clients see it: started by corvel-launchd at the first
// message on either service, talking to the loopback account server and an
// identity server for account tokens.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "accounts/agent/account_db.h"
#include "accounts/agent/ipc_services.h"
#include "accounts/agent/server_call.h"
#include "accounts/agent/server_session.h"
#include "accounts/agent/token_lookup.h"
#include "platform/authkit/authentication.h"
#include "platform/crypto/base64.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"
#include "platform/notify/tests/test_support.h"
#include "platform/prefs/prefs.h"
#include "platform/trust/cms.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"
#include "tests/support/xmlrpc_account_server.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using corvel::testing::XmlRpcAccountServer;
using corvel::testing::XmlRpcReply;
using platform::Value;
namespace fs = std::filesystem;
namespace authorities = platform::trust::testing;
namespace ipc = platform::ipc;
namespace agent = accounts;
namespace ks = platform::keystore;

Value dict(Value::Dictionary d) { return Value(std::move(d)); }

class SigninbrokerE2E : public ::testing::Test {
  protected:
    void SetUp() override { start(true); }
    void start(bool administrator) {
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        ASSERT_TRUE(platform::prefs::setValue(agent::kOvrinIDAuthPrefsDomain, agent::kOvrinIDTrustedServerDomainKey,
                                              Value("127.0.0.1")));
        ASSERT_TRUE(platform::prefs::setValue(agent::kOvrinIDAuthPrefsDomain, "pushAgentEnabled", Value(false)));
        Value::Dictionary mine{{agent::kAuthenticationClientEntitlement, Value(true)},
                               {agent::kPasswordCheckClientEntitlement, Value(true)}};
        if (administrator) mine[agent::kAgentAdministrationEntitlement] = Value(true);
        mine[ks::kClientEntitlement] = Value(true);
        auto shipped = platform::plist::readFile(SIGNINBROKER_ENTITLEMENTS);
        ASSERT_TRUE(shipped && shipped->isDictionary());
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::canonical("/proc/self/exe").string(), mine},
                   {fs::canonical(SIGNINBROKER_PATH).string(), *shipped->asDictionary()}}));
        // The identity server that hands out account tokens.
        corvel::testing::HttpAnswer tokens;
        tokens.body = *platform::plist::serialize(
            dict({{"status", Value(int64_t(0))},
                  {"altDSID", Value("alt-e2e")},
                  {"service-tokens", dict({{agent::kHXTokenServiceIdentifier, Value("canary-hx-token")}})}}),
            platform::plist::Format::Binary);
        identity.route("/auth", tokens);
        fs::create_directories(fs::path(root.resolve(platform::authkit::kIdentityServersPath)).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            root.resolve(platform::authkit::kIdentityServersPath),
            dict({{"AuthenticationURL", Value(identity.url("/auth"))}}), platform::plist::Format::Xml));

        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "signinbroker", SIGNINBROKER_LAUNCH_PLIST,
                                                              SIGNINBROKER_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        for (const char *service : {agent::kAuthenticationServiceName, agent::kPasswordCheckServiceName})
            ASSERT_TRUE(waitUntil([service] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(service)); },
                                  20s))
                << readFile(launcherLog);
        server = std::make_unique<XmlRpcAccountServer>(
            authorities::readText(authorities::authorityFile("server", "-chain.pem")),
            authorities::readText(authorities::authorityFile("server", ".key.pem")));
        ASSERT_TRUE(server->listening());
        options = {{"ServerURL", Value(server->url())}, {"DoNotUseHXToken", Value(true)}};
    }
    void TearDown() override {
        for (auto &[name, c] : connections) c->cancel();
        corvel::testing::stopLauncher(launcher, 20s);
        // The agent's posts started the broker of this root.
        platform::notify::testing::stopBroker();
    }
    std::shared_ptr<ipc::Connection> &connection(const char *service) {
        auto &c = connections[service];
        if (!c) {
            c = ipc::Connection::createForService(service, nullptr);
            c->setEventHandler([](const Value &) {});
            c->activate();
        }
        return c;
    }
    Value ask(int64_t command, Value::Dictionary extra = {}, const char *service = agent::kAuthenticationServiceName) {
        Value::Dictionary request{{"command", Value(command)}, {"options", Value(options)}};
        for (auto &[k, v] : extra) request[k] = v;
        return connection(service)->sendWithReplySync(Value(std::move(request)), 60s);
    }
    bool succeeded(const Value &reply) const { return reply.get("success") && reply.get("success")->boolValue(); }
    static int64_t errorCode(const Value &reply) {
        const Value *error = reply.get("error");
        return error && error->get("Code") ? error->get("Code")->intValue() : 0;
    }
    bool setPrefsItem(const char *domain, const char *item, const char *key, Value value) {
        return succeeded(ask(agent::kSetPrefsItem,
                             {{"domain", Value(domain)}, {"item", Value(item)}, {"key", Value(key)}, {"value", value}}));
    }
    bool agentExited() const { return readFile(launcherLog).find("exited with status 0") != std::string::npos; }

    corvel::testing::TempRoot root;
    corvel::testing::HttpTestServer identity;
    ChildProcess launcher;
    std::string launcherLog;
    std::unique_ptr<XmlRpcAccountServer> server;
    Value::Dictionary options;
    std::map<std::string, std::shared_ptr<ipc::Connection>> connections;
};

TEST_F(SigninbrokerE2E, AProvisionedAccountIsDescribedCheckedReportedAndForgotten) {
    // The first message starts the agent, which hands its relaunch to the launcher.
    ASSERT_TRUE(succeeded(ask(agent::kInitializeConnection))) << readFile(launcherLog);
    EXPECT_TRUE(waitUntil([this] { return readFile(launcherLog).find("start again in") != std::string::npos; }, 20s))
        << readFile(launcherLog);

    ASSERT_TRUE(setPrefsItem("Accounts", "myaccount", "encQvId", Value("qv1")));
    ASSERT_TRUE(setPrefsItem("Accounts", "myaccount", "HashedPassword", Value("hash")));
    ASSERT_TRUE(setPrefsItem("Certificates", "qv1", "CertStatus", Value("CERT_ISSUED")));
    ASSERT_TRUE(setPrefsItem("Certificates", "qv1", "SerialNumber", Value("77")));
    EXPECT_FALSE(succeeded(ask(agent::kSetPrefsItem,
                               {{"domain", Value("Accounts")}, {"key", Value("encQvId")}, {"value", Value("x")}})))
        << "an account needs its name";
    EXPECT_FALSE(setPrefsItem("Accounts", "", "encQvId", Value("x")));
    EXPECT_TRUE(succeeded(ask(agent::kDoNullRequest))) << "without a domain the preset answer";
    EXPECT_FALSE(succeeded(ask(agent::kSetPrefsItem)));

    const std::string record = [] {
        auto signer = authorities::authorityCertificate("server");
        auto plist = platform::plist::serialize(
            dict({{"ValidAsOf", Value("2030-01-01T00:00:00Z")}, {"SuggestValidDuration", Value(86400)}}),
            platform::plist::Format::Xml);
        auto signedData = platform::trust::cmsSign(*plist, *signer, *authorities::authorityKey("server"));
        return platform::crypto::base64Encode(*signedData);
    }();
    server->answer("authenticate", XmlRpcReply::value(dict({{"encQvId", Value("qv1")},
                                                            {"dsSession", Value("S1")},
                                                            {"dsSessionValidityDuration", Value(600)}})));
    server->answer("getMyInfo", XmlRpcReply::value(dict({{"firstNm", Value("Ann")},
                                                         {"OvrinID", Value("myaccount")},
                                                         {"OIDVRecordIdentifier", Value("rec-1")},
                                                         {"OIDVRecord", Value(record)}})));
    Value info = ask(agent::kDoGetMyInfo, {{"OvrinID", Value("MyAccount")}});
    ASSERT_TRUE(succeeded(info)) << info.description();
    EXPECT_EQ(info.get("info")->get("FirstName")->stringValue(), "Ann");
    EXPECT_EQ(info.get("info")->get("encQvId")->stringValue(), "qv1");

    Value validation = ask(agent::kGetCertificate, {{"OvrinID", Value("myaccount")},
                                                    {"CertificateType", Value(agent::kOvrinIDValidatedItemsRecordDataCertificateType)}});
    ASSERT_TRUE(succeeded(validation)) << validation.description();
    EXPECT_TRUE(validation.get("result")->get("OvrinIDAccountValidationRecordData")->isData());
    EXPECT_TRUE(validation.get("result")->get("OvrinIDAccountValidationRecordValidAsOfKey")->isDate());
    Value certificate = ask(agent::kGetCertificate, {{"OvrinID", Value("myaccount")}});
    ASSERT_TRUE(succeeded(certificate)) << certificate.description();
    EXPECT_EQ(certificate.get("result")->get("SerialNumber")->stringValue(), "77");

    Value checked = ask(agent::kCheckAccount, {{"OvrinID", Value("myaccount")}});
    ASSERT_TRUE(succeeded(checked));
    EXPECT_EQ(checked.get("status")->intValue(), -3) << "no certificate in the keychain";
    EXPECT_EQ(checked.get("hxStatus")->intValue(), 0);
    EXPECT_EQ(checked.get("hxToken")->stringValue(), "canary-hx-token");
    EXPECT_EQ(checked.get("altQVID")->stringValue(), "alt-e2e");

    Value status = ask(agent::kGetStatus);
    ASSERT_TRUE(succeeded(status));
    const Value *statuses = status.get("status")->get("AccountStatuses");
    ASSERT_TRUE(statuses) << status.description();
    EXPECT_EQ(statuses->get("myaccount")->get("AccountState")->stringValue(), "NoCertificate");
    EXPECT_TRUE(statuses->get("myaccount")->get("NextActionTime")->isDate());
    EXPECT_TRUE(status.get("status")->get("DeviceUnlockedSinceBoot")->boolValue()) << "no key store protects anything";
    EXPECT_TRUE(status.get("status")->get("NextLaunchTime")->isDate());

    Value preferences = ask(agent::kGetPreferences);
    ASSERT_TRUE(succeeded(preferences));
    EXPECT_EQ(preferences.description().find("hash\""), std::string::npos) << "no passwords in the dump";

    Value forgotten = ask(agent::kDoForgetOvrinID, {{"OvrinID", Value("MYACCOUNT")}});
    ASSERT_TRUE(succeeded(forgotten)) << forgotten.description();
    EXPECT_EQ(forgotten.get("OvrinID")->stringValue(), "myaccount");
    EXPECT_EQ(forgotten.get("encQVID")->stringValue(), "qv1");
    EXPECT_FALSE(forgotten.get("accountInfo")->get("HashedPassword"));
    Value none = ask(agent::kDoCopyOvrinIDs);
    EXPECT_FALSE(succeeded(none));
    EXPECT_EQ(errorCode(none), -107);

    // Tokens and passwords never reach the log in clear.
    const std::string log = readFile(launcherLog);
    EXPECT_EQ(log.find("canary-hx-token"), std::string::npos);
    EXPECT_EQ(log.find("alt-e2e"), std::string::npos);
}

TEST_F(SigninbrokerE2E, PasswordsAreCheckedOnlyOnThePasswordService) {
    ASSERT_TRUE(setPrefsItem("Accounts", "someone@example.com", "encQvId", Value("qv1")));
    const Value::Dictionary both{{"OvrinID", Value("someone@example.com")}, {"hashedpassword", Value("hash")}};
    Value refused = ask(agent::kAuthenticatePassword, both);
    EXPECT_FALSE(succeeded(refused));
    EXPECT_EQ(errorCode(refused), -114);
    Value missing = ask(agent::kAuthenticatePassword, {{"OvrinID", Value("someone@example.com")}});
    EXPECT_FALSE(succeeded(missing));
    EXPECT_FALSE(missing.get("error"));

    server->answerInTurn("authenticate", {XmlRpcReply::value(dict({{"encQvId", Value("qv1")},
                                                                   {"dsSession", Value("S1")},
                                                                   {"dsSessionValidityDuration", Value(600)}})),
                                          XmlRpcReply::faultWith(-20101, "wrong password")});
    Value right = ask(agent::kAuthenticatePassword, both, agent::kPasswordCheckServiceName);
    EXPECT_TRUE(succeeded(right)) << right.description();
    Value wrong = ask(agent::kAuthenticatePassword, both, agent::kPasswordCheckServiceName);
    EXPECT_FALSE(succeeded(wrong));
    EXPECT_EQ(errorCode(wrong), -101);
    EXPECT_EQ(server->callCount("authenticate"), 2u);
    EXPECT_FALSE(succeeded(ask(agent::kGetStatus, {}, agent::kPasswordCheckServiceName)))
        << "the password service serves nothing else";
}

TEST_F(SigninbrokerE2E, TerminateServerEndsTheAgentWithoutAReply) {
    ASSERT_TRUE(succeeded(ask(agent::kInitializeConnection)));
    Value reply = ask(agent::kTerminateServer);
    EXPECT_TRUE(ipc::isErrorEvent(reply)) << reply.description();
    EXPECT_TRUE(waitUntil([this] { return agentExited(); }, 20s)) << readFile(launcherLog);
}

TEST_F(SigninbrokerE2E, TheStatusReportsTerminateOptionEndsTheAgentAfterItsReply) {
    options[agent::kOvrinIDAuthenticationStatusTerminateServer] = Value(true);
    Value reply = ask(agent::kGetStatus);
    ASSERT_TRUE(succeeded(reply)) << reply.description();
    ASSERT_EQ(reply.get("status")->size(), 1u) << reply.description();
    EXPECT_TRUE(reply.get("status")->get("DeviceUnlockedSinceBoot"));
    EXPECT_TRUE(waitUntil([this] { return agentExited(); }, 20s)) << readFile(launcherLog);
}

// A device locked since boot: the check loop keeps the relaunch a day ahead
// until the first unlock, then runs its passes at its setting's interval.
class SigninbrokerLockedE2E : public SigninbrokerE2E {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::canonical("/proc/self/exe").string(), Value::Dictionary{{ks::kClientEntitlement, Value(true)}}}}));
        startStore();
        ks::CallOutput out;
        ASSERT_EQ(call(ks::kSelectorBagCreate, {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode)},
                       &out),
                  ks::kKeyStoreSuccess);
        int32_t handle = static_cast<int32_t>(out.scalars.at(0));
        ASSERT_EQ(call(ks::kSelectorBagSetSystem, {ks::Argument::handle(handle), ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
        // A boot: the store starts again and loads the bag, locked.
        ks::CallOutput device;
        ASSERT_EQ(call(ks::kSelectorBagCopyData, {ks::Argument::handle(handle)}, &device), ks::kKeyStoreSuccess);
        keystore.signal(SIGTERM);
        ASSERT_TRUE(keystore.wait(10s));
        startStore();
        ks::CallOutput loaded;
        ASSERT_EQ(call(ks::kSelectorBagLoad, {}, &loaded, device.structure), ks::kKeyStoreSuccess);
        handle = static_cast<int32_t>(loaded.scalars.at(0));
        ASSERT_EQ(call(ks::kSelectorBagSetSystem, {ks::Argument::handle(handle), ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
        ASSERT_FALSE(ks::deviceHasBeenUnlockedSinceBoot());
        // The check loop's first look a tenth of a second after the start,
        // not ten: the case waits for what that look logs.
        ASSERT_TRUE(platform::prefs::setValue(agent::kOvrinIDAuthPrefsDomain, "accountCheckStartDelay", Value(0.1)));
        start(true);
    }
    void TearDown() override {
        SigninbrokerE2E::TearDown();
        if (keystore.running()) {
            keystore.signal(SIGTERM);
            keystore.wait(10s);
        }
    }
    void startStore() {
        keystore = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
    }
    uint32_t call(uint32_t selector, std::vector<ks::Argument> in, ks::CallOutput *out = nullptr,
                  std::optional<platform::Bytes> structure = {}) {
        std::optional<ks::ByteView> s;
        if (structure) s = ks::ByteView(*structure);
        return ks::Client::shared().call(selector, in, s, out);
    }
    bool launcherSays(const std::string &text) const { return readFile(launcherLog).find(text) != std::string::npos; }

    ChildProcess keystore;
    const platform::Bytes passcode{'1', '3', '5', '7', '9', '0'};
};

TEST_F(SigninbrokerLockedE2E, TheCheckLoopWaitsForTheFirstUnlock) {
    Value status = ask(agent::kGetStatus);
    ASSERT_TRUE(succeeded(status)) << status.description();
    EXPECT_FALSE(status.get("status")->get("DeviceUnlockedSinceBoot")->boolValue());
    // The loop's first look, after its start delay: a day ahead while locked.
    ASSERT_TRUE(waitUntil([this] { return launcherSays("start again in 86400 s") || launcherSays("start again in 86399 s"); },
                          60s))
        << readFile(launcherLog);
    EXPECT_FALSE(launcherSays("start again in 3600 s"));

    // After the first unlock each pass schedules the relaunch its setting asks for.
    ASSERT_TRUE(setPrefsItem("MetaInfo", "", "DefaultRelaunchInterval", Value(3600)));
    ASSERT_EQ(call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(passcode)}), ks::kKeyStoreSuccess);
    // What the protection-class daemon posts on a lock change.
    EXPECT_TRUE(waitUntil(
        [this] {
            platform::notify::post(ks::kLockStatusNotification);
            return launcherSays("start again in 3600 s") || launcherSays("start again in 3599 s");
        },
        30s))
        << readFile(launcherLog);
    EXPECT_TRUE(succeeded(ask(agent::kGetStatus)));
}

class SigninbrokerClientE2E : public SigninbrokerE2E {
  protected:
    void SetUp() override { start(false); }
};

TEST_F(SigninbrokerClientE2E, TheDatabaseCommandsNeedTheStrongerEntitlement) {
    EXPECT_TRUE(succeeded(ask(agent::kInitializeConnection)));
    for (int64_t command : {agent::kSetPrefsItem, agent::kDoNullRequest, agent::kGetPreferences, agent::kTerminateServer}) {
        Value reply = ask(command, {{"domain", Value("MetaInfo")}, {"key", Value("ServerURL")}, {"value", Value("x")}});
        EXPECT_FALSE(succeeded(reply)) << command;
        EXPECT_EQ(errorCode(reply), 1) << command;
    }
    EXPECT_FALSE(agentExited());
}

}  // namespace
