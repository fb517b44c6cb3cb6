/*
 * Connects the notification server, the health services client and a set of subsection providers.
 * init builds the shared managers first, then the providers, and registers with the client last.
 * Incoming work is routed by one of two maps: alert requests by submanager identifier, dismissals
 * and bulletin actions by subsection identifier. Providers call back through the delegate methods,
 * which stamp the common bulletin fields and pass bulletins to the server and responses to the
 * client. Requests from the client hop to the main queue before they reach a provider.
 */
#include "notifications/activity/fl_fit_summary_feed.h"

#include <algorithm>
#include <mutex>

#include "notifications/activity/fl_subsection_providers.h"
#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/runtime/calendar.h"
#include "platform/shell/complication_service.h"

namespace notifications {
namespace {

namespace health = platform::health;
using platform::Value;
using platform::runtime::Id;

// Makes a provider from its runtime class alone. Whatever init returns replaces the created
// instance, so an init that returns null makes the whole call fail. The result is also null for a
// null class or for an object that is not a subsection provider, and the caller has to check for
// it.
std::shared_ptr<FLActivitySubsectionDataProvider> make(platform::runtime::Class *cls) {
    Id instance = cls ? cls->createInstance() : nullptr;
    if (instance && cls->instancesRespondToSelector(platform::runtime::selector("init")))
        instance = platform::runtime::send<Id()>(instance, platform::runtime::selector("init"));
    return std::dynamic_pointer_cast<FLActivitySubsectionDataProvider>(instance);
}

}  // namespace

// The order here becomes the order of ordered_, so it decides which provider is asked for
// bulletins first. The vector is allocated once and never freed, which keeps it usable during
// process exit.
const std::vector<platform::runtime::Class *> &FLFitSummaryFeed::_subsectionProviderClasses() {
    static const auto *classes = new std::vector<platform::runtime::Class *>{
        FLFirstGlanceSubsectionDataProvider::runtimeClass(), FLAchievementSubsectionDataProvider::runtimeClass(),
        FLAchievementDefinitionSubsectionDataProvider::runtimeClass(),
        FLDailyGoalProgressSubsectionDataProvider::runtimeClass(),
        FLDailyGoalCompletionSubsectionDataProvider::runtimeClass()};
    return *classes;
}

// The object must already be owned by a shared_ptr when this runs, because shared_from_this
// supplies the pointer handed to the observer, the providers and the client.
Id FLFitSummaryFeed::init() {
    auto self = std::static_pointer_cast<FLFitSummaryFeed>(shared_from_this());
    client_ = health::VKHealthServicesClient::create();
    // Do not disturb is assumed until the observer reports the real state, so a response built
    // before that carries true.
    doNotDisturb_ = true;
    observer_ = bb::BBObserver::create();
    observer_->setDelegate(self);
    observer_->setObserverFeed(kFitSummaryFeedObserverFeed);
    unitManager_ = std::make_shared<platform::fitness::VUZOUnitManager>();
    formattingManager_ = std::make_shared<platform::fitness::VUZOFormattingManager>();
    formattingManager_->initWithUnitManager(unitManager_);
    // The formatting manager has to exist by now, since _addSubsectionProvider hands it to each
    // provider. A class that cannot be made is logged and skipped, and the others still work.
    for (platform::runtime::Class *cls : _subsectionProviderClasses()) {
        auto provider = make(cls);
        if (!provider) {
            fitSummaryFeedLog().error("Cannot make the subsection provider %@", cls ? cls->name() : std::string("(null)"));
            continue;
        }
        _addSubsectionProvider(provider);
    }
    // The handler holds the feed weakly. A strong capture would let the notification center keep
    // the feed alive, and the destructor that removes the observer would never run.
    std::weak_ptr<FLFitSummaryFeed> weak = self;
    responseObserver_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(health::VKCoachingResponseNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &n) {
            if (auto s = weak.lock()) s->_coachingResponseNotification(n);
        },
        this);
    _whirlenTriggerDataProvider = std::make_shared<FLWhirlenUITriggerDataProvider>();
    _whirlenTriggerDataProvider->init();
    // Registered last: the coach may ask at once.
    client_->registerCoachingAlertObserver(self);
    client_->registerAchievementDefinitionAlertObserver(self);
    client_->registerShellServicesProvider(self);
    return self;
}

// Both checks matter when init never ran: the token is then still 0 and the client null.
FLFitSummaryFeed::~FLFitSummaryFeed() {
    if (responseObserver_) platform::notify::Center::defaultCenter().removeObserver(responseObserver_);
    if (client_) client_->invalidate();
}

