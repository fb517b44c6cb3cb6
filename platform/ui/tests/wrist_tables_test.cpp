// What screens built on tables and stacks lean on: reloading single rows,
// the commit hook, subtests, the status bar's back button, the swipe back,
// the dictation screen, the locale's time patterns and first weekday, and
// the checkmark of a ticked row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/locale/locale.h"
#include "platform/ui/input.h"
#include "platform/ui/inspection.h"
#include "platform/ui/tests/ui_fixture.h"

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::send;

namespace {

// Rows of a given height; counts the cells it makes.
class CountingRows : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CountingRows, QFObject)
    int64_t rows(const Id &, int64_t) { return count; }
    // Answers from the table's queue when reuse is on and a cell is waiting there, and otherwise
    // builds one of class kind. The null check covers both an empty queue and reuse being off.
    Id cell(const Id &table, const Id &path) {
        // Counts each request answered, dequeued cells as well as new ones, so the tests can tell
        // how many rows the table asked for again.
        ++made;
        auto t = platform::runtime::cast<UITableView>(table);
        auto c = reuse ? platform::runtime::cast<UITableViewCell>(t->dequeueReusableCellWithIdentifier("c")) : nullptr;
        if (!c) c = make<UITableViewCell>(kind, "initWithStyle:reuseIdentifier:"_sel, int64_t{0}, std::string("c"));
        // Set on both paths, because a dequeued cell still carries the text of its last use.
        c->textLabel()->setText("row " + std::to_string(platform::runtime::cast<QFIndexPath>(path)->row()));
        return c;
    }
    // Only row 2 takes its height from tall; every other row is 40 high. Changing tall between
    // reloads therefore moves the rows below row 2 and leaves rows 0 to 2 starting where they
    // were.
    CGFloat height(const Id &, const Id &path) { return platform::runtime::cast<QFIndexPath>(path)->row() == 2 ? tall : 40; }
    int made = 0;
    int64_t count = 4;
    CGFloat tall = 40;
    bool reuse = true;
    // The class built when no cell is dequeued. Set it before the table first lays out, or the
    // first cells will be of the default class.
    platform::runtime::Class *kind = UITableViewCell::runtimeClass();
};

// Counts how often it entered or left a window.
class WindowCountingCell : public UITableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(WindowCountingCell, UITableViewCell)
    void didMoveToWindow() { ++moves; }
    // Goes up on leaving a window as well as on entering one, so taking the cell out and putting
    // it back adds two.
    int moves = 0;
};
PLATFORM_RUNTIME_REGISTER(WindowCountingCell) { c.method<&WindowCountingCell::didMoveToWindow>("didMoveToWindow"); }
PLATFORM_RUNTIME_REGISTER(CountingRows) {
    c.method<&CountingRows::rows>("tableView:numberOfRowsInSection:");
    c.method<&CountingRows::cell>("tableView:cellForRowAtIndexPath:");
    c.method<&CountingRows::height>("tableView:heightForRowAtIndexPath:");
}

// An application delegate that may refuse the status bar's pop.
class BackButtonDelegate : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(BackButtonDelegate, QFObject)
    Id init() { return shared_from_this(); }
    bool shouldPop(const Id &) {
        ++asked;
        return allow;
    }
    // The text arrives as an attributed string; only its plain characters are kept for comparison.
    void entered(const Id &, const Id &text) { entered_ = platform::runtime::cast<QFAttributedString>(text)->string(); }
    bool allow = true;
    int asked = 0;
    std::string entered_;
};
PLATFORM_RUNTIME_REGISTER(BackButtonDelegate) {
    c.method<&BackButtonDelegate::init>("init");
    c.method<&BackButtonDelegate::shouldPop>("statusBarShouldPopForBackButtonPressed:");
    c.method<&BackButtonDelegate::entered>("rapidpad:textEntered:");
}

// Records whether it was told it is leaving its stack.
class LeavingScreen : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(LeavingScreen, UIViewController)
    void willDisappear(bool) { leavingAtWill = isMovingFromParentViewController(); }
    void didDisappear(bool) { leavingAtDid = isMovingFromParentViewController(); }
    // Sampled inside the two callbacks, because the answer holds only while the pop is under way:
    // once it is over, isMovingFromParentViewController is false again.
    bool leavingAtWill = false, leavingAtDid = false;
};
PLATFORM_RUNTIME_REGISTER(LeavingScreen) {
    c.method<&LeavingScreen::willDisappear>("viewWillDisappear:");
    c.method<&LeavingScreen::didDisappear>("viewDidDisappear:");
}

