// The cross-fade label's cycle on the test clock: hold, fade out, fade in
// the next text, round again while in a window with two texts or more.

#include <gtest/gtest.h>

#include <limits>

#include "apps/phone/app/cross_fade_label.h"
#include "platform/runtime/boxes.h"
#include "platform/runtime/key_value.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/ui/transition.h"

namespace {

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::cast;

Id texts(std::initializer_list<const char *> list) {
    std::vector<Id> out;
    for (const char *t : list) out.push_back(std::make_shared<platform::runtime::QFString>(t));
    return arrayOf(out);
}

class CrossFadeLabelTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->makeKeyAndVisible();
        label_ = make<TPHCrossFadeLabel>(TPHCrossFadeLabel::runtimeClass(), "initWithFrame:"_sel,
                                         CGRectMake(0, 0, 100, 20));
    }
    void TearDown() override {
        // Pending steps hold the label: let them run out before the reset.
        label_->removeFromSuperview();
        advance(10);
        label_.reset();
        window_.reset();
        UITestCase::TearDown();
    }
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<TPHCrossFadeLabel> label_;
};

TEST_F(CrossFadeLabelTest, TwoTextsAlternateEveryHoldAndTwoFades) {
    EXPECT_FLOAT_EQ(label_->duration(), 1.4f);
    EXPECT_FLOAT_EQ(label_->crossFadeDuration(), 0.6f);
    window_->addSubview(label_);
    label_->setTexts(texts({"Ada", "mobile"}));
    EXPECT_EQ(label_->text(), "Ada");
    EXPECT_TRUE(label_->isInCrossFade());
    advance(1.39);
    EXPECT_EQ(label_->text(), "Ada");
    advance(0.02);  // faded out
    EXPECT_EQ(label_->text(), "");
    advance(0.6);  // the next faded in
    EXPECT_EQ(label_->text(), "mobile");
    EXPECT_EQ(label_->currentTextIndex(), 1);
    advance(0.6);  // the cycle ends and the next begins
    advance(2.6);  // and wraps
    EXPECT_EQ(label_->text(), "Ada");
    EXPECT_EQ(label_->currentTextIndex(), 0);
}

TEST_F(CrossFadeLabelTest, ItCyclesOnlyInAWindowWithTwoTexts) {
    label_->setTexts(texts({"Ada", "mobile"}));
    EXPECT_FALSE(label_->isInCrossFade());
    window_->addSubview(label_);
    EXPECT_TRUE(label_->isInCrossFade());
    // Taken out during the cycle: it ends, and no other starts.
    advance(0.5);
    label_->removeFromSuperview();
    advance(5);
    EXPECT_FALSE(label_->isInCrossFade());
    EXPECT_EQ(label_->text(), "mobile");
    advance(10);
    EXPECT_EQ(label_->text(), "mobile");

    window_->addSubview(label_);
    label_->setTexts(texts({"one"}));
    advance(10);
    EXPECT_EQ(label_->text(), "one");
    label_->setTexts(texts({}));
    EXPECT_EQ(label_->text(), "");
}

TEST_F(CrossFadeLabelTest, AHoldOfAgesKeepsItsTextAndOneOfNoTimeFadesAtOnce) {
    const struct {
        float hold;
        bool held;
    } cases[] = {
        {1e30f, true},
        {std::numeric_limits<float>::max(), true},
        {std::numeric_limits<float>::infinity(), true},
        {-1.0f, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto &c : cases) {
        auto label = make<TPHCrossFadeLabel>(TPHCrossFadeLabel::runtimeClass(), "initWithFrame:"_sel,
                                             CGRectMake(0, 0, 100, 20));
        label->setDuration(c.hold);
        label->setCrossFadeDuration(0.5f);
        window_->addSubview(label);
        label->setTexts(texts({"Ada", "mobile"}));
        // Without a hold the next text is in after the first fade out.
        advance(0.75);
        EXPECT_EQ(label->text(), c.held ? "Ada" : "mobile") << c.hold;
        advance(60);
        if (c.held) {
            EXPECT_EQ(label->text(), "Ada") << c.hold;
        }
        label->removeFromSuperview();
        advance(2);  // a running cycle ends out of the window
    }
}

TEST_F(CrossFadeLabelTest, TextsSetDuringACycleShowTheirOwnElement) {
    window_->addSubview(label_);
    label_->setTexts(texts({"a", "b", "c"}));
    advance(1.0);
    // The new array shows its first text at once; the running cycle's fade
    // in shows the new array's next element, not the old one's.
    label_->setTexts(texts({"x", "y"}));
    EXPECT_EQ(label_->text(), "x");
    advance(1.0);
    EXPECT_EQ(label_->text(), "y");
    EXPECT_EQ(label_->currentTextIndex(), 1);
    // Down to one text mid-cycle: the index stays within it.
    advance(1.5);
    label_->setTexts(texts({"only"}));
    advance(3);
    EXPECT_EQ(label_->text(), "only");
    EXPECT_EQ(label_->currentTextIndex(), 0);
    EXPECT_EQ(_runningTransitionCount(), 0u);
    // The runtime finds what accessibility looks up.
    EXPECT_TRUE(cast<platform::runtime::QFArray>(platform::runtime::valueForKey(label_, "_texts")));
}

}  // namespace
