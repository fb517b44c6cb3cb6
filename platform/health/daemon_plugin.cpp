/*
 * Makes the daemon object that plug-ins are built with, loads the plug-in bundles, and implements
 * managers that record the calls they get. A stand reminder goes from the sedentary timer to its
 * delegate; one handed to the coaching alert notifier goes on through the daemon to the installed
 * sink. Links back to the daemon, to delegates, observers and servers are weak, so whoever
 * registers must keep the object alive, and one that is gone is skipped. The daemon calls its sink
 * and observers only after releasing its mutex, so they may call back into it.
 */
#include "platform/health/daemon_plugin.h"

#include <algorithm>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/health/objects.h"
#include "platform/health/store.h"
#include "platform/log/log.h"

namespace platform::health {

using namespace runtime::literals;

namespace {
const log::Handle &logger() {
    // Allocated once and never destroyed, so code that logs while static objects are torn down at
    // exit still has a valid handle.
    static const auto *h = new log::Handle("com.ovrin.vigorlited", "plugins");
    return *h;
}
}  // namespace

PLATFORM_RUNTIME_REGISTER(VKActivityFrameworkObject) {}

std::vector<std::string> VKActivityFrameworkObject::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Takes mutex_, which guards only the call list, while subclasses guard their own fields with
// state_. Callers here record before they lock state_, so the two locks are never nested.
void VKActivityFrameworkObject::_record(const std::string &call) {
    std::lock_guard lock(mutex_);
    // Keeps the first 1024 calls and drops later ones, which bounds memory in a long-running
    // daemon. A full list therefore shows the oldest calls, not the newest.
    if (calls_.size() < 1024) calls_.push_back(call);
}

PLATFORM_RUNTIME_REGISTER(FLSedentaryTimer) {}

// The call is recorded even when the delegate is gone, so a "fire" entry does not prove that an
// alert was shown. The date is passed as plain seconds, which the notifier wraps in a Value::Date
// again.
void FLSedentaryTimer::_fire(const VKSedentaryAlertRequest &r) {
    _record("fire");
    if (auto d = delegate())
        d->showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
            r.alertType, r.timeoutDate.secondsSinceReference, r.activeHourCount, r.totalHourCount, r.wheelchairUser,
            r.experimentInstance);
}

void FLSedentaryTimer::_fireHide() {
    _record("hide");
    if (auto d = delegate()) d->hideSedentaryActivityAlert();
}

PLATFORM_RUNTIME_REGISTER(FLCoachingAlertNotifier) {}

void FLCoachingAlertNotifier::registerForActivityAlertsNotificationTypes(const Id &server, uint64_t types) {
    _record("registerForActivityAlerts:" + std::to_string(types));
    std::lock_guard lock(state_);
    // Removing the server before adding it leaves one entry however often it registers, and clears
    // out expired entries on the way. The types go into the call record only and do not filter
    // anything.
    std::erase_if(servers_, [&](const auto &w) { return w.expired() || w.lock() == server; });
    servers_.push_back(server);
}

void FLCoachingAlertNotifier::unregisterForActivityAlerts(const Id &server) {
    _record("unregisterForActivityAlerts");
    std::lock_guard lock(state_);
    std::erase_if(servers_, [&](const auto &w) { return w.expired() || w.lock() == server; });
}

size_t FLCoachingAlertNotifier::_registeredServers() const {
    std::lock_guard lock(state_);
    // Expired entries stay in the list until the next register or unregister call, so the size of
    // the list could be too high.
    return static_cast<size_t>(std::count_if(servers_.begin(), servers_.end(), [](const auto &w) { return !w.expired(); }));
}

void FLCoachingAlertNotifier::showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
    int64_t type, double timeoutDate, int64_t active, int64_t total, bool wheelchairUser,
    const std::optional<std::string> &experiment) {
    _record("showSedentaryAlert:" + std::to_string(type));
    VKSedentaryAlertRequest r;
    r.alertType = type;
    r.timeoutDate = Value::Date{timeoutDate};
    r.activeHourCount = active;
    r.totalHourCount = total;
    r.wheelchairUser = wheelchairUser;
    r.experimentInstance = experiment;
    if (auto d = daemon_.lock()) d->_sendToSedentarySink(r);
}

void FLCoachingAlertNotifier::hideSedentaryActivityAlert() {
    _record("hideSedentaryActivityAlert");
    // An empty request is the sink's signal to take the alert down; showing one always passes a
    // filled request.
    if (auto d = daemon_.lock()) d->_sendToSedentarySink(std::nullopt);
}

PLATFORM_RUNTIME_REGISTER(FLActivityAlertSuppressionManager) {}

