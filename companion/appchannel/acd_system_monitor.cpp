/*
 * Tracks the pairing state, the installed companion apps, device switches and app process states,
 * and tells registered observers when they change. Platform notifications and retrieval operations
 * feed it: slow reads run on operationQueue_, results are stored under mutex_, and notices go out
 * through main_. A device switch clears the state and holds queued notices back until an initial
 * set-up succeeds, which then releases them in order. Each reset also raises generation_, so
 * operations queued before it are skipped when their turn comes. Observers are called with mutex_
 * released, and queued blocks keep weak pointers so that they do not keep the monitor alive.
 */
#include "companion/appchannel/acd_system_monitor.h"

#include "companion/appchannel/acd_connection_additions.h"

#include "platform/appconnect/ac_constants.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appruntime/app_runtime.h"
#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/pairing/tr_constants.h"

namespace companion {

using platform::Value;
namespace rt = platform::appruntime;

namespace {
const platform::log::Handle &monLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "monitor");
    return *h;
}
// The constructor enters this ID with a count of 1, so the interest list sent to the state monitor
// is not empty before the first app is monitored or after the last one is released.
constexpr const char *kPlaceholderBundleID = "fake.bundleid.to.avoid.subscribing.to.all";
}  // namespace

// Registers nothing yet: start() needs weak_from_this(), which gives an empty pointer until a
// shared_ptr owns the object.
ACDSystemMonitor::ACDSystemMonitor(Private, Options options) : options_(std::move(options)) {
    main_ = options_.mainQueue ? options_.mainQueue : platform::dispatch::Queue::main();
    // Later code uses options_.pairing without a null check, so the default has to be filled in
    // here.
    if (!options_.pairing) options_.pairing = ACDRegistryPairingSource();
    monitoredBundleIDs_[kPlaceholderBundleID] = 1;
}

// The way to get a working monitor: start() runs once the shared_ptr exists, so the weak pointers
// taken in it are valid.
std::shared_ptr<ACDSystemMonitor> ACDSystemMonitor::createWithOptions(Options options) {
    auto m = std::make_shared<ACDSystemMonitor>(Private{}, std::move(options));
    m->start();
    return m;
}

// The first call creates and starts the monitor, and concurrent first callers wait until that is
// done. The heap-held pointer is not released, so this instance lives until the process ends.
std::shared_ptr<ACDSystemMonitor> ACDSystemMonitor::sharedSystemMonitor() {
    static auto *shared = new std::shared_ptr<ACDSystemMonitor>(createWithOptions({}));
    return *shared;
}

// Stops new platform callbacks and cancels initial reads still under way. Blocks already queued
// need no clean-up, as they find their weak pointer expired and return.
ACDSystemMonitor::~ACDSystemMonitor() {
    for (auto t : centerTokens_) platform::notify::Center::defaultCenter().removeObserver(t);
    if (installToken_ >= 0) platform::notify::cancel(installToken_);
    std::lock_guard lock(mutex_);
    for (auto &w : initialOps_)
        if (auto op = w.lock()) op->cancel();
}

