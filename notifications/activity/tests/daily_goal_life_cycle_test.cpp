// The daily-goal request life cycle, with a provider whose configuration
// always shows and whose bulletins time out after a minute, over a real
// health store on the test clock.

#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"
#include "notifications/activity/tests/activity_fixture.h"
#include "platform/archive/keyed_archive.h"
#include "platform/bulletin/bulletin_server.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"

using namespace activity_test;
using namespace notifications;
using platform::Value;

namespace {

// Takes daily-goal requests from arrival to their single response: loading the day, posting,
// modifying, timing out, being cleared or being replaced. The provider accepts whatever it is
// asked to configure and writes the loaded numbers into the title, so a case can tell from the
// sink which summary a bulletin was made from. Requests go in at the provider, bulletins come out
// at the sink and responses at the feed. Most waits poll a condition, because loading passes
// through the health store's queue.
class ShowingProvider : public FLAbstractDailyGoalSubsectionDataProvider {
  public:
    PLATFORM_RUNTIME_CLASS(ShowingProvider, FLAbstractDailyGoalSubsectionDataProvider)
    int64_t sectionSubtype() const override { return 4; }
    std::string subsectionIdentifier() const override { return "test.daily"; }
    // Requests built by the fixture name this same manager; the subsection identifier above is
    // what the server case looks for in the bulletin's context.
    std::optional<std::string> coachingSubmanagerIdentifier() const override { return "test.daily.manager"; }
    bool configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        bb::BBBulletinRequest &bulletin, const std::shared_ptr<VKActivitySummary> &summary,
        const std::vector<uint64_t> &, const std::optional<Value> &, bool, const std::optional<std::string> &,
        const std::optional<double> &, double walk, bool) override {
        // With 250 of 500 kcal and 10 of 30 minutes this gives "250.0 kcal, 33% exercise, walk
        // 50". The walk figure is passed in, not worked out here; in these cases it equals the
        // missing kilocalories divided by 5.
        bulletin.setTitle(platform::format("%.1f kcal, %.0f%% exercise, walk %.0f",
                                           platform::health::valueIn(summary->activeEnergyBurned(),
                                                                     platform::health::VKUnit::kilocalorieUnit()),
                                           summary->_exerciseTimeCompletionPercentage() * 100, walk));
        return true;
    }
    bool getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(double *interval, double *leeway,
                                                                      std::string *service) override {
        // Each pointer is checked, as a caller may want just some of the values.
        if (interval) *interval = 60;
        if (leeway) *leeway = 1;
        if (service) *service = "com.ovrin.test.daily.timeout";
        return true;
    }
    // A chart answer for a query that is no longer the request's.
    void lateGraph() {
        // Run on the bulletin queue, where the method called expects to be. The request is the
        // current one but the query is newly made, so it cannot be the one the request is waiting
        // for.
        bulletinQueue()->sync([this] {
            auto state = _currentRequest();
            auto stale = std::make_shared<platform::fitness::VUZOActivityChartQuery>();
            _queue_graphArrived(state, stale, nullptr);
        });
    }
};
PLATFORM_RUNTIME_REGISTER(ShowingProvider) {}

class LifeCycleTest : public FeedResponsesTest {
  protected:
    void SetUp() override {
        FeedResponsesTest::SetUp();
        provider_ = std::make_shared<ShowingProvider>();
        provider_->init();
        // Joined to the feed so that its responses reach the recording handler set up by the base
        // fixture.
        feed_->_addSubsectionProvider(provider_);
        endsWithCase(provider_);
    }
    void TearDown() override {
        // Both references to the provider go, this one and the feed's, before the base fixture
        // waits for it to expire.
        provider_.reset();
        feed_.reset();
        // Undoes the load time-out one case sets, while the temporary root is still there to write
        // to.
        platform::prefs::setValue("com.ovrin.FitSummaryFeed", kDailyGoalLoadTimeoutSetting, Value());
        FeedResponsesTest::TearDown();
    }
    // Passing a UUID lets a case send the same request again; left empty, each request gets a new
    // one.
    VKCoachingAlertRequest request(std::vector<uint64_t> goalTypes, std::string uuid = {}) {
        VKCoachingAlertRequest r;
        r.UUID = uuid.empty() ? Value::Uuid::random().string() : uuid;
        r.submanagerIdentifier = "test.daily.manager";
        Value::Array types;
        for (auto t : goalTypes) types.push_back(Value(t));
        r.userInfo.set(platform::health::VKCoachingGoalTypesKey, Value(std::move(types)));
        return r;
    }
    // The title of the last call of the kind.
    std::string last(Call::Kind kind) {
        std::string title;
        for (const auto &c : sink_->calls())
            if (c.kind == kind) title = c.bulletin.title();
        return title;
    }
    // Reads the total the provider currently holds, whether or not it was posted. -1 means no
    // request or no summary yet, a value no real total takes.
    double shownMove() {
        auto state = provider_->_currentRequest();
        return state && state->activitySummary
                   ? platform::health::valueIn(state->activitySummary->activeEnergyBurned(),
                                               platform::health::VKUnit::kilocalorieUnit())
                   : -1;
    }
    // Counts the additions since the case began, not since the last call, so a second bulletin is
    // awaited with posted(2).
    bool posted(size_t n = 1) {
        return settle([&] { return sink_->count(Call::Add) >= n; });
    }

