/*
 * Keeps the call records of the telephony service and answers requests made of them as
 * dictionaries. A request passes through handle, which lets handleRequest check it, check the
 * sender's rights and act; if the generation moved, handle stores a snapshot with the posted names
 * as one change. Clients that ask for "Calls" with "Since" are given the stored changes they
 * missed. Ended calls stay listed until reapEnded drops them as a separate change. Nothing here
 * takes a lock, so the caller must serialize requests; the in-process path holds its store's
 * mutex.
 */
#include "platform/telephony/call_service.h"

#include <random>

#include "platform/base/format.h"
#include "platform/base/utf8.h"
#include "platform/dispatch/clock.h"

namespace platform::telephony {

Value callServiceError(const char *code) {
    Value v = Value::dictionary();
    v.set("Error", code);
    return v;
}

namespace {

// Operations open to a peer with either right; a name in neither this list nor the control one is
// refused as "BadRequest" before rights are looked at.
bool isClientOperation(const std::string &op) {
    return op == "Calls" || op == "Dial" || op == "Disconnect" || op == "Pull" ||
           op == "RegisterIdentifierException" || op == "SetCivicInfo" || op == "DialerTone";
}

bool isControlOperation(const std::string &op) {
    return op == "Ring" || op == "Place" || op == "Connect" || op == "Hold" || op == "End" || op == "Set" ||
           op == "Log";
}

const std::string *stringField(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v ? v->asString() : nullptr;
}

// Numbers and names are text: a call holding other bytes could not be
// written out as text to those who list the calls.
bool holdsText(const TUCall &call) {
    return isValidUTF8(call.handle().value) && isValidUTF8(call.callerNameFromNetwork());
}

}  // namespace

// Clients compare this text to notice a restart, so each start needs its own. The first draw is
// widened before the shift to fill the upper half: draws of 1 and 2 give "0000000100000002".
std::string CallService::newInstance() {
    std::random_device random;
    const uint64_t bits = (uint64_t(random()) << 32) ^ random();
    return platform::format("%016llx", static_cast<unsigned long long>(bits));
}

// The result points into calls_, so it must not be kept across anything that adds or removes
// calls. Each record needs an "ID", which addCall sets.
Value *CallService::find(const std::string &id) {
    for (Value &call : calls_)
        if (call.get("ID")->stringValue() == id) return &call;
    return nullptr;
}

// Bounds a log by dropping its oldest entries, so a peer that repeats a request cannot make it
// grow without end.
void CallService::record(std::deque<Value> &log, Value entry) {
    log.push_back(std::move(entry));
    while (log.size() > kMaxRecorded) log.pop_front();
}

// Leaves the generation alone: the caller must announce the new call through changed. A null
// result means the fields did not form a valid call and nothing was stored, though the ID number
// is used up.
Value CallService::addCall(const Value &request, int status) {
    Value record = Value::dictionary();
    record.set("ID", platform::format("call-%llu", static_cast<unsigned long long>(nextId_++)));
    record.set("Status", status);
    for (const char *key : {"Handle", "Name", "OnPairedDevice", "Service", "SupportsRelay", "Conferenced"})
        if (const Value *v = request.get(key)) record.set(key, *v);
    if (!request.get("OnPairedDevice")) record.set("OnPairedDevice", true);
    record.set("Outgoing", status == kTUCallStatusSending);
    // Only what parses as a call is kept.
    auto call = TUCall::fromValue(record);
    if (!call || !holdsText(*call)) return Value();
    // Stores the parsed call written back rather than the request's own fields. Later steps read
    // Status, Service, OnPairedDevice and SupportsRelay without a null check, so the written
    // record has to hold them.
    Value clean = call->toValue();
    calls_.push_back(clean);
    return clean;
}

bool isCallChangeNotification(std::string_view name) {
    for (const char *known : kCallChangeNotifications)
        if (name == known) return true;
    return false;
}

// posted must not be null and may already hold names from earlier work. With two names there and
// one added by this request, from is 2 and the stored change gets just the third. A request that
// leaves the generation as it was stores no change.
Value CallService::handle(const Value &request, CallPeerRights rights, std::vector<std::string> *posted) {
    const uint64_t before = generation_;
    const size_t from = posted->size();
    Value reply = handleRequest(request, rights, posted);
    if (generation_ != before) recordChange(*posted, from);
    return reply;
}

// Must run after the calls and generation are updated, since the snapshot taken here is what a
// client adopts for this change. Only the newest kMaxRecentChanges are kept; a client further
// behind misses older names but still gets the current calls from callsReply.
void CallService::recordChange(const std::vector<std::string> &posted, size_t from) {
    Value change = snapshot();
    Value names = Value::array();
    for (size_t i = from; i < posted.size(); ++i) names.push(posted[i]);
    change.set("Notifications", names);
    changes_.push_back(std::move(change));
    while (changes_.size() > kMaxRecentChanges) changes_.pop_front();
}

// At generation 9, "Since" 7 with the matching instance returns changes 8 and 9, oldest first,
// beside the current calls. Another instance, or a "Since" that is no unsigned number, counts as 0
// and returns all the changes still kept. Without "Since" the reply is the plain snapshot.
Value CallService::callsReply(const Value &request) const {
    Value reply = snapshot();
    const Value *sinceField = request.get("Since");
    if (!sinceField) return reply;
    const Value *instanceField = request.get("Instance");
    const std::string *instance = instanceField ? instanceField->asString() : nullptr;
    // Another start's generations say nothing about this one's.
    const uint64_t since = instance && *instance == instance_ && sinceField->asUInt() ? *sinceField->asUInt() : 0;
    Value changes = Value::array();
    for (const Value &change : changes_)
        if (*change.get("Generation")->asUInt() > since) changes.push(change);
    reply.set("Changes", changes);
    return reply;
}

Value CallService::handleRequest(const Value &request, CallPeerRights rights, std::vector<std::string> *posted) {
    if (!request.isDictionary()) return callServiceError("BadRequest");
    const std::string *opField = stringField(request, "Operation");
    if (!opField) return callServiceError("BadRequest");
    const std::string op = *opField;
    if (isClientOperation(op)) {
        if (!rights.client && !rights.control) return callServiceError("NotEntitled");
    } else if (isControlOperation(op)) {
        if (!rights.control) return callServiceError("NotEntitled");
    } else {
        return callServiceError("BadRequest");
    }
    Value reply = Value::dictionary();
    // Handle detects a change by the generation alone, so a step that alters a call must raise it,
    // here or directly. It goes up once per request however many names are posted.
    auto changed = [&](std::initializer_list<const char *> names) {
        ++generation_;
        for (const char *n : names) posted->push_back(n);
    };

    if (op == "Calls") return callsReply(request);
    if (op == "Log") {
        // The lists run oldest first and hold what the bounded logs still keep, while "Pulls" is a
        // running count.
        Value dials = Value::array(), disconnects = Value::array();
        for (const Value &d : dials_) dials.push(d);
        for (const Value &d : disconnects_) disconnects.push(d);
        reply.set("Dials", dials);
        reply.set("Disconnects", disconnects);
        reply.set("Pulls", pulls_);
        for (auto [key, log] : {std::pair<const char *, const std::deque<Value> *>{"IdentifierExceptions",
                                                                                   &identifierExceptions_},
                                {"CivicInfo", &civicInfo_},
                                {"Tones", &tones_},
                                {"LasdMessages", &lasdMessages_}}) {
            Value list = Value::array();
            for (const Value &v : *log) list.push(v);
            reply.set(key, list);
        }
        return reply;
    }
    if (op == "RegisterIdentifierException") {
        const std::string *client = stringField(request, "Client");
        if (!client || client->empty() || client->size() > kMaxCivicField) return callServiceError("BadRequest");
        record(identifierExceptions_, Value(*client));
        return reply;
    }
    if (op == "SetCivicInfo") {
        Value entry = Value::dictionary();
        // All five fields must be present as strings within the size limit, though they may be
        // empty. One bad field refuses the request before anything is logged.
        for (const char *key : {"Client", "CountryCode", "State", "City", "PostalCode"}) {
            const std::string *field = stringField(request, key);
            if (!field || field->size() > kMaxCivicField) return callServiceError("BadRequest");
            entry.set(key, *field);
        }
        record(civicInfo_, entry);
        return reply;
    }
    if (op == "DialerTone") {
        // The dialer's key tones, as its sound controller plays them.
        const std::string *action = stringField(request, "Action");
        const Value *character = request.get("Character");
        if (!action || (*action != "Play" && *action != "Stop") || !character || !character->isInt())
            return callServiceError("BadRequest");
        const int64_t code = character->intValue();
        // Accepts 0 to 11 and 14; for example -1, 12, 13 and 15 are refused.
        if (code < 0 || code > 14 || code == 12 || code == 13) return callServiceError("BadRequest");
        Value entry = Value::dictionary();
        entry.set("Action", *action);
        entry.set("Character", code);
        record(tones_, entry);
        return reply;
    }
    if (op == "Dial") {
        const Value *r = request.get("Request");
        auto dial = r ? TUDialRequest::fromValue(*r) : std::nullopt;
        if (!dial || !isValidUTF8(dial->handle.value)) return callServiceError("BadRequest");
        // Checked before the dial is logged, so a dial refused for space leaves no entry. Ended
        // calls count towards the limit until reapEnded removes them.
        if (calls_.size() >= kMaxCalls) return callServiceError("TooManyCalls");
        record(dials_, dial->toValue());
        Value fields = Value::dictionary();
        fields.set("Handle", dial->handle.toValue());
        fields.set("Service", dial->service);
        fields.set("OnPairedDevice", dial->onPairedDevice);
        reply.set("Call", addCall(fields, kTUCallStatusSending));
        changed({TUCallCenterCallStatusChangedNotification});
        return reply;
    }
    if (op == "Pull") {
        int64_t pulled = 0;
        for (Value &call : calls_) {
            // With one call already here, one on the phone with relay and one on the phone
            // without, only the second moves and "Pulled" is 1.
            if (!call.get("OnPairedDevice")->boolValue() || !call.get("SupportsRelay")->boolValue()) continue;
            call.set("OnPairedDevice", false);
            call.set("Hosted", true);
            ++pulled;
        }
        // Counts requests, including those that moved nothing; such a request succeeds without a
        // new generation.
        ++pulls_;
        reply.set("Pulled", pulled);
        if (pulled)
            changed({TUCallCenterCallContinuityStateChangedNotification, TUCallCenterCallStatusChangedNotification});
        return reply;
    }
    if (op == "Ring" || op == "Place") {
        // A ringing call may come from a withheld number; a placed one goes to a number, as a client's dial does.
        const Value *h = request.get("Handle");
        auto placed = h ? TUHandle::fromValue(*h) : std::nullopt;
        if (!placed || (op == "Place" && placed->value.empty())) return callServiceError("BadRequest");
        if (calls_.size() >= kMaxCalls) return callServiceError("TooManyCalls");
        Value call = addCall(request, op == "Ring" ? kTUCallStatusRinging : kTUCallStatusSending);
        // Returning before changed keeps a refused record from producing a change.
        if (call.isNull()) return callServiceError("BadRequest");
        reply.set("Call", call);
        changed({TUCallCenterCallStatusChangedNotification});
        return reply;
    }

    // The rest act on one call.
    const std::string *id = stringField(request, "ID");
    if (!id) return callServiceError("BadRequest");
    // Nothing below adds or removes calls, so this pointer holds until the request is answered.
    Value *call = find(*id);
    if (!call) return callServiceError("NoSuchCall");
    const bool video = call->get("Service")->intValue() == kTUCallServiceVideo;
    // Raises the generation once through changed, then appends the extra names directly, so they
    // all belong to the same change.
    auto statusChanged = [&](std::initializer_list<const char *> more) {
        changed({TUCallCenterCallStatusChangedNotification});
        if (video) posted->push_back(TUCallCenterVideoCallStatusChangedNotification);
        for (const char *n : more) posted->push_back(n);
    };
    // The status before this request: Disconnect overwrites the record and afterwards still needs
    // to know whether the call was ringing.
    const int status = int(call->get("Status")->intValue());
    if (op == "Disconnect") {
        auto reason = request.get("Reason") ? request.get("Reason")->asInt() : std::optional<int64_t>(0);
        const std::string *source = stringField(request, "Source");
        if (!reason) return callServiceError("BadRequest");
        Value entry = Value::dictionary();
        entry.set("ID", *id);
        entry.set("Reason", *reason);
        entry.set("Source", source ? *source : std::string());
        // Logged before the status is looked at, so disconnecting an ended call again is recorded
        // and succeeds, but causes no change.
        record(disconnects_, entry);
        if (status == kTUCallStatusDisconnected) return reply;
        call->set("Status", int(kTUCallStatusDisconnected));
        call->set("DisconnectedReason", 0);
        if (status == kTUCallStatusRinging) call->set("Declined", true);
        statusChanged({});
        return reply;
    }
    // Comes after Disconnect, which tolerates ended calls; for the other operations a call that
    // ended but is not yet reaped counts as gone.
    if (status == kTUCallStatusDisconnected) return callServiceError("NoSuchCall");
    if (op == "Connect") {
        call->set("Status", int(kTUCallStatusActive));
        // Set only once: a call connected at 100, held, and connected again at 160 keeps 100.
        if (!call->get("DateConnected")) call->set("DateConnected", dispatch::currentDateSinceReferenceDate());
        statusChanged({TUCallCenterCallConnectedNotification});
        return reply;
    }
    if (op == "Hold") {
        call->set("Status", int(kTUCallStatusHeld));
        statusChanged({});
        return reply;
    }
    if (op == "End") {
        auto reason = request.get("DisconnectedReason") ? request.get("DisconnectedReason")->asInt()
                                                        : std::optional<int64_t>(0);
        // TUCall keeps the reason as an int, hence the upper bound. A missing reason counts as 0;
        // one of the wrong type is refused.
        if (!reason || *reason < 0 || *reason > INT32_MAX) return callServiceError("BadRequest");
        call->set("Status", int(kTUCallStatusDisconnected));
        call->set("DisconnectedReason", *reason);
        statusChanged({});
        return reply;
    }
    // Set: only the fields a change names, each checked on the updated record.
    Value updated = *call;
    std::vector<const char *> names;
    for (const char *key : {"WantsHoldMusic", "SupportsRelay", "Conferenced", "Name", "Hosted"}) {
        const Value *v = request.get(key);
        if (!v) continue;
        updated.set(key, *v);
    }
    // The edits are made to a separate record and checked together, so one bad field refuses the
    // whole request and leaves the call as it was.
    auto changedCall = TUCall::fromValue(updated);
    if (!changedCall || !holdsText(*changedCall)) return callServiceError("BadRequest");
    if (request.get("WantsHoldMusic")) names.push_back(TUCallCenterCallWantsHoldMusicChangedNotification);
    // These three fields share one name, posted once even if several are given. A request with
    // "Name" and "Hosted" posts two names under one generation.
    if (request.get("SupportsRelay") || request.get("Hosted") || request.get("Conferenced"))
        names.push_back(TUCallCenterCallContinuityStateChangedNotification);
    if (request.get("Name")) names.push_back(TUCallCenterCallerIDChangedNotification);
    // A request naming none of the fields succeeds without a change.
    if (names.empty()) return reply;
    *call = updated;
    ++generation_;
    for (const char *n : names) posted->push_back(n);
    return reply;
}

// Runs outside handle, so it raises the generation and records the change itself. Called after the
// ending was delivered, it lets clients see a call as disconnected in one generation and gone in
// the next. Returns false, with nothing posted, when no call had ended.
bool CallService::reapEnded(std::vector<std::string> *posted) {
    const size_t before = calls_.size();
    std::erase_if(calls_, [](const Value &c) { return c.get("Status")->intValue() == kTUCallStatusDisconnected; });
    if (calls_.size() == before) return false;
    ++generation_;
    const size_t from = posted->size();
    posted->push_back(TUCallCenterCallStatusChangedNotification);
    recordChange(*posted, from);
    return true;
}

// Holds the full list rather than a difference, because clients replace their known calls with it
// wholesale.
Value CallService::snapshot() const {
    Value v = Value::dictionary();
    v.set("Generation", generation_);
    v.set("Instance", instance_);
    Value calls = Value::array();
    for (const Value &c : calls_) calls.push(c);
    v.set("Calls", calls);
    return v;
}

}  // namespace platform::telephony
