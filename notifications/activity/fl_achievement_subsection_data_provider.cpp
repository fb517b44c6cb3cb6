/*
 * Posts a bulletin for an earned achievement and returns its response to the coach when the
 * bulletin is cleared or the time-out fires. Coaching requests, the UI trigger and two notify
 * names all lead to one show method, which builds the bulletin and passes it to the serial
 * bulletin queue. There it is posted if the badge model file is present; if not, the response is
 * returned as failed. Current bulletins and their responses are kept by record identifier and
 * touched only on that queue, while responses go back to the delegate on the main queue.
 */
#include "notifications/activity/fl_achievement_subsection_data_provider.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "notifications/activity/fl_achievement_definition_subsection_data_provider.h"
#include "notifications/activity/fl_whirlen_ui_trigger_data_provider.h"
#include "platform/archive/keyed_archive.h"
#include "platform/base/format.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/dispatch/clock.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace notifications {
namespace {

namespace health = platform::health;
namespace fitness = platform::fitness;
using platform::Value;

// Seconds since the reference date, the scale Value::Date uses, not Unix time.
double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

}  // namespace

// Reads a local time and gives nullopt for a date that does not exist. "2023-02-30 10:00:00"
// passes the range checks, but mktime moves it to 2 March, so the comparison after it refuses the
// text.
std::optional<double> FLAchievementTriggerDate(const std::string &text) {
    // Quotes are stripped from both ends along with blanks, in any mix.
    const auto trim = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; };
    size_t a = 0, b = text.size();
    while (a < b && trim(text[a])) ++a;
    while (b > a && trim(text[b - 1])) --b;
    const std::string t = text.substr(a, b - a);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    // sscanf alone would take trailing text and one-digit fields. Both lengths must be 19, so
    // "2024-1-02 10:00:00", with 18 characters, is refused. %n is not counted in the result, hence
    // six conversions and not seven.
    if (t.size() != 19 || std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
        used != 19)
        return std::nullopt;
    // The tests for negative numbers are needed because %2d accepts a sign: "10:-5:00" would give
    // minute -5.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
        return std::nullopt;
    struct tm fields {};
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    fields.tm_year = y - 1900;
    fields.tm_mon = mo - 1;
    fields.tm_mday = d;
    fields.tm_hour = h;
    fields.tm_min = mi;
    fields.tm_sec = s;
    // -1 leaves it to mktime to work out whether daylight saving applies on that date.
    fields.tm_isdst = -1;
    const time_t unix = mktime(&fields);
    // A day the month does not have comes back moved: no such date.
    if (fields.tm_mday != d || fields.tm_mon != mo - 1 || fields.tm_year != y - 1900) return std::nullopt;
    // mktime counts from 1970, so the offset brings the result to the same scale as now().
    return static_cast<double>(unix) - Value::Date::kUnixOffset;
}

platform::runtime::Id FLAchievementSubsectionDataProvider::init() {
    queue_ = platform::dispatch::Queue::createSerial(
        "com.ovrin.TikoLifestyle.FLAchievementSubsectionDataProvider.bulletinQueue");
    auto self = std::static_pointer_cast<FLAchievementSubsectionDataProvider>(shared_from_this());
    platform::shell::WHLSUITriggerRegistration::sharedInstance()->addUIProviderForUITriggerNameEnglishUsage(
        self, FLAlertProviderUITriggerNameAchievement, std::string(kAchievementTriggerUsage));
    std::weak_ptr<FLAchievementSubsectionDataProvider> weak = self;
    // The handler keeps the name as a bare pointer for its log line, so pass only strings that
    // outlive the registration. It holds the provider weakly: the registration does not keep the
    // provider alive, and a post that arrives after its end does nothing.
    auto observe = [&](const char *name, int *token, void (FLAchievementSubsectionDataProvider::*show)()) {
        const uint32_t status = platform::notify::registerDispatch(
            name, token, platform::dispatch::Queue::main(), [weak, name, show](int) {
                // Any process may post it: a made-up award only while testing.
                if (!fitSummaryFeedTestHooksEnabled()) {
                    fitSummaryFeedLog().notice("Ignoring %s: the test hooks are off", name);
                    return;
                }
                if (auto me = weak.lock()) ((*me).*show)();
            });
        // A token of -1 marks a registration that failed, and the destructor skips it.
        if (status != platform::notify::kStatusOK) {
            fitSummaryFeedLog().error("Error registering for %s: %d", name, static_cast<int>(status));
            *token = -1;
        }
    };
    observe(FLAlertProviderShowDemoAchievementNotification, &demoToken_, &FLAchievementSubsectionDataProvider::_showDemoAchievement);
    observe(FLAlertProviderShowDemoAchievementNotification2, &demoToken2_,
            &FLAchievementSubsectionDataProvider::_showDemoAchievement2);
    return self;
}

