// The relevant-pass provider in process, over a pass store in a temporary
// root: the displayed set and when it invalidates, the bulletins a pull
// gets, the relevance texts, the screen, the developer triggers, and the
// library's reports, pass changes and time changes as they arrive.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "notifications/passes/ttk_bb_relevancy_data_provider.h"
#include "platform/dispatch/runloop.h"
#include "platform/notify/named.h"
#include "platform/runtime/calendar.h"
#include "platform/shell/shell.h"
#include "tests/support/test_support.h"

namespace bb = platform::bulletin;
namespace passes = platform::passes;
namespace fs = std::filesystem;
using notifications::TTKBBRelevancyDataProvider;
using platform::Value;

namespace {

// Pulls at once on invalidation, as the server does.
class PullingSink : public bb::BulletinSink {
  public:
    // Pushed bulletins are ignored: this provider only announces that something changed, and its
    // bulletins are fetched by the pull below.
    void addBulletin(bb::BBDataProvider *, const bb::BBBulletinRequest &, bool) override {}
    void invalidateBulletinsForProvider(bb::BBDataProvider *provider) override {
        // The pull calls back into the provider, so it is made before the lock is taken. The
        // maximum of 100 lies far above the three passes the fixture adds and cuts nothing off.
        auto pulled = provider->bulletinsWithRequestParametersLastCleared({2, 100}, std::nullopt);
        std::lock_guard lock(mutex);
        // The count and the list change under one lock, so a test that has seen a new count reads
        // bulletins at least as new as that count.
        ++invalidations;
        shown = std::move(pulled);
    }
    int count() {
        std::lock_guard lock(mutex);
        return invalidations;
    }
    // Hands out a copy, so a test can look through it while a later invalidation replaces the
    // list.
    std::vector<bb::BBBulletinRequest> bulletins() {
        std::lock_guard lock(mutex);
        return shown;
    }
    std::mutex mutex;
    int invalidations = 0;
    std::vector<bb::BBBulletinRequest> shown;
};

void writeFile(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before anything reads it.
    std::ofstream(path) << text;
}

// Keys and values go into the XML as they are, so callers must pass text without "<" or "&".
std::string stringsFile(const std::vector<std::pair<std::string, std::string>> &entries) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto &[k, v] : entries) out += "<key>" + k + "</key><string>" + v + "</string>\n";
    return out + "</dict>\n</plist>\n";
}

// Noon of the local day that many days from today, plus hours.
Value::Date localDay(int64_t days, double hours) {
    // The hours are counted from the start of that day: 13.5 means half past one in the afternoon.
    // They are added as plain seconds, which matches the clock because the fixture's zone, UTC,
    // has no clock changes.
    const double now = Value::Date::now().secondsSinceReference;
    return Value::Date{platform::runtime::QFCalendar::startOfDayByAddingDays(days, now) + hours * 3600};
}

