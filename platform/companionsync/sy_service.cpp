/*
 * Runs sync sessions between this device and its paired peer as short dictionary messages over a
 * transport. A sender offers start, waits for accept, sends numbered batches one at a time with an
 * acknowledgement for each, then sends end and waits for endAck; the receiver mirrors those steps.
 * SYService is the public face and hands its work to Engine, which keeps the session state on one
 * serial queue. Requests to sync are flags kept on disk until a session succeeds, so they outlive
 * a failed session or a restart.
 */
#include "platform/companionsync/sy_service.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::companionsync {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.companionsync", "service");
    return h;
}

// Session messages: dictionaries whose "sy" names the step.
constexpr const char *kStep = "sy";
constexpr const char *kStart = "start";
constexpr const char *kAccept = "accept";
constexpr const char *kRefuse = "refuse";
constexpr const char *kBatch = "batch";
constexpr const char *kBatchAck = "batchAck";
constexpr const char *kEnd = "end";
constexpr const char *kEndAck = "endAck";
constexpr const char *kResetRequest = "resetRequest";
constexpr int64_t kProtocolVersion = 1;

// Limits of one batch. Both are tested before a change is added, so the byte limit can be overshot
// by the last one: with 200 KiB held, a change of 100 KiB still goes in and the next is turned
// away.
constexpr size_t kBatchChanges = 64;
constexpr size_t kBatchBytes = 256 * 1024;

Error syError(int64_t code, std::string description) { return Error::make(SYErrorDomain, code, std::move(description)); }

// A missing or non-string entry reads as empty. No session has an empty identifier, so a message
// without one matches none.
std::string text(const Value &v, std::string_view key) {
    const Value *e = v.get(key);
    const std::string *s = e ? e->asString() : nullptr;
    return s ? *s : std::string();
}

}  // namespace

// The state machine behind SYService. The service owns it and it points back weakly, so dropping
// the service frees both. Callbacks from the transport and the timer hold it weakly as well.
struct SYService::Engine : std::enable_shared_from_this<Engine> {
    std::string name;
    int64_t priority = 0;
    bool master = false;
    std::shared_ptr<SYTransport> transport;
    std::weak_ptr<SYService> owner;
    // Set and asked from any thread.
    std::atomic<double> defaultTimeout{120};
    std::atomic<bool> resumed{false};

    // All below on `queue`.
    // The peer's session starts that came before the first resume (the one
    // that launched the daemon, say): taken up as it resumes, not refused
    // as if the service had stopped. A few at the most.
    bool everResumed = false;
    std::vector<Value> startsBeforeResume;
    static constexpr size_t kStartsKeptBeforeResume = 8;

    // Requests not yet taken up by a session. startIfNeeded clears them as it begins one and moves
    // them to the owed flags, so a request made during the session can be told from the one it
    // serves.
    bool hasChanges = false, needsReset = false, resetRequested = false;
    // The pairing whose state this holds, as the transport last told it.
    std::string pairing;
    bool requestedDuringSession = false;
    // Taken up by a session that has not succeeded yet: still owed on disk.
    bool owedChanges = false, owedReset = false;
    bool scheduled = false;
    std::shared_ptr<SYSession> session;  // changed through setSession()
    // Relay identifiers of messages whose outcome is still open; handleOutcome ignores others.
    std::set<std::string> messageIDs;
    std::shared_ptr<dispatch::TimerSource> timer;
    // Number of the batch last sent. 0 means none yet, which is how an accept is told from a late
    // repeat.
    int64_t batchSeq = 0;
    bool awaitingReply = false;
    bool enqueueDone = false;
    bool ending = false;
    // The changes sent in this session, over all its batches, to be reported to the delegate if it
    // succeeds.
    std::vector<std::shared_ptr<SYChange>> carried;

    // The session as other threads ask for it, kept beside the queue's own.
    void setSession(std::shared_ptr<SYSession> s) {
        // The queue's own copy needs no lock; the lock is for the published copy that
        // currentSession() reads from other threads.
        session = std::move(s);
        std::lock_guard lock(queueMutex_);
        publishedSession_ = session;
    }
    std::shared_ptr<SYSession> publishedSession() const {
        std::lock_guard lock(queueMutex_);
        return publishedSession_;
    }

  private:
    // Guards the published session, the queue, the delegate and the switching count.
    mutable std::mutex queueMutex_;
    std::shared_ptr<SYSession> publishedSession_;
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("com.ovrin.companionsync.service");
    std::weak_ptr<SYServiceDelegate> delegate_;
    int switching_ = 0;  // changes of queue whose old queue has not run out yet

