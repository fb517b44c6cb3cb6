#include "network/vpnkex/prompts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/alert/alert_server.h"
#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

namespace network {
namespace {

namespace alert = platform::alert;
using platform::Value;

Value request(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value r = Value::dictionary();
    for (const auto &[key, value] : entries) r.set(key, value);
    return r;
}

std::vector<size_t> secureFields(const alert::AlertContent &content) {
    std::vector<size_t> out;
    for (size_t i = 0; i < content.textFieldTitles.size(); ++i)
        if (content.flags & alert::alertSecureTextFieldFlag(i)) out.push_back(i);
    return out;
}

TEST(VpnKexPromptTest, FieldsTitlesAndSecureFlags) {
    struct Case {
        Value request;
        std::vector<std::string> titles;
        std::vector<size_t> secure;
    };
    const Case cases[] = {
        {request({{"AccountName", "alice"}, {"Password", ""}, {"NewPassword", ""}, {"PasswordPromptType", "Passcode"}}),
         {"ACCOUNT", "OLD_PASSCODE", "NEW_PASSCODE", "RETYPE_PASSCODE"},
         {1, 2, 3}},
        {request({{"Password", ""}}), {"PASSWORD"}, {0}},
        {request({{"Realm", "corp"}, {"Group", "g"}, {"Role", "r"}}), {"GROUP", "ACCOUNT", "ROLE"}, {}},
        {request({{"AccountName", "a"}, {"Password", "p"}, {"PasswordVisible", true}}), {"ACCOUNT", "PASSWORD"}, {}},
        {request({{"Password", ""}, {"PasswordPromptType", "PIN"}}), {"PIN"}, {0}},
    };
    for (const auto &c : cases) {
        auto prompt = build_authentication_prompt(c.request, false);
        ASSERT_TRUE(prompt) << c.request.description();
        EXPECT_EQ(prompt->content.textFieldTitles, c.titles) << c.request.description();
        EXPECT_EQ(secureFields(prompt->content), c.secure) << c.request.description();
        EXPECT_EQ(prompt->content.header, "VPN_HEADER");
        const Value &caps = prompt->content.options["HDUserNotificationTextAutocapitalizationType"];
        EXPECT_EQ(caps.size(), c.titles.size());
    }
    auto prefilled = build_authentication_prompt(request({{"AccountName", "alice"}, {"Password", ""}}), false);
    EXPECT_EQ(prefilled->content.textFieldValues, (std::vector<std::string>{"alice", ""}));
}

TEST(VpnKexPromptTest, MessagesAndRefusedRequests) {
    auto known = build_authentication_prompt(request({{"TextType", "ChangePasscode"}, {"Password", ""}}), false);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->content.message, "PROMPT_CHANGE_PASSCODE");
    auto retry = build_authentication_prompt(request({{"TextType", "ChangePasscode"}}), true);
    EXPECT_EQ(retry->content.message, "PROMPT_NEW_AUTH_RETRY");
    auto noText = build_authentication_prompt(request({{"TextType", 5}, {"Password", ""}}), false);
    ASSERT_TRUE(noText);
    EXPECT_TRUE(noText->content.message.empty());
    EXPECT_FALSE(build_authentication_prompt(request({{"TextType", "Whatever"}}), false));
    EXPECT_FALSE(build_authentication_prompt(request({{"Password", ""}, {"PasswordPromptType", 3}}), false));
    EXPECT_FALSE(build_authentication_prompt(Value("text"), false));
}

class VpnKexPromptServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self, {{alert::kPostEntitlement, Value(true)}, {alert::kRespondEntitlement, Value(true)}}}}));
        auto listener = platform::ipc::Listener::create(alert::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.alerts"));
        ASSERT_TRUE(listener);
        server_ = alert::AlertServer::createWithListener(listener);
        tunnel_.authenticateComplete = [this](int status, const Value &answer) {
            {
                std::lock_guard lock(mutex_);
                answers_.emplace_back(status, answer);
            }
            changed_.notify_all();
        };
    }
    void TearDown() override {
        JXVPNTunnelCancelNotifications();
        if (server_) server_->cancel();
    }
    // The one alert shown, once it is a new one with that message.
    std::optional<alert::ShownAlert> shown(const std::string &message) {
        std::optional<alert::ShownAlert> found;
        corvel::testing::waitUntil([&] {
            auto list = alert::shownAlerts();
            if (list.size() == 1 && list[0].content.message == message && list[0].identifier != lastID_)
                found = list[0];
            return found.has_value();
        });
        if (found) lastID_ = found->identifier;
        return found;
    }
    bool waitForAnswers(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.size() >= n; });
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<alert::AlertServer> server_;
    platform::netext::_VPNTunnel tunnel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, Value>> answers_;
    std::string lastID_;
};