// Gives each case a started provider with three passes, none of them relevant yet. The zone, the
// backlight, the sink and the hooks are process-wide, so both SetUp and TearDown deal with them.
class RelevancyProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
        // Day arithmetic and the shown time in one zone.
        setenv("TZ", "UTC", 1);
        // The C library picks up a changed TZ here. The dates these tests build and the texts they
        // compare then agree on what "today" is.
        tzset();
        // The backlight is a shared instance. A level left dark by another case would keep
        // relevancy off and the wait below would run out.
        platform::shell::WHLSBacklight::sharedBacklight()->_reset();
        // In place before the provider starts, so an invalidation made during the start already
        // counts. The tests therefore compare with an earlier count, not with zero.
        bb::setBulletinSink(sink_);
        // The bundle's texts, with keys a test can tell apart.
        const fs::path bundle = root_.path() + "/PassAlertSource.bundle";
        writeFile(bundle / "Info.plist", stringsFile({{"CFBundleIdentifier", "com.ovrin.PassAlertSource"}}));
        writeFile(bundle / "en.lproj/TTKBBDataProvider.strings",
                  stringsFile({{"TRANSIT_EN_ROUTE", "En route"}, {"NEARBY", "Nearby"}, {"STUBFOLD", "Stubfold"}}));
        // Three days and two forms make six entries, such as TODAY_AT_TIME_SINGULAR with the text
        // "TODAY_SINGULAR %@". The text names its own key, so a test can read off which one was
        // chosen.
        std::vector<std::pair<std::string, std::string>> atTime;
        for (const char *day : {"TODAY", "YESTERDAY", "TOMORROW"})
            for (const char *form : {"_SINGULAR", "_PLURAL"})
                atTime.push_back({std::string(day) + "_AT_TIME" + form, std::string(day) + form + " %@"});
        writeFile(bundle / "en.lproj/TTKBBDataProvider-AT_TIME.strings", stringsFile(atTime));

        library_ = std::make_shared<passes::TTKLibrary>();
        // Added in the order A, B, C. The trigger without an ID takes the library's first pass and
        // expects A.
        for (const auto &p : {passes::PassRecord{.uniqueID = "A", .localizedDescription = "Flight 12"}, passes::PassRecord{.uniqueID = "B", .localizedDescription = "Ferry"},
                              passes::PassRecord{.uniqueID = "C", .localizedDescription = "Concert"}})
            ASSERT_TRUE(library_->addPass(p));
        provider_ = std::make_shared<TTKBBRelevancyDataProvider>();
        provider_->setLibrary(library_);
        provider_->setBundle(platform::bundle::Bundle::bundleWithPathUncached(bundle.string()));
        provider_->init();
        // The main queue registers it and lights relevancy; then the library's load completes it.
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
            return library_->needsRelevancyInformation();
        }));
        // The flag turns true before the library has finished its first load and report; the case
        // must not start counting invalidations until that is done.
        settle();
    }
    void TearDown() override {
        // A report the case's last steps asked for reads the pass store on
        // the library's queue: done here, not in the next case or in a root
        // being removed. Nor does the library stay registered for reports.
        if (provider_ && library_) settle();
        provider_.reset();
        // googletest calls TearDown even when SetUp stopped at an ASSERT, so the library may not
        // exist yet.
        if (library_) {
            library_->setNeedsRelevancyInformation(false);
            // Waits for what was queued before the flag was cleared, so that nothing still reads
            // the store when the fixture's root goes.
            library_->queue()->sync([] {});
        }
        bb::setBulletinSink(nullptr);
        platform::shell::WHLSBacklight::sharedBacklight()->_reset();
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        // Removes the variable and has the C library read the zone again; otherwise later tests in
        // this process would stay on UTC.
        unsetenv("TZ");
        tzset();
    }
    void settle() {
        // The first round lets a library report reach the provider. The second covers what the
        // provider asked of the library in turn, and the answer to it.
        for (int i = 0; i < 2; ++i) {
            library_->queue()->sync([] {});
            provider_->providerQueue()->sync([] {});
        }
    }
    // Hands the provider a full report in the form the library uses and waits until it is applied.
    // A report states the whole set: a pass it leaves out is no longer relevant, unless a trigger
    // has faked it.
    void report(const std::vector<std::pair<std::string, std::optional<std::string>>> &tuples) {
        Value::Array array;
        for (const auto &[id, text] : tuples) array.push_back(passes::ttkRelevancyTupleWithUniqueIDRelevantText(id, text));
        provider_->_updateStateWithRelevantPassTuples(array);
        settle();
    }
    // Reduces the provider's tuples to ID and text in a sorted map, so that a whole displayed set
    // can be compared in one check.
    std::map<std::string, std::optional<std::string>> displayed() {
        std::map<std::string, std::optional<std::string>> out;
        for (const auto &[id, tuple] : provider_->displayedRelevantPasses())
            out[id] = passes::ttkRelevancyRelevantText(tuple);
        return out;
    }
    std::pair<bool, std::string> trigger(const std::string &name, const Value &parameters) {
        // Guarded by a mutex because the completion may run on another queue. The polling below
        // takes the lock afresh each time and so leaves the completion room to write.
        std::optional<std::pair<bool, std::string>> answer;
        std::mutex m;
        provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, name, parameters, 0, [&](bool ok, const std::string &text) {
                std::lock_guard lock(m);
                answer = {ok, text};
            });
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            std::lock_guard lock(m);
            return answer.has_value();
        }));
        // Runs before the lock is taken again, so no queue is waited for while the test holds a
        // lock that a completion needs.
        settle();
        std::lock_guard lock(m);
        // If the wait ran out, the caller gets "no answer" and its comparison fails with that text
        // instead of reading an empty optional.
        return answer.value_or(std::pair<bool, std::string>{false, "no answer"});
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<PullingSink> sink_ = std::make_shared<PullingSink>();
    std::shared_ptr<passes::TTKLibrary> library_;
    std::shared_ptr<TTKBBRelevancyDataProvider> provider_;
};