  public:

    // The delegate may name its own queue after the transport has begun
    // calling in from its threads, so the queue and the delegate are read
    // under a lock.
    std::shared_ptr<dispatch::Queue> queue() const {
        std::lock_guard lock(queueMutex_);
        return queue_;
    }

    // A new queue starts only once the old one has run what it was given,
    // with the delegate it was given to: no step runs on both at once, and
    // the new delegate is called only on its own queue.
    void setDelegateQueue(std::weak_ptr<SYServiceDelegate> d, std::shared_ptr<dispatch::Queue> q) {
        std::lock_guard lock(queueMutex_);
        auto self = shared_from_this();
        // With no new queue, just the delegate changes. While a change of queue is pending, the
        // assignment is queued, or the pending block would later overwrite it with the older
        // delegate.
        if (!q || q == queue_) {
            // Behind a change of queue still under way, it comes after it.
            if (switching_ == 0)
                delegate_ = std::move(d);
            else
                queue_->async([self, d = std::move(d)] {
                    std::lock_guard lock(self->queueMutex_);
                    self->delegate_ = d;
                });
            return;
        }
        auto old = std::exchange(queue_, q);
        ++switching_;
        // Work posted from now on collects in the suspended queue. The block below is the last one
        // the old queue gets from here, so by the time it resumes the new queue the earlier steps
        // are done.
        q->suspend();
        old->async([self, d = std::move(d), q] {
            {
                std::lock_guard lock(self->queueMutex_);
                self->delegate_ = d;
                // Counted down before the resume, so the first work on the new queue can already
                // run inline. With changes from A to B to C the count reaches 2, and C waits for
                // B, which waits for A.
                --self->switching_;
            }
            q->resume();
        });
    }

    // Submitted under the lock, so nothing reaches a queue once it is replaced.
    void post(std::function<void()> fn) {
        std::lock_guard lock(queueMutex_);
        queue_->async(std::move(fn));
    }

    // Inline only on the queue in charge: a new one may already be current
    // while the old one still runs what it was given.
    void run(std::function<void()> fn) {
        std::unique_lock lock(queueMutex_);
        if (switching_ == 0 && queue_->isCurrent()) {
            // Unlocked before the call: fn may call queue(), post() or setSession(), which take
            // the same mutex.
            lock.unlock();
            fn();
        } else {
            queue_->async(std::move(fn));
        }
    }

    std::shared_ptr<SYServiceDelegate> serviceDelegate() const {
        std::lock_guard lock(queueMutex_);
        return delegate_.lock();
    }

    // The session delegate, called on the session's target queue.
    template <class F>
    void withSessionDelegate(const std::shared_ptr<SYSession> &s, F &&f) {
        auto d = s->delegate();
        if (!d) return;
        auto target = s->targetQueue_;
        // Runs directly where the target is the engine's queue or already current. Otherwise it
        // waits in sync, since callers read the results, such as the enqueue result or the reset's
        // success, straight after.
        if (!target || target == queue() || target->isCurrent())
            f(*d);
        else
            target->sync([&] { f(*d); });
    }

    // For folder F and service name N this is F/N.plist. Empty without an active pairing; loading
    // and saving then do nothing.
    std::string statePath() const {
        const std::string folder = transport->stateFolder();
        return folder.empty() ? std::string() : folder + "/" + name + ".plist";
    }

    void loadState() {
        const std::string path = statePath();
        if (path.empty()) return;
        auto v = plist::readFile(path);
        if (!v || !v->isDictionary()) return;
        // Combined with the flags in memory by "or": a request made before the load survives a
        // file that says false.
        hasChanges = hasChanges || (v->get("hasChanges") && v->get("hasChanges")->boolValue());
        needsReset = needsReset || (v->get("needsReset") && v->get("needsReset")->boolValue());
        resetRequested = resetRequested || (v->get("resetRequested") && v->get("resetRequested")->boolValue());
    }

    // What is asked for and not yet done; a session clears it only by succeeding.
    void saveState(bool changes, bool reset, bool requested) {
        const std::string path = statePath();
        if (path.empty()) return;
        paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
        Value v = Value::dictionary();
        v.set("hasChanges", changes);
        v.set("needsReset", reset);
        v.set("resetRequested", requested);
        plist::writeFileAtomically(path, v, plist::Format::Binary, nullptr, 0600);
    }
    // Owed work is written as still asked for. If the process dies in mid-session, the next resume
    // loads it as a fresh request.
    void saveState() { saveState(hasChanges || owedChanges, needsReset || owedReset, resetRequested); }

