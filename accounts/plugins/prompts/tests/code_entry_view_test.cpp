#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/plugins/prompts/qk_code_entry_view.h"
#include "platform/runtime/boxes.h"
#include "platform/ui/graphics.h"
#include "platform/ui/tests/ui_fixture.h"

namespace accounts {
namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;

class CodeEntryView : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        view_ = make<QKCodeEntryView>(QKCodeEntryView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        // The list outlives the case's observer: a late post finds it still there.
        auto reported = reported_;
        token_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
            kDidEnterCodeNotification, nullptr, nullptr, [reported](const std::shared_ptr<QFNotification> &n) {
                std::string code;
                auto info = platform::runtime::cast<platform::runtime::QFDictionary>(n->userInfo());
                if (info)
                    if (auto s = platform::runtime::cast<platform::runtime::QFString>(info->objectForKey(kGeneratedCodeKey)))
                        code = s->string();
                reported->push_back(code);
            });
    }
    void TearDown() override {
        QFNotificationCenter::defaultCenter()->removeObserver(token_);
        view_.reset();
        setContentSizeCategory(UIContentSizeCategoryLarge);
        UITestCase::TearDown();
    }
    std::string shown() const {
        std::string s;
        for (auto &label : view_->generatorFields()) s += label->text();
        return s;
    }
    std::shared_ptr<QKCodeEntryView> view_;
    std::shared_ptr<std::vector<std::string>> reported_ = std::make_shared<std::vector<std::string>>();
    Id token_;
};

TEST_F(CodeEntryView, ReportsSixDigitsOnceASecondAfterTheSixth) {
    EXPECT_EQ(shown(), "––––––");
    EXPECT_FALSE(view_->hasText());
    for (const char *d : {"1", "2", "3", "4", "5", "6"}) view_->insertText(d);
    EXPECT_EQ(shown(), "123456");
    advance(0.99);
    EXPECT_TRUE(reported_->empty());
    advance(0.02);
    ASSERT_EQ(*reported_, std::vector<std::string>{"123456"});
    advance(5);
    EXPECT_EQ(reported_->size(), 1u);
    // Reported: more digits are dropped until one is deleted.
    view_->insertText("7");
    EXPECT_EQ(view_->stringValue(), "123456");
}

TEST_F(CodeEntryView, DeletingWithinTheSecondCancelsAndRetypingReportsOnce) {
    view_->insertText("12345");
    view_->insertText("6");
    advance(0.5);
    view_->deleteBackward();
    EXPECT_EQ(shown(), "12345–");
    advance(2);
    EXPECT_TRUE(reported_->empty());
    view_->insertText("9");
    advance(1.01);
    EXPECT_EQ(*reported_, std::vector<std::string>{"123459"});
}

TEST_F(CodeEntryView, DropsWhatIsNotADecimalDigit) {
    struct Case {
        const char *text;
        bool taken;
    };
    for (Case c : {Case{"a", false}, Case{" ", false}, Case{"\n", false}, Case{"", false}, Case{"1a", false},
                   Case{"\xff", false}, Case{"\u00bd", false}, Case{"\u0663", true}, Case{"\u096a", true},
                   Case{"\uff15", true}, Case{"12", true}}) {
        SCOPED_TRACE(c.text);
        view_->setStringValue("");
        view_->insertText(c.text);
        EXPECT_EQ(view_->hasText(), c.taken);
    }
    // A seventh digit changes nothing.
    view_->setStringValue("");
    view_->insertText("123456");
    view_->insertText("7");
    EXPECT_EQ(view_->stringValue(), "123456");
    // Digits of another script take a place each and delete whole.
    view_->setStringValue("");
    view_->insertText("\u0661\u0662");
    EXPECT_EQ(shown(), "\u0661\u0662––––");
    view_->deleteBackward();
    EXPECT_EQ(view_->stringValue(), "\u0661");
    // Six of them make a full code, counted in characters.
    view_->insertText("\u0662\u0663\u0664\u0665\u0666");
    view_->insertText("7");
    EXPECT_EQ(view_->stringValue(), "\u0661\u0662\u0663\u0664\u0665\u0666");
    advance(1.01);
    EXPECT_EQ(reported_->size(), 1u);
    // A block is appended whole; only exactly six schedules a report.
    view_->setStringValue("");
    view_->insertText("1234");
    view_->insertText("567");
    EXPECT_EQ(view_->stringValue(), "1234567");
    EXPECT_EQ(shown(), "123456");
    advance(2);
    EXPECT_EQ(reported_->size(), 1u);
}

TEST_F(CodeEntryView, SetStringValueSchedulesWithoutChecking) {
    view_->setStringValue("ab cd!");
    advance(1.01);
    EXPECT_EQ(*reported_, std::vector<std::string>{"ab cd!"});
    view_->setStringValue("");
    EXPECT_EQ(shown(), "––––––");
    EXPECT_FALSE(view_->hasText());
}

TEST_F(CodeEntryView, LaysOutTwoGroupsOfThreeWithFixedGaps) {
    for (const char *category : {UIContentSizeCategoryLarge, UIContentSizeCategoryExtraExtraExtraLarge}) {
        SCOPED_TRACE(category);
        setContentSizeCategory(category);
        view_->_updateFonts(nullptr);
        CGSize size = view_->systemLayoutSizeFittingSize(UILayoutFittingCompressedSize);
        view_->setFrame(CGRectMake(0, 0, size.width, size.height));
        view_->layoutIfNeeded();
        const auto &f = view_->generatorFields();
        const CGFloat width = UIFontMetrics::metricsForTextStyle(UIFontTextStyleTitle1).scaledValueForValue(14.5);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_FLOAT_EQ(f[i]->frame().size.width, width);
            EXPECT_FLOAT_EQ(CGRectGetMaxY(f[i]->frame()), CGRectGetMaxY(f[0]->frame()));
        }
        for (size_t i = 1; i < 6; ++i)
            EXPECT_FLOAT_EQ(f[i]->frame().origin.x - CGRectGetMaxX(f[i - 1]->frame()), i == 3 ? 18 : 7);
        EXPECT_FLOAT_EQ(size.width, 6 * width + 4 * 7 + 18);
        EXPECT_FLOAT_EQ(f[0]->frame().size.height, size.height);
        EXPECT_FLOAT_EQ(f[0]->font()->pointSize(), QKCodeEntryView::generatorFieldFont()->pointSize());
    }
}

TEST_F(CodeEntryView, ADisabledFieldRefusesTheKeyboard) {
    EXPECT_EQ(view_->keyboardType(), 4);
    EXPECT_EQ(view_->keyboardAppearance(), 1);
    EXPECT_TRUE(view_->isSecureTextEntry());
    EXPECT_TRUE(view_->canBecomeFirstResponder());
    view_->setPasscodeFieldDisabled(true);
    EXPECT_FALSE(view_->canBecomeFirstResponder());
    view_->passcodeFieldTapped(nullptr);
    EXPECT_FALSE(view_->isFirstResponder());
}

}  // namespace
}  // namespace accounts