    std::shared_ptr<ShowingProvider> provider_;
};

TEST_F(LifeCycleTest, OneRingPostsWithItsChartAndSeveralRingsWithoutOne) {
    setDay(250);
    struct {
        std::vector<uint64_t> types;
        // A chart needs more than a single ring: type 4 is alone as well and gets none.
        bool chart;
    } cases[] = {{{1}, true}, {{1, 2}, false}, {{4}, false}};
    size_t n = 0;
    for (const auto &c : cases) {
        provider_->showCoachingAlertRequest(request(c.types));
        ASSERT_TRUE(posted(++n)) << c.types.size();
        const auto added = sink_->calls().back();
        // A newer request withdraws the older one, and that withdrawal has to come before the new
        // addition for this to hold.
        ASSERT_EQ(added.kind, Call::Add);
        const auto &context = added.bulletin.context();
        EXPECT_EQ(context.count(platform::health::VKCoachingGraphDataContextKey) != 0, c.chart);
        if (c.chart) {
            const Value &data = context.at(platform::health::VKCoachingGraphDataContextKey);
            // Unarchiving admits just the listed classes, so an array is named together with its
            // entries and the quantities inside them.
            ASSERT_TRUE(data.asData());
            auto series = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
                {platform::runtime::QFArray::runtimeClass(),
                 platform::health::VKActivityStatisticsQuantityInfo::runtimeClass(),
                 platform::health::VKQuantity::runtimeClass()},
                *data.asData());
            auto list = std::dynamic_pointer_cast<platform::runtime::QFArray>(series);
            ASSERT_TRUE(list);
            EXPECT_FALSE(list->objects().empty()) << "the move series of the day, not the placeholder";
        }
        EXPECT_TRUE(context.count(platform::health::VKCoachingActivitySummaryDataContextKey));
        EXPECT_EQ(added.bulletin.title(), "250.0 kcal, 33% exercise, walk 50");
    }
    // Each newer request withdrew the one before and answered it.
    ASSERT_TRUE(settle([&] { return responses().size() == 2; }));
    EXPECT_EQ(sink_->count(Call::Withdraw), 2u);
}

TEST_F(LifeCycleTest, AModificationNeedsAWholeUnitOfChangeAndWaitsWhileOnScreen) {
    // Whole units are compared, not the size of the change: 250.9 to 251.2 is a step of 0.3 but
    // crosses from 250 to 251, while 251.2 to 251.7 is larger and crosses nothing.
    setDay(250.9);
    auto r = request({1, 2});
    provider_->showCoachingAlertRequest(r);
    ASSERT_TRUE(posted());
    addMove(0.3);  // 251.2: a whole kilocalorie more
    ASSERT_TRUE(settle([&] { return sink_->count(Call::Modify) == 1; }));
    EXPECT_EQ(last(Call::Modify), "251.2 kcal, 33% exercise, walk 50");

    addMove(0.5, 8000);  // 251.7: still 251
    // There is no modification to wait for, so the case waits until the provider holds the new
    // total; counting sooner would prove nothing.
    ASSERT_TRUE(settle([&] { return std::abs(shownMove() - 251.7) < 1e-6; }));
    EXPECT_EQ(sink_->count(Call::Modify), 1u);

    bb::BBActivityBulletinContext::sharedContext().setVisibleForRecordID(r.UUID, true);
    addMove(5, 9000);
    ASSERT_TRUE(settle([&] { return std::abs(shownMove() - 256.7) < 1e-6; }));
    EXPECT_EQ(sink_->count(Call::Modify), 1u) << "not under the wearer's eyes";
    bb::BBActivityBulletinContext::sharedContext().setVisibleForRecordID(r.UUID, false);
    // Brings the total to 261.7. The update held back while the bulletin was visible is not
    // expected by itself; the next change carries it.
    addMove(5, 10000);
    ASSERT_TRUE(settle([&] { return sink_->count(Call::Modify) == 2; }));
}

