/*
 * Carries named UI triggers from an asker through the shell to the provider registered for the
 * name, and the outcome back. In a provider's process the registry keeps the names, tells them to
 * the shell over a connection it remakes after a failure, and hands incoming triggers to providers
 * on the main queue. In the shell the hub maps each name to the connection that registered it, or
 * to the shell's own registry, and relays. The registry's state is guarded by its mutex; the hub
 * has no lock, so its entries must be touched on its queue only. The functions at the end are
 * blocking requests for a tool.
 */
#include "platform/shell/ui_trigger.h"

#include <atomic>
#include <chrono>

#include "platform/base/format.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/reply.h"
#include "platform/log/log.h"
#include "platform/shell/app_states.h"

namespace platform::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kTriggerTimeout = 10s;

const log::Handle &logger() {
    // Allocated and not freed, so it can still be used while other static objects are destroyed at
    // exit.
    static const log::Handle *h = new log::Handle("com.ovrin.corvel-shelld", "uitrigger");
    return *h;
}

// Null stands both for a missing key and for a value that is not a string. Use the pointer only
// while m is alive.
const std::string *stringEntry(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->asString() : nullptr;
}

// Takes a pointer so that what stringEntry returns can be passed straight in, null included.
bool validName(const std::string *name) { return name && !name->empty() && name->size() <= kUITriggerNameMax; }

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

// A completion that runs once, whoever calls it how often.
WHLSUIProvider::Completion once(WHLSUIProvider::Completion completion) {
    // Copies of the returned function share this flag. The exchange reads and sets it in one step,
    // so of two threads calling at the same moment only one gets through.
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [completion = std::move(completion), called](bool success, const std::string &message) {
        if (called->exchange(true)) return;
        if (completion) completion(success, message);
    };
}

}  // namespace

// ---- the process's registry ----

PLATFORM_RUNTIME_REGISTER(WHLSUITriggerRegistration) {
    c.classMethod<&WHLSUITriggerRegistration::sharedInstance>("sharedInstance");
}

std::shared_ptr<WHLSUITriggerRegistration> WHLSUITriggerRegistration::sharedInstance() {
    // The shared_ptr is needed because methods here call shared_from_this. It is not freed, so the
    // registry is not torn down at exit while queued blocks may still use it.
    static auto *s = new std::shared_ptr<WHLSUITriggerRegistration>(std::make_shared<WHLSUITriggerRegistration>());
    return *s;
}

WHLSUITriggerRegistration::~WHLSUITriggerRegistration() {
    if (connection_) connection_->cancel();
}

void WHLSUITriggerRegistration::addUIProviderForUITriggerNameEnglishUsage(
    const std::shared_ptr<WHLSUIProvider> &provider, const std::string &name,
    const std::optional<std::string> &englishUsage) {
    // The entry holds the provider weakly: the caller must keep it alive, and its name stays
    // registered after its death until it is removed. Registering a name again replaces the
    // earlier provider.
    if (!provider || !validName(&name)) return;
    {
        std::lock_guard lock(mutex_);
        entries_[name] = {provider, englishUsage};
    }
    // Called after the lock's scope has ended, because announce takes mutex_ itself.
    announce(name, englishUsage);
}

void WHLSUITriggerRegistration::removeUIProviderWithUITriggerName(const std::shared_ptr<WHLSUIProvider> &provider,
                                                                  const std::string &name) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(name);
        if (it == entries_.end()) return;
        auto held = it->second.provider.lock();
        // Only the present holder may remove a live entry. If A registers a name and B then
        // registers it too, a late removal by A leaves B's entry alone. Once the holder has died,
        // any caller may remove the name.
        if (held && held != provider) return;
        entries_.erase(it);
    }
    withdraw(name);
}

// The names come in sorted order and include those whose provider has died.
std::vector<std::string> WHLSUITriggerRegistration::_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto &[name, entry] : entries_) out.push_back(name);
    return out;
}

