#include "platform/relay/rly_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/relay/relay_protocol.h"

namespace platform::relay {

namespace p = protocol;
using namespace std::chrono_literals;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.relay", "client");
    return h;
}

constexpr auto kRequestTimeout = 15s;
// A cancel whose first attempt went with a relay that restarted, and which the
// new relay says it has nothing to cancel under, waits this long for the
// send's outcome: the new relay tells the outcomes it keeps as the service
// opens, ahead of that answer, so only the service's queue may still hold it.
constexpr auto kToldOutcomeWait = 2s;

Error makeError(int64_t code, std::string description) {
    return Error::make(RLYErrorDomain, code, std::move(description));
}

std::optional<Error> replyError(const Value &reply) {
    if (ipc::isErrorEvent(reply))
        return makeError(kRLYErrorServiceUnavailable, "the relay cannot be reached: " + ipc::errorDescription(reply));
    const Value *ok = reply.get(p::kOk);
    if (ok && ok->boolValue()) return std::nullopt;
    if (const Value *e = reply.get(p::kError)) {
        if (auto error = Error::fromValue(*e)) return error;
    }
    return makeError(kRLYErrorUnknown, "the relay refused the request");
}

struct DelegateEntry {
    std::weak_ptr<RLYServiceDelegate> delegate;
    std::shared_ptr<dispatch::Queue> queue;
};

}  // namespace

struct RLYService::State : std::enable_shared_from_this<State> {
    std::string service;
    bool manual = false;
    std::shared_ptr<dispatch::Queue> queue;
    std::weak_ptr<RLYService> owner;

    mutable std::mutex mutex;
    std::shared_ptr<ipc::Connection> connection;
    std::vector<DelegateEntry> delegates;
    std::map<uint16_t, ProtobufAction> requestActions, responseActions;
    std::vector<std::shared_ptr<RLYDevice>> devices;
    std::vector<std::shared_ptr<RLYAccount>> accounts;
    std::vector<Value> held;               // what came before the first delegate (queue only)
    std::set<std::string> inDelivery;      // handed to delegates, not yet acknowledged (queue only)
    // Messages acknowledged lately, oldest first (queue only). The relay hands
    // one out again when it was stopped before its taking was written; that
    // copy is acknowledged, not delivered again.
    static constexpr size_t kHandledKept = 1024;
    std::set<std::string> handled;
    std::deque<std::string> handledOrder;
    // Outcomes told lately, oldest first, numbered by the store heardStore
    // names (queue only). The relay tells one again only soon after: while
    // its record is on its way to the disk, or when its acknowledgement went
    // with the connection and the service opens again. Kept across
    // reconnections; a store made anew numbers from 1 again, so they go when
    // the store changes.
    static constexpr size_t kHeardOutcomesKept = 1024;
    std::set<int64_t> heardOutcomes;
    std::deque<int64_t> heardOutcomesOrder;
    int64_t heardStore = 0;
    // Sends whose call has not returned yet, and their outcomes, which wait
    // for it (mutex).
    std::set<std::string> sending;
    std::map<std::string, std::vector<Value>> earlyOutcomes;
    // Outcomes of the sends a cancel is asking about, by identifier, with the
    // code once heard (mutex; outcomeHeard tells of each).
    struct Watch {
        int watchers = 0;
        std::optional<int64_t> code;
    };
    std::map<std::string, Watch> watched;
    std::condition_variable outcomeHeard;
    bool open = false;
    bool reopenScheduled = false;
    std::function<void(const Value &)> eventHook;  // (mutex)
    std::chrono::milliseconds toldOutcomeWait = kToldOutcomeWait;  // (mutex)
    std::chrono::milliseconds backoff{50};

    std::vector<DelegateEntry> liveDelegates() {
        std::lock_guard lock(mutex);
        std::vector<DelegateEntry> out;
        for (auto &d : delegates)
            if (!d.delegate.expired()) out.push_back(d);
        return out;
    }

    std::shared_ptr<ipc::Connection> currentConnection() {
        std::lock_guard lock(mutex);
        return connection;
    }

    void storeSnapshot(const Value &reply) {
        std::vector<std::shared_ptr<RLYDevice>> newDevices;
        std::vector<std::shared_ptr<RLYAccount>> newAccounts;
        if (const auto *list = reply.get(p::kDevices) ? reply.get(p::kDevices)->asArray() : nullptr)
            for (const auto &d : *list) newDevices.push_back(RLYDevice::createWithDictionary(d));
        if (const auto *list = reply.get(p::kAccounts) ? reply.get(p::kAccounts)->asArray() : nullptr)
            for (const auto &a : *list) newAccounts.push_back(RLYAccount::createWithDictionary(a));
        std::lock_guard lock(mutex);
        devices = std::move(newDevices);
        accounts = std::move(newAccounts);
    }