void FLActivityAlertSuppressionManager::fetchActivityAlertSuppressionStateWithCompletion(
    std::function<void(bool suppressed)> completion) {
    _record("fetchActivityAlertSuppressionState");
    bool suppressed;
    {
        std::lock_guard lock(state_);
        // The state is copied at the time of the call, so a _setSuppressed that comes before the
        // queued answer runs does not change that answer.
        suppressed = suppressed_;
    }
    if (completion) queue_->async([completion, suppressed] { completion(suppressed); });
}

void FLActivityAlertSuppressionManager::_setSuppressed(bool s) {
    std::lock_guard lock(state_);
    suppressed_ = s;
}

PLATFORM_RUNTIME_REGISTER(FLNotificationReceiver) {}

bool FLNotificationReceiver::daemonDidReceiveNotification(const std::string &name) {
    _record("daemonDidReceiveNotification:" + name);
    std::lock_guard lock(state_);
    // Matches the whole name exactly. Until _setHandledNames is called the list is empty and the
    // answer is false for every name.
    return std::find(handled_.begin(), handled_.end(), name) != handled_.end();
}

void FLNotificationReceiver::_setHandledNames(std::vector<std::string> names) {
    std::lock_guard lock(state_);
    handled_ = std::move(names);
}

PLATFORM_RUNTIME_REGISTER(VKCurrentActivitySummaryHelper) {}

bool VKCurrentActivitySummaryHelper::isLoading() const {
    std::lock_guard lock(state_);
    return loading_;
}

double VKCurrentActivitySummaryHelper::activeEnergyBurnedGoal() const {
    std::shared_ptr<VKHealthStore> store;
    {
        std::lock_guard lock(state_);
        // A goal set by _setGoal wins and the store is not asked; setting nullopt goes back to the
        // store. The store is made on first need and then reused, and it is queried after the lock
        // is released so that a slow read does not block the setters.
        if (goal_) return *goal_;
        if (!store_) store_ = std::make_shared<VKHealthStore>();
        store = store_;
    }
    auto summary = store->_activitySummaryForDate(dispatch::currentDateSinceReferenceDate());
    auto goal = summary ? summary->activeEnergyBurnedGoal() : nullptr;
    // Zero stands for no summary, no goal in it, or a goal that really is zero; callers cannot
    // tell these apart.
    return goal ? goal->doubleValueForUnit(VKUnit::kilocalorieUnit()) : 0;
}

void VKCurrentActivitySummaryHelper::_setLoading(bool loading) {
    std::lock_guard lock(state_);
    loading_ = loading;
}

void VKCurrentActivitySummaryHelper::_setGoal(std::optional<double> goal) {
    std::lock_guard lock(state_);
    goal_ = goal;
}

PLATFORM_RUNTIME_REGISTER(VKProfile) {}

PLATFORM_RUNTIME_REGISTER(VKHealthDaemon) {}

// The profile, summary helper and scheduler are made directly, not through makeObject, so they
// have no link to the daemon and do not appear in _madeObjects().
std::shared_ptr<VKHealthDaemon> VKHealthDaemon::create() {
    auto d = std::make_shared<VKHealthDaemon>();
    d->profile_ = std::make_shared<VKProfile>();
    d->profile_->role_ = "primaryProfile";
    d->profile_->summary_ = std::make_shared<VKCurrentActivitySummaryHelper>();
    d->profile_->summary_->role_ = "currentActivitySummaryHelper";
    d->scheduler_ = std::make_shared<VKActivityFrameworkObject>();
    d->scheduler_->role_ = "backgroundTaskScheduler";
    return d;
}

std::shared_ptr<VKHealthDaemon> VKHealthDaemon::createWithHealthDirectoryMedicalIDDirectory(
    const std::string &health, const std::string &medicalID) {
    auto d = create();
    d->healthDirectory_ = health;
    d->medicalIDDirectory_ = medicalID;
    setHealthDirectory(health);
    return d;
}

void VKHealthDaemon::terminateCleanlyWithReason(const std::string &reason) {
    {
        std::lock_guard lock(mutex_);
        // The first reason wins: later calls neither log nor stop the loop again. The reason is
        // stored before the loop is stopped, so code that runs after the loop returns can read it.
        if (terminationReason_) return;
        terminationReason_ = reason;
    }
    log::Handle("com.ovrin.health", "daemon").notice("Terminating cleanly: %@", reason);
    dispatch::RunLoop::main().stop();
}

std::optional<std::string> VKHealthDaemon::terminationReason() const {
    std::lock_guard lock(mutex_);
    return terminationReason_;
}