void WHLSUITriggerRegistration::_deliver(const std::string &name, const Value &dictionary, int64_t reason,
                                         WHLSUIProvider::Completion completion) {
    // A provider that completes twice would otherwise send two replies to one request.
    completion = once(std::move(completion));
    // An unknown name leaves this empty and so ends in the same failure as a provider that has
    // died. The provider is looked up again on the main queue, as it may go before the block runs.
    std::weak_ptr<WHLSUIProvider> weak;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(name);
        if (it != entries_.end()) weak = it->second.provider;
    }
    auto self = std::static_pointer_cast<WHLSUITriggerRegistration>(shared_from_this());
    dispatch::Queue::main()->async([self, weak, name, dictionary, reason, completion] {
        auto provider = weak.lock();
        if (!provider) return completion(false, "No provider for UI trigger " + name);
        logger().info("UI trigger %@ to its provider", name);
        provider->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            self, name, dictionary, reason, completion);
    });
}

void WHLSUITriggerRegistration::_setLocalHub(const std::shared_ptr<UITriggerHub> &hub) {
    std::map<std::string, Entry> entries;
    {
        std::lock_guard lock(mutex_);
        hub_ = hub;
        // Kept apart from the weak hub_: if the hub dies without being unset, names are still not
        // sent to the service.
        local_ = hub != nullptr;
        // Copied because announce locks mutex_. As the hub is already set, each announce below
        // goes to it and not over a connection.
        entries = entries_;
    }
    // The shell's own hub going away is the shell stopping: its providers
    // must not name their triggers to the shell's service, which would
    // start the shell again.
    if (!hub) return;
    for (const auto &[name, entry] : entries) announce(name, entry.usage);
}

void WHLSUITriggerRegistration::_reset() {
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<dispatch::TimerSource> retry;
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
        hub_.reset();
        local_ = false;
        connection = std::move(connection_);
        // What the registrations before the reset scheduled ends with them.
        ++resets_;
        // With both members now null, a late report from the old connection no longer matches the
        // current one, and a new retry can be scheduled.
        retry = std::move(retry_);
    }
    if (retry) retry->cancel();
    if (connection) connection->cancel();
}

void WHLSUITriggerRegistration::announce(const std::string &name, const std::optional<std::string> &usage,
                                         std::optional<uint64_t> round) {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        // Only a retry passes a round. One made in round 0 stops once a reset has raised the count
        // to 1; the test is made for each name because a reset can fall between two of them.
        if (round && *round != resets_) return;
        if (local_) {
            if (auto hub = hub_.lock()) hub->registerLocal(name, usage);
            return;
        }
        ensureConnection();
        connection = connection_;
    }
    Value m = request("uiTriggerRegister");
    m.set("name", name);
    if (usage) m.set("usage", *usage);
    // Null means that no connection could be made, and a retry is due whatever is current. A
    // failed send names its connection, so that it counts only while that one is still in use.
    if (!connection) retryLater(nullptr);
    else if (!connection->send(m)) retryLater(connection.get());
}

// The shell is not there (yet, or again): a fresh connection tells it every
// name once it is. What a connection put aside since (by a reset or an
// earlier retry) reports late asks for nothing: the current one is not broken.
void WHLSUITriggerRegistration::retryLater(const ipc::Connection *from) {
    const auto pause = shellDefaultsPause(kUITriggerRetryIntervalKey, kUITriggerRetryInterval);
    std::lock_guard lock(mutex_);
    if (from && from != connection_.get()) return;
    // One timer serves all names: if three sends fail in a row, the first schedules the retry and
    // the others return here. With no names left there is nothing to tell.
    if (retry_ || entries_.empty()) return;
    if (connection_) connection_->cancel();
    // Cleared so that the next announce makes a new connection through ensureConnection.
    connection_.reset();
    // The registry owns the timer and the timer owns its block, so a strong pointer here would
    // keep the registry alive through itself.
    std::weak_ptr<WHLSUITriggerRegistration> weak =
        std::static_pointer_cast<WHLSUITriggerRegistration>(shared_from_this());
    retry_ = dispatch::TimerSource::create(dispatch::Queue::global(), [weak, round = resets_] {
        auto self = weak.lock();
        if (!self) return;
        std::map<std::string, Entry> entries;
        {
            std::lock_guard lock(self->mutex_);
            // A retry handed over just as a reset cancelled it.
            if (self->resets_ != round) return;
            // Cleared before the names are sent: if a send fails again, retryLater must find no
            // retry pending, or it would return and the retries would end.
            self->retry_.reset();
            // A hub set in the meantime has already been given the names by _setLocalHub.
            if (self->local_) return;
            entries = self->entries_;
        }
        for (const auto &[name, entry] : entries) self->announce(name, entry.usage, round);
    });
    retry_->schedule(pause);
    retry_->resume();
}

