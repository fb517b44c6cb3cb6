/*
 * Shows one bulletin for a newly available achievement definition and replaces it when another
 * definition comes. The show method looks the definition up and builds the bulletin on the calling
 * thread, then hands it to the serial bulletin queue, where the swap with the earlier bulletin
 * takes place. The current bulletin and its identifier are set and reset together on that queue,
 * and the methods that list or clear bulletins go through it too. init() creates the queue, so it
 * has to run before any of them.
 */
#include "notifications/activity/fl_achievement_definition_subsection_data_provider.h"

#include "notifications/activity/fl_whirlen_ui_trigger_data_provider.h"
#include "platform/archive/keyed_archive.h"
#include "platform/base/format.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/health/achievements.h"
#include "platform/health/coaching.h"
#include "platform/log/log.h"

namespace notifications {

// Both achievement triggers register this one text; the trigger in this file reads only "type".
const char *const kAchievementTriggerUsage =
    "\"type\": the achievement definition; \"value\"; \"activityType\": a workout name (running, walking, ...); "
    "\"date\": yyyy-MM-dd HH:mm:ss.";
const char *const kUnknownAchievementDefinitionFormat =
    "Invalid, unspecified, or not-yet-loaded achievement definition identifier: %@";

namespace {

namespace health = platform::health;
namespace fitness = platform::fitness;
using platform::Value;

}  // namespace

// The queue is made before the trigger is registered, because an answered trigger ends in the show
// method, which uses queue_ without a null check.
platform::runtime::Id FLAchievementDefinitionSubsectionDataProvider::init() {
    queue_ = platform::dispatch::Queue::createSerial(
        "com.ovrin.TikoLifestyle.FLAchievementDefinitionSubsectionDataProvider.bulletinQueue");
    auto self = std::static_pointer_cast<FLAchievementDefinitionSubsectionDataProvider>(shared_from_this());
    platform::shell::WHLSUITriggerRegistration::sharedInstance()->addUIProviderForUITriggerNameEnglishUsage(
        self, FLAlertProviderUITriggerNameNewAchievementAvailable, std::string(kAchievementTriggerUsage));
    return self;
}

std::string FLAchievementDefinitionSubsectionDataProvider::subsectionIdentifier() const {
    return health::VKCoachingAchievementDefinitionSubsectionIdentifier;
}

std::optional<std::string> FLAchievementDefinitionSubsectionDataProvider::coachingSubmanagerIdentifier() const {
    return health::VKCoachingAchievementDefinitionManagerIdentifier;
}

// True means the bulletin was handed to the queue, not that it was posted: the check for a
// duplicate comes later, on the queue. Asking twice for the same identifier can therefore return
// true both times while only the first is shown.
bool FLAchievementDefinitionSubsectionDataProvider::showAlertForAchievementDefinitionIdentifierChecked(
    const std::string &identifier) {
    if (identifier.empty()) {
        fitSummaryFeedLog().notice("Asked to show alert for a nil definition identifier. Bailing.");
        return false;
    }
    auto delegate = this->delegate();
    if (!delegate) return false;
    // A challenge the loader does not know has no title or dates to show.
    auto definition = health::VKAchievementDefinitionLoader::sharedInstance().definitionForIdentifier(identifier);
    if (!definition) {
        fitSummaryFeedLog().error("No achievement definition %{public}@ is loaded. Bailing.", identifier);
        return false;
    }
    // A definition without an end date leaves this empty, and the bulletin then keeps whatever
    // expiration the delegate configured. An end date that cannot be shifted is refused instead,
    // so that the bulletin does not go out with the wrong end.
    std::optional<double> expiration;
    if (definition->availableEndDate) {
        expiration = health::VKDateShiftedFromUTCToLocal(*definition->availableEndDate);
        if (!expiration) {
            fitSummaryFeedLog().error("Definition %{public}@ ends at no date of the calendar. Bailing.", identifier);
            return false;
        }
    }
    bb::BBBulletinRequest bulletin = delegate->subsectionDataProviderPreConfiguredBulletinForAlertRequest(this, std::nullopt);
    // The challenge travels as an achievement with neither completed date nor value. If archiving
    // it fails, the bulletin still goes out, only without this context value.
    auto achievement = health::VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
        identifier, std::nullopt, std::nullopt, 0);
    if (auto bytes = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(achievement))
        bulletin.setContextValueForKey(Value(*bytes), health::VKCoachingAchievementKey);
    bulletin.setTitle(fitSummaryFeedLocalizedString("Activity Challenge"));
    bulletin.clearSubtitle();
    bulletin.setMessage(achievement->localizedTitle());
    bulletin.setSound({fitness::kVUZOToneAlertTypeActivity, fitness::kVUZOToneAlertTopicActivityGoalBehind});
    if (expiration) {
        fitSummaryFeedLog().notice("Definition bulletin is set to expire at %{public}@", platform::format("%.0f", *expiration));
        bulletin.setExpirationDate(Value::Date{*expiration});
    }
    auto self = std::static_pointer_cast<FLAchievementDefinitionSubsectionDataProvider>(shared_from_this());
    // The block holds the provider and its own copy of the bulletin until it has run. With "A"
    // current, a request for "A" stops at the first check, while one for "B" removes A and then
    // adds B. Once A has been cleared, "A" can be shown again.
    queue_->async([self, bulletin, identifier] {
        if (self->currentIdentifier_ == identifier) {
            fitSummaryFeedLog().notice("Asked to show a definition identifier identical to the one currently shown. Bailing.");
            return;
        }
        // The delegate is asked for again, as it may have gone since the block was queued. The
        // state below is updated even without one.
        auto delegate = self->delegate();
        if (self->current_) {
            fitSummaryFeedLog().notice("Removing previous alert request (%{public}@) from bulletin board", self->current_->recordID());
            if (delegate) delegate->subsectionDataProviderRemoveBulletin(self.get(), *self->current_);
        }
        // Set before the add, so that a delegate which asks for the current bulletins from inside
        // the add already gets the new one.
        self->current_ = bulletin;
        self->currentIdentifier_ = identifier;
        fitSummaryFeedLog().notice("Sending achievement alert request (%{public}@) to bulletin board", bulletin.recordID());
        if (delegate) delegate->subsectionDataProviderAddBulletin(self.get(), bulletin);
    });
    return true;
}

