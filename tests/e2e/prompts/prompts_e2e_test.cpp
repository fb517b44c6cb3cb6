// The verification prompts end to end: the remote-alert host in this test
// starts each prompt as a process with a context, waits until the prompt's
// preferred size reaches it (the prompt is shown then), looks at the
// prompt's screen and types on it through the prompt's control service, and
// a waiter here stands in for the authentication process the code goes to.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/authkit/login_code.h"
#include "platform/authkit/prompt_context.h"
#include "platform/crypto/random.h"
#include "platform/shell/app_states.h"
#include "platform/shell/remote_alert_host.h"
#include "platform/shell/ui_control.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::occurrences;
using corvel::testing::selfPath;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// Every test gets a fresh root and host. The usual path is present(), which starts a prompt and
// waits for its size, then control() or dump(), which talk to whatever prompt the host shows at
// that moment.
class PromptsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy is keyed by executable path, so the entry prompt and this test program each
        // get their own entitlement. The control one belongs to the test because control() calls
        // the prompt from this process. It is written before any prompt starts.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical(CODE_ENTRY_PROMPT_PATH).string(), {{authkit::kAKLoginCodeEntitlement, Value(true)}}},
                    {selfPath(), {{shell::kControlEntitlement, Value(true)}}}}));
        host_ = shell::WHLSRemoteAlertHost::create();
    }
    void TearDown() override {
        host_->dismiss();
        // Only the code entry test sets waiter_; in the others it is null here.
        if (waiter_) waiter_->cancel();
    }
    // Shows the program with the context and waits until it has told its size.
    std::pair<double, double> present(const std::string &program,
                                      const std::shared_ptr<authkit::AKSecondFactorPromptContext> &context) {
        Error error;
        {
            // The prompt's pauses and fades pass on its own clock.
            corvel::testing::ScopedEnv testClock("CORVEL_TEST_CLOCK", "1");
            // The inner braces limit the variable to the launch, so the started program gets it
            // while the waiting below runs outside it. A failed launch is an EXPECT because ASSERT
            // cannot be used in a function that returns a value.
            EXPECT_TRUE(host_->presentProgramWithInputItems(program, {authkit::AKExtensionItemWithPromptContext(context)}, &error))
                << error.localizedDescription();
        }
        std::optional<std::pair<double, double>> size;
        // The predicate stores each polled size, so the last one is still there after the wait. A
        // size of 270 by 0 keeps it waiting. If none ever arrives, the result is 0 by 0 and the
        // callers' width checks fail too.
        EXPECT_TRUE(waitUntil([&] { return (size = host_->preferredContentSize()) && size->second > 0; }, 60s));
        return size.value_or(std::make_pair(0.0, 0.0));
    }
    // The service is asked from the host on each call, so after a second present() the requests go
    // to the new prompt. A null reply fails the test but is still returned, so callers check what
    // get() gives them.
    Value control(Value::Dictionary request) {
        Error error;
        Value reply = shell::appUIControl(host_->contentControlService(), Value(std::move(request)), &error);
        EXPECT_FALSE(reply.isNull()) << error.localizedDescription();
        return reply;
    }
    std::string dump() {
        Value reply = control({{"action", "dump"}});
        const Value *d = reply.get("dump");
        return d && d->asString() ? *d->asString() : std::string();
    }
    // Declared first and so destroyed last, after the host and the waiter.
    corvel::testing::TempRoot root_;
    std::shared_ptr<shell::WHLSRemoteAlertHost> host_;
    std::shared_ptr<authkit::AKLoginCodeWaiter> waiter_;
};

