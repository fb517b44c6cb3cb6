/*
 * Turns a coaching alert request into bulletins chosen by its first glance type, and hands them to
 * the delegate. Bulletins are built on the caller's thread, then a private serial queue takes
 * over. That queue guards the bulletins on show, the response still owed to the coach and the
 * timeout timer. Showing a new request first withdraws the old one; a timeout, a clearing or a
 * replacement all end in the same removal step, which returns the response on the main queue. Test
 * triggers feed made-up data into the same path. The queue is made in init, so init has to run
 * before anything else.
 */
#include "notifications/activity/fl_first_glance_subsection_data_provider.h"

#include <cmath>

#include "notifications/activity/fl_whirlen_ui_trigger_data_provider.h"
#include "platform/archive/keyed_archive.h"
#include "platform/base/format.h"
#include "platform/contacts/owner_card.h"
#include "platform/dispatch/clock.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/fitness/model.h"
#include "platform/health/achievements.h"
#include "platform/health/fitness_week.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/runtime/calendar.h"

namespace notifications {
namespace {

namespace health = platform::health;
namespace fitness = platform::fitness;
using platform::Value;
using platform::runtime::QFCalendar;

const char *const kClassName = "FLFirstGlanceSubsectionDataProvider";

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

// An object the request carries as a keyed archive, decoded to check it.
template <typename T>
std::shared_ptr<T> carried(const std::optional<VKCoachingAlertRequest> &request, const char *key, const Value **raw) {
    if (!request) return nullptr;
    const Value *v = request->userInfo.get(key);
    if (!v || !v->asData()) return nullptr;
    auto object = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<T>(*v->asData());
    if (object) *raw = v;
    return object;
}

// What gets archived is an empty array. If archiving fails the result is empty data, so the
// context key still holds a data value.
Value archivedNull() {
    auto bytes = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(
        std::make_shared<platform::runtime::QFArray>());
    return bytes ? Value(*bytes) : Value(platform::Bytes{});
}

}  // namespace

// The figures agree with each other, and should stay so when changed: the seven daily totals add
// up to the 2031 of energy burned, and five of them (320, 290, 284, 312 and 306) reach the goal of
// 280, which is the achieved count.
Value FLDemonstrationWeeklySummaryInfo() {
    Value info = Value::dictionary();
    info.set(health::kVKWeeklySummaryInfoMostRecentGoalKey, 280.0);
    info.set(health::kVKWeeklySummaryInfoGoalAchievedCountKey, int64_t{5});
    info.set(health::kVKWeeklySummaryInfoTotalEnergyBurnKey, 2031.0);
    info.set(health::kVKWeeklySummaryInfoTotalStepsKey, int64_t{32089});
    info.set(health::kVKWeeklySummaryInfoTotalDistanceKey, 23.6);
    info.set(health::kVKWeeklySummaryInfoFlightsClimbedKey, int64_t{14});
    info.set(health::kVKWeeklySummaryInfoTotalBriskMinutesKey, int64_t{119});
    Value::Array days;
    for (double d : {320.0, 250.0, 290.0, 284.0, 312.0, 306.0, 269.0}) days.push_back(Value(d));
    info.set(health::kVKWeeklySummaryInfoDailyTotalsKey, Value(std::move(days)));
    return info;
}

// Copies only the known keys, so anything else in the request never reaches the bulletin. Only a
// value that is not a dictionary gives nullopt; a dictionary with nothing usable gives an empty
// one, which the weekly summary still accepts as information.
std::optional<Value> FLSanitizedWeeklySummaryInfo(const Value &info) {
    if (!info.isDictionary()) return std::nullopt;
    Value out = Value::dictionary();
    // A bad scalar is left out rather than zeroed: booleans, negative and non-finite numbers all
    // go. The original value is copied, so an integer stays an integer.
    for (const char *key : {health::kVKWeeklySummaryInfoMostRecentGoalKey, health::kVKWeeklySummaryInfoGoalAchievedCountKey,
                            health::kVKWeeklySummaryInfoTotalEnergyBurnKey, health::kVKWeeklySummaryInfoTotalStepsKey,
                            health::kVKWeeklySummaryInfoTotalPushCountKey, health::kVKWeeklySummaryInfoTotalDistanceKey,
                            health::kVKWeeklySummaryInfoFlightsClimbedKey, health::kVKWeeklySummaryInfoTotalBriskMinutesKey})
        if (const Value *v = info.get(key); v && !v->isBool())
            if (auto n = fitSummaryFeedFiniteNumber(v); n && *n >= 0) out.set(key, *v);
    // The one key that has to be a boolean, the reverse of the test above.
    if (const Value *w = info.get(health::kVKWeeklySummaryInfoWheelchairUseKey); w && w->isBool())
        out.set(health::kVKWeeklySummaryInfoWheelchairUseKey, *w);
    if (const Value *days = info.get(health::kVKWeeklySummaryInfoDailyTotalsKey); days && days->asArray()) {
        Value::Array kept;
        // A bad day becomes 0 instead of being dropped, because dropping it would shift the later
        // days. For example 300, -5, true, 120 becomes 300, 0, 0, 120. Anything past the seventh
        // entry is cut off, and a shorter list is not padded.
        for (const Value &d : *days->asArray()) {
            if (kept.size() == 7) break;
            auto n = d.isBool() ? std::nullopt : fitSummaryFeedFiniteNumber(&d);
            kept.push_back(Value(n && *n >= 0 ? *n : 0.0));
        }
        out.set(health::kVKWeeklySummaryInfoDailyTotalsKey, Value(std::move(kept)));
    }
    return out;
}

// Calls shared_from_this, so the object must already be owned by a shared_ptr; that is why this
// work cannot move into a constructor.
platform::runtime::Id FLFirstGlanceSubsectionDataProvider::init() {
    queue_ = platform::dispatch::Queue::createSerial("com.ovrin.TikoLifestyle.FLFirstGlanceSubsectionDataProvider.bulletinQueue");
    // -1 stands for "not registered", which the destructor checks before cancelling.
    token_ = -1;
    auto self = std::static_pointer_cast<FLFirstGlanceSubsectionDataProvider>(shared_from_this());
    // The notification handler holds the provider weakly. A strong hold would keep it alive for as
    // long as the registration lasts, and the destructor that ends the registration would not run.
    std::weak_ptr<FLFirstGlanceSubsectionDataProvider> weak = self;
    const uint32_t status = platform::notify::registerDispatch(
        kShowWeeklyGoalBulletinNotification, &token_, platform::dispatch::Queue::main(), [weak](int) {
            // Any process may post it: a made-up summary only while testing.
            if (!fitSummaryFeedTestHooksEnabled()) {
                fitSummaryFeedLog().notice("Ignoring %s: the test hooks are off", kShowWeeklyGoalBulletinNotification);
                return;
            }
            if (auto me = weak.lock()) me->_showCoachingAlertRequestForUITrigger(std::nullopt, true);
        });
    // A failed registration is only logged: the token goes back to -1 and the two UI triggers are
    // still registered below.
    if (status != platform::notify::kStatusOK) {
        fitSummaryFeedLog().error("Error registering for %s: %d", kShowWeeklyGoalBulletinNotification, static_cast<int>(status));
        token_ = -1;
    }
    for (const char *name : {kWeeklyGoalTrigger, kFirstGlanceTrigger})
        platform::shell::WHLSUITriggerRegistration::sharedInstance()->addUIProviderForUITriggerNameEnglishUsage(
            self, name, std::nullopt);
    return self;
}

FLFirstGlanceSubsectionDataProvider::~FLFirstGlanceSubsectionDataProvider() {
    if (token_ != -1) platform::notify::cancel(token_);
    if (timer_) timer_->cancel();
}

std::string FLFirstGlanceSubsectionDataProvider::subsectionIdentifier() const {
    return health::VKCoachingFirstGlanceSubsectionIdentifier;
}

std::optional<std::string> FLFirstGlanceSubsectionDataProvider::coachingSubmanagerIdentifier() const {
    return health::VKCoachingFirstGlanceManagerIdentifier;
}

// The way in for real requests: with the flag false, a weekly summary lacking its information is
// dropped rather than filled with demonstration figures.
void FLFirstGlanceSubsectionDataProvider::showCoachingAlertRequest(const VKCoachingAlertRequest &request) {
    _showCoachingAlertRequestForUITrigger(request, false);
}

namespace {

// A missing request, a missing key or a value that is not an integer all count as type 0, the
// weekly summary. Large unsigned values are capped to keep the conversion to a signed type in
// range: 5000 becomes 1000, which no case handles, so nothing is shown.
int64_t firstGlanceType(const std::optional<VKCoachingAlertRequest> &request) {
    int64_t type = 0;
    if (request)
        if (const Value *t = request->userInfo.get(health::VKCoachingFirstGlanceTypeKey)) {
            if (auto i = t->asInt()) type = *i;
            else if (auto u = t->asUInt()) type = *u > 1000 ? 1000 : static_cast<int64_t>(*u);
        }
    return type;
}

}  // namespace

// Each creator may decline by returning nullopt, so the result can hold none, one or two
// bulletins. An empty result is not dropped by the caller: it is what makes the coach hear of a
// failure.
std::vector<bb::BBBulletinRequest> FLFirstGlanceSubsectionDataProvider::_bulletinsForRequest(
    const std::optional<VKCoachingAlertRequest> &request, bool forUITrigger) {
    const int64_t type = firstGlanceType(request);
    std::vector<std::optional<bb::BBBulletinRequest>> made;
    switch (type) {
        case 0: made.push_back(_createWeeklySummaryFirstGlanceWithAlertRequestForUITrigger(request, forUITrigger)); break;
        case 1:
        case 3:
        case 4: made.push_back(_createAchievementFirstGlanceWithAlertRequestForType(request, type)); break;
        // Type 2 is a pair, with the achievement first, built and titled as type 1, then the
        // weekly summary. Either one is still shown if the other cannot be made.
        case 2:
            made.push_back(_createAchievementFirstGlanceWithAlertRequestForType(request, 1));
            made.push_back(_createWeeklySummaryFirstGlanceWithAlertRequestForUITrigger(request, forUITrigger));
            break;
        case 5:
        case 6:
        case 7:
        case 9:
        case 10: made.push_back(_createRingsFirstGlanceWithAlertRequestForType(request, type)); break;
        case 8: made.push_back(_createFirstGlanceForYesterdayWorkoutWithAlertRequest(request)); break;
        default: break;
    }
    std::vector<bb::BBBulletinRequest> out;
    for (auto &b : made)
        if (b) out.push_back(std::move(*b));
    return out;
}

void FLFirstGlanceSubsectionDataProvider::_showCoachingAlertRequestForUITrigger(
    const std::optional<VKCoachingAlertRequest> &request, bool forUITrigger) {
    fitSummaryFeedLog().notice("%@ showing daily alert for request %@, first glance type: %zd", kClassName,
                    request ? request->UUID : std::string("(null)"), firstGlanceType(request));
    auto bulletins = _bulletinsForRequest(request, forUITrigger);
    auto self = std::static_pointer_cast<FLFirstGlanceSubsectionDataProvider>(shared_from_this());
    // The block holds the provider strongly so that it outlives the hand-over. As the queue is
    // serial, requests replace one another in the order they were queued.
    queue_->async([self, bulletins, request] { self->_addBulletinsAlertRequest(bulletins, request); });
}

// The delegate's prepared bulletin is the base, or an empty one when there is no delegate. Sound,
// type, title and subtitle are set afterwards, so they win over whatever the delegate filled in.
// Creators then add the content of their own type.
bb::BBBulletinRequest FLFirstGlanceSubsectionDataProvider::_makeBulletinRequestwithAlertForFirstGlanceType(
    const std::optional<VKCoachingAlertRequest> &request, int64_t type) {
    auto delegate = this->delegate();
    bb::BBBulletinRequest b =
        delegate ? delegate->subsectionDataProviderPreConfiguredBulletinForAlertRequest(this, request) : bb::BBBulletinRequest{};
    b.setSound({fitness::kVUZOToneAlertTypeActivity, fitness::kVUZOToneAlertTopicActivityGoalBehind});
    b.setContextValueForKey(Value(type), health::VKCoachingFirstGlanceTypeKey);
    const std::string title = fitness::VUZOActivityBulletinContentLocalizer::titleForFirstGlanceType(type);
    b.setTitle(title);
    // The title is stored twice, once as the bulletin's title and once in the context under the
    // extended title key; both have to change together.
    b.setContextValueForKey(Value(title), health::VKCoachingExtendedTitleContextKey);
    b.clearSubtitle();
    return b;
}

// The request is optional because the test triggers pass none.
std::optional<bb::BBBulletinRequest> FLFirstGlanceSubsectionDataProvider::_createWeeklySummaryFirstGlanceWithAlertRequestForUITrigger(
    const std::optional<VKCoachingAlertRequest> &request, bool forUITrigger) {
    std::optional<Value> info;
    double goal = 0;
    if (request) {
        if (const Value *i = request->userInfo.get(health::VKCoachingWeeklySummaryInfoKey)) info = FLSanitizedWeeklySummaryInfo(*i);
        const Value *recommended = request->userInfo.get(health::VKCoachingWeeklySummaryRecommendedGoalKey);
        // A missing, negative or non-finite recommendation leaves the goal at 0, which below also
        // counts as "none given".
        if (auto g = fitSummaryFeedFiniteNumber(recommended); g && *g >= 0) goal = *g;
    }
    // Without usable information a real request shows nothing, while a trigger gets the
    // demonstration week. A valid goal that came with the trigger is kept; only 0 is replaced.
    if (!info) {
        if (!forUITrigger) {
            // The goal is capped for the log because converting a double beyond the range of long
            // is undefined.
            fitSummaryFeedLog().error("%@. Error in %@: newCalorieGoal returned %ld", kClassName,
                           "_createWeeklySummaryFirstGlanceWithAlertRequest:forUITrigger:",
                           static_cast<long>(std::min(goal, 1e15)));
            return std::nullopt;
        }
        info = FLDemonstrationWeeklySummaryInfo();
        if (goal == 0) goal = kDemonstrationRecommendedGoal;
    }
    bb::BBBulletinRequest b = _makeBulletinRequestwithAlertForFirstGlanceType(request, 0);
    b.setContextValueForKey(*info, health::VKCoachingWeeklySummaryInfoKey);
    b.setContextValueForKey(Value(goal), health::VKCoachingWeeklySummaryRecommendedGoalKey);
    b.setContextValueForKey(Value(int64_t{0}), health::VKCoachingFirstGlanceTypeKey);
    return b;
}

// The type is a parameter rather than read from the request, since a type 2 request asks for its
// achievement as type 1.
std::optional<bb::BBBulletinRequest> FLFirstGlanceSubsectionDataProvider::_createAchievementFirstGlanceWithAlertRequestForType(
    const std::optional<VKCoachingAlertRequest> &request, int64_t type) {
    const Value *raw = nullptr;
    // The achievement is decoded only to prove that the data is readable; the decoded object is
    // then dropped and the raw data goes on the bulletin.
    if (!carried<health::VKAchievement>(request, health::VKCoachingAchievementKey, &raw)) return std::nullopt;
    bb::BBBulletinRequest b = _makeBulletinRequestwithAlertForFirstGlanceType(request, type);
    b.setContextValueForKey(*raw, health::VKCoachingAchievementKey);
    return b;
}

// Here the decoded summary is used as well as checked: the text is worded from its day start and
// its contents, while the bulletin carries the raw archive.
std::optional<bb::BBBulletinRequest> FLFirstGlanceSubsectionDataProvider::_createRingsFirstGlanceWithAlertRequestForType(
    const std::optional<VKCoachingAlertRequest> &request, int64_t type) {
    const Value *raw = nullptr;
    auto summary = carried<health::VKActivitySummary>(request, health::VKCoachingActivitySummaryDataContextKey, &raw);
    // Past this point the request is known to exist, since carried returns null without one. The
    // later uses of request-> rely on this check.
    if (!summary) return std::nullopt;
    bb::BBBulletinRequest b = _makeBulletinRequestwithAlertForFirstGlanceType(request, type);
    b.setContextValueForKey(*raw, health::VKCoachingActivitySummaryDataContextKey);
    b.setContextValueForKey(archivedNull(), health::VKCoachingGraphDataContextKey);
    Value::Array goalTypes;
    for (uint64_t t : request->goalTypes()) goalTypes.push_back(Value(t));
    b.setContextValueForKey(Value(std::move(goalTypes)), health::VKCoachingGoalTypesKey);
    auto body = fitness::VUZOActivityBulletinContentLocalizer::descriptionForFirstGlanceType(
        type, platform::contacts::ABCopyOwnerFirstName(), summary->_dayStart(), summary, request->isWheelchairUser);
    // The localizer may have no text for a type; the bulletin is then still shown, without the
    // lower text.
    if (body) b.setContextValueForKey(Value(*body), health::VKCoachingLowerTextContextKey);
    return b;
}

// Type 8 has a fixed message, so the workout itself matters only for being decodable and for
// travelling along in the context.
std::optional<bb::BBBulletinRequest> FLFirstGlanceSubsectionDataProvider::_createFirstGlanceForYesterdayWorkoutWithAlertRequest(
    const std::optional<VKCoachingAlertRequest> &request) {
    const Value *raw = nullptr;
    if (!carried<health::VKWorkout>(request, health::VKCoachingFirstGlanceWorkoutKey, &raw)) return std::nullopt;
    bb::BBBulletinRequest b = _makeBulletinRequestwithAlertForFirstGlanceType(request, 8);
    b.setContextValueForKey(Value(fitSummaryFeedLocalizedString("Workout First Glance Message")),
                            health::VKCoachingLowerTextContextKey);
    b.setContextValueForKey(*raw, health::VKCoachingFirstGlanceWorkoutKey);
    return b;
}

// Runs on the queue, as it touches the bulletins, response and timer. The order matters: the old
// bulletins go first, which also returns the old response, and only then are the new bulletins and
// response stored. Storing the response first would overwrite one that the coach is still waiting
// for.
void FLFirstGlanceSubsectionDataProvider::_addBulletinsAlertRequest(const std::vector<bb::BBBulletinRequest> &bulletins,
                                                                   const std::optional<VKCoachingAlertRequest> &request) {
    // A copy, because the removal erases from current_ while this loop runs. When two old
    // bulletins share a record identifier, the first pass removes both and the second finds
    // nothing to do.
    const auto old = current_;
    for (const auto &b : old) {
        fitSummaryFeedLog().info("%@ first removing old bulletin with recordID %@", kClassName, b.recordID());
        _queue_removeBulletinWithRecordID(b.recordID());
    }
    current_ = bulletins;
    auto delegate = this->delegate();
    response_ = delegate ? delegate->subsectionDataProviderPreConfiguredResponseForRequest(this, request) : std::nullopt;
    if (bulletins.empty()) {
        // Nothing carries the request's record identifier, so nothing would
        // ever return its response: the coach hears now that it failed.
        if (response_) {
            auto response = *response_;
            // Cleared before the hand-over, so that a later removal cannot return the same
            // response again.
            response_.reset();
            response.failed = true;
            auto self = std::static_pointer_cast<FLFirstGlanceSubsectionDataProvider>(shared_from_this());
            platform::dispatch::Queue::main()->async([self, response]() mutable {
                fitSummaryFeedLog().notice("%@ had nothing to show for %@", kClassName, response.UUID);
                response.endDate = Value::Date{now()};
                if (auto d = self->delegate()) d->subsectionDataProviderReturnCoachingAlertResponse(self.get(), response);
            });
        }
        return;
    }
    std::weak_ptr<FLFirstGlanceSubsectionDataProvider> weak =
        std::static_pointer_cast<FLFirstGlanceSubsectionDataProvider>(shared_from_this());
    for (const auto &b : bulletins) {
        if (delegate) delegate->subsectionDataProviderAddBulletin(this, b);
        fitSummaryFeedLog().info("%@ Adding bulletin %@", kClassName, b.recordID());
        // The interval setting takes precedence; without it the alert lasts until the day ends.
        // The value is worked out for each bulletin, so with a pair the later timer is the one
        // that counts.
        const double timeout = fitSummaryFeedIntervalSetting(kFirstGlanceTimeoutIntervalSetting).value_or(secondsUntilTomorrow());
        fitSummaryFeedLog().notice("%@ setting an alert timeout for %@", kClassName, platform::format("%.0f", now() + timeout));
        const std::string recordID = b.recordID();
        auto timer = platform::shell::WHLSPowerEfficientTimer::create(
            timeout, kFirstGlanceTimerLeeway, health::VKCoachingFirstGlanceManagerIdentifier, queue_, [weak, recordID] {
                auto self = weak.lock();
                if (!self) return;
                fitSummaryFeedLog().notice("%@ alert timed out for recordID %@", kClassName, recordID);
                self->_queue_removeBulletinWithRecordID(recordID);
            });
        // Both bulletins of a request share its record identifier and leave
        // together, so one timer serves them.
        if (timer_) timer_->cancel();
        timer_ = timer;
        timer_->schedule();
    }
}

// The single way out for a bulletin, to be called on the queue. An identifier that is not on show
// is ignored, so a timeout and a clearing may both arrive for the same alert. The identifier is a
// reference, so it must not point into current_, whose elements move or vanish in the erase at the
// end; callers pass it from copies.
void FLFirstGlanceSubsectionDataProvider::_queue_removeBulletinWithRecordID(const std::string &recordID) {
    auto it = std::find_if(current_.begin(), current_.end(), [&](const auto &b) { return b.recordID() == recordID; });
    if (it == current_.end()) return;
    fitSummaryFeedLog().info("%@ removing bulletin with recordID %@", kClassName, recordID);
    // Has to come before the erase, which would invalidate the iterator.
    if (auto delegate = this->delegate()) delegate->subsectionDataProviderRemoveBulletin(this, *it);
    _queue_returnOrClearResponseForRecordID(recordID);
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    // The server withdrew every bulletin of the record: none stays to be
    // pulled again.
    std::erase_if(current_, [&](const auto &b) { return b.recordID() == recordID; });
}

// Returns the response at most once, and only for the record it belongs to: on a mismatch it stays
// in place for its own record.
void FLFirstGlanceSubsectionDataProvider::_queue_returnOrClearResponseForRecordID(const std::string &recordID) {
    if (!response_ || response_->UUID != recordID) {
        fitSummaryFeedLog().debug("%@ No response found for bulletin with recordID %@", kClassName, recordID);
        return;
    }
    auto response = *response_;
    response_.reset();
    auto self = std::static_pointer_cast<FLFirstGlanceSubsectionDataProvider>(shared_from_this());
    // The end date is taken when this block runs, not when it is queued. The block owns its copy
    // of the response, so a new request may fill response_ meanwhile.
    platform::dispatch::Queue::main()->async([self, response, recordID]() mutable {
        fitSummaryFeedLog().debug("%@ Returning response for recordID %@", kClassName, recordID);
        response.endDate = Value::Date{now()};
        if (auto d = self->delegate()) d->subsectionDataProviderReturnCoachingAlertResponse(self.get(), response);
    });
}

// The action is added to the waiting response and travels back with it when the bulletin is
// removed; nothing is sent from here. An action that arrives after the removal finds no match and
// is dropped, so the dismissal has to be queued before the clearing.
void FLFirstGlanceSubsectionDataProvider::coachingAlertDismissedWithAction(const VKCoachingAlertDismissAction &action) {
    auto self = std::static_pointer_cast<FLFirstGlanceSubsectionDataProvider>(shared_from_this());
    queue_->async([self, action] {
        if (self->response_ && self->response_->UUID == action.recordIdentifier) self->response_->addAction(action);
    });
}

std::vector<bb::BBBulletinRequest> FLFirstGlanceSubsectionDataProvider::bulletinsWithRequestParametersLastCleared(
    const bb::BBDataProviderRequestParameters &, const std::optional<Value> &) {
    std::vector<bb::BBBulletinRequest> out;
    auto collect = [&] { out = current_; };
    // A sync onto the serial queue from the queue itself would deadlock, so a caller already on it
    // reads directly. Others wait behind queued work and therefore see the removals asked for
    // earlier.
    if (queue_->isCurrent()) collect();
    else queue_->sync(collect);
    return out;
}

std::optional<Value> FLFirstGlanceSubsectionDataProvider::clearedInfoForBulletinsLastClearedInfo(
    const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<Value> &) {
    auto self = std::static_pointer_cast<FLFirstGlanceSubsectionDataProvider>(shared_from_this());
    // The removal happens later on the queue, with its own copy of the bulletins, so the caller is
    // not held up. Bulletins that share an identifier cost only one real removal.
    queue_->async([self, bulletins] {
        for (const auto &cleared : bulletins) self->_queue_removeBulletinWithRecordID(cleared.recordID());
    });
    return std::nullopt;
}

void FLFirstGlanceSubsectionDataProvider::requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
    const std::shared_ptr<void> &, const std::string &name, const Value &, int64_t, const Completion &completion) {
    // The completion may be empty, so every answer goes through this wrapper.
    auto done = [completion](bool ok, const std::string &text) {
        if (completion) completion(ok, text);
    };
    if (name != kWeeklyGoalTrigger && name != kFirstGlanceTrigger) return done(false, "Unsupported trigger type");
    // Made-up first glances are for devices set up for testing only.
    if (!fitSummaryFeedTestHooksEnabled()) return done(false, "UI triggers are answered only while the test hooks are on");
    if (name == kWeeklyGoalTrigger) {
        fitSummaryFeedLog().notice("Whirlen UI Trigger! Showing weekly summary.");
        // With no request the type is 0 and the information is missing, which is what brings in
        // the demonstration week.
        _showCoachingAlertRequestForUITrigger(std::nullopt, true);
        return done(true, {});
    }
    fitSummaryFeedLog().notice("Whirlen UI Trigger! Showing first glance type yesterday two closed rings.");
    // A store already set on the provider is preferred. One made here stays local and is not kept
    // for the next trigger.
    auto store = store_;
    if (!store) {
        store = std::make_shared<health::VKHealthStore>();
        store->init();
    }
    auto model = std::make_shared<fitness::VUZOModel>();
    model->initWithHealthStore(store);
    // The first usable summary is shown; the query ends with it.
    struct Query {
        std::mutex mutex;
        std::shared_ptr<fitness::VUZOModel> model;
        platform::runtime::Id token;
        bool shown = false;
    };
    // Shared by this function and the handler, as either may be the one to stop the query. The
    // mutex covers the case where a summary arrives before the token has been stored. Holding the
    // model here keeps it alive while the query runs.
    auto query = std::make_shared<Query>();
    query->model = model;
    std::weak_ptr<FLFirstGlanceSubsectionDataProvider> weak =
        std::static_pointer_cast<FLFirstGlanceSubsectionDataProvider>(shared_from_this());
    auto token = model->startCurrentActivitySummaryQueryWithHandler([weak, query, done](const platform::runtime::Id &summary) {
        auto s = std::dynamic_pointer_cast<health::VKActivitySummary>(summary);
        // Not an end to the query: the handler waits for a later, complete summary, and the
        // completion has not been called yet.
        if (!s || s->_isDataLoading()) {
            fitSummaryFeedLog().debug("Progress initially got an activity summary, but it isn't fully loaded");
            return;
        }
        std::shared_ptr<fitness::VUZOModel> model;
        platform::runtime::Id token;
        {
            std::lock_guard lock(query->mutex);
            // Updates after the first usable summary are ignored, so one trigger shows one alert.
            if (query->shown) return;
            query->shown = true;
            token = query->token;
            // The model is taken only when the token is known. Otherwise it stays in place, which
            // tells the code after the start that stopping is still to be done there.
            if (token) model = std::exchange(query->model, nullptr);
        }
        auto self = weak.lock();
        if (!self) return;
        // The changes below go to a copy, leaving the summary that the query delivered as it was.
        auto copy = std::dynamic_pointer_cast<health::VKActivitySummary>(s->copy());
        const double yesterday = QFCalendar::startOfDayByAddingDays(-1, now());
        // Index and day start are both moved to yesterday, since the wording of the bulletin is
        // worked out from the day start.
        copy->_setActivitySummaryIndex(QFCalendar::dayIndex(yesterday));
        copy->_setDayStart(yesterday);
        // Sets each ring to a share of its own goal, so the outcome is the same whatever the goals
        // are. With goals of 12 hours, 30 minutes and 500 kilocalories this gives 12, 25.5 and
        // 650: stand and move are closed, exercise stops at 85 percent.
        auto share = [](const std::shared_ptr<health::VKQuantity> &goal, const std::shared_ptr<health::VKUnit> &unit, double k) {
            return health::VKQuantity::quantityWithUnitDoubleValue(unit, health::valueIn(goal, unit) * k);
        };
        copy->setOvrinStandHours(share(copy->ovrinStandHoursGoal(), health::VKUnit::countUnit(), 1.0));
        copy->setOvrinExerciseTime(share(copy->ovrinExerciseTimeGoal(), health::VKUnit::minuteUnit(), 0.85));
        copy->setActiveEnergyBurned(share(copy->activeEnergyBurnedGoal(), health::VKUnit::kilocalorieUnit(), 1.3));
        auto bytes = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(copy);
        if (!bytes) return done(false, "The activity summary cannot be archived");
        VKCoachingAlertRequest request;
        request.submanagerIdentifier = *self->coachingSubmanagerIdentifier();
        // A fresh identifier for each trigger, as responses are matched to bulletins by it.
        request.UUID = Value::Uuid::random().string();
        request.userInfo.set(health::VKCoachingActivitySummaryDataContextKey, Value(*bytes));
        request.userInfo.set(health::VKCoachingGoalTypesKey, Value(Value::Array{Value(1), Value(2), Value(3)}));
        // Type 5 leads to the rings creator, which decodes the archive stored just above, so the
        // trigger exercises the same checks as a real request.
        request.userInfo.set(health::VKCoachingFirstGlanceTypeKey, Value(int64_t{5}));
        fitSummaryFeedLog().debug("UITrigger user info is %@", request.description());
        self->_showCoachingAlertRequestForUITrigger(request, true);
        done(true, {});
        // Stopped from the main queue rather than from inside the query's own handler. The block
        // owns the model, which the shared state no longer holds.
        if (model && token) platform::dispatch::Queue::main()->async([model, token] {
            model->stopCurrentActivitySummaryQueryForClientToken(token);
        });
    });
    // Locked only after the start has returned, so a handler called during the start can take the
    // mutex itself.
    std::lock_guard lock(query->mutex);
    query->token = token;
    // A summary that came while the query started was shown without its
    // token: the query ends here.
    if (query->shown && query->model) {
        platform::dispatch::Queue::main()->async([model = std::exchange(query->model, nullptr), token] {
            model->stopCurrentActivitySummaryQueryForClientToken(token);
        });
    }
}

// Makes init and the UI provider conformance known to the runtime by name; the strings have to
// match what is looked up.
PLATFORM_RUNTIME_REGISTER(FLFirstGlanceSubsectionDataProvider) {
    c.method<&FLFirstGlanceSubsectionDataProvider::init>("init");
    c.conformsTo("WHLSUIProvider");
}

}  // namespace notifications
