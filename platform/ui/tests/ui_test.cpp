/*
 * Drives the UI toolkit the way an app does and checks what comes out: view trees as golden text,
 * frames after layout, animation records, callbacks in order and rendered pixels. Most cases build
 * a window or a loose view, change it, then either settle the turn or advance the test clock
 * before they look, since layout waits for the end of a turn and timers and animations wait for
 * the clock. Helper classes register their methods by selector, which is how the toolkit reaches
 * them. Many cases are tables whose rows run through one shared body, with the row's name in the
 * failure message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include "platform/ui/auto_layout.h"
#include "platform/ui/swipe_gesture.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"
#include "tests/ui_sample/sample_app.h"

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::send;

namespace {

// A file that cannot be opened reads as an empty string, so a missing golden file shows up in
// expectGolden as a mismatch with the whole dump rather than as an exception. writePNG reads its
// picture back through here as well, so the content has to come through byte for byte.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The golden file, or, with CORVEL_UPDATE_GOLDEN=1, its new contents.
void expectGolden(const std::string &name, const std::string &actual) {
    std::string path = std::string(CORVEL_UI_GOLDEN_DIR) + "/" + name;
    // Just the value "1" rewrites the golden file; any other value, or none, compares. When
    // rewriting, nothing is compared and the function returns at once, so a run in that mode says
    // nothing about whether the dumps were right.
    if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path) << actual;
        return;
    }
    EXPECT_EQ(actual, readFile(path)) << "golden " << name;
}

std::shared_ptr<sample::SampleAppDelegate> launchSample() {
    // The classes have to be registered before the launch, because launch() is given the delegate
    // class by name. Settling afterwards finishes the first turn, so callers find the list laid
    // out and can dump or tap it straight away.
    sample::registerSampleApp();
    auto app = UIApplication::launch("", "SampleAppDelegate");
    input::settle();
    return platform::runtime::cast<sample::SampleAppDelegate>(app->delegate());
}

class SampleApp : public UITestCase {};

TEST_F(SampleApp, LaunchesNavigatesByTapAndCrownAndDumpsAsTheGoldenFile) {
    auto delegate = launchSample();
    ASSERT_NE(delegate, nullptr);
    expectGolden("sample_list.txt", dumpScreen());

    // The crown goes to the first responder: the list, which scrolls.
    auto list = platform::runtime::cast<sample::SampleListController>(delegate->navigation()->topViewController());
    // The crown turns below name no target, so this has to hold first: without a first responder
    // that takes the crown, rotateCrown() returns false, as the crown case further down shows.
    ASSERT_TRUE(list->tableView()->isFirstResponder());
    EXPECT_TRUE(input::rotateCrown(60));
    EXPECT_EQ(list->tableView()->contentOffset().y, 60);
    // From 60 a turn of -100 would land at -40; the offset stops at 0 instead. The turn still
    // counts as taken, so the call returns true although part of it had no effect.
    EXPECT_TRUE(input::rotateCrown(-100));
    EXPECT_EQ(list->tableView()->contentOffset().y, 0) << "clamped at the top";

    // A tap on a row pushes its detail; the push completes on the clock.
    ASSERT_TRUE(input::tapText("Harbour"));
    auto detail = platform::runtime::cast<sample::SampleDetailController>(delegate->navigation()->topViewController());
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(delegate->navigation()->isTransitioning());
    // The detail controller is on top as soon as the tap returns, while the slide is still
    // running. The dump has to wait until the transition has ended on the clock and the turn has
    // settled, or the golden file would catch the screen halfway.
    advance(kNavigationTransitionDuration);
    EXPECT_FALSE(delegate->navigation()->isTransitioning());
    input::settle();
    expectGolden("sample_detail.txt", dumpScreen());

    // The switch toggles and its action runs.
    ASSERT_TRUE(input::tapView(detail->alertSwitch()));
    EXPECT_TRUE(detail->alertSwitch()->isOn());
    EXPECT_EQ(detail->statusLabel()->text(), "Alerts on");

    std::vector<uint8_t> png = renderScreenPNG();
    ASSERT_GT(png.size(), 8u);
    // A PNG file starts with one non-text byte followed by the letters PNG, hence the range from 1
    // to 4. The size check above keeps that range inside the vector.
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    cairo_surface_t *pixels = renderScreen();
    // The large screen is 156 by 195 points, and at scale 2 that makes 312 by 390 pixels.
    EXPECT_EQ(cairo_image_surface_get_width(pixels), 312);
    EXPECT_EQ(cairo_image_surface_get_height(pixels), 390);
    cairo_surface_destroy(pixels);

    // "Done" pops back to the list.
    ASSERT_TRUE(input::tapText("Done"));
    advance(1);
    // The pop has to bring back the very controller that was there before the push, not a new
    // list, so the pointers are compared.
    EXPECT_EQ(delegate->navigation()->topViewController(), list);
}

TEST_F(SampleApp, FirmPressGoesUpTheChainToTheActionMenu) {
    auto delegate = launchSample();
    // No view is named here: the press starts at the screen and has to find, up the responder
    // chain, someone who provides a menu. The result is the menu itself, which the next lines also
    // look for on the screen by the title of one of its items.
    Id menu = input::firmPress();
    ASSERT_NE(menu, nullptr) << "the list controller provides one";
    EXPECT_NE(dumpScreen().find("\"Add Place\""), std::string::npos);
    ASSERT_TRUE(input::tapText("Add Place"));
    // Choosing an item has two effects that are checked apart: the menu is no longer the current
    // one, and the item's action has run on the list, which now holds seven places.
    EXPECT_EQ(KUICActionController::_currentActionController(), nullptr);
    auto list = platform::runtime::cast<sample::SampleListController>(delegate->navigation()->topViewController());
    EXPECT_EQ(list->places().size(), 7u);
}

TEST_F(SampleApp, CompactScreenLaysOutToItsSize) {
    // The variant is chosen before the launch, so the window and the table are made for the small
    // screen from the start. Nothing is put back here, because the fixture's TearDown sets the
    // large variant again.
    setDeviceVariant(0);
    launchSample();
    std::string dump = dumpScreen();
    // rfind with position 0 can match at the start of the text and nowhere else, so this asks
    // whether the dump begins with that line. The "@2" says that the compact screen has the same
    // scale as the large one.
    EXPECT_EQ(dump.rfind("screen 136x170 @2\n", 0), 0u);
    EXPECT_NE(dump.find("KUICTableView (0, 0, 136, 170)"), std::string::npos) << dump;
}

// ---- bundle-style replacement ----

// A host cell class only this case shows.
class GuestPlaceCell : public sample::SamplePlaceCell {
  public:
    // It adds nothing to its base. It exists to give the replacement methods a class name of their
    // own to be installed on, since the installation is never undone here and the other cases go
    // on showing the ordinary cell.
    PLATFORM_RUNTIME_CLASS(GuestPlaceCell, sample::SamplePlaceCell)
};
PLATFORM_RUNTIME_REGISTER(GuestPlaceCell) {}

// A category's bodies, installed on host classes by name as a bundle does.
class SampleCellAccessibility : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SampleCellAccessibility, platform::runtime::QFObject)
};

void patchedLayoutSubviews(platform::runtime::QFObject *self) {
    // The body that was there before runs first and places the labels; the change is made on top
    // of it. With the order turned round, the test could no longer tell whether the original
    // layout still runs, which it reads from the name label's width.
    platform::runtime::callPrevious<void()>(self, SampleCellAccessibility::runtimeClass(), "layoutSubviews"_sel);
    // The cast is unchecked. It holds because these bodies are installed on GuestPlaceCell, which
    // derives from SamplePlaceCell; installing them on a class outside that line would make it
    // wrong.
    auto cell = static_cast<sample::SamplePlaceCell *>(self);
    cell->detailLabel()->setHidden(true);
}

Id patchedInit(platform::runtime::QFObject *self, const std::string &identifier) {
    // An initialiser may hand back another object than the one it was sent to, so the identifier
    // is set on the result of the previous body and that result is returned, not self.
    Id made = platform::runtime::callPrevious<Id(std::string)>(self, SampleCellAccessibility::runtimeClass(),
                                                               "initWithReuseIdentifier:"_sel, identifier);
    send<void(std::string)>(made, "setAccessibilityIdentifier:"_sel, std::string("patched"));
    return made;
}

// The strings are the selectors whose bodies get replaced, so they have to match the host's
// spelling exactly, the colon for the argument included. The bodies are free functions that take
// the receiver as their first parameter, since they run on objects of another class than this one.
PLATFORM_RUNTIME_REGISTER(SampleCellAccessibility) {
    c.method<&patchedLayoutSubviews>("layoutSubviews");
    c.method<&patchedInit>("initWithReuseIdentifier:");
}

TEST_F(SampleApp, ABundlesLayoutAndInitialiserReplacementsAreReachedByTheToolkit) {
    sample::registerSampleApp();
    // The static makes the installation happen once per process however often the case is run.
    // Installing a second time would put the patched bodies over themselves, and callPrevious
    // would then no longer lead straight to the original.
    static bool installed = [] {
        return platform::runtime::installMethodsOfClass(SampleCellAccessibility::runtimeClass(),
                                                        platform::runtime::classFromString("GuestPlaceCell"));
    }();
    ASSERT_TRUE(installed);
    // The class has to be set before the launch, as the list makes its cells while the app comes
    // up. It is set back to null right after, before anything is checked, so that a failing ASSERT
    // cannot leave it in force for later cases.
    sample::SampleListController::setCellClass(GuestPlaceCell::runtimeClass());
    auto delegate = launchSample();
    sample::SampleListController::setCellClass(nullptr);
    auto list = platform::runtime::cast<sample::SampleListController>(delegate->navigation()->topViewController());
    auto cells = objectsOf(list->tableView()->visibleCells());
    // The loop below would pass without checking anything if the table had no cells, so an empty
    // list has to fail here.
    ASSERT_FALSE(cells.empty());
    for (const Id &c : cells) {
        auto cell = platform::runtime::cast<sample::SamplePlaceCell>(c);
        EXPECT_EQ(cell->accessibilityIdentifier(), "patched") << "the initialiser the app sent";
        EXPECT_TRUE(cell->detailLabel()->isHidden()) << "the layout pass sent layoutSubviews";
        EXPECT_GT(cell->nameLabel()->frame().size.width, 0) << "the original layout ran first";
    }
}

// ---- layout ----

class Layout : public UITestCase {};

TEST_F(Layout, OnePassPerTurnAutoresizingAndCentringConstraints) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto root = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 100));
    auto child = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(10, 10, 80, 20));
    // The parent grows from 100 by 100 to 120 by 140. The flexible width takes the 20 points
    // across, 80 becoming 100, and the flexible top margin takes the 40 points down, y going from
    // 10 to 50. Height and left margin are not flexible and stay 20 and 10. This happens inside
    // setFrame: the check comes before any settle.
    child->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleTopMargin);
    root->addSubview(child);
    window->addSubview(root);
    root->setFrame(CGRectMake(0, 0, 120, 140));
    EXPECT_EQ(child->frame(), CGRectMake(10, 50, 100, 20));

    // A view placed only by constraints, centred in its superview, which is
    // centred in the window.
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setText("Centre");
    // Without this the label's empty frame would itself count as constraints and compete with the
    // ones below. With it off, position comes from the two centre constraints and size from the
    // text.
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(label);
    UILayoutConstraint::activateConstraints(arrayOf({
        UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
            label, UILayoutAttributeCenterX, 0, root, UILayoutAttributeCenterX, 1, 0),
        UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
            label, UILayoutAttributeCenterY, 0, root, UILayoutAttributeCenterY, 1, 0),
        UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
            root, UILayoutAttributeCenterX, 0, window, UILayoutAttributeCenterX, 1, 0),
        UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
            root, UILayoutAttributeCenterY, 0, window, UILayoutAttributeCenterY, 1, 0),
    }));
    // The relation is -1, 0 or 1. A 2 gives no constraint at all, so a caller passing a number
    // from outside gets null back and has to be ready for it.
    EXPECT_EQ(UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
                  label, UILayoutAttributeWidth, 2, nullptr, 0, 1, 10),
              nullptr)
        << "at most, equal or at least";
    input::settle();
    // Centres are in the coordinates of the view's own superview. The window is 156 by 195, so
    // root is centred at 78 and 97.5; root is 120 by 140 after its resize, so the label is centred
    // at 60 and 70 whatever root's place in the window is.
    EXPECT_FLOAT_EQ(CGRectGetMidX(root->frame()), 78);
    EXPECT_FLOAT_EQ(CGRectGetMidY(root->frame()), 97.5f);
    EXPECT_FLOAT_EQ(CGRectGetMidX(label->frame()), 60);
    EXPECT_FLOAT_EQ(CGRectGetMidY(label->frame()), 70);
    EXPECT_GT(label->frame().size.width, 0) << "its natural size";
}

class CountingView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(CountingView, UIView)
    void layoutSubviews() {
        ++passes;
        // The hook is taken out before it is called. A view that asks for layout again from inside
        // its hook therefore gets a second pass without the hook, and not an endless run of
        // passes.
        if (auto then = std::exchange(duringLayout, nullptr)) then();
    }
    int passes = 0;
    std::function<void()> duringLayout;  // runs once, inside the next layoutSubviews
};
// The layout pass sends the selector layoutSubviews, and this line binds it to the counting body.
// The counts in the cases below all depend on it.
PLATFORM_RUNTIME_REGISTER(CountingView) { c.method<&CountingView::layoutSubviews>("layoutSubviews"); }

TEST_F(Layout, ManyChangesInOneTurnLayOutOnce) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto view = make<CountingView>(CountingView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
    window->addSubview(view);
    input::settle();
    // The count is read after the first settle rather than taken as a fixed number, so what the
    // view got on entering the window does not matter to the check.
    int before = view->passes;
    // Each of the five frames differs from the one before, widths 11 to 15, so that no call can be
    // passed over as no change. Together with the plain request after the loop that makes six
    // reasons to lay out, and the turn's end may spend just one pass on them.
    for (int i = 1; i <= 5; ++i) view->setFrame(CGRectMake(0, 0, 10 + i, 10));
    view->setNeedsLayout();
    EXPECT_EQ(view->passes, before) << "nothing until the turn ends";
    input::settle();
    EXPECT_EQ(view->passes, before + 1);
}

// Only subtrees where a view asked are stepped into: wherever the asking
// view sits, and however it came there, the pass still reaches it, and the
// settled views above and beside it are not laid out again.
TEST_F(Layout, APassReachesEveryViewThatAskedAndNoOther) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto view = [] { return make<CountingView>(CountingView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10)); };
    // window > a > b > c, window > d, window > e
    auto a = view(), b = view(), c = view(), d = view(), e = view();
    window->addSubview(a);
    a->addSubview(b);
    b->addSubview(c);
    window->addSubview(d);
    window->addSubview(e);
    input::settle();
    // From here on one pass each is the known start: a view that already had two would make the
    // differences below meaningless.
    for (auto &v : {a, b, c, d, e}) ASSERT_EQ(v->passes, 1);

    struct Case {
        const char *what;
        std::function<std::shared_ptr<CountingView>()> change;  // the view that asked
        int passes;                                              // what it then gets
    };
    // The cases share one tree and run in order, and some leave new views in it, so a later case
    // starts from what the earlier ones built. That is why passes are compared as differences and
    // why a new case should go last or leave the tree as it found it.
    const Case cases[] = {
        {"a deep view asks", [&] { c->setNeedsLayout(); return c; }, 1},
        {"a subtree made away from the window comes in",
         [&] {
             // The pair is laid out while still outside the window, after which inner alone asks.
             // When outer joins b, outer itself has nothing to do, so the pass finds inner only if
             // the request is carried up the new chain of parents as the subtree comes in.
             auto outer = view(), inner = view();
             outer->addSubview(inner);
             outer->layoutIfNeeded();
             inner->setNeedsLayout();
             b->addSubview(outer);
             return inner;
         },
         1},
        {"a view that asked moves to another parent",
         [&] {
             // The view settles under d, asks there, and then changes parent before the turn ends.
             // Its request was noted along the way through d; the pass has to reach it through a,
             // b and c instead.
             auto moving = view();
             d->addSubview(moving);
             input::settle();
             moving->setNeedsLayout();
             c->addSubview(moving);
             return moving;
         },
         1},
        {"a view asks while its parent lays out",
         [&] {
             // Nobody but b has asked when the pass begins, and c asks from inside b's layout.
             // Parents are laid out before their children, so c is still ahead and gets its pass
             // in the same settle, one in all.
             b->setNeedsLayout();
             b->duringLayout = [&] { c->setNeedsLayout(); };
             return c;
         },
         1},
        {"a view asks again while it lays out",
         [&] {
             // The first pass runs the hook, which asks again; that second request is honoured
             // within the same settle, so c ends with two more. The hook is gone by then, which
             // ends the chain.
             c->setNeedsLayout();
             c->duringLayout = [&] { c->setNeedsLayout(); };
             return c;
         },
         2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The change runs before the counts are read, so passes it causes itself, such as the
        // layoutIfNeeded and the settle inside two of the cases, stay out of the difference.
        auto asked = k.change();
        const int askedBefore = asked->passes, aBefore = a->passes, eBefore = e->passes;
        input::settle();
        EXPECT_EQ(asked->passes, askedBefore + k.passes);
        // The views a and e are never the ones asking, so a pass over the whole tree would show up
        // in both. For b nothing is claimed, since one case makes it ask.
        EXPECT_EQ(a->passes, aBefore) << "a settled view above it";
        EXPECT_EQ(e->passes, eBefore) << "a settled view beside it";
    }
}

// One pass takes the children as it comes to them: a child asked for by an
// earlier sibling's layout is laid out in it, one asked for by a later
// sibling's waits for the next, and a child taken out by a sibling's layout
// is still laid out when it had asked.
TEST_F(Layout, APassTakesEachChildAsItComesToIt) {
    auto view = [] { return make<CountingView>(CountingView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10)); };
    // The watched child is handed back as a shared pointer, made from the reference, because one
    // case takes that child out of its parent and the checks still read it afterwards.
    struct Case {
        const char *what;
        // Given the parent's children x, y, z, all settled: what asks, and
        // the child to watch.
        std::function<std::shared_ptr<CountingView>(CountingView &x, CountingView &y, CountingView &z)> change;
        int inThisPass;
    };
    // The children lie in the order x, y, z and the pass goes through them in that order. In the
    // first case x asks for y, which is still ahead: y is laid out now. In the second z asks for
    // x, which is already behind: x waits. In the third y takes z out, but z had asked before the
    // pass began and is laid out all the same.
    const Case cases[] = {
        {"an earlier sibling's layout asks for a later one",
         [](CountingView &x, CountingView &y, CountingView &) {
             x.setNeedsLayout();
             x.duringLayout = [&y] { y.setNeedsLayout(); };
             return std::static_pointer_cast<CountingView>(y.shared_from_this());
         },
         1},
        {"a later sibling's layout asks for an earlier one",
         [](CountingView &x, CountingView &, CountingView &z) {
             z.setNeedsLayout();
             z.duringLayout = [&x] { x.setNeedsLayout(); };
             return std::static_pointer_cast<CountingView>(x.shared_from_this());
         },
         0},
        {"a sibling's layout takes out a later one that asked",
         [](CountingView &, CountingView &y, CountingView &z) {
             y.setNeedsLayout();
             z.setNeedsLayout();
             y.duringLayout = [&z] { z.removeFromSuperview(); };
             return std::static_pointer_cast<CountingView>(z.shared_from_this());
         },
         1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auto parent = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 40, 40));
        auto x = view(), y = view(), z = view();
        for (auto &v : {x, y, z}) parent->addSubview(v);
        parent->layoutIfNeeded();
        for (auto &v : {x, y, z}) ASSERT_EQ(v->passes, 1);
        // Each child stands at one pass here, from the settled start, hence the 1 + inThisPass
        // below. No window is involved: layoutIfNeeded on the parent runs exactly the one pass
        // that is being looked at.
        auto watched = k.change(*x, *y, *z);
        parent->layoutIfNeeded();
        EXPECT_EQ(watched->passes, 1 + k.inThisPass);
        // One asked for late is laid out by the next pass.
        if (watched->superview() == parent) {
            // Both children still in the parent end at two, by different ways: y had 1 + 1 and
            // this pass owes it nothing, x had 1 + 0 and gets its late one now. The child taken
            // out, z, has no superview any more and is left out of this check.
            parent->layoutIfNeeded();
            EXPECT_EQ(watched->passes, 2);
        }
    }
}

// A control told the enabled state it already has keeps its look and asks
// for no layout; a change shows the new state's title and asks.
TEST_F(Layout, AControlToldTheEnabledStateItHasAsksNoLayout) {
    auto button = UIButton::buttonWithType(UIButtonTypeSystem);
    button->setTitleForState("Go", UIControlStateNormal);
    button->setTitleForState("Off", UIControlStateDisabled);
    button->setFrame(CGRectMake(0, 0, 80, 40));
    // Setting titles and frame leaves requests behind. They are worked off here so that
    // needsLayout() in the loop can speak for setEnabled() alone.
    button->layoutIfNeeded();
    struct Case {
        bool enabled, asks;
        const char *title;
    };
    // A fresh button is enabled, so the first case changes nothing. The sequence then goes off,
    // off, on, on, which puts each state once as a change and once as a repeat; the order of the
    // rows is therefore part of the test.
    for (const Case &c : {Case{true, false, "Go"}, Case{false, true, "Off"}, Case{false, false, "Off"},
                          Case{true, true, "Go"}, Case{true, false, "Go"}}) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " asks " << c.asks);
        button->setEnabled(c.enabled);
        EXPECT_EQ(button->isEnabled(), c.enabled);
        EXPECT_EQ(button->needsLayout(), c.asks);
        EXPECT_EQ(button->titleLabel()->text(), c.title);
        // Clears the request this case may have made. Left standing, it would make the next case,
        // a repeat that should ask for nothing, look as if it had asked.
        button->layoutIfNeeded();
    }
}

// A button's image and title stay inside it: a title too long for what
// the image leaves is cut to that width, not drawn past the edges.
TEST_F(Layout, AButtonKeepsItsImageAndTitleInsideItself) {
    auto image = solidImage(32, UIColor::whiteColor());
    struct Case {
        const char *title;
        bool withImage;
        CGFloat width;
    };
    // The image takes 32 points, so the title has at most 78 - 32 = 46 left in the first two cases
    // and 60 - 32 = 28 in the last. A title short enough has to pass by the same checks as one
    // that is cut, and the case without an image has the whole 60 to itself.
    for (const Case &c : {Case{"Weekly Summary", true, 78}, Case{"Go", true, 78}, Case{"Change Move Goal", false, 60},
                          Case{"Hybrid", true, 60}}) {
        SCOPED_TRACE(c.title);
        auto button = UIButton::buttonWithType(UIButtonTypeCustom);
        if (c.withImage) button->setImageForState(image, UIControlStateNormal);
        button->setTitleForState(c.title, UIControlStateNormal);
        button->setFrame(CGRectMake(0, 0, c.width, 30));
        button->layoutIfNeeded();
        CGRect bounds = button->bounds();
        CGRect title = button->titleLabel()->frame();
        EXPECT_GE(title.origin.x, 0);
        EXPECT_LE(CGRectGetMaxX(title), bounds.size.width);
        if (!c.withImage) continue;
        CGRect picture = button->imageView()->frame();
        // The button is 30 high and the image 32, yet the image keeps its size: the title is what
        // gives way, and only in width. Height is not checked against the button.
        EXPECT_EQ(picture.size, CGSizeMake(32, 32));
        EXPECT_GE(picture.origin.x, 0);
        EXPECT_LE(CGRectGetMaxX(picture), title.origin.x) << "the title beside the image, not over it";
    }
}

// A view put above or below a sibling lands right beside it, whether it is
// new, or already a subview before or after it; its layer follows.
TEST_F(Layout, AViewPutBesideASiblingLandsNextToIt) {
    struct Case {
        const char *name;
        bool above;
        char view, sibling;
        std::string expected;
    };
    // The parent starts as "abc", with n made but not added. Moving a above b first takes a out,
    // which leaves "bc" and shifts b from place 1 to place 0; inserting behind b then gives "bac".
    // An index taken before the removal would be one too far. Moving c above a shifts nothing, as
    // a lies before c: "acb". A view put beside itself stays where it is.
    for (const Case &c : {Case{"above a later one", true, 'a', 'b', "bac"}, Case{"above an earlier one", true, 'c', 'a', "acb"},
                          Case{"above the last", true, 'a', 'c', "bca"}, Case{"below a later one", false, 'a', 'c', "bac"},
                          Case{"below an earlier one", false, 'c', 'b', "acb"}, Case{"below the first", false, 'c', 'a', "cab"},
                          Case{"a new one above", true, 'n', 'a', "anbc"}, Case{"a new one below", false, 'n', 'c', "abnc"},
                          Case{"above itself", true, 'b', 'b', "abc"}, Case{"below itself", false, 'b', 'b', "abc"}}) {
        SCOPED_TRACE(c.name);
        auto parent = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
        std::map<char, std::shared_ptr<UIView>> views;
        for (char name : std::string("abcn")) {
            views[name] = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
            // The tag holds the letter, so the order of subviews can be read back as a string and
            // compared with the expected one in a single line.
            views[name]->setTag(name);
            if (name != 'n') parent->addSubview(views[name]);
        }
        if (c.above) parent->insertSubviewAboveSubview(views[c.view], views[c.sibling]);
        else parent->insertSubviewBelowSubview(views[c.view], views[c.sibling]);
        std::string order, layers;
        for (const auto &v : parent->subviewList()) order += static_cast<char>(v->tag());
        // Each sublayer's delegate is the view it belongs to, so the letters can be read from the
        // layers too. Drawing follows the layers while hit testing and layout follow the views, so
        // the two orders must not drift apart.
        for (const auto &l : parent->layer()->sublayerList())
            layers += static_cast<char>(platform::runtime::cast<UIView>(l->delegate())->tag());
        EXPECT_EQ(order, c.expected);
        EXPECT_EQ(layers, c.expected);
    }
}

// Windows come lowest level first, equal levels in the order they were
// made, whatever order their levels were given in; a released window is
// gone from the list.
TEST_F(Layout, WindowsComeByLevelThenByTheOrderTheyWereMade) {
    struct Case {
        const char *name;
        std::vector<CGFloat> levels;   // as made
        std::vector<size_t> expected;  // indices into levels
    };
    const CGFloat normal = UIWindowLevelNormal, high = normal + 1000, low = normal - 1;
    // In the row with a raised window in the middle the levels are normal, high, normal, low:
    // first comes the low one, index 3, then the two normal ones in the order made, 0 and 2, and
    // last the high one, 1. Equal levels show that sorting must keep the order of creation.
    for (const Case &c : {Case{"one", {normal}, {0}}, Case{"in level order", {low, normal, high}, {0, 1, 2}},
                          Case{"raised first", {high, normal, normal}, {1, 2, 0}},
                          Case{"equal levels around a raised one", {normal, high, normal, low}, {3, 0, 2, 1}},
                          Case{"all raised alike", {high, high, high}, {0, 1, 2}}}) {
        SCOPED_TRACE(c.name);
        UIApplication::_reset();
        std::vector<std::shared_ptr<UIWindow>> made;
        for (CGFloat level : c.levels) {
            made.push_back(make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds()));
            // The level is given after the window was made, and by then others may already exist.
            // A window's place can therefore not be settled when it is created.
            made.back()->setWindowLevel(level);
        }
        std::vector<std::shared_ptr<UIWindow>> expected;
        for (size_t i : c.expected) expected.push_back(made[i]);
        EXPECT_EQ(UIWindow::allWindows(), expected);
        // Releasing the first made leaves the others in their order.
        auto first = made.front().get();
        // Taking the window out of both vectors drops the references held here, so the window
        // goes. The raw pointer is kept for comparing and is never followed. With one window the
        // list has to end up empty, which also shows that the list does not own its windows.
        made.erase(made.begin());
        std::erase_if(expected, [first](const auto &w) { return w.get() == first; });
        EXPECT_EQ(UIWindow::allWindows(), expected);
    }
}

// ---- text ----

TEST(Text, MeasuresWithThePinnedFontAndWrapsToTheWidth) {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setFont(UIFont::systemFontOfSize(15));
    label->setText("Harbour lights over the water");
    // A zero size sets no limit, so the text is measured on its one line at natural width. The
    // height bounds are loose on purpose: they hold for a 15-point line without tying the case to
    // exact font metrics.
    CGSize one = label->sizeThatFits(CGSizeZero);
    EXPECT_GT(one.width, 100);
    EXPECT_GT(one.height, 15);
    EXPECT_LT(one.height, 25);
    // Zero lines means as many as are needed. At 80 points the text, more than 100 wide on one
    // line, has to break, and a height above two lines says that it broke at least twice.
    label->setNumberOfLines(0);
    CGSize wrapped = label->sizeThatFits(CGSizeMake(80, 1000));
    EXPECT_LE(wrapped.width, 80);
    EXPECT_GT(wrapped.height, one.height * 2);
    // The same text measures the same every time (golden dumps rely on it).
    EXPECT_EQ(label->sizeThatFits(CGSizeMake(80, 1000)), wrapped);
    EXPECT_EQ(pinnedFontFamily(), "DejaVu Sans");

    auto bold = UIFont::systemFontOfSizeWeight(15, UIFontWeightSemibold);
    EXPECT_EQ(bold->fontName(), "System-Semibold 15");
    // The size 0 leaves the descriptor's own 15 in force, as the name shows. The feature pair
    // becomes part of the name, "+6:0", so two fonts that differ in a feature alone can still be
    // told apart by name.
    auto digits = UIFont::fontWithDescriptorSize(
        bold->fontDescriptor()->fontDescriptorByAddingAttributes(std::make_shared<platform::runtime::QFDictionary>(
            platform::runtime::QFDictionary::Entries{
                {UIFontDescriptorFeatureSettingsAttribute,
                 arrayOf({std::make_shared<platform::runtime::QFDictionary>(platform::runtime::QFDictionary::Entries{
                     {UIFontFeatureTypeIdentifierKey, std::make_shared<platform::runtime::QFNumber>(int64_t{6})},
                     {UIFontFeatureSelectorIdentifierKey, std::make_shared<platform::runtime::QFNumber>(int64_t{0})}})})}})),
        0);
    EXPECT_EQ(digits->fontName(), "System-Semibold 15 +6:0");
}

// Measures are kept for the process: a text that differs in anything that
// shapes or breaks it measures anew, also after a style changed in place.
TEST(Text, KeptMeasuresFollowEveryInputThatShapesTheText) {
    using Attributes = std::map<std::string, Id>;
    // A zero in either field stands for the ordinary spacing, so style(6, 0) and style(0, 2) each
    // change one thing.
    auto style = [](CGFloat lineSpacing, CGFloat lineHeightMultiple) {
        auto p = std::make_shared<QFParagraphStyle>();
        p->lineSpacing = lineSpacing;
        p->lineHeightMultiple = lineHeightMultiple;
        return p;
    };
    // The size 0 passed with the descriptor keeps the 15 set here, so a font made this way differs
    // from the base font in the changed field alone.
    auto described = [](void (*change)(UIFontDescriptor &)) {
        UIFontDescriptor d;
        d.size_ = 15;
        change(d);
        return UIFont::fontWithDescriptorSize(std::make_shared<UIFontDescriptor>(d), 0);
    };
    const std::string words = "Harbour lights over the water";
    const auto font = UIFont::systemFontOfSize(15);
    TextLayoutOptions wrapping;
    wrapping.numberOfLines = 0;
    struct Case {
        const char *what;
        QFAttributedString text;
        TextLayoutOptions options;
        CGFloat width;
    };
    // This is the text the variants are measured against. Each variant differs from it in one
    // input, so a failure names the input that the kept measures overlook.
    const Case base{"base", QFAttributedString(words, Attributes{{QFFontAttributeName, font}}), wrapping, 80};
    auto twoFonts = QFAttributedString(words, Attributes{{QFFontAttributeName, font}});
    // The range covers the first word, "Harbour", seven characters from 0. The rest keeps the base
    // size, so a measure that looked at the first font alone, or at the last, would go wrong.
    twoFonts.addAttributeValueRange(QFFontAttributeName, UIFont::systemFontOfSize(30), 0, 7);
    TextLayoutOptions oneLine = wrapping;
    oneLine.numberOfLines = 1;
    TextLayoutOptions bigBase = wrapping;
    // The variant that uses this has no font attribute in its text, which is what lets the base
    // font from the options decide the size. For a text with its own font over the whole length
    // the base would not show.
    bigBase.font = UIFont::systemFontOfSize(30);
    const Case variants[] = {
        {"text", QFAttributedString(words + " tonight", Attributes{{QFFontAttributeName, font}}), wrapping, 80},
        {"size", QFAttributedString(words, Attributes{{QFFontAttributeName, UIFont::systemFontOfSize(16)}}), wrapping, 80},
        {"weight", QFAttributedString(words, Attributes{{QFFontAttributeName, UIFont::boldSystemFontOfSize(15)}}), wrapping, 80},
        {"monospaced", QFAttributedString(words, Attributes{{QFFontAttributeName, described([](UIFontDescriptor &d) { d.monospaced_ = true; })}}), wrapping, 80},
        {"kern", QFAttributedString(words, Attributes{{QFFontAttributeName, font}, {QFKernAttributeName, std::make_shared<platform::runtime::QFNumber>(2.0)}}), wrapping, 80},
        {"line spacing", QFAttributedString(words, Attributes{{QFFontAttributeName, font}, {QFParagraphStyleAttributeName, style(6, 0)}}), wrapping, 80},
        {"line height", QFAttributedString(words, Attributes{{QFFontAttributeName, font}, {QFParagraphStyleAttributeName, style(0, 2)}}), wrapping, 80},
        {"a run's font", twoFonts, wrapping, 80},
        {"the base font", QFAttributedString(words), bigBase, 80},
        {"width", base.text, wrapping, 120},
        {"lines", base.text, oneLine, 80},
    };
    // Measured first and so kept before any variant is asked for. Each variant after it runs the
    // risk of being answered with this result.
    const CGSize expected = measureText(base.text, base.options, base.width);
    for (const Case &v : variants) {
        EXPECT_NE(measureText(v.text, v.options, v.width), expected) << v.what;
        // The base is measured again after each variant, to catch the other direction: a variant's
        // result stored in the place of the base and given out for it.
        EXPECT_EQ(measureText(base.text, base.options, base.width), expected) << v.what;
    }

    auto changing = style(0, 0);
    const QFAttributedString styled(words, Attributes{{QFFontAttributeName, font}, {QFParagraphStyleAttributeName, changing}});
    const CGSize before = measureText(styled, wrapping, 80);
    // The attributed string still holds the same style object; only a field in it goes from 0 to
    // 6. Kept measures that recognise a style by its address would hand out the old height, so the
    // values inside have to take part.
    changing->lineSpacing = 6;
    EXPECT_GT(measureText(styled, wrapping, 80).height, before.height) << "the style changed in place";

    // Baselines are kept alike.
    TextLayoutOptions small, large;
    small.font = UIFont::systemFontOfSize(12);
    large.font = UIFont::systemFontOfSize(24);
    const CGFloat below = baselineOffsetFromBottom(QFAttributedString("Dusk"), small);
    // The order is small, large, small again. The last call has to give the first value back, not
    // that of the large font measured in between.
    EXPECT_GT(baselineOffsetFromBottom(QFAttributedString("Dusk"), large), below);
    EXPECT_EQ(baselineOffsetFromBottom(QFAttributedString("Dusk"), small), below);
    // A text without characters still has a line of its font's height, so its baseline is where
    // that of any ordinary one-line text would be.
    EXPECT_EQ(baselineOffsetFromBottom(QFAttributedString(""), small), baselineOffsetFromBottom(QFAttributedString("X"), small));
}

// A wrapped label sized to its text has its last baseline where a one-line
// label of the same font has it: the offset is that of the line drawn last.
TEST(Text, AWrappedLabelsBaselineOffsetIsThatOfItsLastLine) {
    auto labelOf = [](const char *text, int64_t lines) {
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        label->setFont(UIFont::systemFontOfSize(16));
        label->setNumberOfLines(lines);
        label->setText(text);
        // The label gets the height it asks for at 138 points of width, so there is no spare room
        // above or below the text that could move the baseline.
        const CGSize fitted = label->sizeThatFits(CGSizeMake(138, 1000));
        label->setFrame(CGRectMake(0, 0, 138, fitted.height));
        return label;
    };
    auto one = labelOf("Room 4", 1);
    auto wrapped = labelOf("A very long location name that goes on and on across several lines of the card", 0);
    ASSERT_GT(wrapped->bounds().size.height, 2 * one->bounds().size.height) << "the text takes three lines or more";
    // Both labels use the same font and end at the bottom of their last line, so the distance from
    // the bottom is the same although one is several lines high. Taking the first line's baseline
    // would be off by the height of the lines below it.
    EXPECT_NEAR(wrapped->_baselineOffsetFromBottom(), one->_baselineOffsetFromBottom(), 0.01);
    // Two lines of a limit of two: the same.
    auto two = labelOf("A very long location name that goes on and on across several lines of the card", 2);
    EXPECT_NEAR(two->_baselineOffsetFromBottom(), one->_baselineOffsetFromBottom(), 0.01);
    // A frame of one line shows the first line alone, whose offset it is.
    wrapped->setFrame(CGRectMake(0, 0, 138, one->bounds().size.height));
    // With room for one line, the line drawn last is the first one. The offset depends on the
    // frame as it now is, not on how many lines the text would fill.
    EXPECT_NEAR(wrapped->_baselineOffsetFromBottom(), one->_baselineOffsetFromBottom(), 0.01);
}

// Lines a wrapped label's text breaks itself end the same way: its last
// baseline is that of the line drawn last, not of the first.
TEST(Text, AWrappedLabelsTextOfSeveralLinesHasTheOffsetOfItsLastLine) {
    auto labelOf = [](const char *text, int64_t lines, CGFloat height) {
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        label->setFont(UIFont::systemFontOfSize(16));
        label->setNumberOfLines(lines);
        label->setText(text);
        const CGSize fitted = label->sizeThatFits(CGSizeMake(138, 1000));
        // A height above zero replaces the fitted one, which lets the last check give a text of
        // two lines a frame of one. The other labels pass 0 and are as high as their text.
        label->setFrame(CGRectMake(0, 0, 138, height > 0 ? height : fitted.height));
        return label;
    };
    auto one = labelOf("Room 4", 1, 0);
    struct Case {
        const char *name, *text;
        int64_t lines;
    };
    const Case cases[] = {
        {"two lines", "Room 4\nBuilding 2", 0},
        {"three lines", "Room 4\nBuilding 2\nNorth wing", 0},
        {"a broken line that also wraps", "Room 4\nA very long location name that goes on across lines", 0},
        {"a limit of two", "Room 4\nBuilding 2\nNorth wing", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto label = labelOf(c.text, c.lines, 0);
        // One and a half lines of height cannot be reached by a single line, so this makes sure
        // the breaks in the text were honoured before the offset is compared. Otherwise a label
        // that ignored them would pass.
        ASSERT_GT(label->bounds().size.height, 1.5 * one->bounds().size.height);
        EXPECT_NEAR(label->_baselineOffsetFromBottom(), one->_baselineOffsetFromBottom(), 0.01);
    }
    // A frame of one line shows the first line alone, whose offset it is.
    auto cut = labelOf("Room 4\nBuilding 2", 0, one->bounds().size.height);
    EXPECT_NEAR(cut->_baselineOffsetFromBottom(), one->_baselineOffsetFromBottom(), 0.01);
}

// A limit of lines past what any text has is none, however large.
TEST(Text, MoreLinesThanAnyTextHasAreNoLimit) {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setFont(UIFont::systemFontOfSize(15));
    label->setText("Harbour lights over the water at the end of the day");
    label->setNumberOfLines(0);
    const CGSize unlimited = label->sizeThatFits(CGSizeMake(80, 1000));
    label->setNumberOfLines(2);
    // The limit has to matter for this text at all: if two lines already held it, the large limits
    // below could be misread as two and nobody would notice.
    ASSERT_LT(label->sizeThatFits(CGSizeMake(80, 1000)).height, unlimited.height) << "the text takes more than two";
    // The values are chosen for what happens when 64 bits are cut to 32: 2^31 would turn negative,
    // 2^32 + 1 would become 1 and show a single line. Held properly, they behave as no limit, like
    // the harmless 50.
    for (int64_t lines : {int64_t{50}, int64_t{1} << 31, (int64_t{1} << 32) + 1, std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(lines);
        label->setNumberOfLines(lines);
        EXPECT_EQ(label->sizeThatFits(CGSizeMake(80, 1000)), unlimited);
    }
}

TEST(Text, DynamicTypeScalesTextStylesAndAnnouncesTheChange) {
    int told = 0;
    auto token = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        UIContentSizeCategoryDidChangeNotification, nullptr, nullptr, [&](const auto &) { ++told; });
    // The size is read before the category is touched, so the case counts on starting at the
    // ordinary one. The category is process-wide and this test has no fixture to reset it, which
    // is why it is set to Large again below.
    CGFloat large = UIFont::preferredFontForTextStyle(UIFontTextStyleBody)->pointSize();
    setContentSizeCategory(UIContentSizeCategoryExtraExtraLarge);
    CGFloat bigger = UIFont::preferredFontForTextStyle(UIFontTextStyleBody)->pointSize();
    setContentSizeCategory(UIContentSizeCategoryLarge);
    // The block refers to a counter on this function's stack, so it has to be removed before the
    // function ends. By now it has heard two changes, one up and one back.
    QFNotificationCenter::defaultCenter()->removeObserver(token);
    EXPECT_GT(bigger, large);
    EXPECT_EQ(told, 2);
    // A font made from a plain size takes no part in the scaling: its helper hands the value back
    // as it got it.
    EXPECT_EQ(UIFont::systemFontOfSize(15)->_scaledValueForValue(30.5f), 30.5f) << "not a text style";
}

// ---- time and animation ----

class Time : public UITestCase {};

TEST_F(Time, AnimationsSetFinalValuesRecordAndCompleteOnTheClock) {
    auto view = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
    int completions = 0;
    bool finished = false;
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        0.5, 1.0, UIViewAnimationOptionCurveEaseOut,
        [&] {
            view->setAlpha(0.25f);
            view->setCenter(CGPointMake(40, 50));
        },
        [&](bool f) {
            ++completions;
            finished = f;
        });
    // The view takes the final value while the block runs; the animation is only about how it is
    // shown. Code that reads a property right after starting an animation therefore sees where it
    // will end.
    EXPECT_FLOAT_EQ(view->alpha(), 0.25f) << "the final value at once";
    auto records = animationRecords();
    // One record is made per property changed, in the order of the changes. Alpha is recorded
    // under the layer's name for it, "opacity", and a moved centre as "position".
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].key, "opacity");
    EXPECT_EQ(records[0].from, "1");
    EXPECT_EQ(records[0].to, "0.25");
    EXPECT_EQ(records[0].duration, 0.5);
    EXPECT_EQ(records[0].delay, 1.0);
    EXPECT_EQ(records[0].curve, kCAMediaTimingFunctionEaseOut);
    EXPECT_EQ(records[1].key, "position");
    EXPECT_EQ(records[1].to, "(40, 50)");
    // The end lies at delay plus duration, 1.0 + 0.5 = 1.5 seconds. At 1.49 nothing has completed,
    // and 0.02 later, at 1.51, the block has run once.
    advance(1.49);
    EXPECT_EQ(completions, 0);
    advance(0.02);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(animationRecords()[0].state, AnimationRecord::Finished);

    // Repeating forever: no completion until removed, then not finished.
    int pulses = 0;
    bool pulseFinished = true;
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        1.5, 0.75, UIViewAnimationOptionRepeat | UIViewAnimationOptionAutoreverse, [&] { view->setAlpha(0.6f); },
        [&](bool f) {
            ++pulses;
            pulseFinished = f;
        });
    // An hour holds some 2400 runs of 1.5 seconds, and none of them may count as the end. What
    // ends a repeating animation is its removal, and then its completion hears that it did not
    // finish.
    advance(3600);
    EXPECT_EQ(pulses, 0);
    view->layer()->removeAllAnimations();
    EXPECT_EQ(pulses, 1);
    EXPECT_FALSE(pulseFinished);
    EXPECT_TRUE(animationRecords().back().autoreverses);

    // The older style, as a named block.
    UIView::beginAnimationsContext("CursorHide", nullptr);
    UIView::setAnimationDuration(0.05);
    // The curve is given as a bare number in this older style; 3 comes out as the linear timing
    // function in the record below.
    UIView::setAnimationCurve(3);
    view->setAlpha(0);
    UIView::commitAnimations();
    EXPECT_EQ(view->alpha(), 0);
    EXPECT_EQ(animationRecords().back().duration, 0.05);
    EXPECT_EQ(animationRecords().back().curve, kCAMediaTimingFunctionLinear);
    // With animations off, nothing is recorded.
    size_t count = animationRecords().size();
    // Switching animations off outside reaches into blocks opened inside: the inner animate call
    // sets the alpha but leaves no record.
    UIView::performWithoutAnimation([&] {
        UIView::animateWithDurationAnimations(1, [&] { view->setAlpha(1); });
    });
    EXPECT_EQ(animationRecords().size(), count);
}

// A process animates for as long as it runs: the records of animations
// that ended make room, those still running stay and still hear how they end.
TEST_F(Time, RecordsOfEndedAnimationsMakeRoomAndRunningOnesStay) {
    auto pulsing = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
    auto fading = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
    clearAnimationRecords();
    // The repeating animation is the oldest record and stays at the front. Records that make way
    // in order of age would lose this one first, so it shows whether running ones are spared.
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(1, 0, UIViewAnimationOptionRepeat,
                                                                [&] { pulsing->setAlpha(0.5f); }, nullptr);
    ASSERT_EQ(animationRecords().size(), 1u);
    for (int round = 0; round < 3; ++round) {
        // The alpha goes back and forth between 0 and 1, so each block really changes something
        // and leaves a record. Three rounds make 6000 of them, 6001 with the pulse, well past the
        // 4097 allowed below.
        for (int i = 0; i < 2000; ++i) UIView::animateWithDurationAnimations(0.01, [&] { fading->setAlpha(i % 2); });
        // Twice the length of the short animations, so a whole round has ended before the next
        // begins. Only ended records can be dropped; had they still been running, the list would
        // have to grow.
        advance(0.02);
    }
    auto records = animationRecords();
    EXPECT_LE(records.size(), 4097u) << "the ended ones made room";
    EXPECT_GE(records.size(), 1000u) << "the latest are kept";
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().owner, "UIView");
    EXPECT_EQ(records.front().state, AnimationRecord::Running) << "the pulse still runs";
    EXPECT_EQ(records.back().state, AnimationRecord::Finished);
    pulsing->layer()->removeAllAnimations();
    // The record at the front was kept through all the dropping around it, and it still follows
    // its animation: the removal changes its state from Running to Removed. A record cut loose
    // from its animation would stay at Running.
    EXPECT_EQ(animationRecords().front().state, AnimationRecord::Removed) << "the kept record hears its end";
    EXPECT_EQ(runningAnimationCount(), 0u);
}

TEST_F(Time, ChangesAreRecordedOnlyInsideABlockWithAnimationsOn) {
    auto view = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
    clearAnimationRecords();
    auto recorded = [] { return animationRecords().size(); };
    UIView::animateWithDurationAnimations(0.5, [&] {
        // The switch counts inside an open block as well, and the block stays open: once the inner
        // call returns, the next change is recorded again.
        UIView::performWithoutAnimation([&] { view->setAlpha(0.5f); });
        EXPECT_EQ(recorded(), 0u) << "animations off inside the block";
        view->setCenter(CGPointMake(20, 20));
        EXPECT_EQ(recorded(), 1u) << "on again once the switch is back";
        // The view is 10 by 10 with its centre at (20, 20). The new frame moves the centre to (15,
        // 15) and changes the size to 30 by 30, so two properties change and the count goes from 1
        // to 3.
        UIView::animateWithDurationAnimations(1, [&] { view->setFrame(CGRectMake(0, 0, 30, 30)); });
        EXPECT_EQ(recorded(), 3u) << "an inner block: position and bounds";
        // The inner block's end closes the inner block and nothing more. If it cleared a plain
        // flag instead of going back one level, this change would go unrecorded.
        view->setAlpha(0.25f);
        EXPECT_EQ(recorded(), 4u) << "the outer block records after the inner one ends";
    });
    view->setAlpha(1);
    view->setFrame(CGRectMake(5, 5, 10, 10));
    view->setCenter(CGPointMake(1, 1));
    EXPECT_EQ(recorded(), 4u) << "nothing outside a block";
    UIView::setAnimationsEnabled(false);
    // The switch is off while the block opens and while it runs. The value is still set; there is
    // just nothing to animate.
    UIView::animateWithDurationAnimations(1, [&] { view->setAlpha(0.5f); });
    UIView::setAnimationsEnabled(true);
    EXPECT_EQ(recorded(), 4u) << "a block opened with animations off";
}

// Each thread records inside its own blocks only: another thread's block,
// opened or closed, neither turns this thread's recording on nor off.
TEST_F(Time, AnotherThreadsBlockNeitherStartsNorEndsThisThreadsRecording) {
    auto view = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10));
    clearAnimationRecords();
    // The two promises fix the order between the threads: opened tells this thread that the other
    // is inside its block, mainDone lets the other go on. The overlap under test is thereby
    // certain and does not hang on timing.
    std::promise<void> opened, mainDone;
    // otherAfterEnd starts as true and the others as false, each the opposite of what is expected.
    // A thread that never got as far as writing them would make the checks fail.
    bool otherInside = false, otherAfterMain = false, otherAfterEnd = true;
    std::thread other([&] {
        beginAnimationBlock(AnimationTiming{});
        otherInside = insideAnimationBlock();
        opened.set_value();
        // The other thread waits here with its block open while this one checks, changes and
        // animates. What it reads next shows whether the block that began and ended over there
        // closed its own.
        mainDone.get_future().wait();
        otherAfterMain = insideAnimationBlock();
        endAnimationBlock(nullptr);
        otherAfterEnd = insideAnimationBlock();
    });
    opened.get_future().wait();
    EXPECT_FALSE(insideAnimationBlock()) << "the other thread's block is its own";
    // At this moment a block is open in the process, but on the other thread. A setting shared by
    // the threads would record this change.
    view->setAlpha(0.5f);
    EXPECT_EQ(animationRecords().size(), 0u);
    UIView::animateWithDurationAnimations(0.5, [&] {
        EXPECT_TRUE(insideAnimationBlock());
        view->setCenter(CGPointMake(20, 20));
    });
    EXPECT_EQ(animationRecords().size(), 1u);
    EXPECT_FALSE(insideAnimationBlock());
    mainDone.set_value();
    // The flags are plain bools written by the other thread; they may be read only after the join,
    // which is what makes its writes visible here.
    other.join();
    EXPECT_TRUE(otherInside);
    EXPECT_TRUE(otherAfterMain) << "this thread's block ending left the other's on";
    EXPECT_FALSE(otherAfterEnd);
    EXPECT_FALSE(insideAnimationBlock()) << "the other thread's block ending";
    view->setAlpha(1);
    EXPECT_EQ(animationRecords().size(), 1u);
    UIView::animateWithDurationAnimations(0.5, [&] { EXPECT_TRUE(insideAnimationBlock()); });
}

// Frames are read on a fast path for layers without a transform; whatever
// way the transform was set, the frame is the bounds through the full one.
TEST(Geometry, AFrameIsTheBoundsThroughTheTransformHoweverItWasSet) {
    auto layer = CALayer::layer();
    // The origin is not zero, the position not whole and the anchor not in the middle, so that a
    // term left out shows. Untransformed, the frame starts at 17.3 - 0.25 * 40 = 7.3 across and
    // 9.1 - 0.5 * 20 = -0.9 down.
    layer->setBounds(CGRectMake(3, -2, 40, 20));
    layer->setPosition(CGPointMake(17.3f, 9.1f));
    layer->setAnchorPoint(CGPointMake(0.25f, 0.5f));
    struct Step {
        const char *what;
        std::function<void()> apply;
        bool identity;
    };
    // The steps work on one layer in this order, and each replaces the transform as a whole. Going
    // back to identity, by either setter, has to bring the short way back, and depth or
    // perspective alone count as no 2-D transform.
    const Step steps[] = {
        {"as made", [] {}, true},
        {"rotated", [&] { layer->setAffineTransform(CGAffineTransformMakeRotation(0.5f)); }, false},
        {"identity again", [&] { layer->setAffineTransform(CGAffineTransformIdentity); }, true},
        {"translated in 3-D", [&] { layer->setTransform(CATransform3DMakeTranslation(5, 0, 0)); }, false},
        {"identity in 3-D", [&] { layer->setTransform(CATransform3DIdentity); }, true},
        {"depth only", [&] { layer->setTransform(CATransform3DMakeTranslation(0, 0, 7)); }, true},
        {"scaled", [&] { layer->setAffineTransform(CGAffineTransformMakeScale(2, 3)); }, false},
        {"perspective", [&] {
             CATransform3D t = CATransform3DIdentity;
             t.m34 = -0.002f;
             layer->setTransform(t);
         }, true},
    };
    for (const auto &step : steps) {
        step.apply();
        // Both sides are read from the layer as it is now. The frame may come by the short way;
        // the right-hand side goes through the complete transform in each step, and the two have
        // to agree to the bit.
        EXPECT_EQ(layer->frame(), CGRectApplyAffineTransform(layer->bounds(), layer->transformToSuperlayer())) << step.what;
        CGSize before = layer->bounds().size;
        // The frame asks for 30 more than the width, so 70 by 10 in each step. Without a 2-D
        // transform the bounds become just that; with one they stay 40 by 20.
        layer->setFrame(CGRectMake(1, 2, 30 + before.width, 10));
        EXPECT_EQ(layer->bounds().size, step.identity ? CGSizeMake(30 + before.width, 10) : before)
            << step.what << ": a frame sets the size only without a 2-D transform";
        // Puts the size back for the next step. The position stays where the frame left it, which
        // does no harm, since the comparison takes its numbers from the layer each time.
        layer->setBounds(CGRectMake(3, -2, 40, 20));
    }
}

// The same without a transform, at the edges the short way hands over:
// unset and infinite parts, negative sizes, sums past the largest float.
TEST(Geometry, AFrameWithoutATransformIsTheFullTransformsAtTheEdges) {
    constexpr CGFloat inf = std::numeric_limits<CGFloat>::infinity(), nan = std::numeric_limits<CGFloat>::quiet_NaN();
    struct Case {
        const char *what;
        CGRect bounds;
        CGPoint position;
    };
    // The last two rows lie around the largest float, about 3.4e38. With the anchor in the middle
    // the first of them reaches from 1.5e38 to 4.5e38, so a corner itself is lost. The second
    // reaches from 1.5e38 to 2.5e38: both corners are fine, but adding them gives 4e38, which is
    // not.
    const Case cases[] = {
        {"plain", CGRectMake(3, -2, 40, 20), CGPointMake(17.3f, 9.1f)},
        {"null bounds", CGRectMake(inf, inf, 0, 0), CGPointMake(5, 5)},
        {"unset origin", CGRectMake(nan, 0, 10, 10), CGPointMake(5, 5)},
        {"unset position", CGRectMake(0, 0, 10, 10), CGPointMake(5, nan)},
        {"infinite position", CGRectMake(0, 0, 10, 10), CGPointMake(-inf, 5)},
        {"negative width", CGRectMake(0, 0, -10, 5), CGPointMake(5, 5)},
        {"a corner past the largest", CGRectMake(0, 0, 3e38f, 10), CGPointMake(3e38f, 0)},
        {"corners whose sum is past it", CGRectMake(0, 0, 1e38f, 10), CGPointMake(2e38f, 0)},
    };
    // A NaN is not equal to itself, so a plain comparison would fail just where both ways rightly
    // agree that there is no number.
    auto same = [](CGFloat a, CGFloat b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (const auto &c : cases) {
        auto layer = CALayer::layer();
        layer->setBounds(c.bounds);
        layer->setPosition(c.position);
        CGRect got = layer->frame(), full = CGRectApplyAffineTransform(layer->bounds(), layer->transformToSuperlayer());
        EXPECT_TRUE(same(got.origin.x, full.origin.x) && same(got.origin.y, full.origin.y) &&
                    same(got.size.width, full.size.width) && same(got.size.height, full.size.height))
            << c.what << ": (" << got.origin.x << ", " << got.origin.y << ", " << got.size.width << ", " << got.size.height
            << ") against (" << full.origin.x << ", " << full.origin.y << ", " << full.size.width << ", " << full.size.height << ")";
    }
}

// A length rounded to a view's pixels is the scale rounding at the screen's
// scale, to the bit: halves of a pixel away from zero, signs, the edges.
TEST(Geometry, AViewsLengthRoundsAsTheScaleRoundingAtTheScreensScale) {
    constexpr CGFloat inf = std::numeric_limits<CGFloat>::infinity(), nan = std::numeric_limits<CGFloat>::quiet_NaN();
    // The list holds pairs of opposite sign, values on either side of half a pixel, numbers too
    // small for a normal float, and 1.7e38, whose double still just fits into one. The end points
    // are the infinities; the NaN is checked by itself below, as it cannot be compared.
    const CGFloat values[] = {0,     -0.0f,  0.24f,  0.25f,  -0.25f, 0.74f,  0.75f,    -0.75f,   10.3f,    183.99f,
                              -1.2f, 2.5f,   1e-40f, -1e-40f, 3e7f,  -3e7f,  1.7e38f,  -1.7e38f, inf,      -inf};
    for (CGFloat v : values) {
        CGFloat got = UIRoundToViewScale(v, nullptr), want = platform::geometry::UIRoundToScale(v, kScreenScale);
        // Minus zero equals zero in a comparison, so the sign bit is looked at apart. A small
        // negative length may round to zero and has to keep its sign the same way in both
        // functions.
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << v;
        EXPECT_EQ(got, want) << v;
    }
    EXPECT_TRUE(std::isnan(UIRoundToViewScale(nan, nullptr)));
    // At scale 2 a quarter point is half a pixel. 0.25 * 2 = 0.5 goes away from zero to 1 pixel,
    // 0.5 points, and -0.25 likewise to -0.5; 0.74 * 2 = 1.48 goes down to 1 pixel, again 0.5.
    EXPECT_EQ(UIRoundToViewScale(0.25f, nullptr), 0.5f);
    EXPECT_EQ(UIRoundToViewScale(-0.25f, nullptr), -0.5f);
    EXPECT_EQ(UIRoundToViewScale(0.74f, nullptr), 0.5f);
}

class TimerTarget : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TimerTarget, QFObject)
    void fired(const Id &) { ++count; }
    int count = 0;
};
// The colon belongs to the selector and stands for the timer that is passed along. The cases below
// name the method by this same string.
PLATFORM_RUNTIME_REGISTER(TimerTarget) { c.method<&TimerTarget::fired>("fired:"); }

// A timer of centuries (or of no end) waits: it neither fires at once nor
// stops the loop.
TEST_F(Time, ATimerPastTheClocksRangeWaits) {
    // A 64-bit count of nanoseconds ends after about 292 years, 9.2e9 seconds. Even 1e12 seconds
    // is far past that, and converted without a limit it could come out negative, as a time long
    // gone, and fire at once.
    for (double seconds : {1e12, std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()})
        for (bool repeats : {false, true}) {
            SCOPED_TRACE(std::to_string(seconds) + (repeats ? " repeating" : " once"));
            auto target = std::make_shared<TimerTarget>();
            auto timer =
                QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(seconds, target, "fired:", nullptr, repeats);
            int blocks = 0;
            auto block = QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(seconds, repeats, [&](const auto &) { ++blocks; });
            // Advancing an hour shows both halves of the claim: nothing fired, and the clock could
            // be moved at all with such timers waiting in it.
            advance(3600);
            EXPECT_EQ(target->count, 0);
            EXPECT_EQ(blocks, 0);
            EXPECT_TRUE(timer->isValid());
            // The timers would outlive this round of the loop, and the block refers to a counter
            // that does not. Both have to be stopped here.
            timer->invalidate();
            block->invalidate();
        }
}

// A target that stops its timer while it answers it, held by nothing else.
class StoppingTarget : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(StoppingTarget, QFObject)
    ~StoppingTarget() override {
        // If the timer let go of its target inside invalidate(), this destructor would run between
        // the two assignments in fired(), with the flag still up. Destroyed at any other time the
        // flag is down and nothing is reported.
        if (answering) *goneWhileAnswering = true;
    }
    void fired(const Id &timer) {
        answering = true;
        platform::runtime::cast<QFTimer>(timer)->invalidate();
        answering = false;
    }
    bool answering = false;
    // The report lives outside the object, since it is written as the object goes and read by the
    // test afterwards.
    std::shared_ptr<bool> goneWhileAnswering;
};
PLATFORM_RUNTIME_REGISTER(StoppingTarget) { c.method<&StoppingTarget::fired>("fired:"); }

// What a timer's block holds, telling whether it went while the block ran.
struct BlockHeld {
    ~BlockHeld() {
        // Works like StoppingTarget: the block raises the flag as it starts and lowers it as it
        // ends, so a destruction in between is one that pulled the captures out from under a
        // running block.
        if (*running) *goneWhileRunning = true;
    }
    std::shared_ptr<bool> running = std::make_shared<bool>(false), goneWhileRunning = std::make_shared<bool>(false);
};

// A timer stopped from its own target or block lets go of them only once
// they have answered: neither is freed while it still runs.
TEST_F(Time, ATimerStoppedWhileItFiresKeepsItsTargetAndBlockUntilTheyReturn) {
    for (bool repeats : {false, true}) {
        SCOPED_TRACE(repeats ? "repeating" : "once");
        auto targetGone = std::make_shared<bool>(false);
        std::weak_ptr<QFObject> weakTarget;
        {
            // The inner scope ends the test's own reference, which leaves the timer as the one
            // that keeps the target alive. With a reference still held here the target could never
            // go too early, and the case would prove nothing.
            auto target = std::make_shared<StoppingTarget>();
            target->goneWhileAnswering = targetGone;
            weakTarget = target;
            QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(1, target, "fired:", nullptr, repeats);
        }
        auto held = std::make_shared<BlockHeld>();
        // The flags are copied out first because held is moved into the block two lines on and is
        // empty after that.
        auto running = held->running, blockGone = held->goneWhileRunning;
        std::weak_ptr<BlockHeld> weakHeld = held;
        QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(1, repeats, [held = std::move(held)](const auto &timer) {
            *held->running = true;
            // Stopping the timer is the moment at which a careless one would destroy this very
            // block. The line after it still reads a capture, which would then be gone.
            timer->invalidate();
            *held->running = false;
        });
        // One firing, at 1 second, is enough: the target and the block stop their timers in it, so
        // the repeating round fires no second time either.
        advance(1.5);
        EXPECT_FALSE(*targetGone);
        EXPECT_FALSE(*blockGone);
        // The other half of the rule: being kept through the call must not turn into being kept
        // for good, so after the firing nothing may hold the target or the block's captures.
        EXPECT_TRUE(weakTarget.expired()) << "let go of once it answered";
        EXPECT_TRUE(weakHeld.expired());
    }
}

// An animation's delegate, held by nothing else, that lets go of itself as
// it is told the animation stopped.
class ReleasingAnimationDelegate : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ReleasingAnimationDelegate, QFObject)
    ~ReleasingAnimationDelegate() override {
        if (answering) *goneWhileAnswering = true;
    }
    void animationDidStopFinished(const Id &animation, bool) {
        answering = true;
        // Clearing the delegate drops the animation's hold on this object while one of its methods
        // is still running. Whoever makes the call has to keep it alive until the method returns,
        // or the next line would write to a destroyed object.
        platform::runtime::cast<CAAnimation>(animation)->setDelegate(nullptr);
        answering = false;
    }
    bool answering = false;
    std::shared_ptr<bool> goneWhileAnswering;
};
PLATFORM_RUNTIME_REGISTER(ReleasingAnimationDelegate) {
    c.method<&ReleasingAnimationDelegate::animationDidStopFinished>("animationDidStop:finished:");
}

TEST_F(Time, AnAnimationsDelegateThatLetsGoOfItselfAsItIsToldIsKeptUntilItReturns) {
    for (bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "finished" : "removed");
        auto gone = std::make_shared<bool>(false);
        std::weak_ptr<QFObject> weakDelegate;
        auto layer = CALayer::layer();
        auto fade = CABasicAnimation::animationWithKeyPath("opacity");
        fade->setDuration(1);
        {
            // As with the timer, the scope leaves the animation as the one that holds the
            // delegate, so its own setDelegate(nullptr) really is the last release apart from the
            // caller's.
            auto delegate = std::make_shared<ReleasingAnimationDelegate>();
            delegate->goneWhileAnswering = gone;
            weakDelegate = delegate;
            fade->setDelegate(delegate);
        }
        layer->addAnimationForKey(fade, "fade");
        // The two rounds take the two ways an animation can stop, reaching its end on the clock
        // after 1 second or being removed before it. Both tell the delegate, and both have to keep
        // it through the call.
        if (finished) advance(1.5);
        else layer->removeAllAnimations();
        EXPECT_FALSE(*gone);
        // The animation itself is still held here, so what let the delegate go is the clearing it
        // does in its callback. That makes this line also the proof that the callback ran.
        EXPECT_TRUE(weakDelegate.expired()) << "let go of once it answered";
    }
}

// Running until the distant future runs until the loop is stopped.
TEST_F(Time, ARunUntilTheDistantFutureRunsUntilStopped) {
    const double before = platform::dispatch::currentDateSinceReferenceDate();
    int fired = 0;
    auto stopper = QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(2, false, [&](const auto &) {
        ++fired;
        platform::dispatch::RunLoop::main().stop();
    });
    // The end asked for is 1e12 seconds away, and the test clock would be moved towards it as far
    // as there is work. The timer at 2 seconds stops the loop, so the clock stands at exactly 2
    // seconds past the start and not at the far date.
    QFRunLoop::mainRunLoop()->runUntilDate(std::make_shared<platform::runtime::QFDate>(before + 1e12));
    EXPECT_EQ(fired, 1);
    EXPECT_DOUBLE_EQ(platform::dispatch::currentDateSinceReferenceDate(), before + 2);
}

// An animation's end past the clock's range (a block of centuries, a layer
// slowed nearly to a stop) waits rather than coming at once.
TEST_F(Time, AnAnimationEndPastTheClocksRangeWaits) {
    // The counter is shared with the completion block rather than referred to, because the
    // animation is still waiting when this function returns and its block lives on past it.
    auto completions = std::make_shared<int>(0);
    // The block changes nothing, yet its completion still waits for the duration that was asked
    // for.
    UIView::animateWithDurationAnimationsCompletion(1e12, [] {}, [completions](bool) { ++*completions; });

    auto layer = CALayer::layer();
    // A layer's speed divides the time its animations take: 1 second at 1e-12 lasts 1e12 seconds,
    // as long as the block above. The end gets past the clock's range by a division here, not by
    // the length that was asked for.
    layer->setSpeed(1e-12f);
    auto fade = CABasicAnimation::animationWithKeyPath("opacity");
    fade->setDuration(1);
    layer->addAnimationForKey(fade, "fade");

    advance(3600);
    EXPECT_EQ(*completions, 0);
    EXPECT_NE(layer->animationForKey("fade"), nullptr) << "still running";
    layer->removeAllAnimations();
}

TEST_F(Time, AnimationsOfOneBlockEndEachByItsOwnLayersTime) {
    auto view = [] { return make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 10)); };
    auto a = view(), b = view(), c = view(), frozen = view();
    // Set before the block, so b's half second passes in a quarter. The other three views run at
    // the ordinary speed when the block begins.
    b->layer()->setSpeed(2);
    clearAnimationRecords();
    int completions = 0;
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        0.5, 0, 0,
        [&] {
            a->setAlpha(0.5f);
            a->setCenter(CGPointMake(20, 20));
            b->setAlpha(0.5f);
            frozen->setAlpha(0.5f);
            // The inner block has its own length of 1 second, so c outlasts the 0.5 of the views
            // changed directly in the outer one.
            UIView::animateWithDurationAnimations(1, [&] { c->setAlpha(0.5f); });
            a->setAlpha(0.25f);  // replaces the first
        },
        [&](bool) { ++completions; });
    // The speed is taken away after the animation was added and before any time has passed. It
    // stands at its very beginning and its whole half second is still to come.
    frozen->layer()->setSpeed(0);
    auto states = [] {
        std::vector<AnimationRecord::State> out;
        for (const auto &r : animationRecords()) out.push_back(r.state);
        return out;
    };
    using S = AnimationRecord::State;
    // a's first opacity, a's position, b's, frozen's, c's, a's second opacity.
    EXPECT_EQ(states(), (std::vector<S>{S::Removed, S::Running, S::Running, S::Running, S::Running, S::Running}));
    advance(0.24);
    EXPECT_EQ(states(), (std::vector<S>{S::Removed, S::Running, S::Running, S::Running, S::Running, S::Running}));
    // Time now stands at 0.26. Half a second at double speed ends at 0.25, so b has finished and
    // nobody else.
    advance(0.02);  // b's layer runs twice as fast
    EXPECT_EQ(states(), (std::vector<S>{S::Removed, S::Running, S::Finished, S::Running, S::Running, S::Running}));
    // At 0.51 both of a's remaining animations have passed their 0.5. The frozen one has the same
    // length but its layer's time does not move, and c has until 1.
    advance(0.25);
    EXPECT_EQ(states(), (std::vector<S>{S::Removed, S::Finished, S::Finished, S::Running, S::Running, S::Finished}));
    EXPECT_EQ(completions, 0) << "the frozen layer's animation is still to end";
    // At 1.01 c is done too. The block still has not completed, as it waits for the slowest of its
    // animations and one has not moved yet.
    advance(0.5);
    EXPECT_EQ(states(), (std::vector<S>{S::Removed, S::Finished, S::Finished, S::Running, S::Finished, S::Finished}));
    // With the speed back at 1 the frozen animation starts to count from where it stood, so it
    // needs its full 0.5 from now and not from the beginning of the block. After 0.51 it has
    // finished, and the completion runs, once for the whole block.
    frozen->layer()->setSpeed(1);
    advance(0.51);
    EXPECT_EQ(states(), (std::vector<S>{S::Removed, S::Finished, S::Finished, S::Finished, S::Finished, S::Finished}));
    EXPECT_EQ(completions, 1);
}

TEST_F(Time, TimersAndKeyframeAnimationsRunOnTheTestClock) {
    auto target = std::make_shared<TimerTarget>();
    auto timer = QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(30, target, "fired:", nullptr, false);
    // The checks lie close on both sides of the 30 seconds, at 29.9 and 30.1. A timer that does
    // not repeat is no longer valid once it has fired.
    advance(29.9);
    EXPECT_EQ(target->count, 0);
    advance(0.2);
    EXPECT_EQ(target->count, 1);
    EXPECT_FALSE(timer->isValid());

    // A timer on a run-loop object, and the current date, both on the clock.
    auto repeating = QFTimer::timerWithTimeIntervalTargetSelectorUserInfoRepeats(1, target, "fired:", nullptr, true);
    QFRunLoop::mainRunLoop()->addTimerForMode(repeating, "kQFRunLoopCommonModes");
    double before = send<std::shared_ptr<platform::runtime::QFDate>>(platform::runtime::QFDate::runtimeClass(), "date"_sel)
                        ->timeIntervalSinceReferenceDate();
    // The loop runs for 5.5 seconds with a timer of 1, so it fires at 1, 2, 3, 4 and 5. The target
    // already counted one from the first timer, hence 1 + 5. The clock ends on the date asked for
    // and not on the last firing.
    QFRunLoop::mainRunLoop()->runUntilDate(std::make_shared<platform::runtime::QFDate>(before + 5.5));
    EXPECT_EQ(target->count, 1 + 5);
    repeating->invalidate();
    EXPECT_DOUBLE_EQ(platform::runtime::cast<platform::runtime::QFDate>(currentDate())->timeIntervalSinceReferenceDate(),
                     before + 5.5);

    auto layer = CALayer::layer();
    auto frames = CAKeyframeAnimation::animationWithKeyPath("position");
    frames->setValues(arrayOf({platform::runtime::QFValue::valueWith(CGPointMake(5, 5)),
                               platform::runtime::QFValue::valueWith(CGPointMake(-5, 5))}));
    frames->setCalculationMode(kCAAnimationDiscrete);
    // One round is 440 / 60, about 7.3 seconds, and it is repeated as often as a float can say.
    // The product goes far past any clock, so the animation must be treated as one without an end.
    frames->setDuration(440.0 / 60);
    frames->setRepeatCount(std::numeric_limits<float>::max());
    layer->addAnimationForKey(frames, "PositionKeyframeAnimation");
    // The same animation is added again under the same key on purpose. The second takes the first
    // one's place, so a single removal below is enough to leave nothing under that key.
    layer->addAnimationForKey(frames, "PositionKeyframeAnimation");
    advance(1000);
    EXPECT_NE(layer->animationForKey("PositionKeyframeAnimation"), nullptr) << "loops until removed";
    layer->removeAnimationForKey("PositionKeyframeAnimation");
    EXPECT_EQ(layer->animationForKey("PositionKeyframeAnimation"), nullptr);
    // A keyframe animation is recorded with its calculation mode where others have their timing
    // curve.
    EXPECT_EQ(animationRecords().back().curve, kCAAnimationDiscrete);
}

}  // namespace

namespace {

// ---- tables ----

// Ten rows, 10 points high each.
class TenRows : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TenRows, platform::runtime::QFObject)
    int64_t rows(const Id &, int64_t) { return 10; }
    // A new cell is made for each request; no reuse is attempted, so the table's own choice of
    // rows is all that decides which cells exist.
    Id cell(const Id &, const Id &) {
        return make<UITableViewCell>(UITableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, int64_t{0},
                                     std::string("row"));
    }
};
PLATFORM_RUNTIME_REGISTER(TenRows) {
    // A table asks its data source by these selectors, and the two are enough here: the height
    // comes from setRowHeight(), and no method for the number of sections is given.
    c.method<&TenRows::rows>("tableView:numberOfRowsInSection:");
    c.method<&TenRows::cell>("tableView:cellForRowAtIndexPath:");
}

class Tables : public UITestCase {};

TEST_F(Tables, OnlyRowsThatOverlapTheBoundsHaveCells) {
    auto rows = std::make_shared<TenRows>();
    auto table = make<UITableView>(UITableView::runtimeClass(), "initWithFrame:style:"_sel, CGRectMake(0, 0, 50, 25),
                                   int64_t{0});
    table->setRowHeight(10);
    table->setDataSource(rows);
    table->reloadData();
    struct Case {
        CGFloat offset;
        std::vector<CGFloat> tops;  // of the rows with cells
    };
    // Rows touching an edge are out; a row in by a fraction is in.
    const Case cases[] = {{0, {0, 10, 20}},        {5, {0, 10, 20}},  {10, {10, 20, 30}},
                          {9.75f, {0, 10, 20, 30}}, {70, {70, 80, 90}}, {75, {70, 80, 90}},
                          {100, {}},                {-25, {}},         {-24.5f, {0}}};
    for (const Case &c : cases) {
        // The offset is taken as given, even past either end of the content; setting it directly
        // does not hold it to the range a turn of the crown would.
        table->setContentOffset(CGPointMake(0, c.offset));
        table->layoutIfNeeded();
        std::vector<CGFloat> tops;
        for (const Id &cell : objectsOf(table->visibleCells()))
            tops.push_back(platform::runtime::cast<UIView>(cell)->frame().origin.y);
        // Sorted so that the check is about which rows have cells and not about the order in which
        // the table happens to list them.
        std::sort(tops.begin(), tops.end());
        EXPECT_EQ(tops, c.tops) << "offset " << c.offset;
    }
}

}  // namespace

namespace {

// ---- rendering ----

class Cross : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(Cross, UIView)
    void drawRect(CGRect rect) {
        UIColor::redColor()->setStroke();
        auto path = UIBezierPath::bezierPath();
        // The line runs from one corner of the rectangle to the opposite one, 4 points wide, so
        // the middle of the view is certain to be covered whatever its size.
        path->moveToPoint(rect.origin);
        path->addLineToPoint(CGPointMake(CGRectGetMaxX(rect), CGRectGetMaxY(rect)));
        path->setLineWidth(4);
        path->stroke();
    }
};

// The pixel at a point of the screen, as 0xAARRGGBB.
uint32_t pixel(cairo_surface_t *s, CGFloat x, CGFloat y) {
    // The coordinates are in points and doubled to pixels, so a step of 0.5 moves by one pixel.
    // Fractions of a pixel are dropped, and nothing is checked against the size: the caller has to
    // stay on the screen.
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char *data = cairo_image_surface_get_data(s);
    return *reinterpret_cast<const uint32_t *>(data + static_cast<int>(y * 2) * stride + static_cast<int>(x * 2) * 4);
}

class Render : public UITestCase {};

TEST_F(Render, ColoursRadiiAlphaTransformsMasksTintAndCustomDrawing) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto rounded = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 40, 40));
    rounded->setBackgroundColor(UIColor::whiteColor());
    // A radius of half the side makes the 40 by 40 square a circle. The point (1, 1) lies in the
    // corner outside it, and (20, 20) is its centre.
    rounded->layer()->setCornerRadius(20);
    auto faded = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(50, 0, 20, 20));
    faded->setBackgroundColor(UIColor::whiteColor());
    faded->setAlpha(0.5f);
    auto moved = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(80, 0, 10, 10));
    moved->setBackgroundColor(UIColor::greenColor());
    // The frame was set first and the shift comes on top, so the view that was laid at 0 to 10 is
    // drawn at 20 to 30. The checks look at both places: empty at 5, green at 25.
    moved->setTransform(CGAffineTransformMakeTranslation(0, 20));
    auto masked = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(100, 0, 20, 20));
    masked->setBackgroundColor(UIColor::blueColor());
    auto maskView = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 10, 20));
    // The mask covers the left half of the 20-point view, in the view's own coordinates. On the
    // screen that is 100 to 110, which is why 105 shows blue and 115 shows the black behind.
    maskView->setBackgroundColor(UIColor::whiteColor());
    masked->setMaskView(maskView);

    // A template image: its shape in the tint colour.
    auto image = solidImage(10, UIColor::blackColor())->imageWithRenderingMode(2);
    auto tinted = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image);
    tinted->setFrame(CGRectMake(0, 60, 10, 10));
    tinted->setTintColor(UIColor::yellowColor());
    auto cross = make<Cross>(Cross::runtimeClass(), "initWithFrame:"_sel, CGRectMake(20, 60, 20, 20));
    for (auto v : std::vector<std::shared_ptr<UIView>>{rounded, faded, moved, masked, tinted, cross}) window->addSubview(v);
    input::settle();

    cairo_surface_t *s = renderScreen();
    EXPECT_EQ(pixel(s, 20, 20), 0xFFFFFFFFu) << "inside the circle";
    EXPECT_EQ(pixel(s, 1, 1), 0xFF000000u) << "a rounded corner shows the black behind";
    uint32_t half = pixel(s, 60, 10);
    // White at half opacity over black gives 0.5 * 255 = 127.5; the tolerance of 2 takes up how
    // the steps in between are rounded.
    EXPECT_NEAR(static_cast<int>((half >> 16) & 0xFF), 128, 2) << "alpha 0.5 over black";
    EXPECT_EQ(pixel(s, 85, 5), 0xFF000000u) << "moved away";
    EXPECT_EQ(pixel(s, 85, 25) & 0x00FF00u, 0x00FF00u) << "moved here";
    EXPECT_EQ(pixel(s, 105, 10), 0xFF0000FFu) << "under the mask";
    EXPECT_EQ(pixel(s, 115, 10), 0xFF000000u) << "masked out";
    EXPECT_EQ(pixel(s, 5, 65), 0xFFFFFF00u) << "the template in the tint";
    // The view covers 20 to 40 across and 60 to 80 down, so (30, 70) is the middle of its
    // diagonal. Only the red part is compared.
    EXPECT_EQ(pixel(s, 30, 70) & 0x00FF0000u, 0x00FF0000u) << "custom drawing";
    cairo_surface_destroy(s);
}

// A label of many lines too short for its text draws the lines its
// height holds, at least one, and nothing below its frame.
TEST_F(Render, ALabelDrawsNoTextPastItsFrame) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    window->makeKeyAndVisible();
    const std::string text = "Choose your country or region from the list below";
    struct Case {
        const char *name;
        int64_t lines;
        CGFloat height;
    };
    // The heights stand for three situations: 13 is less than a line needs, 40 holds more than
    // one, and in the last case the label would be allowed three lines but its 20 points decide.
    for (const Case &c : {Case{"any number of lines, one line high", 0, 13}, Case{"any number, two lines high", 0, 40},
                          Case{"three lines asked, one held", 3, 20}}) {
        SCOPED_TRACE(c.name);
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 10, 136, c.height));
        label->setText(text);
        label->setNumberOfLines(c.lines);
        label->setTextColor(UIColor::whiteColor());
        window->addSubview(label);
        input::settle();
        cairo_surface_t *s = renderScreen();
        // Steps of half a point visit each pixel of the strip. The text is white on black, so one
        // channel is enough to look at, and the threshold passes over the faint edge of a smoothed
        // letter.
        auto lit = [&](CGFloat top, CGFloat bottom) {
            for (CGFloat y = top; y < bottom; y += 0.5f)
                for (CGFloat x = 0; x < 136; x += 0.5f)
                    if ((pixel(s, x, y) & 0xFF) > 0x40) return true;
            return false;
        };
        // A label lower than one line shows that line, from its top.
        auto one = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        one->setText(text);
        // A label lower than one line still draws that line in full, past its own frame, so the
        // limit for what may be lit is the greater of the two heights. The other label is used for
        // measuring and never shown.
        const CGFloat shown = std::max(c.height, one->sizeThatFits(CGSizeZero).height);
        EXPECT_TRUE(lit(10, 10 + c.height)) << "the first line shows";
        // Two points of slack are left below the limit for smoothed edges before the strip has to
        // be dark. The strip goes far enough down to catch the further lines this text would wrap
        // to.
        EXPECT_FALSE(lit(10 + shown + 2, 150)) << "no line below the frame";
        cairo_surface_destroy(s);
        // The window is shared by the cases, so the label has to leave, or its text would light
        // pixels in the next one.
        label->removeFromSuperview();
    }
}

// A layer that can show nothing (collapsed to a point, or placed where no
// number is) draws nothing, and every layer drawn after it still draws.
TEST_F(Render, ALayerThatCanShowNothingLeavesTheRestOfTheScreenDrawn) {
    const CGFloat nan = std::numeric_limits<CGFloat>::quiet_NaN(), inf = std::numeric_limits<CGFloat>::infinity();
    struct Case {
        const char *name;
        std::function<void(UIView &)> breakIt;
    };
    // Each function damages a view that was fine and laid out until then. The damage takes
    // different ways into the drawing: the view's own transform, its shadow, an image inside it
    // and a snapshot taken of it before its bounds lose their origin.
    const Case cases[] = {
        {"scaled to nothing", [](UIView &v) { v.setTransform(CGAffineTransformMakeScale(0, 0)); }},
        {"scaled by no number", [=](UIView &v) { v.setTransform(CGAffineTransformMakeScale(nan, 1)); }},
        {"moved by no number", [=](UIView &v) { v.setTransform(CGAffineTransformMakeTranslation(nan, 0)); }},
        {"a shadow moved by no number",
         [=](UIView &v) {
             v.layer()->setShadowOpacity(1);
             v.layer()->setShadowOffset(CGSizeMake(nan, 0));
         }},
        {"an image in endless bounds", [=](UIView &v) {
             auto image = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel,
                                            solidImage(10, UIColor::whiteColor()));
             v.addSubview(image);
             image->setBounds(CGRectMake(0, 0, inf, 10));
         }},
        {"a template image of no size",
         [](UIView &v) {
             auto image = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
             image->setImage(solidImage(10, UIColor::whiteColor())->imageWithRenderingMode(2));
             v.addSubview(image);
         }},
        {"a snapshot of a view at no number",
         [=](UIView &v) {
             // The snapshot is taken while the view is still whole, and it goes in at index 0, so
             // it is drawn before the view itself and before the one that is checked.
             auto snapshot = v.snapshotViewAfterScreenUpdates(false);
             v.superview()->insertSubviewAtIndex(snapshot, 0);
             v.setBounds(CGRectMake(nan, 0, 40, 40));
         }},
        {"an image in bounds at no number", [=](UIView &v) {
             auto image = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel,
                                            solidImage(10, UIColor::whiteColor()));
             v.addSubview(image);
             image->setBounds(CGRectMake(nan, 0, 10, 10));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with a fresh toolkit, so that a window and a broken view from the case
        // before are not drawn along with this one.
        UIApplication::_reset();
        auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window->makeKeyAndVisible();
        auto broken = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 40, 40));
        broken->setBackgroundColor(UIColor::whiteColor());
        window->addSubview(broken);
        auto after = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(60, 60, 20, 20));
        after->setBackgroundColor(UIColor::greenColor());
        window->addSubview(after);
        // Settled before the damage and not after it, so what is tested is the drawing of a broken
        // layer and not the layout of one.
        input::settle();
        c.breakIt(*broken);
        cairo_surface_t *s = renderScreen();
        // A cairo context that has met an error, such as a matrix that cannot be inverted, ignores
        // all drawing from then on. One bad layer could blank everything after it in this way, and
        // a green pixel in the later view shows that it did not.
        EXPECT_EQ(pixel(s, 70, 70), 0xFF00FF00u) << "the view drawn after it";
        cairo_surface_destroy(s);
    }
}

// ---- images ----

// A PNG file of one colour, the given pixels wide and high; its bytes.
std::vector<uint8_t> writePNG(const std::string &path, int width, int height) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // EXPECT is used because the function returns a value, and gtest's ASSERT works only in
    // functions that return none. After a failed write the caller gets whatever the file held.
    EXPECT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    const std::string text = readFile(path);
    return {text.begin(), text.end()};
}

// A file may come from another program (a notification's attachment): it
// is held to the sizes PNG bytes are, checked before anything is decoded.
TEST(Images, AFileIsHeldToTheSizesItsBytesWouldBe) {
    corvel::testing::TempRoot root;
    struct Case {
        const char *name;
        int width, height;
        bool loads;
    };
    // A side may be 4096 pixels and no more, in either direction. The last row has both sides well
    // within that, but 2048 * 2049 = 4196352 pixels is too many in all, so the area is limited
    // apart from the sides.
    for (const Case &c : {Case{"small", 64, 32, true}, Case{"as wide as allowed", 4096, 1, true},
                          Case{"wider", 4097, 1, false}, Case{"taller", 1, 4097, false},
                          Case{"more pixels than allowed", 2048, 2049, false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = root.path() + "/picture.png";
        const std::vector<uint8_t> bytes = writePNG(path, c.width, c.height);
        auto fromFile = UIImage::imageWithContentsOfFile(path);
        EXPECT_EQ(fromFile != nullptr, c.loads);
        // The same picture goes in as a file and as bytes and has to be judged the same way both
        // times. Were the file let through on easier terms, the limits on bytes could be walked
        // round by writing them to disk.
        EXPECT_EQ(UIImage::imageWithPNGDataScaleName(bytes, 1, "picture") != nullptr, c.loads) << "as its bytes";
        if (fromFile) {
            EXPECT_EQ(fromFile->size(), CGSizeMake(c.width, c.height));
        }
    }
    // The name says the scale.
    writePNG(root.path() + "/hand@2x.png", 64, 32);
    auto hand = UIImage::imageWithContentsOfFile(root.path() + "/hand@2x.png");
    ASSERT_TRUE(hand);
    // At scale 2 the 64 by 32 pixels are 32 by 16 points. The "@2x" is taken off the name and
    // comes back as the scale in the description.
    EXPECT_EQ(hand->size(), CGSizeMake(32, 16));
    EXPECT_EQ(hand->description(), "<UIImage hand 32x16@2>");
    // A file cut short, one that is no PNG, a folder, a pipe (not waited
    // on) and nothing at all are no image.
    const std::vector<uint8_t> whole = writePNG(root.path() + "/whole.png", 64, 32);
    // Forty bytes hold the signature and the whole header chunk, 8 + 25 = 33, but hardly anything
    // of the picture. The size can be read and is allowed, so this file has to be turned down by
    // the decoding.
    std::ofstream(root.path() + "/cut.png", std::ios::binary).write(reinterpret_cast<const char *>(whole.data()), 40);
    std::ofstream(root.path() + "/text.png") << "not a picture at all, but long enough for a header";
    // Opening a pipe for reading normally waits until somebody opens it for writing, and nobody
    // does here. If the loader opened it the ordinary way, the test would hang rather than fail.
    ASSERT_EQ(::mkfifo((root.path() + "/pipe.png").c_str(), 0600), 0);
    // The empty name leaves the path ending in a slash, which is the folder itself.
    for (const char *name : {"cut.png", "text.png", "", "pipe.png", "absent.png"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(UIImage::imageWithContentsOfFile(root.path() + "/" + name));
    }
}

// An image context's sides in pixels: one of no length or no number is
// one pixel, one past what a surface holds gives an image of nothing, and
// a scale of no number is the screen's.
TEST(Images, AnImageContextOfAnySizeOrScaleGivesAnImage) {
    const CGFloat nan = std::numeric_limits<CGFloat>::quiet_NaN(), inf = std::numeric_limits<CGFloat>::infinity();
    struct Case {
        const char *name;
        CGSize size;
        CGFloat scale;
        CGSize expected;  // points
        CGFloat expectedScale;
    };
    // Sides are worked out in pixels and given back in points. No length at scale 2 is one pixel,
    // 0.5 points; no number at scale 1 is one pixel, 1 point. A side of 3e38 is a valid float
    // until it is doubled for the scale. The two bad scales fall back to the screen's, and the
    // size asked for is then kept.
    for (const Case &c : {Case{"as asked", {10, 4}, 2, {10, 4}, 2}, Case{"no length", {0, -5}, 2, {0.5f, 0.5f}, 2},
                          Case{"no number", {nan, 4}, 1, {1, 4}, 1}, Case{"endless", {inf, 4}, 1, {0, 0}, 1},
                          Case{"past any surface", {1e30f, 4}, 1, {0, 0}, 1},
                          Case{"past any surface at scale", {4, 3e38f}, 2, {0, 0}, 2},
                          Case{"a scale of no number", {10, 4}, nan, {10, 4}, mainScreenScale()},
                          Case{"an endless scale", {10, 4}, inf, {10, 4}, mainScreenScale()}}) {
        SCOPED_TRACE(c.name);
        UIGraphicsBeginImageContextWithOptions(c.size, false, c.scale);
        UIColor::greenColor()->setFill();
        // Drawing goes on as usual in each case, also into the contexts that hold nothing, since a
        // caller has no cause to look before it draws.
        UIRectFill(CGRectMake(0, 0, 1, 1));
        auto image = UIGraphicsGetImageFromCurrentImageContext();
        UIGraphicsEndImageContext();
        // The image is there in each case, if need be with a size of zero, so that callers who use
        // it without a check do not meet a null.
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), c.expected);
        EXPECT_EQ(image->scale(), c.expectedScale);
        // Begin and end have to balance for odd sizes too: if a failed context were not pushed,
        // the end would take away somebody else's, and if it were not popped it would still be
        // current here.
        EXPECT_FALSE(UIGraphicsGetCurrentContext());
    }
}

// A layer in depth whose bounds are past any number of pixels, or no
// number, draws nothing and leaves the rest drawn.
TEST_F(Render, ALayerInDepthOfAnySizeLeavesTheRestDrawn) {
    // The four widths are no number, endless, finite but too many pixels for any surface, and the
    // same below zero.
    for (CGFloat width : {std::numeric_limits<CGFloat>::quiet_NaN(), std::numeric_limits<CGFloat>::infinity(), 1e30f,
                          -1e30f}) {
        SCOPED_TRACE(width);
        UIApplication::_reset();
        auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window->makeKeyAndVisible();
        auto deep = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 40, 40));
        deep->setBackgroundColor(UIColor::whiteColor());
        window->addSubview(deep);
        auto after = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(60, 60, 20, 20));
        after->setBackgroundColor(UIColor::greenColor());
        window->addSubview(after);
        input::settle();
        CATransform3D perspective = CATransform3DIdentity;
        // A perspective term sends the layer through the drawing for layers in depth, which is
        // another way than the flat transforms of the earlier case take.
        perspective.m34 = -1.0f / 400;
        deep->layer()->setTransform(perspective);
        // The bounds are set directly and last, after the turn has settled, so the bad width
        // reaches the drawing as it is.
        deep->layer()->setBounds(CGRectMake(0, 0, width, 40));
        // Makes sure the layer really counts as one in depth. If it did not, it would be drawn the
        // flat way and the case would test that a second time.
        ASSERT_TRUE(deep->layer()->hasTransform3D());
        cairo_surface_t *s = renderScreen();
        EXPECT_EQ(pixel(s, 70, 70), 0xFF00FF00u) << "the view drawn after it";
        cairo_surface_destroy(s);
    }
}

}  // namespace

// The drawing sends drawRect: to a view, and this line is what leads it to the method above.
PLATFORM_RUNTIME_REGISTER(Cross) { c.method<&Cross::drawRect>("drawRect:"); }

namespace {

// ---- controllers, presentation and the crown ----

std::vector<std::string> *appearanceLog = nullptr;

class LoggingController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(LoggingController, UIViewController)
    Id initWithName(const std::string &name) {
        // The name is stored before the ordinary initialiser is sent, so that whatever that one
        // sets off can already be logged under it. Its result is handed on as the result of this
        // one.
        name_ = name;
        return send<Id>(this, "init"_sel);
    }
    void log(const char *what) {
        // The log belongs to the case that is running and lives on its stack. Each case that sets
        // the pointer puts it back to null before it ends, since views and controllers are taken
        // down after that and would otherwise write to a vector that is gone. With null nothing is
        // logged.
        if (appearanceLog) appearanceLog->push_back(name_ + " " + what);
    }
    void viewWillAppear(bool) { log("willAppear"); }
    void viewDidAppear(bool) { log("didAppear"); }
    void viewWillDisappear(bool) { log("willDisappear"); }
    void viewDidDisappear(bool) { log("didDisappear"); }
    std::string name_;
};

class CrownDelegate : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CrownDelegate, QFObject)
    void offsetChanged(const Id &) { ++offsets; }
    // The state is noted each time the sequencer says it changed, so a repeated report of the same
    // state would show up as an extra entry.
    void idleChanged(const Id &s) { idles.push_back(platform::runtime::cast<KUICCrownInputSequencer>(s)->isIdle()); }
    void ended(const Id &) { ++ends; }
    int offsets = 0, ends = 0;
    std::vector<bool> idles;
};

class CrownView : public UIView {
  public:
    // The two methods are what the crown needs from a view: that it agrees to become first
    // responder, and a sequencer to turn.
    PLATFORM_RUNTIME_CLASS(CrownView, UIView)
    bool canBecomeFirstResponder() const { return true; }
    Id crownInputSequencer() const { return sequencer; }
    std::shared_ptr<KUICCrownInputSequencer> sequencer = std::make_shared<KUICCrownInputSequencer>();
};

class Controllers : public UITestCase {};

TEST_F(Controllers, PresentationAndDismissalCallAppearanceInOrderAndCompleteOnTheClock) {
    std::vector<std::string> log;
    appearanceLog = &log;
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    auto root = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("root"));
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto sheet = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("sheet"));
    bool presented = false;
    root->presentViewControllerAnimatedCompletion(sheet, true, [&] { presented = true; });
    // The relation between the two controllers is set up at once, while the completion waits for
    // the end of the slide. Code that asks who is presented during the transition already gets the
    // new answer.
    EXPECT_EQ(root->presentedViewController(), sheet);
    EXPECT_FALSE(presented);
    advance(kNavigationTransitionDuration);
    EXPECT_TRUE(presented);
    bool dismissed = false;
    sheet->dismissViewControllerAnimatedCompletion(true, [&] { dismissed = true; });
    advance(kNavigationTransitionDuration);
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    appearanceLog = nullptr;
    // The first two entries come from the window being shown. After that each transition tells
    // both sides what will happen before it tells either what did, and the side that leaves goes
    // first: root and then sheet on the way in, sheet and then root on the way out.
    std::vector<std::string> expected = {"root willAppear",     "root didAppear",      "root willDisappear",
                                         "sheet willAppear",    "root didDisappear",   "sheet didAppear",
                                         "sheet willDisappear", "root willAppear",     "sheet didDisappear",
                                         "root didAppear"};
    EXPECT_EQ(log, expected);
}

// A sheet a child controller presents over the whole screen takes the whole
// hierarchy off and brings it back: the parent is told too, so what it
// does on appearing (taking the crown back) happens again.
TEST_F(Controllers, ASheetAChildPresentsTakesItsParentOffAndBackToo) {
    std::vector<std::string> log;
    appearanceLog = &log;
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    auto root = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("root"));
    auto page = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("page"));
    root->addChildViewController(page);
    // The page needs both links, as a child controller and with its view inside the parent's, to
    // be told of appearances together with its parent.
    root->view()->addSubview(page->view());
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    // What the first showing logged is dropped, so the expected list starts with the sheet.
    log.clear();
    auto sheet = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("sheet"));
    // Without animation each step is over when the call returns, so no clock has to be advanced,
    // and the completions are left out.
    page->presentViewControllerAnimatedCompletion(sheet, false, nullptr);
    EXPECT_EQ(page->presentedViewController(), sheet);
    sheet->dismissViewControllerAnimatedCompletion(false, nullptr);
    EXPECT_EQ(page->presentedViewController(), nullptr);
    appearanceLog = nullptr;
    // In each group the parent is told before its child. The sheet, presented by the page, takes
    // off root as well, and it comes back with both: six entries on the way in and six on the way
    // out.
    std::vector<std::string> expected = {"root willDisappear", "page willDisappear", "sheet willAppear",
                                         "root didDisappear",  "page didDisappear",  "sheet didAppear",
                                         "sheet willDisappear", "root willAppear",    "page willAppear",
                                         "sheet didDisappear", "root didAppear",     "page didAppear"};
    EXPECT_EQ(log, expected);
}

// A window with a logging root that presents a logging sheet at once.
struct PresentedSheet {
    PresentedSheet() {
        window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        root = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("root"));
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        sheet = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("sheet"));
        // Presented without animation, so the sheet is fully there when the constructor returns.
        // The cases set their log only after this, and it holds nothing of the presentation.
        root->presentViewControllerAnimatedCompletion(sheet, false, nullptr);
    }
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<LoggingController> root, sheet;
};

// Dismissed again while it fades (a second tap, a timer): the sheet leaves
// once, each controller is told once, and every completion runs.
TEST_F(Controllers, ASecondDismissalWhileTheFirstRunsTellsNothingTwice) {
    PresentedSheet s;
    std::vector<std::string> log;
    appearanceLog = &log;
    int completions = 0;
    s.sheet->dismissViewControllerAnimatedCompletion(true, [&] { ++completions; });
    advance(kNavigationTransitionDuration / 2);
    // The second call comes halfway through the fade and goes to the presenter, not to the sheet,
    // which is the other way to ask for the same dismissal. It may not start anything new, but its
    // completion has to run all the same.
    s.root->dismissViewControllerAnimatedCompletion(true, [&] { ++completions; });
    // Two whole durations cover the rest of the first fade and also a second one, had the second
    // call wrongly begun it halfway. Its callbacks would then be in the log.
    advance(kNavigationTransitionDuration * 2);
    appearanceLog = nullptr;
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(s.root->presentedViewController(), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"sheet willDisappear", "root willAppear", "sheet didDisappear",
                                              "root didAppear"}));
}

// What is presented while a sheet fades out is the presenter's, and stays
// on screen once the fading one has gone.
TEST_F(Controllers, APresentationDuringADismissalIsThePresentersAndStays) {
    PresentedSheet s;
    s.sheet->dismissViewControllerAnimatedCompletion(true, nullptr);
    auto next = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("next"));
    std::vector<std::string> log;
    appearanceLog = &log;
    // The old sheet is still fading when root presents the next one, and this one is there at
    // once. From now on root has a new presented controller, which the end of the old fade must
    // not clear.
    s.root->presentViewControllerAnimatedCompletion(next, false, nullptr);
    advance(kNavigationTransitionDuration * 2);
    appearanceLog = nullptr;
    EXPECT_EQ(s.root->presentedViewController(), next);
    EXPECT_EQ(next->presentingViewController(), s.root);
    EXPECT_EQ(next->view()->window(), s.window);
    EXPECT_EQ(s.sheet->view()->superview(), nullptr);
    // The dismissal would ordinarily end by telling root that it appeared. Root is covered again
    // by then, so it must not be told, which the log below confirms.
    EXPECT_FALSE(s.root->_isAppeared()) << "covered by the new sheet";
    EXPECT_TRUE(next->_isAppeared());
    EXPECT_EQ(std::count(log.begin(), log.end(), "root didAppear"), 0) << ::testing::PrintToString(log);

    // Ends the second presentation to show that the state was left whole: root can dismiss it as
    // usual and does appear now.
    s.root->dismissViewControllerAnimatedCompletion(false, nullptr);
    EXPECT_EQ(s.root->presentedViewController(), nullptr);
    EXPECT_EQ(next->view()->superview(), nullptr);
    EXPECT_TRUE(s.root->_isAppeared());
}

// Taken off at once while it still slides in: the slide's end tells no one
// that the sheet appeared or that the screen beneath went.
TEST_F(Controllers, ADismissalDuringAPresentationIsWhereItEnds) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    auto root = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("root"));
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto sheet = make<LoggingController>(LoggingController::runtimeClass(), "initWithName:"_sel, std::string("sheet"));
    bool presented = false;
    root->presentViewControllerAnimatedCompletion(sheet, true, [&] { presented = true; });
    advance(kNavigationTransitionDuration / 2);
    // This dismissal is not animated, so it is over at once while the slide it undoes has half its
    // time left.
    sheet->dismissViewControllerAnimatedCompletion(false, nullptr);
    // Goes well past the moment at which the slide would have ended. Its end still comes and still
    // runs the completion, but it may no longer report the sheet as shown or root as covered.
    advance(kNavigationTransitionDuration * 2);
    EXPECT_TRUE(presented) << "its completion still runs";
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_TRUE(root->_isAppeared());
    EXPECT_FALSE(sheet->_isAppeared());
}

// Back pressed while a push still slides in: the push's end must not take
// the screen beneath off again, once the pop has brought it back.
TEST_F(Controllers, APopDuringAPushLeavesTheScreenBeneathShown) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    auto root = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
    auto nav = make<UINavigationController>(UINavigationController::runtimeClass(), "initWithRootViewController:"_sel, root);
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    input::settle();
    auto card = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
    nav->pushViewControllerAnimated(card, true);
    advance(kNavigationTransitionDuration / 2);
    ASSERT_TRUE(nav->isTransitioning());
    ASSERT_NE(nav->popViewControllerAnimated(true), nullptr);
    // The push began at 0 and the pop at half a duration. Now, at 1.25 durations, the push's end
    // has passed and the pop, three quarters through, is still running. This is the gap in which a
    // push that finished as usual would take root's view away.
    advance(kNavigationTransitionDuration * 3 / 4);
    EXPECT_TRUE(nav->isTransitioning()) << "the pop still slides";
    EXPECT_EQ(root->view()->superview(), nav->view());
    // One more duration brings the pop to its end as well. The root view is in place and the
    // card's view has left the hierarchy.
    advance(kNavigationTransitionDuration);
    EXPECT_FALSE(nav->isTransitioning());
    EXPECT_EQ(root->view()->superview(), nav->view());
    EXPECT_EQ(card->view()->superview(), nullptr);
}

TEST_F(Controllers, TheCrownDrivesTheFirstRespondersSequencerUntilItRests) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto view = make<CrownView>(CrownView::runtimeClass(), "initWithFrame:"_sel, window->bounds());
    window->addSubview(view);
    auto delegate = std::make_shared<CrownDelegate>();
    view->sequencer->setDelegate(delegate);
    view->sequencer->setScreenSpaceMultiplier(2);
    // The view is in the window and has a sequencer, but the crown looks for the first responder
    // and not for a view that could use it, so the turn goes nowhere.
    EXPECT_FALSE(input::rotateCrown(5)) << "nothing is first responder yet";
    ASSERT_TRUE(view->becomeFirstResponder());
    EXPECT_TRUE(input::rotateCrown(5));
    EXPECT_TRUE(input::rotateCrown(5));
    // Each turn of 5 counts double with the multiplier, so two turns give 5 * 2 + 5 * 2 = 20. The
    // delegate hears of both offsets, but of the change from idle only once, since the sequencer
    // was already moving when the second turn came.
    EXPECT_EQ(view->sequencer->offset(), 20);
    EXPECT_EQ(delegate->offsets, 2);
    EXPECT_EQ(delegate->idles, std::vector<bool>{false});
    // After this pause without a turn the crown counts as at rest: the sequencer reports idle once
    // more, this time true, and tells the end of the movement a single time.
    advance(0.3);
    EXPECT_EQ(delegate->idles, (std::vector<bool>{false, true}));
    EXPECT_EQ(delegate->ends, 1);
    view->removeFromSuperview();
    EXPECT_FALSE(view->isFirstResponder()) << "leaving the window resigns";
}

}  // namespace

// The selectors have to be spelled as the toolkit sends them, with the colon for the argument. A
// method missing from this list would not be called and its entry would be missing from the log.
PLATFORM_RUNTIME_REGISTER(LoggingController) {
    c.method<&LoggingController::initWithName>("initWithName:");
    c.method<&LoggingController::viewWillAppear>("viewWillAppear:");
    c.method<&LoggingController::viewDidAppear>("viewDidAppear:");
    c.method<&LoggingController::viewWillDisappear>("viewWillDisappear:");
    c.method<&LoggingController::viewDidDisappear>("viewDidDisappear:");
}
PLATFORM_RUNTIME_REGISTER(CrownDelegate) {
    // The sequencer reaches its delegate by these selectors, and each passes the sequencer itself
    // along, which is how idleChanged() can ask for the state.
    c.method<&CrownDelegate::offsetChanged>("crownInputSequencerOffsetDidChange:");
    c.method<&CrownDelegate::idleChanged>("crownInputSequencerIdleDidChange:");
    c.method<&CrownDelegate::ended>("crownInputSequencerDidEndDecelerating:");
}
PLATFORM_RUNTIME_REGISTER(CrownView) {
    c.method<&CrownView::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.method<&CrownView::crownInputSequencer>("crownInputSequencer");
}

namespace {

// ---- the tiled layout ----

class Tile : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(Tile, UIView)
    void setEasing(float e) { easing = e; }
    // Both fields start at -1, a value the tile never receives in use, so a tile that was not told
    // anything can be told from one that was.
    float easing = -1;
    int64_t shown = -1;
};

// The activity page's arrangement: one full tile, then tiles a third of the
// height, inset top 2, left 1, bottom 2, right 1.
class TileSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TileSource, QFObject)
    int64_t sections(const Id &) const { return 2; }
    int64_t tiles(const Id &, int64_t section) const { return section == 0 ? 1 : count; }
    UIEdgeInsets insets(const Id &, int64_t section) const {
        return section == 0 ? UIEdgeInsetsZero : UIEdgeInsetsMake(2, 1, 2, 1);
    }
    CGSize size(const Id &view, int64_t section) const {
        // The size depends on the layout view's frame at the time of asking: for a view 176 high a
        // tile of the second section is 58.67 high, and the full tile has the size of the view.
        CGRect f = platform::runtime::cast<UIView>(view)->frame();
        return section == 0 ? f.size : CGSizeMake(f.size.width, f.size.height / 3);
    }
    Id tile(const Id &view, const Id &path) {
        auto layout = platform::runtime::cast<KUICTiledLayoutView>(view);
        // The dequeue gives a tile that is free or makes a new one of the class asked for, so what
        // comes back may still carry what it showed before. That is why shown is set each time.
        auto t = platform::runtime::cast<Tile>(layout->dequeueTileOfClassForIndexPath(Tile::runtimeClass(), path));
        auto p = platform::runtime::cast<QFIndexPath>(path);
        t->shown = p->section() == 0 ? 0 : p->row() + 1;
        // Each request adds an entry, also when the tile is a reused one. The list thus counts how
        // often the layout asked, which the reload check below relies on.
        made.push_back(t.get());
        return t;
    }
    void tapped(const Id &, const Id &path) { taps.push_back(platform::runtime::cast<QFIndexPath>(path)->row()); }
    int64_t count = 8;
    std::vector<Tile *> made;
    std::vector<int64_t> taps;
};

class Tiles : public UITestCase {};

TEST_F(Tiles, LaysOutSectionsReusesTilesByClassAndFindsThemByPoint) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto source = std::make_shared<TileSource>();
    auto layout = make<KUICTiledLayoutView>(KUICTiledLayoutView::runtimeClass(), "initWithFrame:"_sel,
                                            CGRectMake(0, 19, 156, 176));
    layout->setDataSource(source);
    layout->setDelegate(source);
    window->addSubview(layout);
    input::settle();
    CGFloat third = 176.0f / 3;
    // One full tile of 176 and eight of 58.67 make about 645.3. The insets add nothing to this:
    // they are taken from inside each tile's place.
    EXPECT_EQ(layout->contentSize(), CGSizeMake(156, 176 + 8 * third));
    auto first = platform::runtime::cast<Tile>(layout->tileAtIndexPath(std::make_shared<QFIndexPath>(0, 0)));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->frame(), CGRectMake(0, 0, 156, 176));
    EXPECT_EQ(first->easing, 1.0f);
    EXPECT_EQ(objectsOf(layout->visibleTiles()).size(), 1u) << "only what is on screen";

    // Scrolled down by one screen: the ring tile leaves, tiles 1 to 3 come.
    layout->setContentOffset(CGPointMake(0, 176));
    input::settle();
    auto second = platform::runtime::cast<Tile>(layout->tileAtIndexPath(std::make_shared<QFIndexPath>(1, 0)));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second.get(), first.get()) << "the tile that left was reused";
    CGRect f = second->frame();
    // The place of the first small tile starts at 176, and the insets shrink the tile within it: 1
    // from the left, 2 from the top, a width of 156 - 2 = 154 and a height of 58.67 - 4 = 54.67.
    EXPECT_EQ(f.origin, CGPointMake(1, 178));
    EXPECT_FLOAT_EQ(f.size.width, 154);
    EXPECT_NEAR(f.size.height, third - 4, 1e-4);
    EXPECT_EQ(objectsOf(layout->visibleTiles()).size(), 3u);
    // The point is in content coordinates, so the scrolled-off height is part of it. Ten points
    // into the second third is row 1 of section 1, counting from 0.
    auto path = platform::runtime::cast<QFIndexPath>(layout->indexPathAtPoint(CGPointMake(50, 176 + third + 10)));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->section(), 1);
    EXPECT_EQ(path->row(), 1);
    // The target asked for is 176 + 82.1 = 258.1. The tiles start at 178, 236.7 and 295.3, insets
    // included, and the middle one is nearest, so the scroll comes to rest there and not between
    // two tiles.
    CGPoint rest = layout->adjustTargetContentOffsetVerticalGravity(CGPointMake(0, 176 + third * 1.4f), 0);
    EXPECT_NEAR(rest.y, 176 + 2 + third, 0.01);

    // This point is on the screen. The layout starts at 19, so it is 88 into the view, and 176 +
    // 88 = 264 in the content, which lies in row 1, from 234.7 to 293.3.
    ASSERT_TRUE(input::tap(CGPointMake(50, 19 + third * 1.5f)));
    EXPECT_EQ(source->taps, std::vector<int64_t>{1});

    // Back and forth: each place gets the tile that last showed it.
    auto shownAt = [&](int64_t row) { return layout->tileAtIndexPath(std::make_shared<QFIndexPath>(1, row)).get(); };
    // Which object stands in which place is noted before scrolling away. After the way back each
    // row has to get the same object again, not just any free one, so that no tile has to be
    // filled anew with another row's content.
    const std::vector<QFObject *> shown{shownAt(0), shownAt(1), shownAt(2)};
    layout->setContentOffset(CGPointMake(0, 0));
    input::settle();
    layout->setContentOffset(CGPointMake(0, 176));
    input::settle();
    EXPECT_EQ((std::vector<QFObject *>{shownAt(0), shownAt(1), shownAt(2)}), shown);

    // Reloading one tile asks for it again; the rest stay.
    size_t before = source->made.size();
    // A reload of one item asks the source for that one tile again. If the whole section were
    // asked for, the count would go up by three.
    layout->reloadDataInSectionItemIndexes(1, std::make_shared<platform::runtime::QFNumber>(int64_t{0}));
    EXPECT_EQ(source->made.size(), before + 1);
    int told = 0;
    auto observation = platform::runtime::observeValueForKey(layout, "contentSize", platform::runtime::kObservingDefault,
                                                             [&](const platform::runtime::KeyValueChange &) { ++told; });
    // Changing the count does nothing by itself; the layout learns of it at the reload. The
    // content shrinks to 176 + 2 * 58.67, about 293.3, and the observer is told of that one
    // change.
    source->count = 2;
    layout->reloadData();
    EXPECT_EQ(layout->contentSize().height, 176 + 2 * third);
    EXPECT_EQ(told, 1) << "observers of the content size hear of it";
}

// A data source of one section of tiles of any count and size.
class OddTiles : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(OddTiles, QFObject)
    int64_t tiles(const Id &, int64_t) const { return count; }
    CGSize size(const Id &, int64_t) const { return tileSize; }
    Id tile(const Id &view, const Id &path) {
        return platform::runtime::cast<KUICTiledLayoutView>(view)->dequeueTileOfClassForIndexPath(UIView::runtimeClass(), path);
    }
    int64_t count = 0;
    CGSize tileSize;
};

// Tiles are laid in as many columns as fit, however many that is, and a
// count of none or fewer takes no room.
TEST_F(Tiles, AnyCountAndSizeOfTilesTakesTheRowsItFills) {
    struct Case {
        const char *name;
        int64_t count;
        CGSize size;
        CGFloat height;  // of the content
    };
    // Three tiles of 50 fit into 156, so seven fill three rows of 10, 30 in all. With a width of
    // 1e-30 the number of columns that fit is about 1.6e32, more than any integer holds; it has to
    // be limited before it is converted, and the seven tiles then share one row.
    for (const Case &c : {Case{"three to a row", 7, {50, 10}, 30}, Case{"none", 0, {50, 10}, 0},
                          Case{"fewer than none", -5, {50, 10}, 0}, Case{"a row of the most columns", 7, {1e-30f, 10}, 10}}) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<OddTiles>();
        source->count = c.count;
        source->tileSize = c.size;
        auto layout = make<KUICTiledLayoutView>(KUICTiledLayoutView::runtimeClass(), "initWithFrame:"_sel,
                                                CGRectMake(0, 0, 156, 176));
        layout->setDataSource(source);
        layout->reloadData();
        EXPECT_EQ(layout->contentSize(), CGSizeMake(156, c.height));
        // The content is never higher than the view here, so each tile is on the screen and has to
        // be there. A negative count is taken as none.
        EXPECT_EQ(objectsOf(layout->visibleTiles()).size(), static_cast<size_t>(std::max<int64_t>(c.count, 0)));
    }
}

}  // namespace

// The methods for sections, insets and taps are left out on purpose of the list: a source without
// them has one section and no insets.
PLATFORM_RUNTIME_REGISTER(OddTiles) {
    c.method<&OddTiles::tiles>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&OddTiles::size>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&OddTiles::tile>("tiledLayoutView:tileAtIndexPath:");
}
PLATFORM_RUNTIME_REGISTER(Tile) { c.method<&Tile::setEasing>("setEasing:"); }
PLATFORM_RUNTIME_REGISTER(TileSource) {
    c.method<&TileSource::sections>("numberOfSectionsInTiledLayoutView:");
    c.method<&TileSource::tiles>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&TileSource::insets>("tiledLayoutView:insetsForTilesInSection:");
    c.method<&TileSource::size>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&TileSource::tile>("tiledLayoutView:tileAtIndexPath:");
    c.method<&TileSource::tapped>("tiledLayoutView:tappedCellAtIndexPath:");
}

namespace {

class SwipeGesture : public UITestCase {};

// Counts the swipes it hears.
class SwipeTarget : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SwipeTarget, QFObject)
    void swiped(const Id &) { ++count; }
    int count = 0;
};

PLATFORM_RUNTIME_REGISTER(SwipeTarget) { c.method<&SwipeTarget::swiped>("swiped:"); }

TEST_F(SwipeGesture, ATouchThatTravelsFarEnoughInItsDirectionIsASwipeAndNotATap) {
    UIApplication::launch("", "");
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto target = std::make_shared<SwipeTarget>();
    // The swipe and the tap recogniser share the target and the selector, so the count does not
    // say which of them was heard. The case keeps them apart by adding the tap later.
    auto swipe = make<UISwipeGestureRecognizer>(UISwipeGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                                Id(target), std::string("swiped:"));
    swipe->setDirection(UISwipeGestureRecognizerDirectionUp);
    auto tap = make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                            Id(target), std::string("swiped:"));
    window->addGestureRecognizer(swipe);
    struct Case {
        CGPoint from, to;
        // Sixty points upwards are a swipe and twenty are not enough. The same sixty downwards go
        // against the direction set. The last touch does go up by 30, but 80 sideways, so its main
        // direction is another one.
        int heard;
    } cases[] = {
        {{50, 120}, {50, 60}, 1},   // up
        {{50, 60}, {50, 120}, 0},   // down
        {{50, 120}, {50, 100}, 0},  // too short
        {{20, 120}, {100, 90}, 0},  // mostly sideways
    };
    for (const Case &c : cases) {
        target->count = 0;
        // True means that the touch was delivered, not that anything recognised it: it is also
        // true for the three touches nobody answers.
        ASSERT_TRUE(input::swipe(c.from, c.to));
        EXPECT_EQ(target->count, c.heard) << c.to.y;
    }
    // A touch that hardly moves is the tap recogniser's.
    window->addGestureRecognizer(tap);
    target->count = 0;
    // One point of movement is nothing to a swipe, and still little enough for a tap.
    ASSERT_TRUE(input::swipe({50, 120}, {50, 119}));
    EXPECT_EQ(target->count, 1);
    // With the swipe off, the long touch must not fall to the tap recogniser instead. It moved too
    // far for a tap, so nobody hears it.
    swipe->setEnabled(false);
    target->count = 0;
    ASSERT_TRUE(input::swipe({50, 120}, {50, 60}));
    EXPECT_EQ(target->count, 0);
}

// A button's own tap wins over a one-tap recogniser of a view it sits in;
// a disabled button lets it through, as a plain view does, and the button's
// own recogniser still has it.
TEST_F(SwipeGesture, AButtonKeepsItsTapFromTheRecognisersOfTheViewsItSitsIn) {
    UIApplication::launch("", "");
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto pane = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{{0, 0}, {150, 150}});
    window->addSubview(pane);
    auto button = UIButton::buttonWithType(UIButtonTypeSystem);
    button->setFrame({{10, 10}, {60, 40}});
    pane->addSubview(button);
    auto plain = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{{80, 10}, {60, 40}});
    pane->addSubview(plain);
    // Two targets, so that the button's action and the recogniser can be told apart though both
    // send the same selector.
    auto pressed = std::make_shared<SwipeTarget>(), tapped = std::make_shared<SwipeTarget>();
    button->addTargetActionForControlEvents(Id(pressed), "swiped:", UIControlEventTouchUpInside);

    auto windowTap = make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                                  Id(tapped), std::string("swiped:"));
    window->addGestureRecognizer(windowTap);
    struct Case {
        const char *what;
        std::function<void()> arrange;
        CGPoint at;
        // Each tap is expected to reach exactly one of the two, never both and never neither. The
        // points are the centres of the button, from (10, 10) to (70, 50), and of the plain view
        // beside it.
        int buttonHeard, recogniserHeard;
    } cases[] = {
        {"a button under the window's tap", [] {}, {40, 30}, 1, 0},
        {"a plain view under the window's tap", [] {}, {110, 30}, 0, 1},
        {"a disabled button", [&] { button->setEnabled(false); }, {40, 30}, 0, 1},
    };
    for (const Case &c : cases) {
        // Undoes what an earlier case may have arranged, so the cases do not depend on their
        // order.
        button->setEnabled(true);
        c.arrange();
        pressed->count = tapped->count = 0;
        ASSERT_TRUE(input::tap(c.at)) << c.what;
        EXPECT_EQ(pressed->count, c.buttonHeard) << c.what;
        EXPECT_EQ(tapped->count, c.recogniserHeard) << c.what;
    }
    button->setEnabled(true);
    // The window's recogniser uses the same target as the one added next. It has to go first, or a
    // count of one could come from either.
    window->removeGestureRecognizer(windowTap);
    auto own = make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                            Id(tapped), std::string("swiped:"));
    button->addGestureRecognizer(own);
    pressed->count = tapped->count = 0;
    ASSERT_TRUE(input::tap({40, 30}));
    EXPECT_EQ(tapped->count, 1);
    // This turns the first case round: a recogniser on the button itself comes before the button's
    // action, while one on a view around it comes after.
    EXPECT_EQ(pressed->count, 0) << "a recogniser that recognised cancels the button's touch";
}

}  // namespace

// Lengths past what the text engine counts are held within it: a width
// past it (an endless one) is no width, a kern that is not a number none.
TEST_F(Layout, TextLengthsPastTheTextEnginesRangeAreHeldWithinIt) {
    TextLayoutOptions lines;
    lines.font = UIFont::systemFontOfSize(15);
    lines.numberOfLines = 0;
    const QFAttributedString text("Two words\nand a line");
    // A width of 0 sets no limit, so the text has two lines from its own break and wraps nowhere.
    // The widths below have to give the same, as none of them could make the text wrap.
    const CGSize unlimited = measureText(text, lines, 0);
    ASSERT_GT(unlimited.width, 0);
    for (CGFloat width : {std::numeric_limits<CGFloat>::max(), std::numeric_limits<CGFloat>::infinity(), CGFloat(1e7)}) {
        SCOPED_TRACE(width);
        EXPECT_EQ(measureText(text, lines, width), unlimited);
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        label->setNumberOfLines(0);
        label->setFont(lines.font);
        label->setText(text.string());
        // The label is taken the same way as the bare function, here with an endless height too,
        // because it passes the width through steps of its own first.
        EXPECT_EQ(label->sizeThatFits(CGSizeMake(width, width)), unlimited);
    }

    TextLayoutOptions one;
    one.font = lines.font;
    const CGSize plain = measureText(QFAttributedString("Kerned"), one, 0);
    // The kern is a number object that holds no number. Added to the advance of each letter it
    // would make the whole width NaN, so it has to count as no kern.
    const QFAttributedString nanKern("Kerned", {{QFKernAttributeName, std::make_shared<platform::runtime::QFNumber>(std::nan(""))}});
    EXPECT_EQ(measureText(nanKern, one, 0), plain);
}

// A font size far past any screen is held to the largest the text engine
// makes, and one that is no number is its smallest: neither wraps into a
// negative size, leaves text of every size undrawn afterwards, nor is
// taken for another font's kept metrics.
TEST_F(Layout, FontSizesPastTheTextEnginesRangeAreHeldWithinIt) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 10, 136, 40));
    label->setText("Still drawn");
    label->setTextColor(UIColor::whiteColor());
    window->addSubview(label);
    auto litPixels = [] {
        // The settle draws in whatever layout is still open. Then the bright pixels of the whole
        // screen are counted, which makes one number that changes if the label is missing or drawn
        // at another size.
        input::settle();
        cairo_surface_t *s = renderScreen();
        size_t lit = 0;
        const unsigned char *data = cairo_image_surface_get_data(s);
        for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
            for (int x = 0; x < cairo_image_surface_get_width(s); ++x)
                lit += data[size_t(y) * size_t(cairo_image_surface_get_stride(s)) + size_t(x) * 4] > 0x40;
        cairo_surface_destroy(s);
        return lit;
    };
    const size_t drawn = litPixels();
    ASSERT_GT(drawn, 0u);

    // What a font of half a point reports stands for the smallest the engine makes, and a size
    // that is no number has to give the same.
    const CGFloat smallest = UIFont::systemFontOfSize(0.5f)->ascender();
    for (CGFloat size : {CGFloat(2e5), CGFloat(3e6), CGFloat(1e30), std::numeric_limits<CGFloat>::infinity()}) {
        SCOPED_TRACE(size);
        TextLayoutOptions huge;
        huge.font = UIFont::systemFontOfSize(size);
        // A size that overflowed into a negative one would show here as a height, or below as an
        // ascender, that is not above zero.
        EXPECT_GT(measureText(QFAttributedString("Sized"), huge, 0).height, 0);
        EXPECT_GT(huge.font->ascender(), 0);
        // Asked again after each huge font, since that is when a wrong answer could come up: a NaN
        // equals nothing, not even itself, so in a table of kept metrics it could be taken for
        // another font's entry.
        EXPECT_EQ(UIFont::systemFontOfSize(std::nanf(""))->ascender(), smallest);
        // The label's own font never changes, so the count has to stay exactly the same. If a huge
        // font broke something in the shared text engine, the label would be the one to lose its
        // text.
        EXPECT_EQ(litPixels(), drawn) << "text of other sizes still draws";
    }
    TextLayoutOptions none, small;
    none.font = UIFont::systemFontOfSize(std::nanf(""));
    small.font = UIFont::systemFontOfSize(0.5f);
    EXPECT_EQ(measureText(QFAttributedString("Sized"), none, 0), measureText(QFAttributedString("Sized"), small, 0));
}

// Measures and font metrics are kept between layouts: each follows the
// label's text, font and width, never an earlier one's.
TEST_F(Layout, KeptMeasuresFollowTextFontAndWidth) {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setNumberOfLines(0);
    label->setText("abc");
    label->setFont(UIFont::systemFontOfSize(12));
    const CGSize small = label->sizeThatFits(CGSizeMake(200, 0));
    label->setFont(UIFont::systemFontOfSize(24));
    const CGSize large = label->sizeThatFits(CGSizeMake(200, 0));
    EXPECT_GT(large.width, small.width);
    EXPECT_GT(large.height, small.height);
    label->setText("abc abc abc abc abc abc");
    const CGSize longer = label->sizeThatFits(CGSizeMake(200, 0));
    EXPECT_GT(longer.width, large.width);
    EXPECT_GT(label->sizeThatFits(CGSizeMake(60, 0)).height, longer.height);  // wraps at a narrower width
    label->setText("abc");
    label->setFont(UIFont::systemFontOfSize(12));
    // Text, font and width are back where they began, with other measures made in between. The
    // first result has to come again, to the bit.
    EXPECT_EQ(label->sizeThatFits(CGSizeMake(200, 0)), small);
    EXPECT_GT(UIFont::systemFontOfSize(24)->ascender(), UIFont::systemFontOfSize(12)->ascender());
    // Descenders are negative, as they lie below the baseline, so the larger font has the smaller
    // value.
    EXPECT_LT(UIFont::systemFontOfSize(24)->descender(), UIFont::systemFontOfSize(12)->descender());
    EXPECT_NE(UIFont::boldSystemFontOfSize(24)->ascender(), 0);
}

// Text that is not UTF-8 (a name as a peer sent it) is drawn, each byte of
// a broken sequence as "?", not dropped whole by the text library.
// A text appended to itself holds its runs twice over, each half styled as
// the original was.
TEST_F(Layout, ATextAppendedToItselfKeepsItsStylesInBothHalves) {
    auto red = UIColor::redColor(), blue = UIColor::blueColor();
    auto text = std::make_shared<QFMutableAttributedString>("ab", std::map<std::string, Id>{{QFForegroundColorAttributeName, red}});
    text->appendAttributedString(std::make_shared<QFAttributedString>(
        "cd", std::map<std::string, Id>{{QFForegroundColorAttributeName, blue}}));
    // Source and target are one object here. The runs to add have to be read before the text
    // starts to grow; a loop over the list it is adding to would find no end, or lose its place
    // when the storage moves.
    text->appendAttributedString(text);
    ASSERT_EQ(text->string(), "abcdabcd");
    // Four letters with two of each colour, twice. Checking by letter rather than by run leaves it
    // open whether neighbouring runs of one colour are merged.
    const std::vector<Id> colours = {red, red, blue, blue, red, red, blue, blue};
    for (size_t i = 0; i < colours.size(); ++i) {
        auto attributes = text->attributesAtIndex(i);
        auto it = attributes.find(QFForegroundColorAttributeName);
        ASSERT_NE(it, attributes.end()) << i;
        EXPECT_EQ(it->second, colours[i]) << i;
    }
}

TEST_F(Layout, TextThatIsNotUtf8IsMeasuredWithItsBrokenBytesShownAsQuestionMarks) {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setFont(UIFont::systemFontOfSize(17));
    // In the expected text each broken byte has its own question mark, while complete sequences
    // stay as they are. The second text gives its length, 9, because it contains a zero byte, at
    // which a plain literal would end.
    const struct {
        std::string broken, shown;
    } cases[] = {
        {"ab\xff\xc3" "cd\xc3\xa9", "ab??cd\xc3\xa9"},
        {std::string("ab\0\xe2\x82" "cd\xc3\xa9", 9), "ab???cd\xc3\xa9"},
        {"\xc3\xa9\xed\xa0\x80", "\xc3\xa9???"},  // a surrogate's encoding
    };
    for (const auto &c : cases) {
        label->setText(c.shown);
        const CGSize shown = label->sizeThatFits(CGSizeMake(300, 0));
        label->setText(c.broken);
        // What is compared is the measured size, so the broken text has to take as much room as
        // the replaced one. Dropping the text, or just the broken bytes, would make it narrower.
        EXPECT_EQ(label->sizeThatFits(CGSizeMake(300, 0)), shown) << c.shown;
    }
}

// Bounds: met at their bound where nothing else decides, a size held to
// one, and the fitting size the least that holds them all.
TEST_F(Layout, BoundsAndPrioritiesOfTheSolver) {
    auto box = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 200, 300));
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setText("abc");
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    box->addSubview(label);
    // The name hides the toolkit's own make from here on, so the views have to be created above
    // this line. The multiplier is fixed at 1.
    auto make = [&](const Id &a, int64_t aa, int64_t rel, const Id &b, int64_t ba, CGFloat k) {
        return UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(a, aa, rel, b, ba, 1, k);
    };
    auto top = make(label, UILayoutAttributeTop, 0, box, UILayoutAttributeTop, 10);
    auto left = make(label, UILayoutAttributeLeft, 0, box, UILayoutAttributeLeft, 0);
    // The label's lower edge may be at most at 300 - 20 = 280 in the laid-out box. That is a limit
    // and not a place to go to: the label starts at 10 and ends where its natural height puts it.
    auto bottom = make(label, UILayoutAttributeBottom, -1, box, UILayoutAttributeBottom, -20);  // at most 20 above
    auto wide = make(label, UILayoutAttributeWidth, 1, nullptr, 0, 120);                       // at least 120
    for (auto &c : {top, left, bottom, wide}) c->setActive(true);
    EXPECT_EQ(bottom->relation(), -1);
    const CGFloat natural = label->intrinsicContentSize().height;
    // Laid out: a bound does not stretch the label; its width is held to the least.
    layoutSubviewsWithConstraints(*box);
    EXPECT_EQ(label->frame().size.height, natural);
    // The text is narrower than 120, so the lower bound decides and is met exactly, without going
    // past it.
    EXPECT_EQ(label->frame().size.width, 120);
    // Fitted: the least box that keeps the label 20 above its bottom.
    EXPECT_FLOAT_EQ(systemLayoutSizeFittingSize(*box, UILayoutFittingCompressedSize).height, 10 + natural + 20);
    // Of two that disagree the higher priority holds, whichever came first.
    auto low = make(label, UILayoutAttributeLeft, 0, box, UILayoutAttributeLeft, 50);
    low->setPriority(UILayoutPriorityDefaultLow);
    // The strong constraint is taken out and put back after the weak one, so that it is the later
    // of the two. It was the earlier one for the first half of the case; a solver that went by
    // order would give 50 in one of the arrangements.
    left->setActive(false);
    low->setActive(true);
    left->setActive(true);
    layoutSubviewsWithConstraints(*box);
    EXPECT_EQ(label->frame().origin.x, 0);
}

// A size made equal to the box's is the box's, laid out, whatever the
// view's own; fitted, the view's own decides the box.
TEST_F(Layout, ASizeEqualToTheBoxsTakesTheBoxs) {
    auto box = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 200, 300));
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setText("abc");
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    box->addSubview(label);
    auto make = [&](const Id &a, int64_t aa, const Id &b, int64_t ba, CGFloat k) {
        return UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(a, aa, 0, b, ba, 1, k);
    };
    for (auto &c : {make(label, UILayoutAttributeWidth, box, UILayoutAttributeWidth, 0),
                    make(label, UILayoutAttributeTop, box, UILayoutAttributeTop, 0),
                    make(label, UILayoutAttributeLeft, box, UILayoutAttributeLeft, 0)})
        c->setActive(true);
    const CGFloat natural = label->intrinsicContentSize().width;
    // The text has to be narrower than the box, or 200 could be its own width and the next check
    // would say nothing.
    ASSERT_LT(natural, 200);
    layoutSubviewsWithConstraints(*box);
    EXPECT_EQ(label->frame().size.width, 200);
    // In the layout the box is given and the label follows it. In the fitting nothing gives the
    // box a width, so the same constraint works the other way round and the label's natural width
    // becomes the box's.
    EXPECT_FLOAT_EQ(systemLayoutSizeFittingSize(*box, UILayoutFittingCompressedSize).width, natural);
    // Laid out a second time at another width: the label was stretched to 200 before, and that
    // must not stay with it as if it were its own size.
    box->setFrame(CGRectMake(0, 0, 90, 300));
    layoutSubviewsWithConstraints(*box);
    EXPECT_EQ(label->frame().size.width, 90);
}

// Fitted, a view with no size of its own whose width is made equal to the
// box's gives the box the width it has.
TEST_F(Layout, AFittedBoxTakesTheWidthOfAViewWithNoSizeOfItsOwn) {
    auto box = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    // A plain view has no natural size the way a label has. The 150 it was made with is the one
    // width there is to go by, since the box itself starts at zero.
    auto panel = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 150, 40));
    panel->setTranslatesAutoresizingMaskIntoConstraints(false);
    box->addSubview(panel);
    for (auto &c : {UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
                        panel, UILayoutAttributeWidth, 0, box, UILayoutAttributeWidth, 1, 0),
                    UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
                        panel, UILayoutAttributeLeft, 0, box, UILayoutAttributeLeft, 1, 0),
                    UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
                        panel, UILayoutAttributeTop, 0, box, UILayoutAttributeTop, 1, 0)})
        c->setActive(true);
    const CGSize fitted = systemLayoutSizeFittingSize(*box, UILayoutFittingCompressedSize);
    // Without this rule both widths would be unknown and equal, which zero satisfies as well, and
    // the box would close up around a panel that is 150 wide.
    EXPECT_EQ(fitted.width, 150);
}

namespace {

// A scroll view's delegate: where the scroll view stood each time it told,
// and the scroll view it was told by, kept.
class StepListener : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(StepListener, QFObject)
    void didScroll(const Id &scrollView) {
        auto scroll = platform::runtime::cast<UIScrollView>(scrollView);
        // A sender that is not a scroll view is noted as -1, which none of the expected offsets
        // is, so it would show in the comparison.
        offsets.push_back(scroll ? scroll->contentOffset().x : -1);
        // Holding on to the sender makes no ring: the scroll view refers to its delegate weakly,
        // as the type of its ivar below shows.
        kept = scrollView;
    }
    std::vector<CGFloat> offsets;
    Id kept;
};

}  // namespace

PLATFORM_RUNTIME_REGISTER(StepListener) { c.method<&StepListener::didScroll>("scrollViewDidScroll:"); }

namespace {

class ScrollDelegate : public UITestCase {};

// A step is told to the delegate the scroll view has at that moment, as
// its setter or its ivar last made it, with the scroll view itself, which
// the delegate may keep; a delegate that has gone is not told.
TEST_F(ScrollDelegate, EachStepIsToldToTheDelegateItHasNow) {
    using Listener = std::shared_ptr<StepListener>;
    auto delegateIvar = [](UIScrollView &scroll) {
        // This reaches the scroll view's own storage by the name of the ivar, past the setter.
        // Anything the setter keeps besides, such as what it found out about the delegate, does
        // not learn of a change made this way.
        auto *ivar = platform::runtime::ivarStorage<std::weak_ptr<QFObject>>(&scroll, "_delegate");
        EXPECT_NE(ivar, nullptr);
        return ivar;
    };
    struct Case {
        const char *what;
        // The listeners are passed as references to the case's own pointers, so a change can reset
        // one and thereby destroy the listener.
        std::function<void(UIScrollView &, Listener &first, Listener &second)> change;
        int told;  // 0 neither, 1 the first, 2 the second
    };
    // The last row is the subtle one: the setter is given a, which is also what it was given last,
    // but the ivar says b in the meantime. A setter that compared with its own memory would do
    // nothing and leave b in place.
    const Case cases[] = {
        {"set", [](UIScrollView &s, Listener &a, Listener &) { s.setDelegate(a); }, 1},
        {"set by a send", [](UIScrollView &s, Listener &a, Listener &) { send<void(Id)>(&s, "setDelegate:"_sel, Id(a)); }, 1},
        {"replaced", [](UIScrollView &s, Listener &a, Listener &b) { s.setDelegate(a), s.setDelegate(b); }, 2},
        {"cleared", [](UIScrollView &s, Listener &a, Listener &) { s.setDelegate(a), s.setDelegate(nullptr); }, 0},
        {"gone", [](UIScrollView &s, Listener &a, Listener &) { s.setDelegate(a), a.reset(); }, 0},
        {"replaced, then gone", [](UIScrollView &s, Listener &a, Listener &b) { s.setDelegate(a), s.setDelegate(b), b.reset(); }, 0},
        {"ivar written",
         [&](UIScrollView &s, Listener &a, Listener &b) {
             s.setDelegate(a);
             if (auto *ivar = delegateIvar(s)) *ivar = b;
         },
         2},
        {"ivar cleared",
         [&](UIScrollView &s, Listener &a, Listener &) {
             s.setDelegate(a);
             if (auto *ivar = delegateIvar(s)) ivar->reset();
         },
         0},
        {"ivar written, then set back",
         [&](UIScrollView &s, Listener &a, Listener &b) {
             s.setDelegate(a);
             if (auto *ivar = delegateIvar(s)) *ivar = b;
             s.setDelegate(a);
         },
         1},
    };
    for (const Case &c : cases) {
        auto scroll = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 100));
        scroll->setContentSize(CGSizeMake(300, 100));
        auto first = std::make_shared<StepListener>(), second = std::make_shared<StepListener>();
        std::weak_ptr<StepListener> firstSeen = first, secondSeen = second;
        c.change(*scroll, first, second);
        // Two steps, so that a way of finding the delegate that is worked out at the first and
        // kept for the second is tested too. The content is 300 wide in a view of 100, so both
        // offsets are within its range.
        scroll->setContentOffset(CGPointMake(10, 0));
        scroll->setContentOffset(CGPointMake(25, 0));
        const std::vector<CGFloat> steps{10, 25};
        // A listener that is gone reads as one that heard nothing, which lets the same two lines
        // check all the cases.
        EXPECT_EQ(first ? first->offsets : std::vector<CGFloat>{}, c.told == 1 ? steps : std::vector<CGFloat>{}) << c.what;
        EXPECT_EQ(second ? second->offsets : std::vector<CGFloat>{}, c.told == 2 ? steps : std::vector<CGFloat>{}) << c.what;
        if (c.told == 0) continue;
        Listener told = c.told == 1 ? first : second;
        ASSERT_NE(told, nullptr) << c.what;
        EXPECT_EQ(told->kept.get(), static_cast<QFObject *>(scroll.get())) << c.what;
        std::weak_ptr<UIScrollView> scrollSeen = scroll;
        // The test gives up its own reference, and the one the delegate kept has to be a true one
        // that holds the scroll view by itself.
        scroll.reset();
        EXPECT_FALSE(scrollSeen.expired()) << c.what << ": the delegate keeps the scroll view it was told by";
        told->kept.reset();
        // After the delegate lets go as well nothing may be left. A reference that stayed behind
        // from telling the step would keep the scroll view here.
        EXPECT_TRUE(scrollSeen.expired()) << c.what;
    }
}

// A page scroll for the screen reader tells the page it came to along the
// way it moved; a bounds of no height does not make sideways pages vertical.
TEST_F(ScrollDelegate, APageScrollTellsThePageAlongTheWayItMoved) {
    namespace ax = platform::accessibility;
    struct Case {
        const char *name;
        CGSize bounds, content;
        std::vector<int64_t> directions;
        std::vector<std::string> told;
    };
    // Three pages in each ordinary case, 300 / 100. The strip has no height, so counting pages
    // downwards would divide by zero, and the way it moved has to decide. With 1e30 of content
    // there are 1e28 pages, more than 64 bits count; the total is held at the largest number there
    // is, and endless content is treated alike.
    const Case cases[] = {
        {"down a list", {100, 100}, {100, 300}, {ax::kScrollDirectionUp, ax::kScrollDirectionUp}, {"Page 2 of 3", "Page 3 of 3"}},
        {"across pages", {100, 100}, {300, 100}, {ax::kScrollDirectionLeft, ax::kScrollDirectionLeft, ax::kScrollDirectionRight},
         {"Page 2 of 3", "Page 3 of 3", "Page 2 of 3"}},
        {"across a strip of no height", {100, 0}, {300, 50}, {ax::kScrollDirectionLeft}, {"Page 2 of 3"}},
        {"down more pages than are counted", {100, 100}, {100, 1e30f}, {ax::kScrollDirectionUp},
         {"Page 2 of 9223372036854775807"}},
        {"down endless content", {100, 100}, {100, std::numeric_limits<CGFloat>::infinity()}, {ax::kScrollDirectionUp},
         {"Page 2 of 9223372036854775807"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto scroll = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel,
                                         CGRect{CGPointZero, c.bounds});
        scroll->setContentSize(c.content);
        std::vector<std::string> told;
        const uint64_t token = ax::addNotificationObserver([&](const ax::PostedNotification &n) {
            // The observer hears of everything that is posted, so notifications other than the
            // page one are passed over here.
            if (n.notification != ax::ViewSpeakPageScrolledNotification) return;
            if (auto text = platform::runtime::cast<platform::runtime::QFString>(n.argument)) told.push_back(text->string());
        });
        for (int64_t direction : c.directions) EXPECT_TRUE(scroll->accessibilityScroll(direction));
        // Removed before the comparison and before the vector goes out of scope, as the observer
        // writes to it by reference.
        ax::removeNotificationObserver(token);
        EXPECT_EQ(told, c.told);
    }
}

// A drag from or to no point (as a peer may ask for) moves nothing; the
// content keeps an offset that is a number.
TEST_F(ScrollDelegate, ADragFromOrToNoPointMovesNothing) {
    const CGFloat nan = std::numeric_limits<CGFloat>::quiet_NaN(), inf = std::numeric_limits<CGFloat>::infinity();
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto scroll = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 100));
    scroll->setContentSize(CGSizeMake(100, 300));
    window->addSubview(scroll);
    ASSERT_TRUE(input::drag(CGPointMake(50, 80), CGPointMake(50, 20)));
    const CGPoint moved = scroll->contentOffset();
    // Dragging up by 60 moves the content by 60. The start for the bad drags is therefore not
    // zero, so an offset put back to the top would be noticed as well as one that is no longer a
    // number.
    ASSERT_EQ(moved, CGPointMake(0, 60));
    // The bad number sits in the start as well as in the end, and in the direction that cannot
    // scroll as well as in the one that can. None of them may be let through in part.
    const std::pair<CGPoint, CGPoint> drags[] = {{{50, 80}, {50, nan}}, {{50, 80}, {nan, 20}}, {{50, 80}, {50, -inf}},
                                                 {{50, nan}, {50, 20}}, {{inf, 80}, {50, 20}}};
    for (const auto &[from, to] : drags) {
        SCOPED_TRACE(testing::Message() << from.x << "," << from.y << " to " << to.x << "," << to.y);
        // The drag is refused as a whole, and the caller learns of it by the result.
        EXPECT_FALSE(input::drag(from, to));
        EXPECT_EQ(scroll->contentOffset(), moved);
    }
}

class DateLabel : public UITestCase {};

// A date that is no time (not a number, or endless) shows nothing, as no
// date does; one far past any calendar is still written.
TEST_F(DateLabel, ADateThatIsNoTimeShowsNothing) {
    using platform::runtime::QFDate;
    auto label = make<UIDateLabel>(UIDateLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    for (double when : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(when);
        // A proper date goes in first each time, so there is a text for the bad one to clear.
        // Without it an empty label would pass although the bad date had been ignored.
        label->setDate(std::make_shared<QFDate>(now));
        ASSERT_FALSE(label->text().empty());
        label->setDate(std::make_shared<QFDate>(when));
        EXPECT_EQ(label->text(), "");
    }
    // These are numbers, if absurd ones, so they still give some text. What it says is left open,
    // as no calendar reaches that far.
    for (double when : {1e300, -1e300, 1e18}) {
        SCOPED_TRACE(when);
        label->setDate(std::make_shared<QFDate>(when));
        EXPECT_FALSE(label->text().empty());
    }
}

}  // namespace