TEST_F(LifeCycleTest, TheOverrideRefreshesOnEveryUpdate) {
    setDay(250.1);
    VKCoachingAlertRequest r = request({1, 2});
    // A forced request skips the whole-unit comparison: 250.1 and 250.9 are both 250, and still a
    // modification is sent.
    r.forced = true;
    provider_->showCoachingAlertRequest(r);
    ASSERT_TRUE(posted());
    addMove(0.8);  // 250.9: same whole number
    ASSERT_TRUE(settle([&] { return sink_->count(Call::Modify) == 1; }));
}

TEST_F(LifeCycleTest, TimeOutClearingAndANewerRequestEachEndWithOneResponse) {
    setDay(100);
    // Starts from no alert overrides, which the check below that the response is not marked
    // do-not-disturb depends on.
    bb::BBObserver::_noteAlertBehaviorOverridesChanged(0);
    auto first = request({1, 2});
    provider_->showCoachingAlertRequest(first);
    ASSERT_TRUE(posted());
    // The provider's 60 s and its leeway of 1 s, so the time-out is due however the leeway is
    // used. The response's length must then lie between 60 and 61 s.
    clock_->advance(std::chrono::seconds(61));
    ASSERT_TRUE(settle([&] { return responses().size() == 1; }));
    EXPECT_EQ(responses().at(0).UUID, first.UUID);
    EXPECT_FALSE(responses().at(0).failed);
    EXPECT_FALSE(responses().at(0).doNotDisturb);
    // Asserted before the two optional dates are read.
    ASSERT_TRUE(responses().at(0).endDate && responses().at(0).startDate);
    // Ended by the minute's time-out, dated when the main queue returned it.
    const double lasted = responses().at(0).endDate->secondsSinceReference - responses().at(0).startDate->secondsSinceReference;
    EXPECT_GE(lasted, 60);
    EXPECT_LE(lasted, 61);
    EXPECT_EQ(responses().at(0).userInfo.get(platform::health::VKCoachingResponseGoalTypesKey)->asArray()->size(), 2u);
    EXPECT_EQ(sink_->calls().back().kind, Call::Withdraw);
    EXPECT_EQ(sink_->calls().back().recordID, first.UUID);

    auto second = request({1, 2});
    provider_->showCoachingAlertRequest(second);
    ASSERT_TRUE(posted(2));
    bb::BBBulletinRequest other;
    other.setRecordID("someone else");
    feed_->clearedInfoForBulletinsLastClearedInfo({other}, std::nullopt);
    // The clearing is handed to the bulletin queue; without this wait the check could pass before
    // it had been looked at.
    provider_->bulletinQueue()->sync([] {});
    EXPECT_TRUE(provider_->_currentRequest()) << "clearing another bulletin leaves it";
    // The bulletins the feed gives out are passed back unchanged as cleared, the way a
    // notification server would do it.
    auto shown = feed_->bulletinsWithRequestParametersLastCleared({2, 10}, std::nullopt);
    ASSERT_EQ(shown.size(), 1u);
    feed_->clearedInfoForBulletinsLastClearedInfo(shown, std::nullopt);
    ASSERT_TRUE(settle([&] { return responses().size() == 2; }));
    EXPECT_EQ(responses().at(1).UUID, second.UUID);

    // No goals to show: failed, nothing posted.
    provider_->showCoachingAlertRequest(request({}));
    ASSERT_TRUE(settle([&] { return responses().size() == 3; }));
    EXPECT_TRUE(responses().at(2).failed);
    EXPECT_EQ(sink_->count(Call::Add), 2u);
}

TEST_F(LifeCycleTest, RemembersTheFiftyNewestWithdrawalsAndRefusesToShowThemAgain) {
    setDay(100);
    std::vector<std::string> ids;
    for (int i = 0; i < 51; ++i) {
        ids.push_back(Value::Uuid::random().string());
        provider_->showCoachingAlertRequest(request({1, 2}, ids.back()));
        // Each request is seen posted before the next goes out, so that each one has a bulletin to
        // be withdrawn and remembered.
        ASSERT_TRUE(posted(i + 1)) << i;
    }
    // The loop's 51 requests cause 50 withdrawals, as the last is still up. This one makes it 51,
    // one more than is kept, so the oldest, ids[0], drops out and the list runs from ids[1] to
    // ids[50].
    provider_->showCoachingAlertRequest(request({1, 2}));  // withdraws the 51st
    ASSERT_TRUE(posted(52));
    auto removed = provider_->_removedRecordIdentifiers();
    ASSERT_EQ(removed.size(), 50u);
    EXPECT_EQ(removed.front(), ids[1]);
    EXPECT_EQ(removed.back(), ids[50]);

    platform::log::MemorySink log;
    // Sends the identifier withdrawn last. The refusal shows in the log, and the number of
    // additions stays at 52.
    provider_->showCoachingAlertRequest(request({1, 2}, ids[50]));
    ASSERT_TRUE(settle([&] { return log.contains("that we already removed! PLEASE FILE A RADIX."); }));
    EXPECT_EQ(sink_->count(Call::Add), 52u);
}