void ACDSystemMonitor::start() {
    // Comes first because it suspends notices: a change reported while the handlers are being
    // registered is held back rather than delivered ahead of the set-up notice.
    resetInitialState();
    std::weak_ptr<ACDSystemMonitor> weak = weak_from_this();
    if (options_.followPlatform) {
        using namespace platform::pairing;
        auto &center = platform::notify::Center::defaultCenter();
        auto on = [&](const char *name, std::function<void(ACDSystemMonitor &)> f) {
            centerTokens_.push_back(center.addObserver(std::string(name), nullptr, nullptr,
                                                       [weak, f](const platform::notify::Notification &n) {
                                                           monLog().debug("%s", n.name);
                                                           if (auto self = weak.lock()) f(*self);
                                                       }));
        };
        on(TRPairedDeviceRegistryDeviceDidUnpairNotification, [](ACDSystemMonitor &m) { m.handlePairingChanged(false); });
        on(TRPairedDeviceRegistryDeviceDidPairNotification, [](ACDSystemMonitor &m) { m.handlePairingChanged(true); });
        on(TRPairedDeviceRegistryDeviceDidBecomeInactiveNotification,
           [](ACDSystemMonitor &m) { m.handleSwitchStartedByQF(); });
        on(TRPairedDeviceRegistryDeviceDidBecomeActiveNotification, [](ACDSystemMonitor &m) { m.handleSwitchCompleted(); });
        platform::notify::registerDispatch(platform::appregistry::kApplicationsChangedNotification, &installToken_,
                                           main_, [weak](int) {
                                               if (auto self = weak.lock()) self->handleInstalledApplicationsChanged();
                                           });
    }
    // Runs after the handlers are in place, so a pairing or app change that happens during the
    // first read still triggers a read of its own.
    setUpInitialState();
    if (options_.followPlatform) {
        stateMonitor_ = rt::BDSApplicationStateMonitor::create();
        updateInterest();
        auto main = main_;
        stateMonitor_->setHandler([weak, main](const Value &report) {
            // Reports are moved to main_ so that observers hear about process states on the same
            // queue as the other notices.
            main->async([weak, report] {
                if (auto self = weak.lock()) self->handleApplicationStateChange(report);
            });
        });
        monLog().debug("Monitoring zidiz app UI states");
        appManager_ = rt::GVQuibApplicationManagerConnection::sharedConnection();
        appManager_->startObservingBandkitApplicationUIActiveStateInfoInterestedStateTypesCallback(
            {}, 15, [weak](const Value &states, const std::optional<platform::Error> &error) {
                monLog().debug("UI Active State Info %@", states);
                if (auto self = weak.lock()) self->handleZidizAppUIStatesChanged(states, error);
            });
    }
}

// Observers are held weakly, so the caller must keep its observer alive. Adding one twice delivers
// each notice to it twice.
void ACDSystemMonitor::addObserver(const std::shared_ptr<ACDSystemObserver> &observer) {
    if (!observer) return;
    std::lock_guard lock(mutex_);
    observers_.push_back(observer);
}

// Removes each entry for the observer, duplicates included, and drops entries whose observer has
// since been destroyed.
void ACDSystemMonitor::removeObserver(const ACDSystemObserver *observer) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](auto &w) {
        auto o = w.lock();
        return !o || o.get() == observer;
    });
}

// Returns strong references, so the observers stay alive for the round and can call back into the
// monitor without meeting a held mutex_. An observer removed during a round may still get that
// round's call.
std::vector<std::shared_ptr<ACDSystemObserver>> ACDSystemMonitor::snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ACDSystemObserver>> out;
    for (auto &w : observers_)
        if (auto o = w.lock()) out.push_back(o);
    return out;
}

std::optional<std::string> ACDSystemMonitor::pairingID() const {
    std::lock_guard lock(mutex_);
    return pairingID_;
}

// The result is empty both when no such app is installed and when the list has not been read since
// the last reset.
std::set<std::string> ACDSystemMonitor::MalvinApplicationsContainingZidizApp() const {
    std::lock_guard lock(mutex_);
    return companions_.value_or(std::set<std::string>{});
}

void ACDSystemMonitor::notifyObservers(const Notice &notice) {
    for (auto &o : snapshot()) notice(*o);
}

// While notices are suspended they are collected, and veryHigh puts one at the front; otherwise
// each is posted to main_ at once and veryHigh has no effect.
void ACDSystemMonitor::notifyObserversQueued(Notice notice, bool veryHigh) {
    std::weak_ptr<ACDSystemMonitor> weak = weak_from_this();
    {
        std::lock_guard lock(mutex_);
        if (notifySuspended_) {
            if (veryHigh) pendingNotices_.push_front(std::move(notice));
            else pendingNotices_.push_back(std::move(notice));
            return;
        }
    }
    main_->async([weak, notice] {
        if (auto self = weak.lock()) self->notifyObservers(notice);
    });
}

