/*
 * Plays two phone services that answer the wrist, each as an observer on the simulated phone's
 * messages. An observer keeps only messages of its own service and kind, and the answer goes back
 * through reply, which names the request's id so that the wrist can match the two. Prompts wait in
 * a list until answer is called from outside, while attestation asks are answered without waiting
 * for anyone. Both send from a serial queue of their own and hold the phone and themselves weakly
 * there, so pending work is dropped once either is gone.
 */
#include "platform/phonesim/account_peers.h"

#include <algorithm>

#include "platform/accounts/remote_device.h"
#include "platform/authkit/authentication.h"
#include "platform/crypto/digest.h"
#include "platform/log/log.h"
#include "platform/phonesim/simulated_phone.h"

namespace platform::phonesim {

namespace {

// Allocated once and never deleted, so logging still works while other statics are being destroyed
// at exit.
const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.corvel-phone-sim", "accounts");
    return *h;
}

// A missing key and a value that is not a string both read as empty.
std::string text(const Value &v, const char *key) {
    const Value *e = v.get(key);
    return e && e->isString() ? e->stringValue() : std::string();
}

void reply(SimulatedPhone &phone, const std::string &service, const std::string &to, Value answer) {
    PhoneSendOptions options;
    options.peerResponseIdentifier = to;
    phone.send(service, relay::link::PayloadKind::Message, 0, false, {}, std::move(answer), {}, options, nullptr);
}

}  // namespace

std::shared_ptr<AccountPromptPeer> AccountPromptPeer::create(const std::shared_ptr<SimulatedPhone> &phone) {
    auto peer = std::make_shared<AccountPromptPeer>();
    peer->phone_ = phone;
    peer->queue_ = dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.account-prompts");
    // The observer stays with the phone, so it holds the peer weakly; a strong hold would keep the
    // peer alive as long as the observer.
    std::weak_ptr<AccountPromptPeer> weak = peer;
    phone->addMessageObserver([weak](const PhoneMessage &pm) {
        const auto &m = pm.message;
        if (m.service != accounts::kRemoteDeviceService || m.kind != relay::link::PayloadKind::Message) return;
        if (text(m.dictionary, "op") != "command") return;
        auto peer = weak.lock();
        if (!peer) return;
        Prompt p;
        p.id = m.id;
        p.command = text(m.dictionary, "command");
        if (const Value *a = m.dictionary.get("account")) {
            p.accountIdentifier = text(*a, "identifier");
            p.username = text(*a, "username");
        }
        logger().info("The wrist asks %@ for account %@", p.command, p.accountIdentifier);
        std::lock_guard lock(peer->mutex_);
        peer->prompts_.push_back(std::move(p));
    });
    return peer;
}

std::vector<AccountPromptPeer::Prompt> AccountPromptPeer::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

// True means the answer was queued, not that it reached the wrist: the phone may be gone by the
// time the queue runs.
bool AccountPromptPeer::answer(const std::string &id, std::optional<std::string> password) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(prompts_.begin(), prompts_.end(), [&](const Prompt &p) { return p.id == id; });
        if (it == prompts_.end()) return false;
        // Taken off the list under the same lock that found it, so of two answers to one prompt
        // only the first returns true.
        prompts_.erase(it);
    }
    std::weak_ptr<AccountPromptPeer> weak = shared_from_this();
    queue_->async([weak, id, password] {
        auto peer = weak.lock();
        auto phone = peer ? peer->phone_.lock() : nullptr;
        if (!phone) return;
        Value answer = Value::dictionary();
        answer.set("op", "commandResult");
        // Only nullopt is a refusal. An empty text still counts as success, with an empty result.
        answer.set("success", password.has_value());
        if (password) answer.set("result", *password);
        reply(*phone, accounts::kRemoteDeviceService, id, std::move(answer));
    });
    return true;
}

std::shared_ptr<AttestationPeer> AttestationPeer::create(const std::shared_ptr<SimulatedPhone> &phone) {
    auto peer = std::make_shared<AttestationPeer>();
    peer->phone_ = phone;
    peer->queue_ = dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.attestation");
    std::weak_ptr<AttestationPeer> weak = peer;
    phone->addMessageObserver([weak](const PhoneMessage &pm) {
        const auto &m = pm.message;
        if (m.service != authkit::kCompanionAttestationService || m.kind != relay::link::PayloadKind::Message) return;
        const Value *nonce = m.dictionary.get("nonce");
        if (text(m.dictionary, "op") != "attest" || !nonce || !nonce->isData()) return;
        auto peer = weak.lock();
        if (!peer) return;
        const std::string id = m.id;
        // The id and the nonce are copied because the queued work runs after the observer has
        // returned.
        const Bytes n = *nonce->asData();
        peer->queue_->async([weak, id, n] {
            auto peer = weak.lock();
            auto phone = peer ? peer->phone_.lock() : nullptr;
            if (!phone) return;
            const std::string pairing = phone->pairingID();
            // The pairing's bytes come first, then the nonce: a pairing "ab" and a nonce 01 02
            // give the digest of 61 62 01 02. Whoever checks the digest needs the same order.
            Bytes material(pairing.begin(), pairing.end());
            material.insert(material.end(), n.begin(), n.end());
            Value answer = Value::dictionary();
            answer.set("op", "attested");
            answer.set("attestation", crypto::sha256(material));
            reply(*phone, authkit::kCompanionAttestationService, id, std::move(answer));
        });
    });
    return peer;
}

}  // namespace platform::phonesim
