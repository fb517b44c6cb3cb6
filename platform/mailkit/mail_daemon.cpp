/*
 * Keeps the mailbox in maps keyed by id, mirrors them in one property-list file and serves
 * requests against them. A request enters at handle(), which picks control() or client() by its op
 * once the peer's entitlement is checked. A change to stored data follows a fixed order: copy the
 * maps, change them, save, and on a failed write put the copy back; only then do subscribers get
 * the event and the peer its reply. The failure marks are the exception, as they live in memory
 * alone. The maps have no lock, so calls must come one at a time.
 */
#include "platform/mailkit/mail_daemon.h"

#include <filesystem>

#include "platform/base/utf8.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::mailkit {

namespace {

const log::Handle &daemonLog() {
    static const auto *h = new log::Handle("com.ovrin.corvel-maild", "store");
    return *h;
}

const std::string *stringAt(const Value &v, const char *key) {
    const Value *e = v.get(key);
    return e ? e->asString() : nullptr;
}

// A change that cannot be stored is refused: the tool and the mail view
// hear it, and the mailbox keeps what the store holds.
constexpr const char *kCannotWrite = "the mail store cannot be written";

}  // namespace

// A full copy of the four maps, taken before a change. The subscriber list is left out, so undoing
// a change does not drop or revive a subscriber.
struct MailServer::Snapshot {
    std::map<std::string, Stored> messages;
    std::map<std::string, TMKAccount> accounts;
    std::map<std::string, TMKMessageContent> contents;
    std::map<std::string, bool> failed;
};

MailServer::Snapshot MailServer::snapshot() const { return {messages_, accounts_, contents_, failed_}; }

// Replaces the maps whole, so iterators and references into them from before the call must not be
// used afterwards.
void MailServer::restore(Snapshot snapshot) {
    messages_ = std::move(snapshot.messages);
    accounts_ = std::move(snapshot.accounts);
    contents_ = std::move(snapshot.contents);
    failed_ = std::move(snapshot.failed);
}

MailServer::MailServer() { load(); }

// Fills the empty maps at construction. Only a file that fails to parse or has no "messages" array
// is set aside; a single entry that does not read is skipped and the rest is kept.
void MailServer::load() {
    const std::string path = paths::resolve(kMailStoreFile);
    std::error_code ec;
    // A first start has no file, which is no error: the mailbox begins empty and nothing is
    // logged.
    if (!std::filesystem::exists(path, ec)) return;
    Error error;
    auto stored = plist::readFile(path, &error);
    // Gives null for an unread store, a missing key or a value that is not an array. This makes
    // "messages" required below, while "accounts" and "contents" may be absent.
    auto list = [&](const char *key) -> const Value::Array * {
        const Value *v = stored ? stored->get(key) : nullptr;
        return v ? v->asArray() : nullptr;
    };
    if (!stored || !list("messages")) {
        daemonLog().error("The mail store does not read (%@); it is kept aside and a new one begun", error);
        paths::setAsideUnreadable(path);
        return;
    }
    for (const Value &entry : *list("messages")) {
        auto m = entry.get("message") ? messageFromValue(*entry.get("message")) : std::nullopt;
        if (!m) continue;
        const Value *deleted = entry.get("deleted");
        // Keyed by the record's own id, so of two entries with the same id the later one wins. A
        // missing "deleted" key means not deleted.
        messages_[m->messageId] = Stored{*m, deleted && deleted->boolValue()};
    }
    if (auto *accounts = list("accounts"))
        for (const Value &entry : *accounts)
            if (auto a = accountFromValue(entry)) accounts_[a->accountId] = *a;
    if (auto *contents = list("contents"))
        for (const Value &entry : *contents)
            if (auto c = contentFromValue(entry)) contents_[c->messageId] = *c;
}

// Writes the whole mailbox on each call, however small the change. failed_ is not part of it, so
// failure marks are gone after a restart. The maps are not touched here on failure; undoing the
// change is left to the caller.
bool MailServer::save() {
    Value messages = Value::array(), accounts = Value::array(), contents = Value::array();
    for (const auto &entry : messages_) {
        Value v = Value::dictionary();
        v.set("message", messageToValue(entry.second.message));
        // Deleted messages are written too, with their mark, so that after a restart a late status
        // update for one is still ignored.
        v.set("deleted", entry.second.deleted);
        messages.push(std::move(v));
    }
    for (const auto &entry : accounts_) accounts.push(accountToValue(entry.second));
    for (const auto &entry : contents_) contents.push(contentToValue(entry.second));
    Value store = Value::dictionary();
    store.set("messages", messages);
    store.set("accounts", accounts);
    store.set("contents", contents);
    const std::string path = paths::resolve(kMailStoreFile);
    std::error_code ec;
    // The result in ec is not looked at: if the directory is missing, the write below fails and
    // reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    Error error;
    if (plist::writeFileAtomically(path, store, plist::Format::Binary, &error)) return true;
    daemonLog().error("Cannot write the mail store: %@", error);
    return false;
}

