/*
 * Checks prompts from the building of their content to the delivery of the answer. Two tests call
 * the builder directly. The others run an alert server inside the test process: they post a prompt
 * for a tunnel record, wait until the alert is shown, answer it as a user would and wait for the
 * record's completion callback. Callbacks arrive on another thread, so their results pass through
 * a mutex and a condition variable. The last test stops an answer half-way to check its order
 * against a cancel.
 */
#include "network/vpnkex/prompts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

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

// Each text field has its own secure bit, found by its index. The result lists the indices that
// have it, so {1, 2, 3} means that the first of four fields is shown in the clear.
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
    // NewPassword adds two fields, the new secret and its retype, and turns the present one into
    // the old. PasswordPromptType picks the wording, such as PASSCODE or PIN. PasswordVisible
    // takes the secure bit away. The request with Realm, Group and Role gets an ACCOUNT field
    // although it holds no AccountName.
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
        // The capitalization options run parallel to the titles, so their number must equal the
        // number of fields.
        const Value &caps = prompt->content.options["HDUserNotificationTextAutocapitalizationType"];
        EXPECT_EQ(caps.size(), c.titles.size());
    }
    auto prefilled = build_authentication_prompt(request({{"AccountName", "alice"}, {"Password", ""}}), false);
    // Values line up with the titles by index; an empty password still takes its place in the
    // list.
    EXPECT_EQ(prefilled->content.textFieldValues, (std::vector<std::string>{"alice", ""}));
}

TEST(VpnKexPromptTest, MessagesAndRefusedRequests) {
    auto known = build_authentication_prompt(request({{"TextType", "ChangePasscode"}, {"Password", ""}}), false);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->content.message, "PROMPT_CHANGE_PASSCODE");
    // The second argument marks a retry, whose message replaces the one TextType would choose.
    auto retry = build_authentication_prompt(request({{"TextType", "ChangePasscode"}}), true);
    EXPECT_EQ(retry->content.message, "PROMPT_NEW_AUTH_RETRY");
    // A TextType that is not a string still gives a prompt, just without a message. A string that
    // is not known refuses the request, as does a PasswordPromptType of the wrong type.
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
        // The entitlement policy is keyed by executable path. This process both posts alerts and
        // answers them, so its own path needs both entitlements.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self, {{alert::kPostEntitlement, Value(true)}, {alert::kRespondEntitlement, Value(true)}}}}));
        auto listener = platform::ipc::Listener::create(alert::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.alerts"));
        ASSERT_TRUE(listener);
        server_ = alert::AlertServer::createWithListener(listener);
        // Status and answer are stored under the mutex that waitForAnswers holds while it tests
        // the count, so a delivery cannot slip in unnoticed between that test and the wait.
        tunnel_.authenticateComplete = [this](int status, const Value &answer) {
            {
                std::lock_guard lock(mutex_);
                answers_.emplace_back(status, answer);
            }
            changed_.notify_all();
        };
    }
    void TearDown() override {
        // The prompts are cancelled while the tunnel record and the answer list still exist, since
        // the callback writes to both the list and its mutex. The server goes last because the
        // cancel still has alerts to take down. It may be null: TearDown also runs after SetUp
        // stopped at a failed assertion.
        set_prompt_answer_hook(nullptr);
        JXVPNTunnelCancelNotifications();
        if (server_) server_->cancel();
    }
    // The one alert shown, once it is a new one with that message.
    std::optional<alert::ShownAlert> shown(const std::string &message) {
        // A prompt that is posted again can carry the same message as the one before it. Comparing
        // with the last identifier keeps the wait from returning the alert that was just answered.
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
        // Waits for at least n answers and gives up after 20 seconds, so a lost callback fails the
        // test instead of hanging it.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.size() >= n; });
    }

    // Members are destroyed in reverse order, so the temporary root outlasts the server that was
    // started on it.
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
    // The values are given in the order of the titles checked above. The typed bob must replace
    // the prefilled alice in the answer.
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
    // Attempts 0, 1 and 2 each lead to a new alert with the retry message; attempt 3 uses up the
    // last chance and ends with status 1.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto alertShown = shown(attempt == 0 ? "PROMPT_CHANGE_PASSWORD" : "PROMPT_NEW_AUTH_RETRY");
        ASSERT_TRUE(alertShown) << attempt;
        // The third value is the retype. It differs from the second, which is what makes the
        // answer a mismatch.
        ASSERT_TRUE(alert::respondWithValues(alertShown->identifier, alert::kResponseDefault, {"old", "new1", "new2"}));
        // A mismatch that leads to another prompt must not reach the tunnel. The fourth answer is
        // left out of this check because it is the one that gets delivered.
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
    // The request has no TextType, so the alert is looked up by an empty message.
    auto alertShown = shown("");
    ASSERT_TRUE(alertShown);
    ASSERT_TRUE(alert::respond(alertShown->identifier, alert::kResponseAlternate));
    ASSERT_TRUE(waitForAnswers(1));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(answers_[0].first, 1);
}

