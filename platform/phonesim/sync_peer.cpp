/*
 * Runs a phone-side sync service over the simulated phone's own message link. Dictionary messages
 * and send outcomes come in from the phone's observers and are moved onto the peer's serial queue
 * for the sync service, whose session callbacks land in the delegate. Received changes are
 * appended to a list that is written to a property list file, while changes to send wait in an
 * outgoing list until a session finishes with them. One mutex guards both lists, the refusal
 * settings and the session records. It has to be released before save() runs, because save() takes
 * it again.
 */
#include "platform/phonesim/sync_peer.h"

#include <algorithm>
#include <iterator>

#include "platform/paths/paths.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/link/link_frame.h"
#include "platform/relay/relay_errors.h"
#include "platform/value/plist.h"

namespace platform::phonesim {

using namespace platform::companionsync;

// One entry of the store file; fromValue reads the same three keys back.
Value RawChange::toValue() const {
    Value v = Value::dictionary();
    v.set("t", type);
    v.set("o", object);
    v.set("d", data);
    return v;
}

// Tolerates incomplete entries: without "t" the change counts as an add, without "o" the object is
// empty, and a "d" that is not data leaves the bytes empty.
RawChange RawChange::fromValue(const Value &v) {
    RawChange c;
    c.type = v.get("t") ? v.get("t")->intValue(SYChangeTypeAdd) : SYChangeTypeAdd;
    c.object = v.get("o") ? v.get("o")->stringValue() : "";
    if (const Value *d = v.get("d"); d && d->isData()) c.data = *d->asData();
    return c;
}

Value SyncSessionRecord::toValue() const {
    Value v = Value::dictionary();
    v.set("identifier", identifier);
    v.set("sending", sending);
    v.set("reset", reset);
    v.set("state", state);
    v.set("errorCode", errorCode);
    v.set("errorDomain", errorDomain);
    // A session without metadata has no "meta" key at all, whereas the error fields are written
    // even when they hold 0 and an empty string.
    if (!meta.isNull()) v.set("meta", meta);
    return v;
}

namespace {

// A change that is only its bytes.
class BytesChange : public SYChange {
  public:
    BytesChange(RawChange raw) : raw_(std::move(raw)) {}
    std::string objectIdentifier() const override { return raw_.object; }
    SYChangeType changeType() const override { return static_cast<SYChangeType>(raw_.type); }
    const RawChange &raw() const { return raw_; }

  private:
    RawChange raw_;
};

class BytesSerializer : public SYSerializer {
  public:
    // Gives back the bytes untouched. A change of another class, such as the SYDeletedObject made
    // when enqueuing, has no raw bytes here and yields nullopt.
    std::optional<Bytes> dataFromChange(const std::shared_ptr<SYChange> &change) override {
        auto c = std::dynamic_pointer_cast<BytesChange>(change);
        if (!c) return std::nullopt;
        return c->raw().data;
    }
    // Just the type and the bytes are handed in, so the object identifier of a change rebuilt here
    // stays empty.
    std::shared_ptr<SYChange> changeFromDataOfType(const Bytes &data, SYChangeType type) override {
        RawChange raw;
        raw.type = type;
        raw.data = data;
        return std::make_shared<BytesChange>(std::move(raw));
    }
};

// The phone's transport: its own link, the service's dictionary messages.
class PhoneTransport : public SYTransport {
  public:
    PhoneTransport(std::shared_ptr<SimulatedPhone> phone, std::string service, std::string folder)
        : phone_(phone), service_(std::move(service)), folder_(std::move(folder)) {}

