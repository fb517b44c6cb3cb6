// Verification against the loopback identity servers: the order of attempts
// (password-less with the phone's attestation, then the password), the PET
// login (the cloud account's registration and its two-factor answer, the
// login-delegates request), the errors and what never reaches the log.

#include <condition_variable>

#include "accounts/plugins/tests/plugin_fixture.h"
#include "platform/authkit/authentication.h"
#include "platform/crypto/base64.h"
#include "tests/support/identity_server.h"

namespace accounts::testing {

using corvel::testing::IdentityUser;
using platform::Error;
using platform::Value;
namespace ak = platform::authkit;

class VerificationTest : public PluginFixture {
  protected:
    void SetUp() override {
        PluginFixture::SetUp();
        AccountProofBundlePlugin::setDelegateClassesForTesting(std::vector<platform::runtime::Class *>{});
        ak::AuthenticationController::setAttestationSourceForTesting(
            [](const ak::DeviceRecord &) { return platform::Bytes{'o', 'k'}; });
        pa::CookieStore::shared().removeAllCookies();
        server_ = std::make_unique<corvel::testing::IdentityServer>();
        ASSERT_TRUE(server_->listening());
        store_->setClient(entitledClient());
    }
    void TearDown() override {
        server_.reset();
        ak::AuthenticationController::setAttestationSourceForTesting(std::nullopt);
        AccountProofBundlePlugin::setDelegateClassesForTesting(std::nullopt);
        pa::CookieStore::shared().removeAllCookies();
        PluginFixture::TearDown();
    }

    struct Outcome {
        std::optional<pa::Account> account;
        Error error;
    };
    Outcome verify(const pa::Account &a, const Value::Dictionary &options = {}) {
        struct Out {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<Outcome> result;
        };
        auto out = std::make_shared<Out>();
        plugin_->verifyCredentialsForAccountAccountStoreOptionsCompletion(
            a, store_, options, [out](std::optional<pa::Account> account, const Error &error) {
                std::lock_guard lock(out->mutex);
                EXPECT_FALSE(out->result) << "the completion ran twice";
                out->result = Outcome{std::move(account), error};
                out->cv.notify_all();
            });
        std::unique_lock lock(out->mutex);
        EXPECT_TRUE(out->cv.wait_for(lock, std::chrono::seconds(60), [&] { return out->result.has_value(); }));
        return out->result.value_or(Outcome{std::nullopt, Error("timed out", 0)});
    }
    static pa::Account cloud(std::optional<std::string> password = "canary-password") {
        pa::Account a = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
        a.personID = "Q-1";
        a.altPersonID = "ALT-1";
        if (password) a.credential = credential(std::nullopt, password);
        return a;
    }
    static Value::Dictionary companionOptions(bool withDeviceID, Value::Array services = {}) {
        Value::Dictionary o{{pa::kAccountsOptionCompanionClientInfo, Value("<Phone> <os;1;A>")}};
        if (withDeviceID) o[pa::kAccountsOptionCompanionDeviceID] = Value("PHONE-UDID");
        if (!services.empty()) o[pa::kAccountsOptionServices] = Value(std::move(services));
        return o;
    }
    IdentityUser user(IdentityUser::Silent withCompanion = IdentityUser::Silent::PET) {
        IdentityUser u;
        u.password = "canary-password";
        u.pet = "canary-pet";
        u.withCompanion = withCompanion;
        return u;
    }
    void expectNoSecretsLogged() {
        for (const char *secret : {"canary-password", "canary-pet", "canary-cookie", "canary-token"})
            EXPECT_FALSE(log_.contains(secret)) << secret << " reached the log";
    }