    void schedule() {
        // Several requests before the posted turn runs give one attempt. It is posted and not run
        // inline, so a request made inside a delegate call starts nothing until that call is over.
        if (scheduled) return;
        scheduled = true;
        std::weak_ptr<Engine> weak = weak_from_this();
        post([weak] {
            if (auto e = weak.lock()) {
                // Cleared first, so that what startIfNeeded sets off can schedule another turn.
                e->scheduled = false;
                e->startIfNeeded();
            }
        });
    }

    bool send(Value message) {
        // Must run on the queue, as it reads the session. Inside a session its own timeout and
        // options apply, otherwise the service's default timeout and no options.
        message.set("svc", name);
        std::string id;
        Error error;
        double timeout = session ? session->perMessageTimeout_ : defaultTimeout.load();
        Value::Dictionary options = session ? session->options_ : Value::Dictionary{};
        if (!transport->sendMessage(message, options, timeout, &id, &error)) {
            logger().error("%s: cannot send a session message: %@", name, error);
            return false;
        }
        messageIDs.insert(id);
        return true;
    }

    void arm() {
        if (!session) return;
        // One timer serves all sessions and each call moves its deadline, so the time runs from
        // the latest step and not from the session's start.
        if (!timer) {
            std::weak_ptr<Engine> weak = weak_from_this();
            timer = dispatch::TimerSource::create(queue(), [weak] {
                auto e = weak.lock();
                if (e && e->session) e->finish(SYSessionState::Failed, syError(SYErrorTimeout, "the peer did not answer in time"));
            });
            timer->resume();
        }
        // The delegate's seconds: none or not a number times out at once, ages wait a century.
        timer->schedule(dispatch::waitOfSeconds(session->perMessageTimeout_));
    }

    void disarm() {
        // Pushed a year ahead instead of cancelled, so arm() can use the same timer again.
        if (timer) timer->schedule(std::chrono::hours(24 * 365));
    }

    std::shared_ptr<SYSession> newSession(std::string id, bool sending, bool reset) {
        auto s = std::shared_ptr<SYSession>(new SYSession());
        s->identifier_ = std::move(id);
        s->sending_ = sending;
        s->reset_ = reset;
        // The default is copied here, so changing it later leaves a running session as it was.
        s->perMessageTimeout_ = defaultTimeout.load();
        s->targetQueue_ = queue();
        s->service_ = owner;
        return s;
    }

    void startIfNeeded() {
        // Returning early keeps the flags, so the work waits for the next schedule(): a resume, a
        // pairing, the peer coming near, or the end of a session during which something was asked
        // for.
        if (!resumed || session || !transport->isPaired()) return;
        // A store that is not the master cannot start a reset; it asks the master, which answers
        // with a reset session of its own. The flag stays set if the message could not be sent.
        if (!master && resetRequested) {
            Value m = Value::dictionary();
            m.set(kStep, kResetRequest);
            if (send(m)) {
                resetRequested = false;
                saveState();
            }
        }
        const bool reset = master && needsReset;
        if (!reset && !hasChanges) return;
        auto self = owner.lock();
        auto d = serviceDelegate();
        if (!self || !d) return;
        owedChanges = owedChanges || hasChanges;
        owedReset = owedReset || reset;
        // Cleared before the delegate is called: a request it makes while starting sets the flag
        // afresh and is not lost as part of this session.
        hasChanges = false;
        if (reset) needsReset = false;
        requestedDuringSession = false;
        auto s = newSession(Value::Uuid::random().string(), true, reset);
        // Set before the delegate is asked, so a request made in that call counts as one made
        // during a session.
        setSession(s);
        Error error;
        if (!d->serviceStartSessionError(self, s, &error)) {
            setSession(nullptr);
            logger().info("%s: the delegate declined the sending session", name);
            // Keep what is still asked for on disk; a new request starts the next attempt.
            saveState();
            if (requestedDuringSession) schedule();
            return;
        }
        batchSeq = 0;
        enqueueDone = false;
        ending = false;
        carried.clear();
        // Forgets messages sent before this session, so a reset request that fails late cannot end
        // it.
        messageIDs.clear();
        Value m = Value::dictionary();
        m.set(kStep, kStart);
        m.set("session", s->identifier_);
        m.set("reset", reset);
        m.set("v", kProtocolVersion);
        if (!s->metadata_.isNull()) m.set("meta", s->metadata_);
        if (!send(m)) return finish(SYSessionState::Failed, syError(SYErrorSendFailed, "the session could not start"));
        awaitingReply = true;
        arm();
    }

