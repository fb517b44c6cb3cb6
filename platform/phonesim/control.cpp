/*
 * Serves a control connection through which a test or tool drives the simulated phone. Each
 * request is a dictionary whose "op" picks a branch of State::handle, and the answer carries "ok"
 * with either the results or an "error". ControlServer owns the State, which owns the listener and
 * the peers, while the handlers hold the State weakly. Every controller has its own queue, so
 * several requests may run in handle at once, and what they create or replace there is kept under
 * the State's mutex. The entitlement is checked when a controller connects and again for each
 * request.
 */
#include "platform/phonesim/control.h"

#include <future>
#include <map>
#include <mutex>

#include "platform/companionsync/paired_sync_state.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/pairing/tr_constants.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/phonesim/account_peers.h"
#include "platform/phonesim/credentials_peer.h"
#include "platform/photos/locket_store.h"
#include "platform/phonesim/setup_app.h"
#include "platform/phonesim/sync_peer.h"
#include "platform/relay/relay_errors.h"
#include "platform/telephony/voicemail_sync.h"

namespace platform::phonesim {

namespace link = relay::link;
using namespace std::chrono_literals;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-phone-sim", "control");
    return h;
}

// A text a controller typed as digits (a PIN, a password) arrives as a
// number from the ctl verb: it is the text of its digits.
std::string text(const Value &v, std::string_view key) {
    // Absent keys and values of other types read as empty, so a branch cannot tell a missing text
    // from an empty one.
    const Value *e = v.get(key);
    if (e && e->isInt()) return std::to_string(e->intValue());
    return e && e->isString() ? *e->asString() : std::string();
}
// The default stands in for an absent key as well as for a value that is no boolean.
bool flag(const Value &v, std::string_view key, bool def = false) {
    const Value *e = v.get(key);
    return e ? e->boolValue(def) : def;
}
int64_t number(const Value &v, std::string_view key, int64_t def = 0) {
    const Value *e = v.get(key);
    return e ? e->intValue(def) : def;
}

// A wait or delay a controller gives in milliseconds: none below zero, and
// past a century a century, so no deadline made of it overflows.
std::chrono::milliseconds millis(const Value &v, std::string_view key) {
    // Goes through seconds, where the limits are applied: 1500 becomes 1.5 s and returns as 1500
    // ms, and -5 becomes 0.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        dispatch::waitOfSeconds(static_cast<double>(number(v, key)) / 1000));
}

}  // namespace

// The phone, the sync folder, the listener and the account, lock and credentials peers are set in
// create before the listener is activated and not replaced later, so handle reads them without the
// mutex.
struct ControlServer::State : std::enable_shared_from_this<State> {
    std::shared_ptr<SimulatedPhone> phone;
    std::shared_ptr<launch::ServiceListener> listener;
    // Guards the peers map and setupApp, which requests on different queues may fill in.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SyncPeer>> peers;
    std::string syncFolder;
    std::shared_ptr<SetupApp> setupApp;
    std::shared_ptr<TwinUnlockPeer> twinUnlock;
    std::shared_ptr<AccountPromptPeer> accountPrompts;
    std::shared_ptr<AttestationPeer> attestation;
    std::shared_ptr<CredentialsPeer> credentials;

    // Gives the service's peer, making it on first use. The master flag counts only when the peer
    // is made; for one that exists it is ignored.
    std::shared_ptr<SyncPeer> peerMade(const std::string &service, bool master) {
        auto p = peer(service);
        if (!p) {
            p = SyncPeer::create(phone, service, master, syncFolder);
            std::lock_guard lock(mutex);
            peers[service] = p;
        }
        return p;
    }

    // Returns null for a service without a peer. The caller gets its own reference, so it can use
    // the peer after the mutex is released.
    std::shared_ptr<SyncPeer> peer(const std::string &service) {
        std::lock_guard lock(mutex);
        auto it = peers.find(service);
        return it == peers.end() ? nullptr : it->second;
    }

