// Calendar notifications in the long look: relative dates, the card's
// baselines, single and coalesced pages, actions, hand-off and the gating of
// mirrored traffic.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "notifications/calendar/tcal_bulletin_client_factory.h"
#include "platform/calendar/cal_database.h"
#include "platform/dispatch/runloop.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/inspection.h"
#include "platform/ui/screen_sizes.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/usagecontext/usage_context.h"
#include "tests/support/test_support.h"

namespace notifications {
namespace {

namespace ui = platform::ui;
namespace bb = platform::bulletin;
namespace cal = platform::calendar;
namespace usc = platform::usagecontext;
using platform::Value;

// The rows sit on the boundaries: 30 seconds is still now and 31 is a minute; 59:45 rounds to 60
// minutes while 3600 seconds is already an hour and absolute. A day and a minute ago counts as one
// day. The huge offset and the NaN must be turned away before they are converted to integers.
TEST(CalendarRelativeDateTest, MinutesNowAndPastDaysAreRelativeTheRestAbsolute) {
    const double now = 800000000.25;  // the fraction of a second is dropped
    const double base = std::floor(now);
    const struct {
        double offset;
        bool allDay;
        std::optional<TCALRelativeDate> expected;
    } cases[] = {
        {0, false, TCALRelativeDate{"RELATIVE_DATE_NOW", 0}},
        {30, false, TCALRelativeDate{"RELATIVE_DATE_NOW", 0}},
        {-30, false, TCALRelativeDate{"RELATIVE_DATE_NOW", 0}},
        {31, false, TCALRelativeDate{"RELATIVE_DATE_FUTURE_MIN_SINGULAR", 1}},
        {-90, false, TCALRelativeDate{"RELATIVE_DATE_PAST_MIN_SINGULAR", 1}},
        {59 * 60 + 45, false, TCALRelativeDate{"RELATIVE_DATE_FUTURE_MIN_PLURAL", 60}},
        {-(59 * 60 + 45), false, TCALRelativeDate{"RELATIVE_DATE_PAST_MIN_PLURAL", 60}},
        {3600, false, std::nullopt},
        {-1 * 86400 - 60, false, TCALRelativeDate{"RELATIVE_DATE_PAST_DAY_SINGULAR", 1}},
        {-3 * 86400, false, TCALRelativeDate{"RELATIVE_DATE_PAST_DAY_PLURAL", 3}},
        {3 * 86400, false, std::nullopt},
        {0, true, std::nullopt},
        {-1e300, false, std::nullopt},
        {std::nan(""), false, std::nullopt},
    };
    // Offsets are added to the whole second, not to now. If the function kept the .25, the 31
    // second row would see 30.75, truncate it to 30 and report now. Two empty optionals compare
    // equal, which covers the absolute rows.
    for (const auto &c : cases)
        EXPECT_EQ(relativeDateKeyForDate(base + c.offset, c.allDay, now), c.expected) << c.offset << " " << c.allDay;
}

// Shared setup for the view and factory tests. Representations are built as dictionaries and
// parsed, and views are created through the runtime selector, so parsing and method registration
// are exercised along with the layout.
class CalendarViewTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        // The composed mail requests outlive a single test, so they are cleared for tests that
        // count them.
        cal::_resetComposedRequests();
    }
    void TearDown() override {
        // The environment belongs to the whole process; resetting it here keeps the hooks from
        // staying on for the next test, even when an assertion ended this one early.
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        UITestCase::TearDown();
    }
    // Repeats the view's rounding, whose own helper is local to its source file. Expected
    // distances must be rounded at the same point, before the previous baseline is added.
    static ui::CGFloat px(ui::CGFloat v) { return std::round(v * ui::mainScreenScale()) / ui::mainScreenScale(); }
    std::shared_ptr<TCALBulletinClientView> viewOf(const Value &representation, bool supplementary = true) {
        auto r = cal::TCUIKEventNotificationRepresentation::representationWithDictionary(representation);
        auto view = ui::make<TCALBulletinClientView>(TCALBulletinClientView::runtimeClass(),
                                                     platform::runtime::selector(
                                                         "initWithNotificationRepresentation:displaySupplementaryItems:"),
                                                     r, supplementary);
        // Lays out at once so that tests can read frames immediately.
        view->layoutSubviews();
        return view;
    }
    // A null argument leaves the key out, which is different from an empty string: that one is
    // stored as a present but empty text.
    static Value item(const char *text, const char *header) {
        Value v = Value::dictionary();
        if (text) v.set("text", text);
        if (header) v.set("header", header);
        return v;
    }
    static Value representation(Value title, Value subtitle, Value supplementary = Value::array()) {
        Value r = Value::dictionary();
        r.set("titleItem", std::move(title));
        r.set("subtitleItem", std::move(subtitle));
        r.set("supplementaryItems", std::move(supplementary));
        return r;
    }
    // As a member it is constructed before SetUp runs and destroyed after TearDown.
    corvel::testing::TempRoot root_;
};