    // Sends one batch per call; the next call comes from that batch's acknowledgement, so at most
    // one batch is under way.
    void pumpSending() {
        auto s = session;
        if (!s || !s->sending_) return;
        Value::Array batch;
        size_t bytes = 0;
        // Returning false means the batch is full and the change was not taken: the delegate has
        // to offer it again in the next round. The function refers to locals of this call, so the
        // delegate must not keep it.
        SYEnqueue enqueue = [&](const std::shared_ptr<SYChange> &change) -> bool {
            if (!change) return true;
            if (batch.size() >= kBatchChanges || bytes >= kBatchBytes) return false;
            Value entry = Value::dictionary();
            entry.set("t", static_cast<int64_t>(change->changeType()));
            entry.set("o", change->objectIdentifier());
            // Deleted objects travel as type and identifier without data; handleBatch rebuilds
            // them from that.
            if (!dynamic_cast<SYDeletedObject *>(change.get())) {
                auto data = s->serializer_ ? s->serializer_->dataFromChange(change) : std::nullopt;
                if (!data) {
                    logger().error("%s: a change of %s did not serialize; it is left out", name,
                                   change->objectIdentifier());
                    // True lets the delegate go on to the next change. This one is neither sent
                    // nor listed in carried, so it is not reported as synced.
                    return true;
                }
                bytes += data->size();
                entry.set("d", std::move(*data));
            }
            batch.push_back(std::move(entry));
            carried.push_back(change);
            return true;
        };
        int64_t result = SYChangeEnqueueDone;
        Error error;
        withSessionDelegate(s, [&](SYSessionDelegate &d) { result = d.syncSessionEnqueueChangesError(s, enqueue, &error); });
        // The delegate may have cancelled the session inside the call, and finish() has then
        // already told it and cleared the state used below.
        if (session != s) return;  // ended meanwhile
        if (result == SYChangeEnqueueCancel) {
            // Sent before finish(), which clears the session whose identifier the message needs.
            sendEnd(syError(SYErrorCancelled, "cancelled by the sender"));
            return finish(SYSessionState::Cancelled, syError(SYErrorCancelled, "cancelled by its delegate"));
        }
        // An empty batch ends the session even if the delegate says there is more; with nothing to
        // send, no acknowledgement would come to drive the next round.
        enqueueDone = result != SYChangeEnqueueMore || batch.empty();
        if (batch.empty()) return sendFinalEnd();
        Value m = Value::dictionary();
        m.set(kStep, kBatch);
        m.set("session", s->identifier_);
        // Raised first, so the first batch is number 1 and 0 stays free for "none sent".
        m.set("seq", ++batchSeq);
        m.set("changes", Value(std::move(batch)));
        if (!send(m)) return finish(SYSessionState::Failed, syError(SYErrorSendFailed, "a batch could not be sent"));
        awaitingReply = true;
        arm();
    }

    void sendFinalEnd() {
        Value m = Value::dictionary();
        m.set(kStep, kEnd);
        m.set("session", session->identifier_);
        if (!send(m)) return finish(SYSessionState::Failed, syError(SYErrorSendFailed, "the end could not be sent"));
        // From here an accept or a batch acknowledgement no longer counts; endAck is the answer
        // that completes the session.
        ending = true;
        awaitingReply = true;
        arm();
    }

    // An end that carries an error breaks the session off. No answer is awaited, and a failed send
    // is just logged, because the callers finish the session next.
    void sendEnd(const Error &error) {
        if (!session) return;
        Value m = Value::dictionary();
        m.set(kStep, kEnd);
        m.set("session", session->identifier_);
        m.set("error", error.toValue());
        send(m);
    }

    // Takes the identifier because the refused session is often not the one in charge here.
    void refuse(const std::string &sessionID, const Error &error) {
        Value m = Value::dictionary();
        m.set(kStep, kRefuse);
        m.set("session", sessionID);
        m.set("error", error.toValue());
        send(m);
    }