void ACDSystemMonitor::resumeNotifications() {
    std::deque<Notice> pending;
    {
        // Clearing the flag and taking the list under one lock means that a notice arriving at
        // this moment is either in the list or posted directly, neither lost nor sent twice.
        std::lock_guard lock(mutex_);
        notifySuspended_ = false;
        pending.swap(pendingNotices_);
    }
    std::weak_ptr<ACDSystemMonitor> weak = weak_from_this();
    for (auto &n : pending)
        main_->async([weak, n] {
            if (auto self = weak.lock()) self->notifyObservers(n);
        });
}

// Ties the work to the generation current when it is queued. Work queued at generation 3 is
// skipped if a reset has made it 4 by the time it would run; work already past the check carries
// on, which is why the initial reads are cancelled separately.
void ACDSystemMonitor::addOperation(std::function<void()> work) {
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    std::weak_ptr<ACDSystemMonitor> weak = weak_from_this();
    operationQueue_->async([weak, generation, work] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->generation_ != generation) return;  // cancelled by a reset
        }
        work();
    });
}

// Forgets what was learned about the paired device and suspends notices until a set-up succeeds.
// Observers, monitored bundle counts and the two connection flags are kept.
void ACDSystemMonitor::resetInitialState() {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (auto &w : initialOps_)
        if (auto op = w.lock()) op->cancel();
    initialOps_.clear();
    notifySuspended_ = true;
    // Held notices describe the state being thrown away, so they are dropped rather than delivered
    // after the next set-up.
    pendingNotices_.clear();
    initialSetUpComplete_ = false;
    isPaired_ = false;
    pairingID_.reset();
    pairedDeviceInformation_.reset();
    pairedDevicesPairingIDs_.reset();
    companions_.reset();
    extensionCache_.clear();
}

// Reads the whole state on the operation queue and completes on main_. If the read fails,
// suspended notices stay held until a later trigger runs a set-up that succeeds.
void ACDSystemMonitor::setUpInitialState() {
    monLog().debug("%s", "setUpInitialState");
    auto op = std::make_shared<ACDRetrieveInitialStateOperation>(weak_from_this(), options_.pairing, main_,
                                                                 options_.sleeper);
    {
        std::lock_guard lock(mutex_);
        // The list holds weak pointers, just enough for a reset or the destructor to cancel the
        // operation; the queued block is what keeps it alive.
        initialOps_.push_back(op);
    }
    std::weak_ptr<ACDSystemMonitor> weak = weak_from_this();
    auto main = main_;
    addOperation([weak, op, main] {
        op->main();
        if (op->isCancelled()) return;
        if (op->failed()) {
            monLog().error("initial set up failed. Awaiting trigger to try set up again");
            return;
        }
        main->async([weak, op] {
            auto self = weak.lock();
            // Checked again because a reset can cancel the operation between the post to main_ and
            // this point.
            if (!self || op->isCancelled()) return;
            monLog().debug("complete");
            self->initialSetUpComplete_ = true;
            // Queued before notices resume, so it lands at the front of those held: a waiting
            // paired-list notice and app-list notice are delivered after the set-up notice, not
            // before it.
            self->notifyObserversQueued([](ACDSystemObserver &o) { o.systemObserverInitialSetUpComplete(); }, true);
            self->resumeNotifications();
        });
    });
}

// Stores a pairing read and sends one notice if the paired flag, the identifier or the set of
// identifiers differs. New device information by itself is stored without a notice.
void ACDSystemMonitor::onqueueRetrievedPairingStateIsPairedPairingIDPairedDeviceInformationPairedDevicesPairingIDs(
    bool paired, const std::optional<std::string> &pairingID, const std::optional<std::string> &information,
    const std::optional<std::set<std::string>> &pairingIDs) {
    monLog().debug("isPaired: %s, pairingID: %s, pairedDeviceInformation: '%s'", paired ? "YES" : "NO",
                  pairingID.value_or("(null)"), information.value_or("(null)"));
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        pairedDeviceInformation_ = information;
        // An absent stored identifier counts as different from anything.
        if (isPaired_ != paired) changed = true;
        // Reading the ID "A" twice with the same set notifies once, but two reads in a row that
        // find no ID notify both times.
        if (!pairingID_ || pairingID_ != pairingID) changed = true;
        if (!pairedDevicesPairingIDs_ || pairedDevicesPairingIDs_ != pairingIDs) changed = true;
        isPaired_ = paired;
        pairingID_ = pairingID;
        pairedDevicesPairingIDs_ = pairingIDs;
    }
    if (changed) notifyObserversQueued([](ACDSystemObserver &o) { o.systemObserverPairedListChanged(); });
}