    std::shared_ptr<pa::AccountStore> store_ = std::make_shared<pa::AccountStore>();
    std::unique_ptr<corvel::testing::IdentityServer> server_;
};

TEST_F(VerificationTest, AnUnentitledClientIsRefused) {
    store_->setClient(pa::AccountClient("com.example.other", {}));
    auto [account, error] = verify(cloud());
    EXPECT_FALSE(account);
    EXPECT_EQ(error.domain(), pa::kAccountsErrorDomain);
    EXPECT_EQ(error.code(), 7);
    EXPECT_EQ(error.localizedDescription(), "The application is not permitted to verify Ovrin ID accounts");
    EXPECT_TRUE(server_->requests("/authenticate").empty());
}

TEST_F(VerificationTest, TheOrderOfAttempts) {
    struct Case {
        const char *name;
        IdentityUser::Silent silent;
        bool companion, withDeviceID;
        Value::Array services;
        size_t authentications;  // password-less first when there is a companion
        bool passwordTried, registered, delegatesAsked;
    };
    const Value::Array both{Value("com.ovrin.cumbrel"), Value("com.ovrin.playhall")};
    const Case cases[] = {
        {"no options: the password at once", IdentityUser::Silent::PET, false, false, {}, 1, true, true, true},
        {"companion info alone: password-less gives a PET", IdentityUser::Silent::PET, true, false, {}, 1, false, true,
         true},
        {"password-less gives every requested token", IdentityUser::Silent::Tokens, true, true, both, 1, false, false,
         false},
        {"tokens but no services asked: the password", IdentityUser::Silent::Tokens, true, true, {}, 2, true, true,
         true},
        {"password-less refused: the password", IdentityUser::Silent::Refuse, true, true, both, 2, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<corvel::testing::IdentityServer>();
        IdentityUser u = user(c.silent);
        u.serviceTokens = {{"com.ovrin.cumbrel", Value("canary-token")}, {"com.ovrin.playhall", Value("canary-token")}};
        server_->addUser("a@example.com", u);
        Value::Dictionary options = c.companion ? companionOptions(c.withDeviceID, c.services) : Value::Dictionary{};
        auto [account, error] = verify(cloud(), options);
        ASSERT_TRUE(account) << error.description();
        auto auths = server_->bodies("/authenticate");
        ASSERT_EQ(auths.size(), c.authentications);
        if (c.companion) {
            const Value *device = auths[0].get("companion-device");
            ASSERT_TRUE(device);
            auto record = ak::DeviceRecord::fromValue(*device);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->linkType, 2);
            EXPECT_EQ(record->serverFriendlyDescription, "<Phone> <os;1;A>");
            EXPECT_EQ(record->uniqueDeviceIdentifier,
                      c.withDeviceID ? std::optional<std::string>("PHONE-UDID") : std::nullopt);
            EXPECT_FALSE(auths[0].get("password"));
            EXPECT_TRUE(auths[0].get("companion-attestation"));
        }
        const Value &last = auths.back();
        EXPECT_EQ(last.get("password") != nullptr, c.passwordTried);
        if (c.passwordTried) {
            EXPECT_TRUE(last.get("proxied")->boolValue());
            EXPECT_FALSE(last.get("companion-device"));
        }
        EXPECT_EQ(*last.get("altDSID"), Value("ALT-1"));
        EXPECT_EQ(server_->requests("/register").size(), c.registered ? 1u : 0u);
        EXPECT_EQ(server_->requests("/login-delegates").size(), c.delegatesAsked ? 1u : 0u);
        if (c.registered) {
            EXPECT_EQ(*server_->bodies("/register")[0].get("password"), Value("canary-pet"));
            EXPECT_EQ(account->credential->password, "canary-pet") << "the PET is the account's password now";
        }
    }
    expectNoSecretsLogged();
}

TEST_F(VerificationTest, NoPasswordGivesTheSerialisedDevice) {
    server_->addUser("a@example.com", user());
    auto [account, error] = verify(cloud(std::nullopt));
    EXPECT_FALSE(account);
    EXPECT_EQ(error.domain(), kOvrinAccountErrorDomain);
    EXPECT_EQ(error.code(), kOvrinAccountErrorNoPassword);
    auto it = error.userInfo().find(pa::kErrorDetailProxiedDeviceData);
    ASSERT_NE(it, error.userInfo().end());
    auto record = ak::DeviceRecord::fromSerializedData(*it->second.asData());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->linkType, 2);
    EXPECT_EQ(record->uniqueDeviceIdentifier, ak::DeviceRecord::currentDevice().uniqueDeviceIdentifier);
    EXPECT_TRUE(server_->requests("/authenticate").empty());
}

