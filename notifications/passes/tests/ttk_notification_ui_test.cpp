// The pass notification pages in the long look: which page and menu a set
// of bulletins gets, the menu's button, the sections, the standard page's
// tap and resize, the transit page's geometry, and the assertions a page
// holds while shown.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "notifications/passes/views/ttk_notification_ui.h"
#include "platform/ui/inspection.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace notifications {
namespace {

namespace bb = platform::bulletin;
namespace passes = platform::passes;
namespace shell = platform::shell;
namespace ui = platform::ui;
using platform::Value;
using platform::runtime::Id;
using namespace platform::runtime::literals;

// The section follows the subtype: 1 puts the bulletin in the relevancy section, where the record
// ID is itself the pass's ID. Otherwise the pass ID travels in the context, and only if one is
// given: bulletin("x", 0, "BOARD") has record "x", publisher ID "p:x" and pass BOARD.
bb::BBBulletinRequest bulletin(const std::string &recordID, int64_t subtype,
                               std::optional<std::string> contextID = std::nullopt) {
    bb::BBBulletinRequest b;
    b.setSectionID(subtype == 1 ? "com.ovrin.TicketFolderApp.Relevancy" : "pass.com.example.boarding");
    b.setRecordID(recordID);
    b.setPublisherBulletinID("p:" + recordID);
    b.setTitle("Title " + recordID);
    b.setMessage("Gate 4");
    b.setSectionSubtype(subtype);
    if (contextID) b.setContextValueForKey(*contextID, kTTKPassBulletinPassUniqueIdentifierKey);
    return b;
}

// Takes the host's place as a page's delegate and only records the calls, so a test can tell that
// no request came from one that came with the wrong offset.
class RecordingHost : public shell::WUISBulletinClientViewControllerDelegate {
  public:
    void clientViewControllerNeedsResizeViews(const Id &) override { ++resizes; }
    void clientViewControllerScrollToContentOffsetAnimated(const Id &, ui::CGFloat offset, bool animated) override {
        scrolls.push_back({offset, animated});
    }
    int resizes = 0;
    std::vector<std::pair<ui::CGFloat, bool>> scrolls;
};

class PassViewsTest : public UITestCase {
  protected:
    // The base fixture goes first, then the bundle, then the passes. An ASSERT that fails here
    // stops the test before its body runs, so the tests can count on all three passes.
    void SetUp() override {
        UITestCase::SetUp();
        TTKNotificationUIViewControllerFactory::_setBundle(
            platform::bundle::Bundle::bundleWithPathUncached(PASSALERTVIEW_DIR));
        auto library = passes::TTKLibrary::sharedInstance();
        // BOARD carries what the standard page reacts to: a red foreground for the title colour, a
        // barcode to scroll to and one location, which leads to a location mark.
        ASSERT_TRUE(library->addPass({.uniqueID = "BOARD", .localizedDescription = "Flight",
                                      .passTypeIdentifier = "pass.com.example.boarding", .logoText = "Air",
                                      .style = passes::kTTKPassStyleBoardingPass,
                                      .foregroundColor = passes::TTKColor{1, 0, 0, 1}, .barcodeMessage = "M1DOE",
                                      .locations = {{48.85, 2.35}}}));
        // BOARD2 shares BOARD's pass type but has no barcode, colour or place, so it tests both
        // the ignored tap and the merging of equal types into one section.
        ASSERT_TRUE(library->addPass({.uniqueID = "BOARD2", .localizedDescription = "Flight back",
                                      .passTypeIdentifier = "pass.com.example.boarding"}));
        ASSERT_TRUE(library->addPass({.uniqueID = "TRAM", .localizedDescription = "Tram", .passTypeIdentifier = "pass.tram",
                                      .logoText = "City Lines", .enroute = true, .style = passes::kTTKPassStyleTransit}));
    }
    // The bundle is set on the factory class, not on an instance, so it would stay in place for
    // later tests if it were not cleared here.
    void TearDown() override {
        TTKNotificationUIViewControllerFactory::_setBundle(nullptr);
        UITestCase::TearDown();
    }
    // Many tests drop the factory in the same statement that asks it for a page, so a presentation
    // has to stay usable without its caller holding the factory.
    static std::shared_ptr<TTKNotificationUIViewControllerFactory> factory(const std::vector<bb::BBBulletinRequest> &b) {
        auto f = std::make_shared<TTKNotificationUIViewControllerFactory>();
        f->initWithBulletins(b);
        return f;
    }
    // The library's reply reaches the main queue, which the toolkit then runs.
    static void settleLibrary() {
        // The empty block returns once the lookups queued ahead of it are through, so their
        // replies are already on the main queue when settle() runs it. In the other order,
        // settle() could finish before a reply arrived.
        passes::TTKLibrary::sharedInstance()->queue()->sync([] {});
        ui::input::settle();
    }
    // Built before SetUp() runs and destroyed after TearDown(), so the passes are added, used and
    // dropped under one root that belongs to this test alone.
    corvel::testing::TempRoot root_;
};

TEST_F(PassViewsTest, EachKindOfBulletinGetsItsPageAndMenu) {
    // customInfo is compared only in rows that have a kind; in the nullptr rows its empty value
    // checks nothing. Actions and dismiss text are compared in every row, and an absent dismiss
    // text differs from an empty one.
    const struct {
        const char *what;
        std::vector<bb::BBBulletinRequest> bulletins;
        const char *kind;  // nullptr: no page of its own
        std::vector<std::string> actions;
        std::optional<std::string> dismissText;
        Value::Dictionary customInfo;
    } cases[] = {
        {"a relevant transit pass", {bulletin("TRAM", 1)}, "transit", {}, "Close", {}},
        {"a relevant boarding pass",
         {bulletin("BOARD", 1)},
         "pass",
         {},
         "Close",
         {{shell::kWUISLongLookHeaderRoundedCornersKey, false},
          {shell::kWUISLongLookPlatterColorKey, "#00000000"},
          {shell::kWUISLongLookTitleColorKey, "#FF0000FF"}}},
        {"a pass the library does not have",
         {bulletin("GONE", 1)},
         "pass",
         {},
         "Close",
         {{shell::kWUISLongLookHeaderRoundedCornersKey, false}, {shell::kWUISLongLookPlatterColorKey, "#00000000"}}},
        {"a pass bulletin", {bulletin("x", 0, "BOARD")}, nullptr, {"VIEW_PASS"}, std::nullopt, {}},
        {"two of one pass", {bulletin("x", 0, "BOARD"), bulletin("y", 0, "BOARD")}, nullptr, {"VIEW_PASS"}, std::nullopt, {}},
        {"two of two passes", {bulletin("x", 0, "BOARD"), bulletin("y", 0, "TRAM")}, nullptr, {}, std::nullopt, {}},
        {"two, one without an ID", {bulletin("x", 0, "BOARD"), bulletin("y", 0)}, nullptr, {}, std::nullopt, {}},
        {"a general bulletin", {bulletin("CARD", 2)}, nullptr, {}, std::nullopt, {}},
    };
    for (const auto &c : cases) {
        auto f = factory(c.bulletins);
        auto page = f->primaryPagePresentation();
        if (c.kind) {
            // A fatal check leaves the whole test, not just this row, so the rows after it go
            // unchecked. The row's description in the message tells which one stopped it.
            ASSERT_TRUE(page) << c.what;
            EXPECT_EQ(page->kind, c.kind) << c.what;
            EXPECT_EQ(page->customInfo, c.customInfo) << c.what;
            ASSERT_TRUE(page->contentViewController) << c.what;
            auto activity = f->userActivity();
            ASSERT_TRUE(activity) << c.what;
            // With a page of its own, the activity names the pass by the first bulletin's record
            // ID, even for GONE, which the library does not have.
            EXPECT_EQ(*activity->get("userInfo")->get("uniqueID"), Value(c.bulletins[0].recordID()));
        } else {
            EXPECT_FALSE(page) << c.what;
            // The host is never left waiting: its plain page at once.
            std::shared_ptr<shell::WUISPrimaryPagePresentation> given;
            f->primaryPagePresentationWithCompletion([&](auto p) { given = p; });
            ASSERT_TRUE(given) << c.what;
            EXPECT_EQ(given->kind, "default") << c.what;
        }
        EXPECT_EQ(f->actionMenuPresentation(), c.actions) << c.what;
        EXPECT_EQ(f->actionMenuDismissText(), c.dismissText) << c.what;
        EXPECT_FALSE(f->shouldClearBulletinsAfterDismissalForReason(1));
    }
    // The kind is only a string, so the controller's type is checked as well: a "transit"
    // presentation must really carry the transit page.
    auto transit = factory({bulletin("TRAM", 1)})->primaryPagePresentation();
    EXPECT_TRUE(std::dynamic_pointer_cast<TTKTransitPassNotificationUIViewController>(transit->contentViewController));
}

TEST_F(PassViewsTest, TheMenuButtonOpensThePassInThePassesApp) {
    // The pass comes from the context value, not from the record ID: record "x" with BOARD opens
    // BOARD. Without a context value the path ends at the slash.
    EXPECT_EQ(factory({bulletin("x", 0, "BOARD")})->_viewPassURL(), "ticketfolderapp://bulletin/BOARD");
    EXPECT_EQ(factory({bulletin("x", 0)})->_viewPassURL(), "ticketfolderapp://bulletin/");
    // An ID is one path component, whatever it holds.
    EXPECT_EQ(factory({bulletin("x", 0, "a/../b?c#d")})->_viewPassURL(), "ticketfolderapp://bulletin/a%2F..%2Fb%3Fc%23d");
    EXPECT_EQ(factory({bulletin("x", 0, "BOARD")})->_viewPassTitle(), "View Pass");
}

TEST_F(PassViewsTest, TheSectionsAreTheRelevancySectionAndEveryPassType) {
    auto sections = factory({})->sectionIDsSupported();
    // Sorted because the order of the sections is not part of what is checked. BOARD and BOARD2
    // have the same type, so three passes give two pass sections.
    std::sort(sections.begin(), sections.end());
    EXPECT_EQ(sections, (std::vector<std::string>{"com.ovrin.TicketFolderApp.Relevancy", "pass.com.example.boarding",
                                                  "pass.tram"}));
    // While this second root is in force the library has no passes, which leaves the relevancy
    // section alone. It is declared after the first check because it would empty that one too.
    corvel::testing::TempRoot empty;
    EXPECT_EQ(factory({})->sectionIDsSupported(), (std::vector<std::string>{"com.ovrin.TicketFolderApp.Relevancy"}));
}

TEST_F(PassViewsTest, TheStandardPageShowsTheWholePassAndScrollsToItsBarcodeOnATap) {
    // The count belongs to the shared library, so it is read before the page is made and later
    // compared as a difference.
    const int64_t marks = passes::TTKLibrary::sharedInstance()->_receivedLocationMarks();
    auto page = factory({bulletin("BOARD", 1)})->primaryPagePresentation();
    auto controller = std::dynamic_pointer_cast<TTKStandardPassNotificationUIViewController>(page->contentViewController);
    ASSERT_TRUE(controller);
    auto host = std::make_shared<RecordingHost>();
    controller->setDelegate(host);
    auto view = std::dynamic_pointer_cast<passes::TTKStandardPassView>(controller->view());
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->showFullPass());
    EXPECT_TRUE(view->showNotificationNub());
    EXPECT_TRUE(view->addBufferAtBottomOfPass());
    // Caching is a setting of the class, not of this view, and it has to be off once the page's
    // view has been made.
    EXPECT_FALSE(passes::TTKPassView::caching());
    EXPECT_EQ(view->frame().size.width, ui::UIScreen::mainScreen()->bounds().size.width);
    EXPECT_EQ(view->gestureRecognizerList().size(), 1u);

