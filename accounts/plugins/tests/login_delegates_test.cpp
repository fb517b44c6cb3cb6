// The login-delegates request against a loopback identity server: the
// parameters sent, each delegate's share of the answer, refusals, the
// two-factor and relay-alert outcomes, the development-environment check and
// the bounded wait for delegates.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <thread>

#include "accounts/plugins/tests/plugin_fixture.h"
#include "platform/authkit/device_finder.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/http_test_server.h"

namespace accounts::testing {

using platform::Error;
using platform::Value;

// What the test delegates were given, and how many ran; reset per case.
struct Received {
    std::mutex mutex;
    std::map<std::string, Value::Dictionary> parameters;
    std::vector<std::string> accounts;  // the account of the four-argument form
};
Received &received() {
    static auto *r = new Received;
    return *r;
}

class CloudTestDelegate : public platform::runtime::QFObject, public pa::AccountAuthenticationDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(CloudTestDelegate, platform::runtime::QFObject)
    std::optional<std::string> delegateServiceIdentifier() override { return "com.ovrin.cumbrel"; }
    bool respondsToReceivingWithAccount() const override { return true; }
    void didReceiveAuthenticationResponseParametersAccountStoreAccountCompletion(
        Value::Dictionary parameters, std::shared_ptr<pa::AccountStore>, std::shared_ptr<pa::Account> account,
        std::function<void()> completion) override {
        {
            std::lock_guard lock(received().mutex);
            received().parameters["cloud"] = std::move(parameters);
            received().accounts.push_back(account->identifier);
        }
        completion();
    }
};
PLATFORM_RUNTIME_REGISTER(CloudTestDelegate) {}

class RelayTestDelegate : public platform::runtime::QFObject, public pa::AccountAuthenticationDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(RelayTestDelegate, platform::runtime::QFObject)
    std::optional<std::string> delegateServiceIdentifier() override { return "com.ovrin.private.rly"; }
    bool respondsToReceivingWithoutAccount() const override { return true; }
    void didReceiveAuthenticationResponseParametersAccountStoreCompletion(Value::Dictionary parameters,
                                                                          std::shared_ptr<pa::AccountStore>,
                                                                          std::function<void()> completion) override {
        {
            std::lock_guard lock(received().mutex);
            received().parameters["relay"] = std::move(parameters);
        }
        // Finishes on a thread of its own, later.
        std::thread(std::move(completion)).detach();
    }
};
PLATFORM_RUNTIME_REGISTER(RelayTestDelegate) {}

class PlainTestDelegate : public platform::runtime::QFObject, public pa::AccountAuthenticationDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(PlainTestDelegate, platform::runtime::QFObject)
    bool respondsToReceivingWithoutAccount() const override { return true; }
    void didReceiveAuthenticationResponseParametersAccountStoreCompletion(Value::Dictionary parameters,
                                                                          std::shared_ptr<pa::AccountStore>,
                                                                          std::function<void()> completion) override {
        {
            std::lock_guard lock(received().mutex);
            received().parameters["plain"] = std::move(parameters);
        }
        completion();
    }
};
PLATFORM_RUNTIME_REGISTER(PlainTestDelegate) {}

// Never finishes.
class StuckTestDelegate : public platform::runtime::QFObject, public pa::AccountAuthenticationDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(StuckTestDelegate, platform::runtime::QFObject)
    bool respondsToReceivingWithoutAccount() const override { return true; }
    void didReceiveAuthenticationResponseParametersAccountStoreCompletion(Value::Dictionary,
                                                                          std::shared_ptr<pa::AccountStore>,
                                                                          std::function<void()>) override {}
};
PLATFORM_RUNTIME_REGISTER(StuckTestDelegate) {}