    // Opens the service on the connection; the snapshot of devices comes with it.
    std::optional<Error> openNow() {
        auto c = currentConnection();
        Value request = Value::dictionary();
        request.set(p::kOp, p::kOpOpen);
        request.set(p::kService, service);
        Value reply = c->sendWithReplySync(request, kRequestTimeout);
        if (auto e = replyError(reply)) return e;
        storeSnapshot(reply);
        std::lock_guard lock(mutex);
        open = true;
        backoff = 50ms;
        return std::nullopt;
    }

    std::optional<Error> ensureOpen() {
        {
            std::lock_guard lock(mutex);
            if (open) return std::nullopt;
        }
        return openNow();  // the relay restarted: on this thread, before the request
    }

    // Whether a request's answer says the relay restarted since the service
    // was opened here: interrupted (the request may have arrived before the
    // relay went), or refused as not open (it reached the new relay, which
    // did nothing). The service is to be opened again and the request asked
    // once more.
    bool restartedUnder(const Value &reply, bool *mayHaveArrived) {
        const bool interrupted = reply == ipc::kErrorConnectionInterrupted;
        const Value *notOpen = reply.get(p::kNotOpen);
        if (!interrupted && !(notOpen && notOpen->boolValue())) return false;
        std::lock_guard lock(mutex);
        open = false;
        *mayHaveArrived = interrupted;
        return true;
    }

    struct Answer {
        Value reply;
        std::optional<Error> error;   // the reply's, or why the service could not be opened
        bool mayHaveArrived = false;  // the first attempt was interrupted: it may have done its work
    };

