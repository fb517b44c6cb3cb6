#include "platform/relay/link/link_peer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <span>
#include <utility>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/relay/link/resource_files.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/value/plist.h"

namespace platform::relay::link {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.relay", "peer");
    return h;
}

}  // namespace

double unixNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

LinkPeer::LinkPeer(std::string device, RelayStore &store, std::shared_ptr<dispatch::Queue> queue,
                   LinkPeerDelegate &delegate, std::string incomingFolder)
    : device_(std::move(device)),
      store_(store),
      queue_(std::move(queue)),
      delegate_(delegate),
      incomingFolder_(std::move(incomingFolder)) {}

LinkPeer::~LinkPeer() {
    if (expiryTimer_) expiryTimer_->cancel();
    if (ackHoldTimer_) ackHoldTimer_->cancel();
    if (connection_) connection_->close();
}

void LinkPeer::load() {
    for (auto &m : store_.outgoingForDevice(device_)) track(std::move(m));
    for (const auto &m : store_.pendingIncoming()) {
        if (m.device == device_)
            waiting_[m.message.id] = Waiting{m.message.service, m.resourcePath, m.message.wantsClientAck, m.seq};
    }
    armExpiry();
}

void LinkPeer::track(StoredMessage stored) {
    const ReadyKey ready = readyKey(stored);
    const ExpiryKey expiry = expiryKey(stored);
    std::string id = stored.message.id;
    auto [it, added] = pending_.try_emplace(std::move(id), std::move(stored));
    if (!added) return;
    expiries_.emplace(expiry, &*it);
    ready_.emplace(ready, &*it);
}

std::vector<StoredMessage> LinkPeer::pendingOutgoing() const {
    std::vector<StoredMessage> out;
    for (const auto &[id, p] : pending_) out.push_back(p.stored);
    return out;
}

size_t LinkPeer::pendingWithSender() const {
    size_t n = 0;
    for (const auto &[id, p] : pending_) n += p.stored.sender.expired() ? 0 : 1;
    return n;
}

void LinkPeer::attach(std::shared_ptr<LinkConnection> connection, bool cloud) {
    if (connection_ && connection_ != connection) connection_->close();
    connection_ = std::move(connection);
    cloud_ = cloud;
    peerAsleep_ = false;
    // What was on the old link unacknowledged goes again.
    for (auto &entry : pending_) {
        if (entry.second.inFlight) {
            entry.second.inFlight = false;
            ready_.emplace(readyKey(entry.second.stored), &entry);
        }
    }
    inFlight_ = 0;
    inFlightBytes_ = 0;
    pump();
    delegate_.linkPeerStateChanged(*this);
}

void LinkPeer::detach() {
    if (!connection_) return;
    connection_->close();
    connection_.reset();
    for (auto &entry : pending_) {
        if (entry.second.inFlight) {
            entry.second.inFlight = false;
            ready_.emplace(readyKey(entry.second.stored), &entry);
        }
    }
    inFlight_ = 0;
    inFlightBytes_ = 0;
    delegate_.linkPeerStateChanged(*this);
}

