// The mail notification's content view: its action menu as the message and
// the account change, its header icon, the pull-down that dismisses and the
// animation into the long look held back by a drag.

#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "notifications/mail/tmbc_notification_content_view.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/connection.h"
#include "platform/ui/screen_sizes.h"
#include "tests/support/test_support.h"
#include "platform/ui/input.h"
#include "platform/ui/inspection.h"
#include "platform/ui/tests/ui_fixture.h"

namespace notifications {
namespace {

namespace ui = platform::ui;
using namespace platform::runtime::literals;

// Keeps a running list of the calls it logs, so a test can compare the whole list and prove order
// and absence at once. Scrolling, quick look and begin-of-drag calls have empty bodies, because
// otherwise every drag would add entries that the exact comparisons don't expect.
struct RecordingDelegate : TMBCNotificationContentViewDelegate {
    std::vector<std::string> heard;
    void notificationContentViewDidTapIconInHeaderView(TMBCNotificationContentView *) override { heard.push_back("icon"); }
    void notificationContentViewDidTapQuickLookInHeaderView(TMBCNotificationContentView *) override {}
    void notificationContentViewDidTapLongLookContent(TMBCNotificationContentView *) override { heard.push_back("content"); }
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
        // The header asks the app registry for the mail app's icon.
        corvel::testing::processTempRoot();
        view_ = ui::make<TMBCNotificationContentView>(TMBCNotificationContentView::runtimeClass(), "initWithFrame:"_sel,
                                                      ui::UIScreen::mainScreen()->bounds());
        // The fixture keeps its own reference, so what was heard can still be read after a test
        // has reset or replaced the view. A view built later inside a test starts without this
        // delegate unless the test sets it.
        delegate_ = std::make_shared<RecordingDelegate>();
        view_->setDelegate(delegate_);
    }
    // The view goes before the base fixture is torn down, so it is not left to the member's
    // destructor, which runs after that.
    void TearDown() override {
        view_.reset();
        UITestCase::TearDown();
    }
    // Builds a new list from the current action items on each call, in menu order. The result is a
    // snapshot and has to be fetched again after each change to the view.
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
    // Index 2 is the slot that Trash and Archive share. Its type is 2 while it holds Trash and
    // becomes 0 once archiving is switched on below, so the type changes along with the title.
    EXPECT_EQ(view_->actionItems()[2]->itemType(), 2);
    view_->setUpWithMessageRealIconResolveNames({"ann@example.com", "Hi", 3, 1}, true, false);
    EXPECT_EQ(titles()[0], "Reply");  // an existing reply item keeps its title

    // Not displayed content takes reply away; displayed brings it back, by the recipients now.
    view_->setContentBeingDisplayed(false);
    // Reply is removed from the front, so the other items each move up by one. When it returns it
    // is a new item, which is why its title is worked out again and becomes Reply All.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Flag", "Trash", "Mark as Unread"}));
    view_->setContentBeingDisplayed(true);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Reply All", "Flag", "Trash", "Mark as Unread"}));

    // Flagging replaces the item in place: same count, no new layout of the menu.
    const int layouts = view_->actionMenuLayouts();
    // The status is a set of bits. The flagged bit turns Flag into Unflag at the same index, and
    // the neighbouring titles stay as they were.
    view_->setCurrentMessageStatus(kTMBCMessageStatusUnread | kTMBCMessageStatusFlagged);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Reply All", "Unflag", "Trash", "Mark as Unread"}));
    // Compared with a count taken just before the change, so the check doesn't depend on how many
    // layouts the earlier steps caused.
    EXPECT_EQ(view_->actionMenuLayouts(), layouts);
    // The menu's rows show the new item all the same.
    EXPECT_EQ(view_->actionMenu()->rowTitles(),
              (std::vector<std::string>{"Reply All", "Unflag", "Trash", "Mark as Unread", "Dismiss"}));
    // Archive takes over Trash's place and leaves the length and order of the list alone, so index
    // 2 below is the archive item.
    view_->setShouldArchive(true);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Reply All", "Unflag", "Archive", "Mark as Unread"}));
    EXPECT_EQ(view_->actionItems()[2]->itemType(), 0);