TEST_F(VpnKexPromptServiceTest, BannersNeedingAgreementOfferDisconnect) {
    // -1 stands for no answer yet and differs from the statuses 0 and 1.
    std::atomic<int> status{-1};
    tunnel_.bannerComplete = [&](int s) {
        {
            // The status is atomic, yet it is still set under the mutex: otherwise the change and
            // its notification could fall between the waiter's test and its sleep, and the wait
            // would run to its limit.
            std::lock_guard lock(mutex_);
            status = s;
        }
        changed_.notify_all();
    };
    // AgreementRequired must be a boolean. The text makes the call return false, and since no
    // alert is left behind, the wait below finds just the second banner.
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

// A host lets go of a tunnel's record once it has cancelled the prompts: an
// answer already taken on the prompt queue must have reached the record by
// then, and a prompt it posts again must be gone with the rest.
TEST_F(VpnKexPromptServiceTest, NoAnswerReachesARecordAfterTheCancel) {
    // Two kinds end in a delivery to the record, the mismatched retype in a new prompt. Both ways
    // must be finished or withdrawn by the time the cancel returns.
    enum class Kind { Answer, MismatchedRetype, Banner };
    struct Case {
        const char *name;
        Kind kind;
    };
    const Case cases[] = {
        {"an accepted answer", Kind::Answer},
        {"a mismatched retype", Kind::MismatchedRetype},
        {"a banner's answer", Kind::Banner},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Callbacks, hook and host thread each hold a reference to this state, so it outlives the
        // tunnel record and can still count a delivery that comes too late.
        struct Shared {
            std::mutex mutex;
            std::condition_variable changed;
            // held says that an answer has reached the hook, released lets it go on, and letGo
            // says that the cancel has returned and the record is about to be freed.
            bool held = false, released = false, letGo = false;
            int deliveries = 0, late = 0;
            // letGo is set under the same mutex, so a delivery falls clearly before or after it.
            void deliver() {
                std::lock_guard lock(mutex);
                ++deliveries;
                if (letGo) ++late;
            }
            void release() {
                {
                    std::lock_guard lock(mutex);
                    released = true;
                }
                changed.notify_all();
            }
        };
        auto shared = std::make_shared<Shared>();
        auto record = std::make_unique<platform::netext::_VPNTunnel>();
        record->authenticateComplete = [shared](int, const Value &) { shared->deliver(); };
        record->bannerComplete = [shared](int) { shared->deliver(); };
        // The answer waits here, taken but not yet delivered, until released.
        set_prompt_answer_hook([shared] {
            // Waiting gives the mutex up, so the test can read held and the host can set letGo
            // meanwhile. Once released is set, later calls of the hook pass straight through.
            std::unique_lock lock(shared->mutex);
            shared->held = true;
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return shared->released; });
        });
        // A failed assertion leaves the test early. Without this the prompt queue would stay stuck
        // in the hook, and the cancel in TearDown would wait for it.
        struct Releaser {
            std::shared_ptr<Shared> shared;
            ~Releaser() { shared->release(); }
        } releaser{shared};

        std::optional<alert::ShownAlert> alertShown;
        if (c.kind == Kind::Banner) {
            const Value banner = request({{"Message", "Authorised use only"}});
            ASSERT_TRUE(JXVPNTunnelDisplayBanner(record.get(), &banner));
            alertShown = shown("Authorised use only");
            ASSERT_TRUE(alertShown);
            ASSERT_TRUE(alert::respond(alertShown->identifier, alert::kResponseDefault));
        } else if (c.kind == Kind::Answer) {
            const Value r = request({{"TextType", "RequestAuthenticationInformation"}, {"Password", ""}});
            ASSERT_TRUE(JXVPNTunnelAuthenticate(record.get(), &r));
            alertShown = shown("PROMPT_REQUEST_AUTH");
            ASSERT_TRUE(alertShown);
            ASSERT_TRUE(alert::respondWithValues(alertShown->identifier, alert::kResponseDefault, {"s3cret"}));
        } else {
            const Value r = request({{"TextType", "ChangePassword"}, {"Password", ""}, {"NewPassword", ""}});
            ASSERT_TRUE(JXVPNTunnelAuthenticate(record.get(), &r));
            alertShown = shown("PROMPT_CHANGE_PASSWORD");
            ASSERT_TRUE(alertShown);
            ASSERT_TRUE(
                alert::respondWithValues(alertShown->identifier, alert::kResponseDefault, {"old", "new1", "new2"}));
        }
        {
            // The host may start only after the answer is in the hook. If the cancel ran first it
            // would simply withdraw the alert, and the order under test would not occur.
            std::unique_lock lock(shared->mutex);
            ASSERT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(20), [&] { return shared->held; }));
        }
        // The host disposes of the tunnel: prompts cancelled, then the record freed.
        std::thread host([shared, record = std::move(record)]() mutable {
            JXVPNTunnelCancelNotifications();
            {
                std::lock_guard lock(shared->mutex);
                shared->letGo = true;
            }
            record.reset();
            shared->changed.notify_all();
        });
        {
            // What must not happen gets a moment to happen: the cancel ending
            // while the answer is still on its way.
            std::unique_lock lock(shared->mutex);
            // The wait is expected to time out. If the cancel returned while the answer was still
            // held, letGo would turn true within the 250 ms and the check would fail.
            EXPECT_FALSE(shared->changed.wait_for(lock, std::chrono::milliseconds(250), [&] { return shared->letGo; }));
        }
        // The release must come before the join: the host is waiting in the cancel for this very
        // answer.
        shared->release();
        host.join();
        set_prompt_answer_hook(nullptr);
        // The prompt's last word (a re-posted prompt's cancel) comes and finds nothing to answer.
        EXPECT_TRUE(corvel::testing::waitUntil([] { return alert::shownAlerts().empty(); }));
        // Clears what is left of this round before the next one posts its own prompt.
        JXVPNTunnelCancelNotifications();
        std::lock_guard lock(shared->mutex);
        EXPECT_EQ(shared->late, 0);
        // An accepted answer and a banner's answer must arrive exactly once, neither lost to the
        // cancel nor doubled. The mismatched retype leads to a new prompt, which goes with the
        // cancel, so its count stays 0.
        EXPECT_EQ(shared->deliveries, c.kind == Kind::MismatchedRetype ? 0 : 1);
    }
}

}  // namespace
}  // namespace network