TEST_F(RelevancyProviderTest, ReportsChangeTheDisplayedSetAndInvalidateOnlyWhenSomethingChanged) {
    const int start = sink_->count();
    // The steps build on each other: each report meets the set the one before it left. The report
    // with NOPE gives 0 because the unknown pass is dropped first, and what remains is the set
    // already shown.
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::optional<std::string>>> tuples;
        std::map<std::string, std::optional<std::string>> shown;
        int invalidations;
    } steps[] = {
        {"two passes", {{"A", "Gate 4"}, {"B", "Pier 2"}}, {{"A", "Gate 4"}, {"B", "Pier 2"}}, 1},
        {"the same again", {{"A", "Gate 4"}, {"B", "Pier 2"}}, {{"A", "Gate 4"}, {"B", "Pier 2"}}, 0},
        {"one text changed", {{"A", "Gate 9"}, {"B", "Pier 2"}}, {{"A", "Gate 9"}, {"B", "Pier 2"}}, 1},
        {"one dropped", {{"A", "Gate 9"}}, {{"A", "Gate 9"}}, 1},
        {"a pass the library has no description of", {{"A", "Gate 9"}, {"NOPE", "x"}}, {{"A", "Gate 9"}}, 0},
        {"no text: the provider's own", {{"A", "Gate 9"}, {"C", std::nullopt}}, {{"A", "Gate 9"}, {"C", "Nearby"}}, 1},
        {"nothing", {}, {}, 1},
    };
    int before = start;
    for (const auto &step : steps) {
        report(step.tuples);
        EXPECT_EQ(displayed(), step.shown) << step.what;
        // report() has already drained both queues, so the difference is final for this step and
        // cannot spill over into the next.
        EXPECT_EQ(sink_->count() - before, step.invalidations) << step.what;
        before = sink_->count();
    }
    // Tuples from outside that name no pass are passed over.
    provider_->_updateStateWithRelevantPassTuples(Value::Array{Value(7), Value::Dictionary{{"TTKRelevancyUniqueID", 3}},
                                                               passes::ttkRelevancyTupleWithUniqueIDRelevantText("B", "P")});
    settle();
    // The number 7 is no tuple and the ID 3 is no string. Both are skipped without stopping the
    // loop, so the valid tuple behind them still counts.
    EXPECT_EQ(displayed(), (std::map<std::string, std::optional<std::string>>{{"B", "P"}}));
}

