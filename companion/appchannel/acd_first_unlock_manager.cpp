#include "companion/appchannel/acd_first_unlock_manager.h"

#include "platform/dispatch/queue.h"
#include "platform/keystore/key_bag.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"

namespace companion {

using platform::Value;

namespace {

const platform::log::Handle &fuLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "firstunlock");
    return *h;
}
const char *yn(bool b) { return b ? "YES" : "NO"; }

std::optional<bool> boolOf(const Value &v) {
    if (auto b = v.asBool()) return *b;
    if (auto r = v.asReal()) return *r != 0;
    return std::nullopt;
}

}  // namespace

ACDFirstUnlockManager::ACDFirstUnlockManager(Private, std::shared_ptr<ACDSystemMonitor> monitor,
                                             std::weak_ptr<ACDFirstUnlockCore> core, Options options)
    : monitor_(std::move(monitor)), core_(std::move(core)), options_(std::move(options)) {}

std::shared_ptr<ACDFirstUnlockManager> ACDFirstUnlockManager::createWithMonitorCoreOptions(
    std::shared_ptr<ACDSystemMonitor> monitor, std::weak_ptr<ACDFirstUnlockCore> core, Options options) {
    auto m = std::make_shared<ACDFirstUnlockManager>(Private{}, std::move(monitor), std::move(core), std::move(options));
    m->init();
    return m;
}

void ACDFirstUnlockManager::init() {
    remoteDeviceFirstUnlocked_ = false;
    receivedFirstUnlockState_ = false;
    initializeRemoteFirstUnlockState();
    monitor_->addObserver(shared_from_this());
    // This device's own state is read at start, so a phone that asks hears
    // the truth, and sent when the phone has not acknowledged it yet.
    updateLocalFirstUnlockState();
    if (localDeviceFirstUnlocked_) sendStateIfNeccessary();
}

void ACDFirstUnlockManager::initializeRemoteFirstUnlockState() {
    const auto stored = loadRemoteFirstUnlockState();
    fuLog().info("stored remote first unlock state: %s", yn(stored.value_or(false)));
    if (!receivedFirstUnlockState_ && !stored.value_or(false)) {
        std::weak_ptr<ACDFirstUnlockManager> weak = weak_from_this();
        platform::dispatch::Queue::main()->after(options_.requestDelay, [weak] {
            auto self = weak.lock();
            if (self && !self->receivedFirstUnlockState_) self->sendFirstUnlockRequest();
        });
    }
    setRemoteDeviceFirstUnlocked(stored.value_or(false));
}

void ACDFirstUnlockManager::requestFirstUnlockStateIfNeccessary() {
    if (!receivedFirstUnlockState_) sendFirstUnlockRequest();
}

void ACDFirstUnlockManager::sendFirstUnlockRequest() {
    fuLog().info("%s", "-[ACDFirstUnlockManager sendFirstUnlockRequest]");
    ACDProtoFirstUnlockRequest m;
    m.setVersion(1);
    if (auto core = core_.lock()) core->sendFirstUnlockRequest(m);
}

void ACDFirstUnlockManager::handleFirstUnlockState(const platform::Bytes &data) {
    ACDProtoFirstUnlockState m;
    // A message that does not decode reads as one with every field absent.
    if (!m.readFromData(data)) m = ACDProtoFirstUnlockState();
    setRemoteDeviceFirstUnlocked(m.hasFirstUnlocked() && m.firstUnlocked());
    fuLog().info("remote device first unlocked: %s", yn(remoteDeviceFirstUnlocked_));
    sendFirstUnlockAck(remoteDeviceFirstUnlocked_);
    receivedFirstUnlockState_ = true;
}

void ACDFirstUnlockManager::handleFirstUnlockRequest(const platform::Bytes &) { sendFirstUnlockState(); }

void ACDFirstUnlockManager::handleFirstUnlockAck(const platform::Bytes &data) {
    ACDProtoFirstUnlockAck m;
    if (!m.readFromData(data)) m = ACDProtoFirstUnlockAck();
    if (!m.hasAcknowledgedState()) return;
    fuLog().info("remote acknowledged state: %s", yn(m.acknowledgedState()));
    saveRemoteAcknowledgedState(m.acknowledgedState());
}

