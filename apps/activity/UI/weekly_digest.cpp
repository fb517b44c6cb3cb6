/*
 * Builds a weekly activity summary as a vertical stack: a digest platter with title, sentence and
 * graph, then a statistics view, then an optional goal-setting view. The bulletin view unpacks the
 * summary dictionary, picks one formatting manager and hands the values and that manager to its
 * children. The digest keeps the goal in calories and the achieved count, so a unit-change
 * notification can rebuild its sentence from them. Layout runs in two steps: measuring the digest
 * stores its label heights, and its layout pass later reads them, so sizeThatFits has to run
 * before layoutSubviews at the same width.
 */
#include "apps/activity/UI/weekly_digest.h"

#include <cmath>
#include <limits>

#include "platform/dispatch/clock.h"
#include "platform/health/fitness_week.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// Opaque dark grey: 0.149 in each channel is about 38 out of 255.
std::shared_ptr<UIColor> platterColor() { return UIColor::colorWithRedGreenBlueAlpha(0.149f, 0.149f, 0.149f, 1); }

// Measures the attributed text, not the label's plain font, wrapped to the given width. A null
// label or one without attributed text counts as 0 high. Rounding up keeps a fractional height
// such as 35.2 from clipping the last line, giving 36.
CGFloat wrappedHeight(const std::shared_ptr<UILabel> &label, CGFloat width) {
    auto text = label ? label->attributedText() : nullptr;
    if (!text) return 0;
    return std::ceil(text->boundingRectWithSizeOptionsContext(CGSizeMake(width, 0), 1, nullptr).size.height);
}

}  // namespace

// ---- the digest ----

PLATFORM_RUNTIME_REGISTER(FLWeeklyGoalDigestView) {
    // These strings are the selectors that callers use at run time: the bulletin view builds the
    // digest through the long initializer name, and the notification block sends
    // "_unitPreferencesDidChange". Renaming one here means changing the matching _sel literal too,
    // since the compiler does not tie them together.
    c.method<&FLWeeklyGoalDigestView::
                 initWithMostRecentWeeklyGoalNumTimesGoalAchievedWeeklyEnergyBurnGraphSamplesRoundedCornersFormattingManager>(
        "initWithMostRecentWeeklyGoal:numTimesGoalAchieved:weeklyEnergyBurnGraphSamples:roundedCorners:formattingManager:");
    c.method<&FLWeeklyGoalDigestView::_populateTitleView>("_populateTitleView");
    c.method<&FLWeeklyGoalDigestView::_populateDigestStringWithMostRecentWeeklyGoalNumTimesGoalAchieved>(
        "_populateDigestStringWithMostRecentWeeklyGoal:numTimesGoalAchieved:");
    c.method<&FLWeeklyGoalDigestView::_populateGraphViewWithWeeklyGraphSamplesForDailyGoal>(
        "_populateGraphViewWithWeeklyGraphSamples:forDailyGoal:");
    c.method<&FLWeeklyGoalDigestView::_unitPreferencesDidChange>("_unitPreferencesDidChange");
    c.method<&FLWeeklyGoalDigestView::sizeThatFits>("sizeThatFits:");
    c.method<&FLWeeklyGoalDigestView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLWeeklyGoalDigestView::digestPlatterView_>("_digestPlatterView", "WUISAlertPlatterView");
    c.ivar<&FLWeeklyGoalDigestView::titleLabel_>("_titleLabel", "KUICHyphenatedLabel");
    c.ivar<&FLWeeklyGoalDigestView::digestLabel_>("_digestLabel", "KUICHyphenatedLabel");
    c.ivar<&FLWeeklyGoalDigestView::titleHeight_>("_titleHeight");
    c.ivar<&FLWeeklyGoalDigestView::digestHeight_>("_digestHeight");
    c.ivar<&FLWeeklyGoalDigestView::mostRecentWeeklyGoalInCalories_>("_mostRecentWeeklyGoalInCalories");
    c.ivar<&FLWeeklyGoalDigestView::numberOfTimesAchieved_>("_numberOfTimesAchieved");
    c.ivar<&FLWeeklyGoalDigestView::graphLayer_>("_graphLayer", "FLWeeklyGoalGraphLayer");
    c.ivar<&FLWeeklyGoalDigestView::formattingManager_>("_formattingManager", "VUZOFormattingManager");
}