TEST_F(RelevancyProviderTest, APullGetsTheBulletinsOfTheDisplayedPassesUpToTheMaximum) {
    // Adds a record under an ID the fixture already used, and the new one takes its place: the
    // logo text and the hash set here turn up in the bulletin below.
    ASSERT_TRUE(library_->addPass({.uniqueID = "A", .localizedDescription = "Flight 12", .passTypeIdentifier = "t",
                                   .logoText = "Skyways", .manifestHash = "abc123", .style = 1}));
    report({{"A", "Gate 4"}, {"B", "Pier 2"}, {"C", "Door 1"}});
    // Three passes are displayed throughout, so the counts depend on the request alone.
    // Destination 2 is cut to its maximum, destination 3 gives one bulletin even with a maximum of
    // 0, and destinations 0 and 1 get none.
    const struct {
        uint64_t destination;
        int64_t maximum;
        size_t count;
    } pulls[] = {{2, 100, 3}, {2, 2, 2}, {3, 0, 1}, {1, 100, 0}, {0, 100, 0}};
    for (const auto &p : pulls)
        EXPECT_EQ(provider_->bulletinsWithRequestParametersLastCleared({p.destination, p.maximum}, std::nullopt).size(),
                  p.count)
            << p.destination << " " << p.maximum;

    auto all = provider_->bulletinsWithRequestParametersLastCleared({2, 100}, std::nullopt);
    // front() on an empty vector is undefined behaviour, so an empty pull ends the test here.
    ASSERT_FALSE(all.empty());
    const bb::BBBulletinRequest &b = all.front();
    EXPECT_EQ(b.sectionID(), "com.ovrin.TicketFolderApp.Relevancy");
    EXPECT_EQ(b.recordID(), "A");
    // Built like the activation bulletin's ID but behind "relevant:", so the two kinds stay apart
    // for the same pass.
    EXPECT_EQ(b.publisherBulletinID(), "relevant:A");
    // The title and the subtitle come from the library's record, its description and logo text.
    // The message is the text of the report.
    EXPECT_EQ(b.title(), "Flight 12");
    EXPECT_EQ(b.subtitle(), "Skyways");
    EXPECT_EQ(b.message(), "Gate 4");
    EXPECT_EQ(b.sectionSubtype(), 1);
    EXPECT_EQ(b.clearable(), false);
    EXPECT_TRUE(b.date());
    EXPECT_EQ(b.defaultAction(), bb::BBAction::actionWithLaunchURLCallblock("ticketfolderapp://pass/A"));
    EXPECT_EQ(b.sound(), (bb::BBSound{20, "TLAlertTopicPassGeofence"}));
    EXPECT_EQ(b.context().at("manifestHash"), Value("abc123"));
    EXPECT_EQ(b.context().at("BBLocalAppIdentifier"), Value("com.ovrin.TicketFolderApp"));
    // Read from the STUBFOLD entry of the strings file the fixture wrote, so this also shows that
    // the provider uses the bundle it was given.
    EXPECT_EQ(provider_->sectionDisplayName(), "Stubfold");
}

TEST_F(RelevancyProviderTest, TheTextFollowsTheRelevantDateOrTheWayThere) {
    // With no date and not under way, the text falls back to the NEARBY entry.
    passes::TTKPassDescription none;
    EXPECT_EQ(provider_->_relevantTextForPassDescription(none), "Nearby");
    passes::PassRecord enroute{.uniqueID = "E", .localizedDescription = "Bus"};
    enroute.enroute = true;
    EXPECT_EQ(provider_->_relevantTextForPassDescription(passes::TTKPassDescription(enroute)), "En route");

    // The form follows the hour on a twelve-hour clock: 13.5 is 1:30 and 1.25 is 1:15, both
    // singular, while 15 is 3:00 and 9 is 9:00, both plural.
    const struct {
        int64_t days;
        double hours;
        const char *prefix;
    } dated[] = {{0, 13.5, "TODAY_SINGULAR "},   {1, 1.25, "TOMORROW_SINGULAR "}, {1, 15, "TOMORROW_PLURAL "},
                 {-1, 9, "YESTERDAY_PLURAL "}};
    for (const auto &d : dated) {
        passes::PassRecord r{.uniqueID = "D", .localizedDescription = "Show"};
        r.relevantDate = localDay(d.days, d.hours);
        const std::string text = provider_->_relevantTextForPassDescription(passes::TTKPassDescription(r));
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(text.rfind(d.prefix, 0), 0u) << text;
        // Together with the next check this shows that the time was really filled in: something
        // follows the prefix, and the placeholder is gone.
        EXPECT_GT(text.size(), std::string(d.prefix).size()) << text;
        EXPECT_EQ(text.find("%@"), std::string::npos) << text;
    }
    // Further away: the long date alone.
    passes::PassRecord far{.uniqueID = "F", .localizedDescription = "Flight"};
    // Three days ahead lies outside yesterday, today and tomorrow. Midday keeps the date well away
    // from either midnight.
    far.relevantDate = localDay(3, 12);
    const std::string text = provider_->_relevantTextForPassDescription(passes::TTKPassDescription(far));
    // Each of the fixture's dated texts contains an underscore, so a text without one used none of
    // them.
    EXPECT_EQ(text.find("_"), std::string::npos) << text;
    const time_t t = static_cast<time_t>(far.relevantDate->unixTime());
    std::tm tm{};
    // Splits the date in UTC, the zone the provider formats in here. Only the year and the day are
    // looked for, so the check does not depend on the rest of the wording; tm_year counts from
    // 1900.
    gmtime_r(&t, &tm);
    EXPECT_NE(text.find(std::to_string(tm.tm_year + 1900)), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(tm.tm_mday)), std::string::npos) << text;
}