bool LinkPeer::enqueue(OutgoingRequest request, Error *error, Kept kept) {
    const double now = unixNow();
    if (pending_.count(request.message.id)) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorDuplicateIdentifier, "identifier already pending"));
        return false;
    }
    StoredMessage stored;
    stored.device = device_;
    stored.message = std::move(request.message);
    stored.resourcePath = std::move(request.resourcePath);
    stored.priority = request.priority;
    stored.queueOne = std::move(request.queueOne);
    stored.accepted = now;
    stored.expires = now + request.timeout;
    stored.flags = request.flags;
    stored.sender = std::move(request.sender);
    if (stored.flags & kOutgoingEnforceRemoteTimeout) stored.message.expires = stored.expires;
    stored.message.priority = request.priority;
    stored.message.timeout = request.timeout;
    // A dictionary is encoded once, and the same bytes are kept and sent;
    // the store keeps the fields of the other kinds, and their frames are
    // made on the way out, off this queue.
    if (stored.message.kind == PayloadKind::Message) {
        auto bytes = plist::serialize(stored.message.toFrame(), plist::Format::Binary, error);
        if (!bytes) return false;
        stored.encodedFrame = std::move(*bytes);
    }
    stored.seq = store_.reserveSequence();

    // A newer message of the same queue-one identifier replaces those still
    // waiting, once the store has taken it: one it refuses replaces nothing.
    // Until then they are held off the link.
    std::vector<PendingEntry *> replaced;
    if (!stored.queueOne.empty()) {
        for (auto &entry : pending_) {
            const Pending &p = entry.second;
            if (!p.inFlight && p.stored.queueOne == stored.queueOne &&
                p.stored.message.service == stored.message.service) {
                ready_.erase(readyKey(p.stored));
                replaced.push_back(&entry);
            }
        }
    }
    std::string id = stored.message.id;
    const int64_t seq = stored.seq;
    track(std::move(stored));
    // On the link first, then in the store: the caller hears of acceptance
    // only once it is kept, and should the process die in between, the
    // caller sends again and the peer drops what it holds already.
    pumpAfterWork();
    // Each by identifier and sequence number: one that ends meanwhile may
    // leave its identifier to a later send.
    std::vector<std::pair<std::string, int64_t>> ended;
    for (PendingEntry *entry : replaced) ended.emplace_back(entry->first, entry->second.stored.seq);
    if (auto it = pending_.find(id); it != pending_.end()) {
        bool taken = store_.addOutgoing(it->second.stored, error);
        // Nobody hears of it later: a write the store cannot apply refuses it now.
        if (taken && !kept) {
            if (int64_t code = store_.applied()) {
                setError(error, Error::make(RLYErrorDomain, code, "the message could not be kept"));
                taken = false;
            }
        }
        if (!taken) {
            untrack(id);
            // By id: a batch lost in applied() may have taken one of them with it.
            for (const auto &[r, rseq] : ended)
                if (auto it = pending_.find(r); it != pending_.end() && it->second.stored.seq == rseq &&
                                                !it->second.inFlight)
                    ready_.emplace(readyKey(it->second.stored), &*it);
            pump();
            return false;
        }
    }
    armExpiry();
    const bool waits = static_cast<bool>(kept);
    if (!waits && ended.empty()) return true;
    // What it replaces ends once it is kept; one the store loses replaces nothing.
    store_.whenDurable([weak = std::weak_ptr<int>(alive_), this, id = std::move(id), seq, kept = std::move(kept),
                        ended = std::move(ended)](int64_t code) {
        if (code == 0) {
            if (weak.lock())
                for (const auto &[r, rseq] : ended)
                    if (auto it = pending_.find(r); it != pending_.end() && it->second.stored.seq == rseq)
                        finish(r, kRLYErrorReplacedByQueueOne);
            if (kept) kept(std::nullopt);
            return;
        }
        if (weak.lock()) {
            // Only this send: ended meanwhile, its identifier may be another's
            // now, kept in a later batch.
            if (auto it = pending_.find(id); it != pending_.end() && it->second.stored.seq == seq) {
                if (!it->second.stored.resourcePath.empty()) ::unlink(it->second.stored.resourcePath.c_str());
                untrack(id);
            }
            for (const auto &[r, rseq] : ended)
                if (auto it = pending_.find(r); it != pending_.end() && it->second.stored.seq == rseq &&
                                                !it->second.inFlight)
                    ready_.emplace(readyKey(it->second.stored), &*it);
            pump();
        }
        if (kept) kept(Error::make(RLYErrorDomain, code, "the message could not be kept"));
    });
    if (waits) store_.commitSoon();
    return true;
}