    // No pass yet: a tap changes nothing.
    controller->_handleTap(nullptr);
    // The lookup's reply has not been let through yet, so there is no barcode position to scroll
    // to, and the host must not be asked.
    EXPECT_TRUE(host->scrolls.empty());
    settleLibrary();
    ASSERT_TRUE(view->pass());
    EXPECT_EQ(passes::TTKLibrary::sharedInstance()->_receivedLocationMarks(), marks + 1) << "the pass has a place";
    // Its barcode made it taller: the host measures the page again.
    EXPECT_EQ(host->resizes, 1);
    EXPECT_GT(view->frame().size.height, passes::TTKStandardPassView::kBarcodeSide) << "measured with its barcode";
    ASSERT_GT(view->barcodeYOffset(), 0);
    controller->_handleTap(nullptr);
    ASSERT_EQ(host->scrolls.size(), 1u);
    // The barcode's offset is measured inside the pass view, and the host scrolls the page around
    // it, so the view's own origin is added. A barcode at 300 in a view placed at 20 gives 320.
    EXPECT_EQ(host->scrolls[0], (std::pair<ui::CGFloat, bool>{view->barcodeYOffset() + view->frame().origin.y, true}));

    // The host's scrolling reaches the pass view.
    platform::runtime::send<void>(controller, "willBeginDragging"_sel);
    EXPECT_TRUE(view->_isDragging());
    platform::runtime::send<void(ui::CGPoint)>(controller, "contentOffsetDidChange:"_sel, ui::CGPoint{0, 12});
    EXPECT_EQ(view->_lastContentOffset().y, 12);
    EXPECT_FALSE(view->_isDragging());