    void finish(SYSessionState state, std::optional<Error> error) {
        auto s = session;
        if (!s) return;
        // Cleared before the delegates are called, so a cancel() they make on this session finds
        // it gone, and a second finish() returns at once.
        setSession(nullptr);
        disarm();
        messageIDs.clear();
        s->state_ = state;
        if (state == SYSessionState::Finished) error.reset();
        auto self = owner.lock();
        if (state == SYSessionState::Finished && s->sending_ && !carried.empty()) {
            // Successful changes are reported before the end, so a delegate can mark them as
            // synced before it closes the session.
            auto changes = carried;
            withSessionDelegate(s, [&](SYSessionDelegate &d) { d.syncSessionSuccessfullySynced(s, changes); });
        }
        carried.clear();
        withSessionDelegate(s, [&](SYSessionDelegate &d) { d.syncSessionDidEndWithError(s, error); });
        if (auto d = serviceDelegate(); d && self) d->serviceSessionEndedError(self, s, error);
        // A finished delta clears just the owed changes; a finished reset clears both. After a
        // failure or a cancel both stay owed, and so stay on disk as saved.
        if (s->sending_ && state == SYSessionState::Finished) {
            // What it was for is done; a reset sync carries every change too.
            owedChanges = false;
            if (s->reset_) owedReset = false;
            saveState();
        }
        // Asked for while either kind of session ran: it goes out now.
        if (requestedDuringSession) schedule();
    }

    void handleMessage(const Value &m) {
        const std::string step = text(m, kStep);
        const std::string id = text(m, "session");
        if (step == kResetRequest) {
            if (master) {
                needsReset = true;
                saveState();
                if (session) requestedDuringSession = true;
                schedule();
            }
            return;
        }
        if (step == kStart && !everResumed) {
            // Drops the oldest when full: a ninth start pushes out the first. The newest matters
            // most, as the peer runs one session at a time.
            if (startsBeforeResume.size() == kStartsKeptBeforeResume) startsBeforeResume.erase(startsBeforeResume.begin());
            startsBeforeResume.push_back(m);
            return;
        }
        if (step == kStart) return handleStart(m, id);
        if (!session || session->identifier_ != id) return;  // of a session that is over
        auto s = session;
        // Accepts one answer to the start. The test of ending covers a session without changes: it
        // goes straight to its end with batchSeq still 0, and a repeated accept would otherwise
        // ask the delegate for changes again.
        if (step == kAccept && s->sending_ && awaitingReply && batchSeq == 0 && !ending) {
            awaitingReply = false;
            disarm();
            return pumpSending();
        }
        if (step == kRefuse && s->sending_) {
            std::optional<Error> peer;
            if (const Value *e = m.get("error")) peer = Error::fromValue(*e);
            return finish(SYSessionState::Failed,
                          peer ? *peer : syError(SYErrorSessionRefused, "the peer refused the session"));
        }
        // An answer is of the batch last sent: one the peer repeats, or of an
        // earlier batch, confirms nothing of it.
        if (step == kBatchAck && s->sending_ && awaitingReply && !ending && batchSeq > 0 && m.get("seq") &&
            m.get("seq")->intValue() == batchSeq) {
            awaitingReply = false;
            disarm();
            // An acknowledgement without "ok" counts as a failure. The peer's own error, if given,
            // is kept beneath the general one.
            if (!m.get("ok") || !m.get("ok")->boolValue()) {
                std::optional<Error> peer;
                if (const Value *e = m.get("error")) peer = Error::fromValue(*e);
                Error failure = syError(SYErrorApplyFailed, "the peer could not apply the changes");
                if (peer) failure.userInfo()[Error::kUnderlyingKey] = peer->toValue();
                sendEnd(failure);
                return finish(SYSessionState::Failed, failure);
            }
            return enqueueDone ? sendFinalEnd() : pumpSending();
        }
        if (step == kEndAck && s->sending_ && ending) return finish(SYSessionState::Finished, std::nullopt);
        if (step == kBatch && !s->sending_) return handleBatch(m, s);
        if (step == kEnd) {
            std::optional<Error> peer;
            if (const Value *e = m.get("error")) peer = Error::fromValue(*e);
            if (!peer) {
                // A plain end closes what the peer sends; for a session this side sends, it means
                // nothing.
                if (s->sending_) return;
                Value ack = Value::dictionary();
                ack.set(kStep, kEndAck);
                ack.set("session", id);
                // Sent while the session is still set, so it goes with the session's timeout and
                // options.
                send(ack);
                return finish(SYSessionState::Finished, std::nullopt);
            }
            if (peer->domain() == SYErrorDomain && peer->code() == SYErrorCancelled)
                return finish(SYSessionState::Cancelled, *peer);
            Error interrupted = syError(SYErrorSessionInterrupted, "the peer ended the session");
            interrupted.userInfo()[Error::kUnderlyingKey] = peer->toValue();
            return finish(SYSessionState::Failed, interrupted);
        }
    }