// Follows the whole chain of baselines: each expected value is the label's own scaled line height
// plus the last baseline of the label above it.
TEST_F(CalendarViewTest, LabelsSitAtTheirBaselineDistancesAndTheCardEndsBelowTheTitleBlock) {
    Value supplementary = Value::array();
    supplementary.push(item("Room 4", "LOCATION"));
    supplementary.push(item("Bring slides", "NOTE"));
    auto view = viewOf(representation(item("Planning", "IN 10 MIN"), item("10:00 to 11:00", "TODAY"), supplementary));
    const ui::CGFloat H = platform::shell::WUISBulletinLongLookLayoutAttributes::sharedInstance()->headerPlatterHeight();
    const auto &title = view->_titleTextAndHeader, &subtitle = view->_subtitleTextAndHeader;
    // Read from the label's actual font, so the expectations hold at any text size.
    auto leading = [](const std::shared_ptr<ui::UILabel> &l) { return l->font()->lineHeight(); };
    auto first = &TCALBulletinClientView::firstBaseline;
    auto last = &TCALBulletinClientView::lastBaseline;
    // The title header is the only label whose distance includes the platter height H.
    EXPECT_NEAR(first(title->headerLabel()), px(leading(title->headerLabel()) * 54 / 37) + H, 0.01);
    EXPECT_NEAR(first(title->textLabel()), px(leading(title->textLabel()) * 39 / 37) + last(title->headerLabel()), 0.01);
    EXPECT_NEAR(first(subtitle->headerLabel()), px(leading(subtitle->headerLabel()) * 54 / 31) + last(title->textLabel()),
                0.01);
    EXPECT_NEAR(first(subtitle->textLabel()), px(leading(subtitle->textLabel())) + last(subtitle->headerLabel()), 0.01);
    const ui::CGFloat P = view->cardPadding();
    // H does not appear here: the card starts at H and its height has H taken off, so the two
    // cancel out.
    EXPECT_NEAR(view->cardBottom(), P + last(subtitle->textLabel()), 0.01);
    EXPECT_NEAR(view->_backgroundPlatterView->frame().origin.y, view->cardBottom() + 4, 0.01);
    // An assertion, because the lines below index the vector.
    ASSERT_EQ(view->_supplementaryTextAndHeaders.size(), 2u);
    const auto &s0 = view->_supplementaryTextAndHeaders[0], &s1 = view->_supplementaryTextAndHeaders[1];
    // The first supplementary header has its own factor, 45/31, and also crosses the card's
    // padding and the gap of 4 to the platter. The second one uses 54/31 and measures straight
    // from the text above it.
    EXPECT_NEAR(first(s0->headerLabel()), px(leading(s0->headerLabel()) * 45 / 31) + last(subtitle->textLabel()) + P + 4, 0.01);
    EXPECT_NEAR(first(s1->headerLabel()), px(leading(s1->headerLabel()) * 54 / 31) + last(s0->textLabel()), 0.01);
    // The last pair has a text label, so the height is that label's last baseline plus the
    // padding.
    EXPECT_NEAR(view->sizeThatFits(view->bounds().size).height, P + last(s1->textLabel()), 0.01);
    // Labels keep any number of lines but the title text's two.
    EXPECT_EQ(title->textLabel()->numberOfLines(), 2);
    EXPECT_EQ(s0->textLabel()->numberOfLines(), 0);
}