    // A request that needs the service open, asked again once after a restart
    // of the relay. beforeEach may add to the request ahead of each attempt.
    Answer ask(Value request, const std::function<void(Value &)> &beforeEach = {}) {
        Answer answer;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if ((answer.error = ensureOpen())) return answer;
            if (beforeEach) beforeEach(request);
            answer.reply = currentConnection()->sendWithReplySync(request, kRequestTimeout);
            if (attempt == 0 && restartedUnder(answer.reply, &answer.mayHaveArrived)) continue;
            break;
        }
        answer.error = replyError(answer.reply);
        return answer;
    }

    // The same for a request whose answer may take long: done runs on the queue.
    void askAsync(Value request, std::shared_ptr<dispatch::Queue> queue, std::function<void(const Answer &)> done,
                  int attempt = 0) {
        if (auto e = ensureOpen()) {
            queue->async([done, e] { done(Answer{Value(), e, false}); });
            return;
        }
        std::weak_ptr<State> weak = weak_from_this();
        currentConnection()->sendWithReply(request, queue, [weak, request, queue, done, attempt](const Value &reply) {
            Answer answer;
            answer.reply = reply;
            auto s = weak.lock();
            if (s && attempt == 0 && s->restartedUnder(reply, &answer.mayHaveArrived))
                return s->askAsync(request, queue, done, 1);
            answer.error = replyError(reply);
            done(answer);
        });
    }

    void watchOutcome(const std::string &id, bool on) {
        std::lock_guard lock(mutex);
        if (on) {
            ++watched[id].watchers;
        } else if (auto it = watched.find(id); it != watched.end() && --it->second.watchers == 0) {
            watched.erase(it);
        }
    }

    void noteOutcome(const Value &event) {
        const Value *id = event.get(p::kId);
        if (!id || !id->isString()) return;
        std::lock_guard lock(mutex);
        auto it = watched.find(*id->asString());
        if (it == watched.end()) return;
        const Value *code = event.get(p::kCode);
        it->second.code = code ? code->intValue() : 0;
        outcomeHeard.notify_all();
    }

    // The outcome of a watched send, once handled here; empty when none came
    // within the wait. Never waits on the service's own queue, which handles it.
    std::optional<int64_t> watchedOutcome(const std::string &id, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        auto heard = [&] {
            auto it = watched.find(id);
            return it != watched.end() && it->second.code;
        };
        if (!queue->isCurrent()) outcomeHeard.wait_for(lock, wait, heard);
        return heard() ? watched[id].code : std::nullopt;
    }

    void scheduleReopen() {
        if (reopenScheduled) return;
        reopenScheduled = true;
        std::weak_ptr<State> weak = weak_from_this();
        queue->after(backoff, [weak] {
            auto s = weak.lock();
            if (!s) return;
            s->reopenScheduled = false;
            {
                std::lock_guard lock(s->mutex);
                if (s->open || !s->connection) return;
            }
            if (auto e = s->openNow()) {
                s->backoff = std::min(s->backoff * 2, std::chrono::milliseconds(2000));
                if (e->domain() == RLYErrorDomain && e->code() == kRLYErrorNotEntitled) {
                    logger().error("%s: the relay no longer serves this service: %@", s->service, *e);
                    return;
                }
                s->scheduleReopen();
            }
        });
    }

    void handleEvent(const Value &event) {
        std::function<void(const Value &)> hook;
        {
            std::lock_guard lock(mutex);
            hook = eventHook;
        }
        if (hook) hook(event);
        if (event == ipc::kErrorConnectionInterrupted) {
            {
                std::lock_guard lock(mutex);
                open = false;
            }
            // What the delegates are still handling, and the outcomes they
            // heard, stay marked: the relay hands them out again once it is
            // back, and they are theirs already.
            scheduleReopen();
            return;
        }
        if (ipc::isErrorEvent(event) || !event.isDictionary()) return;
        const Value *name = event.get(p::kEvent);
        if (!name || !name->isString()) return;
        if (*name->asString() == p::kEventOutcome) noteOutcome(event);
        if (*name->asString() == p::kEventDevices) storeSnapshot(event);
        // Behind what waits still: the first delegate's releaseHeld is on
        // its way and hands on all of it, in order.
        if ((!held.empty() || liveDelegates().empty()) && *name->asString() != p::kEventDevices) {
            held.push_back(event);
            return;
        }
        dispatch(event);
    }

    void releaseHeld() {
        // Gone again before this ran: what waits is for the next first one.
        if (liveDelegates().empty()) return;
        std::vector<Value> events;
        events.swap(held);
        for (const auto &e : events) dispatch(e);
    }

    std::shared_ptr<RLYAccount> account() {
        std::lock_guard lock(mutex);
        return accounts.empty() ? nullptr : accounts.front();
    }

    void acknowledge(const std::string &id, const std::string &device) {
        if (inDelivery.erase(id) && handled.insert(id).second) {
            handledOrder.push_back(id);
            if (handledOrder.size() > kHandledKept) {
                handled.erase(handledOrder.front());
                handledOrder.pop_front();
            }
        }
        sendAck(id, device);
    }

    void sendAck(const std::string &id, const std::string &device) {
        Value ack = Value::dictionary();
        ack.set(p::kOp, p::kOpAck);
        ack.set(p::kId, id);
        ack.set(p::kDevice, device);
        holdAck(std::move(ack));
    }

    void acknowledgeOutcome(int64_t seq) {
        Value ack = Value::dictionary();
        ack.set(p::kOp, p::kOpOutcomeAck);
        ack.set(p::kSeq, seq);
        holdAck(std::move(ack));
    }

    // Acknowledgements wait a moment for the next send, which carries them,
    // so that the relay is not woken for each on its own; alone, they leave
    // once the moment has passed (mutex). A send that takes them ends the
    // moment too: its timer would wake two threads to send nothing. Under a
    // test clock the moment would last until the test moves time: they leave
    // at once.
    static constexpr auto kAckHold = std::chrono::milliseconds(5);
    static constexpr auto kAckTakenWait = std::chrono::seconds(2);
    std::vector<Value> heldAcks;
    bool ackFlushScheduled = false;
    std::shared_ptr<dispatch::TimerSource> ackTimer;  // made at the first hold

    void holdAck(Value ack) {
        if (dispatch::TestClock::current()) {
            if (auto c = currentConnection()) c->send(ack);
            return;
        }
        std::lock_guard lock(mutex);
        heldAcks.push_back(std::move(ack));
        if (ackFlushScheduled) return;
        ackFlushScheduled = true;
        if (!ackTimer) {
            std::weak_ptr<State> weak = weak_from_this();
            ackTimer = dispatch::TimerSource::create(queue, [weak] {
                if (auto s = weak.lock()) s->flushAcks();
            });
            ackTimer->resume();
        }
        ackTimer->schedule(kAckHold);
    }

    Value takeAcksLocked() {
        ackFlushScheduled = false;
        if (heldAcks.empty()) return Value();
        Value list = Value::array();
        for (auto &a : heldAcks) list.push(std::move(a));
        heldAcks.clear();
        return list;
    }

    // The held acknowledgements, for a send to carry (null when none).
    Value takeAcks() {
        std::lock_guard lock(mutex);
        if (ackFlushScheduled) ackTimer->schedule(std::chrono::nanoseconds::max());
        return takeAcksLocked();
    }

    // With untilTaken the last goes as a request, whose answer (bounded)
    // says the relay has taken them all: the next client of the service
    // comes on another connection, which the relay may read first.
    void flushAcks(bool untilTaken = false) {
        Value list;
        {
            std::lock_guard lock(mutex);
            list = takeAcksLocked();
        }
        auto c = currentConnection();
        if (!c || !list.isArray() || list.asArray()->empty()) return;
        const auto &acks = *list.asArray();
        const size_t oneWay = untilTaken ? acks.size() - 1 : acks.size();
        {
            ipc::SendBatch batch;
            for (size_t i = 0; i < oneWay; ++i) c->send(acks[i]);
        }
        if (untilTaken) c->sendWithReplySync(acks.back(), kAckTakenWait);
    }

    // Delegates run on their queues; the event is theirs before the next one
    // (and before any acknowledgement) goes.
    void runOn(const std::shared_ptr<dispatch::Queue> &q, const std::function<void()> &fn) {
        if (!q || q == queue || q->isCurrent())
            fn();
        else
            q->sync(fn);
    }

    void dispatch(const Value &event) {
        auto self = owner.lock();
        if (!self) return;
        const std::string name = event.get(p::kEvent)->stringValue();
        auto delegates = liveDelegates();
        auto acct = account();
        const Value *contextValue = event.get(p::kContext);
        const std::string id = event.get(p::kId) ? event.get(p::kId)->stringValue() : std::string();

        if (name == p::kEventIncoming) {
            const std::string device = event.get(p::kDevice) ? event.get(p::kDevice)->stringValue() : std::string();
            if (inDelivery.count(id)) return;  // sent again after a reconnection while still being handled
            if (handled.count(id)) return sendAck(id, device);
            inDelivery.insert(id);
            auto context = RLYMessageContext::createWithDictionary(contextValue ? *contextValue : Value(), id, device);
            const std::string fromID = context->fromID();
            const int64_t kind = event.get(p::kKind) ? event.get(p::kKind)->intValue(-1) : -1;
            const Value *body = event.get(p::kBody);
            const Bytes bytes = body && body->isData() ? *body->asData() : Bytes();
            if (kind == 0) {
                const Value *type = event.get(p::kType);
                auto pb = std::make_shared<RLYProtobuf>(bytes, static_cast<uint16_t>(type ? type->intValue() : 0),
                                                        event.get(p::kResp) && event.get(p::kResp)->boolValue());
                pb->setContext(context);
                ProtobufAction action;
                {
                    std::lock_guard lock(mutex);
                    auto &table = pb->isResponse() ? responseActions : requestActions;
                    if (auto it = table.find(pb->type()); it != table.end()) action = it->second;
                }
                if (action) {
                    runOn(delegates.empty() ? queue : delegates.front().queue, [action, pb] { action(pb); });
                } else {
                    for (auto &d : delegates)
                        runOn(d.queue, [d, self, acct, pb, fromID, context] {
                            if (auto del = d.delegate.lock())
                                del->serviceAccountIncomingUnhandledProtobufFromIDContext(self, acct, pb, fromID, context);
                        });
                }
            } else if (kind == 1) {
                const Value message = event.get(p::kDict) ? *event.get(p::kDict) : Value::dictionary();
                for (auto &d : delegates)
                    runOn(d.queue, [d, self, acct, message, fromID, context] {
                        if (auto del = d.delegate.lock())
                            del->serviceAccountIncomingMessageFromIDContext(self, acct, message, fromID, context);
                    });
            } else if (kind == 2) {
                for (auto &d : delegates)
                    runOn(d.queue, [d, self, acct, bytes, fromID, context] {
                        if (auto del = d.delegate.lock())
                            del->serviceAccountIncomingDataFromIDContext(self, acct, bytes, fromID, context);
                    });
            } else if (kind == 3) {
                const std::string path = event.get(p::kPath) ? event.get(p::kPath)->stringValue() : std::string();
                const Value meta = event.get(p::kMeta) ? *event.get(p::kMeta) : Value();
                for (auto &d : delegates)
                    runOn(d.queue, [d, self, acct, path, meta, fromID, context] {
                        if (auto del = d.delegate.lock())
                            del->serviceAccountIncomingResourceAtURLMetadataFromIDContext(self, acct, path, meta,
                                                                                          fromID, context);
                    });
            }
            if (!manual) acknowledge(id, device);
            return;
        }
        if (name == p::kEventOutcome || name == p::kEventDelivered) {
            {
                // Never before the send that made it has returned its identifier.
                std::lock_guard lock(mutex);
                if (sending.count(id)) {
                    earlyOutcomes[id].push_back(event);
                    return;
                }
            }
            auto context = RLYMessageContext::createWithDictionary(contextValue ? *contextValue : Value());
            const int64_t code = event.get(p::kCode) ? event.get(p::kCode)->intValue() : 0;
            std::optional<Error> error;
            if (code != 0) error = makeError(code, RLYErrorCodeName(code));
            const bool delivered = name == p::kEventDelivered;
            const int64_t seq = event.get(p::kSeq) ? event.get(p::kSeq)->intValue() : 0;
            if (seq) {
                const int64_t store = event.get(p::kStore) ? event.get(p::kStore)->intValue() : 0;
                if (store != heardStore) {
                    heardOutcomes.clear();
                    heardOutcomesOrder.clear();
                    heardStore = store;
                }
                // Told already: acknowledged again, as the first acknowledgement
                // may have gone with the connection.
                if (!heardOutcomes.insert(seq).second) return acknowledgeOutcome(seq);
                heardOutcomesOrder.push_back(seq);
                if (heardOutcomesOrder.size() > kHeardOutcomesKept) {
                    heardOutcomes.erase(heardOutcomesOrder.front());
                    heardOutcomesOrder.pop_front();
                }
            }
            for (auto &d : delegates)
                runOn(d.queue, [d, self, acct, id, error, context, delivered] {
                    auto del = d.delegate.lock();
                    if (!del) return;
                    if (delivered)
                        del->serviceAccountIdentifierHasBeenDeliveredWithContext(self, acct, id, context);
                    else
                        del->serviceAccountIdentifierDidSendWithSuccessErrorContext(self, acct, id, !error, error,
                                                                                    context);
                });
            if (seq) acknowledgeOutcome(seq);
            return;
        }
        if (name == p::kEventDevices) {
            std::vector<std::shared_ptr<RLYDevice>> list;
            std::vector<std::shared_ptr<RLYAccount>> accountList;
            {
                std::lock_guard lock(mutex);
                list = devices;
                accountList = accounts;
            }
            std::set<std::string> changed;
            if (const auto *what = event.get(p::kChanged) ? event.get(p::kChanged)->asArray() : nullptr)
                for (const auto &w : *what) changed.insert(w.stringValue());
            for (auto &d : delegates)
                d.queue->async([d, self, list, accountList, changed] {
                    auto del = d.delegate.lock();
                    if (!del) return;
                    if (changed.count("devices")) del->serviceDevicesChanged(self, list);
                    if (changed.count("connected")) del->serviceConnectedDevicesChanged(self, list);
                    if (changed.count("nearby")) del->serviceNearbyDevicesChanged(self, list);
                    if (changed.count("accounts")) del->serviceActiveAccountsChanged(self, accountList);
                });
            return;
        }
        if (name == p::kEventSwitch) {
            const uint64_t token = event.get(p::kToken) ? event.get(p::kToken)->uintValue() : 0;
            auto device = RLYDevice::createWithDictionary(event.get(p::kDevice) ? *event.get(p::kDevice) : Value());
            std::weak_ptr<State> weak = weak_from_this();
            auto remaining = std::make_shared<std::atomic<size_t>>(delegates.size() + 1);
            auto done = [weak, remaining, token] {
                if (remaining->fetch_sub(1) != 1) return;
                auto s = weak.lock();
                if (!s) return;
                if (auto c = s->currentConnection()) {
                    Value ack = Value::dictionary();
                    ack.set(p::kOp, p::kOpSwitchAck);
                    ack.set(p::kToken, token);
                    c->send(ack);
                }
            };
            for (auto &d : delegates)
                d.queue->async([d, self, device, done] {
                    auto called = std::make_shared<std::once_flag>();
                    auto acknowledge = [called, done] { std::call_once(*called, done); };
                    if (auto del = d.delegate.lock())
                        del->serviceDidSwitchActivePairedDeviceAcknowledgementBlock(self, device, acknowledge);
                    else
                        acknowledge();
                });
            done();
        }
    }
};