FLWeeklyGoalDigestView::~FLWeeklyGoalDigestView() {
    // The notification center still holds the block after this view is gone, so the registration
    // is withdrawn here. The check covers a view destroyed before its initializer reached the
    // registration.
    if (unitObserver_) QFNotificationCenter::defaultCenter()->removeObserver(unitObserver_);
}

Id FLWeeklyGoalDigestView::initWithMostRecentWeeklyGoalNumTimesGoalAchievedWeeklyEnergyBurnGraphSamplesRoundedCornersFormattingManager(
    double goal, int32_t achieved, const Id &totals, uint64_t corners, const std::shared_ptr<VUZOFormattingManager> &manager) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    // Has to be set before the digest sentence is built, which dereferences the manager without a
    // check. A null argument falls back to the application's shared one.
    formattingManager_ = manager ? manager : VUZOSharedApplication::sharedApplication()->formattingManager();
    // The platter comes before the populate calls because they add the title, sentence and graph
    // to it rather than to this view.
    digestPlatterView_ = make<WUISAlertPlatterView>(WUISAlertPlatterView::runtimeClass(), "initWithFrame:roundedCorners:color:"_sel,
                                                    CGRectZero, corners, platterColor());
    addSubview(digestPlatterView_);
    _populateTitleView();
    // Kept unconverted, in calories, so that a later unit change starts from the original value
    // and not from an already truncated one.
    mostRecentWeeklyGoalInCalories_ = goal;
    numberOfTimesAchieved_ = achieved;
    _populateDigestStringWithMostRecentWeeklyGoalNumTimesGoalAchieved(goal, achieved);
    _populateGraphViewWithWeeklyGraphSamplesForDailyGoal(totals, goal);
    // The block captures a weak reference because the center keeps the block alive. A strong one
    // would keep the view alive as well, and the destructor that removes the observer would never
    // run.
    std::weak_ptr<QFObject> weak = self;
    unitObserver_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        platform::fitness::kVUZOFitnessUnitPreferencesDidChangeNotification, nullptr, nullptr, [weak](const auto &) {
            // The locked pointer is a plain QFObject, so the call goes through the selector. If
            // the view has already gone, the lock yields null and the notification is ignored.
            if (auto me = weak.lock()) send<void>(me, "_unitPreferencesDidChange"_sel);
        });
    return self;
}