// Texts that wrap start where one line would and end inside the white card.
TEST_F(CalendarViewTest, WrappedTextsStartBelowTheirHeadersAndEndInsideTheCard) {
    const char *longTitle = "Quarterly planning review with the whole extended leadership team";
    const char *longPlace = "A very long location name that goes on and on across several lines of the card";
    auto shortView = viewOf(representation(item("Planning", "IN 10 MIN"), item("Room 4", "LOCATION")), false);
    auto longView = viewOf(representation(item(longTitle, "IN 10 MIN"), item(longPlace, "LOCATION")), false);
    const auto &title = longView->_titleTextAndHeader, &subtitle = longView->_subtitleTextAndHeader;
    const ui::CGRect titleFrame = title->textLabel()->frame(), placeFrame = subtitle->textLabel()->frame();
    // Makes sure the long texts really wrap at this width; otherwise the position checks below
    // would prove nothing.
    ASSERT_GT(titleFrame.size.height, shortView->_titleTextAndHeader->textLabel()->frame().size.height);
    // More than twice the height of one line means at least three lines. The subtitle text has no
    // line limit, while the title text stops at two.
    ASSERT_GT(placeFrame.size.height, 2 * shortView->_subtitleTextAndHeader->textLabel()->frame().size.height);
    // Placement goes by the first baseline, so extra lines must grow downwards without moving the
    // top.
    EXPECT_NEAR(titleFrame.origin.y, shortView->_titleTextAndHeader->textLabel()->frame().origin.y, 0.01);
    const ui::CGRect header = subtitle->headerLabel()->frame();
    // The following header is measured from the last line of the title, not from its first.
    EXPECT_GE(header.origin.y, titleFrame.origin.y + titleFrame.size.height);
    EXPECT_GE(placeFrame.origin.y, header.origin.y + header.size.height);
    EXPECT_LE(placeFrame.origin.y + placeFrame.size.height, longView->cardBottom());
}

// Without a title header nothing adds H, so the title text is measured from 0. The subtitle text
// takes the 54/31 distance that its header would have had.
TEST_F(CalendarViewTest, MissingHeadersMoveTheTextsUpAndACoalescedViewEndsAtItsCard) {
    auto view = viewOf(representation(item("Planning", nullptr), item("Room 4", nullptr)), false);
    const auto &title = view->_titleTextAndHeader, &subtitle = view->_subtitleTextAndHeader;
    // One line height serves both checks, since title and subtitle texts share the body font.
    const ui::CGFloat leading = title->textLabel()->font()->lineHeight();
    EXPECT_NEAR(TCALBulletinClientView::firstBaseline(title->textLabel()), px(leading * 39 / 37), 0.01);
    EXPECT_NEAR(TCALBulletinClientView::firstBaseline(subtitle->textLabel()),
                px(leading * 54 / 31) + TCALBulletinClientView::lastBaseline(title->textLabel()), 0.01);
    EXPECT_TRUE(view->_supplementaryTextAndHeaders.empty());
    // With no supplementary pairs the height is the card's bottom, with nothing added below it.
    EXPECT_NEAR(view->sizeThatFits(view->bounds().size).height, view->cardBottom(), 0.01);
}

TEST_F(CalendarViewTest, ARelativeDateShowsOnlyForTypeOne) {
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    for (int64_t type : {0, 1, 2}) {
        Value r = representation(item("Planning", "HEADER"), item("", nullptr));
        r.set("type", type);
        // Ten minutes ahead falls in the range that has a relative form.
        r.set("date", now + 600);
        auto view = viewOf(r);
        // The init method has already made this call for type 1. Calling it again shows the return
        // value and that a repeat is harmless to the text.
        EXPECT_EQ(view->updateRelativeDateLabel(), type == 1) << type;
        // Outside a bundle the texts are empty: the header is the key's format, "".
        EXPECT_EQ(view->_titleTextAndHeader->headerLabel()->text(), type == 1 ? "" : "HEADER") << type;
    }
}