void LinkPeer::untrack(const std::string &id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    if (it->second.inFlight) {
        --inFlight_;
        inFlightBytes_ -= std::min(inFlightBytes_, it->second.onLink);
    } else {
        ready_.erase(readyKey(it->second.stored));
    }
    expiries_.erase(expiryKey(it->second.stored));
    pending_.erase(it);
}

bool LinkPeer::cancel(const std::string &id, Error *error) {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorUnknownIdentifier, "no pending message " + id));
        return false;
    }
    // On the link, it may reach the peer's client whatever is said here: its
    // outcome is the peer's to give.
    if (it->second.inFlight) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorRefused, "the message " + id + " is on its way"));
        return false;
    }
    finish(id, kRLYErrorCancelled);
    return true;
}

// Ends a pending send with its outcome.
bool LinkPeer::finish(const std::string &id, int64_t code) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    StoredMessage stored = std::move(it->second.stored);
    if (it->second.inFlight) {
        --inFlight_;
        inFlightBytes_ -= std::min(inFlightBytes_, it->second.onLink);
    } else {
        ready_.erase(readyKey(stored));
    }
    expiries_.erase(expiryKey(stored));
    pending_.erase(it);
    StoredOutcome outcome;
    outcome.service = stored.message.service;
    outcome.identifier = id;
    outcome.code = code;
    outcome.context = delegate_.linkPeerDeliveryContext(*this, stored);
    const bool ended = store_.finishOutgoing(id, outcome, code == 0 && stored.message.wantsClientAck, device_);
    if (!ended) logger().error("%s: the outcome of %s could not be kept", device_, id);
    // The file goes once the send's end is on the disk: killed before (or
    // its batch lost), the store still holds the send, which goes again.
    if (ended && !stored.resourcePath.empty())
        store_.whenDurable([path = stored.resourcePath](int64_t kept) {
            if (kept == 0) ::unlink(path.c_str());
        });
    delegate_.linkPeerOutcome(*this, stored, std::move(outcome));
    return true;
}

bool LinkPeer::sendable(const StoredMessage &m) const {
    if (peerAsleep_ && m.message.nonWaking) return false;
    if (cloud_ && (!(m.flags & kOutgoingAllowCloud) || (m.flags & kOutgoingRequireBluetooth))) return false;
    return true;
}

void LinkPeer::pump() {
    if (!connection_) return;
    std::vector<std::string> broken;
    // Frames that go out together leave in one write. A write fails only
    // when the link has gone: its frames were never on it, and wait (and
    // may still be replaced) as before.
    Bytes together;
    std::vector<LinkMessage> toMake;  // frames the link makes, after together
    // With that many unacknowledged the peer has plenty to read: a frame
    // more may wait for the writer, and this queue goes on.
    const bool streaming = inFlight_ >= kStreaming;
    std::vector<PendingEntry *> inTogether;
    bool linkUp = true;
    auto flush = [&] {
        if (together.empty() && toMake.empty()) return;
        const bool sent = together.empty() ? connection_->sendMessages(std::move(toMake), streaming)
                                           : connection_->sendBytes(std::move(together));
        if (!sent) {
            linkUp = false;
            for (PendingEntry *entry : inTogether) {
                entry->second.inFlight = false;
                --inFlight_;
                inFlightBytes_ -= std::min(inFlightBytes_, entry->second.onLink);
                ready_.emplace(readyKey(entry->second.stored), entry);
            }
        }
        together = Bytes();
        toMake.clear();
        inTogether.clear();
    };
    // Past the window the link would hold more than the peer has taken.
    for (auto it = ready_.begin();
         it != ready_.end() && inFlight_ < kWindow && inFlightBytes_ < kWindowBytes && linkUp;) {
        PendingEntry *entry = it->second;
        const std::string &id = entry->first;
        Pending &p = entry->second;
        if (!sendable(p.stored)) {
            ++it;
            continue;
        }
        if (p.stored.message.kind == PayloadKind::Resource) {
            LinkMessage message = p.stored.message;
            auto body = readResourceFile(p.stored.resourcePath, kRLYMaxResourceSize);
            if (!body) {
                logger().error("%s: the file of resource %s is gone", device_, id);
                broken.push_back(id);
                ++it;
                continue;
            }
            message.body = std::move(*body);
            flush();
            if (!linkUp || !connection_->send(message.toFrame())) break;  // resent on the next link
            p.onLink = message.body.size();
        } else if (!p.stored.encodedFrame.empty()) {
            if (!toMake.empty()) flush();
            if (!linkUp) break;
            appendFrame(together, p.stored.encodedFrame);
            inTogether.push_back(entry);
            p.onLink = p.stored.encodedFrame.size();
        } else {
            if (!together.empty()) flush();
            if (!linkUp) break;
            toMake.push_back(p.stored.message);
            inTogether.push_back(entry);
            p.onLink = kFrameHeaderSize + p.stored.message.body.size();
        }
        p.inFlight = true;
        ++inFlight_;
        inFlightBytes_ += p.onLink;
        it = ready_.erase(it);
    }
    flush();
    heldCarried();
    for (const auto &id : broken) finish(id, kRLYErrorStoreFailed);
}