    void handleStart(const Value &m, const std::string &id) {
        auto self = owner.lock();
        auto d = serviceDelegate();
        // Without an identifier there is nothing a refusal could refer to.
        if (id.empty() || !self) return;
        auto incoming = newSession(id, false, m.get("reset") && m.get("reset")->boolValue());
        if (const Value *meta = m.get("meta")) incoming->metadata_ = *meta;
        if (!resumed || !d) return refuse(id, syError(SYErrorPeerBusy, "the service is not running"));
        if (session && !session->sending_ && session->identifier_ != id) {
            // The peer sends one session at a time: a new one means it has
            // given up the one this side still receives (it restarted or
            // timed out), which would otherwise refuse every session until
            // its own time-out, the peer not asking again.
            finish(SYSessionState::Failed,
                   syError(SYErrorPeerRestarted, "the peer started another session and left this one"));
        }
        if (session) {
            auto current = session;
            std::shared_ptr<SYSession> preferred;
            // Both sides started at once, and the delegate chooses. The incoming session wins only
            // if the delegate returns that very object; null or the current one refuses it.
            if (current->sending_) preferred = d->serviceWillPreferSessionOverSession(self, incoming, current);
            if (preferred != incoming) return refuse(id, syError(SYErrorLostCollision, "another session runs"));
            // The incoming one wins: the sending one ends, to be asked for again.
            requestedDuringSession = true;
            // Puts back the flag that startIfNeeded cleared. The attempt that finish() schedules
            // finds the incoming session in place and returns, but requestedDuringSession stays
            // set, so the end of the incoming session schedules it again.
            if (current->reset_)
                needsReset = true;
            else
                hasChanges = true;
            sendEnd(syError(SYErrorCancelled, "a session of the peer's came first"));
            finish(SYSessionState::Cancelled, syError(SYErrorCancelled, "a session of the peer's came first"));
        }
        setSession(incoming);
        Error error;
        if (!d->serviceStartSessionError(self, incoming, &error)) {
            // The delegate has declined, so the session is dropped without finish() and no end is
            // reported for it.
            setSession(nullptr);
            return refuse(id, error.domain().empty() ? syError(SYErrorSessionRefused, "refused") : error);
        }
        if (incoming->reset_) {
            // The store is reset before the accept goes out. The peer sends its first batch on the
            // accept, so no change can arrive ahead of the reset and be wiped by it.
            bool ok = true;
            Error resetError;
            withSessionDelegate(incoming, [&](SYSessionDelegate &sd) {
                ok = sd.syncSessionResetDataStoreWithError(incoming, &resetError);
            });
            if (!ok) {
                // A delegate may fail without saying why; both sides still learn a code.
                const Error failure = resetError.domain().empty()
                                          ? syError(SYErrorSessionRefused, "the store cannot be reset")
                                          : resetError;
                refuse(id, failure);
                return finish(SYSessionState::Failed, failure);
            }
        }
        Value accept = Value::dictionary();
        accept.set(kStep, kAccept);
        accept.set("session", id);
        if (!send(accept)) return finish(SYSessionState::Failed, syError(SYErrorSendFailed, "cannot accept"));
        // The receiver has a deadline too: the first batch or the end must come in time, and each
        // batch moves it on.
        arm();
    }

    void handleBatch(const Value &m, const std::shared_ptr<SYSession> &s) {
        const int64_t seq = m.get("seq") ? m.get("seq")->intValue() : 0;
        std::vector<std::shared_ptr<SYChange>> changes;
        if (const auto *list = m.get("changes") ? m.get("changes")->asArray() : nullptr) {
            for (const auto &entry : *list) {
                const int64_t type = entry.get("t") ? entry.get("t")->intValue() : 0;
                // A missing type reads as 0. Entries outside the range of add to delete, or that
                // cannot be decoded, are left out and the rest are still applied.
                if (type < SYChangeTypeAdd || type > SYChangeTypeDelete) continue;
                const Value *data = entry.get("d");
                if (!data) {
                    // The counterpart of pumpSending: without data, just a deletion makes sense,
                    // and its identifier is all it needs.
                    if (type == SYChangeTypeDelete) changes.push_back(std::make_shared<SYDeletedObject>(text(entry, "o")));
                    continue;
                }
                if (!data->isData() || !s->serializer_) continue;
                if (auto c = s->serializer_->changeFromDataOfType(*data->asData(), static_cast<SYChangeType>(type)))
                    changes.push_back(std::move(c));
            }
        }
        // The same deadline covers applying this batch and waiting for the next message, so a
        // delegate that takes longer than the timeout loses the session.
        arm();
        std::weak_ptr<Engine> weak = weak_from_this();
        auto answered = std::make_shared<std::once_flag>();
        SYApplyCompletion completion = [weak, s, seq, answered](bool ok, const std::optional<Error> &error) {
            // The delegate may answer from another thread or more than once; the first answer
            // counts, so a batch gets one acknowledgement.
            std::call_once(*answered, [&] {
                auto e = weak.lock();
                if (!e) return;
                // Copied, because the block below may run after the caller's error is gone.
                std::optional<Error> err = error;
                e->run([e, s, seq, ok, err] {
                    // The session may have timed out or been replaced while the delegate worked; a
                    // late answer is then dropped.
                    if (e->session != s) return;
                    Value ack = Value::dictionary();
                    ack.set(kStep, kBatchAck);
                    ack.set("session", s->identifier_);
                    ack.set("seq", seq);
                    ack.set("ok", ok);
                    if (err) ack.set("error", err->toValue());
                    // Goes out before finish(), so the sender learns of the failure now and not by
                    // its timeout.
                    e->send(ack);
                    if (!ok) e->finish(SYSessionState::Failed, err ? *err : syError(SYErrorApplyFailed, "not applied"));
                });
            });
        };
        withSessionDelegate(s, [&](SYSessionDelegate &d) { d.syncSessionApplyChangesCompletion(s, changes, completion); });
    }

