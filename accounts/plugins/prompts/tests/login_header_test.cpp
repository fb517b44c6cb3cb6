#include <gtest/gtest.h>

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "accounts/plugins/prompts/qk_basic_login_content_view_controller.h"
#include "platform/ui/graphics.h"
#include "platform/ui/tests/ui_fixture.h"

namespace accounts {
namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;

CGFloat S(CGFloat v) {
    return roundToMainScreenPixels(UIFontMetrics::metricsForTextStyle(UIFontTextStyleBody).scaledValueForValue(v));
}
CGFloat firstBaseline(const std::shared_ptr<UILabel> &l) { return l->frame().origin.y + l->font()->ascender(); }
CGFloat lastBaseline(const std::shared_ptr<UILabel> &l) {
    return CGRectGetMaxY(l->frame()) + l->font()->descender();
}

class LoginHeader : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        char tmpl[] = "login-header-XXXXXX";
        std::string base = (std::filesystem::temp_directory_path() / tmpl).string();
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        folder_ = base;
        setMainBundlePath(folder_);
    }
    void TearDown() override {
        controller_.reset();
        setContentSizeCategory(UIContentSizeCategoryLarge);
        setMainBundlePath("");
        std::filesystem::remove_all(folder_);
        UITestCase::TearDown();
    }
    void writeBanner() {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 20);
        ASSERT_EQ(cairo_surface_write_to_png(s, (folder_ + "/OvrinID.png").c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(s);
    }
    // The header at the size it asks for, laid out.
    std::shared_ptr<QKBasicLoginContentViewControllerContainerView> header(const std::string &title,
                                                                            const std::string &message, bool banner) {
        controller_ = make<QKBasicLoginContentViewController>(QKBasicLoginContentViewController::runtimeClass(), "init"_sel);
        auto view = controller_->contentContainerView();
        view->setTitleText(title);
        view->setMessageText(message);
        if (banner) view->setBannerImage(UIImage::imageWithSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1), 1, "x"));
        view->layoutIfNeeded();  // the controller measures the view here
        CGSize size = controller_->preferredContentSize();
        view->setFrame(CGRectMake(0, 0, size.width, size.height));
        view->layoutIfNeeded();
        return view;
    }
    std::string folder_;
    std::shared_ptr<QKBasicLoginContentViewController> controller_;
};

TEST_F(LoginHeader, StacksTitleAndMessageByTheirBaselines) {
    struct Case {
        const char *category;
        bool banner;
    };
    for (Case c : {Case{UIContentSizeCategoryLarge, false}, Case{UIContentSizeCategoryLarge, true},
                   Case{UIContentSizeCategoryExtraExtraExtraLarge, false},
                   Case{UIContentSizeCategoryExtraExtraExtraLarge, true}}) {
        SCOPED_TRACE(std::string(c.category) + (c.banner ? " banner" : ""));
        setContentSizeCategory(c.category);
        if (c.banner) writeBanner();
        auto view = header("Verification", "Enter the code shown on your other device to sign in.", c.banner);
        auto title = view->titleLabel(), message = view->messageLabel();
        ASSERT_TRUE(message);
        const CGFloat height = view->bounds().size.height, width = view->bounds().size.width;
        if (c.banner) {
            ASSERT_TRUE(view->bannerView());
            EXPECT_FLOAT_EQ(view->bannerView()->frame().origin.y, 24);
            EXPECT_FLOAT_EQ(firstBaseline(title), CGRectGetMaxY(view->bannerView()->frame()) + S(36));
            EXPECT_FLOAT_EQ(CGRectGetMidX(view->bannerView()->frame()), width / 2);
        } else {
            EXPECT_FALSE(view->bannerView());
            EXPECT_FLOAT_EQ(firstBaseline(title), S(36));
        }
        EXPECT_FLOAT_EQ(firstBaseline(message) - lastBaseline(title), S(20));
        EXPECT_FLOAT_EQ(height - lastBaseline(message), S(24));
        for (const auto &label : {title, message}) {
            EXPECT_FLOAT_EQ(label->frame().origin.x, 16);
            EXPECT_FLOAT_EQ(width - CGRectGetMaxX(label->frame()), 16);
        }
        // As wide as the wider label's text, which wraps at 238 points.
        EXPECT_FLOAT_EQ(width, std::max(title->intrinsicContentSize().width, message->intrinsicContentSize().width) + 32);
        EXPECT_LE(width, 238 + 32);
        EXPECT_GT(message->frame().size.height, message->font()->lineHeight() * 1.5);
        EXPECT_EQ(view->viewForFirstBaselineLayout(), title);
        EXPECT_EQ(view->viewForLastBaselineLayout(), message);
        std::filesystem::remove(folder_ + "/OvrinID.png");
    }
}