void LinkPeer::pumpAfterWork() {
    if (inFrameOfMany_) {
        pumpAfterFrame_ = true;
        return;
    }
    if (!store_.workWaits() && !LinkConnection::moreFramesFollow()) return pump();
    if (pumpScheduled_) return;
    pumpScheduled_ = true;
    queue_->async([weak = std::weak_ptr<int>(alive_), this] {
        if (!weak.lock()) return;
        pumpScheduled_ = false;
        pump();
    });
}

void LinkPeer::armExpiry() {
    if (expiries_.empty()) return;  // a timer still armed finds nothing due
    const double first = expiries_.begin()->first.first;
    // An armed timer that fires first finds nothing due and arms again.
    if (expiryTimer_ && armedFor_ != 0 && armedFor_ <= first) return;
    if (!expiryTimer_) {
        expiryTimer_ = dispatch::TimerSource::create(queue_, [this] { expire(); });
        expiryTimer_->resume();
    }
    armedFor_ = first;
    // A time-out the sender gave (or the store held) may lie past what a
    // wait can hold: it is held to the farthest one.
    expiryTimer_->schedule(dispatch::waitOfSeconds(first - unixNow()));
}

void LinkPeer::expire() {
    armedFor_ = 0;
    const double now = unixNow();
    std::vector<std::string> due;
    for (const auto &[when, id] : expiries_) {
        if (when.first > now) break;
        due.push_back(id->first);
    }
    for (const auto &id : due) finish(id, kRLYErrorTimedOut);
    if (!due.empty()) pump();  // what was on the link unacknowledged made room
    armExpiry();
}

namespace {

Value ackFrame(const std::string &id, int64_t code) {
    Value ack = Value::dictionary();
    ack.set("k", kFrameAck);
    ack.set("id", id);
    ack.set("code", code);
    return ack;
}

Value acksFrame(std::span<const std::pair<std::string, int64_t>> acks) {
    Value ids = Value::array(), codes = Value::array();
    for (const auto &[id, code] : acks) {
        ids.push(id);
        codes.push(code);
    }
    Value frame = Value::dictionary();
    frame.set("k", kFrameAcks);
    frame.set("ids", std::move(ids));
    frame.set("codes", std::move(codes));
    return frame;
}

Value deliveredFrame(const std::string &id) {
    Value delivered = Value::dictionary();
    delivered.set("k", kFrameDelivered);
    delivered.set("id", id);
    return delivered;
}

}  // namespace

void LinkPeer::sendAck(const std::string &id, int64_t code) {
    if (connection_) connection_->send(ackFrame(id, code));
    heldCarried();
}