class WristTablesTest : public UITestCase {};

TEST_F(WristTablesTest, ReloadingARowRemakesOnlyThatRowUnlessItsHeightChanged) {
    auto rows = std::make_shared<CountingRows>();
    auto table = make<UITableView>(UITableView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 150, 200));
    table->setDataSource(rows);
    table->setDelegate(rows);
    table->layoutIfNeeded();
    // Four rows of 40 come to 160, which fits the 200 high table, so each row is asked for exactly
    // once.
    ASSERT_EQ(rows->made, 4);
    auto other = table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(0, 0));
    // The row comes first and the section second, so this is row 1 of section 0.
    table->reloadRowsAtIndexPathsWithRowAnimation(arrayOf({Id(QFIndexPath::indexPathForRowInSection(1, 0))}), 0);
    EXPECT_EQ(rows->made, 5);
    // The same object as before the reload: the neighbour was neither asked for again nor
    // replaced.
    EXPECT_EQ(table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(0, 0)), other);
    rows->tall = 60;
    table->reloadRowsAtIndexPathsWithRowAnimation(arrayOf({Id(QFIndexPath::indexPathForRowInSection(2, 0))}), 0);
    // Five requests so far plus one for each of the four rows gives 9. The bound is a minimum, so
    // extra requests during the reload are allowed.
    EXPECT_GE(rows->made, 9);  // the whole table
    // Rows 0 and 1 take 80 and row 2 now takes 60, so row 3 starts at 140 instead of 120.
    EXPECT_EQ(table->rectForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(3, 0)).origin.y, 140);
}

// Rows removed from the end of a table scrolled down: it comes to rest on
// its new last rows, and a position that still fits is kept.
TEST_F(WristTablesTest, AReloadThatShortensTheTableKeepsRowsOnScreen) {
    // Twelve rows of 40 make 480, so a 200 high table scrolls to 280 at most. With 8 rows the
    // content is 320 and the limit 120, where row 3 is first; an offset of 100 still fits and
    // falls inside row 2, which spans 80 to 120. Three rows, or none, are shorter than the table
    // and rest at 0. A firstShown of -1 means there is no row to look for.
    const struct {
        CGFloat offset;
        int64_t rowsAfter;
        CGFloat offsetAfter;
        int64_t firstShown;
    } cases[] = {{280, 3, 0, 0}, {280, 8, 120, 3}, {100, 8, 100, 2}, {280, 0, 0, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.rowsAfter));
        auto rows = std::make_shared<CountingRows>();
        rows->count = 12;
        auto table = make<UITableView>(UITableView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 150, 200));
        table->setDataSource(rows);
        table->setDelegate(rows);
        table->layoutIfNeeded();
        table->setContentOffset({0, c.offset});
        // Lays out at the scrolled position first, so that the table is showing its lower rows
        // when the count drops.
        table->layoutIfNeeded();
        rows->count = c.rowsAfter;
        table->reloadData();
        table->layoutIfNeeded();
        EXPECT_EQ(table->contentOffset().y, c.offsetAfter);
        // The first row on screen has its cell in the table.
        if (c.firstShown >= 0) {
            auto first = platform::runtime::cast<UITableViewCell>(
                table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(c.firstShown, 0)));
            ASSERT_TRUE(first);
            EXPECT_EQ(first->superview(), table);
        }
    }
}