    void handleOutcome(const std::string &id, const std::optional<Error> &error) {
        // finish() empties the set, so the outcome of a message from a finished session cannot
        // fail the one after it. Delivery just removes the identifier; a failure ends the session
        // with the relay's error.
        if (!messageIDs.count(id)) return;
        messageIDs.erase(id);
        if (!error || !session) return;
        finish(SYSessionState::Failed, *error);
    }

    void request(bool reset) {
        // Noted so that finish() starts another attempt; the turn scheduled below does nothing
        // while a session runs.
        if (session) requestedDuringSession = true;
        if (reset && !master) {
            resetRequested = true;
        } else if (reset) {
            needsReset = true;
        } else {
            hasChanges = true;
        }
        // Saved before the attempt, so the request survives if the process ends first.
        saveState();
        schedule();
    }
};

// ---- SYSession ---------------------------------------------------------------

void SYSession::cancel() {
    auto service = service_.lock();
    if (!service) return;
    auto e = service->e_;
    // Held weakly while queued. On the queue the session must still be the current one, so
    // cancelling one that is over, or cancelling twice, does nothing.
    std::weak_ptr<SYSession> weak = weak_from_this();
    e->run([e, weak] {
        auto s = weak.lock();
        if (!s || e->session != s) return;
        e->sendEnd(syError(SYErrorCancelled, "cancelled"));
        e->finish(SYSessionState::Cancelled, syError(SYErrorCancelled, "cancelled"));
    });
}

std::string SYSession::description() const {
    return platform::format("<SYSession %s %s %s>", identifier_, sending_ ? "sending" : "receiving",
                            reset_ ? "reset" : "delta");
}

// ---- SYService ---------------------------------------------------------------

SYService::SYService(Private, std::shared_ptr<Engine> engine) : e_(std::move(engine)) {}

SYService::~SYService() = default;