TEST_F(RelevancyProviderTest, RelevancyWorkFollowsTheScreen) {
    EXPECT_TRUE(provider_->isScreenOn()) << "a lit screen at start counts";
    auto backlight = platform::shell::WHLSBacklight::sharedBacklight();
    // The new level alone decides: 2 and 3 want reports, 0 and 1 do not. Moves within a group,
    // such as 3 to 2 or 0 to 1, change nothing.
    const struct {
        int64_t from, to;
        bool needs;
    } changes[] = {{3, 2, true}, {2, 3, true}, {3, 0, false}, {0, 1, false}, {1, 2, true}, {2, 1, false}};
    for (const auto &c : changes) {
        provider_->backlightDidChangeFromTo(backlight, c.from, c.to);
        // Read with no wait in between, so the library's flag has to be set before the callback
        // returns.
        EXPECT_EQ(library_->needsRelevancyInformation(), c.needs) << c.from << "→" << c.to;
        EXPECT_EQ(provider_->isScreenOn(), c.needs);
    }
    // The shell's own changes reach it too.
    backlight->_setBacklightLevel(platform::shell::kBacklightOff);
    EXPECT_FALSE(library_->needsRelevancyInformation());
    // The table ended with relevancy off, so the change back to true shows that the shell's own
    // notice arrived. A dim screen counts as lit.
    backlight->_setBacklightLevel(platform::shell::kBacklightDim);
    EXPECT_TRUE(library_->needsRelevancyInformation());
}

TEST_F(RelevancyProviderTest, TheLibrarysReportsPassChangesAndTimeChangesReachIt) {
    // The passes daemon makes a pass relevant: the library reports it.
    ASSERT_TRUE(library_->setPassRelevant("B", "Pier 2"));
    // Marking the pass only changes the store. This notification is what makes the library read it
    // again and report to the provider.
    ASSERT_TRUE(passes::postRelevancyChanged());
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return displayed().count("B") == 1; })) << displayed().size();
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return sink_->bulletins().size() == 1; }));
    EXPECT_EQ(sink_->bulletins()[0].message(), "Pier 2");

    // A change of the pass set always invalidates, and drops a pass that went.
    ASSERT_TRUE(library_->removePass("B"));
    // Taken before the notification is posted; read afterwards, it might already include the
    // invalidation the test waits for.
    int before = sink_->count();
    ASSERT_TRUE(passes::postPassesChanged());
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return sink_->count() > before; }));
    // The wait above watches only the count, so the queues are drained before the displayed set is
    // judged.
    settle();
    EXPECT_TRUE(displayed().empty());

    // Nothing is displayed by now, yet the time change must still invalidate. It does so without
    // comparing sets, since the texts depend on the day.
    before = sink_->count();
    ASSERT_EQ(platform::notify::post("SignificantTimeChangeNotification"), 0u);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return sink_->count() > before; }));

    // With the screen dark the library hears no more reports.
    provider_->backlightDidChangeFromTo(nullptr, 3, 1);
    ASSERT_TRUE(library_->setPassRelevant("A", "Gate 4"));
    ASSERT_TRUE(passes::postRelevancyChanged());
    // Without relevancy the library has no report at all to hand out, which is not the same as an
    // empty one, although A is marked relevant in the store.
    EXPECT_FALSE(library_->relevantPassTuples());
    settle();
    EXPECT_TRUE(displayed().empty());
    // Lit again, the library reports what is relevant now.
    provider_->backlightDidChangeFromTo(nullptr, 1, 3);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return displayed().count("A") == 1; }));
}