void FLWeeklyGoalDigestView::_populateTitleView() {
    titleAttributes_ = {{QFFontAttributeName, UIFont::systemFontOfSize(15)}, {QFForegroundColorAttributeName, UIColor::whiteColor()}};
    titleLabel_ = make<KUICHyphenatedLabel>(KUICHyphenatedLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setNumberOfLines(0);
    titleLabel_->setLineBreakMode(QFLineBreakByWordWrapping);
    // The plain style matches the attributes, for whoever reads the label's own.
    titleLabel_->setFont(UIFont::systemFontOfSize(15));
    titleLabel_->setTextColor(UIColor::whiteColor());
    titleLabel_->setAttributedText(std::make_shared<QFAttributedString>(FLLocalizedString("Weekly Summary"), titleAttributes_));
    digestPlatterView_->addSubview(titleLabel_);
}

// Runs once from the initializer and again on each unit change. The label and its attributes are
// created on the first run; later runs replace just the text, so no second label is stacked on the
// platter.
void FLWeeklyGoalDigestView::_populateDigestStringWithMostRecentWeeklyGoalNumTimesGoalAchieved(double goal, int32_t achieved) {
    if (!digestLabel_) {
        digestLabel_ = make<KUICHyphenatedLabel>(KUICHyphenatedLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        digestLabel_->setNumberOfLines(0);
        digestLabel_->setLineBreakMode(QFLineBreakByWordWrapping);
        digestLabel_->setFont(UIFont::systemFontOfSize(15));
        digestLabel_->setTextColor(UIColor::colorWithWhiteAlpha(0.5f, 1));
        digestAttributes_ = {{QFFontAttributeName, UIFont::systemFontOfSize(15)},
                             {QFForegroundColorAttributeName, UIColor::colorWithWhiteAlpha(0.5f, 1)}};
        digestPlatterView_->addSubview(digestLabel_);
    }
    double now = platform::dispatch::currentDateSinceReferenceDate();
    double today = QFCalendar::startOfDay(now);
    // True when today's midnight equals the start of the fitness week, that is, on the first day
    // of a week, when the summary speaks of the week just ended. Other days get the "this week"
    // wording. The tolerance absorbs floating-point noise and is far smaller than the gap between
    // two midnights.
    bool lastWeek = std::fabs(today - platform::health::VKStartOfFitnessWeekBeforeDate(now)) <= 1.1920928955078125e-07;
    std::string base = lastWeek ? "BEAT_LAST_WEEKS_%ld_TIMES_%ld_CALORIE_GOAL" : "BEAT_THIS_WEEKS_%ld_TIMES_%ld_CALORIE_GOAL";
    std::string key = formattingManager_->localizationKeyForEnergyBaseKey(base);
    // The manager's key decides the unit word in the English text, so both follow the same
    // preference. The size test comes first because size() - 3 is unsigned and would wrap around
    // for a shorter key.
    bool kj = key.size() > 3 && key.compare(key.size() - 3, 3, "_KJ") == 0;
    // English wording passed along with the localized string. Its two %ld slots take the count
    // first and the goal second, matching the order of the integer list below. With a count of 3,
    // a converted goal of 500 and a key not ending in _KJ, the first-day text reads "Last week you
    // beat your daily Move goal 3 times. Your goal was 500 CAL."
    std::string english = std::string(lastWeek ? "Last week you beat your daily Move goal %ld times. Your goal was %ld "
                                               : "This week you beat your daily Move goal %ld times. Your goal is %ld ") +
                          (kj ? "KJ." : "CAL.");
    int64_t converted = FLTruncated(formattingManager_->energyBurnedInUserUnitForCalories(goal));
    std::string sentence = FLFormatCheckedIntegers(FLLocalizedString(key), english, {int64_t{achieved}, converted});
    digestLabel_->setAttributedText(std::make_shared<QFAttributedString>(sentence, digestAttributes_));
}

// Unlike the sentence, this creates and adds a new layer on every call, so it is called once, from
// the initializer. The layer gets its frame later, in layoutSubviews.
void FLWeeklyGoalDigestView::_populateGraphViewWithWeeklyGraphSamplesForDailyGoal(const Id &totals, double goal) {
    graphLayer_ = make<FLWeeklyGoalGraphLayer>(FLWeeklyGoalGraphLayer::runtimeClass(), "initWithDailyTotals:dailyGoal:colors:"_sel,
                                               totals, goal, VUZOMetricColors::energyColors());
    digestPlatterView_->layer()->addSublayer(graphLayer_);
}

void FLWeeklyGoalDigestView::_unitPreferencesDidChange() {
    _populateDigestStringWithMostRecentWeeklyGoalNumTimesGoalAchieved(mostRecentWeeklyGoalInCalories_, numberOfTimesAchieved_);
}

// Besides returning a size, this stores both label heights for layoutSubviews. The 12 is the
// 6-point margin on either side. With a title 18 high and a sentence 36 high the total is 15 + 18
// - 2 + 36 + 14.5 + 47.5 + 10 = 139. The proposed height is not used.
CGSize FLWeeklyGoalDigestView::sizeThatFits(CGSize size) {
    titleHeight_ = static_cast<float>(wrappedHeight(titleLabel_, size.width - 12));
    digestHeight_ = static_cast<float>(wrappedHeight(digestLabel_, size.width - 12));
    return CGSizeMake(size.width, 15 + titleHeight_ - 2 + digestHeight_ + 14.5f + 47.5f + 10);
}

void FLWeeklyGoalDigestView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    CGFloat W = b.size.width;
    digestPlatterView_->setFrame(CGRectMake(0, 0, b.size.width, b.size.height));
    // The offsets here must stay in step with the sum in sizeThatFits. For heights 18 and 36 the
    // title spans 15 to 33, the sentence 31 to 67 and the graph 81.5 to 129, leaving the 10 points
    // at the bottom of a 139-point platter.
    titleLabel_->setFrame(CGRectMake(6, 15, W - 12, titleHeight_));
    digestLabel_->setFrame(CGRectMake(6, CGRectGetMaxY(titleLabel_->frame()) - 2, W - 12, digestHeight_));
    if (graphLayer_) graphLayer_->setFrame(CGRectMake(0, CGRectGetMaxY(digestLabel_->frame()) + 14.5f, W, 47.5f));
}

// ---- the stack ----

PLATFORM_RUNTIME_REGISTER(FLWeeklyGoalBulletinView) {
    c.method<&FLWeeklyGoalBulletinView::initWithFrameWeeklySummaryInfoRecommendedGoalStyleFormattingManager>(
        "initWithFrame:weeklySummaryInfo:recommendedGoal:style:formattingManager:");
    c.method<&FLWeeklyGoalBulletinView::_populateSubviewsWithWeeklySummaryInfoRecommendedGoalStyle>(
        "_populateSubviewsWithWeeklySummaryInfo:recommendedGoal:style:");
    c.method<&FLWeeklyGoalBulletinView::sizeThatFits>("sizeThatFits:");
    c.method<&FLWeeklyGoalBulletinView::layoutSubviews>("layoutSubviews");
    c.property<&FLWeeklyGoalBulletinView::weeklyGoal>("weeklyGoal");
    c.ivar<&FLWeeklyGoalBulletinView::digestView_>("_digestView", "FLWeeklyGoalDigestView");
    c.ivar<&FLWeeklyGoalBulletinView::statsView_>("_statsView", "FLWeeklyGoalStatsView");
    c.ivar<&FLWeeklyGoalBulletinView::settingView_>("_settingView", "FLWeeklyGoalSettingView");
    c.ivar<&FLWeeklyGoalBulletinView::formattingManager_>("_formattingManager", "VUZOFormattingManager");
}

Id FLWeeklyGoalBulletinView::initWithFrameWeeklySummaryInfoRecommendedGoalStyleFormattingManager(
    CGRect frame, const Id &info, double recommendedGoal, uint64_t style, const std::shared_ptr<VUZOFormattingManager> &manager) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // Resolved before the subviews are built, because the same manager is passed to all of them.
    formattingManager_ = manager ? manager : VUZOSharedApplication::sharedApplication()->formattingManager();
    _populateSubviewsWithWeeklySummaryInfoRecommendedGoalStyle(info, recommendedGoal, style);
    return self;
}