namespace {

class LoginDelegatesTest : public PluginFixture {
  protected:
    void SetUp() override {
        PluginFixture::SetUp();
        {
            std::lock_guard lock(received().mutex);
            received().parameters.clear();
            received().accounts.clear();
        }
        pa::LoginDelegatesRequest::setServerURL(server_.url("/login-delegates"));
        AccountProofBundlePlugin::setDelegateClassesForTesting(std::vector<platform::runtime::Class *>{});
    }
    void TearDown() override {
        AccountProofBundlePlugin::setDelegateClassesForTesting(std::nullopt);
        pa::LoginDelegatesRequest::setServerURL(std::nullopt);
        PluginFixture::TearDown();
    }
    void answer(const Value &body) {
        corvel::testing::HttpAnswer a;
        a.body = *platform::plist::serialize(body, platform::plist::Format::Binary);
        server_.route("/login-delegates", a);
    }
    static void useDelegates(std::vector<platform::runtime::Class *> classes) {
        AccountProofBundlePlugin::setDelegateClassesForTesting(std::move(classes));
    }
    // Runs the request and waits for its handler.
    std::pair<bool, Error> fetch(pa::Account account) {
        struct Out {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<std::pair<bool, Error>> result;
        };
        auto out = std::make_shared<Out>();
        plugin_->_fetchTokenForAccountAccountStoreWithHandler(
            account, std::make_shared<pa::AccountStore>(), [out](bool ok, const Error &e) {
                std::lock_guard lock(out->mutex);
                EXPECT_FALSE(out->result) << "the handler ran twice";
                out->result.emplace(ok, e);
                out->cv.notify_all();
            });
        std::unique_lock lock(out->mutex);
        EXPECT_TRUE(out->cv.wait_for(lock, std::chrono::seconds(30), [&] { return out->result.has_value(); }));
        return out->result.value_or(std::make_pair(false, Error("timed out", 0)));
    }
    pa::Account cloudAccount() {
        pa::Account a = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount);
        a.personID = "Q-1";
        a.credential = credential(std::nullopt, "canary-pet");
        return a;
    }
    Value::Dictionary sentDelegates() {
        auto requests = server_.requests();
        if (requests.empty()) return {};
        auto body = platform::plist::parse(requests.back().body);
        const Value *d = body ? body->get("delegates") : nullptr;
        return d && d->isDictionary() ? *d->asDictionary() : Value::Dictionary{};
    }

    corvel::testing::HttpTestServer server_;
};

TEST_F(LoginDelegatesTest, ParametersByServiceWithLostModeAndHints) {
    pa::Account a = cloudAccount();
    const Value::Dictionary plain{{"com.ovrin.playhall", Value(Value::Dictionary{})},
                                  {"com.ovrin.cumbrel", Value(Value::Dictionary{})},
                                  {"com.ovrin.private.rly", Value(Value::Dictionary{{"protocol-version", Value("4")}})}};
    EXPECT_EQ(AccountProofBundlePlugin::loginDelegatesParametersForAccount(a), plain);

    ASSERT_TRUE(platform::authkit::DeviceFinderManager::setLostModeExitAuthenticationNeeded(true));
    a.setAccountPropertyForKey(Value(Value::Dictionary{{"env", Value("dev")}}), "delegate-hints");
    auto withBoth = plain;
    withBoth["com.ovrin.cumbrel"] = Value(Value::Dictionary{{"include-lost-mode-exit-auth-token", Value(true)}});
    withBoth["delegate-hints"] = Value(Value::Dictionary{{"env", Value("dev")}});
    EXPECT_EQ(AccountProofBundlePlugin::loginDelegatesParametersForAccount(a), withBoth);
}

TEST_F(LoginDelegatesTest, WithoutDelegatesTheAnswerAloneDecides) {
    answer(Value(Value::Dictionary{{"status", Value(int64_t(0))}}));
    auto [ok, error] = fetch(cloudAccount());
    EXPECT_TRUE(ok) << error.description();
    EXPECT_TRUE(log_.contains("no delegates to call"));
    EXPECT_EQ(sentDelegates().count("com.ovrin.private.rly"), 1u);
    // The PET goes to the server, never to the log.
    EXPECT_FALSE(log_.contains("canary-pet"));
}

