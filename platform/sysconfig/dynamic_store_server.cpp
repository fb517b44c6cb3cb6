/*
 * Keeps the store's values and one watch per peer, and answers requests by their "op". handle()
 * checks a request fully before it alters anything; writes then pass through setValue() and
 * removeValue(), which call changed() when the table really changed, while "notify" calls it
 * directly. changed() pushes to each live session the keys it watches. There is no lock, so all
 * calls must come on the one serial queue that serveDynamicStore() gives to the listener, the
 * peers and the server.
 */
#include "platform/sysconfig/dynamic_store_server.h"

#include <regex.h>

#include <set>
#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/sysconfig/dynamic_store.h"

namespace platform::sysconfig {

namespace {

// Whether the matcher's time and memory stay bounded for the pattern. The
// POSIX matcher grows past any bound with counted repetitions, back-
// references and repetitions of what repeats already (a group holding a
// repetition, or two operators in a row): a few hundred bytes of them keep
// the store busy for minutes. Brackets are taken whole; a closing
// parenthesis without its opening one would reach the whole-key group.
bool boundedPattern(const std::string &text) {
    // The first entry stands for the pattern outside any group, so back() is valid throughout and
    // a size below 2 at a closing parenthesis means nothing is open.
    std::vector<bool> groups{false};  // whether each open group holds a repetition
    bool lastRepeats = false;          // the atom before holds a repetition
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '*' || c == '+' || c == '?') {
            // In "(a+)*" the plus marks the group, the parenthesis hands the mark to lastRepeats,
            // and the star is refused here. "(ab)*c+" passes, as c starts a new atom.
            if (lastRepeats) return false;
            groups.back() = true;
            lastRepeats = true;
            continue;
        }
        lastRepeats = false;
        if (c == '{') return false;
        if (c == '\\') {
            if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') return false;
            // Skips the escaped character, so "\*" is not counted as a repetition. A trailing
            // backslash passes here, but it then escapes the parenthesis compile() appends, and
            // regcomp refuses the unclosed group.
            ++i;
        } else if (c == '[') {
            size_t j = i + 1;
            if (j < text.size() && text[j] == '^') ++j;
            // A closing bracket right after "[" or "[^" is a member of the set, not its end, as in
            // "[]a]".
            if (j < text.size() && text[j] == ']') ++j;
            for (; j < text.size() && text[j] != ']'; ++j) {
                if (text[j] != '[' || j + 1 >= text.size()) continue;
                const char kind = text[j + 1];
                if (kind != ':' && kind != '=' && kind != '.') continue;
                // Skips a class such as "[:alpha:]" whole. In "[[:alpha:]]" the find gives 8, j
                // becomes 9 and the loop steps to the real end at 10; otherwise the bracket would
                // seem to end at 9. The braces build a two-character string, where parentheses
                // would mean a count and a character.
                size_t end = text.find(std::string{kind, ']'}, j + 2);
                if (end == std::string::npos) return false;
                j = end + 1;
            }
            if (j >= text.size()) return false;
            // Continues after the bracket, which counts as one atom: operators inside it are plain
            // characters, so "[*+]+" is accepted.
            i = j;
        } else if (c == '(') {
            groups.push_back(false);
        } else if (c == ')') {
            // Without this, "a)|(b" would become "^(a)|(b)$" and match any key that starts with a
            // or ends with b.
            if (groups.size() < 2) return false;
            lastRepeats = groups.back();
            groups.pop_back();
            // The mark passes outward, so "((a+)b)*" is refused although the repetition lies two
            // groups down.
            if (lastRepeats) groups.back() = true;
        }
    }
    return true;
}