void ACDSystemMonitor::onqueueRetrievedInstalledAppsListCurrentlyInstalledAppsMalvinApplicationsContainingZidizApp(
    const Value &, const std::set<std::string> &companions) {
    {
        std::lock_guard lock(mutex_);
        // An unset list differs from an empty one: the first result after a reset is announced
        // even with no apps in it, and later identical results are not.
        if (companions_ && *companions_ == companions) return;
        companions_ = companions;
    }
    monLog().debug("MalvinApplicationsContainingZidizApp: %zu", companions.size());
    notifyObserversQueued([](ACDSystemObserver &o) { o.systemObserverInstalledApplicationsChanged(); });
}

void ACDSystemMonitor::setActiveDeviceConnected(bool connected) {
    // The exchange stores the new value and returns the old one in a single step, so two threads
    // reporting the same change produce one notice.
    if (activeDeviceConnected_.exchange(connected) == connected) return;
    monLog().debug("%s", connected ? "YES" : "NO");
    notifyObserversQueued([](ACDSystemObserver &o) { o.systemObserverActiveDeviceConnectedChanged(); });
}

void ACDSystemMonitor::setRemoteFirstUnlocked(bool unlocked) {
    if (remoteFirstUnlocked_.exchange(unlocked) == unlocked) return;
    notifyObserversQueued([](ACDSystemObserver &o) { o.systemObserverRemoteFirstUnlockedChanged(); });
}

// A switch can be announced by two sources, and the second announcement must not reset the state
// again. The first sets its flag and runs the start; the other then finds that flag and returns.
// If this source reports again before completion, it clears the other flag, so the repeat counts
// as a new switch and starts over.
void ACDSystemMonitor::handleSwitchStartedByRLY() {
    monLog().debug("%s", "handleSwitchStartedByRLY");
    bool other;
    {
        std::lock_guard lock(mutex_);
        if (switchNotifiedByRLY_) switchNotifiedByTR_ = false;
        switchNotifiedByRLY_ = true;
        other = switchNotifiedByTR_;
    }
    if (other) return;
    std::weak_ptr<ACDSystemMonitor> weak = weak_from_this();
    main_->async([weak] {
        if (auto self = weak.lock()) self->onqueueHandleSwitchStarted();
    });
}

// The mirror image of handleSwitchStartedByRLY, with the flags exchanged. The reset clears
// isPaired_, so an announcement that arrives after the reset has run stops at the first check.
void ACDSystemMonitor::handleSwitchStartedByQF() {
    if (!isPaired_) return;
    monLog().debug("%s", "handleSwitchStartedByQF");
    bool other;
    {
        std::lock_guard lock(mutex_);
        if (switchNotifiedByTR_) switchNotifiedByRLY_ = false;
        switchNotifiedByTR_ = true;
        other = switchNotifiedByRLY_;
    }
    if (other) return;
    std::weak_ptr<ACDSystemMonitor> weak = weak_from_this();
    main_->async([weak] {
        if (auto self = weak.lock()) self->onqueueHandleSwitchStarted();
    });
}

void ACDSystemMonitor::onqueueHandleSwitchStarted() {
    monLog().debug("%s", "onqueue_handleSwitchStarted");
    ++resetCount_;
    resetInitialState();
    // Sent directly, since the reset has just suspended queued notices and this one would
    // otherwise wait for the new device's set-up.
    notifyObservers([](ACDSystemObserver &o) { o.systemObserverActiveDeviceSwitchStarted(); });
}

// Forgets both announcements so that the next switch starts fresh, then reads the state again.
// Going through main_ places it behind a switch start posted earlier.
void ACDSystemMonitor::handleSwitchCompleted() {
    monLog().debug("%s", "handleSwitchCompletedNotification");
    std::weak_ptr<ACDSystemMonitor> weak = weak_from_this();
    main_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->switchNotifiedByRLY_ = self->switchNotifiedByTR_ = false;
        }
        self->setUpInitialState();
    });
}

