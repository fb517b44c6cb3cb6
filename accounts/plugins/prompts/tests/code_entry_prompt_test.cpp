#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "accounts/plugins/prompts/qk_second_factor_code_entry_content_view_controller.h"
#include "platform/authkit/login_code.h"
#include "platform/crypto/random.h"
#include "platform/extensions/extension_context.h"
#include "platform/log/log.h"
#include "platform/runtime/boxes.h"
#include "platform/ui/graphics.h"
#include "platform/ui/layer.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace accounts {
namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;
namespace authkit = platform::authkit;
namespace fs = std::filesystem;

class CodeEntryPrompt : public UITestCase {
  protected:
    void TearDown() override {
        window_.reset();
        controller_.reset();
        platform::extensions::setCurrentExtensionContext(nullptr);
        setContentSizeCategory(UIContentSizeCategoryLarge);
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
        UITestCase::TearDown();
    }
    void present(std::optional<std::string> message) {
        std::vector<Id> items;
        if (message) {
            auto context = std::make_shared<authkit::AKSecondFactorPromptContext>();
            context->setMessage(*message);
            items.push_back(authkit::AKExtensionItemWithPromptContext(context));
        }
        platform::extensions::setCurrentExtensionContext(
            std::make_shared<platform::extensions::QFExtensionContext>(std::move(items), nullptr));
        controller_ = make<QKRemoteSecondFactorEntryContentViewController>(
            QKRemoteSecondFactorEntryContentViewController::runtimeClass(), "init"_sel);
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->setRootViewController(controller_);
        window_->makeKeyAndVisible();
        input::settle();
    }
    std::string shown() const {
        std::string s;
        for (auto &label : controller_->codeGeneratorView()->generatorFields()) s += label->text();
        return s;
    }
    // Where the digits' baseline lies below the header's last baseline.
    CGFloat digitsBelowHeader() {
        auto header = controller_->titleHeaderViewController()->contentContainerView();
        auto last = send<std::shared_ptr<UIView>>(Id(header), "viewForLastBaselineLayout"_sel);
        auto label = platform::runtime::cast<UILabel>(Id(last));
        auto digit = controller_->codeGeneratorView()->firstGeneratorField();
        auto root = controller_->view();
        const CGRect l = header->convertRectToView(label->frame(), root);
        const CGRect d = controller_->codeGeneratorView()->convertRectToView(digit->frame(), root);
        const CGFloat headerBaseline = l.origin.y + l.size.height + label->font()->descender();
        const CGFloat digitBaseline = d.origin.y + digit->font()->ascender();
        return digitBaseline - headerBaseline;
    }
    std::shared_ptr<QKRemoteSecondFactorEntryContentViewController> controller_;
    std::shared_ptr<UIWindow> window_;
};

TEST_F(CodeEntryPrompt, ShowsTheContextsMessageAboveSixEmptyPlacesAtTheAlertsWidth) {
    present("Type the code shown on your phone");
    auto header = controller_->titleHeaderViewController()->contentContainerView();
    EXPECT_EQ(header->messageText(), "Type the code shown on your phone");
    EXPECT_EQ(controller_->reason(), "Type the code shown on your phone");
    EXPECT_EQ(shown(), "––––––");
    EXPECT_TRUE(controller_->codeGeneratorView()->isFirstResponder());
    EXPECT_FALSE(input::returnKeyEnabled());
    double width = 0, height = 0;
    controller_->getPreferredContentSizeWithReplyBlock([&](double w, double h) {
        width = w;
        height = h;
    });
    input::settle();  // answered on the main queue
    EXPECT_EQ(width, 270);
    EXPECT_GT(height, 80);
    // The digits' baseline about 50 scaled points below the header's last baseline.
    EXPECT_NEAR(digitsBelowHeader(), 50, 1.01);
    // reason sets the message.
    controller_->setReason("Another device asks");
    EXPECT_EQ(header->messageText(), "Another device asks");
}

TEST_F(CodeEntryPrompt, AtTheLargestTextSizeTheDistanceGrowsWithTheBodyText) {
    setContentSizeCategory(UIContentSizeCategoryAccessibilityExtraExtraExtraLarge);
    present("Type the code shown on your phone");
    const CGFloat scaled = UIFontMetrics::metricsForTextStyle(UIFontTextStyleBody).scaledValueForValue(50);
    EXPECT_GT(scaled, 60);
    EXPECT_NEAR(digitsBelowHeader(), scaled, 1.01);
}

TEST_F(CodeEntryPrompt, UnderARightToLeftLanguageTheDigitsStillRunLeftToRightWithTheirGaps) {
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    present("m");
    ASSERT_TRUE(input::typeText("123456"));
    const auto &labels = controller_->codeGeneratorView()->generatorFields();
    std::vector<CGFloat> gaps;
    for (size_t i = 1; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i]->text(), std::to_string(i + 1));
        gaps.push_back(labels[i]->frame().origin.x - (labels[i - 1]->frame().origin.x + labels[i - 1]->frame().size.width));
    }
    EXPECT_EQ(gaps, (std::vector<CGFloat>{7, 7, 18, 7, 7}));
}