RLYService::RLYService(Private, std::shared_ptr<State> state) : s_(std::move(state)) {}

RLYService::~RLYService() {
    // What was taken is told before the connection goes: the relay would
    // hand it to the next client of the service again.
    s_->flushAcks(true);
    if (auto c = s_->currentConnection()) c->cancel();
}

std::shared_ptr<RLYService> RLYService::createWithService(std::string service, Error *error) {
    return createWithServiceManuallyAckMessages(std::move(service), false, error);
}

std::shared_ptr<RLYService> RLYService::createWithServiceManuallyAckMessages(std::string service, bool manual,
                                                                            Error *error) {
    if (!RLYIsValidServiceName(service)) {
        setError(error, makeError(kRLYErrorInvalidArguments, "bad service name"));
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->service = service;
    state->manual = manual;
    state->queue = dispatch::Queue::createSerial("com.ovrin.relay.client." + service);
    state->connection = ipc::Connection::createForService(kRelayServiceName, state->queue, error);
    if (!state->connection) return nullptr;
    std::weak_ptr<State> weak = state;
    state->connection->setEventHandler([weak](const Value &event) {
        if (auto s = weak.lock()) s->handleEvent(event);
    });
    state->connection->activate();
    auto rly = std::make_shared<RLYService>(Private{}, state);
    state->owner = rly;
    if (auto e = state->openNow()) {
        logger().error("Cannot open the relay service %s: %@", service, *e);
        setError(error, *e);
        state->connection->cancel();
        return nullptr;
    }
    return rly;
}

const std::string &RLYService::serviceIdentifier() const { return s_->service; }

size_t RLYService::outcomesRememberedForTesting() const {
    size_t n = 0;
    s_->queue->sync([&] { n = s_->heardOutcomes.size(); });
    return n;
}

void RLYService::setEventHookForTesting(std::function<void(const Value &)> hook) {
    std::lock_guard lock(s_->mutex);
    s_->eventHook = std::move(hook);
}

void RLYService::setToldOutcomeWaitForTesting(std::chrono::milliseconds wait) {
    std::lock_guard lock(s_->mutex);
    s_->toldOutcomeWait = wait;
}

void RLYService::addDelegateQueue(const std::shared_ptr<RLYServiceDelegate> &delegate,
                                  std::shared_ptr<dispatch::Queue> queue) {
    if (!delegate) return;
    if (!queue) queue = dispatch::Queue::main();
    bool first;
    {
        std::lock_guard lock(s_->mutex);
        // Held weakly: delegates that went without being removed count for nothing.
        first = std::none_of(s_->delegates.begin(), s_->delegates.end(),
                             [](const DelegateEntry &d) { return !d.delegate.expired(); });
        s_->delegates.push_back({delegate, std::move(queue)});
    }
    if (first) {
        std::weak_ptr<State> weak = s_;
        s_->queue->async([weak] {
            if (auto s = weak.lock()) s->releaseHeld();
        });
    }
}

void RLYService::removeDelegate(const std::shared_ptr<RLYServiceDelegate> &delegate) {
    std::lock_guard lock(s_->mutex);
    std::erase_if(s_->delegates, [&](const DelegateEntry &d) {
        auto live = d.delegate.lock();
        return !live || live == delegate;
    });
}

bool RLYService::sendRequest(Value request, const std::set<std::string> &destinations, int64_t priority,
                             const Value::Dictionary &options, std::string *identifier, Error *error) {
    if (destinations.size() != 1) {
        setError(error, makeError(kRLYErrorInvalidArguments, "a send names exactly one destination"));
        return false;
    }
    // The caller may fix the identifier: 16 bytes of a UUID, or its text.
    std::string id;
    Value::Dictionary sendOptions = options;
    if (auto it = sendOptions.find(RLYSendMessageOptionUUIDKey); it != sendOptions.end()) {
        std::optional<Value::Uuid> uuid;
        if (const Bytes *b = it->second.asData(); b && b->size() == 16) {
            uuid.emplace();
            std::copy(b->begin(), b->end(), uuid->bytes.begin());
        } else if (const std::string *s = it->second.asString()) {
            uuid = Value::Uuid::fromString(*s);
        } else if (auto u = it->second.asUuid()) {
            uuid = u;
        }
        if (!uuid) {
            setError(error, makeError(kRLYErrorInvalidArguments, "the UUID option holds no UUID"));
            return false;
        }
        id = uuid->string();
        sendOptions.erase(it);
    } else {
        id = Value::Uuid::random().string();
    }
    if (identifier) *identifier = id;
    {
        std::lock_guard lock(s_->mutex);
        s_->sending.insert(id);
    }
    struct Returned {
        std::shared_ptr<State> s;
        std::string id;
        ~Returned() {
            std::vector<Value> events;
            {
                std::lock_guard lock(s->mutex);
                s->sending.erase(id);
                auto it = s->earlyOutcomes.find(id);
                if (it == s->earlyOutcomes.end()) return;  // the usual case: nothing came before the answer
                events = std::move(it->second);
                s->earlyOutcomes.erase(it);
            }
            std::weak_ptr<State> weak = s;
            s->queue->async([weak, events = std::move(events)] {
                if (auto st = weak.lock())
                    for (const auto &e : events) st->dispatch(e);
            });
        }
    } returned{s_, id};
    request.set(p::kOp, p::kOpSend);
    request.set(p::kId, id);
    request.set(p::kDestination, *destinations.begin());
    request.set(p::kPriority, priority);
    request.set(p::kOptions, Value(std::move(sendOptions)));

    // A retry carries them too: the first attempt may not have arrived.
    auto carryAcks = [this](Value &r) {
        Value acks = s_->takeAcks();
        if (!acks.isArray()) return;
        if (Value *carried = r.get(p::kAcks)) {
            for (const auto &a : *acks.asArray()) carried->push(a);
        } else {
            r.set(p::kAcks, std::move(acks));
        }
    };
    auto answer = s_->ask(std::move(request), carryAcks);
    if (!answer.error) return true;
    // The first attempt did arrive before the relay went away.
    if (answer.mayHaveArrived && answer.error->domain() == RLYErrorDomain &&
        answer.error->code() == kRLYErrorDuplicateIdentifier)
        return true;
    setError(error, *answer.error);
    return false;
}

bool RLYService::sendProtobufToDestinationsPriorityOptionsIdentifierError(const RLYProtobuf &protobuf,
                                                                          const std::set<std::string> &destinations,
                                                                          int64_t priority,
                                                                          const Value::Dictionary &options,
                                                                          std::string *identifier, Error *error) {
    Value request = Value::dictionary();
    request.set(p::kKind, int64_t{0});
    request.set(p::kType, static_cast<int64_t>(protobuf.type()));
    request.set(p::kResp, protobuf.isResponse());
    request.set(p::kBody, protobuf.data());
    return sendRequest(std::move(request), destinations, priority, options, identifier, error);
}

bool RLYService::sendMessageToDestinationsPriorityOptionsIdentifierError(const Value &message,
                                                                         const std::set<std::string> &destinations,
                                                                         int64_t priority,
                                                                         const Value::Dictionary &options,
                                                                         std::string *identifier, Error *error) {
    if (!message.isDictionary()) {
        setError(error, makeError(kRLYErrorInvalidArguments, "a message is a dictionary"));
        return false;
    }
    Value request = Value::dictionary();
    request.set(p::kKind, int64_t{1});
    request.set(p::kDict, message);
    return sendRequest(std::move(request), destinations, priority, options, identifier, error);
}

bool RLYService::sendDataToDestinationsPriorityOptionsIdentifierError(const Bytes &data,
                                                                      const std::set<std::string> &destinations,
                                                                      int64_t priority,
                                                                      const Value::Dictionary &options,
                                                                      std::string *identifier, Error *error) {
    Value request = Value::dictionary();
    request.set(p::kKind, int64_t{2});
    request.set(p::kBody, data);
    return sendRequest(std::move(request), destinations, priority, options, identifier, error);
}

bool RLYService::sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
    const std::string &path, const Value &metadata, const std::set<std::string> &destinations, int64_t priority,
    const Value::Dictionary &options, std::string *identifier, Error *error) {
    // The relay reads the file through this descriptor, never by the path.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        setError(error, makeError(kRLYErrorInvalidArguments, "no readable file at " + path));
        return false;
    }
    Value request = Value::dictionary();
    request.set(p::kKind, int64_t{3});
    request.set(p::kFile, Value(std::make_shared<FileDescriptor>(fd)));
    if (!metadata.isNull()) request.set(p::kMeta, metadata);
    return sendRequest(std::move(request), destinations, priority, options, identifier, error);
}