void FLWeeklyGoalBulletinView::_populateSubviewsWithWeeklySummaryInfoRecommendedGoalStyle(const Id &info, double recommendedGoal,
                                                                                         uint64_t style) {
    namespace health = platform::health;
    double goal = FLWeeklySummaryDouble(info, health::kVKWeeklySummaryInfoMostRecentGoalKey);
    int32_t achieved = FLWeeklySummaryCount(info, health::kVKWeeklySummaryInfoGoalAchievedCountKey);
    // If info is not a dictionary, or the daily totals entry is not an array, totals ends up null
    // and the day count 0, so the digest never receives an object of another type.
    auto dictionary = platform::runtime::cast<QFDictionary>(info);
    Id totals = dictionary ? dictionary->objectForKey(health::kVKWeeklySummaryInfoDailyTotalsKey) : nullptr;
    auto totalsArray = platform::runtime::cast<QFArray>(totals);
    if (!totalsArray) totals = nullptr;
    double energy = FLWeeklySummaryDouble(info, health::kVKWeeklySummaryInfoTotalEnergyBurnKey);
    int32_t steps = FLWeeklySummaryCount(info, health::kVKWeeklySummaryInfoTotalStepsKey);
    int32_t wheelchairUse = FLWeeklySummaryCount(info, health::kVKWeeklySummaryInfoWheelchairUseKey);
    int32_t pushes = FLWeeklySummaryCount(info, health::kVKWeeklySummaryInfoTotalPushCountKey);
    double distance = FLWeeklySummaryDouble(info, health::kVKWeeklySummaryInfoTotalDistanceKey);
    int32_t flights = FLWeeklySummaryCount(info, health::kVKWeeklySummaryInfoFlightsClimbedKey);
    double brisk = FLWeeklySummaryDouble(info, health::kVKWeeklySummaryInfoTotalBriskMinutesKey);
    uint64_t days = totalsArray ? totalsArray->count() : 0;
    // Clamps before narrowing, so a count above 2147483647 becomes that maximum instead of
    // wrapping to a wrong or negative number; 7 entries stay 7.
    int32_t dayCount = days > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                        : static_cast<int32_t>(days);

    digestView_ = make<FLWeeklyGoalDigestView>(
        FLWeeklyGoalDigestView::runtimeClass(),
        "initWithMostRecentWeeklyGoal:numTimesGoalAchieved:weeklyEnergyBurnGraphSamples:roundedCorners:formattingManager:"_sel, goal,
        achieved, totals, style == 0 ? uint64_t{12} : platform::shell::kWUISPlatterCornerAll, formattingManager_);
    // Arguments follow the selector's order, not the order in which they were read above: brisk
    // minutes come second and flights precede distance. Several share a numeric type, so a swap
    // could compile unnoticed.
    statsView_ = make<FLWeeklyGoalStatsView>(
        FLWeeklyGoalStatsView::runtimeClass(),
        "initWithTotalEnergyBurn:totalBriskMinutes:totalSteps:isWheelchairUser:totalPushCount:totalFlights:totalDistance:totalDays:"
        "formattingManager:"_sel,
        energy, brisk, steps, platform::fitness::VUZOIsWheelchairUserForWheelchairUse(wheelchairUse), pushes, flights, distance,
        dayCount, formattingManager_);
    addSubview(digestView_);
    addSubview(statsView_);
    // A recommendation of -1 or lower leaves out the setting view, so settingView_ stays unset and
    // later code tests for it. Zero shows the view starting from the most recent goal with the
    // recommendation flag off. With a recent goal of 400, passing 0 starts at 400 and false, while
    // passing 450 starts at 450 and true.
    if (recommendedGoal > -1) {
        auto start = VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), recommendedGoal == 0 ? goal : recommendedGoal);
        settingView_ = make<FLWeeklyGoalSettingView>(
            FLWeeklyGoalSettingView::runtimeClass(), "initWithRecommendedNewGoal:showRecommendationInSummary:formattingManager:"_sel,
            start, recommendedGoal != 0, formattingManager_);
        addSubview(settingView_);
    }
}

