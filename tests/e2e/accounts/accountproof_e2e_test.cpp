// The cloud account family's credentials through corvel-accountsd as the
// system runs it: corvel-launchd starts it from its shipped description with
// AccountProofBundle, AccountSigninDelegate and CloudSigninPlugin installed
// and signed as the device's code, beside corvel-keychaind and corvel-alertd (also launched),
// corvel-keystored, corvel-relayd with the simulated phone, and the identity
// servers in this process. Clients are a probe program and an unentitled
// copy of it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "platform/accounts/account_types.h"
#include "platform/accounts/accounts_client.h"
#include "platform/accounts/generic_password.h"
#include "platform/accounts/login_delegates.h"
#include "platform/alert/alert.h"
#include "platform/codesign/code_signature.h"
#include "platform/codesign/development_signer.h"
#include "platform/keychain/keychain.h"
#include "platform/keystore/client.h"
#include "platform/notify/tests/test_support.h"
#include "platform/phonesim/control.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "tests/support/identity_server.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace pa = platform::accounts;
namespace kc = platform::keychain;
namespace ks = platform::keystore;
namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using corvel::testing::IdentityUser;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

namespace {

class AccountProofE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        unentitled_ = root_.path() + "/unentitled_probe";
        fs::copy_file(PROBE_PATH, unentitled_);
        fs::permissions(unentitled_, fs::perms::owner_all);

        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        self[pa::kControlEntitlement] = Value(true);
        self[ks::kClientEntitlement] = Value(true);
        self[platform::alert::kRespondEntitlement] = Value(true);
        self[kc::kAccessGroupsEntitlement] = Value::Array{Value("ovrinaccount"), Value(pa::kCredentialKeychainAccessGroup)};
        for (const auto &[program, shipped] : {std::pair{ACCOUNTSD_PATH, ACCOUNTSD_ENTITLEMENTS},
                                               std::pair{ALERTD_PATH, ALERTD_ENTITLEMENTS}}) {
            auto e = platform::plist::readFile(shipped);
            ASSERT_TRUE(e && e->isDictionary()) << shipped;
            policy[fs::canonical(program).string()] = *e->asDictionary();
        }
        policy[fs::canonical(KEYCHAIND_PATH).string()] = {{ks::kClientEntitlement, Value(true)}};
        policy[fs::canonical(PROBE_PATH).string()] = {{pa::kOvrinAccountFullAccessEntitlement, Value(true)},
                                                      {pa::kAccountsFullAccessEntitlement, Value(true)}};
        policy[unentitled_] = {};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, policy));

        keystore_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }, 60s));
        ks::CallOutput bag;
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCreate,
                                            {ks::Argument::value(0), ks::Argument::handle(-1),
                                             ks::Argument::bytes(platform::Bytes{'1', '2', '3', '4'})},
                                            {}, &bag),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                            {ks::Argument::handle(static_cast<int32_t>(bag.scalars.at(0))),
                                             ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        ASSERT_TRUE(phone_.start(root_, RELAYD_PATH, PHONE_SIM_PATH));

        for (const char *bundle : {"AccountProofBundle", "AccountSigninDelegate", "CloudSigninPlugin"})
            installSigned(bundle);
        for (const auto &[name, plist, program] :
             {std::tuple{"corvel-keychaind", KEYCHAIND_LAUNCH, KEYCHAIND_PATH},
              std::tuple{"corvel-accountsd", ACCOUNTSD_LAUNCH, ACCOUNTSD_PATH},
              std::tuple{"corvel-alertd", ALERTD_LAUNCH, ALERTD_PATH}})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, name, plist, program)) << name;
        server_ = std::make_unique<corvel::testing::IdentityServer>();
        ASSERT_TRUE(server_->listening());
        // The phone's attestation is waited for; a loaded machine may be slow to carry it.
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.authkit", "CompanionAttestationTimeout", Value(120.0)));
        ASSERT_TRUE(platform::prefs::synchronize("com.ovrin.authkit"));

        launcherLog_ = root_.path() + "/launcher.log";
        launcher_ = ChildProcess::startWithOutputIn(launcherLog_, LAUNCHD_PATH);
        // The service answers once it has loaded its plug-ins.
        ASSERT_TRUE(waitUntil([] {
            platform::Error error;
            pa::requestCredentialForAccount("probe", &error);
            return error.code() == pa::kAccountsErrorAccountNotFound;
        }, 60s)) << readFile(launcherLog_);
    }
    void TearDown() override {
        corvel::testing::stopLauncher(launcher_);
        phone_.stop();
        if (keystore_.running()) {
            keystore_.signal(SIGTERM);
            keystore_.wait(10s);
        }
        server_.reset();
        platform::notify::testing::stopBroker();
    }

    // Copies the built bundle to the folder its Info.plist names and signs
    // it there with the root's development signer, as a boot does.
    void installSigned(const std::string &name) {
        const std::string built = std::string(BUNDLES_DIR) + "/" + name + ".bundle";
        auto info = platform::plist::readFile(built + "/Info.plist");
        ASSERT_TRUE(info);
        const fs::path folder = root_.resolve(info->get("CorvelInstallFolder")->stringValue());
        fs::create_directories(folder);
        const fs::path installed = folder / (name + ".bundle");
        fs::copy(built, installed, fs::copy_options::recursive);
        auto signer = platform::codesign::developmentSigner();
        ASSERT_TRUE(signer);
        platform::codesign::SigningRequest request;
        request.identifier = info->get("CFBundleIdentifier")->stringValue();
        request.identity = signer;
        platform::Error error;
        ASSERT_TRUE(platform::codesign::signCode(installed.string(), request, &error)) << error.description();
    }

    // Runs a probe to its end.
    std::string probe(const std::string &program, const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/probe-" + std::to_string(++probes_);
        std::vector<std::string> all{out};
        all.insert(all.end(), args.begin(), args.end());
        auto p = ChildProcess::start(program, all);
        auto status = p.wait(120s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        return readFile(out);
    }
    static pa::Account account(const std::string &id, const char *type, const std::string &user) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = type;
        a.username = user;
        return a;
    }
    // A cloud account with its device-locator child, and its user at the servers.
    void cloudAccount(IdentityUser::Silent withCompanion, IdentityUser::Silent withoutCompanion) {
        IdentityUser u;
        u.password = "canary-password";
        u.pet = "canary-pet";
        u.withCompanion = withCompanion;
        u.withoutCompanion = withoutCompanion;
        server_->addUser("a@example.com", u);
        const Value tokens(Value::Dictionary{{pa::kTokenKeyAuthentication, Value("canary-cloud-token")},
                                             {pa::kTokenKeyDevspot, Value("canary-devspot-token")}});
        const Value cumbrel(Value::Dictionary{{"status", Value(int64_t(0))}, {"tokens", tokens}});
        server_->setLoginDelegatesAnswer(Value(Value::Dictionary{
            {"status", Value(int64_t(0))},
            {"qvid", Value("Q-1")},
            {"delegates", Value(Value::Dictionary{{"com.ovrin.cumbrel", cumbrel}})}}));
        pa::Account cloud = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
        cloud.personID = "Q-1";
        cloud.altPersonID = "ALT-1";
        pa::AccountCredential credential;
        credential.password = "canary-password";
        ASSERT_TRUE(pa::addAccountThroughService(cloud, credential));
        pa::Account locator = account("locator-1", pa::kAccountTypeIdentifierDevspot, "a@example.com");
        locator.parentAccountIdentifier = "cloud-1";
        ASSERT_TRUE(pa::addAccountThroughService(locator, std::nullopt));
    }
    bool noticeListed() {
        const std::string out = root_.path() + "/alerts-" + std::to_string(++probes_);
        auto p = ChildProcess::startWithOutputIn(out, ALERTD_PATH, {"list"});
        p.wait(30s);
        // The bundle's own text for the notice's title.
        return readFile(out).find("Password Required") != std::string::npos;
    }

    corvel::testing::TempRoot root_;
    corvel::testing::PairedPhone phone_;
    ChildProcess keystore_, launcher_;
    std::unique_ptr<corvel::testing::IdentityServer> server_;
    std::string unentitled_, launcherLog_;
    int probes_ = 0;
};