    // Registers with the phone, or does nothing if the phone is gone. Both observers share one
    // heap copy of the handlers, which therefore lives as long as either observer or a block still
    // queued.
    void setHandlers(Handlers handlers, std::shared_ptr<dispatch::Queue> queue) override {
        auto phone = phone_.lock();
        if (!phone) return;
        auto h = std::make_shared<Handlers>(std::move(handlers));
        const std::string service = service_;
        // Copied at this moment, so a handler given to setArrivingHandler after this call has no
        // effect on the observer.
        auto arriving = arriving_;
        phone->addMessageObserver([h, queue, service, arriving](const PhoneMessage &m) {
            if (m.message.service != service || m.message.kind != relay::link::PayloadKind::Message) return;
            // Runs directly on the phone's queue, before the message is queued for the service, so
            // that the service can be resumed before it sees that message.
            if (arriving) arriving();
            Value dict = m.message.dictionary;
            queue->async([h, dict] {
                if (h->message) h->message(dict);
            });
        });
        phone->addOutcomeObserver([h, queue](const PhoneOutcome &o) {
            // Outcomes that report the client's acknowledgement are dropped; the rest say whether
            // the wrist has the message. Code 0 becomes an outcome without an error, any other
            // code an error in the relay domain.
            if (o.delivered) return;
            std::optional<Error> error;
            if (o.code) error = Error::make(relay::RLYErrorDomain, o.code, relay::RLYErrorCodeName(o.code));
            queue->async([h, id = o.id, error] {
                if (h->outcome) h->outcome(id, error);
            });
        });
    }

    // Sends a plain dictionary message: type 0, not a response, no body. The caller's time-out
    // replaces the seven-day default of PhoneSendOptions, and the transport options in the unnamed
    // parameter are not used.
    bool sendMessage(const Value &message, const Value::Dictionary &, double timeout, std::string *identifier,
                     Error *error) override {
        auto phone = phone_.lock();
        if (!phone) {
            setError(error, Error::make(relay::RLYErrorDomain, relay::kRLYErrorNoDevice, "the phone is gone"));
            return false;
        }
        PhoneSendOptions options;
        options.timeout = timeout;
        return phone->send(service_, relay::link::PayloadKind::Message, 0, false, {}, message, {}, options, identifier,
                           error);
    }
    bool isPaired() const override {
        auto phone = phone_.lock();
        return phone && phone->isPaired();
    }
    bool isNearby() const override {
        auto phone = phone_.lock();
        return phone && phone->isConnected();
    }
    std::string stateFolder() const override { return folder_; }
    std::string pairingID() const override {
        auto phone = phone_.lock();
        return phone ? phone->pairingID() : std::string();
    }

    // Called before each message of the service is handed on.
    void setArrivingHandler(std::function<void()> arriving) { arriving_ = std::move(arriving); }

  private:
    // Held weakly so that a peer does not keep its phone alive. Each use locks it first and has an
    // answer for a phone that is gone: not sent, not paired, not nearby, or an empty pairing
    // identifier.
    std::weak_ptr<SimulatedPhone> phone_;
    std::string service_;
    std::string folder_;
    std::function<void()> arriving_;
};

}  // namespace

// Answers the service's and the sessions' callbacks for one peer. The peer owns the delegate, so
// the link back is weak to avoid a cycle, and a callback that finds the peer gone declines or does
// nothing.
struct SyncPeer::Delegate : SYServiceDelegate, SYSessionDelegate {
    std::weak_ptr<SyncPeer> owner;
    std::shared_ptr<BytesSerializer> serializer = std::make_shared<BytesSerializer>();
    // A sending session's changes, as they were when it began (a send
    // meanwhile waits for a session of its own), and the first of them not
    // yet handed over.
    std::vector<RawChange> sending;
    uint64_t sendingGeneration = 0;
    size_t next = 0;

    bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &session,
                                  Error *error) override {
        auto p = owner.lock();
        if (!p) return false;
        std::lock_guard lock(p->mutex_);
        // Checked before accept_, so a refusal code wins when both are set: with code 5 and
        // accept_ false, the wrist's session is refused with 5. Neither setting touches sessions
        // this phone sends.
        if (!session->isSending() && p->refuseCode_) {
            *error = Error::make(SYErrorDomain, p->refuseCode_, "the phone refuses sessions with this code");
            return false;
        }
        if (!session->isSending() && !p->accept_) {
            *error = Error::make(SYErrorDomain, SYErrorSessionRefused, "the phone refuses sessions");
            return false;
        }
        // Nothing is waiting, so no session is begun. A pending reset goes ahead even with an
        // empty list, since an empty reset still tells the other side to clear its store.
        if (session->isSending() && p->outgoing_.empty() && !p->outgoingReset_) return false;
        session->setDelegate(p->delegate_);
        session->setSerializer(serializer);
        if (session->isSending()) {
            // The generation is copied together with the list; serviceSessionEndedError compares
            // it to learn whether this snapshot is still the front of outgoing_.
            sending = p->outgoing_;
            sendingGeneration = p->outgoingGeneration_;
        }
        next = 0;
        return true;
    }