FLAchievementSubsectionDataProvider::~FLAchievementSubsectionDataProvider() {
    for (int token : {demoToken_, demoToken2_})
        if (token != -1) platform::notify::cancel(token);
    if (timer_) timer_->cancel();
}

std::string FLAchievementSubsectionDataProvider::subsectionIdentifier() const {
    return health::VKCoachingAchievementSubsectionIdentifier;
}

std::optional<std::string> FLAchievementSubsectionDataProvider::coachingSubmanagerIdentifier() const {
    return health::VKCoachingAchievementManagerIdentifier;
}

std::string FLAchievementSubsectionDataProvider::_introMovieURLForAchievementIdentifier(const std::string &identifier) {
    return fitness::VUZOCelebrationAssetLoader::movieURLForAchievementDefinitionIdentifier(identifier);
}

// The achievement is decoded on the caller's thread and shown from the main queue. A request
// without achievement data still goes on with a null achievement: no badge will be found for it,
// and so its response comes back as failed instead of being lost.
void FLAchievementSubsectionDataProvider::showCoachingAlertRequest(const VKCoachingAlertRequest &request) {
    fitSummaryFeedLog().debug("Received coaching alert request %@", request.description());
    std::shared_ptr<health::VKAchievement> achievement;
    if (const Value *a = request.userInfo.get(health::VKCoachingAchievementKey); a && a->asData())
        achievement = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<health::VKAchievement>(*a->asData());
    auto self = std::static_pointer_cast<FLAchievementSubsectionDataProvider>(shared_from_this());
    platform::dispatch::Queue::main()->async([self, achievement, request] {
        self->_showAlertForAchievementRequest(achievement, request);
    });
}

// Same definition and value as the UI trigger uses when its dictionary is empty. There is no
// coaching request behind it.
void FLAchievementSubsectionDataProvider::_showDemoAchievement() {
    _showAlertForAchievementRequest(
        health::VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
            health::VKAchievementTypePerfectWeekAll, now(), 4, 0),
        std::nullopt);
}

void FLAchievementSubsectionDataProvider::_showDemoAchievement2() {
    _showAlertForAchievementRequest(
        health::VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
            health::VKAchievementTypeLifetimeMilestone, now(), 365, 0),
        std::nullopt);
}