// Builds a bulletin with just what the factory tests look at. The title also serves as the
// bulletin identifier and as the event ID in the user info, so bulletins with different titles
// stay distinct and the hand-off test can recognise its own.
bb::BBBulletinRequest bulletinOf(const std::string &section, const std::string &title, Value organizer = Value(),
                                 std::vector<std::pair<const char *, const char *>> actions = {}) {
    bb::BBBulletinRequest b;
    b.setSectionID(section);
    b.setPublisherBulletinID("event-" + title);
    b.setTitle(title);
    b.setMessage("10:00 to 11:00");
    Value r = Value::dictionary();
    r.set("type", int64_t{0});
    Value t = Value::dictionary();
    t.set("text", title);
    r.set("titleItem", t);
    // Left out entirely when null, which is how a test gets an event without an organizer.
    if (!organizer.isNull()) r.set("organizer", organizer);
    Value info = Value::dictionary();
    info.set("eventID", title);
    r.set("userActivityUserInfo", info);
    b.setContextValueForKey(r, cal::kTCUIKNotificationRepresentationContextKey);
    Value list = Value::array();
    for (const auto &[id, name] : actions) {
        Value a = Value::dictionary();
        a.set("identifier", id);
        a.set("title", name);
        list.push(a);
    }
    // Actions travel under their own context key, beside the representation and not inside it. The
    // key is absent when there are none.
    if (!actions.empty()) b.setContextValueForKey(list, kTCALSupplementaryActionsContextKey);
    return b;
}

// Each call returns a new factory. Its lifetime matters to the caller, since a factory for a
// mirrored bulletin holds the ungating while it exists.
std::shared_ptr<TCALBulletinClientFactory> factoryFor(const std::vector<bb::BBBulletinRequest> &bulletins) {
    auto f = std::make_shared<TCALBulletinClientFactory>();
    f->initWithBulletins(bulletins);
    return f;
}

TEST_F(CalendarViewTest, AMirroredBulletinUngatesTheCalendarWhileShownAndALocalOneNeverAsks) {
    // These counters run for the whole process, so the test compares against their starting values
    // instead of fixed numbers.
    const uint64_t calls = usc::setCallsInProcess();
    const auto stats = cal::renderStatistics();
    {
        // The inner scopes destroy each factory before the checks that follow them.
        auto local = factoryFor({bulletinOf("com.ovrin.TikoCalendar", "Local")});
        EXPECT_FALSE(local->showingMirroredBulletin());
    }
    // An unchanged call count shows that a local bulletin does not even ask, which an empty list
    // alone could not show.
    EXPECT_EQ(usc::setCallsInProcess(), calls);
    EXPECT_EQ(cal::renderStatistics().local, stats.local + 1);
    {
        auto mirrored = factoryFor({bulletinOf("com.ovrin.TikoCalendar.mirrored", "Mirrored")});
        EXPECT_EQ(usc::nonAppBundleIdentifiersOfClient(16), std::vector<std::string>{"com.ovrin.TikoCalendar"});
    }
    // Destroying the factory has withdrawn the identifier again.
    EXPECT_TRUE(usc::nonAppBundleIdentifiersOfClient(16).empty());
    EXPECT_EQ(cal::renderStatistics().mirrored, stats.mirrored + 1);

    // Two, one mirrored: one coalesced page without menu or hand-off, ungated.
    auto two = factoryFor({bulletinOf("com.ovrin.TikoCalendar", "A"), bulletinOf("com.ovrin.TikoCalendar.mirrored", "B")});
    EXPECT_TRUE(two->showCoalescedSummary());
    // One mirrored bulletin among several is enough to ungate.
    EXPECT_EQ(usc::nonAppBundleIdentifiersOfClient(16), std::vector<std::string>{"com.ovrin.TikoCalendar"});
    auto page = two->primaryPagePresentation();
    EXPECT_EQ(page->kind, "coalesced");
    EXPECT_TRUE(two->actionMenuPresentation().empty());
    EXPECT_FALSE(two->userActivity());
    auto root = two->coalescedController()->view();
    // Must hold before the views are indexed below.
    ASSERT_EQ(two->coalescedController()->bulletinClientViews().size(), 2u);
    // The page ends with its last view, on the pixel grid.
    EXPECT_NEAR(root->frame().size.height,
                two->coalescedController()->bulletinClientViews()[1]->frame().origin.y +
                    two->coalescedController()->bulletinClientViews()[1]->frame().size.height,
                0.5);
    EXPECT_TRUE(page->customInfo.count(platform::shell::kWUISQuickLookCoalescedSubtitleFormatKey));
    // Its size is its views': from the first one's top to the last one's bottom, at any width.
    const auto &views = two->coalescedController()->bulletinClientViews();
    // Sent through the runtime because root is held as a plain view. The odd width of 120 shows
    // that the width is handed back as given while the height comes from the views.
    const ui::CGSize fitted = platform::runtime::send<ui::CGSize(ui::CGSize)>(root, platform::runtime::selector("sizeThatFits:"),
                                                                              ui::CGSize{120, 0});
    EXPECT_EQ(fitted.width, 120);
    EXPECT_NEAR(fitted.height, views[1]->frame().origin.y + views[1]->frame().size.height - views[0]->frame().origin.y, 0.01);

    // None at all: the host's plain look.
    EXPECT_EQ(factoryFor({})->primaryPagePresentation()->kind, "default");
}