void ACDSystemMonitor::handlePairingChanged(bool didPair) {
    bool rly;
    {
        std::lock_guard lock(mutex_);
        rly = switchNotifiedByRLY_;
    }
    // A pairing that arrives during a switch announced by the first source marks the end of that
    // switch, so it leads to a full set-up instead of a paired-list read.
    if (rly && didPair) return handleSwitchCompleted();
    auto op = std::make_shared<ACDRetrievePairedListOperation>(weak_from_this(), options_.pairing, main_,
                                                               options_.sleeper);
    std::weak_ptr<ACDSystemMonitor> weak = weak_from_this();
    auto main = main_;
    addOperation([weak, op, main] {
        op->start();
        // Waiting here keeps the result checks on main_ from running before the operation has one;
        // the wait blocks the operation queue, not main_.
        op->waitUntilFinished();
        main->async([weak, op] {
            auto self = weak.lock();
            if (!self || op->isCancelled() || op->failed()) return;
            // With a device still paired, the app list is read again. With none, a full set-up is
            // retried, but only if none has completed since the last reset.
            if (op->paired()) self->handleInstalledApplicationsChanged();
            else if (!self->initialSetUpComplete_) {
                monLog().debug("unpaired from all watches");
                self->setUpInitialState();
            }
        });
    });
}

// Empties both lookup caches before queueing the new read, so that later lookups go back to the
// platform. The companion list stays as it was until a new result is stored.
void ACDSystemMonitor::handleInstalledApplicationsChanged() {
    {
        std::lock_guard lock(mutex_);
        zidizAppCache_.clear();
        extensionCache_.clear();
    }
    auto op = std::make_shared<ACDRetrieveInstalledAppsListOperation>(weak_from_this(), options_.sleeper);
    addOperation([op] { op->start(); });
}

// Matches single values only, so a combination such as 12 (4 and 8 together) gives "Unexpected".
const char *ACDSystemMonitor::applicationStateStringForState(uint32_t state) {
    switch (state) {
        case 0: return "BDSApplicationStateUnknown";
        case 1: return "BDSApplicationStateTerminated";
        case 2: return "BDSApplicationStateBackgroundTaskSuspended";
        case 4: return "BDSApplicationStateBackgroundRunning";
        case 8: return "BDSApplicationStateForegroundRunning";
        case 16: return "BDSApplicationStateProcessServer";
        case 32: return "BDSApplicationStateForegroundRunningObscured";
        default: return "Unexpected";
    }
}

// Prefers the last state reported for the app and asks the state monitor only when there is none.
// That answer is not stored, so the map holds reported states only. Without a state monitor the
// result is 0, unknown.
uint32_t ACDSystemMonitor::applicationStateForBundleID(const std::string &bundleID) {
    {
        std::lock_guard lock(processMutex_);
        auto it = zidizProcessStates_.find(bundleID);
        if (it != zidizProcessStates_.end()) return it->second;
    }
    return stateMonitor_ ? stateMonitor_->applicationStateForApplication(bundleID) : 0;
}

// The handler runs on the calling thread before this returns, with no value when no app is found.
// Misses are not cached, so an app installed later can be found by the next call.
void ACDSystemMonitor::zidizAppBundleIDForCompanionAppBundleIDWithCompletionHandler(
    const std::string &companion, const std::function<void(const std::optional<std::string> &)> &handler) {
    // Every app send asks; the registry is read again only after it changed.
    std::optional<std::string> found;
    {
        std::lock_guard lock(mutex_);
        if (auto it = zidizAppCache_.find(companion); it != zidizAppCache_.end()) found = it->second;
    }
    if (!found) {
        if (auto r = platform::appregistry::applicationProxyForCompanionIdentifier(companion)) {
            found = r->bundleID;
            std::lock_guard lock(mutex_);
            zidizAppCache_[companion] = *found;
        }
    }
    if (handler) handler(found);
}