TEST_F(LoginDelegatesTest, EachDelegateGetsItsShare) {
    useDelegates({CloudTestDelegate::runtimeClass(), RelayTestDelegate::runtimeClass(),
                  PlainTestDelegate::runtimeClass()});
    const Value cumbrel(Value::Dictionary{{"status", Value(int64_t(0))}, {"tokens", Value(Value::Dictionary{})}});
    const Value relay(Value::Dictionary{{"service-data", Value(Value::Dictionary{{"handle", Value("h")}})}});
    const Value::Dictionary all{{"com.ovrin.cumbrel", cumbrel}, {"com.ovrin.private.rly", relay}};
    answer(Value(Value::Dictionary{{"status", Value(int64_t(0))}, {"qvid", Value("Q-1")}, {"delegates", Value(all)}}));
    auto [ok, error] = fetch(cloudAccount());
    EXPECT_TRUE(ok) << error.description();

    std::lock_guard lock(received().mutex);
    auto &got = received().parameters;
    ASSERT_EQ(got.size(), 3u);
    // The cloud service's whole entry (it has no "service-data"), with qvid and password.
    auto cloud = *cumbrel.asDictionary();
    cloud["qvid"] = Value("Q-1");
    cloud["password"] = Value("canary-pet");
    EXPECT_EQ(got["cloud"], cloud);
    EXPECT_EQ(received().accounts, std::vector<std::string>{"cloud-1"});
    // The relay's "service-data", with qvid and password.
    EXPECT_EQ(got["relay"], (Value::Dictionary{{"handle", Value("h")}, {"qvid", Value("Q-1")}, {"password", Value("canary-pet")}}));
    // No service: the whole answer's parameters, without qvid.
    auto whole = all;
    whole["password"] = Value("canary-pet");
    EXPECT_EQ(got["plain"], whole);
    EXPECT_FALSE(log_.contains("canary-pet"));
}

TEST_F(LoginDelegatesTest, RefusalsTwoFactorAndRelayAlerts) {
    useDelegates({PlainTestDelegate::runtimeClass()});
    struct Case {
        const char *name;
        Value answer;
        int64_t code;
        Value::Dictionary details;
        bool delegatesRan;
    };
    const Value relayAlert(Value::Dictionary{{"alert", Value(Value::Dictionary{{"title", Value("T")}})}});
    const Value twoFactor(Value::Dictionary{{"status-error", Value(int64_t(pa::kProtocolErrorInvalidTwoFactorToken))}});
    const Case cases[] = {
        {"refused with a message",
         Value(Value::Dictionary{{"status", Value(int64_t(7))}, {"status-message", Value("x")}}), 7,
         {{Error::kDescriptionKey, Value("x")}}, false},
        {"two-factor needed",
         Value(Value::Dictionary{{"status", Value(int64_t(0))},
                                 {"delegates", Value(Value::Dictionary{{"com.ovrin.cumbrel", twoFactor}})}}),
         kOvrinAccountErrorTwoFactorRequired, {}, true},
        {"relay alert with a title only",
         Value(Value::Dictionary{{"status", Value(int64_t(0))},
                                 {"delegates", Value(Value::Dictionary{{"com.ovrin.private.rly", relayAlert}})}}),
         kOvrinAccountErrorRelayAlert, {{"alertTitle", Value("T")}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(received().mutex);
            received().parameters.clear();
        }
        answer(c.answer);
        auto [ok, error] = fetch(cloudAccount());
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.domain(), kOvrinAccountErrorDomain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.userInfo(), c.details);
        std::lock_guard lock(received().mutex);
        EXPECT_EQ(received().parameters.count("plain"), c.delegatesRan ? 1u : 0u);
    }
}

TEST_F(LoginDelegatesTest, ARefusalClearsThePasswordOfTheAccountInHand) {
    answer(Value(Value::Dictionary{{"status", Value(int64_t(7))}, {"status-message", Value("x")}}));
    auto account = std::make_shared<pa::Account>(cloudAccount());
    struct Out {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto out = std::make_shared<Out>();
    plugin_->_fetchTokenForAccountAccountStoreWithHandler(account, std::make_shared<pa::AccountStore>(),
                                                          [out](bool, const Error &) {
                                                              std::lock_guard lock(out->mutex);
                                                              out->done = true;
                                                              out->cv.notify_all();
                                                          });
    std::unique_lock lock(out->mutex);
    ASSERT_TRUE(out->cv.wait_for(lock, std::chrono::seconds(30), [&] { return out->done; }));
    ASSERT_TRUE(account->credential);
    EXPECT_FALSE(account->credential->password) << "the next attempt must get a new one";
}

TEST_F(LoginDelegatesTest, HintsWithoutTheMarkerShowTheAlertAndSendNothing) {
    startAlerts();
    pa::Account a = cloudAccount();
    a.setAccountPropertyForKey(Value(Value::Dictionary{}), "delegate-hints");
    std::thread user([] {
        std::vector<platform::alert::ShownAlert> shown;
        if (!corvel::testing::waitUntil([&] { return !(shown = platform::alert::shownAlerts()).empty(); }, std::chrono::seconds(30)))
            return;
        EXPECT_EQ(shown[0].content.header, "Wrong Nimbra Environment");
        EXPECT_EQ(shown[0].content.message, "Device must be set to an Nimbra dev environment to use this account");
        EXPECT_EQ(shown[0].content.defaultButton, "Okay");
        platform::alert::respond(shown[0].identifier, platform::alert::kResponseDefault);
    });
    auto [ok, error] = fetch(a);
    user.join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.domain().empty());
    EXPECT_EQ(server_.requestCount("/login-delegates"), 0u);
}

