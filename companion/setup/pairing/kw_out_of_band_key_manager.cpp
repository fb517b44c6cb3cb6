/*
 * Keeps the latest out-of-band key behind a mutex and passes changes on to the observers. A
 * registry notification arrives in oobKeyDidChange, which filters it and calls setOOBKey; that
 * stores the key and calls the observers once the lock is released. Only the shared manager
 * subscribes to the notification centre, while one from create() changes just when its methods are
 * called.
 */
#include "companion/setup/pairing/kw_out_of_band_key_manager.h"

#include <algorithm>

#include "companion/setup/app/setup_log.h"
#include "platform/pairing/tr_constants.h"

namespace companion {

using namespace platform;

std::shared_ptr<KWOutOfBandKeyManager> KWOutOfBandKeyManager::sharedManager() {
    static const auto shared = [] {
        auto m = create();
        // Subscribing needs weak_from_this, which works only once a shared_ptr owns the object, so
        // it can't move into the constructor.
        m->observeRegistry();
        return m;
    }();
    return shared;
}

std::shared_ptr<KWOutOfBandKeyManager> KWOutOfBandKeyManager::create() {
    return std::shared_ptr<KWOutOfBandKeyManager>(new KWOutOfBandKeyManager());
}

KWOutOfBandKeyManager::~KWOutOfBandKeyManager() {
    if (token_) notify::Center::defaultCenter().removeObserver(token_);
}

void KWOutOfBandKeyManager::observeRegistry() {
    std::weak_ptr<KWOutOfBandKeyManager> weak = weak_from_this();
    token_ = notify::Center::defaultCenter().addObserver(
        std::string(pairing::TRPairedDeviceRegistryOOBKeyDidChangeNotification), nullptr, nullptr,
        [weak](const notify::Notification &n) {
            if (auto self = weak.lock()) self->oobKeyDidChange(n);
        });
}

void KWOutOfBandKeyManager::oobKeyDidChange(const notify::Notification &notification) {
    const Value *key = notification.userInfo.get(pairing::TRPairedDeviceRegistryOOBKeyKey);
    // A key of 64 bytes is taken, while one of 65 is dropped and the previous key stays. A missing
    // or non-data value goes on as an empty key, which clears the stored one.
    if (key && key->isData() && key->asData()->size() > kMaxKeyLength) {
        KWSetupLog("Ignoring an out-of-band key of %zu bytes", key->asData()->size());
        return;
    }
    setOOBKey(key && key->isData() ? *key->asData() : Bytes{});
}

void KWOutOfBandKeyManager::addObserver(const std::shared_ptr<KWOOBKeyObserver> &observer) {
    std::lock_guard lock(mutex_);
    for (auto &o : observers_)
        if (o.lock() == observer) return;
    observers_.push_back(observer);
}

void KWOutOfBandKeyManager::removeObserver(const std::shared_ptr<KWOOBKeyObserver> &observer) {
    std::lock_guard lock(mutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [&](const std::weak_ptr<KWOOBKeyObserver> &o) {
                                        auto s = o.lock();
                                        return !s || s == observer;
                                    }),
                     observers_.end());
}

void KWOutOfBandKeyManager::setOOBKey(const Bytes &key) {
    // Strong references are gathered under the lock and called after it, so an observer can call
    // oobKey() or removeObserver() from its callback without locking mutex_ twice.
    std::vector<std::shared_ptr<KWOOBKeyObserver>> observers;
    {
        std::lock_guard lock(mutex_);
        key_ = key.empty() ? std::nullopt : std::optional<Bytes>(key);
        for (auto &o : observers_)
            if (auto s = o.lock()) observers.push_back(s);
    }
    KWSetupLog("OOB key changed (%s)", key.empty() ? "none" : "set");
    for (auto &o : observers) o->oobKeyDidChange(key);
}

// Drops the key without calling the observers; setOOBKey with an empty key drops it and does call
// them.
void KWOutOfBandKeyManager::clear() {
    KWSetupLog("Clearing OOB key!");
    std::lock_guard lock(mutex_);
    key_.reset();
}

std::optional<Bytes> KWOutOfBandKeyManager::oobKey() const {
    std::lock_guard lock(mutex_);
    return key_;
}

}  // namespace companion