void WHLSUITriggerRegistration::withdraw(const std::string &name) {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (local_) {
            if (auto hub = hub_.lock()) hub->unregisterLocal(name);
            return;
        }
        // No connection is opened just to withdraw a name. The entry is already gone, so a later
        // retry leaves it out; for the same reason a failed send below needs no retry.
        connection = connection_;
    }
    Value m = request("uiTriggerUnregister");
    m.set("name", name);
    if (connection) connection->send(m);
}

// Under mutex_.
void WHLSUITriggerRegistration::ensureConnection() {
    if (connection_) return;
    connection_ = ipc::Connection::createForService(kShellServiceName,
                                                    dispatch::Queue::createSerial("com.ovrin.shell.uitrigger"));
    // Left null on failure, which announce takes as a reason to retry.
    if (!connection_) return;
    std::weak_ptr<WHLSUITriggerRegistration> weak =
        std::static_pointer_cast<WHLSUITriggerRegistration>(shared_from_this());
    // Tells which connection an event came from. Locking it in the handler keeps that connection
    // alive during the call, so its address cannot meanwhile belong to a newer one when retryLater
    // compares the two.
    std::weak_ptr<ipc::Connection> mine = connection_;
    connection_->setEventHandler([weak, mine](const Value &event) {
        auto self = weak.lock();
        auto connection = mine.lock();
        if (self && connection) self->receive(event, connection.get());
    });
    connection_->activate();
}

// With no connection named, an interruption counts as one of the current connection.
void WHLSUITriggerRegistration::_receive(const Value &message) { receive(message, nullptr); }

void WHLSUITriggerRegistration::receive(const Value &message, const ipc::Connection *from) {
    // Must come before the general error test below, which would drop it without a retry.
    if (message == ipc::kErrorConnectionInterrupted) {
        // A shell started again knows nothing: tell it every name once more,
        // after a pause. At once, a provider on its way out with the rest of
        // the system would start the shell again just as it stopped.
        retryLater(from);
        return;
    }
    if (ipc::isErrorEvent(message) || !message.isDictionary()) return;
    const std::string *type = stringEntry(message, "requestType");
    const std::string *name = stringEntry(message, "name");
    if (!type || *type != "uiTrigger" || !validName(name)) return;
    const Value *dictionary = message.get("dictionary");
    const Value *reason = message.get("reason");
    // Weak, so that a provider holding on to its completion does not keep the connection open.
    std::weak_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    Value reply = ipc::createReply(message);
    // A missing dictionary is delivered as a null Value and a missing reason as 0.
    _deliver(*name, dictionary ? *dictionary : Value(), reason ? reason->intValue(0) : 0,
             [connection, reply](bool success, const std::string &text) mutable {
                 auto c = connection.lock();
                 if (!c || reply.isNull()) return;
                 reply.set("result", success);
                 if (!text.empty()) reply.set("message", text);
                 c->send(reply);
             });
}

// ---- the shell's hub ----