    // Runs one request to its end on the controller's queue, and may block there while it waits
    // for the phone. Every way out passes through ok or fail, so the result is always a dictionary
    // with "ok" set.
    Value handle(const Value &request) {
        Value reply = Value::dictionary();
        auto fail = [&](const Error &e) {
            reply.set("ok", false);
            reply.set("error", e.toValue());
            return reply;
        };
        auto ok = [&]() {
            reply.set("ok", true);
            return reply;
        };
        const std::string op = text(request, "op");
        if (op == "status") {
            reply.set("paired", phone->isPaired());
            reply.set("connected", phone->isConnected());
            reply.set("asleep", phone->isAsleep());
            reply.set("device", phone->identity().device);
            reply.set("wrist", phone->wristID());
            reply.set("pairingID", phone->pairingID());
            reply.set("pending", static_cast<int64_t>(phone->pendingCount()));
            return ok();
        }
        if (op == "pair") {
            Bytes key;
            // A key that is missing or not data leaves this empty. With "advertise" set, whatever
            // was given is replaced by the key read from the registry below.
            if (const Value *k = request.get("key"); k && k->isData()) key = *k->asData();
            if (flag(request, "advertise")) {
                auto registry = pairing::TRPairedDeviceRegistry::create();
                // The completion writes to this local by reference. That holds because get() below
                // does not return before the completion has run.
                std::promise<std::optional<Error>> begun;
                registry->beginOutOfBandPairingWithNameCompletion(
                    text(request, "name").empty() ? "00000SIM" : text(request, "name"),
                    [&](const std::optional<Error> &e) { begun.set_value(e); });
                if (auto e = begun.get_future().get()) return fail(*e);
                // Read only after pairing has begun without error, since the key belongs to the
                // pairing just started.
                auto oob = registry->outOfBandKey();
                if (!oob) return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorRefused, "no key to read"));
                key = *oob;
            }
            Error error;
            // Waits up to ten seconds, during which this controller's later requests stay queued.
            if (!phone->pairWithOutOfBandKey(key, 10s, &error)) return fail(error);
            return ok();
        }
        if (op == "scan") {
            // What a phone nearby sees: the name the wrist advertises under.
            reply.set("name", pairing::TRPairedDeviceRegistry::create()->advertisedName());
            return ok();
        }
        if (op == "beginPin") {
            Error error;
            if (!phone->beginPinPairing(10s, &error)) return fail(error);
            return ok();
        }
        if (op == "enterPin") {
            Error error;
            if (!phone->enterPin(text(request, "pin"), 10s, &error)) return fail(error);
            return ok();
        }
        if (op == "unpair") {
            phone->unpair();
            return ok();
        }
        if (op == "setRange") {
            // With neither field given, the phone is put in range with the cloud off.
            phone->setInRange(flag(request, "inRange", true), flag(request, "cloud"));
            return ok();
        }
        if (op == "setupPush") {
            // The phone's setup app starts setting the wrist up.
            notify::post(pairing::TRPairedDeviceRegistrySetupPushNotification);
            return ok();
        }
        if (op == "setAsleep") {
            phone->setAsleep(flag(request, "asleep"));
            return ok();
        }
        if (op == "setLatency") {
            phone->setLatency(millis(request, "ms"));
            return ok();
        }
        if (op == "setFailCode") {
            phone->setFailCode(number(request, "code"), text(request, "service"));
            return ok();
        }
        if (op == "activate") {
            // A phone paired with no wrist has none to ask.
            if (!phone->isPaired())
                return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorNoDevice, "not paired"));
            phone->activate();
            return ok();
        }
        if (op == "send") {
            // Options left out of the request become empty texts or false, and the priority
            // becomes 200.
            PhoneSendOptions options;
            options.subService = text(request, "sub");
            options.peerResponseIdentifier = text(request, "peerResponse");
            options.expectsPeerResponse = flag(request, "expectsResponse");
            options.wantsClientAck = flag(request, "wantsClientAck");
            options.nonWaking = flag(request, "nonWaking");
            options.priority = number(request, "priority", 200);
            // Set only from a number; otherwise the default that PhoneSendOptions carries stays in
            // force.
            if (const Value *t = request.get("timeout"); t && t->isNumber()) options.timeout = t->realValue();
            options.queueOne = text(request, "queueOne");
            options.id = text(request, "id");
            const int64_t kind = number(request, "kind");
            // Checked before the cast below, so that only the values 0 to 3 are turned into a
            // payload kind.
            if (kind < 0 || kind > 3) return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorInvalidArguments, "bad kind"));
            Bytes body;
            if (const Value *b = request.get("body"); b && b->isData()) body = *b->asData();
            // A missing dictionary or meta is passed on as a null Value, not as an empty
            // dictionary.
            Value dict = request.get("dict") ? *request.get("dict") : Value();
            Value meta = request.get("meta") ? *request.get("meta") : Value();
            std::string id;
            Error error;
            if (!phone->send(text(request, "service"), static_cast<link::PayloadKind>(kind),
                             static_cast<uint16_t>(number(request, "type")), flag(request, "resp"), std::move(body),
                             std::move(dict), std::move(meta), options, &id, &error))
                return fail(error);
            // The id that send reported, which the controller needs when it asked for none of its
            // own.
            reply.set("id", id);
            return ok();
        }
        if (op == "received") {
            const int64_t after = number(request, "after");
            const auto wait = millis(request, "wait");
            // Without a wait the record is read as it stands. Running out of time is no error: the
            // result is ignored and the reply then holds an empty list.
            if (wait.count() > 0) phone->waitForMessage({}, wait, after);
            // A limit pages through a long record: the next page starts after
            // the last sequence number of this one.
            const int64_t limit = number(request, "limit");
            Value list = Value::array();
            // A missing, zero or negative limit is passed on as 0.
            for (const auto &m : phone->received(after, limit > 0 ? static_cast<size_t>(limit) : 0))
                list.push(m.toValue());
            reply.set("messages", std::move(list));
            return ok();
        }
        if (op == "outcomes") {
            Value list = Value::array();
            for (const auto &o : phone->outcomes(number(request, "after"))) list.push(o.toValue());
            reply.set("outcomes", std::move(list));
            return ok();
        }
        if (op == "autoReply") {
            std::optional<uint16_t> replyType;
            // The presence of the key decides, not its value: a reply type of 0 is still a reply
            // type, while leaving it out passes nullopt.
            if (request.get("replyType")) replyType = static_cast<uint16_t>(number(request, "replyType"));
            std::optional<Bytes> body;
            if (const Value *b = request.get("body"); b && b->isData()) body = *b->asData();
            phone->setAutoReply(text(request, "service"), static_cast<uint16_t>(number(request, "type")), replyType,
                                body);
            return ok();
        }
        if (op == "streamTake") {
            // Waits up to the given time for a stream of that name; with no "wait" it asks with a
            // wait of zero.
            auto stream = phone->takeStream(text(request, "name"), millis(request, "wait"));
            if (!stream)
                return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorUnknownIdentifier, "no such stream"));
            // The socket itself travels in the reply. It is moved into the descriptor object, so
            // this process hands over its hold on the stream and keeps no second owner.
            reply.set("fd", Value(std::make_shared<FileDescriptor>(std::move(stream->socket))));
            reply.set("transport", stream->transport);
            reply.set("priority", stream->priority);
            return ok();
        }
        if (op == "setupApp") {
            // Held across both the check and the creation, so two controllers asking at once end
            // up with one setup app. Later requests only change its locale.
            std::lock_guard lock(mutex);
            if (setupApp)
                setupApp->setLocale(text(request, "language"), text(request, "region"));
            else
                setupApp = SetupApp::create(phone, text(request, "language"), text(request, "region"));
            return ok();
        }
        if (op == "accountPrompts") {
            Value::Array prompts;
            // Works on a copy of the list, so a prompt shown here may be answered by another
            // controller before this one gets to it.
            for (const auto &p : accountPrompts->prompts())
                prompts.emplace_back(Value::Dictionary{{"id", Value(p.id)},
                                                       {"command", Value(p.command)},
                                                       {"account", Value(p.accountIdentifier)},
                                                       {"username", Value(p.username)}});
            reply.set("prompts", Value(std::move(prompts)));
            return ok();
        }
        if (op == "answerAccountPrompt") {
            std::optional<std::string> password;
            // Without "refuse" a missing password becomes an empty text, which is sent as a
            // success; only "refuse" gives the nullopt that means refusal.
            if (!flag(request, "refuse")) password = text(request, "password");
            // Fails for an id that was never asked and also for one already answered, since
            // answering takes the prompt off the list.
            if (!accountPrompts->answer(text(request, "id"), password))
                return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorUnknownIdentifier, "no such prompt"));
            return ok();
        }
        if (op == "credentialsSet") {
            credentials->setCredential(text(request, "service"), text(request, "username"), text(request, "password"),
                                       text(request, "token"));
            return ok();
        }
        if (op == "credentialsAnswered") {
            reply.set("answered", Value(credentials->answered()));
            return ok();
        }
        if (op == "setPhoneLocked") {
            twinUnlock->setLocked(flag(request, "locked"));
            return ok();
        }
        if (op == "syncState") {
            companionsync::PairedSyncState state;
            state.globalProgress = number(request, "progress");
            state.syncProgressState = uint64_t(number(request, "state"));
            state.activityLabel = text(request, "label");
            state.migrationSync = flag(request, "migration");
            Error error;
            // Both ends are allowed, so 0 and 100 pass while -1 and 101 are refused. The check
            // comes before publishing, so a bad value leaves the published state as it was.
            if (state.globalProgress < 0 || state.globalProgress > 100)
                return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorInvalidArguments, "progress out of range"));
            if (!companionsync::publishPairedSyncState(state, &error)) return fail(error);
            return ok();
        }
        if (op == "photosSync" || op == "photosAdd" || op == "photosRemove") {
            // The phone's photo sync, as it lands in the wrist's synced album.
            Error error;
            // Each branch below sets this and fills error when it fails; the shared return at the
            // end turns the two into the reply.
            bool done = false;
            if (op == "photosSync") {
                done = photos::setSyncInProgress(flag(request, "syncing"), &error);
            } else if (op == "photosAdd") {
                const Value *list = request.get("photos");
                // The size is checked before anything is built, so a list that is too long is
                // refused whole and not cut short.
                if (!list || !list->asArray() || list->asArray()->size() > photos::kMaxLocketPhotos)
                    return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorInvalidArguments, "photos: a list"));
                std::vector<photos::LocketPhoto> added;
                // An entry without a width or height gets 0, and one without a uuid an empty text;
                // judging them is left to addSyncedPhotos.
                for (const Value &entry : *list->asArray())
                    added.push_back({text(entry, "uuid"), int64_t(number(entry, "width")), int64_t(number(entry, "height"))});
                done = photos::addSyncedPhotos(added, &error);
            } else if (const Value *list = request.get("uuids"); list && list->asArray()) {
                // An empty list still comes here and names no photo to remove. Entries that are
                // not strings are skipped.
                std::vector<std::string> uuids;
                for (const Value &u : *list->asArray())
                    if (u.asString()) uuids.push_back(*u.asString());
                done = photos::removeSyncedPhotos(uuids, &error);
            } else {
                // Reached when "uuids" is missing or is not a list: the request then means every
                // synced photo.
                done = photos::removeAllSyncedPhotos(&error);
            }
            return done ? ok() : fail(error);
        }
        if (op == "syncPeer") {
            const std::string service = text(request, "service");
            // Repeating the request for a service keeps its peer and what it has stored, and only
            // the two settings below are applied again.
            auto p = peerMade(service, flag(request, "master"));
            p->setAcceptsSessions(flag(request, "accept", true));
            const Value *refuse = request.get("refuseCode");
            // Leaving the code out clears one set earlier, just as leaving out "accept" turns
            // accepting back on. A request therefore states the whole setting, not a change to it.
            p->setRefuseCode(refuse ? refuse->intValue() : 0);
            return ok();
        }
        if (op == "voicemailSend" || op == "voicemailStored") {
            auto p = peer(text(request, "service"));
            // Unlike syncPeer, this does not make a peer: one must have been made before, by that
            // request or by addSyncPeer.
            if (!p) return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorInvalidArguments, "no such sync peer"));
            if (op == "voicemailSend") {
                // All changes are encoded before the one send below, so a voicemail that does not
                // encode fails the request with nothing sent.
                std::vector<RawChange> changes;
                if (const auto *list = request.get("changes") ? request.get("changes")->asArray() : nullptr)
                    for (const auto &c : *list) {
                        const Value *record = c.get("record");
                        auto vm = telephony::TPHVoicemail::voicemailWithMessage(record ? *record : Value());
                        if (const Value *r = c.get("recording"); r && r->isData()) {
                            // The flag and the body are set together, and the body carries the
                            // same number as its voicemail, which ties the recording to the
                            // record.
                            vm->hasVoicemailBody = true;
                            vm->voicemailBody = telephony::TPHVoicemailBody{vm->voicemailNumber, *r->asData()};
                        }
                        auto bytes = telephony::TPHVMEncodeVoicemail(*vm);
                        if (!bytes)
                            return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorInvalidArguments,
                                                    "a voicemail that does not encode"));
                        RawChange raw;
                        raw.type = number(c, "type");
                        // The object is named by the voicemail's identifier in decimal, so 7
                        // becomes "7". It comes from the record, and an "object" field in the
                        // request is not read.
                        raw.object = std::to_string(vm->identifier);
                        raw.data = std::move(*bytes);
                        changes.push_back(std::move(raw));
                    }
                // A request without "changes" still gets here with an empty list, which lets
                // "reset" be sent alone.
                p->send(std::move(changes), flag(request, "reset"));
            } else {
                Value list = Value::array();
                for (const auto &c : p->stored()) {
                    // A change without data has no record to decode. It is listed by type and
                    // object alone, as is one whose data does not decode.
                    auto vm = c.data.empty() ? nullptr : telephony::TPHVMDecodeVoicemail(c.data);
                    Value entry = Value::dictionary();
                    entry.set("type", c.type);
                    entry.set("object", c.object);
                    if (vm) entry.set("record", vm->asNbxObject());
                    list.push(std::move(entry));
                }
                reply.set("changes", std::move(list));
            }
            return ok();
        }
        if (op == "syncSend" || op == "syncRequestReset" || op == "syncStored" || op == "syncSessions") {
            auto p = peer(text(request, "service"));
            // These requests need an existing peer too. A mistyped service is thus reported
            // instead of quietly getting a new, empty peer.
            if (!p) return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorInvalidArguments, "no such sync peer"));
            if (op == "syncSend") {
                std::vector<RawChange> changes;
                // The changes are passed on as the controller gave them, without the encoding that
                // voicemailSend does. A missing list sends none.
                if (const auto *list = request.get("changes") ? request.get("changes")->asArray() : nullptr)
                    for (const auto &c : *list) changes.push_back(RawChange::fromValue(c));
                p->send(std::move(changes), flag(request, "reset"));
            } else if (op == "syncRequestReset") {
                // Only starts the request; its effect shows later through syncStored and
                // syncSessions.
                p->requestReset();
            } else if (op == "syncStored") {
                Value list = Value::array();
                for (const auto &c : p->stored()) list.push(c.toValue());
                reply.set("changes", std::move(list));
            } else {
                Value list = Value::array();
                for (const auto &s : p->sessions()) list.push(s.toValue());
                reply.set("sessions", std::move(list));
            }
            return ok();
        }
        // A name that matches no branch is an error that repeats the name, so a misspelt op is
        // easy to find.
        return fail(Error::make(relay::RLYErrorDomain, relay::kRLYErrorInvalidArguments, "unknown op " + op));
    }
};