// The single way a request ends. With ok false the error text tells the peer why.
void MailServer::answer(const std::shared_ptr<ipc::Connection> &peer, Value reply, bool ok,
                        const std::string &error) {
    // A null reply means there is nothing to answer on; setting keys and sending are skipped,
    // while the work of the request stands.
    if (reply.isNull()) return;
    reply.set("ok", ok);
    if (!error.empty()) reply.set("error", error);
    peer->send(reply);
}

// Sends the event and prunes the list in the same pass: a peer that is gone or whose send fails is
// not carried over. Subscribers need no explicit way to leave.
void MailServer::broadcast(const Value &event) {
    std::vector<std::weak_ptr<ipc::Connection>> kept;
    for (const auto &weak : subscribers_)
        if (auto peer = weak.lock(); peer && peer->send(event)) kept.push_back(weak);
    subscribers_.swap(kept);
}

void MailServer::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    const std::string *op = stringAt(message, "op");
    if (!op) return answer(peer, ipc::createReply(message), false, "no op");
    // These names need the control entitlement. A name added here also needs its own branch in
    // control(), ahead of the last else, or it is treated as "show". "deleteMessage" is control's
    // op; the client's "delete" is a different one.
    static const char *const kControl[] = {"add", "content", "fail", "update", "deleteMessage", "show"};
    for (const char *c : kControl)
        if (*op == c) {
            if (!peer->hasEntitlement(kMailControlEntitlement)) {
                // Only the log line depends on mayLogRefusal(); the peer is answered with the
                // refusal either way.
                if (peer->mayLogRefusal())
                    daemonLog().error("Refusing \"%s\" from %@: missing entitlement '%s'", *op, peer->peer(),
                                      kMailControlEntitlement);
                return answer(peer, ipc::createReply(message), false,
                              std::string("missing entitlement '") + kMailControlEntitlement + "'");
            }
            return control(peer, *op, message);
        }
    // Ops outside the list above, unknown ones included, are checked against the client
    // entitlement, so a peer without it learns of that and not that the op is unknown. The control
    // entitlement alone does not open client ops.
    if (!peer->hasEntitlement(kMailClientEntitlement)) {
        if (peer->mayLogRefusal())
            daemonLog().error("Refusing \"%s\" from %@: missing entitlement '%s'", *op, peer->peer(),
                              kMailClientEntitlement);
        return answer(peer, ipc::createReply(message), false,
                      std::string("missing entitlement '") + kMailClientEntitlement + "'");
    }
    client(peer, *op, message);
}

void MailServer::client(const std::shared_ptr<ipc::Connection> &peer, const std::string &op, const Value &message) {
    Value reply = ipc::createReply(message);
    if (op == "subscribe") {
        // Held as a weak pointer, so a subscription does not keep a closed connection alive;
        // broadcast() drops it later.
        subscribers_.push_back(peer);
        return answer(peer, reply, true);
    }
    if (op == "message") {
        const std::string *id = stringAt(message, "id");
        if (!id) return answer(peer, reply, false, "no id");
        auto it = messages_.find(*id);
        // An unknown or deleted id is answered with ok and no "message" key, so the peer has to
        // test for the key and not for ok.
        if (it != messages_.end() && !it->second.deleted) {
            if (!reply.isNull()) reply.set("message", messageToValue(it->second.message));
            if (auto c = contents_.find(*id); c != contents_.end() && !reply.isNull())
                reply.set("content", contentToValue(c->second));
            if (failed_.count(*id) && !reply.isNull()) reply.set("failed", true);
        }
        return answer(peer, reply, true);
    }
    if (op == "accounts") {
        Value list = Value::array();
        for (const auto &entry : accounts_) list.push(accountToValue(entry.second));
        if (!reply.isNull()) reply.set("accounts", list);
        return answer(peer, reply, true);
    }
    // Both ops take a list of whole records but use only id and status from each. "delete" stores
    // the status too before it marks the message.
    if (op == "updateStatus" || op == "delete") {
        const Value *list = message.get("messages");
        auto messages = list ? messagesFromValue(*list) : std::nullopt;
        if (!messages) return answer(peer, reply, false, "no messages");
        // Subscribers hear of the messages this changed only.
        auto before = snapshot();
        std::vector<std::string> changed;
        for (const auto &m : *messages) {
            auto it = messages_.find(m.messageId);
            // Given ids A, B and C, where B is unknown and C already deleted, only A is changed
            // and announced. An id listed twice is announced twice by "updateStatus", but once by
            // "delete", since the second pass finds it marked.
            if (it == messages_.end() || it->second.deleted) continue;  // nothing made up is stored
            it->second.message.status = m.status;
            changed.push_back(m.messageId);
            if (op == "delete") it->second.deleted = true;
        }
        // The list is saved once and stands or falls as a whole: a failed write undoes every
        // message in it. When nothing changed, no write is made and the answer is still ok.
        if (!changed.empty() && !save()) {
            restore(std::move(before));
            return answer(peer, reply, false, kCannotWrite);
        }
        for (const auto &id : changed) {
            // The lookup cannot miss: ids in changed were found above, and deletion marks an entry
            // without erasing it.
            auto it = messages_.find(id);
            const auto status = static_cast<unsigned long long>(it->second.message.status);
            if (op == "delete")
                daemonLog().notice("Deleted message %s (status %llu)", id, status);
            else
                daemonLog().notice("Message %s has status %llu", id, status);
            Value event = Value::dictionary();
            if (op == "delete") {
                event.set("event", "deleted");
                event.set("id", id);
            } else {
                event.set("event", "updated");
                event.set("message", messageToValue(it->second.message));
            }
            broadcast(event);
        }
        return answer(peer, reply, true);
    }
    answer(peer, reply, false, "unknown op " + op);
}