void ACDFirstUnlockManager::sendFirstUnlockState() {
    clearRemoteAcknowledgedState();
    ACDProtoFirstUnlockState m;
    m.setVersion(1);
    const bool local = localDeviceFirstUnlocked_.value_or(false);
    m.setFirstUnlocked(local);
    fuLog().info("sending local first unlock state: %s", yn(local));
    if (auto core = core_.lock()) core->sendFirstUnlockState(m);
}

void ACDFirstUnlockManager::sendFirstUnlockAck(bool state) {
    ACDProtoFirstUnlockAck m;
    m.setVersion(1);
    m.setAcknowledgedState(state);
    if (auto core = core_.lock()) core->sendFirstUnlockAck(m);
}

void ACDFirstUnlockManager::setRemoteDeviceFirstUnlocked(bool unlocked) {
    if (unlocked == remoteDeviceFirstUnlocked_) return;
    remoteDeviceFirstUnlocked_ = unlocked;
    monitor_->setRemoteFirstUnlocked(unlocked);
    saveRemoteFirstUnlockState();
}

void ACDFirstUnlockManager::updateLocalFirstUnlockState() {
    const bool unlocked = options_.localUnlockedSinceBoot ? options_.localUnlockedSinceBoot()
                                                          : platform::keystore::deviceHasBeenUnlockedSinceBoot();
    if (unlocked) localDeviceFirstUnlocked_ = true;
}

void ACDFirstUnlockManager::handlLocalFirstUnlockStateChanged() {
    if (localDeviceFirstUnlocked_) return;
    updateLocalFirstUnlockState();
    if (localDeviceFirstUnlocked_) sendFirstUnlockState();
}

void ACDFirstUnlockManager::sendStateIfNeccessary() {
    fuLog().info("%s", "-[ACDFirstUnlockManager sendStateIfNeccessary]");
    const auto acknowledged = loadRemoteAcknowledgedState();
    if (acknowledged && *acknowledged == localDeviceFirstUnlocked_.value_or(false)) return;
    sendFirstUnlockState();
}

void ACDFirstUnlockManager::saveRemoteFirstUnlockState() {
    // The value the monitor holds now, so both agree.
    platform::prefs::setValue(options_.domain, kACDRemoteFirstUnlockStateKey, Value(monitor_->remoteFirstUnlocked()));
    platform::prefs::synchronize(options_.domain);
}

std::optional<bool> ACDFirstUnlockManager::loadRemoteFirstUnlockState() const {
    return boolOf(platform::prefs::copyValue(options_.domain, kACDRemoteFirstUnlockStateKey));
}

void ACDFirstUnlockManager::saveRemoteAcknowledgedState(const std::optional<bool> &state) {
    if (!state) return;
    platform::prefs::setValue(options_.domain, kACDRemoteAcknowledgedStateKey, Value(*state));
    platform::prefs::synchronize(options_.domain);
}

std::optional<bool> ACDFirstUnlockManager::loadRemoteAcknowledgedState() const {
    return boolOf(platform::prefs::copyValue(options_.domain, kACDRemoteAcknowledgedStateKey));
}

void ACDFirstUnlockManager::clearRemoteAcknowledgedState() {
    platform::prefs::removeValue(options_.domain, kACDRemoteAcknowledgedStateKey);
    platform::prefs::synchronize(options_.domain);
}

void ACDFirstUnlockManager::systemObserverPairedListChanged() {
    if (!monitor_->isPaired()) return;
    requestFirstUnlockStateIfNeccessary();
    // A state read before the pairing was known could not go out then.
    if (localDeviceFirstUnlocked_) sendStateIfNeccessary();
}

std::string ACDFirstUnlockManager::state() const {
    std::string s = "ACDFirstUnlockManager\n-------------\n";
    s += std::string("Remote Device First Unlocked: ") + yn(remoteDeviceFirstUnlocked_) + "\n";
    s += std::string("Stored State Value: ") +
         yn(!platform::prefs::copyValue(options_.domain, kACDRemoteFirstUnlockStateKey).isNull()) + "\n";
    s += std::string("Received State: ") + yn(receivedFirstUnlockState_) + "\n";
    return s;
}

}  // namespace companion
