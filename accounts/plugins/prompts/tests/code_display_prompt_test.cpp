#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/plugins/prompts/qk_second_factor_content_view_controller.h"
#include "platform/extensions/extension_context.h"
#include "platform/log/log.h"
#include "platform/maps/snapshotter.h"
#include "platform/ui/application.h"
#include "platform/ui/graphics.h"
#include "platform/ui/layer.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accounts {
namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;
namespace authkit = platform::authkit;

class SignInPrompts : public UITestCase {
  protected:
    void TearDown() override {
        window_.reset();
        controller_.reset();
        platform::extensions::setCurrentExtensionContext(nullptr);
        UITestCase::TearDown();
    }
    std::shared_ptr<authkit::AKSecondFactorPromptContext> context() {
        auto c = std::make_shared<authkit::AKSecondFactorPromptContext>();
        c->setMessage("Sign-in requested");
        c->setInterpolatedReason("A new device wants to sign in");
        c->setUsername(" kim@example.org\n");
        return c;
    }
    template <class C>
    std::shared_ptr<C> present(const std::shared_ptr<authkit::AKSecondFactorPromptContext> &context) {
        std::vector<Id> items;
        if (context) items.push_back(authkit::AKExtensionItemWithPromptContext(context));
        platform::extensions::setCurrentExtensionContext(
            std::make_shared<platform::extensions::QFExtensionContext>(std::move(items), nullptr));
        auto controller = make<C>(C::runtimeClass(), "init"_sel);
        controller_ = controller;
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->setRootViewController(controller);
        window_->makeKeyAndVisible();
        input::settle();
        return controller;
    }
    static void delaySnapshots(const corvel::testing::TempRoot &root, double seconds) {
        const std::string path = root.resolve(platform::maps::kSnapshotsFile);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            path, platform::Value(platform::Value::Dictionary{{"DelaySeconds", seconds}}), platform::plist::Format::Xml));
    }
    static std::string digits(const std::shared_ptr<QKCodeGenerationView> &view) {
        std::string s;
        for (auto &label : view->generatorLabels()) s += label->text();
        return s;
    }
    std::shared_ptr<UIViewController> controller_;
    std::shared_ptr<UIWindow> window_;
};

TEST_F(SignInPrompts, TheCodeDisplayShowsTheCodeOrZerosUnderTheHeader) {
    auto c = context();
    c->setGeneratedCode("482913");
    auto shown = present<QKSecondFactorContentViewController>(c);
    EXPECT_EQ(digits(shown->codeGeneratorView()), "482913");
    auto header = shown->titleHeaderViewController()->contentContainerView();
    EXPECT_EQ(header->titleText(), "Sign-in requested");
    EXPECT_EQ(header->messageText(), "A new device wants to sign in");
    EXPECT_EQ(shown->preferredContentSize().width, 270);
    EXPECT_GT(shown->preferredContentSize().height, header->systemLayoutSizeFittingSize(UILayoutFittingExpandedSize).height);
    // Left to right, below the header.
    const auto &labels = shown->codeGeneratorView()->generatorLabels();
    for (size_t i = 1; i < labels.size(); ++i) EXPECT_GT(labels[i]->frame().origin.x, labels[i - 1]->frame().origin.x);
    EXPECT_GE(shown->codeGeneratorView()->frame().origin.y, header->frame().size.height - 30);

    auto none = present<QKSecondFactorContentViewController>(nullptr);
    EXPECT_EQ(digits(none->codeGeneratorView()), "000000");
    // The header's class: the kit's UI library is not installed here, so the linked one.
    EXPECT_EQ(loginHeaderControllerClass(), QKBasicLoginContentViewController::runtimeClass());
}