// Caches hits only, like the lookup above. The lock is released during the platform query; two
// threads may then both ask, and the later one simply writes the entry again.
std::optional<std::string> ACDSystemMonitor::extensionBundleIDForCompanionAppID(
    const std::optional<std::string> &companion) {
    if (!companion) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        auto it = extensionCache_.find(*companion);
        if (it != extensionCache_.end()) return it->second;
    }
    auto found = rt::GVCompanionConnection::sharedConnection().extensionIdentifieForCompanionApplicationBundleIdentifier(
        *companion);
    if (!found) return std::nullopt;
    std::lock_guard lock(mutex_);
    extensionCache_[*companion] = *found;
    return found;
}

std::optional<std::string> ACDSystemMonitor::dataContainerURLForBundleID(const std::string &bundleID) {
    auto record = platform::appregistry::applicationForBundleID(bundleID);
    // A record with an empty container path is treated like an app that is not registered.
    if (!record || record->dataContainer.empty()) return std::nullopt;
    return ac_URLWithLastPathComponentAsDirectory(record->dataContainer);
}

void ACDSystemMonitor::extensionSupportsBackgroundLaunchWithCompletionHandler(const std::string &bundleID,
                                                                              const std::function<void(bool)> &handler) {
    bool supported = false;
    if (auto manager = rt::GVQuibApplicationManagerConnection::sharedConnection())
        manager->fetchExtensionCapabilitiesForAppBundleIDCompletionBlock(
            bundleID, [&](const Value &capabilities, const std::optional<platform::Error> &) {
                const Value *v = capabilities.get(rt::GVExtensionBackgroundTaskSupportKey);
                // A missing key, a value that is not an integer and 0 all count as no support; 1
                // counts as support. Without a manager the handler gets false as well.
                supported = v && v->asInt() && *v->asInt() != 0;
            });
    if (handler) handler(supported);
}

std::optional<std::string> ACDSystemMonitor::pairingIDForBTUUID(const std::string &uuid) {
    return options_.pairing->pairingIDForBTDeviceID(uuid);
}

// Sends the complete set of keys rather than the change. It takes no lock itself, because
// startMonitoringBundleID and stopMonitoringBundleID call it with monitoredMutex_ held.
void ACDSystemMonitor::updateInterest() {
    if (!stateMonitor_) return;
    std::vector<std::string> keys;
    for (auto &[k, v] : monitoredBundleIDs_) keys.push_back(k);
    stateMonitor_->updateInterestedBundleIDs(keys);
}

// Counts requests per bundle ID and updates the platform only when the count goes from 0 to 1. Two
// starts followed by one stop leave a count of 1, and the app stays monitored.
void ACDSystemMonitor::startMonitoringBundleID(const std::optional<std::string> &bundleID) {
    if (!bundleID) return monLog().error("nil bundle ID");
    std::lock_guard lock(monitoredMutex_);
    auto &count = monitoredBundleIDs_[*bundleID];
    if (++count == 1) updateInterest();
    monLog().debug("%s, numMonitored: %lld", *bundleID, static_cast<long long>(count));
}

void ACDSystemMonitor::stopMonitoringBundleID(const std::optional<std::string> &bundleID) {
    if (!bundleID) return monLog().debug("nil bundle ID");
    std::lock_guard lock(monitoredMutex_);
    auto it = monitoredBundleIDs_.find(*bundleID);
    // A stop without a matching start is ignored, so a count cannot drop below zero.
    if (it == monitoredBundleIDs_.end() || it->second < 1) return;
    monLog().debug("%s, numMonitored: %lld", *bundleID, static_cast<long long>(it->second - 1));
    if (--it->second > 0) return;
    monitoredBundleIDs_.erase(it);
    updateInterest();
    monLog().debug("removed %s", *bundleID);
    // Taken while monitoredMutex_ is held. Keep this order: code that locked the two the other way
    // round could deadlock with this method.
    std::lock_guard plock(processMutex_);
    // Without this, applicationStateForBundleID would keep returning the last report for an app
    // that is no longer followed.
    zidizProcessStates_.erase(*bundleID);
}