void RLYService::openDeviceConnectionToDeviceOptionsQueueCompletion(const std::string &device,
                                                                    const Value::Dictionary &options,
                                                                    std::shared_ptr<dispatch::Queue> queue,
                                                                    DeviceConnectionCompletion completion) {
    if (!queue) queue = s_->queue;
    auto get = [&](const char *key) -> const Value * {
        auto it = options.find(key);
        return it == options.end() ? nullptr : &it->second;
    };
    const Value *name = get(RLYDeviceConnectionOptionStreamNameKey);
    const std::string streamName = name && name->isString() ? *name->asString() : std::string();
    if (streamName.empty()) {
        queue->async([completion] {
            completion(nullptr, makeError(kRLYErrorInvalidArguments, "a device stream needs a name"));
        });
        return;
    }
    Value request = Value::dictionary();
    request.set(p::kOp, p::kOpOpenStream);
    request.set(p::kDestination, device);
    request.set(p::kName, streamName);
    const Value *transport = get(RLYDeviceConnectionOptionTransportKey);
    request.set(p::kTransport, transport ? transport->intValue(1) : 1);
    const Value *priority = get(RLYDeviceConnectionOptionPriorityKey);
    request.set(p::kPriority, priority ? priority->intValue(RLYMessagePriorityDefault) : RLYMessagePriorityDefault);
    // Asking twice is safe: a stream the first attempt began went with the
    // relay, whose end of it is gone.
    s_->askAsync(std::move(request), queue, [completion, streamName](const State::Answer &answer) {
        if (answer.error) return completion(nullptr, answer.error);
        const Value *fd = answer.reply.get(p::kFd);
        auto owned = fd ? fd->asFd() : nullptr;
        if (!owned || !owned->valid())
            return completion(nullptr, makeError(kRLYErrorUnknown, "the relay sent no stream socket"));
        completion(std::make_shared<RLYDeviceConnection>(FileDescriptor(owned->release()), streamName), std::nullopt);
    });
}

