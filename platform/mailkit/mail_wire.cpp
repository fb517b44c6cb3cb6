/*
 * Converts the kit's message, account and content records to dictionaries and back. Writing puts
 * in every field, while reading starts from a default record and lets typed readers fill in the
 * entries that are present. A reader's failure refuses the whole record, so callers never see a
 * half-read one. The keys are repeated as literals on both sides and must be changed together.
 */
#include "platform/mailkit/mail_wire.h"

namespace platform::mailkit {

namespace {

Value strings(const std::vector<std::string> &list) {
    Value v = Value::array();
    for (const auto &s : list) v.push(Value(s));
    return v;
}

// Each reader leaves the field alone when the entry is absent and fails
// when it has another type.
bool readString(const Value &v, const char *key, std::string &out) {
    const Value *e = v.get(key);
    if (!e) return true;
    if (!e->asString()) return false;
    out = *e->asString();
    return true;
}
// An element of another type fails after earlier ones were stored in out, so the caller must
// discard its record on false, as the record readers here do.
bool readStrings(const Value &v, const char *key, std::vector<std::string> &out) {
    const Value *e = v.get(key);
    if (!e) return true;
    if (!e->asArray()) return false;
    out.clear();
    for (const Value &s : *e->asArray()) {
        if (!s.asString()) return false;
        out.push_back(*s.asString());
    }
    return true;
}
bool readBool(const Value &v, const char *key, bool &out) {
    const Value *e = v.get(key);
    if (!e) return true;
    if (!e->isBool()) return false;
    out = e->boolValue();
    return true;
}
bool readDouble(const Value &v, const char *key, double &out) {
    const Value *e = v.get(key);
    if (!e) return true;
    if (!e->isNumber()) return false;
    out = e->realValue();
    return true;
}
// Needs an unsigned value, since the status is a set of bits: a status of -1 is refused and not
// turned into a value with all bits set.
bool readStatus(const Value &v, const char *key, uint64_t &out) {
    const Value *e = v.get(key);
    if (!e) return true;
    if (!e->asUInt()) return false;
    out = *e->asUInt();
    return true;
}

}  // namespace

Value messageToValue(const TMKMessage &m) {
    Value v = Value::dictionary();
    v.set("messageId", m.messageId);
    v.set("messageIdHeader", m.messageIdHeader);
    v.set("from", m.from);
    v.set("subject", m.subject);
    v.set("preview", m.preview);
    v.set("accountId", m.accountId);
    v.set("conversationId", m.conversationId);
    v.set("to", strings(m.to));
    v.set("cc", strings(m.cc));
    v.set("dateReceived", m.dateReceived);
    v.set("dateSent", m.dateSent);
    v.set("status", Value(m.status));
    return v;
}

// A dictionary holding only messageId "m1" is accepted: its status and dates are 0, and its other
// texts and lists are empty.
std::optional<TMKMessage> messageFromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    TMKMessage m;
    // An absent identifier passes readString and leaves the field empty, so the emptiness test
    // right after it is what makes the entry required.
    if (!readString(v, "messageId", m.messageId) || m.messageId.empty() ||
        !readString(v, "messageIdHeader", m.messageIdHeader) || !readString(v, "from", m.from) ||
        !readString(v, "subject", m.subject) || !readString(v, "preview", m.preview) ||
        !readString(v, "accountId", m.accountId) || !readString(v, "conversationId", m.conversationId) ||
        !readStrings(v, "to", m.to) || !readStrings(v, "cc", m.cc) || !readDouble(v, "dateReceived", m.dateReceived) ||
        !readDouble(v, "dateSent", m.dateSent) || !readStatus(v, "status", m.status))
        return std::nullopt;
    return m;
}

Value accountToValue(const TMKAccount &a) {
    Value v = Value::dictionary();
    v.set("accountId", a.accountId);
    v.set("archiveInsteadOfTrash", a.archiveInsteadOfTrash);
    v.set("emailAddresses", strings(a.emailAddresses));
    return v;
}

// Follows the same rule as messages: the identifier is required, and the other entries keep their
// defaults when absent.
std::optional<TMKAccount> accountFromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    TMKAccount a;
    if (!readString(v, "accountId", a.accountId) || a.accountId.empty() ||
        !readBool(v, "archiveInsteadOfTrash", a.archiveInsteadOfTrash) ||
        !readStrings(v, "emailAddresses", a.emailAddresses))
        return std::nullopt;
    return a;
}

Value contentToValue(const TMKMessageContent &c) {
    Value v = Value::dictionary();
    v.set("messageId", c.messageId);
    v.set("mainAlternativeValid", c.mainAlternativeValid);
    v.set("attachments", strings(c.attachments));
    v.set("partiallyLoaded", c.partiallyLoaded);
    // The archived bytes go out as they are; turning them into text is left to
    // unarchiveMessageText.
    v.set("textData", Value(c.textData));
    return v;
}

std::optional<TMKMessageContent> contentFromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    TMKMessageContent c;
    if (!readString(v, "messageId", c.messageId) || c.messageId.empty() ||
        !readBool(v, "mainAlternativeValid", c.mainAlternativeValid) ||
        !readStrings(v, "attachments", c.attachments) || !readBool(v, "partiallyLoaded", c.partiallyLoaded))
        return std::nullopt;
    // Absent text data leaves empty bytes and is no failure. Bytes are checked only for being
    // data, not for holding a readable archive.
    if (const Value *data = v.get("textData")) {
        if (!data->asData()) return std::nullopt;
        c.textData = *data->asData();
    }
    return c;
}

// An empty array gives an empty list, which is different from nullopt; one bad entry refuses the
// good ones with it.
std::optional<std::vector<TMKMessage>> messagesFromValue(const Value &v) {
    if (!v.asArray()) return std::nullopt;
    std::vector<TMKMessage> out;
    for (const Value &e : *v.asArray()) {
        auto m = messageFromValue(e);
        if (!m) return std::nullopt;
        out.push_back(std::move(*m));
    }
    return out;
}

}  // namespace platform::mailkit