TEST_F(CodeEntryPrompt, WithoutAContextTheMessageIsTheDefault) {
    present(std::nullopt);
    EXPECT_FALSE(controller_->authenticationContext());
    EXPECT_EQ(controller_->reason(), promptLocalizedString(QKSecondFactorCodeEntryContentViewController::runtimeClass(),
                                                           "ENTER_VERIFICATION_CODE"));
}

TEST_F(CodeEntryPrompt, ShakesClearsAndDisablesTheField) {
    present("m");
    controller_->jiggleAView();
    auto shake = platform::runtime::cast<CASpringAnimation>(
        controller_->codeGeneratorView()->layer()->animationForKey(kShakeAnimationKey));
    ASSERT_TRUE(shake);
    EXPECT_EQ(shake->keyPath(), "transform");
    EXPECT_EQ(shake->valueFunction(), kCAValueFunctionTranslateX);
    EXPECT_EQ(platform::runtime::cast<platform::runtime::QFNumber>(shake->fromValue())->doubleValue(), 30);
    EXPECT_EQ(platform::runtime::cast<platform::runtime::QFNumber>(shake->toValue())->doubleValue(), 0);
    EXPECT_DOUBLE_EQ(shake->mass(), 1.2);
    EXPECT_DOUBLE_EQ(shake->stiffness(), 1200);
    EXPECT_DOUBLE_EQ(shake->damping(), 12);
    EXPECT_DOUBLE_EQ(shake->initialVelocity(), 0);
    EXPECT_DOUBLE_EQ(shake->duration(), 1.4);
    EXPECT_EQ(shake->fillMode(), kCAFillModeBackwards);
    EXPECT_EQ(shake->timingControlPoints(), (std::array<float, 4>{0.0498f, 0.002f, 0.6638f, 1.0f}));
    // The animation holds its delegate, the controller, until it ends.
    advance(1.5);
    EXPECT_FALSE(controller_->codeGeneratorView()->layer()->animationForKey(kShakeAnimationKey));

    ASSERT_TRUE(input::typeText("123"));
    platform::log::MemorySink sink;
    controller_->clearSecondFactorEntry();
    EXPECT_TRUE(sink.contains("Clearing Second Factor Entry Field"));
    EXPECT_EQ(shown(), "––––––");

    // Disabled: no keyboard, and a tap does not bring it back.
    controller_->setPasscodeFieldDisabled(true);
    EXPECT_FALSE(controller_->codeGeneratorView()->isFirstResponder());
    input::tapView(controller_->codeGeneratorView());
    EXPECT_FALSE(controller_->codeGeneratorView()->isFirstResponder());
    EXPECT_FALSE(input::typeText("1"));
    controller_->setPasscodeFieldDisabled(false);
    EXPECT_TRUE(controller_->codeGeneratorView()->isFirstResponder());
}

// The hand-off crosses to the waiting process's service: the waiter runs
// here on a queue of its own, as another process would.
TEST_F(CodeEntryPrompt, HandsTheCodeToTheWaiterASecondAfterTheSixthDigitAndNeverLogsIt) {
    corvel::testing::TempRoot root;
    platform::Value::Dictionary mine{{authkit::kAKLoginCodeEntitlement, platform::Value(true)}};
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{fs::canonical("/proc/self/exe").string(), mine}}));
    const std::string service = "com.ovrin.authkit.login-code.prompt-" + std::to_string(platform::crypto::randomUInt32());
    QKRemoteSecondFactorEntryContentViewController::setLoginCodeServiceName(service);
    auto codes = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    auto changed = std::make_shared<std::condition_variable>();
    auto waiter = authkit::AKLoginCodeWaiter::create(
        [codes, mutex, changed](platform::crypto::SecretBytes code) {
            std::lock_guard lock(*mutex);
            codes->emplace_back(code.view().begin(), code.view().end());
            changed->notify_all();
        },
        nullptr, service);
    ASSERT_TRUE(waiter);
    platform::log::MemorySink sink;
    present("m");
    for (const char *d : {"1", "2", "3", "4", "5", "6"}) ASSERT_TRUE(input::typeText(d));
    EXPECT_EQ(shown(), "123456");
    advance(0.99);
    {
        std::lock_guard lock(*mutex);
        EXPECT_TRUE(codes->empty());
    }
    advance(0.02);
    {
        std::unique_lock lock(*mutex);
        ASSERT_TRUE(changed->wait_for(lock, std::chrono::seconds(20), [&] { return !codes->empty(); }));
        EXPECT_EQ(*codes, std::vector<std::string>{"123456"});
    }
    EXPECT_TRUE(sink.contains("A login code was entered"));
    for (const auto &record : sink.records()) EXPECT_EQ(record.message.find("123456"), std::string::npos) << record.message;
    waiter->cancel();
    QKRemoteSecondFactorEntryContentViewController::setLoginCodeServiceName(authkit::kAKLoginCodeServiceName);
}

}  // namespace
}  // namespace accounts
