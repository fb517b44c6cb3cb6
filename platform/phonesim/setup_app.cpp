/*
 * Answers two kinds of request from the wrist for the simulated phone: what its language or region
 * is, and whether it unlocks together with the wrist. Both classes work alike: create registers a
 * message observer on the phone, the observer filters by service, payload kind and op, and a block
 * on the class's own serial queue builds the answer and sends it. The values are read under a
 * mutex when the answer is built, so a change made while a request waits in the queue still counts
 * for it.
 */
#include "platform/phonesim/setup_app.h"

#include "platform/phonesim/simulated_phone.h"
#include "platform/pairing/twin_unlock.h"
#include "platform/setuplink/setup_link_protocol.h"

namespace platform::phonesim {

using namespace platform::setuplink;

std::shared_ptr<SetupApp> SetupApp::create(const std::shared_ptr<SimulatedPhone> &phone, std::string language,
                                           std::string region) {
    auto app = std::make_shared<SetupApp>();
    app->phone_ = phone;
    app->queue_ = dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.setup-app");
    // Set before the observer is registered, so a request that comes at once already finds the
    // locale.
    app->setLocale(std::move(language), std::move(region));
    // The phone keeps the observer, so a strong pointer in it would keep the app alive for as long
    // as the phone lives.
    std::weak_ptr<SetupApp> weak = app;
    phone->addMessageObserver([weak](const PhoneMessage &pm) {
        const auto &m = pm.message;
        if (m.service != kSetupLinkService || m.kind != relay::link::PayloadKind::Message) return;
        const std::string op = m.dictionary.get(kSetupLinkOp) ? m.dictionary.get(kSetupLinkOp)->stringValue() : "";
        if (op != kOpLanguageRequest && op != kOpRegionRequest) return;
        auto app = weak.lock();
        if (!app) return;
        const std::string id = m.id;
        // The observer is called on the phone's queue, and the phone's send does a sync onto that
        // same queue: sent from the observer itself, the answer would wait for its own caller.
        app->queue_->async([weak, op, id] {
            auto app = weak.lock();
            auto phone = app ? app->phone_.lock() : nullptr;
            if (!phone) return;
            Value answer = Value::dictionary();
            {
                // The lock ends before the send, which blocks until the phone's queue has dealt
                // with the message; setLocale need not wait for that.
                std::lock_guard lock(app->mutex_);
                answer.set(kSetupLinkOp, op == kOpLanguageRequest ? kOpLanguage : kOpRegion);
                answer.set(kKeyValue, op == kOpLanguageRequest ? app->language_ : app->region_);
            }
            PhoneSendOptions options;
            options.peerResponseIdentifier = id;
            phone->send(kSetupLinkService, relay::link::PayloadKind::Message, 0, false, {}, std::move(answer), {},
                        options, nullptr);
        });
    });
    return app;
}

void SetupApp::setLocale(std::string language, std::string region) {
    std::lock_guard lock(mutex_);
    language_ = std::move(language);
    region_ = std::move(region);
}

std::shared_ptr<TwinUnlockPeer> TwinUnlockPeer::create(const std::shared_ptr<SimulatedPhone> &phone) {
    using namespace platform::pairing;
    auto peer = std::make_shared<TwinUnlockPeer>();
    peer->phone_ = phone;
    peer->queue_ = dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.twin-unlock");
    std::weak_ptr<TwinUnlockPeer> weak = peer;
    phone->addMessageObserver([weak](const PhoneMessage &pm) {
        const auto &m = pm.message;
        if (m.service != kTwinUnlockService || m.kind != relay::link::PayloadKind::Message) return;
        const Value *op = m.dictionary.get(kTwinUnlockOp);
        if (!op || op->stringValue() != kTwinUnlockOpEnable) return;
        auto peer = weak.lock();
        if (!peer) return;
        const std::string id = m.id;
        peer->queue_->async([weak, id] {
            auto peer = weak.lock();
            auto phone = peer ? peer->phone_.lock() : nullptr;
            if (!phone) return;
            Value answer = Value::dictionary();
            answer.set(kTwinUnlockOp, kTwinUnlockOpEnabled);
            {
                std::lock_guard lock(peer->mutex_);
                // Unlocked, the answer is success true without a code; locked, it is success false
                // with the phone-locked code beside it.
                answer.set(kTwinUnlockSuccessKey, !peer->locked_);
                if (peer->locked_) answer.set(kTwinUnlockCodeKey, int64_t(kTwinUnlockErrorPhoneLocked));
            }
            PhoneSendOptions options;
            options.peerResponseIdentifier = id;
            phone->send(kTwinUnlockService, relay::link::PayloadKind::Message, 0, false, {}, std::move(answer), {},
                        options, nullptr);
        });
    });
    return peer;
}

void TwinUnlockPeer::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

}  // namespace platform::phonesim