// What one commit makes due (acknowledgements, deliveries) leaves in one
// write once all of that commit's waiters have run.
void LinkPeer::sendOnceKept(const Value &frame) {
    if (!connection_) return;
    auto bytes = encodeFrame(frame);
    if (!bytes) return;
    keptFrames_.insert(keptFrames_.end(), bytes->begin(), bytes->end());
    writeKeptAfterCallbacks();
}

void LinkPeer::ackOnceKept(const std::string &id, int64_t code) {
    if (!connection_) return;
    keptAcks_.emplace_back(id, code);
    writeKeptAfterCallbacks();
}

void LinkPeer::writeKeptAfterCallbacks() {
    if (std::exchange(keptWriteScheduled_, true)) return;
    store_.afterDurableCallbacks([weak = std::weak_ptr<int>(alive_), this] {
        if (!weak.lock()) return;
        keptWriteScheduled_ = false;
        // A frame's property list costs about as much to make as a few
        // dozen acknowledgements in it: a commit's acknowledgements go in
        // one (a few, past kAcksPerFrame), ahead of the deliveries, which
        // never come before their message's acknowledgement.
        Bytes frames;
        std::vector<std::pair<std::string, int64_t>> acks;
        acks.swap(keptAcks_);
        for (size_t at = 0; at < acks.size(); at += kAcksPerFrame) {
            const size_t end = std::min(acks.size(), at + kAcksPerFrame);
            auto bytes = encodeFrame(end - at == 1 ? ackFrame(acks[at].first, acks[at].second)
                                                   : acksFrame(std::span(acks).subspan(at, end - at)));
            if (bytes) frames.insert(frames.end(), bytes->begin(), bytes->end());
        }
        // A lone acknowledgement waits a moment for the next frame to the
        // peer (its answer, or the next message), which carries it: the
        // peer is not woken for it alone. Never more than one: what a
        // streaming peer waits on for room in its window leaves at once.
        // Under a test clock the moment would last until the test moves
        // time: it leaves at once.
        const bool hold = acks.size() == 1 && keptFrames_.empty() && !dispatch::TestClock::current();
        frames.insert(frames.end(), keptFrames_.begin(), keptFrames_.end());
        keptFrames_.clear();
        if (!connection_ || frames.empty()) return;
        if (!hold || connection_->hasHeld()) {
            connection_->sendBytes(std::move(frames));
            heldCarried();
            return;
        }
        if (!connection_->holdBytes(std::move(frames))) return;
        if (!ackHoldTimer_) {
            ackHoldTimer_ = dispatch::TimerSource::create(queue_, [weak = std::weak_ptr<int>(alive_), this] {
                if (!weak.lock()) return;
                ackHoldArmed_ = false;
                if (connection_) connection_->flushHeld();
            });
            ackHoldTimer_->resume();
        }
        ackHoldArmed_ = true;
        ackHoldTimer_->schedule(kAckHold);
    });
}

// Its timer would wake a thread to send nothing.
void LinkPeer::heldCarried() {
    if (!ackHoldArmed_ || (connection_ && connection_->hasHeld())) return;
    ackHoldArmed_ = false;
    ackHoldTimer_->schedule(std::chrono::nanoseconds::max());
}

void LinkPeer::handleFrame(const Value &frame, const Bytes &body) {
    const std::string kind = frameKind(frame);
    if (kind == kFrameMessage) {
        handleMessage(frame, body);
    } else if (kind == kFrameMessages) {
        // What the messages make sendable leaves together after the last.
        const bool outer = !inFrameOfMany_;
        inFrameOfMany_ = true;
        for (const Value *message : messageFrames(frame)) handleMessage(*message, {});
        if (outer) inFrameOfMany_ = false;
        if (outer && std::exchange(pumpAfterFrame_, false)) pumpAfterWork();
    } else if (kind == kFrameAck) {
        handleAck(frame);
    } else if (kind == kFrameAcks) {
        handleAcks(frame);
    } else if (kind == kFrameDelivered) {
        handleDelivered(frame);
    } else if (kind == kFrameState) {
        const Value *asleep = frame.get("asleep");
        const bool now = asleep && asleep->boolValue();
        if (now != peerAsleep_) {
            peerAsleep_ = now;
            if (!now) pump();
            delegate_.linkPeerStateChanged(*this);
        }
    } else {
        delegate_.linkPeerControl(*this, frame);
    }
}