std::vector<bb::BBBulletinRequest> FLAchievementDefinitionSubsectionDataProvider::bulletinsWithRequestParametersLastCleared(
    const bb::BBDataProviderRequestParameters &, const std::optional<Value> &) {
    std::vector<bb::BBBulletinRequest> out;
    auto collect = [&] {
        if (current_) out.push_back(*current_);
    };
    // Waiting on a serial queue from one of its own blocks would deadlock, so such a call collects
    // in place.
    if (queue_->isCurrent()) collect();
    else queue_->sync(collect);
    return out;
}

std::optional<Value> FLAchievementDefinitionSubsectionDataProvider::clearedInfoForBulletinsLastClearedInfo(
    const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<Value> &) {
    auto self = std::static_pointer_cast<FLAchievementDefinitionSubsectionDataProvider>(shared_from_this());
    // The method returns without waiting for this block. Matching by record identifier means that
    // clearing a bulletin already replaced leaves the current one alone.
    queue_->async([self, bulletins] {
        if (!self->current_) return;
        for (const auto &b : bulletins)
            if (b.recordID() == self->current_->recordID()) {
                fitSummaryFeedLog().notice("Removing bulletin %{public}@ in clearedInfo", b.recordID());
                self->current_.reset();
                // Forgotten along with the bulletin; otherwise the duplicate check would turn the
                // same challenge away from now on.
                self->currentIdentifier_.reset();
                return;
            }
    });
    return std::nullopt;
}

void FLAchievementDefinitionSubsectionDataProvider::
    requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &, const std::string &name, const Value &dictionary, int64_t,
        const Completion &completion) {
    // Each path through the method calls this once, before returning; an empty completion is
    // allowed.
    auto done = [&](bool ok, const std::string &text) {
        if (completion) completion(ok, text);
    };
    if (name != FLAlertProviderUITriggerNameNewAchievementAvailable) return done(false, {});
    // A made-up challenge is for devices set up for testing only.
    if (!fitSummaryFeedTestHooksEnabled()) return done(false, "UI triggers are answered only while the test hooks are on");
    // Stays empty when "type" is missing or is not a string.
    std::string identifier;
    if (const Value *t = dictionary.get("type"); t && t->asString()) identifier = *t->asString();
    // The show method repeats this lookup. Doing it here first gives an unknown identifier its own
    // message, and leaves the message below for the other refusals, such as no delegate or an
    // unusable end date.
    if (!health::VKAchievementDefinitionLoader::sharedInstance().definitionForIdentifier(identifier))
        return done(false, platform::format(kUnknownAchievementDefinitionFormat, identifier));
    if (!showAlertForAchievementDefinitionIdentifierChecked(identifier))
        return done(false, platform::format("Achievement definition %@ cannot be shown", identifier));
    done(true, {});
}

PLATFORM_RUNTIME_REGISTER(FLAchievementDefinitionSubsectionDataProvider) {
    c.method<&FLAchievementDefinitionSubsectionDataProvider::init>("init");
    c.conformsTo("WHLSUIProvider");
}

}  // namespace notifications