    // Shown and gone: the transient assertion stays until the page goes.
    const int64_t held = passes::TTKTransientPassAssertion::heldCount();
    platform::runtime::send<void(bool)>(controller, "viewWillAppear:"_sel, true);
    platform::runtime::send<void(bool)>(controller, "viewWillAppear:"_sel, true);
    EXPECT_EQ(passes::TTKTransientPassAssertion::heldCount(), held + 1);
    platform::runtime::send<void(bool)>(controller, "viewDidDisappear:"_sel, true);
    // Disappearing makes the view invalidate its own assertion once, while the controller still
    // holds the transient one.
    EXPECT_EQ(view->_assertionInvalidations(), 1);
    EXPECT_EQ(passes::TTKTransientPassAssertion::heldCount(), held + 1);
    // The presentation and the local pointer both own the controller, so both have to go before
    // the count drops. The view is still held here, which shows that the assertion hangs on the
    // controller and not on the view.
    page.reset();
    controller.reset();
    EXPECT_EQ(passes::TTKTransientPassAssertion::heldCount(), held);
}

TEST_F(PassViewsTest, ThePassWithoutABarcodeIgnoresTaps) {
    auto page = factory({bulletin("BOARD2", 1)})->primaryPagePresentation();
    auto controller = std::dynamic_pointer_cast<TTKStandardPassNotificationUIViewController>(page->contentViewController);
    ASSERT_TRUE(controller);
    auto host = std::make_shared<RecordingHost>();
    controller->setDelegate(host);
    controller->view();
    // Settled first, so that the tap meets a loaded pass without a barcode, not one still on its
    // way, which the test above covers.
    settleLibrary();
    controller->_handleTap(nullptr);
    EXPECT_TRUE(host->scrolls.empty());
}