TEST_F(LoginDelegatesTest, AStuckDelegateIsLeftBehindAfterTheBound) {
    ASSERT_TRUE(platform::prefs::setValue(kAccountProofBundleIdentifier, "DelegateTimeout", Value(0.05)));
    useDelegates({StuckTestDelegate::runtimeClass(), PlainTestDelegate::runtimeClass()});
    answer(Value(Value::Dictionary{{"status", Value(int64_t(0))}}));
    auto [ok, error] = fetch(cloudAccount());
    EXPECT_TRUE(ok) << error.description();
    EXPECT_TRUE(log_.contains("Authentication delegates did not finish in time"));
}

TEST_F(LoginDelegatesTest, DelegatesFinishingTogetherCompleteOnce) {
    // Three delegates whose completions run on threads of their own, at once.
    useDelegates({RelayTestDelegate::runtimeClass(), RelayTestDelegate::runtimeClass(),
                  RelayTestDelegate::runtimeClass()});
    // Held by the completion too: it may still be running as the case ends.
    struct Count {
        std::mutex mutex;
        std::condition_variable cv;
        int completions = 0;
    };
    auto count = std::make_shared<Count>();
    pa::LoginDelegatesResponse response;
    plugin_->_invokeDelegatesWithAuthenticationResponsePasswordStoreAccountCompletion(
        response, std::nullopt, std::make_shared<pa::AccountStore>(), std::make_shared<pa::Account>(cloudAccount()), [count] {
            std::lock_guard lock(count->mutex);
            ++count->completions;
            count->cv.notify_all();
        });
    {
        std::unique_lock lock(count->mutex);
        EXPECT_TRUE(count->cv.wait_for(lock, std::chrono::seconds(30), [&] { return count->completions > 0; }));
    }
    // Every delegate has finished; a second completion would have come by then.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return log_.count("finished with delegate") == 3; }));
    std::lock_guard lock(count->mutex);
    EXPECT_EQ(count->completions, 1);
}

TEST_F(LoginDelegatesTest, DelegatesComeOnlyFromASystemOwnedFolderWithSignedCode) {
    namespace fs = std::filesystem;
    const std::string folder = root_.resolve("/System/Library/Accounts/Authentication/AccountProofBundleDelegates");
    const std::string bundle = folder + "/Planted.bundle";
    fs::create_directories(bundle);
    platform::plist::writeFileAtomically(
        bundle + "/Info.plist",
        Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.planted")},
                                {"CFBundleExecutable", Value("Planted")},
                                {"PrincipalClass", Value("PlainTestDelegate")}}),
        platform::plist::Format::Xml);
    std::ofstream(bundle + "/Planted") << "not code";
    fs::permissions(bundle, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);

    // A folder anyone may write: nothing is loaded from it.
    fs::permissions(folder, fs::perms::all);
    AccountProofBundlePlugin::setDelegateClassesForTesting(std::nullopt);
    EXPECT_TRUE(AccountProofBundlePlugin::delegateClasses().empty());
    EXPECT_TRUE(log_.contains("the folder is not the system's own"));

    // The system's folder, but code without a valid signature.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    AccountProofBundlePlugin::setDelegateClassesForTesting(std::nullopt);
    EXPECT_TRUE(AccountProofBundlePlugin::delegateClasses().empty());
    EXPECT_TRUE(log_.contains("its code is not validly signed"));
}

}  // namespace
}  // namespace accounts::testing