TEST_F(RelevancyProviderTest, TheTriggersFakeAndDismissRelevance) {
    using Answer = std::pair<bool, std::string>;
    // The refusal names the ID and leaves nothing behind: the list of faked passes further down
    // holds C and A, but not NOPE.
    EXPECT_EQ(trigger(notifications::kRelevancyTrigger, Value::Dictionary{{"UniqueID", "NOPE"}}),
              (Answer{false, "Unable to find pass with ID NOPE"}));
    EXPECT_EQ(trigger(notifications::kRelevancyTrigger, Value::Dictionary{{"UniqueID", "C"}}), (Answer{true, ""}));
    // Without an ID, the library's first pass.
    EXPECT_EQ(trigger(notifications::kRelevancyTrigger, Value::dictionary()), (Answer{true, ""}));
    // Kept in the order in which they were faked: C by its ID, then A as the library's first pass.
    EXPECT_EQ(provider_->fakedRelevantPasses(), (std::vector<std::string>{"C", "A"}));
    // The fresh report the trigger asked for shows them.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return displayed().size() == 2; }));
    // A faked pass carries no text of its own, so it gets the provider's text for a pass with no
    // date.
    EXPECT_EQ(displayed().at("C"), "Nearby");

    // A pass the library itself made relevant is not the trigger's to dismiss.
    report({{"B", "Pier 2"}});
    // B is displayed at this point, but it came from a report and is not in the faked list, and
    // that list is what a dismissal searches.
    EXPECT_EQ(trigger(notifications::kDismissRelevancyTrigger, Value::Dictionary{{"UniqueID", "B"}}),
              (Answer{false, "No relevant pass with unique ID B currently having relevancy status faked"}));
    EXPECT_EQ(trigger(notifications::kDismissRelevancyTrigger, Value::Dictionary{{"UniqueID", "C"}}), (Answer{true, ""}));
    // This report names only B, yet A appears beside it: the passes still faked are added to each
    // report. C was dismissed and stays away.
    report({{"B", "Pier 2"}});
    EXPECT_EQ(displayed(), (std::map<std::string, std::optional<std::string>>{{"A", "Nearby"}, {"B", "Pier 2"}}));
    // Without an ID the dismissal clears what is still faked, here A alone.
    EXPECT_EQ(trigger(notifications::kDismissRelevancyTrigger, Value::dictionary()), (Answer{true, ""}));
    EXPECT_TRUE(provider_->fakedRelevantPasses().empty());
    EXPECT_EQ(trigger("com.ovrin.Other", Value::dictionary()),
              (Answer{false, "Didn't understand UI trigger with name: com.ovrin.Other"}));

    // Without the test hooks nobody fakes relevance.
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    // C exists and was faked without trouble above, so the refusal comes from the variable, read
    // anew at this call.
    EXPECT_FALSE(trigger(notifications::kRelevancyTrigger, Value::Dictionary{{"UniqueID", "C"}}).first);
    EXPECT_TRUE(provider_->fakedRelevantPasses().empty());
}

// Stands outside the fixture, which always adds three passes. The fresh root keeps the library's
// store empty, and the trigger needs neither init() nor a sink to answer.
TEST(RelevancyProviderEmptyLibraryTest, TheRelevancyTriggerWithoutPassesSaysSo) {
    corvel::testing::TempRoot root;
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    auto provider = std::make_shared<TTKBBRelevancyDataProvider>();
    provider->setLibrary(std::make_shared<passes::TTKLibrary>());
    std::optional<std::pair<bool, std::string>> answer;
    provider->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, notifications::kRelevancyTrigger, Value::dictionary(), 0,
        [&](bool ok, const std::string &text) { answer = {ok, text}; });
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    // Compared with no wait, so with an empty library the completion has to run before the request
    // returns.
    EXPECT_EQ(answer, (std::pair<bool, std::string>{false, "No passes found on device; you'll need to sync some over"}));
}

}  // namespace