TEST_F(PromptsEndToEnd, TheCodeTypedOnTheEntryPromptReachesTheWaitingProcess) {
    // The callback holds shared copies of these three because waiter_ belongs to the fixture and
    // outlives the locals of the test body.
    auto codes = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    auto changed = std::make_shared<std::condition_variable>();
    waiter_ = authkit::AKLoginCodeWaiter::create(
        [codes, mutex, changed](crypto::SecretBytes code) {
            std::lock_guard lock(*mutex);
            codes->emplace_back(code.view().begin(), code.view().end());
            changed->notify_all();
        },
        nullptr);
    ASSERT_TRUE(waiter_);
    auto context = std::make_shared<authkit::AKSecondFactorPromptContext>();
    context->setMessage("Type the code shown on your phone");
    const auto size = present(CODE_ENTRY_PROMPT_PATH, context);
    EXPECT_EQ(size.first, 270);
    std::string screen;
    // Six en dashes must be on the screen before typing starts. The assignment inside the
    // predicate keeps the last dump for the checks below and for the failure text.
    ASSERT_TRUE(waitUntil([&] { return occurrences(screen = dump(), "\u2013") >= 6; }, 30s)) << screen;
    EXPECT_NE(screen.find("Type the code shown on your phone"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Verification Code"), std::string::npos) << screen;
    for (const char *digit : {"1", "2", "3", "4", "5", "6"}) {
        Value typed = control({{"action", "type"}, {"text", digit}});
        ASSERT_TRUE(typed.get("result") && typed.get("result")->boolValue()) << digit;
    }
    // The predicate is tested before sleeping, so a code delivered before this point is not
    // missed. The lock is still held when the codes are compared.
    std::unique_lock lock(*mutex);
    ASSERT_TRUE(changed->wait_for(lock, 60s, [&] { return !codes->empty(); }));
    EXPECT_EQ(*codes, std::vector<std::string>{"123456"});
}

TEST_F(PromptsEndToEnd, TheCodeDisplayShowsTheGivenCode) {
    auto context = std::make_shared<authkit::AKSecondFactorPromptContext>();
    context->setMessage("Your code");
    context->setGeneratedCode("482913");
    const auto size = present(CODE_SHOW_PROMPT_PATH, context);
    EXPECT_EQ(size.first, 270);
    const std::string screen = dump();
    EXPECT_NE(screen.find("Your code"), std::string::npos) << screen;
    size_t at = 0;
    // Each search starts at the previous match, so the digits must appear in this order. That
    // works because all six differ. The quotes keep a digit inside a longer number from matching.
    for (const char *digit : {"\"4\"", "\"8\"", "\"2\"", "\"9\"", "\"1\"", "\"3\""}) {
        at = screen.find(digit, at);
        ASSERT_NE(at, std::string::npos) << digit << "\n" << screen;
    }
}

TEST_F(PromptsEndToEnd, TheLocationPromptShowsThePictureOnlyWithALocation) {
    auto located = std::make_shared<authkit::AKSecondFactorPromptContext>();
    located->setMessage("Sign-in requested");
    located->setUsername("kim@example.org");
    located->setLatitude(45.76);
    located->setLongitude(4.83);
    const auto withMap = present(SIGNIN_PLACE_PROMPT_PATH, located);
    EXPECT_EQ(withMap.first, 270);
    // The picture fades in once the snapshot is there, and the indicator goes.
    std::string screen;
    ASSERT_TRUE(waitUntil([&] { return (screen = dump()).find("UIActivityIndicatorView") == std::string::npos; }, 30s))
        << screen;
    Value png = control({{"action", "png"}});
    const Value *bytes = png.get("png");
    ASSERT_TRUE(bytes && bytes->asData() && bytes->asData()->size() > 8);
    const std::string file = root_.path() + "/signin-place.png";
    FILE *f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes->asData()->data(), 1, bytes->asData()->size(), f);
    // Closing flushes the buffered bytes, so the size is read only afterwards.
    std::fclose(f);
    EXPECT_GT(fs::file_size(file), 8u);
    // The same host shows the next prompt; withMap is a copy and stays valid for the comparison
    // below.
    host_->dismiss();

    auto unlocated = std::make_shared<authkit::AKSecondFactorPromptContext>();
    unlocated->setMessage("Sign-in requested");
    const auto headerOnly = present(SIGNIN_PLACE_PROMPT_PATH, unlocated);
    EXPECT_EQ(headerOnly.first, 270);
    // The prompt without a location must be more than 100 shorter: heights of 150 and 260 pass,
    // 160 and 260 do not.
    EXPECT_LT(headerOnly.second + 100, withMap.second);
    EXPECT_EQ(dump().find("UIImageView"), std::string::npos);
}

}  // namespace