TEST_F(AccountProofE2E, EntitledUnentitledAndGreyClients) {
    pa::AccountCredential credential;
    credential.token = "cloud-token";
    credential.password = "secret";
    ASSERT_TRUE(pa::addAccountThroughService(account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com"),
                                             credential));
    pa::Account grey = account("cloud-2", pa::kAccountTypeIdentifierOvrinAccount, "b@example.com");
    grey.needsToVerifyTerms = true;
    ASSERT_TRUE(pa::addAccountThroughService(grey, credential));

    EXPECT_EQ(probe(PROBE_PATH, {"cloud-1"}), "token=cloud-token");
    EXPECT_EQ(probe(unentitled_, {"cloud-1"}), "withheld");
    EXPECT_EQ(probe(PROBE_PATH, {"cloud-2"}), "error com.ovrin.ovrinaccount -10");
    EXPECT_EQ(probe(PROBE_PATH, {"nobody"}), "error com.ovrin.accounts 2");
}

TEST_F(AccountProofE2E, ATokenlessCredentialIsFilledFromTheOlderLayoutsItem) {
    pa::AccountCredential credential;
    credential.password = "secret";
    ASSERT_TRUE(pa::addAccountThroughService(account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com"),
                                             credential));
    ASSERT_EQ(pa::setGenericPassword("legacy-token", "Ovrin-token-sync", "a@example.com", "ovrinaccount"),
              kc::kStatusSuccess);
    EXPECT_EQ(probe(PROBE_PATH, {"cloud-1"}), "token=legacy-token");
    EXPECT_FALSE(pa::copyGenericPassword("Ovrin-token-sync", "a@example.com", "ovrinaccount"));
    // Stored now: the next answer needs no migration.
    EXPECT_EQ(probe(PROBE_PATH, {"cloud-1"}), "token=legacy-token");
}