// Children are measured at the width left after the inset on both sides, while the returned width
// is the full one. With child heights of 139, 100 and 80 the result is 139 + 2 + 100 + 8 + 80 + 2
// = 331, or 249 without the setting view.
CGSize FLWeeklyGoalBulletinView::sizeThatFits(CGSize size) {
    CGFloat inset = platform::shell::WUISBulletinLongLookLayoutAttributes::sharedInstance()->platterLeftRightInset();
    CGSize inner = CGSizeMake(size.width - 2 * inset, size.height);
    CGFloat height = digestView_->sizeThatFits(inner).height + 2 + statsView_->sizeThatFits(inner).height + 8;
    if (settingView_) height += settingView_->sizeThatFits(inner).height + 2;
    return CGSizeMake(size.width, height);
}

void FLWeeklyGoalBulletinView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGFloat inset = platform::shell::WUISBulletinLongLookLayoutAttributes::sharedInstance()->platterLeftRightInset();
    CGRect b = bounds();
    CGRect inner = CGRectMake(b.origin.x + inset, b.origin.y, b.size.width - 2 * inset, b.size.height);
    // Measuring again here also refreshes the digest's stored label heights for the current width,
    // before its own layout pass uses them.
    CGSize digest = digestView_->sizeThatFits(inner.size);
    digestView_->setFrame(CGRectMake(inner.origin.x, inner.origin.y, digest.width, digest.height));
    // Provisional frame: the measurement on the next line runs with the view already at the inner
    // width, and the final position and height then replace it.
    statsView_->setFrame(inner);
    CGSize stats = statsView_->sizeThatFits(inner.size);
    statsView_->setFrame(CGRectMake(inner.origin.x, CGRectGetMaxY(digestView_->frame()) + 2, stats.width, stats.height));
    CGFloat bottom = CGRectGetMaxY(statsView_->frame());
    if (settingView_) {
        CGSize setting = settingView_->sizeThatFits(inner.size);
        settingView_->setFrame(CGRectMake(inner.origin.x, bottom + 2, setting.width, setting.height));
        bottom = CGRectGetMaxY(settingView_->frame());
    }
    // The view sets its own height from the last child plus the 8-point bottom margin. With bounds
    // starting at 0 and the heights 139, 100 and 80, the children end at 139, 241 and 323, giving
    // 331 as in sizeThatFits; a spacing change has to be made in both places.
    setBounds(CGRectMake(b.origin.x, b.origin.y, b.size.width, bottom + 8));
}

}  // namespace apps