void UITriggerHub::handle(const std::shared_ptr<ipc::Connection> &peer, const std::string &type, const Value &message,
                          Value reply) {
    // Captures by reference, so it may be used only within this call. The trigger path answers
    // later and builds its own, which owns what it needs.
    auto answer = [&](bool result, const std::string &text) { ipc::sendResult(*peer, reply, result, text, "message"); };
    // Stands before the types are told apart, so registering, listing and triggering all need the
    // entitlement. Whether the refusal is logged depends on mayLogRefusal; the refusal itself does
    // not.
    if (!peer->hasEntitlement(kUITriggerEntitlement)) {
        if (peer->mayLogRefusal())
            logger().error("Refusing \"%s\" from %@: missing entitlement '%s'", type, peer->peer(), kUITriggerEntitlement);
        return answer(false, std::string("missing entitlement '") + kUITriggerEntitlement + "'");
    }
    const std::string *name = stringEntry(message, "name");
    if (type == "uiTriggerRegister") {
        if (!validName(name)) return;
        const std::string *usage = stringEntry(message, "usage");
        // The newest registration of a name wins, even over another peer's. The raw pointer is
        // kept for comparison only, and null in its place marks an entry of the shell's own
        // registry.
        entries_[*name] = {peer, peer.get(), usage ? std::optional<std::string>(*usage) : std::nullopt};
        logger().info("UI trigger %@ registered by %@", *name, peer->peer());
        return;
    }
    if (type == "uiTriggerUnregister") {
        if (!validName(name)) return;
        auto it = entries_.find(*name);
        // A peer that has lost the name to a later one cannot withdraw it.
        if (it != entries_.end() && it->second.key == peer.get()) entries_.erase(it);
        return;
    }
    if (type == "uiTriggers") {
        if (reply.isNull()) return;
        Value::Array list;
        for (const auto &[n, entry] : entries_) {
            Value item = Value::dictionary();
            item.set("name", n);
            if (entry.usage) item.set("usage", *entry.usage);
            list.push_back(std::move(item));
        }
        reply.set("triggers", Value(std::move(list)));
        peer->send(reply);
        return;
    }
    if (type == "uiTrigger") return trigger(peer, message, std::move(reply));
}

void UITriggerHub::trigger(const std::shared_ptr<ipc::Connection> &peer, const Value &message, Value reply) {
    const std::string *name = stringEntry(message, "name");
    const Value *dictionary = message.get("dictionary");
    const Value *reason = message.get("reason");
    std::weak_ptr<ipc::Connection> asker = peer;
    // Runs after this call has returned, so it holds its own copy of the reply and only a weak
    // pointer to the asker. If the asker has gone, the answer is dropped.
    auto answer = [asker, reply](bool result, const std::string &text) mutable {
        if (auto p = asker.lock()) ipc::sendResult(*p, reply, result, text, "message");
    };
    // validName would refuse a long name too; testing the length first lets the asker hear the
    // limit.
    if (name && name->size() > kUITriggerNameMax)
        return answer(false, platform::format("A UI trigger's name is at most %zu bytes", kUITriggerNameMax));
    if (!validName(name)) return answer(false, "A UI trigger needs a name");
    if (dictionary && !dictionary->isDictionary() && !dictionary->isNull())
        return answer(false, "A UI trigger's dictionary must be a dictionary");
    auto it = entries_.find(*name);
    if (it == entries_.end()) return answer(false, "No provider for UI trigger " + *name);
    logger().notice("UI trigger %@ from %@", *name, peer->peer());
    const Value args = dictionary ? *dictionary : Value();
    const int64_t why = reason ? reason->intValue(0) : 0;
    if (!it->second.key) {
        // The completion may run on another queue, so the answer is brought back to the hub's.
        // Copying the queue rather than the hub lets this work even if the hub goes first.
        auto queue = queue_;
        WHLSUITriggerRegistration::sharedInstance()->_deliver(
            *name, args, why, [queue, answer](bool success, const std::string &text) mutable {
                queue->async([answer, success, text]() mutable { answer(success, text); });
            });
        return;
    }
    auto registrant = it->second.peer.lock();
    if (!registrant) {
        // The peer is gone but its entry is still here. It is dropped, and the asker gets the same
        // text as for a name nobody registered.
        entries_.erase(it);
        return answer(false, "No provider for UI trigger " + *name);
    }
    // These are the keys that WHLSUITriggerRegistration::receive reads at the other end.
    Value ask = request("uiTrigger");
    ask.set("name", *name);
    ask.set("dictionary", args);
    ask.set("reason", why);
    // The name is copied because the pointer leads into the message, which need not outlive this
    // call. An error event in place of a reply is answered as a failure, and so is a reply without
    // "result".
    registrant->sendWithReply(ask, queue_, [answer, n = *name](const Value &r) mutable {
        if (!r.isDictionary() || ipc::isErrorEvent(r)) return answer(false, "The provider of " + n + " did not answer");
        const Value *result = r.get("result");
        const std::string *text = stringEntry(r, "message");
        answer(result && result->boolValue(), text ? *text : std::string());
    });
}