ControlServer::ControlServer(Private, std::shared_ptr<State> state) : s_(std::move(state)) {}

// The listener is cancelled before the State is released, so new controllers are turned off first.
ControlServer::~ControlServer() { cancel(); }

// Stops the listener only and leaves accepted connections as they are. Their handlers hold the
// State weakly and ignore requests once it is gone.
void ControlServer::cancel() {
    if (s_->listener) s_->listener->cancel();
}

void ControlServer::addSyncPeer(const std::string &service, bool master) { s_->peerMade(service, master); }

// Builds the State completely, then opens the service. Returns null, with the reason in error, if
// the listener cannot be made; the peers made up to then go with the State.
std::shared_ptr<ControlServer> ControlServer::create(std::shared_ptr<SimulatedPhone> phone, const std::string &service,
                                                     Error *error) {
    auto state = std::make_shared<State>();
    state->phone = std::move(phone);
    // Read through the state, because the phone argument has been moved from by now.
    state->syncFolder = state->phone->storeFolder() + "/Sync";
    // The peers come before the listener is activated, since handle uses them without checking for
    // null.
    state->twinUnlock = TwinUnlockPeer::create(state->phone);
    state->accountPrompts = AccountPromptPeer::create(state->phone);
    state->attestation = AttestationPeer::create(state->phone);
    state->credentials = CredentialsPeer::create(state->phone);
    state->listener = launch::ServiceListener::create(service, nullptr, error);
    if (!state->listener) return nullptr;
    // The State owns the listener and the listener its handler, so a strong reference here would
    // keep all three alive for good.
    std::weak_ptr<State> weak = state;
    state->listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto s = weak.lock();
        if (!s || !event.peer) return;
        auto peer = event.peer;
        // Checked before the connection is activated, so none of its messages is handled if it
        // lacks the entitlement.
        if (!peer->hasEntitlement(kPhoneSimControlEntitlement)) {
            logger().error("Refusing the control connection of %@: not entitled", peer->peer());
            peer->cancel();
            return;
        }
        // Each controller on its own queue: a long wait of one holds no other.
        peer->setTargetQueue(dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.control"));
        // The handler belongs to the connection itself, so it too must hold it weakly or the
        // connection would never be freed.
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setEventHandler([weak, weakPeer](const Value &message) {
            auto s2 = weak.lock();
            auto c = weakPeer.lock();
            if (!s2 || !c || ipc::isErrorEvent(message)) return;
            // Null when the sender expects no answer. The request is carried out all the same, and
            // only the sending is skipped below.
            Value answer = ipc::createReply(message);
            // Asked again at each request: a peer that exec'd since is caught.
            if (!c->hasEntitlement(kPhoneSimControlEntitlement)) {
                // The log line depends on mayLogRefusal, but the refusal does not: the request is
                // turned down whether or not it is logged.
                if (c->mayLogRefusal()) logger().error("Refusing a control request of %@: not entitled", c->peer());
                if (answer.isNull()) return;
                answer.set("ok", false);
                answer.set("error",
                           Error::make(relay::RLYErrorDomain, relay::kRLYErrorNotEntitled, "not entitled").toValue());
                c->send(answer);
                return;
            }
            Value reply = s2->handle(message);
            if (answer.isNull()) return;
            // The fields are copied into the answer made from the message, as that is what links
            // it to the request. The dictionary is there to read because handle returns one on
            // every path.
            for (const auto &[k, v] : *reply.asDictionary()) answer.set(k, v);
            c->send(answer);
        });
        // Comes after the queue and the handler are set, so the first message already finds both.
        peer->activate();
    });
    // Last of all, for the same reason: from here on controllers may connect, even before create
    // has returned.
    state->listener->activate();
    return std::make_shared<ControlServer>(Private{}, state);
}

}  // namespace platform::phonesim