// Covers the filtering of offered actions, the added mail action, and where each chosen action
// ends up.
TEST_F(CalendarViewTest, ActionsOfferMailOnlyToAnOrganizerAndNeverJunkOrConferenceCalls) {
    Value organizer = Value::dictionary();
    organizer.set("emailAddress", "boss@example.com");
    auto withOrganizer = factoryFor({bulletinOf("com.ovrin.TikoCalendar", "Review", organizer,
                                                {{"accept", "Accept"},
                                                 {"CALNNotificationReportJunkEventAction", "Junk"},
                                                 {"CALNNotificationConferenceCallAction", "Join"}})});
    // The junk and conference call actions are dropped, and mail is appended after the bulletin's
    // own actions.
    EXPECT_EQ(withOrganizer->actionMenuPresentation(), (std::vector<std::string>{"accept", "Mail_identifier"}));
    // Mail opens a compose request addressed to the organizer and is not sent back as a response;
    // the sent responses below contain only "accept".
    withOrganizer->performActionMenuItem("Mail_identifier");
    ASSERT_EQ(cal::composedRequests().size(), 1u);
    EXPECT_EQ(cal::composedRequests()[0].recipients, std::vector<std::string>{"boss@example.com"});
    EXPECT_EQ(cal::composedRequests()[0].title, "Review");
    withOrganizer->performActionMenuItem("accept");
    EXPECT_EQ(withOrganizer->singleController()->sentResponses(), std::vector<std::string>{"accept"});

    // No organizer address, or no mail account: no mail; one already there is not doubled.
    EXPECT_EQ(factoryFor({bulletinOf("com.ovrin.TikoCalendar", "Solo", Value(), {{"accept", "Accept"}})})
                  ->actionMenuPresentation(),
              std::vector<std::string>{"accept"});
    // The preference is stored, so it has to be set back to true before the next factory is made.
    // Otherwise the check for doubling would pass merely because mail is unavailable.
    ASSERT_TRUE(platform::prefs::setValue(cal::kCalendarPreferencesDomain, "CanSendMail", Value(false)));
    // The organizer has an address here, so only the preference can have removed the mail action.
    EXPECT_TRUE(factoryFor({bulletinOf("com.ovrin.TikoCalendar", "Quiet", organizer)})->actionMenuPresentation().empty());
    ASSERT_TRUE(platform::prefs::setValue(cal::kCalendarPreferencesDomain, "CanSendMail", Value(true)));
    auto doubled = factoryFor({bulletinOf("com.ovrin.TikoCalendar", "Twice", organizer, {{"Mail_identifier", "Mail"}})});
    EXPECT_EQ(doubled->actionMenuPresentation(), std::vector<std::string>{"Mail_identifier"});

    // The hand-off's user info is the representation's, asked afresh each time.
    auto activity = withOrganizer->userActivity();
    // Asserted because the activity is dereferenced right after.
    ASSERT_TRUE(activity);
    EXPECT_EQ(*activity->get("activityType")->asString(), "com.ovrin.calendar.continuity.event_selection");
    EXPECT_EQ(*activity->get("userInfo")->get("eventID")->asString(), "Review");
}

TEST_F(CalendarViewTest, TheAutomaticResponseFiresOnlyWithTheTestHooks) {
    // The preference is set for both passes, so the hooks are the only thing that differs between
    // them.
    ASSERT_TRUE(platform::prefs::setValue(cal::kCalendarPreferencesDomain, kTCALAutoResponseActionIdentifierKey,
                                          Value("accept")));
    // The pass without hooks must come first, because the variable stays set until TearDown once
    // it has been turned on.
    for (bool hooks : {false, true}) {
        if (hooks) setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
        auto f = factoryFor({bulletinOf("com.ovrin.TikoCalendar", "Auto", Value(), {{"accept", "Accept"}})});
        f->primaryPagePresentation();
        // Time moves on before counting, so a response scheduled for a little later is seen in the
        // second pass and its absence in the first pass means something.
        advance(0.1);
        EXPECT_EQ(f->singleController()->sentResponses().size(), hooks ? 1u : 0u) << hooks;
    }
}

