/*
 * Turns a property list of chats, messages and attachments into rows of the messages database,
 * inside one transaction. seedFromValue checks the outer shape first, then walks the three lists,
 * reading each entry through a Reader that remembers a key of the wrong type. The order matters: a
 * message names its chat and an attachment names its message by guid, so the named rows are
 * written first. The first refused entry stops the work, and the transaction is rolled back.
 */
#include "platform/chatdb/chat_seed.h"

#include <cstdint>

#include "platform/base/format.h"
#include "platform/value/plist.h"

namespace platform::chatdb {

namespace {

// Reads the fields of one entry, which must outlive it. A missing key gives an empty or zero value
// and is no error; a wrong type puts the key in problem. Reading goes on after that, so problem
// names the last bad key, and the caller must look at it before using the values.
struct Reader {
    const Value &entry;
    std::string problem;

    std::string text(const char *key) {
        const Value *v = entry.get(key);
        if (!v) return {};
        if (!v->isString()) problem = key;
        return v->stringValue();
    }
    int64_t integer(const char *key) {
        const Value *v = entry.get(key);
        if (!v) return 0;
        if (!v->asInt()) {
            problem = key;
            return 0;
        }
        return *v->asInt();
    }
    bool flag(const char *key) {
        const Value *v = entry.get(key);
        if (!v) return false;
        if (!v->isBool()) problem = key;
        return v->boolValue();
    }
};

// Returns false so that a caller can set the reason and give up in one statement; a null why drops
// the reason.
bool fail(std::string *why, const std::string &text) {
    if (why) *why = text;
    return false;
}

}  // namespace

// On false the reason is in why, if given, with the entry counted from 0: a first chat whose
// handles are a string gives "chat 0: handles".
bool seedFromValue(ChatDatabase &db, const Value &seed, std::string *why) {
    if (!seed.isDictionary()) return fail(why, "the seed is not a dictionary");
    // A missing list reads as an empty one, so a seed may hold messages alone. The static array
    // keeps the returned pointer valid after the lambda returns.
    auto list = [&](const char *key) -> const Value::Array * {
        static const Value::Array none;
        const Value *v = seed.get(key);
        return v ? v->asArray() : &none;
    };
    // Checked before the transaction begins, so there is nothing to undo here and the loops below
    // can dereference the lists.
    for (const char *key : {"chats", "messages", "attachments"})
        if (!list(key)) return fail(why, format("\"%s\" is not an array", key));

    if (!db.beginTransaction()) return fail(why, "the store is busy");
    bool ok = true;
    size_t index = 0;
    for (const Value &c : *list("chats")) {
        Reader r{c, {}};
        ChatRecord chat;
        chat.guid = r.text("guid");
        if (const Value *handles = c.get("handles")) {
            // A handle that is not a string spoils the whole chat; the others are kept in the
            // order given.
            if (!handles->isArray()) r.problem = "handles";
            for (const Value &h : handles->isArray() ? *handles->asArray() : Value::Array{}) {
                if (!h.isString()) r.problem = "handles";
                chat.handles.push_back(h.stringValue());
            }
        }
        if (const Value *properties = c.get("properties")) {
            // Properties that are not a dictionary, or that do not serialize, leave data empty,
            // and the chat is refused rather than stored without them.
            auto data = properties->isDictionary() ? plist::serialize(*properties, plist::Format::Binary) : std::nullopt;
            if (data)
                chat.propertyData = std::move(*data);
            else
                r.problem = "properties";
        }
        // The add comes last so that it runs only for an entry that passed the other checks. It
        // returns 0 on failure, which refuses the seed with "cannot be added".
        if (!c.isDictionary() || !r.problem.empty() || chat.guid.empty() || !db.addChat(chat)) {
            ok = fail(why, format("chat %zu: %s", index, r.problem.empty() ? "cannot be added" : r.problem));
            break;
        }
        ++index;
    }
    index = 0;
    // After a failure this loop and the next run over an empty array, and control falls through to
    // the rollback.
    for (const Value &m : ok ? *list("messages") : Value::Array{}) {
        Reader r{m, {}};
        MessageRecord message;
        message.guid = r.text("guid");
        // The chat may be left out: the guid is then empty and is passed on as such.
        const std::string chat = r.text("chat");
        message.text = r.text("text");
        message.subject = r.text("subject");
        message.service = r.text("service");
        message.senderLogin = r.text("senderLogin");
        message.balloonBundleID = r.text("balloonBundleID");
        message.handle = r.text("handle");
        message.itemType = r.integer("itemType");
        message.date = r.integer("date");
        message.dateDelivered = r.integer("dateDelivered");
        message.datePlayed = r.integer("datePlayed");
        message.flags = static_cast<uint64_t>(r.integer("flags"));
        // An error code is 32 bits; another number is refused, not cut.
        const int64_t error = r.integer("error");
        if (error < 0 || error > int64_t{UINT32_MAX}) r.problem = "error";
        // For a refused number the cast result is not stored, since problem is already set:
        // 4294967296 would become 0, and -1 would become 4294967295.
        message.error = static_cast<uint32_t>(error);
        message.expireState = r.integer("expireState");
        message.chatrelOnly = r.integer("chatrelOnly");
        message.isSent = r.flag("isSent");
        message.isDelivered = r.flag("isDelivered");
        if (!m.isDictionary() || !r.problem.empty() || message.guid.empty() || !db.addMessage(message, chat)) {
            ok = fail(why, format("message %zu: %s", index, r.problem.empty() ? "cannot be added" : r.problem));
            break;
        }
        ++index;
    }
    index = 0;
    for (const Value &a : ok ? *list("attachments") : Value::Array{}) {
        Reader r{a, {}};
        AttachmentRecord attachment;
        attachment.guid = r.text("guid");
        const std::string message = r.text("message");
        attachment.path = r.text("path");
        attachment.utiType = r.text("utiType");
        attachment.mimeType = r.text("mimeType");
        attachment.isOutgoing = r.flag("isOutgoing");
        attachment.isSticker = r.flag("isSticker");
        attachment.hideAttachment = r.flag("hideAttachment");
        if (!a.isDictionary() || !r.problem.empty() || attachment.guid.empty() ||
            !db.addAttachment(attachment, message)) {
            ok = fail(why, format("attachment %zu: %s", index, r.problem.empty() ? "cannot be added" : r.problem));
            break;
        }
        ++index;
    }
    // A seed goes in whole or not at all.
    if (!ok) {
        db.rollbackTransaction();
        return false;
    }
    // A failed commit is rolled back too, so that the connection is not left inside the
    // transaction.
    if (!db.commitTransaction()) {
        db.rollbackTransaction();
        return fail(why, "the seed cannot be written");
    }
    return true;
}

}  // namespace platform::chatdb