TEST_F(PassViewsTest, TheTransitPageLaysItsTableOnAPlatter) {
    auto page = factory({bulletin("TRAM", 1)})->primaryPagePresentation();
    auto controller = std::dynamic_pointer_cast<TTKTransitPassNotificationUIViewController>(page->contentViewController);
    ASSERT_TRUE(controller);
    auto view = std::dynamic_pointer_cast<TTKTransitPassNotificationUIView>(controller->view());
    ASSERT_TRUE(view);
    ASSERT_TRUE(controller->detailController());
    EXPECT_TRUE(controller->detailController()->notificationCenterStyle());
    EXPECT_EQ(controller->detailController()->_parent(), controller);
    // The rows follow the pass's fields: its description, its logo text, and a last line because
    // it is marked en route.
    EXPECT_EQ(controller->detailController()->rows(), (std::vector<std::string>{"Tram", "City Lines", "En route"}));
    EXPECT_EQ(view->tableView(), controller->detailController()->tableView());
    EXPECT_EQ(view->contentPlatterView()->roundedCorners(), 12u);

    const auto layout = shell::WUISBulletinLongLookLayoutAttributes::sharedInstance();
    const ui::CGFloat header = layout->headerPlatterHeight(), top = layout->contentInsets().top;
    view->setFrame({{0, 0}, {200, 300}});
    platform::runtime::send<void>(view, "layoutSubviews"_sel);
    // One point stays free on each side, so a width of 200 leaves 198. The platter starts below
    // the header and the table at the top inset, and both reach the bottom edge: with a header of
    // 40 the platter would be 260 high.
    EXPECT_EQ(view->contentPlatterView()->frame(), (ui::CGRect{{1, header}, {198, 300 - header}}));
    EXPECT_EQ(view->tableView()->frame(), (ui::CGRect{{1, top}, {198, 300 - top}}));
    const ui::CGSize fitted = platform::runtime::send<ui::CGSize(ui::CGSize)>(view, "sizeThatFits:"_sel, ui::CGSize{200, 0});
    EXPECT_EQ(fitted.width, 198);
    // Setting the same table again changes nothing; another replaces it.
    view->setTableView(view->tableView());
    // The two subviews are the platter and the table. A count of three after either call would
    // mean that a table was added twice or that the old one was left in place.
    EXPECT_EQ(view->subviewList().size(), 2u);
    auto other = ui::make<ui::UITableView>(ui::UITableView::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{});
    view->setTableView(other);
    EXPECT_EQ(view->subviewList().size(), 2u);
    EXPECT_EQ(view->tableView(), other);

    // The transit page gives its assertion up when it disappears.
    const int64_t held = passes::TTKTransientPassAssertion::heldCount();
    platform::runtime::send<void(bool)>(controller, "viewWillAppear:"_sel, true);
    EXPECT_EQ(passes::TTKTransientPassAssertion::heldCount(), held + 1);
    platform::runtime::send<void(bool)>(controller, "viewDidDisappear:"_sel, true);
    EXPECT_EQ(passes::TTKTransientPassAssertion::heldCount(), held);
    EXPECT_FALSE(controller->transientPassAssertion());
}

