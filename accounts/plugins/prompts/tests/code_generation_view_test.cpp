#include <gtest/gtest.h>

#include <string>

#include "accounts/plugins/prompts/qk_code_entry_view.h"
#include "accounts/plugins/prompts/qk_code_generation_view.h"
#include "platform/ui/graphics.h"
#include "platform/ui/tests/ui_fixture.h"

namespace accounts {
namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;

class CodeGenerationView : public UITestCase {
  protected:
    void TearDown() override {
        setContentSizeCategory(UIContentSizeCategoryLarge);
        UITestCase::TearDown();
    }
    static std::shared_ptr<QKCodeGenerationView> show(const std::string &code) {
        return make<QKCodeGenerationView>(QKCodeGenerationView::runtimeClass(), "initWithGeneratedCode:"_sel, code);
    }
    static std::string shown(const QKCodeGenerationView &view) {
        std::string s;
        for (auto &label : view.generatorLabels()) s += label->text();
        return s;
    }
};

TEST_F(CodeGenerationView, ShowsSixPlacesWhateverTheCodesLength) {
    struct Case {
        const char *code, *shown;
    };
    for (Case c : {Case{"482913", "482913"}, Case{kNoGeneratedCode, "000000"}, Case{"12", "12––––"},
                   Case{"", "––––––"}, Case{"12345678", "123456"}, Case{"\u0661\u0662\u0663", "\u0661\u0662\u0663–––"}}) {
        SCOPED_TRACE(c.code);
        auto view = show(c.code);
        EXPECT_EQ(shown(*view), c.shown);
        EXPECT_EQ(view->generatedCode(), c.code);
        EXPECT_EQ(view->viewForLastBaselineLayout(), view->generatorLabels()[0]);
    }
}

TEST_F(CodeGenerationView, GroupsOfThreeAndADigitFontThatStopsGrowing) {
    CGFloat previous = 0;
    for (const char *category : {UIContentSizeCategoryLarge, UIContentSizeCategoryExtraExtraExtraLarge,
                                 UIContentSizeCategoryAccessibilityExtraLarge,
                                 UIContentSizeCategoryAccessibilityExtraExtraExtraLarge}) {
        SCOPED_TRACE(category);
        setContentSizeCategory(category);
        auto view = show("123456");
        CGSize size = view->systemLayoutSizeFittingSize(UILayoutFittingCompressedSize);
        view->setFrame(CGRectMake(0, 0, size.width, size.height));
        view->layoutIfNeeded();
        const auto &l = view->generatorLabels();
        for (size_t i = 1; i < 6; ++i) {
            EXPECT_FLOAT_EQ(l[i]->frame().origin.x - CGRectGetMaxX(l[i - 1]->frame()), i == 3 ? 18 : 9);
            EXPECT_FLOAT_EQ(CGRectGetMaxY(l[i]->frame()), CGRectGetMaxY(l[0]->frame()));
        }
        EXPECT_FLOAT_EQ(CGRectGetMaxX(l[5]->frame()), size.width);
        const CGFloat point = l[0]->font()->pointSize();
        if (std::string(category) == UIContentSizeCategoryAccessibilityExtraExtraExtraLarge)
            EXPECT_FLOAT_EQ(point, previous);
        else
            EXPECT_GT(point, previous);
        previous = point;
    }
}

TEST_F(CodeGenerationView, FollowsATextSizeChange) {
    auto view = show("123456");
    const CGFloat before = view->generatorLabels()[0]->font()->pointSize();
    setContentSizeCategory(UIContentSizeCategoryExtraExtraExtraLarge);
    EXPECT_GT(view->generatorLabels()[5]->font()->pointSize(), before);
}

}  // namespace
}  // namespace accounts