// Handles one op on one message. Branches that only refuse return before they change a map; those
// that change stored data save before they build the event.
void MailServer::control(const std::shared_ptr<ipc::Connection> &peer, const std::string &op, const Value &message) {
    Value reply = ipc::createReply(message);
    const std::string *id = stringAt(message, "id");
    auto before = snapshot();
    // Moves the copy out of before, so it can run only once, and it invalidates known. Callers
    // therefore return straight away.
    auto refuseUnstored = [&] {
        restore(std::move(before));
        answer(peer, reply, false, kCannotWrite);
    };
    auto known = id ? messages_.find(*id) : messages_.end();
    if (op == "add") {
        auto m = message.get("message") ? messageFromValue(*message.get("message")) : std::nullopt;
        if (!m) return answer(peer, reply, false, "no message record");
        if (const Value *a = message.get("account")) {
            auto account = accountFromValue(*a);
            if (!account) return answer(peer, reply, false, "no account record");
            accounts_[account->accountId] = *account;
        }
        // Must be worked out before the next line overwrites the entry. A new id gives "added", a
        // live one "updated", and a deleted one "added" again, as subscribers were told it was
        // gone. The count test comes first so that operator[] does not insert an entry here.
        const bool added = !messages_.count(m->messageId) || messages_[m->messageId].deleted;
        messages_[m->messageId] = Stored{*m, false};
        failed_.erase(m->messageId);
        if (!save()) return refuseUnstored();
        daemonLog().notice("Stored message %s of account %s", m->messageId, m->accountId);
        Value event = Value::dictionary();
        event.set("event", added ? "added" : "updated");
        event.set("message", messageToValue(*m));
        broadcast(event);
        return answer(peer, reply, true);
    }
    // "add" is done by now, as it alone may name a new message. A missing id also ends here, so
    // *id is valid below. Deleted messages are still found, which lets "show" report them.
    if (known == messages_.end()) return answer(peer, reply, false, "no such message");
    Value event = Value::dictionary();
    if (op == "content") {
        const std::string *text = stringAt(message, "text");
        if (!text) return answer(peer, reply, false, "no text");
        // The text is kept archived as a property-list string, which holds
        // only UTF-8: other bytes would be stored as an empty text.
        if (!isValidUTF8(*text)) return answer(peer, reply, false, "the text is not UTF-8");
        TMKMessageContent content;
        content.messageId = *id;
        content.mainAlternativeValid = true;
        const Value *partial = message.get("partial");
        // Without a "partial" key the content counts as fully loaded.
        content.partiallyLoaded = partial && partial->boolValue();
        content.textData = archiveMessageText(*text);
        contents_[*id] = content;
        // Text that arrives after a "fail" clears the mark, so later "message" replies no longer
        // carry "failed".
        failed_.erase(*id);
        if (!save()) return refuseUnstored();
        daemonLog().notice("Content of message %s arrived", *id);
        event.set("event", "content");
        event.set("content", contentToValue(content));
    } else if (op == "fail") {
        // Kept in memory only, so there is no save and nothing to undo. Content stored earlier
        // stays.
        failed_[*id] = true;
        daemonLog().notice("Content of message %s failed to load", *id);
        event.set("event", "contentFailed");
        event.set("id", *id);
    } else if (op == "update") {
        const Value *status = message.get("status");
        // This tests whether an unsigned integer is present, not its value, so a status of 0 is
        // accepted.
        if (!status || !status->asUInt()) return answer(peer, reply, false, "no status");
        known->second.message.status = *status->asUInt();
        if (!save()) return refuseUnstored();
        event.set("event", "updated");
        event.set("message", messageToValue(known->second.message));
    } else if (op == "deleteMessage") {
        // The entry stays in the map as a marker; "message" requests and status updates pass it
        // over from now on.
        known->second.deleted = true;
        if (!save()) return refuseUnstored();
        event.set("event", "deleted");
        event.set("id", *id);
    } else {  // show
        // Changes nothing, so it returns before the broadcast below, where event would still be
        // empty.
        if (!reply.isNull()) {
            reply.set("message", messageToValue(known->second.message));
            reply.set("deleted", known->second.deleted);
        }
        return answer(peer, reply, true);
    }
    broadcast(event);
    answer(peer, reply, true);
}

}  // namespace platform::mailkit