size_t ACDSystemMonitor::monitoringCountForBundleID(const std::string &bundleID) {
    std::lock_guard lock(monitoredMutex_);
    // Uses find because operator[] would insert an entry with count 0, and updateInterest would
    // then subscribe to that ID.
    auto it = monitoredBundleIDs_.find(bundleID);
    return it == monitoredBundleIDs_.end() ? 0 : static_cast<size_t>(it->second);
}

// UI state observation goes straight to the application manager and is separate from the counted
// process monitoring above. It does nothing when the monitor does not follow the platform.
void ACDSystemMonitor::addZidizAppBundleIDUIStateMonitoring(const std::string &bundleID) {
    monLog().debug("%s", bundleID);
    if (appManager_) appManager_->addObservedBandkitApplicationUIActiveState(bundleID);
}

void ACDSystemMonitor::removeZidizAppBundleIDUIStateMonitoring(const std::string &bundleID) {
    monLog().debug("%s", bundleID);
    if (appManager_) appManager_->removeObservedBandkitApplicationUIActiveState(bundleID);
}

void ACDSystemMonitor::handleApplicationStateChange(const Value &report) {
    const Value *id = report.get(rt::BDSApplicationStateDisplayIDKey);
    const Value *st = report.get(rt::BDSApplicationStateKey);
    // A report without a string bundle ID or without a state is ignored.
    if (!id || !id->asString() || !st) return;
    const std::string bundleID = *id->asString();
    const uint32_t state = static_cast<uint32_t>(st->uintValue());
    monLog().debug("%s for bundleID: %s", applicationStateStringForState(state), bundleID);
    {
        std::lock_guard lock(processMutex_);
        // Stored before the observers are called, so one that asks applicationStateForBundleID in
        // its callback gets the new state.
        zidizProcessStates_[bundleID] = state;
    }
    for (auto &o : snapshot()) {
        // Termination (1) and suspension (2) have their own callbacks, each followed by the
        // general one; other states bring the general one alone.
        if (state == 1) o->systemObserverAppDidTerminateForBundleID(bundleID);
        if (state == 2) o->systemObserverAppDidSuspendForBundleID(bundleID);
        o->systemObserverProcessStateChangedForBundleID(bundleID);
    }
}

void ACDSystemMonitor::handleZidizAppUIStatesChanged(const Value &states, const std::optional<platform::Error> &error) {
    if (error) return monLog().error("error: %@", *error);
    // Taken when the report arrives, so the block keeps these observers alive until delivery and
    // later additions miss this report. Unlike notifyObserversQueued, this path is not held back
    // while notices are suspended.
    auto observers = snapshot();
    monLog().debug("Notifying observers of UI state change");
    main_->async([observers, states] {
        for (auto &o : observers) o->systemObserverZidizAppUIStatesChanged(states);
    });
}

// Builds a readable dump for diagnosis. The lock keeps the pairing fields consistent with each
// other; the two connection flags change outside it. Absent values print as (null), and a
// companion list not yet read prints like an empty one.
std::string ACDSystemMonitor::state() const {
    std::lock_guard lock(mutex_);
    std::string s = "ACDSystemMonitor\n-------------\n";
    s += platform::format("Initial Set Up Complete: %s\n", initialSetUpComplete_ ? "YES" : "NO");
    s += platform::format("Is Paired: %s, Pairing ID: %s\n", isPaired_ ? "YES" : "NO", pairingID_.value_or("(null)"));
    s += platform::format("Paired Device Information: %s\n", pairedDeviceInformation_.value_or("(null)"));
    s += platform::format("Active Device Connected: %s\n", activeDeviceConnected_ ? "YES" : "NO");
    s += platform::format("Remote First Unlocked: %s\n", remoteFirstUnlocked_ ? "YES" : "NO");
    Value::Array apps;
    for (auto &c : companions_.value_or(std::set<std::string>{})) apps.emplace_back(c);
    s += "Malvin Applications Containing Ravav App: " + platform::appconnect::ACCompactStringFromCollection(Value(apps)) +
         "\n";
    return s;
}

}  // namespace companion
