// Calendar notifications in the shell's long look: the launcher starts the
// shell from its shipped description, the shell loads the installed
// AgendaAlertView, and the shell's tool shows notifications as they come.

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "platform/calendar/cal_database.h"
#include "platform/usagecontext/usage_context.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using platform::Value;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

class AgendaAlertViewE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_NO_FATAL_FAILURE(
            launchShellWithLongLook(DELIVERABLES_DIR, SHELLD_PATH, LAUNCHD_PATH, AGENDAALERTVIEW_BUNDLE, "AgendaAlertView", kWait));
    }
    ToolRun run(const std::vector<std::string> &args) { return LaunchedSystemTest::run(SHELLD_PATH, args); }
    std::string bulletin(const std::string &section, const std::string &title, bool organizer,
                         Value representation = Value::dictionary()) {
        Value titleItem = Value::dictionary();
        titleItem.set("text", title);
        titleItem.set("header", "IN 10 MIN");
        representation.set("titleItem", titleItem);
        if (organizer) {
            Value o = Value::dictionary();
            o.set("emailAddress", "boss@example.com");
            representation.set("organizer", o);
        }
        Value actions = Value::array();
        for (const char *id : {"accept", "CALNNotificationReportJunkEventAction", "CALNNotificationConferenceCallAction"}) {
            Value a = Value::dictionary();
            a.set("identifier", id);
            a.set("title", id);
            actions.push(a);
        }
        Value context = Value::dictionary();
        context.set("TCUIKEventNotificationRepresentation", representation);
        context.set("supplementaryActions", actions);
        Value b = Value::dictionary();
        b.set("sectionID", section);
        b.set("publisherBulletinID", title);
        b.set("recordID", title);
        b.set("title", title);
        b.set("message", "10:00 to 11:00");
        b.set("context", context);
        const std::string file = root.path() + "/" + title + ".plist";
        EXPECT_TRUE(platform::plist::writeFileAtomically(file, b, platform::plist::Format::Xml));
        return file;
    }
    std::string state() { return run({"longlook", "state"}).output; }
    std::vector<std::string> ungated() { return platform::usagecontext::nonAppBundleIdentifiersOfClient(16); }
};

TEST_F(AgendaAlertViewE2ETest, AMirroredNotificationUngatesTheCalendarWhileShownAndTwoMakeOnePage) {
    // A local one: its page, mail to the organizer, no junk or conference call, and no gating.
    ASSERT_EQ(run({"longlook", "present", bulletin("com.ovrin.TikoCalendar", "Review", true)}).status, 0);
    std::string s = state();
    EXPECT_NE(s.find("factory=TCALBulletinClientFactory bulletins=1 kind=single title=Review"), std::string::npos) << s;
    EXPECT_NE(s.find("actions=accept,Mail_identifier activity=com.ovrin.calendar.continuity.event_selection"),
              std::string::npos)
        << s;
    EXPECT_TRUE(ungated().empty());

    // Mirrored from the phone: ungated while shown, gated again at release.
    ASSERT_EQ(run({"longlook", "present", bulletin("com.ovrin.TikoCalendar.mirrored", "Standup", false)}).status, 0);
    s = state();
    EXPECT_NE(s.find("actions=accept activity="), std::string::npos) << s;
    EXPECT_EQ(ungated(), std::vector<std::string>{"com.ovrin.TikoCalendar"});
    ASSERT_EQ(run({"longlook", "dismiss"}).status, 0);
    EXPECT_TRUE(ungated().empty());

    // Two that came together: one coalesced page, no action menu, no hand-off.
    ASSERT_EQ(run({"longlook", "present", bulletin("com.ovrin.TikoCalendar", "One", true),
                   bulletin("com.ovrin.TikoCalendar.mirrored", "Two", true)})
                  .status,
              0);
    s = state();
    EXPECT_NE(s.find("bulletins=2 kind=coalesced"), std::string::npos) << s;
    EXPECT_NE(s.find("actions=- activity=-"), std::string::npos) << s;
    EXPECT_NE(s.find("WUISQuickLookCoalescedSubtitleFormat=%@ Events"), std::string::npos) << s;
    // The page: both notifications, the bundle's small header between them.
    const std::string dump = run({"longlook", "dump"}).output;
    EXPECT_NE(dump.find("TCALSizeDelegatingView"), std::string::npos) << dump;
    EXPECT_LT(dump.find("text=\"One\""), dump.find("text=\"CALENDAR\"")) << dump;
    EXPECT_LT(dump.find("text=\"CALENDAR\""), dump.find("text=\"Two\"")) << dump;
    EXPECT_NE(dump.find("text=\"Two\""), std::string::npos) << dump;
    EXPECT_EQ(ungated(), std::vector<std::string>{"com.ovrin.TikoCalendar"});
    ASSERT_EQ(run({"longlook", "dismiss"}).status, 0);
    EXPECT_TRUE(ungated().empty());
}

}  // namespace

namespace {

TEST_F(AgendaAlertViewE2ETest, AConflictsNotificationListsWhatTheCalendarStoreHoldsAtItsTime) {
    // The calendar as its owner keeps it, written by this process.
    const double start = 800000000;
    {
        auto db = platform::calendar::CalDatabase::open(0);
        ASSERT_TRUE(db);
        auto store = db->createStore();
        ASSERT_TRUE(store);
        store->externalIdentifier = "work-source";
        ASSERT_TRUE(db->updateStore(*store));
        platform::calendar::CalCalendar calendar;
        calendar.store = store->rowid;
        auto added = db->addCalendar(calendar);
        ASSERT_TRUE(added);
        for (const auto &[title, from, to, url] :
             {std::tuple{"Design sync", start + 1800, start + 3600, ""}, std::tuple{"Budget", start, start + 3600, "x-event:budget"},
              std::tuple{"Evening run", start + 7200, start + 9000, ""}}) {
            platform::calendar::CalEvent e;
            e.calendar = added->rowid;
            e.summary = title;
            e.startDate = from;
            e.endDate = to;
            e.externalURL = url;
            ASSERT_TRUE(db->addEvent(e));
        }
        ASSERT_TRUE(db->save());
    }
    Value representation = Value::dictionary();
    representation.set("type", int64_t{2});
    representation.set("sourceIdentifier", "work-source");
    representation.set("externalURLString", "x-event:budget");
    representation.set("date", Value(Value::Date{start}));
    representation.set("endDate", Value(Value::Date{start + 3600}));
    ASSERT_EQ(run({"longlook", "present", bulletin("com.ovrin.TikoCalendar", "Budget", false, representation)}).status, 0);
    const std::string dump = run({"longlook", "dump"}).output;
    // The bundle's header over the one event that overlaps: the event itself and the later one are not listed.
    EXPECT_NE(dump.find("text=\"CONFLICTS\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("text=\"Design sync\""), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Evening run"), std::string::npos) << dump;
    ASSERT_EQ(run({"longlook", "dismiss"}).status, 0);
}

}  // namespace