    // Calls the menu's two callbacks directly, in the order of a real choice: select, then
    // dismiss. The delegate hears the action first and the closing of the menu second.
    view_->bulletinActionMenuDidSelectItem(view_->actionItems()[2]);
    view_->didDismissBulletinActionMenu();
    EXPECT_EQ(delegate_->heard, (std::vector<std::string>{"archive", "menu"}));
}

TEST_F(MailContentViewTest, WithoutTheRealIconNoActionsAreOfferedAndTheIconVariantSaysSo) {
    // The real icon starts at 43 and the other at 51, and device variant 1 adds one to either: 43
    // and 44, 51 and 52.
    const struct {
        bool real;
        int64_t variant, expected;
    } cases[] = {{true, 0, 43}, {true, 1, 44}, {false, 0, 51}, {false, 1, 52}};
    // One view serves all rows. Row three therefore also shows that a later set-up without the
    // real icon takes away actions that row two had left in place.
    for (const auto &c : cases) {
        // The device variant is global, not a property of the view, so it is set before the set-up
        // and is in force for both the set-up and the check.
        ui::setDeviceVariant(c.variant);
        view_->setUpWithMessageRealIconResolveNames({"ann@example.com", "Hi", 1, 1}, c.real, false);
        EXPECT_EQ(view_->headerIconVariant(), c.expected);
        EXPECT_EQ(view_->actionItems().empty(), !c.real);
    }
}

TEST_F(MailContentViewTest, PullingPastTheThresholdDismissesAndDropsAHeldBackAnimation) {
    EXPECT_EQ(view_->topChevronView()->accessibilityLabel(), "Dismiss");
    auto scroll = view_->backgroundScrollView();
    int completed = 0;
    // The drag runs from y 50 to y 150, a pull of 100 points, which is past the dismissal
    // threshold. The next test pulls 10 points and stays below it.
    scroll->_beginDrag({50, 50});
    // Asked for in the middle of a drag, so the animation is stored as pending instead of started.
    // The block ignores its argument and counts calls, so even a call with false would show up in
    // the count.
    view_->animateToLongLookWithCompletion([&](bool) { ++completed; });
    EXPECT_TRUE(view_->animateToLongLookAnimationPending());
    scroll->_dragTo({50, 150});
    EXPECT_TRUE(view_->topChevronView()->isPointed());
    scroll->_endDrag({0, 0});
    // The offset is minus one full height, which puts the content entirely below the visible area.
    // It is set as soon as the drag ends, before any time has been advanced.
    EXPECT_EQ(scroll->contentOffset().y, -scroll->frame().size.height);
    EXPECT_EQ(delegate_->heard, std::vector<std::string>{"dragged"});
    advance(0.3);
    EXPECT_EQ(view_->topChevronView()->alpha(), 0);
    // Dismissal discards the pending animation together with its completion, so the caller isn't
    // told that it was cancelled.
    EXPECT_EQ(completed, 0);
    EXPECT_FALSE(view_->animateToLongLookAnimationPending());
}

TEST_F(MailContentViewTest, AnAnimationAskedForDuringADragRunsWhenTheDragEnds) {
    auto scroll = view_->backgroundScrollView();
    int completed = 0;
    scroll->_beginDrag({50, 50});
    view_->animateToLongLookWithCompletion([&](bool) { ++completed; });
    // A pull of 10 points, from 50 to 60, leaves the chevron unpointed. Ending the drag here
    // releases the pending animation instead of dismissing.
    scroll->_dragTo({50, 60});
    EXPECT_FALSE(view_->topChevronView()->isPointed());
    EXPECT_EQ(completed, 0);
    scroll->_endDrag({0, 0});
    // The header's turn into the long look takes its time.
    EXPECT_EQ(completed, 0);
    advance(0.5);
    EXPECT_EQ(completed, 1);
    // An empty list shows that the short pull was not reported as a dismissal.
    EXPECT_TRUE(delegate_->heard.empty());
    EXPECT_EQ(view_->messageContentView()->alpha(), 1);
    // When the animation ends the header has become a subview of the message content, so from then
    // on it scrolls with the text.
    EXPECT_EQ(view_->headerView()->superview(), view_->messageContentView());
}

TEST_F(MailContentViewTest, TheLongLookEntryTakesTheAskedTimeWithinBoundsAndTheQuickLookFadesIn) {
    const struct {
        // Durations are held between 0 and 10 seconds: -3 and not-a-number both count as 0, and
        // 1e300 counts as 10.
        double asked, waits;
    } cases[] = {{0.4, 0.4}, {0, 0}, {-3, 0}, {std::nan(""), 0}, {1e300, 10}};
    for (const auto &c : cases) {
        // Each row needs a new view. A finished entry leaves the header inside the message
        // content, and the check that it still sits in the outer view would then fail on the next
        // row.
        view_ = ui::make<TMBCNotificationContentView>(TMBCNotificationContentView::runtimeClass(), "initWithFrame:"_sel,
                                                      ui::UIScreen::mainScreen()->bounds());
        // The optional separates "not called yet" from "called with false", which a plain bool
        // could not do.
        std::optional<bool> finished;
        view_->animateInLongLookWithDurationCompletion(c.asked, [&](bool f) { finished = f; });
        // The text is on its way in; the header still rides above it, and nothing takes touches.
        EXPECT_EQ(view_->messageContentView()->alpha(), 1) << c.asked;
        EXPECT_EQ(view_->headerView()->superview().get(), view_.get()) << c.asked;
        EXPECT_FALSE(view_->isUserInteractionEnabled()) << c.asked;
        // Brackets the end of the animation. For 0.4 it checks at 0.35 that nothing has finished
        // and at 0.45 that it has. For a wait of 0 the first step would be a negative advance, so
        // it is left out.
        if (c.waits > 0) {
            advance(c.waits - 0.05);
            EXPECT_FALSE(finished) << c.asked;
        }
        advance(0.1);
        EXPECT_EQ(finished, std::optional<bool>(true)) << c.asked;
        EXPECT_EQ(view_->headerView()->superview(), view_->messageContentView()) << c.asked;
        EXPECT_TRUE(view_->isUserInteractionEnabled()) << c.asked;
    }

    bool shown = false;
    // Runs on the view left over from the last row, which is already in the long look, so the
    // header has to go back to layout style 0. It does so at once, before the fade has run.
    view_->animateInQuickLookWithDurationCompletion(0.2, [&](bool) { shown = true; });
    EXPECT_EQ(view_->headerView()->layoutStyle(), 0);
    advance(0.3);
    EXPECT_TRUE(shown);
    EXPECT_EQ(view_->headerView()->alpha(), 1);
}

TEST_F(MailContentViewTest, DismissalsStartOnTheNextTurnAndEndWithTheViewGoneAndUntouchable) {
    view_->setPresentationMode(1);
    auto text = view_->messageContentView();
    text->setContentSize({text->frame().size.width, 600});
    // Scrolling by 40 makes a point's position in the text differ from its position in the view.
    // At offset 0 the menu could change superview without any conversion and the check below would
    // still pass.
    text->setContentOffset({0, 40});
    auto menu = view_->actionMenuView();
    // Taken while the menu is still inside the text, so it is in the text's scrolled coordinates.
    const ui::CGPoint before = menu->center();
    int done = 0;
    view_->animateDismissLongLookWithCompletion([&](bool) { ++done; });
    EXPECT_TRUE(view_->isUserInteractionEnabled());  // not yet: on the next turn
    // Runs the queued turn. The dismissal starts and touches are switched off, but the animation
    // doesn't finish here, as done is still 0 below.
    platform::ui::input::settle();
    EXPECT_FALSE(view_->isUserInteractionEnabled());
    // The menu leaves the scrolling text where it was seen.
    EXPECT_EQ(menu->superview().get(), view_.get());
    // The same place on screen in the view's own coordinates: a centre at 300 in text scrolled by
    // 40 is seen at 260.
    EXPECT_EQ(menu->center().y, before.y - 40);
    EXPECT_EQ(done, 0);
    advance(0.3);
    EXPECT_EQ(done, 1);
    for (const auto &v : std::vector<std::shared_ptr<ui::UIView>>{menu, view_->headerView(), text, view_->backgroundScrollView()})
        EXPECT_EQ(v->alpha(), 0);

    // Pulled down: the text slides out of sight and the view fades.
    view_ = ui::make<TMBCNotificationContentView>(TMBCNotificationContentView::runtimeClass(), "initWithFrame:"_sel,
                                                  ui::UIScreen::mainScreen()->bounds());
    view_->setPresentationMode(1);
    bool slid = false;
    // Differs from the plain dismissal in what fades. Here the whole view goes to alpha 0 while
    // the text moves down by its full height; above, the menu, header, text and background scroll
    // view were checked one by one.
    view_->animateSlideDownDismissLongLookWithCompletion([&](bool) { slid = true; });
    platform::ui::input::settle();
    EXPECT_FALSE(view_->isUserInteractionEnabled());
    advance(0.4);
    EXPECT_TRUE(slid);
    EXPECT_EQ(view_->messageContentView()->contentOffset().y, -view_->messageContentView()->frame().size.height);
    EXPECT_EQ(view_->alpha(), 0);

    // A view released before its turn comes never calls back.
    view_->animateDismissLongLookWithCompletion([&](bool) { ++done; });
    // Released while the dismissal is still waiting for its turn. done stays at the 1 from the
    // first dismissal, so the queued work neither completes nor calls back for a view that is
    // gone.
    view_.reset();
    platform::ui::input::settle();
    advance(0.5);
    EXPECT_EQ(done, 1);
}

// A PNG of a side's pixels.
std::vector<uint8_t> pngOfSide(int side) {
    // A new image surface is fully transparent. The tests that use it look at the size and at
    // whether the bytes decode, so nothing is drawn.
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    std::vector<uint8_t> out;
    cairo_surface_write_to_png_stream(
        s,
        [](void *closure, const unsigned char *data, unsigned int length) {
            // Cairo takes a plain function pointer, so the lambda can't capture and the vector
            // comes in through the closure pointer.
            auto *o = static_cast<std::vector<uint8_t> *>(closure);
            // Cairo may hand over the file in several pieces, so each is appended to what is
            // already there.
            o->insert(o->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

TEST_F(MailContentViewTest, TheHeaderIconIsTheRegistrysMailIconOfItsVariantMadeOnce) {
    namespace reg = platform::appregistry;
    auto &root = corvel::testing::processTempRoot();
    // Grants the install entitlement to the running test binary, found through its real path. It
    // has to be in place before the install below, which depends on it.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                platform::Value::Dictionary{{reg::kInstallEntitlement, platform::Value(true)}}}}));
    auto listener = platform::ipc::Listener::create(reg::kServiceName,
                                                    platform::dispatch::Queue::createSerial("test.mail.appregistry"));
    ASSERT_TRUE(listener);
    // The registry is served from inside this process. It must be up before the install and the
    // icon lookups, and stays up until the uninstall at the end.
    auto server = reg::AppRegistryServer::createWithListener(listener);
    // The files are written to the folder as resolved under the temporary root, while the
    // application record further down names the same folder by its unresolved path.
    const std::string folder = root.resolve("/Applications/TikoMail.app");
    std::filesystem::create_directories(folder);
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the bytes are on hand for a lookup right after it.
    auto write = [&](const std::string &name, const std::vector<uint8_t> &bytes) {
        std::ofstream(folder + "/" + name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                                    static_cast<std::streamsize>(bytes.size()));
    };
    // The number in a file name is the header's icon variant. The three files cover a valid image,
    // bytes that don't decode and a link to the valid image, so a missing icon for 43 can only
    // come from its being a link.
    write("Icon-44.png", pngOfSide(40));
    write("Icon-52.png", {'n', 'o', 't', ' ', 'p', 'n', 'g'});
    std::filesystem::create_symlink(folder + "/Icon-44.png", folder + "/Icon-43.png");
    reg::ApplicationRecord mail{kTMBCMailBundleIdentifier, "Mail", {}, {}};
    mail.bundleFolder = "/Applications/TikoMail.app";
    ASSERT_TRUE(reg::installApplication(mail));

    // The real icon on the larger device: decoded at the screen's scale, made once.
    view_->setUpWithMessageRealIconResolveNames({"ann@example.com", "Hi", 1, 1}, true, false);
    auto icon = platform::runtime::cast<ui::UIImage>(view_->iconForHeaderView(view_->headerView()));
    ASSERT_TRUE(icon);
    // The size comes from the 40 pixels in the file and not from the 44 in its name: at a screen
    // scale of 2 it is 20 points.
    EXPECT_EQ(icon->size().width, 40 / ui::mainScreenScale());
    EXPECT_EQ(view_->headerView()->iconView()->image(), icon);
    // The same object is returned on a second request, so the image is kept and not decoded again.
    EXPECT_EQ(view_->iconForHeaderView(view_->headerView()), icon);

    // Not the real icon: bytes that are no PNG give none, asked again once they are one.
    auto other = ui::make<TMBCNotificationContentView>(TMBCNotificationContentView::runtimeClass(), "initWithFrame:"_sel,
                                                       ui::UIScreen::mainScreen()->bounds());
    other->setUpWithMessageRealIconResolveNames({"ann@example.com", "Hi", 1, 1}, false, false);
    // A failed decode is not remembered. Once the file is replaced with a real PNG, the same view
    // finds its icon without another set-up.
    EXPECT_FALSE(other->iconForHeaderView(other->headerView()));
    write("Icon-52.png", pngOfSide(20));
    EXPECT_TRUE(other->iconForHeaderView(other->headerView()));

    // On the smaller device the real icon is a link: not followed.
    ui::setDeviceVariant(0);
    // A new view is needed, because the first one already holds the icon it made for variant 44.
    auto small = ui::make<TMBCNotificationContentView>(TMBCNotificationContentView::runtimeClass(), "initWithFrame:"_sel,
                                                       ui::UIScreen::mainScreen()->bounds());
    small->setUpWithMessageRealIconResolveNames({"ann@example.com", "Hi", 1, 1}, true, false);
    EXPECT_EQ(small->headerIconVariant(), 43);
    EXPECT_FALSE(small->iconForHeaderView(small->headerView()));

    // The uninstall needs the registry to answer, so the server is cancelled last.
    EXPECT_TRUE(reg::uninstallApplication(kTMBCMailBundleIdentifier));
    std::filesystem::remove_all(folder);
    server->cancel();
}

TEST_F(MailContentViewTest, TheSpinnerSitsAboveThePlattersBottomButNeverUnderTheHeader) {
    const ui::CGFloat header = platform::shell::WUISBulletinLongLookLayoutAttributes::sharedInstance()
                                   ->idealLongLookHeaderHeight();
    auto container = view_->backgroundPlatterContainer();
    const struct {
        // Text made of spaces, tabs and newlines counts as empty and gets the gap of 20, while
        // visible text gets 10.
        const char *text;
        ui::CGFloat platterHeight, gap;  // gap: above the platter's bottom; < 0: pinned under the header
    } cases[] = {{"", 150, 20}, {" \n\t ", 150, 20}, {"Hello", 150, 10}, {"", 10, -1}, {"Hello", 0, -1}};
    for (const auto &c : cases) {
        view_->setMessageContentText("m", c.text);
        ui::CGRect f = container->frame();
        // The height is forced after the text is set, because setting the text can size the
        // platter itself and would overwrite this value.
        f.size.height = c.platterHeight;
        container->setFrame(f);
        view_->showLoadingSpinner();
        platform::ui::input::settle();
        view_->layoutSubviews();
        auto spinner = view_->loadingSpinner();
        ASSERT_TRUE(spinner);
        EXPECT_TRUE(spinner->isAnimating());
        EXPECT_EQ(spinner->superview(), view_->messageContentView());
        EXPECT_TRUE(spinner->autoresizingMask() & ui::UIViewAutoresizingFlexibleTopMargin);
        const ui::CGFloat half = spinner->frame().size.height / 2;
        // With the header and the platter's top both at 40 and a spinner 20 high, a platter of 150
        // without text gives 40 + 150 - 10 - 20 = 160. A platter of 10 would give 20, which is
        // under the header, so the centre is pinned at 40 + 10 + 10 = 60.
        const ui::CGFloat expected = c.gap < 0 ? header + half + 10 : f.origin.y + f.size.height - half - c.gap;
        EXPECT_NEAR(spinner->center().y, expected, 0.01) << '"' << c.text << "\" " << c.platterHeight;
        EXPECT_NEAR(spinner->center().x, view_->messageContentView()->frame().size.width / 2, 0.01);
    }
    view_->hideLoadingSpinner();
    EXPECT_FALSE(view_->loadingSpinner());
}

TEST_F(MailContentViewTest, ATapOnTheTextTellsTheDelegateButOneOnTheActionMenuDoesNot) {
    auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel,
                                         ui::UIScreen::mainScreen()->bounds());
    // Taps are sent to points on the screen, so the view has to be in a visible window to receive
    // them.
    window->addSubview(view_);
    window->makeKeyAndVisible();
    view_->setPresentationMode(1);
    view_->setMessageContentText("m", "See you at noon");
    platform::ui::input::settle();
    delegate_->heard.clear();
    auto menu = view_->actionMenuView();
    ASSERT_TRUE(menu && menu->superview());
    // Measured at scroll offset 0. It serves the first tap and later the check that the text ends
    // above the menu.
    const ui::CGRect onScreen = menu->convertRectToView(menu->bounds(), nullptr);
    // Rows: reply, flag, trash, mark as unread, dismiss; each a tap of the menu's own.
    ASSERT_TRUE(platform::ui::input::tap({onScreen.origin.x + 20, onScreen.origin.y + 44 + 10}));
    // Scrolled up, the dismiss row comes into sight.
    auto content = view_->messageContentView();
    content->setContentOffset({0, menu->frame().origin.y});
    // Scrolling has moved the menu on screen, so its place is measured again.
    const ui::CGRect scrolled = menu->convertRectToView(menu->bounds(), nullptr);
    // Rows are 44 points high. 4 * 44 + 10 = 186 lands 10 points into the fifth row, Dismiss, just
    // as 54 in the first tap lands in the second row, Flag.
    ASSERT_TRUE(platform::ui::input::tap({scrolled.origin.x + 20, scrolled.origin.y + 4 * 44 + 10}));
    // The exact list also proves that neither tap was reported as a tap on the content.
    EXPECT_EQ(delegate_->heard, (std::vector<std::string>{"flag", "menu"}));
    delegate_->heard.clear();
    content->setContentOffset({0, 0});
    // The text sits above the menu, which is its footer.
    auto text = view_->messageContentView()->textView();
    const ui::CGRect textOnScreen = text->convertRectToView(text->bounds(), nullptr);
    // Makes sure the point tapped next belongs to the text alone. If the two overlapped, the tap
    // could reach a menu row.
    ASSERT_LE(textOnScreen.origin.y + textOnScreen.size.height, onScreen.origin.y);
    ASSERT_TRUE(platform::ui::input::tap({20, textOnScreen.origin.y + textOnScreen.size.height / 2}));
    EXPECT_EQ(delegate_->heard, std::vector<std::string>{"content"});
    window->setHidden(true);
}

}  // namespace
}  // namespace notifications

namespace notifications {
namespace {

// With the environment variable set to exactly 1 it writes the golden and returns without
// comparing, so such a run passes whatever the output is. In a normal run a missing golden reads
// as empty text and fails against any non-empty dump.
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
    // Two pixels per point, matching the scale passed to the renderer. A fractional size is cut
    // down to whole pixels.
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(b.size.width * 2),
                                                    static_cast<int>(b.size.height * 2));
    cairo_t *cr = cairo_create(s);
    ui::renderLayerTree(cr, view->layer(), 2);
    cairo_destroy(cr);
    // Cairo requires a flush before the pixel memory is read directly.
    cairo_surface_flush(s);
    size_t painted = 0;
    // Rows may be padded, so the loop steps by the stride and not by width times 4. The byte at
    // offset 3 of a pixel is its alpha on a little-endian machine.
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
    // The body mixes a plain line with quoted ones, so both goldens cover the quote styling too.
    view_->setMessageContentText("m", "Noon works.\n\n> Lunch tomorrow?\n> Ann\n");
    view_->setPresentationMode(0);
    // Lets the queued work run first, so the dump shows the settled tree and not a state in
    // between.
    platform::ui::input::settle();
    expectGolden("quick_look.txt", ui::dumpView(view_));
    view_->setPresentationMode(1);
    platform::ui::input::settle();
    expectGolden("long_look.txt", ui::dumpView(view_));
    // The goldens compare a text dump of the tree, which would also match if nothing were drawn.
    // This makes sure that at least one pixel is painted.
    EXPECT_GT(paintedPixels(view_), 0u);
}

}  // namespace
}  // namespace notifications