TEST_F(VerificationTest, TwoFactorGivesTheCloudCookiesAsHeaderFields) {
    IdentityUser u = user();
    u.twoFactorRequired = true;
    u.setCookies = {"a=canary-cookie; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT", "b=2"};
    server_->addUser("a@example.com", u);
    const Value::Dictionary sent{{"Cookie", Value("x=1")}};
    auto [account, error] = verify(cloud(), {{pa::kAccountsOptionTwoFactorLoginCookies, Value(sent)}});
    EXPECT_FALSE(account);
    EXPECT_EQ(error.domain(), kOvrinAccountErrorDomain);
    EXPECT_EQ(error.code(), kOvrinAccountErrorTwoFactorRequired);
    const Value::Dictionary headers{{"Cookie", Value("a=canary-cookie; b=2")}};
    EXPECT_EQ(error.userInfo(), (Value::Dictionary{{pa::kErrorDetailFailedLoginCookies, Value(headers)}}));
    ASSERT_EQ(server_->requests("/register").size(), 1u);
    EXPECT_EQ(server_->requests("/register")[0].header("Cookie"), "x=1") << "the caller's cookies go with it";
    EXPECT_TRUE(server_->requests("/login-delegates").empty());
    EXPECT_TRUE(log_.contains("Two-factor auth required."));
    expectNoSecretsLogged();
}

TEST_F(VerificationTest, TwoFactorActionsProvisionAndNeverFailTheLogin) {
    const std::string data = platform::crypto::base64Encode(platform::Bytes{1, 2, 3});
    struct Case {
        const char *name;
        std::optional<std::string> action, data;
        const char *logged;
        bool provisioned;
    };
    const Case cases[] = {
        {"an action without data", "synchronize", std::nullopt,
         "QSA Error! An QSA action was provided but no data was specified", false},
        {"synchronize before any provisioning", "synchronize", data,
         "QSA Error! synchronizeProvisioningWithData failed with error: -3", false},
        {"reprovision", "reprovision", data, "Successfully ran provisionDeviceWithData", true},
        {"data without an action", std::nullopt, data, "Successfully ran provisionDeviceWithData", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pa::DeviceProvisioning("Q-1").eraseProvisioning(), 0);
        IdentityUser u = user();
        u.qsaAction = c.action;
        u.qsaData = c.data;
        server_->addUser("a@example.com", u);
        auto [account, error] = verify(cloud(), companionOptions(true));
        EXPECT_TRUE(account) << error.description();
        EXPECT_TRUE(log_.contains(c.logged));
        EXPECT_EQ(pa::DeviceProvisioning("Q-1").isProvisioned(), c.provisioned);
    }
    // The next login-delegates request carries what the device was provisioned with.
    auto delegates = server_->bodies("/login-delegates");
    ASSERT_FALSE(delegates.empty());
    EXPECT_TRUE(delegates.back().get("provisioning")->get("provisioning-digest"));
}

TEST_F(VerificationTest, UndecodableTwoFactorDataLeavesTheProvisioning) {
    pa::DeviceProvisioning provisioning("Q-1");
    ASSERT_EQ(provisioning.eraseProvisioning(), 0);
    ASSERT_EQ(provisioning.provisionDeviceWithData({9}), 0);
    const auto held = provisioning.provisioningInformation();
    for (const char *data : {"not base64 at all!", ""}) {
        SCOPED_TRACE(data);
        IdentityUser u = user();
        u.qsaAction = "reprovision";
        u.qsaData = data;
        server_->addUser("a@example.com", u);
        auto [account, error] = verify(cloud(), companionOptions(true));
        EXPECT_TRUE(account) << error.description();
        EXPECT_TRUE(log_.contains("QSA Error! The QSA data could not be decoded"));
        EXPECT_EQ(provisioning.provisioningInformation(), held);
    }
}

TEST_F(VerificationTest, AWrongPasswordFailsWithTheKitsError) {
    IdentityUser u = user(IdentityUser::Silent::Refuse);
    u.password = "something else";
    server_->addUser("a@example.com", u);
    auto [account, error] = verify(cloud(), companionOptions(true));
    EXPECT_FALSE(account);
    EXPECT_EQ(error.domain(), ak::kAuthenticationErrorDomain);
    EXPECT_EQ(error.code(), ak::kAuthenticationErrorRefused);
    EXPECT_TRUE(log_.contains("Both password-less and password auth have failed"));
    EXPECT_TRUE(server_->requests("/register").empty());
    expectNoSecretsLogged();
}

}  // namespace accounts::testing