// With CORVEL_UPDATE_GOLDEN set to exactly "1" the file is written and nothing is compared, so
// such a run cannot fail here. Otherwise a golden that cannot be opened reads as empty text and
// fails against any real dump.
void expectGolden(const std::string &name, const std::string &actual) {
    const std::string path = std::string(PASSES_GOLDEN_DIR) + "/" + name;
    if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

TEST_F(PassViewsTest, ThePagesMatchTheirGoldens) {
    auto standard = factory({bulletin("BOARD", 1)})->primaryPagePresentation();
    auto pass = std::dynamic_pointer_cast<ui::UIViewController>(standard->contentViewController);
    ASSERT_TRUE(pass);
    auto passView = pass->view();
    // The pass has to arrive before the layout and the dump, or the golden would show the page
    // without its contents.
    settleLibrary();
    platform::runtime::send<void>(passView, "layoutSubviews"_sel);
    expectGolden("standard_page.txt", ui::dumpView(passView));

    auto transit = factory({bulletin("TRAM", 1)})->primaryPagePresentation();
    auto details = std::dynamic_pointer_cast<ui::UIViewController>(transit->contentViewController);
    ASSERT_TRUE(details);
    auto transitView = details->view();
    // A fixed frame keeps the dumped geometry independent of the size the page would otherwise
    // get.
    transitView->setFrame({{0, 0}, {156, 120}});
    platform::runtime::send<void>(transitView, "layoutSubviews"_sel);
    expectGolden("transit_page.txt", ui::dumpView(transitView));
}

}  // namespace
}  // namespace notifications
