// Renewal against the loopback identity servers and a stand-in for the
// paired phone's remote-device proxy: the silent authentication first, then
// the password typed on the phone while the notice shows and verification
// of that account answers -4, and every way the phone's answer can go.

#include <condition_variable>

#include "accounts/plugins/tests/plugin_fixture.h"
#include "platform/accounts/remote_device.h"
#include "platform/authkit/authentication.h"
#include "platform/prefs/prefs.h"
#include "tests/support/identity_server.h"

namespace accounts::testing {

using corvel::testing::IdentityUser;
using platform::Error;
using platform::Value;
namespace ak = platform::authkit;

// The phone's side as the test plays it: commands are kept until answered.
class HeldPhone : public pa::RemoteDeviceProxy {
  public:
    struct Command {
        std::string command, account;
        Value::Dictionary options;
        Completion completion;
    };
    void sendCommandForAccountWithOptionsCompletion(const std::string &command, const pa::Account &account,
                                                    const Value::Dictionary &options, std::chrono::milliseconds,
                                                    Completion completion) override {
        std::lock_guard lock(mutex_);
        commands_.push_back({command, account.identifier, options, std::move(completion)});
        cv_.notify_all();
    }
    std::optional<Command> waitForCommand() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !commands_.empty(); })) return std::nullopt;
        return commands_.front();
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return commands_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Command> commands_;
};

class RenewalTest : public PluginFixture {
  protected:
    void SetUp() override {
        PluginFixture::SetUp();
        AccountProofBundlePlugin::setDelegateClassesForTesting(std::vector<platform::runtime::Class *>{});
        ak::AuthenticationController::setAttestationSourceForTesting(
            [](const ak::DeviceRecord &) { return std::optional<platform::Bytes>(); });
        pa::RemoteDeviceProxy::setSharedForTesting(phone_);
        server_ = std::make_unique<corvel::testing::IdentityServer>();
        ASSERT_TRUE(server_->listening());
        store_->setClient(entitledClient());
    }
    void TearDown() override {
        server_.reset();
        pa::RemoteDeviceProxy::setSharedForTesting(nullptr);
        ak::AuthenticationController::setAttestationSourceForTesting(std::nullopt);
        AccountProofBundlePlugin::setDelegateClassesForTesting(std::nullopt);
        PluginFixture::TearDown();
    }

    struct Outcome {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<std::pair<int, Error>> result;
        std::pair<int, Error> wait() {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); }));
            return result.value_or(std::make_pair(-1, Error("timed out", 0)));
        }
    };
    std::shared_ptr<Outcome> renew(const pa::Account &a, const Value::Dictionary &options = {}) {
        auto out = std::make_shared<Outcome>();
        plugin_->renewCredentialsForAccountAccountStoreOptionsCompletion(
            a, store_, options, [out](pa::RenewalResult result, const Error &error) {
                std::lock_guard lock(out->mutex);
                EXPECT_FALSE(out->result) << "the completion ran twice";
                out->result.emplace(int(result), error);
                out->cv.notify_all();
            });
        return out;
    }
    Error verify(const pa::Account &a) {
        auto out = std::make_shared<Outcome>();
        plugin_->verifyCredentialsForAccountAccountStoreOptionsCompletion(
            a, store_, {}, [out](std::optional<pa::Account> account, const Error &error) {
                std::lock_guard lock(out->mutex);
                out->result.emplace(account ? 1 : 0, error);
                out->cv.notify_all();
            });
        return out->wait().second;
    }
    static pa::Account cloud(const std::string &id = "cloud-1") {
        pa::Account a = account(id, pa::kAccountTypeIdentifierOvrinAccount, "a@example.com");
        a.personID = "Q-1";
        a.altPersonID = "ALT-1";
        return a;
    }
    void addUser(IdentityUser::Silent silent) {
        IdentityUser u;
        u.password = "canary-password";
        u.pet = "canary-pet";
        u.withoutCompanion = silent;
        u.serviceTokens = {{"com.ovrin.cumbrel", Value("canary-token")}};
        server_->addUser("a@example.com", u);
    }
    static bool noticeShown() {
        for (const auto &a : platform::alert::shownAlerts())
            if (a.content.topMost) return true;
        return false;
    }

    std::shared_ptr<HeldPhone> phone_ = std::make_shared<HeldPhone>();
    std::shared_ptr<pa::AccountStore> store_ = std::make_shared<pa::AccountStore>();
    std::unique_ptr<corvel::testing::IdentityServer> server_;
};

TEST_F(RenewalTest, AnUnentitledClientFailsAtOnce) {
    store_->setClient(pa::AccountClient("com.example.other", {}));
    auto [result, error] = renew(cloud())->wait();
    EXPECT_EQ(result, pa::kRenewalResultFailed);
    EXPECT_EQ(error.code(), 7);
    EXPECT_EQ(error.localizedDescription(), "The application is not permitted to renew Ovrin ID account credentials.");
    EXPECT_TRUE(server_->requests("/authenticate").empty());
}