// Enters a provider in both lookup maps and in the ordered list. A provider that names no
// submanager is left out of bySubmanager_ and so gets no alert requests. Adding the same object
// again moves it to the end of ordered_ instead of having it asked twice.
void FLFitSummaryFeed::_addSubsectionProvider(const std::shared_ptr<FLActivitySubsectionDataProvider> &provider) {
    provider->setDelegate(std::static_pointer_cast<FLFitSummaryFeed>(shared_from_this()));
    provider->setFormattingManager(formattingManager_);
    bySubsection_[provider->subsectionIdentifier()] = provider;
    if (auto submanager = provider->coachingSubmanagerIdentifier()) bySubmanager_[*submanager] = provider;
    std::erase(ordered_, provider);
    ordered_.push_back(provider);
}

std::string FLFitSummaryFeed::sectionDisplayName() {
    auto bundle = platform::bundle::Bundle::bundleForClass(objectClass());
    return bundle ? bundle->localizedStringForKeyValueTable("Activity", "", "Localizable") : std::string();
}

bb::BBSectionInfo FLFitSummaryFeed::defaultSectionInfo() {
    fitSummaryFeedLog().notice("Default section info getting called.");
    bb::BBSectionInfo info = bb::BBSectionInfo::defaultSectionInfoForType(0);
    info.setSectionID(sectionIdentifier());
    info.setPushSettings(kFitSummaryFeedPushSettings);
    return info;
}

// Only settings of version 0 are migrated. Writing version 1 marks them as done, and the return
// value tells whether newInfo was changed. For example, old settings at version 0 get push
// settings 54 and version 1, while any other old version leaves newInfo untouched.
bool FLFitSummaryFeed::migrateSectionInfoOldSectionInfo(bb::BBSectionInfo &newInfo, const bb::BBSectionInfo &oldInfo) {
    if (oldInfo.version() != 0) return false;
    fitSummaryFeedLog().notice("Migrating data provider push settings %@ to %@", std::to_string(oldInfo.pushSettings()),
                    std::to_string(kFitSummaryFeedPushSettings));
    newInfo.setPushSettings(kFitSummaryFeedPushSettings);
    newInfo.setVersion(1);
    return true;
}

// Only the value 1 counts as do not disturb; 0 or 2 both clear the flag. The flag is atomic and is
// read later, when a response is prepared.
void FLFitSummaryFeed::observerNoteAlertBehaviorOverridesChanged(bb::BBObserver *, int64_t overrides) {
    doNotDisturb_ = overrides == 1;
    fitSummaryFeedLog().debug("isDoNotDisturb is %ld", static_cast<long>(doNotDisturb_ ? 1 : 0));
}

std::vector<bb::BBBulletinRequest> FLFitSummaryFeed::bulletinsWithRequestParametersLastCleared(
    const bb::BBDataProviderRequestParameters &parameters, const std::optional<Value> &lastCleared) {
    std::vector<bb::BBBulletinRequest> out;
    // Tests a single bit of the destination mask: 3 & 2 is 2 and goes on, 1 & 2 is 0 and gives an
    // empty list without asking any provider.
    if (!(parameters.publisherDestination & 2)) return out;
    // Equal bulletins are reported once, and the copy from the earlier provider in ordered_ is the
    // one kept.
    for (const auto &p : ordered_)
        for (auto &b : p->bulletinsWithRequestParametersLastCleared(parameters, lastCleared))
            if (std::none_of(out.begin(), out.end(), [&](const auto &o) { return o == b; })) out.push_back(std::move(b));
    return out;
}

std::optional<Value> FLFitSummaryFeed::clearedInfoForBulletinsLastClearedInfo(
    const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<Value> &lastClearedInfo) {
    // Providers are called here for their own bookkeeping and their return values are dropped. The
    // section's answer is the latest bulletin date alone: dates 100, none and 250 give 250, and a
    // list without dates gives nothing.
    for (const auto &p : ordered_) p->clearedInfoForBulletinsLastClearedInfo(bulletins, lastClearedInfo);
    std::optional<Value::Date> latest;
    for (const auto &b : bulletins)
        if (b.date() && (!latest || *b.date() > *latest)) latest = *b.date();
    return latest ? std::optional<Value>(Value(*latest)) : std::nullopt;
}