void VKHealthDaemon::registerForDaemonReady(const std::shared_ptr<VKDaemonReadyObserver> &observer) {
    std::lock_guard lock(mutex_);
    // Duplicates are not filtered, so an observer added twice is told twice. One added after
    // _becomeReady has run hears nothing until the next such call.
    readyObservers_.push_back(observer);
}

void VKHealthDaemon::setAlertSuppressionService(const std::shared_ptr<FLActivityAlertSuppressionManager> &s) {
    std::lock_guard lock(mutex_);
    suppression_ = s;
}

std::shared_ptr<FLActivityAlertSuppressionManager> VKHealthDaemon::alertSuppressionService() const {
    std::lock_guard lock(mutex_);
    return suppression_;
}

void VKHealthDaemon::setAchievementDefinitionAlertManager(const VKActivityObjectPtr &m) {
    std::lock_guard lock(mutex_);
    definitionAlerts_ = m;
}

VKActivityObjectPtr VKHealthDaemon::achievementDefinitionAlertManager() const {
    std::lock_guard lock(mutex_);
    return definitionAlerts_;
}

std::vector<VKActivityObjectPtr> VKHealthDaemon::_madeObjects() const {
    std::lock_guard lock(mutex_);
    return made_;
}

std::vector<std::shared_ptr<FLSedentaryTimer>> VKHealthDaemon::_sedentaryTimers() const {
    std::vector<std::shared_ptr<FLSedentaryTimer>> out;
    std::lock_guard lock(mutex_);
    // Timers are picked out of the made objects by their dynamic type, so only those created
    // through makeObject are found, in the order they were made.
    for (const auto &o : made_)
        if (auto t = std::dynamic_pointer_cast<FLSedentaryTimer>(o)) out.push_back(t);
    return out;
}

void VKHealthDaemon::_setSedentarySink(SedentarySink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void VKHealthDaemon::_sendToSedentarySink(const std::optional<VKSedentaryAlertRequest> &request) {
    SedentarySink sink;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs without the lock; a sink that called _setSedentarySink or
        // terminationReason with the lock held would deadlock, as the mutex is not recursive.
        sink = sink_;
    }
    if (sink) sink(request);
}

void VKHealthDaemon::_becomeReady() {
    std::vector<std::shared_ptr<VKDaemonReadyObserver>> observers;
    {
        std::lock_guard lock(mutex_);
        // The strong references keep each observer alive until all have been told, even if its
        // owner lets go in the meantime.
        for (const auto &w : readyObservers_)
            if (auto o = w.lock()) observers.push_back(o);
    }
    // Needs a daemon owned by a shared_ptr, as create() makes it.
    auto self = std::static_pointer_cast<VKHealthDaemon>(shared_from_this());
    for (const auto &o : observers) o->daemonReady(self);
}

PLATFORM_RUNTIME_REGISTER(VKDaemonExtensionPlugin) {
    // The loader finds the initializer by this selector string, so the two spellings must stay the
    // same.
    c.method<&VKDaemonExtensionPlugin::initWithHealthDaemon>("initWithHealthDaemon:");
}

Id VKDaemonExtensionPlugin::initWithHealthDaemon(const Id &daemon) {
    // An object of another class leaves the link null, and healthDaemon() then returns null. The
    // link is weak, so a plug-in does not keep the daemon alive.
    daemon_ = runtime::cast<VKHealthDaemon>(daemon);
    return shared_from_this();
}

std::vector<std::shared_ptr<VKDaemonExtensionPlugin>> loadHealthDaemonPlugins(const std::string &folder,
                                                                               const std::shared_ptr<VKHealthDaemon> &daemon) {
    std::vector<std::shared_ptr<VKDaemonExtensionPlugin>> out;
    for (const auto &b : bundle::loadBundlesInDeviceFolder(folder, logger())) {
        runtime::Class *cls = b->principalClass();
        Id instance = cls ? cls->createInstance() : nullptr;
        // The initializer's result replaces the instance, so the cast must come after it. A bundle
        // without a principal class keeps a null instance and ends in the error branch, and
        // loading goes on with the next bundle.
        if (instance && cls->instancesRespondToSelector("initWithHealthDaemon:"_sel))
            instance = runtime::send<Id(Id)>(instance, "initWithHealthDaemon:"_sel, Id(daemon));
        auto plugin = runtime::cast<VKDaemonExtensionPlugin>(instance);
        if (!plugin) {
            logger().error("The principal class of %@ is no health daemon plug-in", b->bundlePath());
            continue;
        }
        logger().notice("Loaded the health daemon plug-in %@ (%@)", b->bundleIdentifier(), plugin->pluginIdentifier());
        out.push_back(plugin);
    }
    return out;
}

}  // namespace platform::health