    int64_t syncSessionEnqueueChangesError(const std::shared_ptr<SYSession> &, const SYEnqueue &enqueue,
                                           Error *) override {
        auto p = owner.lock();
        if (!p) return SYChangeEnqueueCancel;
        for (; next < sending.size(); ++next) {
            const RawChange &raw = sending[next];
            // A delete without bytes has nothing but its object identifier to convey, so it goes
            // as an SYDeletedObject. A delete that does carry bytes is sent like the other
            // changes, as those bytes.
            std::shared_ptr<SYChange> change = raw.type == SYChangeTypeDelete && raw.data.empty()
                                                   ? std::shared_ptr<SYChange>(std::make_shared<SYDeletedObject>(raw.object))
                                                   : std::make_shared<BytesChange>(raw);
            // Leaves before next is advanced, so the same change is offered again on the following
            // call. With three changes and a false at index 1, that call resumes at 1 and Done is
            // returned once next reaches 3.
            if (!enqueue(change)) return SYChangeEnqueueMore;
        }
        return SYChangeEnqueueDone;
    }

    // Appends in arrival order without merging: a delete becomes an entry of its own and removes
    // nothing, and a repeated change is stored twice. The store is saved before the completion
    // reports success.
    void syncSessionApplyChangesCompletion(const std::shared_ptr<SYSession> &,
                                           const std::vector<std::shared_ptr<SYChange>> &changes,
                                           SYApplyCompletion completion) override {
        auto p = owner.lock();
        if (!p) return completion(false, std::nullopt);
        {
            std::lock_guard lock(p->mutex_);
            for (const auto &c : changes) {
                if (auto bytes = std::dynamic_pointer_cast<BytesChange>(c)) {
                    p->stored_.push_back(bytes->raw());
                } else {
                    // Changes that did not come through BytesSerializer have no raw bytes to keep,
                    // so the type and object identifier are recorded and the data stays empty.
                    RawChange raw;
                    raw.type = c->changeType();
                    raw.object = c->objectIdentifier();
                    p->stored_.push_back(std::move(raw));
                }
            }
        }
        p->save();
        completion(true, std::nullopt);
    }

    bool syncSessionResetDataStoreWithError(const std::shared_ptr<SYSession> &, Error *) override {
        auto p = owner.lock();
        if (!p) return false;
        {
            std::lock_guard lock(p->mutex_);
            p->stored_.clear();
        }
        p->save();
        return true;
    }

    void serviceSessionEndedError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &session,
                                  const std::optional<Error> &error) override {
        auto p = owner.lock();
        if (!p) return;
        SyncSessionRecord r;
        r.identifier = session->identifier();
        r.sending = session->isSending();
        r.reset = session->isResetSync();
        r.meta = session->sessionMetadata();
        switch (session->state()) {
            case SYSessionState::Finished: r.state = "finished"; break;
            case SYSessionState::Cancelled: r.state = "cancelled"; break;
            // Any state other than finished or cancelled is recorded as failed.
            default: r.state = "failed"; break;
        }
        if (error) {
            r.errorCode = error->code();
            r.errorDomain = error->domain();
        }
        std::lock_guard lock(p->mutex_);
        // Only the changes this session took are sent; later ones stay,
        // after them (unless a reset has replaced them all meanwhile).
        if (session->isSending() && session->state() == SYSessionState::Finished &&
            p->outgoingGeneration_ == sendingGeneration) {
            // Example: a session took A and B, and C was sent meanwhile, so outgoing_ is A, B, C;
            // erasing two leaves C. A reset in between would have raised the generation, and
            // nothing would be erased. After a cancelled or failed session the list also stays
            // whole, ready for another session. The min keeps the range inside the list.
            p->outgoing_.erase(p->outgoing_.begin(),
                               p->outgoing_.begin() + static_cast<std::ptrdiff_t>(std::min(sending.size(), p->outgoing_.size())));
            if (session->isResetSync()) p->outgoingReset_ = false;
        }
        p->sessions_.push_back(std::move(r));
    }
};

