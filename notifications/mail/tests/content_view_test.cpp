// The mail notification's content view: its action menu as the message and
// the account change, its header icon, the pull-down that dismisses and the
// animation into the long look held back by a drag.

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "notifications/mail/tmbc_notification_content_view.h"
#include "platform/ui/inspection.h"
#include "platform/ui/tests/ui_fixture.h"

namespace notifications {
namespace {

namespace ui = platform::ui;
using namespace platform::runtime::literals;

struct RecordingDelegate : TMBCNotificationContentViewDelegate {
    std::vector<std::string> heard;
    void notificationContentViewDidTapIconInHeaderView(TMBCNotificationContentView *) override { heard.push_back("icon"); }
    void notificationContentViewDidTapQuickLookInHeaderView(TMBCNotificationContentView *) override {}
    void notificationContentViewDidTapLongLookContent(TMBCNotificationContentView *) override {}
    void notificationContentViewDidScrollToYPosition(TMBCNotificationContentView *, ui::CGFloat) override {}
    void notificationContentViewDidEndScrollingAtYPosition(TMBCNotificationContentView *, ui::CGFloat) override {}
    void notificationContentViewWillBeginDragging(TMBCNotificationContentView *) override {}
    void notificationContentViewDidDismissInActionMenu(TMBCNotificationContentView *) override { heard.push_back("menu"); }
    void notificationContentViewDidDismissDragging(TMBCNotificationContentView *) override { heard.push_back("dragged"); }
    void notificationContentViewDidFlagMessage(TMBCNotificationContentView *) override { heard.push_back("flag"); }
    void notificationContentViewDidArchiveMessage(TMBCNotificationContentView *) override { heard.push_back("archive"); }
};

class MailContentViewTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        view_ = ui::make<TMBCNotificationContentView>(TMBCNotificationContentView::runtimeClass(), "initWithFrame:"_sel,
                                                      ui::UIScreen::mainScreen()->bounds());
        delegate_ = std::make_shared<RecordingDelegate>();
        view_->setDelegate(delegate_);
    }
    void TearDown() override {
        view_.reset();
        UITestCase::TearDown();
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto &item : view_->actionItems()) out.push_back(item->title());
        return out;
    }
    std::shared_ptr<TMBCNotificationContentView> view_;
    std::shared_ptr<RecordingDelegate> delegate_;
};

TEST_F(MailContentViewTest, TheActionMenuFollowsTheMessageStatusAccountAndContent) {
    // Before any set-up.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Reply", "Flag", "Trash", "Mark as Unread"}));
    EXPECT_EQ(view_->actionItems()[2]->itemType(), 2);
    view_->setUpWithMessageRealIconResolveNames({"ann@example.com", "Hi", 3, 1}, true, false);
    EXPECT_EQ(titles()[0], "Reply");  // an existing reply item keeps its title

    // Not displayed content takes reply away; displayed brings it back, by the recipients now.
    view_->setContentBeingDisplayed(false);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Flag", "Trash", "Mark as Unread"}));
    view_->setContentBeingDisplayed(true);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Reply All", "Flag", "Trash", "Mark as Unread"}));

    // Flagging replaces the item in place: same count, no new layout of the menu.
    const int layouts = view_->actionMenuLayouts();
    view_->setCurrentMessageStatus(kTMBCMessageStatusUnread | kTMBCMessageStatusFlagged);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Reply All", "Unflag", "Trash", "Mark as Unread"}));
    EXPECT_EQ(view_->actionMenuLayouts(), layouts);
    view_->setShouldArchive(true);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Reply All", "Unflag", "Archive", "Mark as Unread"}));
    EXPECT_EQ(view_->actionItems()[2]->itemType(), 0);

    view_->bulletinActionMenuDidSelectItem(view_->actionItems()[2]);
    view_->didDismissBulletinActionMenu();
    EXPECT_EQ(delegate_->heard, (std::vector<std::string>{"archive", "menu"}));
}

TEST_F(MailContentViewTest, WithoutTheRealIconNoActionsAreOfferedAndTheIconVariantSaysSo) {
    const struct {
        bool real;
        int64_t variant, expected;
    } cases[] = {{true, 0, 43}, {true, 1, 44}, {false, 0, 51}, {false, 1, 52}};
    for (const auto &c : cases) {
        ui::setDeviceVariant(c.variant);
        view_->setUpWithMessageRealIconResolveNames({"ann@example.com", "Hi", 1, 1}, c.real, false);
        EXPECT_EQ(view_->headerIconVariant(), c.expected);
        EXPECT_EQ(view_->actionItems().empty(), !c.real);
    }
}

TEST_F(MailContentViewTest, PullingPastTheThresholdDismissesAndDropsAHeldBackAnimation) {
    auto scroll = view_->backgroundScrollView();
    int completed = 0;
    scroll->_beginDrag({50, 50});
    view_->animateToLongLookWithCompletion([&](bool) { ++completed; });
    EXPECT_TRUE(view_->animateToLongLookAnimationPending());
    scroll->_dragTo({50, 150});
    EXPECT_TRUE(view_->topChevronView()->isPointed());
    scroll->_endDrag({0, 0});
    EXPECT_EQ(scroll->contentOffset().y, -scroll->frame().size.height);
    EXPECT_EQ(delegate_->heard, std::vector<std::string>{"dragged"});
    EXPECT_EQ(completed, 0);
    EXPECT_FALSE(view_->animateToLongLookAnimationPending());
}

TEST_F(MailContentViewTest, AnAnimationAskedForDuringADragRunsWhenTheDragEnds) {
    auto scroll = view_->backgroundScrollView();
    int completed = 0;
    scroll->_beginDrag({50, 50});
    view_->animateToLongLookWithCompletion([&](bool) { ++completed; });
    scroll->_dragTo({50, 60});
    EXPECT_FALSE(view_->topChevronView()->isPointed());
    EXPECT_EQ(completed, 0);
    scroll->_endDrag({0, 0});
    EXPECT_EQ(completed, 1);
    EXPECT_TRUE(delegate_->heard.empty());
    EXPECT_EQ(view_->messageContentView()->alpha(), 1);
    EXPECT_EQ(view_->headerView()->superview(), view_->messageContentView());
}

}  // namespace
}  // namespace notifications

namespace notifications {
namespace {

void expectGolden(const std::string &name, const std::string &actual) {
    const std::string path = std::string(MAIL_GOLDEN_DIR) + "/" + name;
    if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

// Pixels that are not transparent in the view drawn at scale 2.
size_t paintedPixels(const std::shared_ptr<ui::UIView> &view) {
    const ui::CGRect b = view->bounds();
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(b.size.width * 2),
                                                    static_cast<int>(b.size.height * 2));
    cairo_t *cr = cairo_create(s);
    ui::renderLayerTree(cr, view->layer(), 2);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    size_t painted = 0;
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char *data = cairo_image_surface_get_data(s);
    for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
        for (int x = 0; x < cairo_image_surface_get_width(s); ++x)
            if (data[y * stride + x * 4 + 3] != 0) ++painted;
    cairo_surface_destroy(s);
    return painted;
}

TEST_F(MailContentViewTest, TheQuickAndLongLooksMatchTheirGoldensAndDraw) {
    view_->setUpWithMessageRealIconResolveNames({"ann@example.com", "Lunch", 1, 1}, true, false);
    view_->setPresentationMode(0);
    expectGolden("quick_look.txt", ui::dumpView(view_));
    view_->setPresentationMode(1);
    expectGolden("long_look.txt", ui::dumpView(view_));
    EXPECT_GT(paintedPixels(view_), 0u);
}

}  // namespace
}  // namespace notifications