TEST_F(VpnKexPromptServiceTest, AnAnswerCarriesTheTypedFields) {
    const Value r = request({{"TextType", "RequestAuthenticationInformation"}, {"AccountName", "alice"}, {"Password", ""}});
    ASSERT_TRUE(JXVPNTunnelAuthenticate(&tunnel_, &r));
    auto alertShown = shown("PROMPT_REQUEST_AUTH");
    ASSERT_TRUE(alertShown);
    EXPECT_EQ(alertShown->content.textFieldTitles, (std::vector<std::string>{"ACCOUNT", "PASSWORD"}));
    ASSERT_TRUE(alert::respondWithValues(alertShown->identifier, alert::kResponseDefault, {"bob", "s3cret"}));
    ASSERT_TRUE(waitForAnswers(1));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(answers_[0].first, 0);
    EXPECT_EQ(answers_[0].second.get("AccountName")->stringValue(), "bob");
    EXPECT_EQ(answers_[0].second.get("Password")->stringValue(), "s3cret");
}

TEST_F(VpnKexPromptServiceTest, ThreeMismatchedRetypesAskAgainAndTheFourthDeclines) {
    const Value r = request({{"TextType", "ChangePassword"}, {"Password", ""}, {"NewPassword", ""}});
    ASSERT_TRUE(JXVPNTunnelAuthenticate(&tunnel_, &r));
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto alertShown = shown(attempt == 0 ? "PROMPT_CHANGE_PASSWORD" : "PROMPT_NEW_AUTH_RETRY");
        ASSERT_TRUE(alertShown) << attempt;
        ASSERT_TRUE(alert::respondWithValues(alertShown->identifier, alert::kResponseDefault, {"old", "new1", "new2"}));
        if (attempt < 3) {
            std::lock_guard lock(mutex_);
            EXPECT_TRUE(answers_.empty());
        }
    }
    ASSERT_TRUE(waitForAnswers(1));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(answers_[0].first, 1);
}

TEST_F(VpnKexPromptServiceTest, CancelDeclines) {
    const Value r = request({{"Password", ""}});
    ASSERT_TRUE(JXVPNTunnelAuthenticate(&tunnel_, &r));
    auto alertShown = shown("");
    ASSERT_TRUE(alertShown);
    ASSERT_TRUE(alert::respond(alertShown->identifier, alert::kResponseAlternate));
    ASSERT_TRUE(waitForAnswers(1));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(answers_[0].first, 1);
}

TEST_F(VpnKexPromptServiceTest, BannersNeedingAgreementOfferDisconnect) {
    std::atomic<int> status{-1};
    tunnel_.bannerComplete = [&](int s) {
        {
            std::lock_guard lock(mutex_);
            status = s;
        }
        changed_.notify_all();
    };
    const Value bad = request({{"AgreementRequired", "yes"}});
    EXPECT_FALSE(JXVPNTunnelDisplayBanner(&tunnel_, &bad));
    const Value banner = request({{"Message", "Authorised use only"}, {"AgreementRequired", true}});
    ASSERT_TRUE(JXVPNTunnelDisplayBanner(&tunnel_, &banner));
    auto alertShown = shown("Authorised use only");
    ASSERT_TRUE(alertShown);
    EXPECT_EQ(alertShown->content.alternateButton, "DISCONNECT_BUTTON");
    EXPECT_TRUE(alertShown->content.flags & alert::kAlertFlagNoDefaultButton);
    ASSERT_TRUE(alert::respond(alertShown->identifier, alert::kResponseAlternate));
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return status != -1; }));
    EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace network