void FLFitSummaryFeed::handleBulletinActionResponse(const bb::BBBulletinActionResponse &response) {
    // The key read here is the one subsectionDataProviderPreConfiguredBulletinForAlertRequest
    // writes, so a bulletin finds its way back to the provider that made it. A bulletin without a
    // string under that key, or with an unknown identifier, is ignored.
    auto it = response.bulletin.context().find(health::VKCoachingSubsectionIdentifierContextKey);
    if (it == response.bulletin.context().end() || !it->second.asString()) return;
    auto p = bySubsection_.find(*it->second.asString());
    if (p != bySubsection_.end()) p->second->handleBulletinActionResponse(response);
}

void FLFitSummaryFeed::showCoachingAlertRequests(const std::vector<VKCoachingAlertRequest> &requests) {
    // Activity data stay out of the log: identifiers only, at debug level.
    std::string ids;
    for (const auto &r : requests) ids += (ids.empty() ? "" : ", ") + r.description();
    fitSummaryFeedLog().debug("Received request to show coaching alert requests %@", ids);
    auto self = std::static_pointer_cast<FLFitSummaryFeed>(shared_from_this());
    // The block owns a copy of the requests and a strong reference to the feed, so both outlive
    // this call. Requests are delivered in their given order, and one without a willing provider
    // is skipped without holding up the rest.
    platform::dispatch::Queue::main()->async([self, requests] {
        for (const auto &r : requests) {
            auto p = self->bySubmanager_.find(r.submanagerIdentifier);
            if (p == self->bySubmanager_.end() || !p->second->respondsToShowCoachingAlertRequest()) continue;
            p->second->showCoachingAlertRequest(r);
        }
    });
}

void FLFitSummaryFeed::showAchievementDefinitionAlertForIdentifier(const std::string &identifier) {
    fitSummaryFeedLog().notice("Received request to show alert for achievement definition %@", identifier);
    auto self = std::static_pointer_cast<FLFitSummaryFeed>(shared_from_this());
    // There is no submanager in the call, so the provider is looked up under the fixed achievement
    // definition identifier.
    platform::dispatch::Queue::main()->async([self, identifier] {
        auto p = self->bySubmanager_.find(health::VKCoachingAchievementDefinitionManagerIdentifier);
        if (p == self->bySubmanager_.end()) return;
        fitSummaryFeedLog().notice("Alerting achievement definition with subsectionProvider: %@", p->second->subsectionIdentifier());
        p->second->showAlertForAchievementDefinitionIdentifier(identifier);
    });
}

void FLFitSummaryFeed::fetchWellnessComplicationOnCurrentClockFaceWithCompletion(
    const std::function<void(bool active)> &completion) {
    fitSummaryFeedLog().notice("Received request to fetch wellness complication state");
    if (!completion) return;
    // The first of the shell's answer and the time-out wins; a silent shell
    // means OFF.
    auto once = std::make_shared<std::once_flag>();
    // Both copies of this closure share one once_flag, so completion runs a single time. It is
    // queued on the main queue even if the shell answers at once, so the caller is never
    // re-entered.
    auto finish = [once, completion](bool active) {
        std::call_once(*once, [&] {
            fitSummaryFeedLog().info("Wellness complication is %@", std::string(active ? "ON" : "OFF"));
            platform::dispatch::Queue::main()->async([completion, active] { completion(active); });
        });
    };
    platform::shell::WHLSComplicationService::isComplicationActiveForBundleIdentifier(kFitSummaryFeedSectionIdentifier,
                                                                                      finish);
    // The timer is not cancelled by an early answer. If the shell replies after 1 second, the call
    // at 3 seconds finds the flag used and does nothing.
    platform::dispatch::Queue::main()->after(kComplicationQueryTimeout, [finish] { finish(false); });
}

void FLFitSummaryFeed::_coachingResponseNotification(const platform::notify::Notification &notification) {
    const Value *a = notification.userInfo.get(health::VKCoachingAlertActionKey);
    auto action = a ? VKCoachingAlertDismissAction::decode(*a) : std::nullopt;
    if (!action) return;
    fitSummaryFeedLog().debug("Coaching response notification: %@", action->description());
    // Dismissals carry a subsection identifier, unlike alert requests, which are matched by
    // submanager.
    auto p = bySubsection_.find(action->subsectionIdentifier);
    if (p != bySubsection_.end() && p->second->respondsToCoachingAlertDismissedWithAction())
        p->second->coachingAlertDismissedWithAction(*action);
}