void UITriggerHub::peerGone(const ipc::Connection *peer) {
    // One peer may hold several names, and all of them go. The pointer must not be null, since
    // that is the key of the shell's own entries and would erase those.
    std::erase_if(entries_, [&](const auto &e) { return e.second.key == peer; });
}

void UITriggerHub::registerLocal(const std::string &name, const std::optional<std::string> &usage) {
    // The registry calls this with its mutex held, so the work is only queued here and does not
    // wait. The strong pointer keeps the hub alive until the block runs.
    auto self = shared_from_this();
    queue_->async([self, name, usage] { self->entries_[name] = {{}, nullptr, usage}; });
}

void UITriggerHub::unregisterLocal(const std::string &name) {
    auto self = shared_from_this();
    queue_->async([self, name] {
        auto it = self->entries_.find(name);
        // A peer may have registered the name since; its key is not null, and its entry stays.
        if (it != self->entries_.end() && !it->second.key) self->entries_.erase(it);
    });
}

// ---- the tool's side ----

namespace {

// Blocks for up to kTriggerTimeout. Each failure gives a null Value, which the callers recognise
// by its not being a dictionary.
Value ask(const Value &message, Error *error) {
    std::optional<Value> answer = ipc::askOnce(kShellServiceName, message, kTriggerTimeout, error);
    if (!answer) return {};
    Value reply = std::move(*answer);
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        setError(error, Error::make(kShellErrorDomain, kShellErrorUnavailable,
                                    "the shell did not answer: " + ipc::errorDescription(reply)));
        return {};
    }
    return reply;
}

}  // namespace

// No value means that the shell gave no usable answer. A trigger that was refused or failed still
// returns a result, with false and the text that came with it.
std::optional<UITriggerResult> sendUITrigger(const std::string &name, const Value &dictionary, int64_t reason,
                                             Error *error) {
    Value m = request("uiTrigger");
    m.set("name", name);
    if (!dictionary.isNull()) m.set("dictionary", dictionary);
    m.set("reason", reason);
    Value reply = ask(m, error);
    if (!reply.isDictionary()) return std::nullopt;
    const Value *result = reply.get("result");
    const std::string *text = stringEntry(reply, "message");
    return UITriggerResult{result && result->boolValue(), text ? *text : std::string()};
}

std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> listUITriggers(Error *error) {
    Value reply = ask(request("uiTriggers"), error);
    if (!reply.isDictionary()) return std::nullopt;
    const Value *list = reply.get("triggers");
    // The hub sends a list only on success. A refusal, for instance for a missing entitlement,
    // comes as a result and a "message", and that text goes into the error.
    if (!list || !list->asArray()) {
        const std::string *text = stringEntry(reply, "message");
        setError(error, Error::make(kShellErrorDomain, kShellErrorRefused,
                                    "the shell refused: " + (text ? *text : std::string())));
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const Value &item : *list->asArray()) {
        const std::string *n = stringEntry(item, "name");
        const std::string *u = stringEntry(item, "usage");
        // An item without a name is passed over and does not fail the whole list.
        if (n) out.emplace_back(*n, u ? std::optional<std::string>(*u) : std::nullopt);
    }
    return out;
}

}  // namespace platform::shell