// The custom info is cached: moving the clock alone leaves it as it was, and only the notification
// makes the factory build it again.
TEST_F(CalendarViewTest, ALocaleOrTimeChangeDropsTheCustomInfoMadeForTheOldDate) {
    auto b = bulletinOf("com.ovrin.TikoCalendar", "Tomorrow");
    auto f = factoryFor({b});
    // A copy, so a later rebuild cannot change the value being compared.
    auto before = f->primaryPagePresentation()->customInfo;
    clock_->setCurrentDate(clock_->date() + std::chrono::hours(24));
    EXPECT_EQ(f->primaryPagePresentation()->customInfo, before);
    // Posted by hand, since advancing the test clock does not announce a change of day by itself.
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(ui::UIApplicationSignificantTimeChangeNotification,
                                                                         nullptr);
    // The icon is compared because it depends on the date, which has moved on by one day.
    EXPECT_NE(f->primaryPagePresentation()->customInfo.at(platform::shell::kWUISLongLookIconKey),
              before.at(platform::shell::kWUISLongLookIconKey));
}

}  // namespace
}  // namespace notifications

namespace notifications {
namespace {

TEST_F(CalendarViewTest, APhoneNumberInTheNotesIsABlueUnderlinedLink) {
    Value r = representation(item("Planning", nullptr), item("", nullptr));
    r.set("notes", "Dial (650) 253-0000 to join");
    auto view = viewOf(r);
    // There are no supplementary items and no conflicts, so the notes are the only pair.
    ASSERT_EQ(view->_supplementaryTextAndHeaders.size(), 1u);
    auto textView = view->_supplementaryTextAndHeaders[0]->textView();
    ASSERT_TRUE(textView);
    auto text = textView->attributedText();
    // The text before the number is five characters long, so this is offset 5. The notes are plain
    // ASCII, so byte offsets and character positions agree.
    const size_t at = text->string().find("(650)");
    // Index 0 lies before the number and "to join" after it; together they show that the link
    // covers the number and nothing around it.
    auto number = text->attributesAtIndex(at), before = text->attributesAtIndex(0);
    // A missing attribute reads as null and the cast passes null on, so the assertion below
    // catches both a missing link and one of the wrong type.
    auto link = std::dynamic_pointer_cast<platform::runtime::QFString>(number[ui::QFLinkAttributeName]);
    ASSERT_TRUE(link);
    // The link carries the number in normalised form with its country code, not as typed in the
    // notes.
    EXPECT_EQ(link->string(), "tel:+16502530000");
    // Compared by description, so two separate objects for the same colour still match.
    EXPECT_EQ(number[ui::QFForegroundColorAttributeName]->description(), ui::UIColor::systemBlueColor()->description());
    EXPECT_TRUE(number[ui::QFUnderlineStyleAttributeName]);
    EXPECT_FALSE(before[ui::QFLinkAttributeName]);
    EXPECT_FALSE(text->attributesAtIndex(text->string().find("to join"))[ui::QFLinkAttributeName]);
    EXPECT_TRUE(view->textViewShouldInteractWithURLInRangeInteraction(nullptr, link->string(), at, 14, 0));
}

// Stores two events, shows a third one that overlaps only the first, and then varies the type and
// the source to see the conflicts disappear.
TEST_F(CalendarViewTest, AConflictsEventListsTheOverlappingEventsOfItsSourceBelowItsItems) {
    const double start = 800000000;
    {
        auto db = cal::CalDatabase::open(0);
        ASSERT_TRUE(db);
        auto store = db->createStore();
        ASSERT_TRUE(store);
        // Has to equal the representation's sourceIdentifier; that is how the view finds the
        // calendars to search.
        store->externalIdentifier = "work";
        ASSERT_TRUE(db->updateStore(*store));
        cal::CalCalendar calendar;
        calendar.store = store->rowid;
        auto added = db->addCalendar(calendar);
        ASSERT_TRUE(added);
        // The shown event runs from start to start + 3600. Lunch begins at 1800 and overlaps it,
        // while Dentist begins at 7200, after it has ended.
        for (const auto &[title, from, to] : {std::tuple{"Lunch", start + 1800, start + 5400},
                                              std::tuple{"Dentist", start + 7200, start + 9000}}) {
            cal::CalEvent e;
            e.calendar = added->rowid;
            e.summary = title;
            e.startDate = from;
            e.endDate = to;
            ASSERT_TRUE(db->addEvent(e));
        }
        // The view opens the database for itself, so the events must be saved before it is built.
        ASSERT_TRUE(db->save());
    }
    Value supplementary = Value::array();
    supplementary.push(item("Room 4", "LOCATION"));
    // Type and source vary between calls; everything else stays fixed, so a difference in the
    // number of pairs can come only from those two.
    auto conflicting = [&](int64_t type, const char *source) {
        Value r = representation(item("Review", "EVENT"), item("10:00 to 11:00", nullptr), supplementary);
        r.set("type", type);
        r.set("sourceIdentifier", source);
        r.set("date", Value(platform::Value::Date{start}));
        r.set("endDate", Value(platform::Value::Date{start + 3600}));
        r.set("notes", "Slides first");
        return r;
    };
    auto view = viewOf(conflicting(2, "work"));
    ASSERT_EQ(view->_supplementaryTextAndHeaders.size(), 3u);
    // The item's pair, then the conflicts (only the overlapping one), then the notes.
    const auto &conflicts = view->_supplementaryTextAndHeaders[1];
    ASSERT_TRUE(conflicts->textLabel() && conflicts->headerLabel());
    EXPECT_EQ(conflicts->textLabel()->text(), "Lunch");
    // The notes pair holds a text view and no text label, which identifies it as the last one.
    EXPECT_FALSE(view->_supplementaryTextAndHeaders[2]->textLabel());
    // Styled and placed as any supplementary pair.
    EXPECT_EQ(conflicts->textLabel()->superview().get(), view.get());
    EXPECT_EQ(conflicts->textLabel()->numberOfLines(), 0);
    EXPECT_GT(conflicts->textLabel()->frame().origin.y,
              view->_supplementaryTextAndHeaders[0]->textLabel()->frame().origin.y);

    // Another type, another source, or a coalesced look: no conflicts.
    for (const auto &[type, source, supplementaryShown] :
         {std::tuple{int64_t{0}, "work", true}, std::tuple{int64_t{1}, "work", true}, std::tuple{int64_t{2}, "home", true},
          std::tuple{int64_t{2}, "", true}}) {
        auto other = viewOf(conflicting(type, source), supplementaryShown);
        // The item and the notes remain; only the conflicts pair is gone.
        EXPECT_EQ(other->_supplementaryTextAndHeaders.size(), 2u) << type << " " << source;
    }
    // With supplementary display off even the item and the notes are left out, not just the
    // conflicts.
    EXPECT_TRUE(viewOf(conflicting(2, "work"), false)->_supplementaryTextAndHeaders.empty());
}

// The golden file's text; with CORVEL_UPDATE_GOLDEN=1 the file is written
// from actual first.
std::string golden(const std::string &name, const std::string &actual) {
    const std::string path = std::string(CALENDAR_GOLDEN_DIR) + "/" + name;
    // Only the exact value "1" rewrites the file. The temporary stream is destroyed at the end of
    // the statement, so the text is flushed and closed before the file is read back.
    if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") std::ofstream(path) << actual;
    // A file that cannot be opened yields an empty string, so a missing golden shows up as a
    // mismatch.
    std::ifstream in(path);
    std::stringstream expected;
    expected << in.rdbuf();
    return expected.str();
}

// Compares a dump of the whole view, with title, subtitle, one item and notes containing a phone
// number, to catch changes that the single checks above do not look at.
TEST_F(CalendarViewTest, TheSinglePageMatchesItsGolden) {
    Value supplementary = Value::array();
    supplementary.push(item("Room 4", "LOCATION"));
    Value r = representation(item("Planning", "IN 10 MIN"), item("10:00 to 11:00", "TODAY"), supplementary);
    r.set("notes", "Call (650) 253-0000 to dial in");
    auto view = viewOf(r);
    // Called for its layout pass; the returned size is not needed.
    view->sizeThatFits(view->bounds().size);
    const std::string dump = ui::dumpView(view);
    EXPECT_EQ(dump, golden("single_page.txt", dump));
}

}  // namespace
}  // namespace notifications