// Returns before it is known whether the bulletin can be posted, since the badge is looked up
// later on the bulletin queue. The time-out at the end is armed in either case.
void FLAchievementSubsectionDataProvider::_showAlertForAchievementRequest(
    const std::shared_ptr<health::VKAchievement> &achievement, const std::optional<VKCoachingAlertRequest> &request) {
    auto delegate = this->delegate();
    if (!delegate) return;
    bb::BBBulletinRequest bulletin = delegate->subsectionDataProviderPreConfiguredBulletinForAlertRequest(this, request);
    // May be empty, so each later use checks it first.
    std::optional<VKCoachingAlertResponse> response = delegate->subsectionDataProviderPreConfiguredResponseForRequest(this, request);
    const std::string identifier = achievement ? achievement->definitionIdentifier() : std::string();
    const std::string movie = _introMovieURLForAchievementIdentifier(identifier);
    fitSummaryFeedLog().info("Movie URL: %@", movie);
    bulletin.setContextValueForKey(Value(movie), health::VKCoachingIntroMovieURLContextKey);
    if (achievement)
        if (auto bytes = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(achievement))
            bulletin.setContextValueForKey(Value(*bytes), health::VKCoachingAchievementKey);
    bulletin.setTitle(fitSummaryFeedLocalizedString("Achievement"));
    bulletin.clearSubtitle();
    bulletin.setMessage(achievement ? achievement->localizedTitle() : std::string());
    bulletin.setSound({fitness::kVUZOToneAlertTypeActivity, fitness::kVUZOToneAlertTopicActivityGoalAttained});

    auto self = std::static_pointer_cast<FLAchievementSubsectionDataProvider>(shared_from_this());
    // Mutable because the captured copy of the response is marked failed below.
    queue_->async([self, achievement, identifier, bulletin, response]() mutable {
        auto delegate = self->delegate();
        auto path = achievement ? health::VKAchievementBadgeCache::badgeModelPathForAchievement(*achievement) : std::nullopt;
        std::error_code ec;
        // A path from the cache is not enough; the file itself must be there. With the error_code
        // overload a file system error does not throw but reads as false, and so counts as a
        // missing badge.
        if (path && std::filesystem::is_regular_file(*path, ec)) {
            // Recorded before the add, so that a delegate which asks for the bulletins from inside
            // the add finds this one. The response shares the key, which is how a later dismissal
            // or clearing finds it.
            self->bulletins_[bulletin.recordID()] = bulletin;
            if (response) self->responses_[bulletin.recordID()] = *response;
            if (delegate) delegate->subsectionDataProviderAddBulletin(self.get(), bulletin);
            return;
        }
        fitSummaryFeedLog().notice("Attempted to show alert for %{public}@, but assets for it wasn't available on the phone", identifier);
        // Nothing was posted, so no clearing or time-out would ever return this response. It goes
        // back now and is never put in responses_.
        if (response) {
            response->failed = true;
            platform::dispatch::Queue::main()->async([self, response]() mutable {
                response->endDate = Value::Date{now()};
                if (auto d = self->delegate()) d->subsectionDataProviderReturnCoachingAlertResponse(self.get(), response);
            });
        }
        // Internal installs get a visible notice in place of the alert. It is a changed copy
        // handed straight to the delegate and is not entered in bulletins_.
        if (platform::osvariant::hasInternalContent("com.ovrin.FitSummaryFeed") && delegate) {
            bb::BBBulletinRequest diagnostic = bulletin;
            diagnostic.setTitle(kInternalSuppressedTitle);
            diagnostic.setMessage(platform::format(
                "Attempted to show alert for %@, but assets for it wasn't available on the phone", identifier));
            diagnostic.removeContextValueForKey(health::VKCoachingSubsectionIdentifierContextKey);
            delegate->subsectionDataProviderAddBulletin(self.get(), diagnostic);
        }
    });

    // One timer serves all current bulletins: the first alert arms it and later ones do not push
    // it back. With the setting at 3600, alerts at 10:00 and 10:50 are both due for removal at
    // 11:00, give or take the leeway. Without the setting the wait lasts until tomorrow.
    if (timer_) return;
    const double timeout = fitSummaryFeedIntervalSetting(kAchievementTimeoutIntervalSetting).value_or(secondsUntilTomorrow());
    fitSummaryFeedLog().notice("Setting an alert timeout for %@", platform::format("%.0f", now() + timeout));
    std::weak_ptr<FLAchievementSubsectionDataProvider> weak = self;
    // The provider owns the timer, so a strong capture in its block would keep both alive in a
    // cycle. The submanager identifier is dereferenced unchecked, which holds only while
    // coachingSubmanagerIdentifier() returns a value.
    timer_ = platform::shell::WHLSPowerEfficientTimer::create(timeout, kAchievementTimerLeeway,
                                                              *coachingSubmanagerIdentifier(),
                                                              platform::dispatch::Queue::main(), [weak] {
                                                                  if (auto me = weak.lock()) me->_timerFired();
                                                              });
    timer_->schedule();
}

void FLAchievementSubsectionDataProvider::_timerFired() {
    // Cancelling is not enough: the show method tests the pointer, so it must be reset before a
    // later alert can arm a new timer.
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    auto self = std::static_pointer_cast<FLAchievementSubsectionDataProvider>(shared_from_this());
    queue_->async([self] {
        fitSummaryFeedLog().notice("Achievement timeout has fired. Removing bulletins.");
        // Both maps are emptied in one block on the queue. A clearing that runs afterwards finds
        // nothing, so no response is returned twice, and an alert queued later starts with fresh
        // maps.
        auto bulletins = std::exchange(self->bulletins_, {});
        auto responses = std::exchange(self->responses_, {});
        platform::dispatch::Queue::main()->async([self, bulletins, responses]() mutable {
            auto delegate = self->delegate();
            // The maps are already empty at this point, so without a delegate these bulletins and
            // responses are simply dropped.
            if (!delegate) return;
            for (const auto &[id, b] : bulletins) delegate->subsectionDataProviderRemoveBulletin(self.get(), b);
            for (auto &[id, r] : responses) {
                r.endDate = Value::Date{now()};
                delegate->subsectionDataProviderReturnCoachingAlertResponse(self.get(), r);
            }
        });
    });
}

// Only adds the action to the stored response, which is sent on clearing or time-out. An action
// for a record with no stored response is ignored.
void FLAchievementSubsectionDataProvider::coachingAlertDismissedWithAction(const VKCoachingAlertDismissAction &action) {
    auto self = std::static_pointer_cast<FLAchievementSubsectionDataProvider>(shared_from_this());
    queue_->async([self, action] {
        if (auto it = self->responses_.find(action.recordIdentifier); it != self->responses_.end()) it->second.addAction(action);
    });
}

