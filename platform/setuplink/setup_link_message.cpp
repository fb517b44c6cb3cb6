/*
 * Turns a dictionary into a checked message, and a checked message into a delegate call. Decoding
 * looks the operation up in a table that gives the shape of its fields, then checks the fields by
 * that shape and copies them into the message. Delivery goes by the operation name alone and
 * repeats none of the checks, so it should be given only what decoding returned. The sender check
 * stands apart: neither decoding nor delivery calls it, so the caller has to.
 */
#include "platform/setuplink/setup_link_message.h"

#include <cmath>
#include <limits>
#include <map>

#include "platform/setuplink/setup_link_protocol.h"

namespace platform::setuplink {

namespace {

// The set of fields an operation carries. Operations with the same fields share a shape, so push
// and pop go through the same checks.
enum class Shape { None, Text, Right, Controller, Preferences, Languages, Progress };

// Built on first use and deliberately not freed, so it stays usable while other statics are
// destroyed. An operation absent from the table is refused as unknown, which also keeps out the
// wrist's own operations when they arrive as input.
const std::map<std::string, Shape, std::less<>> &shapes() {
    static const auto *table = new std::map<std::string, Shape, std::less<>>{
        {kOpLanguage, Shape::Text},
        {kOpRegion, Shape::Text},
        {kOpRemoteAvailable, Shape::None},
        {kOpTransportReachable, Shape::None},
        {kOpTransportUnreachable, Shape::None},
        {kOpShowLockedOnAnimation, Shape::None},
        {kOpSetCrownOrientation, Shape::Right},
        {kOpPrepareForInitialSync, Shape::None},
        {kOpPushController, Shape::Controller},
        {kOpPopToController, Shape::Controller},
        {kOpLocalePreferences, Shape::Preferences},
        {kOpSelectLanguage, Shape::Languages},
        {kOpSyncProgress, Shape::Progress},
        {kOpConnectionActive, Shape::None},
        {kOpConnectionInactive, Shape::None},
    };
    return *table;
}

// Returns false so that a check can end in "|| fail(...)" or "return fail(...)"; a null reason is
// allowed.
bool fail(std::string *reason, const char *why) {
    if (reason) *reason = why;
    return false;
}

// A missing field arrives as null and fails like one of the wrong type. The limit counts bytes and
// is inclusive: 256 pass, 257 fail, and an empty text passes. A null out only checks.
bool boundedText(const Value *v, std::string *out) {
    const std::string *s = v ? v->asString() : nullptr;
    if (!s || s->size() > kSetupLinkMaxString) return false;
    if (out) *out = *s;
    return true;
}

// Collects into a local list, so out is untouched when a later entry fails. An empty list passes;
// a caller that needs entries must test for that.
bool textList(const Value *v, std::vector<std::string> *out) {
    const Value::Array *a = v ? v->asArray() : nullptr;
    if (!a || a->size() > kSetupLinkMaxListEntries) return false;
    std::vector<std::string> list;
    for (const Value &e : *a) {
        std::string s;
        if (!boundedText(&e, &s)) return false;
        list.push_back(std::move(s));
    }
    if (out) *out = std::move(list);
    return true;
}

// Accepts 0 to 2147483647. Unlike the text helpers, out must not be null here.
bool integer(const Value *v, int64_t *out) {
    auto n = v ? v->asInt() : std::nullopt;
    if (!n || *n < 0 || *n > std::numeric_limits<int32_t>::max()) return false;
    *out = *n;
    return true;
}

// NaN has to be stopped here: the callers' range tests, such as real < 0 or real > 1, are both
// false for NaN and would let it through.
bool finiteReal(const Value *v, double *out) {
    auto d = v ? v->asReal() : std::nullopt;
    if (!d || !std::isfinite(*d)) return false;
    *out = *d;
    return true;
}

// May leave out partly filled when it fails; the decoder then discards the whole message.
bool decodeFields(Shape shape, const Value &m, SetupLinkMessage &out, std::string *reason) {
    switch (shape) {
    case Shape::None:
        return true;
    case Shape::Text:
        return boundedText(m.get(kKeyValue), &out.text) || fail(reason, "value is not a text of at most 256 bytes");
    case Shape::Right: {
        auto b = m.get(kKeyRight) ? m.get(kKeyRight)->asBool() : std::nullopt;
        if (!b) return fail(reason, "right is not a boolean");
        out.flag = *b;
        return true;
    }
    case Shape::Controller:
        if (!integer(m.get(kKeyType), &out.number)) return fail(reason, "type is not a controller type");
        // The range test reads out.real, so it must come after finiteReal has stored it. Zero is
        // accepted.
        if (!finiteReal(m.get(kKeyFireTime), &out.real) || out.real < 0) return fail(reason, "fireTime is not a time");
        return true;
    case Shape::Preferences: {
        const Value *p = m.get(kKeyPreferences);
        const Value::Dictionary *d = p ? p->asDictionary() : nullptr;
        if (!d || d->size() > kSetupLinkMaxListEntries) return fail(reason, "preferences is not a small dictionary");
        for (const auto &[key, value] : *d) {
            if (key.size() > kSetupLinkMaxString) return fail(reason, "a preference name is too long");
            // Both calls pass null to check without copying. A list inside a list fails, since
            // textList takes only texts as entries.
            if (!boundedText(&value, nullptr) && !textList(&value, nullptr))
                return fail(reason, "a preference is not a text or a list of texts");
        }
        // Copied whole, and only once every entry has passed.
        out.preferences = *p;
        return true;
    }
    case Shape::Languages:
        // A delegate may take the first language without testing for an empty list.
        if (!textList(m.get(kKeyLanguages), &out.languages) || out.languages.empty())
            return fail(reason, "languages is not a list of 1 to 64 texts");
        return boundedText(m.get(kKeyLocale), &out.text) || fail(reason, "locale is not a text of at most 256 bytes");
    case Shape::Progress:
        if (!finiteReal(m.get(kKeyProgress), &out.real) || out.real < 0 || out.real > 1)
            return fail(reason, "progress is not between 0 and 1");
        return integer(m.get(kKeyState), &out.number) || fail(reason, "state is not a sync state");
    }
    return fail(reason, "unknown shape");
}

}  // namespace

std::optional<SetupLinkMessage> SetupLinkMessageDecode(const Value &message, std::string *reason) {
    if (!message.isDictionary()) return fail(reason, "not a dictionary"), std::nullopt;
    // The operation's own entry counts, which leaves room for 15 others. Entries the shape doesn't
    // name are ignored, not refused.
    if (message.size() > kSetupLinkMaxEntries) return fail(reason, "too many entries"), std::nullopt;
    const Value *op = message.get(kSetupLinkOp);
    const std::string *name = op ? op->asString() : nullptr;
    if (!name) return fail(reason, "no operation"), std::nullopt;
    auto it = shapes().find(*name);
    if (it == shapes().end()) return fail(reason, "unknown operation"), std::nullopt;
    // Fields outside the operation's shape keep their defaults.
    SetupLinkMessage out;
    out.op = *name;
    if (!decodeFields(it->second, message, out, reason)) return std::nullopt;
    return out;
}

bool SetupLinkAcceptsSender(const std::shared_ptr<relay::RLYDevice> &device) {
    return device && device->isDefaultPairedDevice();
}

// An operation added to the table needs a branch here too, or it decodes well and is silently
// dropped.
void SetupLinkMessageDeliver(const SetupLinkMessage &m, KWTrestloConnectionDelegate &d) {
    const std::string &op = m.op;
    if (op == kOpRemoteAvailable) d.remoteDidBecomeAvailable();
    else if (op == kOpTransportReachable) d.transportBecameReachable();
    else if (op == kOpTransportUnreachable) d.transportBecameUnreachable();
    else if (op == kOpShowLockedOnAnimation) d.showLockedOnAnimation();
    else if (op == kOpSetCrownOrientation) d.setCrownOrientationRight(m.flag);
    else if (op == kOpPrepareForInitialSync) d.prepareForInitialSync();
    else if (op == kOpPushController) d.pushControllerTypeWithIntendedFireTime(m.number, m.real);
    else if (op == kOpPopToController) d.popToControllerTypeWithIntendedFireTime(m.number, m.real);
    else if (op == kOpLocalePreferences) d.ingestLocalePreferences(m.preferences);
    else if (op == kOpSelectLanguage) d.selectLanguageFromOvrinLanguagesAndLocale(m.languages, m.text);
    else if (op == kOpSyncProgress) d.setSyncProgressAndState(m.real, m.number);
    else if (op == kOpConnectionActive) d.connectionDidBecomeActive();
    else if (op == kOpConnectionInactive) d.connectionDidBecomeInactive();
}

}  // namespace platform::setuplink