TEST_F(SignInPrompts, ALongitudeAloneLocatesTheSignInAndThePictureFadesIn) {
    corvel::testing::TempRoot root;
    delaySnapshots(root, 0.2);
    auto c = context();
    c->setLongitude(4.83);
    auto shown = present<QKLocationSignInContentViewController>(c);
    EXPECT_TRUE(shown->_hasLocationInformation());
    EXPECT_EQ(shown->_deviceLocation(), std::make_pair(0.0, 4.83));
    auto header = shown->titleHeaderViewController()->contentContainerView();
    EXPECT_EQ(header->titleText(), "Sign-in requested\nkim@example.org");
    EXPECT_EQ(header->messageText(), "A new device wants to sign in");
    ASSERT_TRUE(shown->mapSnapshotter());
    const auto &options = shown->mapSnapshotter()->options();
    EXPECT_EQ(options.width, 270);
    EXPECT_EQ(options.height, 120);
    EXPECT_EQ(options.mapType, platform::maps::kMapTypeStandard);
    EXPECT_EQ(options.region.latitude, 0);
    EXPECT_EQ(options.region.longitude, 4.83);
    EXPECT_EQ(options.region.latitudeDelta, 0.4);
    EXPECT_EQ(options.region.longitudeDelta, 0.4);
    EXPECT_EQ(shown->mapView()->alpha(), 0);
    ASSERT_TRUE(shown->spinnerView());
    EXPECT_TRUE(shown->spinnerView()->isAnimating());
    EXPECT_EQ(shown->mapView()->frame().size.height, 120);
    EXPECT_EQ(shown->preferredContentSize().width, 270);

    advance(0.21);
    EXPECT_FALSE(shown->mapSnapshotter());
    ASSERT_TRUE(shown->mapView()->image());
    EXPECT_EQ(shown->mapView()->alpha(), 1);
    advance(0.31);
    EXPECT_FALSE(shown->spinnerView());
}

// The header spans the prompt, whatever its texts' own widths, so its
// centred lines sit in the middle of the screen.
TEST_F(SignInPrompts, TheHeaderIsAsWideAsThePrompt) {
    struct Case {
        const char *message, *reason;
    } cases[] = {{"", ""}, {"Code", "Short"}, {"Sign-in requested", "A new device wants to sign in somewhere far off"}};
    for (const auto &c : cases) {
        auto context = this->context();
        context->setMessage(c.message);
        context->setInterpolatedReason(c.reason);
        context->setGeneratedCode("482913");
        auto code = present<QKSecondFactorContentViewController>(context);
        auto header = code->titleHeaderViewController()->contentContainerView();
        EXPECT_EQ(header->frame().origin.x, 0) << c.message;
        EXPECT_EQ(header->frame().size.width, code->view()->bounds().size.width) << c.message;
        context->setLatitude(48.85);
        auto place = present<QKLocationSignInContentViewController>(context);
        header = place->titleHeaderViewController()->contentContainerView();
        EXPECT_EQ(header->frame().size.width, place->view()->bounds().size.width) << c.message;
        EXPECT_EQ(header->frame().size.width, place->mapView()->frame().size.width) << c.message;
    }
}

TEST_F(SignInPrompts, WithoutALocationThePromptIsTheHeader) {
    auto shown = present<QKLocationSignInContentViewController>(context());
    EXPECT_FALSE(shown->_hasLocationInformation());
    EXPECT_FALSE(shown->mapView());
    EXPECT_FALSE(shown->mapSnapshotter());
    auto header = shown->titleHeaderViewController()->contentContainerView();
    EXPECT_EQ(shown->preferredContentSize().height, header->systemLayoutSizeFittingSize(UILayoutFittingCompressedSize).height);
}

TEST_F(SignInPrompts, AFailedSnapshotIsLoggedAndTheIndicatorKeepsTurning) {
    corvel::testing::TempRoot root;
    const std::string path = root.resolve(platform::maps::kSnapshotsFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, platform::Value(platform::Value::Dictionary{{"Error", "no tiles"}}),
                                                     platform::plist::Format::Xml));
    platform::log::MemorySink sink;
    auto c = context();
    c->setLatitude(45.76);
    auto shown = present<QKLocationSignInContentViewController>(c);
    advance(0.5);
    EXPECT_TRUE(sink.contains("Unable to snapshot location, error: \"no tiles\""));
    EXPECT_FALSE(shown->mapSnapshotter());
    ASSERT_TRUE(shown->spinnerView());
    EXPECT_TRUE(shown->spinnerView()->isAnimating());
    EXPECT_EQ(shown->mapView()->alpha(), 0);
}

TEST_F(SignInPrompts, LeavingBeforeThePictureCancelsItAndNothingAnimates) {
    corvel::testing::TempRoot root;
    delaySnapshots(root, 2);
    auto c = context();
    c->setLatitude(45.76);
    c->setLongitude(4.83);
    auto shown = present<QKLocationSignInContentViewController>(c);
    auto snapshotter = shown->mapSnapshotter();
    ASSERT_TRUE(snapshotter);
    send<void(bool)>(Id(shown), "viewDidDisappear:"_sel, false);
    EXPECT_FALSE(shown->mapSnapshotter());
    EXPECT_FALSE(snapshotter->isLoading());
    advance(3);
    EXPECT_FALSE(shown->mapView()->image());
    EXPECT_EQ(shown->mapView()->alpha(), 0);
    EXPECT_TRUE(shown->mapView()->layer()->animationList().empty());
}

}  // namespace
}  // namespace accounts