void LinkPeer::handleMessage(const Value &frame, const Bytes &body) {
    Error error;
    auto message = LinkMessage::fromFrame(frame, &error);
    if (!message) {
        const std::string *id = frame.get("id") ? frame.get("id")->asString() : nullptr;
        logger().error("%s: refusing a malformed message: %@", device_, error);
        if (id && isValidIdentifier(*id)) sendAck(*id, error.code() ? error.code() : kRLYErrorInvalidArguments);
        return;
    }
    if (message->expires && *message->expires < unixNow()) {
        sendAck(message->id, kRLYErrorRemoteTimedOut);
        return;
    }
    if (int64_t code = delegate_.linkPeerShouldAccept(*this, *message)) {
        sendAck(message->id, code);
        return;
    }
    StoredMessage stored;
    stored.device = device_;
    stored.accepted = unixNow();
    if (message->kind == PayloadKind::Resource) {
        // Stored under a name of our own making, never one the peer chose.
        if (!writeNewResourceFile(incomingFolder_, message->body, &stored.resourcePath)) {
            sendAck(message->id, kRLYErrorNoSpace);
            return;
        }
        message->body.clear();
    } else {
        stored.encodedFrame = body;  // kept as it came
    }
    stored.message = std::move(*message);
    switch (store_.addIncoming(stored, takesAtOnce_)) {
        case RelayStore::AddResult::Added:
            if (!takesAtOnce_)
                waiting_[stored.message.id] =
                    Waiting{stored.message.service, stored.resourcePath, stored.message.wantsClientAck, stored.seq};
            // Handed on at once, acknowledged once kept; what the owner sends
            // in answer goes before the acknowledgement: the peer waits for
            // the answer, not for the acknowledgement.
            delegate_.linkPeerIncoming(*this, stored);
            ackWhenKept(stored.message.id, takesAtOnce_ && stored.message.wantsClientAck, true, stored.resourcePath,
                        stored.seq);
            break;
        case RelayStore::AddResult::Duplicate:
            if (!stored.resourcePath.empty()) ::unlink(stored.resourcePath.c_str());
            ackWhenKept(stored.message.id, false, false);  // the first copy may still be on its way to the disk
            break;
        case RelayStore::AddResult::NoSpace:
            logger().error("%s: no room to keep the message %s; refused", device_, stored.message.id);
            if (!stored.resourcePath.empty()) ::unlink(stored.resourcePath.c_str());
            sendAck(stored.message.id, kRLYErrorNoSpace);
            break;
        case RelayStore::AddResult::Failed:
            // Only the sender hears of it otherwise: nothing here is told of the message.
            logger().error("%s: the message %s cannot be kept; refused", device_, stored.message.id);
            if (!stored.resourcePath.empty()) ::unlink(stored.resourcePath.c_str());
            sendAck(stored.message.id, kRLYErrorStoreFailed);
            break;
    }
}