// A checkmark row shows its mark at the trailing edge beside its text, and
// speaks as chosen; an accessory view takes the mark's place.
TEST_F(WristTablesTest, ACheckmarkRowShowsAndSpeaksItsMark) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto cell = make<KUICTableViewCell>(KUICTableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                        int64_t{0}, std::string("day"));
    cell->setFrame(CGRectMake(0, 0, 156, 44));
    // Long enough to compete with the mark for the 156 wide row, which gives the overlap check
    // below something to catch.
    cell->textLabel()->setText("Wednesday, every week of the year");
    window->addSubview(cell);
    // Lays out before searching, so a change just made to the accessory has taken effect. A hidden
    // mark counts as none, so the checks hold whether the cell removes its mark or hides it.
    const auto shownMark = [&]() -> std::shared_ptr<UIView> {
        window->layoutIfNeeded();
        auto mark = input::findViewWithText("\u2713");
        return mark && !mark->isHidden() ? mark : nullptr;
    };
    EXPECT_EQ(shownMark(), nullptr);
    EXPECT_EQ(cell->accessibilityTraits() & platform::accessibility::ViewSpeakTraitSelected, 0u);

    cell->setAccessoryType(UITableViewCellAccessoryCheckmark);
    auto mark = shownMark();
    ASSERT_NE(mark, nullptr);
    // Converting to a null view gives window coordinates. The cell sits at the window's origin, so
    // its trailing edge is at 156 there too.
    const CGRect m = mark->convertRectToView(mark->bounds(), nullptr);
    const CGRect text = cell->textLabel()->convertRectToView(cell->textLabel()->bounds(), nullptr);
    EXPECT_GT(m.size.width, 0);
    EXPECT_LE(m.origin.x + m.size.width, 156);
    EXPECT_LE(text.origin.x + text.size.width, m.origin.x);
    EXPECT_NE(cell->accessibilityTraits() & platform::accessibility::ViewSpeakTraitSelected, 0u);
    EXPECT_NE(dumpScreen().find("text=\"\u2713\""), std::string::npos) << dumpScreen();

    auto accessory = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 20, 20));
    // The accessory type stays at checkmark all this while, which is why clearing the view is
    // enough to bring the mark back.
    cell->setAccessoryView(accessory);
    EXPECT_EQ(shownMark(), nullptr);
    cell->setAccessoryView(nullptr);
    EXPECT_NE(shownMark(), nullptr);
    cell->setAccessoryType(0);
    EXPECT_EQ(shownMark(), nullptr);
    EXPECT_EQ(cell->accessibilityTraits() & platform::accessibility::ViewSpeakTraitSelected, 0u);
}

// A reloaded row's cell that comes back from the queue stays where it was
// among the table's views; a new cell takes the old one's place.
TEST_F(WristTablesTest, AReloadedRowKeepsItsCellInPlaceOrSwapsInTheNewOne) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto rows = std::make_shared<CountingRows>();
    rows->kind = WindowCountingCell::runtimeClass();
    auto table = make<UITableView>(UITableView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 150, 200));
    table->setDataSource(rows);
    table->setDelegate(rows);
    window->addSubview(table);
    input::settle();
    const auto row = QFIndexPath::indexPathForRowInSection(1, 0);
    const auto &views = table->subviewList();
    auto old = platform::runtime::cast<WindowCountingCell>(table->cellForRowAtIndexPath(row));
    ASSERT_TRUE(old);
    // Kept as an index, not an iterator, so it can still be compared after the reload has touched
    // the list.
    const auto place = std::find(views.begin(), views.end(), old) - views.begin();
    // Baselines, since the first display has already counted window moves and cell requests.
    const int moves = old->moves, made = rows->made;
    // This text can only disappear if the data source fills the cell again, which shows that the
    // row was really reloaded and not just left alone.
    old->textLabel()->setText("stale");

    table->reloadRowsAtIndexPathsWithRowAnimation(arrayOf({Id(row)}), 0);
    input::settle();
    EXPECT_EQ(rows->made, made + 1);
    // For the data source to get this same cell back, the table has to queue it before asking for
    // the row.
    EXPECT_EQ(table->cellForRowAtIndexPath(row), old);
    EXPECT_EQ(old->textLabel()->text(), "row 1");
    EXPECT_EQ(std::find(views.begin(), views.end(), old) - views.begin(), place);
    EXPECT_EQ(old->moves, moves) << "it never left the window";

    // From here the data source ignores the queue, so the reload must bring a different cell and
    // take the old one out of the table.
    rows->reuse = false;
    table->reloadRowsAtIndexPathsWithRowAnimation(arrayOf({Id(row)}), 0);
    input::settle();
    auto now = platform::runtime::cast<UITableViewCell>(table->cellForRowAtIndexPath(row));
    ASSERT_TRUE(now);
    EXPECT_NE(now, old);
    EXPECT_FALSE(old->superview());
    EXPECT_EQ(now->superview(), table);
    EXPECT_EQ(now->frame(), table->rectForRowAtIndexPath(row));
    EXPECT_EQ(now->textLabel()->text(), "row 1");
}

TEST_F(WristTablesTest, CommitHandlersRunAfterTheNextLayoutPass) {
    int ran = 0;
    CATransaction::addCommitHandlerForPhase([&] { ++ran; }, 1);
    // Adding the handler does not run it; it waits for the pass that settle brings about.
    EXPECT_EQ(ran, 0);
    input::settle();
    EXPECT_EQ(ran, 1);
    // A second pass shows that the handler is dropped once it has run.
    input::settle();
    EXPECT_EQ(ran, 1);
}