std::vector<bb::BBBulletinRequest> FLAchievementSubsectionDataProvider::bulletinsWithRequestParametersLastCleared(
    const bb::BBDataProviderRequestParameters &, const std::optional<Value> &) {
    std::vector<bb::BBBulletinRequest> out;
    auto collect = [&] {
        for (const auto &[id, b] : bulletins_) out.push_back(b);
    };
    // The add above calls the delegate from a block on this queue. If that leads back here, a
    // synchronous wait would never end, so the bulletins are collected in place.
    if (queue_->isCurrent()) collect();
    else queue_->sync(collect);
    return out;
}

// Clearing is what normally completes a response. The queue keeps order: a dismissal queued before
// the clearing is part of the response that is sent, while one queued after it finds no entry.
std::optional<Value> FLAchievementSubsectionDataProvider::clearedInfoForBulletinsLastClearedInfo(
    const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<Value> &) {
    auto self = std::static_pointer_cast<FLAchievementSubsectionDataProvider>(shared_from_this());
    queue_->async([self, bulletins] {
        std::vector<VKCoachingAlertResponse> taken;
        for (const auto &b : bulletins) {
            self->bulletins_.erase(b.recordID());
            // A bulletin posted without a response has no entry here and is only erased.
            if (auto it = self->responses_.find(b.recordID()); it != self->responses_.end()) {
                taken.push_back(it->second);
                self->responses_.erase(it);
            }
        }
        if (taken.empty()) return;
        platform::dispatch::Queue::main()->async([self, taken]() mutable {
            for (auto &r : taken) {
                // The end date is the moment of return, not the moment the clearing was queued.
                r.endDate = Value::Date{now()};
                if (auto d = self->delegate()) d->subsectionDataProviderReturnCoachingAlertResponse(self.get(), r);
            }
        });
    });
    return std::nullopt;
}

// An empty dictionary shows the perfect-week achievement with value 4, completed now. Once "type"
// is given, the value stays empty unless "value" is given as well. Input that is present but
// unusable is refused with a text, not replaced by a default.
void FLAchievementSubsectionDataProvider::requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
    const std::shared_ptr<void> &, const std::string &name, const Value &dictionary, int64_t, const Completion &completion) {
    auto done = [&](bool ok, const std::string &text) {
        if (completion) completion(ok, text);
    };
    if (name != FLAlertProviderUITriggerNameAchievement) return done(false, {});
    // A made-up award is for devices set up for testing only.
    if (!fitSummaryFeedTestHooksEnabled()) return done(false, "UI triggers are answered only while the test hooks are on");
    std::string identifier = health::VKAchievementTypePerfectWeekAll;
    std::optional<double> value;
    if (const Value *t = dictionary.get("type")) {
        // A "type" that is not a string becomes an empty identifier and goes on to the definition
        // lookup, so it does not pass for the default achievement.
        identifier = t->asString() ? *t->asString() : std::string();
    } else {
        value = 4;
    }
    if (const Value *v = dictionary.get("value")) {
        value = fitSummaryFeedFiniteNumber(v);
        if (!value) return done(false, "Invalid value: it must be a number");
    }
    // A missing or non-string activity type leaves 0 here, which matters only for definitions tied
    // to a workout.
    int64_t workoutType = 0;
    if (const Value *a = dictionary.get("activityType"); a && a->asString())
        workoutType = health::VKWorkoutActivityTypeForName(*a->asString());
    double date = now();
    if (const Value *d = dictionary.get("date")) {
        auto parsed = d->asString() ? FLAchievementTriggerDate(*d->asString()) : std::nullopt;
        if (!parsed) return done(false, "Invalid date: it must be yyyy-MM-dd HH:mm:ss");
        date = *parsed;
    }
    auto definition = health::VKAchievementDefinitionLoader::sharedInstance().definitionForIdentifier(identifier);
    if (!definition) return done(false, platform::format(kUnknownAchievementDefinitionFormat, identifier));
    // Only a workout definition needs a specific activity; for the others the workout type is
    // passed on unchecked.
    if (definition->workout && (workoutType == health::VKWorkoutActivityTypeOther ||
                                !health::VKWorkoutActivityTypeIsValid(workoutType)))
        return done(false, kMustSpecifyActivityTypeText);
    _showAlertForAchievementRequest(
        health::VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(identifier, date,
                                                                                                        value, workoutType),
        std::nullopt);
    // Reports that the request was handed on. Whether the badge file exists is settled later, on
    // the bulletin queue.
    done(true, {});
}

PLATFORM_RUNTIME_REGISTER(FLAchievementSubsectionDataProvider) {
    c.method<&FLAchievementSubsectionDataProvider::init>("init");
    c.conformsTo("WHLSUIProvider");
}

}  // namespace notifications