TEST_F(LoginHeader, DistancesFollowTheTextSizeButMarginsDoNot) {
    writeBanner();
    auto regular = header("Verification", "Enter the code.", true);
    const CGFloat gapRegular = firstBaseline(regular->titleLabel()) - CGRectGetMaxY(regular->bannerView()->frame());
    setContentSizeCategory(UIContentSizeCategoryExtraExtraExtraLarge);
    auto large = header("Verification", "Enter the code.", true);
    const CGFloat gapLarge = firstBaseline(large->titleLabel()) - CGRectGetMaxY(large->bannerView()->frame());
    EXPECT_FLOAT_EQ(gapRegular, 36);
    EXPECT_GT(gapLarge, gapRegular);
    EXPECT_FLOAT_EQ(large->bannerView()->frame().origin.y, 24);
    EXPECT_FLOAT_EQ(large->titleLabel()->frame().origin.x, 16);
    EXPECT_GT(large->bounds().size.height, regular->bounds().size.height);
}

TEST_F(LoginHeader, EmptyMessageRemovesItsLabelAndSettingItAgainRecreatesIt) {
    auto view = header("Verification", "Enter the code.", false);
    ASSERT_TRUE(view->messageLabel());
    view->setMessageText("");
    EXPECT_FALSE(view->messageLabel());
    EXPECT_EQ(view->subviewList().size(), 1u);
    EXPECT_EQ(view->viewForLastBaselineLayout(), view->titleLabel());
    view->layoutIfNeeded();
    CGSize size = controller_->preferredContentSize();
    view->setFrame(CGRectMake(0, 0, size.width, size.height));
    view->layoutIfNeeded();
    EXPECT_FLOAT_EQ(size.height - lastBaseline(view->titleLabel()), S(24));
    EXPECT_FLOAT_EQ(firstBaseline(view->titleLabel()), S(36));

    view->setMessageText("Again.");
    auto message = view->messageLabel();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "Again.");
    EXPECT_EQ(message->textAlignment(), QFTextAlignmentCenter);
    EXPECT_EQ(message->numberOfLines(), 0);
    EXPECT_FALSE(message->translatesAutoresizingMaskIntoConstraints());
    EXPECT_FLOAT_EQ(message->preferredMaxLayoutWidth(), 238);
    EXPECT_EQ(message->font()->descriptor().textStyle_, UIFontTextStyleFootnote);
    EXPECT_EQ(view->titleLabel()->font()->descriptor().textStyle_, UIFontTextStyleHeadline);
    EXPECT_EQ(view->messageText(), "Again.");
}

TEST_F(LoginHeader, BannerWithoutArtworkLeavesTheHeaderWithoutBanner) {
    auto view = header("Verification", "", true);  // no OvrinID resource
    EXPECT_TRUE(view->bannerImage());
    EXPECT_FALSE(view->bannerView());
    EXPECT_FLOAT_EQ(firstBaseline(view->titleLabel()), S(36));
    view->setBannerImage(nullptr);
    EXPECT_FALSE(view->bannerView());
}

TEST_F(LoginHeader, RemovingTheBannerDropsItsView) {
    writeBanner();
    auto view = header("Verification", "Code", true);
    ASSERT_TRUE(view->bannerView());
    view->setBannerImage(nullptr);
    EXPECT_FALSE(view->bannerView());
    EXPECT_EQ(view->subviewList().size(), 2u);
    view->layoutIfNeeded();
    EXPECT_FLOAT_EQ(firstBaseline(view->titleLabel()), S(36));
}

TEST(VisualFormat, BuildsEdgeConstraintsAndRefusesWhatItCannotRead) {
    auto root = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 50));
    auto a = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
    auto b = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
    root->addSubview(a);
    root->addSubview(b);
    a->setTranslatesAutoresizingMaskIntoConstraints(false);
    b->setTranslatesAutoresizingMaskIntoConstraints(false);
    const std::map<std::string, CGFloat> metrics{{"m", 5}};
    const std::map<std::string, std::shared_ptr<UIView>> views{{"a", a}, {"b", b}};
    EXPECT_EQ(constraintsWithVisualFormat("H:|-(m)-[a]-[b]-7-|", metrics, views).size(), 3u);
    for (const char *bad : {"H:|-(x)-[a]|", "H:[c]", "H:|-(m)-[a", "H:|-(m-[a]", "", "H:|-|", "V:[a]|[b]"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(constraintsWithVisualFormat(bad, metrics, views).empty());
    }
    for (auto &c : constraintsWithVisualFormat("H:|-(m)-[a]-[b]-7-|", metrics, views)) c->setActive(true);
    for (auto &c : constraintsWithVisualFormat("V:|-2-[a]", metrics, views)) c->setActive(true);
    layoutSubviewsWithConstraints(*root);
    EXPECT_FLOAT_EQ(a->frame().origin.x, 5);
    EXPECT_FLOAT_EQ(a->frame().origin.y, 2);
    // b is held on both edges, so it stretches between a and the far edge.
    EXPECT_FLOAT_EQ(b->frame().origin.x, 5 + 10 + 8);
    EXPECT_FLOAT_EQ(CGRectGetMaxX(b->frame()), 100 - 7);
    EXPECT_FLOAT_EQ(a->frame().size.width, 10);
}

}  // namespace
}  // namespace accounts