TEST_F(AccountProofE2E, VerificationWithThePhonesAttestationFillsTheAccountAndItsChildren) {
    cloudAccount(IdentityUser::Silent::PET, IdentityUser::Silent::Refuse);
    EXPECT_EQ(probe(unentitled_, {"cloud-1", "verify"}), "error com.ovrin.accounts 7");
    EXPECT_TRUE(server_->requests("/authenticate").empty());

    ASSERT_EQ(probe(PROBE_PATH, {"cloud-1", "verify"}), "verified") << readFile(launcherLog_);
    auto auths = server_->bodies("/authenticate");
    ASSERT_EQ(auths.size(), 1u) << "password-less, with the phone's attestation";
    EXPECT_TRUE(auths[0].get("companion-attestation"));
    EXPECT_FALSE(auths[0].get("password"));
    EXPECT_EQ(server_->requests("/register").size(), 1u);
    EXPECT_EQ(server_->requests("/login-delegates").size(), 1u);

    // AccountSigninDelegate stored the tokens in the account and its child.
    pa::AccountStore store;
    auto cloud = store.accountWithIdentifier("cloud-1");
    auto locator = store.accountWithIdentifier("locator-1");
    ASSERT_TRUE(cloud && locator);
    EXPECT_TRUE(cloud->authenticated);
    EXPECT_EQ(pa::credentialForAccount(*cloud)->token, "canary-cloud-token");
    EXPECT_EQ(pa::credentialForAccount(*locator)->token, "canary-devspot-token");
    const std::string daemonLog = readFile(launcherLog_);
    for (const char *secret : {"canary-password", "canary-pet", "canary-cloud-token", "canary-devspot-token"})
        EXPECT_EQ(daemonLog.find(secret), std::string::npos) << secret << " reached the log";
}