TEST_F(RenewalTest, ASilentPETOrEveryTokenRenewsWithoutThePhone) {
    startAlerts();
    struct Case {
        const char *name;
        IdentityUser::Silent silent;
        Value::Dictionary options;
        bool loggedIn;
    };
    const Case cases[] = {
        {"a PET: the login follows", IdentityUser::Silent::PET, {}, true},
        {"every requested token: done", IdentityUser::Silent::Tokens,
         {{pa::kAccountsOptionServices, Value(Value::Array{Value("com.ovrin.cumbrel")})}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<corvel::testing::IdentityServer>();
        addUser(c.silent);
        auto [result, error] = renew(cloud(), c.options)->wait();
        EXPECT_EQ(result, pa::kRenewalResultRenewed) << error.description();
        EXPECT_EQ(server_->requests("/login-delegates").size(), c.loggedIn ? 1u : 0u);
        EXPECT_FALSE(server_->bodies("/authenticate")[0].get("companion-device")) << "renewal names no companion";
        EXPECT_EQ(phone_->count(), 0u);
        EXPECT_TRUE(log_.contains(c.loggedIn ? "silently obtained PET" : "silently obtained all requested services"));
    }
    EXPECT_FALSE(log_.contains("Showing renew-credentials prompt"));
}

TEST_F(RenewalTest, ThePasswordTypedOnThePhone) {
    startAlerts();
    addUser(IdentityUser::Silent::Refuse);
    auto outcome = renew(cloud());
    auto command = phone_->waitForCommand();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->command, pa::kRemoteDeviceCommandPromptUser);
    EXPECT_EQ(command->account, "cloud-1");
    auto device = command->options.find(pa::kErrorDetailProxiedDeviceData);
    ASSERT_NE(device, command->options.end());
    EXPECT_EQ(ak::DeviceRecord::fromSerializedData(*device->second.asData())->linkType, 2);

    // While the phone is asked: the notice shows, this account is refused,
    // another goes on to its login.
    EXPECT_TRUE(corvel::testing::waitUntil(noticeShown));
    EXPECT_TRUE(plugin_->isAwaitingRemotePasswordEntry("cloud-1"));
    Error refused = verify(cloud());
    EXPECT_EQ(refused.domain(), kOvrinAccountErrorDomain);
    EXPECT_EQ(refused.code(), kOvrinAccountErrorAwaitingCompanionPassword);
    Error other = verify(cloud("cloud-2"));
    EXPECT_EQ(other.code(), kOvrinAccountErrorNoPassword) << "it went on to its login";

    command->completion(true, Value("canary-password"), Error());
    auto [result, error] = outcome->wait();
    EXPECT_EQ(result, pa::kRenewalResultRenewed) << error.description();
    EXPECT_EQ(*server_->bodies("/authenticate").back().get("password"), Value("canary-password"));
    EXPECT_EQ(server_->requests("/register").size(), 1u);
    EXPECT_FALSE(plugin_->isAwaitingRemotePasswordEntry("cloud-1"));
    EXPECT_TRUE(corvel::testing::waitUntil([] { return !noticeShown(); })) << "the notice is dismissed";
    EXPECT_TRUE(log_.contains("Dismissing renew-credentials prompt."));
    for (const char *secret : {"canary-password", "canary-pet", "canary-token"}) EXPECT_FALSE(log_.contains(secret));
}

TEST_F(RenewalTest, EveryWayThePhoneCanFail) {
    startAlerts();
    addUser(IdentityUser::Silent::Refuse);
    struct Case {
        const char *name;
        bool success;
        std::optional<Value> result;
        Error error;
    };
    const Error phoneError("com.example.phone", 5);
    const Case cases[] = {
        {"refused", false, std::nullopt, phoneError},
        {"success without a result", true, std::nullopt, Error()},
        {"not a text", true, Value(int64_t(42)), Error()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        phone_ = std::make_shared<HeldPhone>();
        pa::RemoteDeviceProxy::setSharedForTesting(phone_);
        auto outcome = renew(cloud());
        auto command = phone_->waitForCommand();
        ASSERT_TRUE(command);
        EXPECT_TRUE(corvel::testing::waitUntil(noticeShown));
        command->completion(c.success, c.result, c.error);
        auto [result, error] = outcome->wait();
        EXPECT_EQ(result, pa::kRenewalResultFailed);
        EXPECT_EQ(error.domain(), c.error.domain());
        EXPECT_FALSE(plugin_->isAwaitingRemotePasswordEntry("cloud-1"));
        EXPECT_TRUE(corvel::testing::waitUntil([] { return !noticeShown(); }));
    }
}

TEST_F(RenewalTest, APhoneThatNeverAnswersEndsTheWait) {
    ASSERT_TRUE(platform::prefs::setValue(kAccountProofBundleIdentifier, "CompanionPasswordTimeout", Value(0.05)));
    addUser(IdentityUser::Silent::Refuse);
    // No alert service: the phone is asked all the same.
    auto outcome = renew(cloud());
    ASSERT_TRUE(phone_->waitForCommand());
    auto [result, error] = outcome->wait();
    EXPECT_EQ(result, pa::kRenewalResultFailed);
    EXPECT_EQ(error.domain(), pa::kRemoteDeviceErrorDomain);
    EXPECT_EQ(error.code(), pa::kRemoteDeviceErrorTimedOut);
    EXPECT_FALSE(plugin_->isAwaitingRemotePasswordEntry("cloud-1"));
    EXPECT_TRUE(log_.contains("Could not show the renew-credentials prompt"));
    EXPECT_FALSE(log_.contains("Dismissing renew-credentials prompt."));
}

}  // namespace accounts::testing