// A pattern matched against whole keys; POSIX's matcher, so a peer's
// pattern cannot throw or recurse without end.
class Pattern {
  public:
    static std::unique_ptr<Pattern> compile(const std::string &text) {
        if (text.empty() || text.size() > kMaxKeyLength || !boundedPattern(text)) return nullptr;
        auto p = std::unique_ptr<Pattern>(new Pattern);
        // The group makes both anchors apply to every alternative: "a|b" becomes "^(a|b)$",
        // whereas "^a|b$" would also match "abc".
        if (::regcomp(&p->regex_, ("^(" + text + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return nullptr;
        // Set after success alone, because a failed regcomp leaves regex_ undefined and it must
        // not reach regfree.
        p->compiled_ = true;
        return p;
    }
    ~Pattern() {
        if (compiled_) ::regfree(&regex_);
    }
    bool matches(const std::string &key) const { return ::regexec(&regex_, key.c_str(), 0, nullptr, 0) == 0; }

  private:
    Pattern() = default;
    regex_t regex_{};
    bool compiled_ = false;
};

// Used for keys and patterns alike. An embedded NUL is refused because the matcher takes C strings
// and would see only the part before it.
bool validKey(const Value *key) {
    return key && key->isString() && !key->stringValue().empty() && key->stringValue().size() <= kMaxKeyLength &&
           key->stringValue().find('\0') == std::string::npos;
}

// Strings of an array entry, at most `most`; false for anything else.
bool stringList(const Value &message, const char *name, size_t most, std::vector<std::string> *out) {
    const Value *v = message.get(name);
    // A missing entry is not an error and leaves the list empty, so a watch may give keys alone.
    // One bad element fails the whole list, and out may then be partly filled.
    if (!v) return true;
    if (!v->isArray() || v->asArray()->size() > most) return false;
    for (const auto &s : *v->asArray()) {
        if (!validKey(&s)) return false;
        out->push_back(s.stringValue());
    }
    return true;
}

bool compileAll(const std::vector<std::string> &texts, std::vector<std::unique_ptr<Pattern>> *out) {
    for (const auto &t : texts) {
        auto p = Pattern::compile(t);
        if (!p) return false;
        out->push_back(std::move(p));
    }
    return true;
}

}  // namespace

struct DynamicStoreServer::Session {
    // Weak, so a watch does not keep a closed connection alive; a failed lock() marks the session
    // for removal.
    std::weak_ptr<ipc::Connection> peer;
    std::set<std::string> keys;
    std::vector<std::unique_ptr<Pattern>> patterns;

    bool watches(const std::string &key) const {
        // The exact lookup comes first and spares running the patterns.
        if (keys.count(key)) return true;
        for (const auto &p : patterns)
            if (p->matches(key)) return true;
        return false;
    }
};

DynamicStoreServer::DynamicStoreServer(std::shared_ptr<dispatch::Queue> queue)
    : queue_(std::move(queue)), log_("com.ovrin.sysconfig", "dynamic-store") {}

DynamicStoreServer::~DynamicStoreServer() = default;

void DynamicStoreServer::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    Value reply = ipc::createReply(message);
    // A null error means success, which the client recognises by the missing "error" entry. When
    // the reply is null nothing is sent, yet a write has still taken effect.
    auto answer = [&](const char *error) {
        if (reply.isNull()) return;
        if (error) reply.set("error", error);
        peer->send(reply);
    };
    const Value *op = message.get("op");
    const std::string what = op && op->isString() ? op->stringValue() : "";
    const Value *key = message.get("key");

    if (what == "watch") {
        // Parsed and compiled into locals first, so a refused watch leaves the peer's earlier one
        // untouched.
        std::vector<std::string> keys, texts;
        std::vector<std::unique_ptr<Pattern>> patterns;
        if (!stringList(message, "keys", kMaxWatchedKeys, &keys) ||
            !stringList(message, "patterns", kMaxWatchedPatterns, &texts) || !compileAll(texts, &patterns))
            return answer("bad watch");
        // The sessions of peers gone since are dropped here, so a peer that
        // comes, watches and goes again and again leaves nothing behind.
        Session *session = nullptr;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto p = (*it)->peer.lock();
            if (!p) {
                it = sessions_.erase(it);
                continue;
            }
            // The pointer survives later erasures, which move the unique_ptrs in the vector but
            // not the Sessions they own.
            if (p == peer) session = it->get();
            ++it;
        }
        if (!session) {
            sessions_.push_back(std::make_unique<Session>());
            session = sessions_.back().get();
            session->peer = peer;
        }
        // Both lists are replaced, not merged; one left out of the request becomes empty.
        session->keys = std::set<std::string>(keys.begin(), keys.end());
        session->patterns = std::move(patterns);
        return answer(nullptr);
    }
    if (what == "get") {
        if (!validKey(key)) return answer("bad key");
        // An absent key is still a success, just without a "value" entry.
        if (auto it = values_.find(key->stringValue()); it != values_.end()) reply.set("value", it->second);
        return answer(nullptr);
    }
    if (what == "getMultiple" || what == "list") {
        std::vector<std::string> keys, texts;
        std::vector<std::unique_ptr<Pattern>> patterns;
        bool ok = stringList(message, "keys", kMaxWatchedKeys, &keys) &&
                  stringList(message, "patterns", kMaxWatchedPatterns, &texts);
        // "list" is a "getMultiple" with one required pattern more, answered with the names alone.
        if (what == "list") {
            const Value *pattern = message.get("pattern");
            ok = ok && validKey(pattern);
            if (ok) texts.push_back(pattern->stringValue());
        }
        if (!ok || !compileAll(texts, &patterns)) return answer("bad pattern");
        Value::Dictionary found;
        for (const auto &k : keys)
            if (auto it = values_.find(k); it != values_.end()) found.emplace(k, it->second);
        if (!patterns.empty())
            for (const auto &[k, v] : values_)
                for (const auto &p : patterns)
                    if (p->matches(k)) {
                        // emplace keeps an existing entry, so a key both named and matched appears
                        // once.
                        found.emplace(k, v);
                        break;
                    }
        if (what == "list") {
            Value::Array list;
            for (const auto &entry : found) list.emplace_back(entry.first);
            reply.set("keys", Value(std::move(list)));
        } else {
            reply.set("values", Value(std::move(found)));
        }
        return answer(nullptr);
    }
    if (what == "set" || what == "remove" || what == "notify") {
        // Checked before the key, so a peer without the entitlement gets the same answer whatever
        // it sends. Reads and watches do not come this way.
        if (!peer->hasEntitlement(kDynamicStoreWriteEntitlement)) {
            if (peer->mayLogRefusal())
                log_.error("Refused a store write from pid %d: missing entitlement '%s'",
                           static_cast<int>(peer->peer().pid()), kDynamicStoreWriteEntitlement);
            return answer("not entitled");
        }
        if (!validKey(key)) return answer("bad key");
        const std::string k = key->stringValue();
        if (what == "set") {
            const Value *value = message.get("value");
            if (!value) return answer("no value");
            // The bound applies to new keys: with 4096 stored, an existing one can still be
            // overwritten.
            if (!values_.count(k) && values_.size() >= kMaxStoreKeys) return answer("store full");
            setValue(k, *value);
        } else if (what == "remove") {
            removeValue(k);
        } else {
            // The key need not exist; its watchers are told regardless.
            changed({k});
        }
        return answer(nullptr);
    }
    answer("unknown request");
}