TEST_F(WristTablesTest, TheBackButtonAsksTheDelegateAndThePopTellsTheScreenItLeaves) {
    // Both classes are given by name; the delegate instance is then fetched from the application
    // so the test can steer it.
    auto app = UIApplication::launch("KUICApplication", "BackButtonDelegate");
    ASSERT_TRUE(app);
    auto delegate = platform::runtime::cast<BackButtonDelegate>(app->delegate());
    auto kuic = platform::runtime::cast<KUICApplication>(Id(app));
    ASSERT_TRUE(kuic && delegate);
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    auto root = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
    auto nav = make<UINavigationController>(UINavigationController::runtimeClass(), "initWithRootViewController:"_sel, root);
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    auto top = make<LeavingScreen>(LeavingScreen::runtimeClass(), "init"_sel);
    nav->pushViewControllerAnimated(top, false);
    input::settle();

    delegate->allow = false;
    EXPECT_FALSE(kuic->_statusBarBackButtonPressed());
    EXPECT_EQ(delegate->asked, 1);
    // Switching off the recognizer blocks the swipe's pop as well. The stack size checked next
    // covers both refusals, the delegate's and this one.
    nav->interactivePopGestureRecognizer()->setEnabled(false);
    EXPECT_FALSE(nav->_interactivePop());
    EXPECT_EQ(nav->stack().size(), 2u);
    delegate->allow = true;
    EXPECT_TRUE(kuic->_statusBarBackButtonPressed());
    advance(1);
    input::settle();
    EXPECT_EQ(nav->stack().size(), 1u);
    EXPECT_TRUE(top->leavingAtWill);
    EXPECT_TRUE(top->leavingAtDid);
    EXPECT_FALSE(top->isMovingFromParentViewController());
    // The delegate still allows the pop, but only the root is left on the stack, so the press
    // reports false.
    EXPECT_FALSE(kuic->_statusBarBackButtonPressed());  // nowhere to go back to

    kuic->startedSubTestForTest("one", "T");
    kuic->finishedSubTestForTest("one", "T");
    EXPECT_EQ(kuic->testEvents(), (std::vector<std::string>{"started subtest one of T", "finished subtest one of T"}));

    auto dictation = make<KUICDictationViewController>(KUICDictationViewController::runtimeClass(), "init"_sel);
    // The same delegate object also receives the dictated text, through its rapidpad:textEntered:
    // method.
    dictation->setDelegate(delegate);
    nav->pushViewControllerAnimated(dictation, false);
    input::settle();
    ASSERT_EQ(KUICDictationViewController::_visible(), dictation);
    dictation->_enterText("Gym");
    EXPECT_EQ(delegate->entered_, "Gym");
}

TEST_F(WristTablesTest, TheLocaleGivesItsTimePatternAndFirstWeekday) {
    struct Case {
        const char *locale;
        bool twentyFourHour;
        int64_t firstWeekday;
    };
    // Weekdays count from 1 for Sunday, so 2 is Monday.
    for (const Case &c : {Case{"en_US", false, 1}, Case{"en_GB", true, 2}, Case{"de_DE", true, 2}}) {
        SCOPED_TRACE(c.locale);
        const std::string pattern = platform::locale::datePatternForStyles(0, 1, c.locale);
        // In a date pattern a capital H is the hour from 0 to 23, while a 12-hour pattern uses a
        // small h.
        EXPECT_EQ(pattern.find('H') != std::string::npos, c.twentyFourHour) << pattern;
        EXPECT_EQ(platform::locale::firstWeekdayForLocale(c.locale), c.firstWeekday);
        QFDateFormatter formatter;
        formatter.setLocaleIdentifier(c.locale);
        formatter.setTimeStyle(QFDateFormatterShortStyle);
        // 13:05 UTC on 2001-01-01.
        const std::string text = formatter.stringFromDate(std::make_shared<platform::runtime::QFDate>(13 * 3600 + 5 * 60));
        EXPECT_NE(text.find(c.twentyFourHour ? "13" : "1"), std::string::npos) << text;
    }
    // With neither a date nor a time style there is nothing to format, so the pattern is empty.
    EXPECT_EQ(platform::locale::datePatternForStyles(0, 0, "en_US"), "");
}

}  // namespace