bool RLYService::cancelIdentifierError(const std::string &identifier, Error *error) {
    Value request = Value::dictionary();
    request.set(p::kOp, p::kOpCancel);
    request.set(p::kId, identifier);
    s_->watchOutcome(identifier, true);
    struct Unwatch {
        State &s;
        const std::string &id;
        ~Unwatch() { s.watchOutcome(id, false); }
    } unwatch{*s_, identifier};
    auto answer = s_->ask(std::move(request));
    if (!answer.error) return true;
    // Nothing to cancel at a relay that took the place of one that may have
    // had the first attempt: that one cancelled it when the send's outcome,
    // which the new relay tells as the service opens, says so.
    std::chrono::milliseconds wait;
    {
        std::lock_guard lock(s_->mutex);
        wait = s_->toldOutcomeWait;
    }
    if (answer.mayHaveArrived && answer.error->domain() == RLYErrorDomain &&
        answer.error->code() == kRLYErrorUnknownIdentifier && s_->watchedOutcome(identifier, wait) == kRLYErrorCancelled)
        return true;
    setError(error, *answer.error);
    return false;
}

void RLYService::setProtobufActionForIncomingRequestsOfType(ProtobufAction action, uint16_t type) {
    std::lock_guard lock(s_->mutex);
    if (action)
        s_->requestActions[type] = std::move(action);
    else
        s_->requestActions.erase(type);
}