void DynamicStoreServer::setValue(const std::string &key, const Value &value) {
    auto it = values_.find(key);
    if (it != values_.end() && it->second == value) return;
    values_.insert_or_assign(key, value);
    changed({key});
}

void DynamicStoreServer::removeValue(const std::string &key) {
    // erase() returns 0 for an absent key, so removing it twice announces it once.
    if (values_.erase(key)) changed({key});
}

size_t DynamicStoreServer::sessionCount() const { return sessions_.size(); }

Value DynamicStoreServer::copyValue(const std::string &key) const {
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

void DynamicStoreServer::changed(const std::vector<std::string> &keys) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto peer = (*it)->peer.lock();
        if (!peer) {
            it = sessions_.erase(it);
            continue;
        }
        Value::Array watched;
        for (const auto &k : keys)
            if ((*it)->watches(k)) watched.emplace_back(k);
        // A session gets one event with just its own keys, and none if it watches none of them.
        // The writer is not left out if it watches the key too.
        if (!watched.empty()) peer->send(Value::Dictionary{{"event", Value("changed")}, {"keys", Value(std::move(watched))}});
        ++it;
    }
}

void DynamicStoreService::end() {
    // New peers are stopped first, then the present ones ended; the empty sync block waits until
    // work already on the serial queue is done.
    if (listener) listener->cancel();
    if (peers) peers->end();
    if (queue) queue->sync([] {});
}

std::unique_ptr<DynamicStoreService> serveDynamicStore(Error *error) {
    auto service = std::make_unique<DynamicStoreService>();
    service->queue = dispatch::Queue::createSerial("com.ovrin.sysconfig.dynamic-store");
    service->listener = ipc::Listener::create(kDynamicStoreService, service->queue, error);
    if (!service->listener) return nullptr;
    service->server = std::make_shared<DynamicStoreServer>(service->queue);
    // The handler holds the server weakly, so the service's own pointer decides how long it lives.
    std::weak_ptr<DynamicStoreServer> weak = service->server;
    service->peers = ipc::PeerSet::serve(*service->listener, service->queue,
                                         [weak](const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
                                             if (auto s = weak.lock()) s->handle(peer, m);
                                         });
    // Activated last, when the server and the peer handler are in place to take the first request.
    service->listener->activate();
    return service;
}

}  // namespace platform::sysconfig