TEST_F(AccountProofE2E, RenewalAsksThePhoneWhoseUserTypesThePassword) {
    cloudAccount(IdentityUser::Silent::Refuse, IdentityUser::Silent::Refuse);
    const std::string out = root_.path() + "/renewal";
    auto renewal = ChildProcess::start(PROBE_PATH, {out, "cloud-1", "renew"});

    // The phone is asked; meanwhile the notice shows and verification waits.
    Value prompts;
    ASSERT_TRUE(waitUntil([&] {
        Value r = phone_.phone->request(Value(Value::Dictionary{{"op", Value("accountPrompts")}}));
        const Value *p = r.get("prompts");
        if (!p || !p->isArray() || p->asArray()->empty()) return false;
        prompts = *p;
        return true;
    }, 60s)) << readFile(launcherLog_);
    const Value &prompt = (*prompts.asArray())[0];
    EXPECT_EQ(prompt.get("account")->stringValue(), "cloud-1");
    EXPECT_TRUE(waitUntil([&] { return noticeListed(); }, 30s));
    EXPECT_EQ(probe(PROBE_PATH, {"cloud-1", "verify"}), "error com.ovrin.ovrinaccount -4");

    ASSERT_TRUE(phone_.phone->ok(Value(Value::Dictionary{{"op", Value("answerAccountPrompt")},
                                                         {"id", *prompt.get("id")},
                                                         {"password", Value("canary-password")}})));
    auto status = renewal.wait(120s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(readFile(out), "renewed 0") << readFile(launcherLog_);
    EXPECT_EQ(*server_->bodies("/authenticate").back().get("password"), Value("canary-password"));
    EXPECT_TRUE(waitUntil([&] { return !noticeListed(); }, 30s)) << "the notice is dismissed";
    EXPECT_EQ(readFile(launcherLog_).find("canary-password"), std::string::npos);
}

TEST_F(AccountProofE2E, ASignInCreatesTheCloudAccountAndASecondUpdatesIt) {
    const std::string passwordFile = root_.path() + "/typed";
    std::ofstream(passwordFile) << "canary-password\n";
    auto answer = [](const char *token) {
        return Value(Value::Dictionary{
            {"status", Value(int64_t(0))},
            {"account-name", Value("a@example.com")},
            {"qvid", Value("Q-9")},
            {"password", Value("canary-signin-pet")},
            {"tokens", Value(Value::Dictionary{{pa::kTokenKeyAuthentication, Value(token)}})}});
    };
    EXPECT_EQ(probe(unentitled_, {"a@example.com", "signin", passwordFile}), "error com.ovrin.accounts 7");
    server_->setSigninAnswer(answer("canary-first-token"));
    ASSERT_EQ(probe(PROBE_PATH, {"a@example.com", "signin", passwordFile}), "signed in") << readFile(launcherLog_);
    auto sent = server_->bodies("/signin");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].get("password"), Value("canary-password"));
    EXPECT_FALSE(sent[0].get("identity")->get("account-exists")->boolValue());

    server_->setSigninAnswer(answer("canary-second-token"));
    ASSERT_EQ(probe(PROBE_PATH, {"a@example.com", "signin", passwordFile}), "signed in");
    EXPECT_TRUE(server_->bodies("/signin")[1].get("identity")->get("account-exists")->boolValue());
    const auto clouds = pa::AccountStore().ovrinAccounts();
    ASSERT_EQ(clouds.size(), 1u) << "the second sign-in updated the account";
    EXPECT_EQ(clouds[0].personID, "Q-9");
    EXPECT_EQ(clouds[0].accountDescription, "Nimbra");
    EXPECT_TRUE(clouds[0].isPrimaryAccount);
    EXPECT_EQ(pa::credentialForAccount(clouds[0])->token, "canary-second-token");

    server_->setSigninAnswer(Value(Value::Dictionary{{"status", Value(int64_t(0))}}));
    EXPECT_EQ(probe(PROBE_PATH, {"a@example.com", "signin", passwordFile}), "error com.ovrin.ovrinaccount 0")
        << "Communications error with setup server.";
    EXPECT_EQ(readFile(launcherLog_).find("canary"), std::string::npos);
}

}  // namespace