namespace notifications {
namespace {

namespace mk = platform::mailkit;

TEST(MailMessageText, EachLineTakesTheQuoteLevelOfItsMarkers) {
    // Markers and the space after them are dropped, and their number is the level: both ">>" and
    // "> >" give 2. A ">" inside a line, as in "a > b", stays as text at level 0, and a lone ">"
    // leaves an empty line at level 1.
    const struct {
        const char *body;
        std::vector<std::pair<std::string, int64_t>> paragraphs;  // text, quote level
    } cases[] = {
        {"", {}},
        {"Hi\nthere", {{"Hi\nthere", 0}}},
        {"Hi\n> Was it?\n>> No.\n> Yes", {{"Hi\n", 0}, {"Was it?\n", 1}, {"No.\n", 2}, {"Yes", 1}}},
        {">tight\n> > spaced\n", {{"tight\n", 1}, {"spaced\n", 2}}},
        {"a > b\n>\n", {{"a > b\n", 0}, {"\n", 1}}},
    };
    for (const auto &c : cases) {
        auto text = mk::renderMessageText(c.body);
        std::vector<std::pair<std::string, int64_t>> got;
        for (const auto &run : text->runs()) {
            auto style = run.attributes.at(ui::QFParagraphStyleAttributeName);
            const std::string part = text->string().substr(run.start, run.length);
            const int64_t level = mk::quoteLevelOfParagraphStyle(style);
            // Neighbouring runs of the same level are joined, so the comparison is by quote block
            // and doesn't depend on how other attributes split the text.
            if (!got.empty() && got.back().second == level) got.back().first += part;
            else got.emplace_back(part, level);
        }
        EXPECT_EQ(got, c.paragraphs) << c.body;
    }
    // One style object per level, so the adjustment sees one run per quote block.
    auto text = mk::renderMessageText("> a\n> b\nc\n");
    ASSERT_GE(text->runs().size(), 2u);
    // The rendered text is "a\nb\nc\n", so index 2 is the "b" of the second quoted line. It must
    // carry the same style as the first run.
    EXPECT_EQ(text->runs()[0].attributes.at(ui::QFParagraphStyleAttributeName),
              text->attributesAtIndex(2).at(ui::QFParagraphStyleAttributeName));
}

TEST_F(MailContentViewTest, TheTextIsAdjustedAndTheMenuIsItsFooterFollowingItsHeight) {
    view_->setUpWithMessageRealIconResolveNames({"ann@example.com", "Lunch", 1, 1}, true, false);
    view_->setPresentationMode(1);
    auto content = view_->messageContentView();
    auto text = content->textView();
    auto menu = view_->actionMenuView();
    const ui::CGFloat header = platform::shell::WUISBulletinLongLookLayoutAttributes::sharedInstance()
                                   ->idealLongLookHeaderHeight();
    // The spacer is 4 points shorter than the header, so the text below starts slightly under the
    // header's lower edge.
    EXPECT_EQ(content->headerSpacerView()->frame().size.height, header - 4);
    EXPECT_EQ(content->footerView(), menu);

    ui::CGFloat lastHeight = 0;
    // The order matters: each body must come out taller than the one before it, which is what the
    // comparison with lastHeight relies on.
    for (const std::string body : {"Short.", "A much longer answer.\nWith a second line.\nAnd a third.\nAnd more."}) {
        view_->setMessageContentText("m", body);
        // Sender and subject come first, each on its own line, so a change of body also lays them
        // out again.
        EXPECT_EQ(content->text(), "ann@example.com\nLunch\n" + body);
        const ui::CGRect t = text->frame();
        EXPECT_EQ(t.origin.y, header - 4);
        EXPECT_GT(t.size.height, lastHeight) << body;
        lastHeight = t.size.height;
        // Below the text, never over it; the content ends with it.
        EXPECT_EQ(menu->frame().origin.y, t.origin.y + t.size.height) << body;
        EXPECT_EQ(content->contentSize().height, menu->frame().origin.y + menu->frame().size.height) << body;
        // The platter ends under the text, following the size it grew to.
        const ui::CGRect p = view_->backgroundPlatterContainer()->frame();
        EXPECT_EQ(p.origin.y, header);
        // With the text ending at 200 and a bottom inset of 20, the platter ends at 200 - 20 +
        // 10.5 = 190.5.
        EXPECT_NEAR(p.origin.y + p.size.height,
                    t.origin.y + t.size.height - content->extraTextContainerInsets().bottom + 10.5, 0.01)
            << body;
        // The dark platter behind it grows with its container.
        const auto &platter = view_->backgroundPlatterContainer()->subviewList().front();
        EXPECT_EQ(platter->frame().size.height,
                  p.size.height + platform::shell::WUISBulletinLongLookLayoutAttributes::sharedInstance()
                                      ->headerPlatterHeight())
            << body;
        // The background scroll view has the same content height as the text, so it can follow the
        // text's offset over the whole range.
        EXPECT_EQ(view_->backgroundScrollView()->contentSize().height, content->contentSize().height);
    }

    // The failure text replaces the body; reply stays as the content said.
    view_->showContentDownloadFailure();
    EXPECT_TRUE(content->showsContentDownloadFailure());
    // The failure message is the entire text now; the sender and subject lines are gone as well.
    EXPECT_EQ(content->text(), mk::localizedString("CONTENT_DOWNLOAD_FAILED"));
}

// Adds counters for the loading and rendering calls, which the recording delegate leaves to the
// interface's defaults.
struct RenderCounter : RecordingDelegate {
    int rendered = 0, started = 0, stopped = 0;
    void notificationContentViewDidRenderMessageContent(TMBCNotificationContentView *) override { ++rendered; }
    void notificationContentViewWillStartLoading(TMBCNotificationContentView *) override { ++started; }
    void notificationContentViewDidStopLoading(TMBCNotificationContentView *) override { ++stopped; }
};

TEST_F(MailContentViewTest, OnlyTheViewsOwnRenderingIsReportedOnTheNextTurn) {
    auto mine = std::make_shared<RenderCounter>();
    auto theirs = std::make_shared<RenderCounter>();
    view_->setDelegate(mine);
    auto other = ui::make<TMBCNotificationContentView>(TMBCNotificationContentView::runtimeClass(), "initWithFrame:"_sel,
                                                       ui::UIScreen::mainScreen()->bounds());
    other->setDelegate(theirs);
    view_->setMessageContentText("m", "Hello");
    EXPECT_EQ(mine->rendered, 0);  // not yet: on the next turn
    // Start and stop of loading are reported while the text is being set. The rendering report
    // alone waits for the next turn, so code that relies on it has to let that turn run.
    EXPECT_EQ(mine->started, 1);
    EXPECT_EQ(mine->stopped, 1);
    platform::ui::input::settle();
    EXPECT_EQ(mine->rendered, 1);
    // Two views exist at once, each with its own delegate, so a report meant for one view but
    // heard by both would be caught here.
    EXPECT_EQ(theirs->rendered, 0);
    // A view gone before its turn reports nothing and leaves no observer behind.
    other->setMessageContentText("m", "Bye");
    // The view goes away between queuing its report and the turn that would deliver it. Both
    // counts must stay as they were.
    other.reset();
    platform::ui::input::settle();
    EXPECT_EQ(theirs->rendered, 0);
    EXPECT_EQ(mine->rendered, 1);
}

TEST_F(MailContentViewTest, TheCrownScrollsTheTextWithinItsContentAndTheBackgroundFollows) {
    auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel,
                                         ui::UIScreen::mainScreen()->bounds());
    window->addSubview(view_);
    window->makeKeyAndVisible();
    view_->setPresentationMode(1);
    std::string body;
    // Thirty lines make the text much taller than the screen, so there is room to scroll.
    for (int i = 0; i < 30; ++i) body += "Line " + std::to_string(i) + "\n";
    view_->setMessageContentText("m", body);
    auto content = view_->messageContentView();
    EXPECT_EQ(view_->crownInputSequencer(), content->crownInputSequencer());
    ASSERT_TRUE(content->becomeFirstResponder());
    const ui::CGFloat bottom = content->maximumContentOffset().y;
    // Guards the steps below: offsets of 60 and 30 show exact movement only if the bottom limit is
    // well beyond them.
    ASSERT_GT(bottom, 100);

    EXPECT_TRUE(platform::ui::input::rotateCrown(-30));
    EXPECT_EQ(content->contentOffset().y, 0) << "held at the top";
    // Turning back by 30 at the top left nothing to make up for: the next 60 moves the text to 60,
    // not to 30.
    EXPECT_TRUE(platform::ui::input::rotateCrown(60));
    EXPECT_EQ(content->contentOffset().y, 60);
    EXPECT_EQ(view_->backgroundScrollView()->contentOffset().y, 60);
    // A drag in between: the crown goes on from where the drag left it.
    content->setContentOffset({0, 20});
    // Goes from 20 to 30. Had the crown kept its own running total, it would have jumped to 70.
    EXPECT_TRUE(platform::ui::input::rotateCrown(10));
    EXPECT_EQ(content->contentOffset().y, 30);
    EXPECT_TRUE(platform::ui::input::rotateCrown(100000));
    EXPECT_EQ(content->contentOffset().y, bottom) << "held at the bottom";
    window->setHidden(true);
}

}  // namespace
}  // namespace notifications