// A store that cannot keep the message refuses it with its code: the sender
// reports that, even though a local client may have seen it meanwhile.
void LinkPeer::ackWhenKept(const std::string &id, bool delivered, bool added, std::string resourcePath,
                           int64_t seq) {
    store_.whenDurable([weak = std::weak_ptr<int>(alive_), this, id, delivered, added,
                        resourcePath = std::move(resourcePath), seq](int64_t code) {
        // A lost batch took the record with it (and nothing else kept its
        // file); a copy that came again leaves a record kept before as it is.
        if (code != 0 && added && !resourcePath.empty()) ::unlink(resourcePath.c_str());
        if (!weak.lock()) return;
        // Only this message: one kept under its identifier before the loss
        // was heard waits for its client.
        if (code != 0 && added)
            if (auto it = waiting_.find(id); it != waiting_.end() && it->second.seq == seq) waiting_.erase(it);
        ackOnceKept(id, code);
        if (code == 0 && delivered) sendOnceKept(deliveredFrame(id));
    });
    // A peer streaming to us waits on these for room in its window.
    // Counted from the last commit asked for: the store commits on a thread
    // of its own, and acknowledgements gather for the next one meanwhile.
    if (++acksAwaitingCommit_ >= kAcksPerCommit) {
        acksAwaitingCommit_ = 0;
        store_.commitSoon();
    }
}

void LinkPeer::handleAck(const Value &frame) {
    const Value *id = frame.get("id");
    const Value *code = frame.get("code");
    if (!id || !id->isString() || !code || !code->asInt()) return;
    if (!finish(*id->asString(), *code->asInt())) return;  // expired, cancelled or acknowledged before
    pumpAfterWork();
}

// A frame whose lists do not pair up is ignored whole, as a malformed
// "ack" is; an entry of the wrong types is passed over.
void LinkPeer::handleAcks(const Value &frame) {
    const Value *ids = frame.get("ids");
    const Value *codes = frame.get("codes");
    const auto *idList = ids ? ids->asArray() : nullptr;
    const auto *codeList = codes ? codes->asArray() : nullptr;
    if (!idList || !codeList || idList->size() != codeList->size()) return;
    bool ended = false;
    for (size_t i = 0; i < idList->size(); ++i) {
        const std::string *id = (*idList)[i].asString();
        auto code = (*codeList)[i].asInt();
        if (id && code && finish(*id, *code)) ended = true;
    }
    if (ended) pumpAfterWork();
}

void LinkPeer::handleDelivered(const Value &frame) {
    const Value *id = frame.get("id");
    if (!id || !id->isString()) return;
    StoredOutcome outcome;
    if (store_.deliveredOutgoing(device_, *id->asString(), outcome)) delegate_.linkPeerDelivered(*this, outcome);
}

void LinkPeer::acknowledgeIncoming(const std::string &id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    Waiting taken = std::move(it->second);
    waiting_.erase(it);
    if (!store_.takeIncoming(device_, id)) return;
    if (taken.resourcePath.empty() && !taken.wantsClientAck) return;
    // Killed before the take is durable, the message is handed out again: its file stays till then.
    store_.whenDurable([weak = std::weak_ptr<int>(alive_), this, id, taken = std::move(taken)](int64_t code) {
        if (code != 0) return;
        if (!taken.resourcePath.empty()) ::unlink(taken.resourcePath.c_str());
        if (taken.wantsClientAck && weak.lock()) sendOnceKept(deliveredFrame(id));
    });
}

const std::string *LinkPeer::incomingService(const std::string &id) const {
    auto it = waiting_.find(id);
    return it == waiting_.end() ? nullptr : &it->second.service;
}

bool LinkPeer::sendControl(const Value &frame) {
    const bool sent = connection_ && connection_->send(frame);
    heldCarried();
    return sent;
}

void LinkPeer::forget() {
    std::vector<std::string> ids;
    for (const auto &[id, p] : pending_) ids.push_back(id);
    for (const auto &id : ids) finish(id, kRLYErrorUnpaired);
    for (const auto &[id, w] : waiting_) {
        if (!w.resourcePath.empty()) ::unlink(w.resourcePath.c_str());
    }
    waiting_.clear();
    store_.forgetDevice(device_);
    detach();
}

}  // namespace platform::relay::link