void RLYService::setProtobufActionForIncomingResponsesOfType(ProtobufAction action, uint16_t type) {
    std::lock_guard lock(s_->mutex);
    if (action)
        s_->responseActions[type] = std::move(action);
    else
        s_->responseActions.erase(type);
}

void RLYService::sendAckForMessageWithContext(const std::shared_ptr<RLYMessageContext> &context) {
    if (!context || context->messageIdentifier().empty()) return;
    std::weak_ptr<State> weak = s_;
    const std::string id = context->messageIdentifier();
    const std::string device = context->deviceIdentifier();
    s_->queue->async([weak, id, device] {
        if (auto s = weak.lock()) s->acknowledge(id, device);
    });
}

std::vector<std::shared_ptr<RLYDevice>> RLYService::devices() const {
    std::lock_guard lock(s_->mutex);
    return s_->devices;
}

std::shared_ptr<RLYDevice> RLYService::deviceForFromID(const std::string &fromID) const {
    const std::string prefix = kRLYDeviceDestinationPrefix;
    const std::string id = fromID.rfind(prefix, 0) == 0 ? fromID.substr(prefix.size()) : fromID;
    std::lock_guard lock(s_->mutex);
    for (const auto &d : s_->devices)
        if (d->uniqueIDOverride() == id) return d;
    return nullptr;
}

std::vector<std::shared_ptr<RLYAccount>> RLYService::accounts() const {
    std::lock_guard lock(s_->mutex);
    return s_->accounts;
}

void RLYService::updateSubServices(const std::vector<std::string> &subServices) {
    Value list = Value::array();
    for (const auto &s : subServices) list.push(s);
    Value request = Value::dictionary();
    request.set(p::kOp, p::kOpSubServices);
    request.set(p::kList, std::move(list));
    if (auto c = s_->currentConnection()) c->send(request);
}

std::string RLYService::description() const { return platform::format("<RLYService %s>", s_->service); }

}  // namespace platform::relay