bb::BBBulletinRequest FLFitSummaryFeed::subsectionDataProviderPreConfiguredBulletinForAlertRequest(
    FLActivitySubsectionDataProvider *provider, const std::optional<VKCoachingAlertRequest> &request) {
    // The clock is read once so that the date and the expiration refer to the same day, even when
    // the call runs across midnight.
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    bb::BBBulletinRequest b;
    b.setContextValueForKey(Value(provider ? provider->subsectionIdentifier() : std::string()),
                            health::VKCoachingSubsectionIdentifierContextKey);
    b.setSectionID(kFitSummaryFeedSectionIdentifier);
    b.setSectionSubtype(provider ? provider->sectionSubtype() : 0);
    b.setDate(Value::Date{now});
    b.setExpirationDate(Value::Date{platform::runtime::QFCalendar::startOfDayByAddingDays(1, now)});
    // The publisher identifier is new for each bulletin, while the record identifier is the
    // request's own. Two bulletins made for one request therefore share a record identifier and
    // can be withdrawn together.
    b.setPublisherBulletinID(Value::Uuid::random().string());
    b.setRecordID(request ? request->UUID : Value::Uuid::random().string());
    b.setSubtitle(sectionDisplayName());
    b.setMessage("");
    b.setContextValueForKey(Value(request && request->experimentInstance.has_value()),
                            health::VKCoachingAllowPressFeedbackContextKey);
    return b;
}

void FLFitSummaryFeed::subsectionDataProviderAddBulletin(FLActivitySubsectionDataProvider *,
                                                         const bb::BBBulletinRequest &bulletin) {
    bb::BBDataProviderAddBulletin(this, bulletin, true);
}

void FLFitSummaryFeed::subsectionDataProviderModifyBulletin(FLActivitySubsectionDataProvider *,
                                                            const bb::BBBulletinRequest &bulletin) {
    bb::BBDataProviderModifyBulletin(this, bulletin);
}

void FLFitSummaryFeed::subsectionDataProviderRemoveBulletin(FLActivitySubsectionDataProvider *,
                                                            const bb::BBBulletinRequest &bulletin) {
    // Withdrawal goes by record identifier, so it covers every bulletin of this section that
    // shares it, not just the one passed in.
    bb::BBDataProviderWithdrawBulletinRequestsWithRecordID(this, bulletin.recordID());
}

void FLFitSummaryFeed::subsectionDataProviderInvalidateBulletins(FLActivitySubsectionDataProvider *) {
    bb::BBDataProviderInvalidateBulletins(this);
}

std::optional<VKCoachingAlertResponse> FLFitSummaryFeed::subsectionDataProviderPreConfiguredResponseForRequest(
    FLActivitySubsectionDataProvider *, const std::optional<VKCoachingAlertRequest> &request) {
    if (!request) return std::nullopt;
    auto response = VKCoachingAlertResponse::responseWithRequestUserInfo(*request, request->userInfo);
    response.startDate = Value::Date{platform::dispatch::currentDateSinceReferenceDate()};
    // The state is copied when the response is prepared; a later change of the override does not
    // alter it.
    response.doNotDisturb = doNotDisturb_;
    return response;
}

void FLFitSummaryFeed::subsectionDataProviderReturnCoachingAlertResponse(
    FLActivitySubsectionDataProvider *, const std::optional<VKCoachingAlertResponse> &response) {
    if (!response) return;
    // An installed handler takes the response instead of the client, so nothing is sent to the
    // health services.
    if (responseHandler_) {
        responseHandler_(*response);
        return;
    }
    // Delivery is asynchronous and a failure is only logged, with no retry. The callback captures
    // nothing, so it does not depend on the feed still existing.
    client_->coachingAlertDidCompleteWithResponse(*response, [](bool ok, const platform::Error &error) {
        if (!ok) fitSummaryFeedLog().error("Error delivering coaching response: %@", error);
    });
}

PLATFORM_RUNTIME_REGISTER(FLFitSummaryFeed) {
    c.method<&FLFitSummaryFeed::init>("init");
    c.conformsTo("BBDataProvider");
}

// The bundle is looked up on the first call and that result, even a null one, is kept for the life
// of the process.
std::shared_ptr<platform::bundle::Bundle> FLFitSummaryFeedBundle() {
    static const auto *bundle =
        new std::shared_ptr<platform::bundle::Bundle>(platform::bundle::Bundle::bundleForClass(FLFitSummaryFeed::runtimeClass()));
    return *bundle;
}

}  // namespace notifications