std::shared_ptr<SYService> SYService::createWithTransport(std::shared_ptr<SYTransport> transport,
                                                          const std::string &name, int64_t priority, bool master) {
    auto e = std::make_shared<Engine>();
    e->name = name;
    e->priority = priority;
    e->master = master;
    e->transport = std::move(transport);
    e->pairing = e->transport->pairingID();
    auto service = std::make_shared<SYService>(Private{}, e);
    // Set before the handlers are installed below: the callbacks reach the service through it, and
    // handleStart drops a start without it.
    e->owner = service;
    std::weak_ptr<Engine> weak = e;
    SYTransport::Handlers h;
    h.message = [weak](const Value &m) {
        if (auto x = weak.lock()) x->run([x, m] { x->handleMessage(m); });
    };
    h.outcome = [weak](const std::string &id, const std::optional<Error> &error) {
        if (auto x = weak.lock()) x->run([x, id, error] { x->handleOutcome(id, error); });
    };
    h.proximity = [weak](bool nearby) {
        auto x = weak.lock();
        if (!x) return;
        x->run([x, nearby] {
            auto self = x->owner.lock();
            if (auto d = x->serviceDelegate(); d && self) d->serviceTargetDeviceProximityChanged(self, nearby);
            // The peer coming near is a good moment to try what is waiting; with nothing asked
            // for, startIfNeeded returns.
            if (nearby) x->schedule();
        });
    };
    h.paired = [weak] {
        auto x = weak.lock();
        if (!x) return;
        x->run([x] {
            // A phone paired now holds nothing of the master's store: its
            // first session is a reset, whatever an earlier pairing got.
            // One paired beside the active phone changes nothing for it.
            if (x->master && x->transport->pairingID() != x->pairing) {
                x->needsReset = true;
                x->saveState();
            }
            auto self = x->owner.lock();
            if (auto d = x->serviceDelegate(); d && self) d->serviceDidPairDevice(self);
            x->schedule();
        });
    };
    h.pairingSwitched = [weak](const std::string &from, const std::string &to) {
        auto x = weak.lock();
        if (!x) return;
        x->run([x, from, to] {
            // The order matters: the delegate hears "will" while the old session still stands, the
            // session ends, then "did" follows. The flags are loaded last, from the new pairing's
            // folder.
            x->pairing = to;
            auto self = x->owner.lock();
            auto d = x->serviceDelegate();
            if (d && self) d->serviceWillSwitchFromPairingIDToPairingID(self, from, to);
            // A session running while no pairing was known yet is already
            // the new pairing's: ending it unannounced would leave the phone
            // holding its side until it times out, refusing every other.
            if (x->session && !from.empty())
                x->finish(SYSessionState::Failed, syError(SYErrorSessionInterrupted, "the paired device changed"));
            if (d && self) d->serviceDidSwitchFromPairingIDToPairingID(self, from, to);
            x->loadState();
        });
    };
    // Transport events hop onto the delegate's queue through run().
    e->transport->setHandlers(std::move(h), dispatch::Queue::createSerial("com.ovrin.companionsync.transport"));
    return service;
}

std::shared_ptr<SYService> SYService::createWithServiceNamePriorityAsMasterStoreOptions(const std::string &name,
                                                                                       int64_t priority, bool master,
                                                                                       const Value::Dictionary &,
                                                                                       Error *error) {
    auto transport = SYRelayTransportCreate(name, error);
    if (!transport) return nullptr;
    return createWithTransport(std::move(transport), name, priority, master);
}

const std::string &SYService::name() const { return e_->name; }
int64_t SYService::priority() const { return e_->priority; }
bool SYService::isMasterStore() const { return e_->master; }

void SYService::setDelegateQueue(const std::shared_ptr<SYServiceDelegate> &delegate,
                                 std::shared_ptr<dispatch::Queue> queue) {
    e_->setDelegateQueue(delegate, std::move(queue));
}

bool SYService::resume(Error *error) {
    if (!e_->transport->isPaired()) {
        setError(error, syError(SYErrorNotPaired, "no paired device"));
        return false;
    }
    auto e = e_;
    // From another thread this returns true before the block has run, so isResumed() may still say
    // false for a moment.
    e->run([e] {
        if (e->resumed) return;
        // Both flags are set before the kept starts are replayed: without the second,
        // handleMessage would store them again, and without the first, handleStart would refuse
        // them.
        e->resumed = true;
        e->everResumed = true;
        e->loadState();
        // Replayed before this side's own attempt, so a waiting peer comes first. If several were
        // kept, each with its own identifier, a later one replaces the one before it, as
        // handleStart does for a peer that restarted.
        for (const Value &start : std::exchange(e->startsBeforeResume, {})) e->handleMessage(start);
        e->schedule();
    });
    return true;
}

void SYService::suspend() {
    auto e = e_;
    e->run([e] {
        // Cleared first, so an attempt that finish() schedules goes nowhere. The work stays owed
        // on disk, and the next resume loads it again.
        e->resumed = false;
        if (e->session) {
            e->sendEnd(syError(SYErrorCancelled, "the service was suspended"));
            e->finish(SYSessionState::Cancelled, syError(SYErrorCancelled, "the service was suspended"));
        }
    });
}

bool SYService::isResumed() const { return e_->resumed; }

void SYService::setHasChangesAvailable() {
    auto e = e_;
    e->run([e] { e->request(false); });
}

void SYService::setNeedsResetSync() {
    auto e = e_;
    e->run([e] { e->request(true); });
}

// Safe to ask from other threads: it reads the copy kept under the lock, not the queue's own.
std::shared_ptr<SYSession> SYService::currentSession() const { return e_->publishedSession(); }

bool SYService::targetIsInProximity() const { return e_->transport->isNearby(); }

// Applies to sessions made from now on and to messages sent outside a session.
void SYService::setDefaultPerMessageTimeout(double seconds) { e_->defaultTimeout = seconds; }

}  // namespace platform::companionsync