TEST_F(LifeCycleTest, ALateChartOfAReplacedQueryChangesNothing) {
    setDay(100);
    provider_->showCoachingAlertRequest(request({1}));
    ASSERT_TRUE(posted());
    // Counts calls of each kind, so a modification or withdrawal caused by the late chart would
    // show as well.
    const auto before = sink_->calls().size();
    // Returns after the chart has been handled, so the checks that follow need no wait.
    provider_->lateGraph();
    auto state = provider_->_currentRequest();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->graphDataLoaded);
    EXPECT_EQ(sink_->calls().size(), before);
}

TEST_F(LifeCycleTest, APercentTriggerHoldsEveryRingThere) {
    setDay(100, 5);
    Value params = Value::dictionary();
    // 90 percent replaces what was measured: 450 of 500 kcal and 27 of 30 minutes, though the
    // store holds 100 kcal and 5 minutes.
    params.set("percent", 90);
    provider_->showAlertForGoalTypesOverrideRecommendationTriggerParamsAlertRequest({1, 2}, true, params, std::nullopt);
    ASSERT_TRUE(posted());
    EXPECT_EQ(last(Call::Add), "450.0 kcal, 90% exercise, walk 10");
    // The real total rises to 150 kcal. The override makes the update go out, but its title must
    // still show the held 450.
    addMove(50);
    ASSERT_TRUE(settle([&] { return sink_->count(Call::Modify) == 1; }));
    EXPECT_EQ(last(Call::Modify), "450.0 kcal, 90% exercise, walk 10");
}

TEST_F(LifeCycleTest, ASummaryThatNeverLoadsEndsTheRequestFailed) {
    platform::prefs::setValue("com.ovrin.FitSummaryFeed", kDailyGoalLoadTimeoutSetting, Value(30));
    auto store = std::make_shared<platform::health::VKHealthStore>();
    store->init();
    // With its queue suspended the store takes the read but never answers, so the load time-out is
    // the one way left for the request to end.
    store->queue()->suspend();
    provider_->_setHealthStore(store);
    provider_->showCoachingAlertRequest(request({1, 2}));
    // Makes sure the request has been taken up before the clock moves; a time-out started after
    // the advance would count its 30 s from the later time.
    provider_->bulletinQueue()->sync([] {});
    clock_->advance(std::chrono::seconds(31));
    ASSERT_TRUE(settle([&] { return responses().size() == 1; }));
    EXPECT_TRUE(responses().at(0).failed);
    EXPECT_EQ(sink_->count(Call::Add), 0u);
    // Lets the waiting read finish, so that nothing on this queue keeps the provider alive when
    // TearDown waits for it.
    store->queue()->resume();
}

TEST_F(LifeCycleTest, TheServerPullsFromInsideTheBulletinQueueWithoutDeadlock) {
    setDay(100);
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->addProvider(feed_));
    // A real server takes the place of the recording sink, since just a server asks the provider
    // for bulletins in return.
    bb::setBulletinSink(server);
    provider_->showCoachingAlertRequest(request({1, 2}));
    ASSERT_TRUE(settle([&] { return server->bulletins().size() == 1; }));
    // An invalidation from the provider's own queue: the server asks for the
    // bulletins, which are answered in place.
    provider_->bulletinQueue()->sync([&] { feed_->subsectionDataProviderInvalidateBulletins(provider_.get()); });
    ASSERT_EQ(server->bulletins().size(), 1u);
    EXPECT_EQ(server->bulletins()[0].context().at(platform::health::VKCoachingSubsectionIdentifierContextKey),
              Value("test.daily"));
    // Clearing at the server reports one bulletin removed, and the provider must hear of it and
    // return its response.
    EXPECT_EQ(server->clear(server->bulletins()[0].recordID()), 1u);
    ASSERT_TRUE(settle([&] { return responses().size() == 1; }));
    bb::setBulletinSink(sink_);
}

}  // namespace