// Builds the peer in a fixed order: the stored changes are loaded and the delegate is in place
// before the service resumes, so the first session already finds both. A store file that is absent
// or not an array gives an empty store.
std::shared_ptr<SyncPeer> SyncPeer::create(const std::shared_ptr<SimulatedPhone> &phone, const std::string &service,
                                           bool master, const std::string &folder) {
    auto peer = std::make_shared<SyncPeer>();
    peer->name_ = service;
    paths::makeDirectories(folder, 0700);
    peer->path_ = folder + "/" + service + ".store.plist";
    if (auto v = plist::readFile(peer->path_); v && v->asArray())
        for (const auto &e : *v->asArray()) peer->stored_.push_back(RawChange::fromValue(e));
    peer->queue_ = dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.sync." + service);
    peer->delegate_ = std::make_shared<Delegate>();
    peer->delegate_->owner = peer;
    auto transport = std::make_shared<PhoneTransport>(phone, service, folder);
    // A peer made before the phone paired could not resume then: it does
    // once the wrist's first message shows the pairing.
    std::weak_ptr<SyncPeer> weak = peer;
    // Set before the service receives the transport, because setHandlers copies it. The capture is
    // weak since the phone's observer holds the copy and would otherwise keep the peer alive.
    // service_ is tested because it is unset until createWithTransport returns.
    transport->setArrivingHandler([weak] {
        if (auto p = weak.lock(); p && p->service_ && !p->service_->isResumed()) p->service_->resume();
    });
    peer->service_ = SYService::createWithTransport(transport, service, 0, master);
    peer->service_->setDelegateQueue(peer->delegate_, peer->queue_);
    peer->service_->resume();
    return peer;
}

SyncPeer::~SyncPeer() { service_->suspend(); }

// Rewrites the whole store each time. The list is built under the lock but written after releasing
// it, so readers of the store do not wait for the disk.
void SyncPeer::save() {
    Value list = Value::array();
    {
        std::lock_guard lock(mutex_);
        for (const auto &c : stored_) list.push(c.toValue());
    }
    plist::writeFileAtomically(path_, list, plist::Format::Binary, nullptr, 0600);
}

// Read when a session starts, so a session already running is not affected; the same holds for the
// refusal code.
void SyncPeer::setAcceptsSessions(bool accept) {
    std::lock_guard lock(mutex_);
    accept_ = accept;
}

void SyncPeer::setRefuseCode(int64_t code) {
    std::lock_guard lock(mutex_);
    refuseCode_ = code;
}

void SyncPeer::send(std::vector<RawChange> changes, bool reset) {
    {
        std::lock_guard lock(mutex_);
        // Changes sent one after another before a session took the first
        // are all sent; a reset stands for everything, so it replaces them.
        if (reset) {
            outgoing_ = std::move(changes);
            outgoingReset_ = true;
            ++outgoingGeneration_;
        } else {
            // Appending keeps the changes a running session took at the front, which the erase at
            // the end of that session relies on. That is why the generation is left alone here.
            outgoing_.insert(outgoing_.end(), std::make_move_iterator(changes.begin()),
                             std::make_move_iterator(changes.end()));
        }
    }
    // Called with the lock released, since the delegate's start callback takes the same mutex. The
    // changes are already in outgoing_ by now, so a session started by the calls below finds them.
    service_->resume();
    if (reset)
        service_->setNeedsResetSync();
    else
        service_->setHasChangesAvailable();
}

void SyncPeer::requestReset() {
    service_->resume();
    service_->setNeedsResetSync();
}

// Returns a copy made under the lock, so the caller can walk it while a session adds more.
std::vector<RawChange> SyncPeer::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

// Sessions are listed once they end, in that order, so a running one is not here yet. Unlike the
// stored changes, the records are not written to disk and start empty with each new peer.
std::vector<SyncSessionRecord> SyncPeer::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

}  // namespace platform::phonesim
