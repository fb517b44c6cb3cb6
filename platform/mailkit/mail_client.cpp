// The mail kit's client of corvel-maild (mail_wire.h): the process's client
// maker unless a test installs its own.

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/mailkit/mail_wire.h"

namespace platform::mailkit {

namespace {

// The handle is made on first use and never deleted, so a handler that still runs while the
// process exits can log.
const log::Handle &clientLog() {
    static const auto *h = new log::Handle("com.ovrin.mailkit", "service");
    return *h;
}

// Starts a request with its op. ask() reads that key back without a null check, so a message meant
// for ask() has to begin here.
Value request(const char *op) {
    Value m = Value::dictionary();
    m.set("op", op);
    return m;
}

Value messageList(const std::vector<TMKMessage> &messages) {
    Value list = Value::array();
    for (const auto &m : messages) list.push(messageToValue(m));
    return list;
}

// Null covers both a missing key and a value that is not a string, so callers need a single test
// before they use the text.
const std::string *stringAt(const Value &v, const char *key) {
    const Value *e = v.get(key);
    return e ? e->asString() : nullptr;
}

// Has to be owned by a shared_ptr, since start() and ask() call shared_from_this(). The connection
// and its replies are given the same serial queue, so event and reply handlers do not overlap.
// Results reach the caller through the delegate, not as return values.
class IpcMailService : public TMKMailService {
  public:
    IpcMailService() : queue_(dispatch::Queue::createSerial("com.ovrin.mailkit.service")) {}
    ~IpcMailService() override {
        if (connection_) connection_->cancel();
    }

    // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns the
    // object; called during construction it throws std::bad_weak_ptr.
    void start() {
        connection_ = ipc::Connection::createForService(kMailServiceName, queue_);
        if (!connection_) return;
        // The client owns the connection, which holds this handler. A strong pointer captured here
        // would close a cycle, and the destructor that cancels the connection would not run.
        std::weak_ptr<IpcMailService> weak = std::static_pointer_cast<IpcMailService>(shared_from_this());
        connection_->setEventHandler([weak](const Value &event) {
            if (auto self = weak.lock()) self->received(event);
        });
        // The handler is set before activation so that no event arrives without one, and the
        // subscription goes out last, on a running connection.
        connection_->activate();
        subscribe();
    }

    void requestMessageWithId(const std::string &id) override {
        Value m = request("message");
        m.set("id", id);
        ask(m, [id](IpcMailService &self, const Value &reply) {
            auto d = self.delegate();
            if (!d) return;
            // The content enters the shared store before the delegate is called, so a delegate
            // that looks it up on hearing of the message finds it.
            if (const Value *c = reply.get("content"))
                if (auto content = contentFromValue(*c)) TMKContentStore::sharedStore().setContent(*content);
            auto message = reply.get("message") ? messageFromValue(*reply.get("message")) : std::nullopt;
            // For an id it does not know or has marked deleted, the daemon answers ok without a
            // "message" key. The delegate then gets no call.
            if (!message) return;
            d->tikoMailServiceDidReplyWithMessage(&self, *message);
            // One request can lead to two calls: first the message itself, then the news that its
            // content failed to load.
            if (const Value *failed = reply.get("failed"); failed && failed->boolValue())
                d->tikoMailServiceDidReplyWithMessageContentLoadFailedForMessageWithId(&self, id);
        });
    }
    void requestAccounts() override {
        ask(request("accounts"), [](IpcMailService &self, const Value &reply) {
            auto d = self.delegate();
            if (!d) return;
            std::vector<TMKAccount> accounts;
            std::optional<std::string> error;
            const Value *list = reply.get("accounts");
            // An array counts as success even when empty: the delegate then gets no accounts and
            // no error. Entries that do not read as accounts are skipped.
            if (list && list->asArray()) {
                for (const Value &a : *list->asArray())
                    if (auto account = accountFromValue(a)) accounts.push_back(std::move(*account));
            } else {
                // A connection error comes first, as it carries no answer of the daemon; then the
                // daemon's own error text, then a fixed one.
                error = ipc::isErrorEvent(reply) ? std::string("the mail service cannot be reached")
                                                 : reply.get("error") ? reply.get("error")->stringValue()
                                                                      : std::string("no accounts");
            }
            d->tikoMailServiceDidReplyWithAccountsError(&self, accounts, error);
        });
    }
    void updateStatusOfMessages(const std::vector<TMKMessage> &messages) override {
        Value m = request("updateStatus");
        m.set("messages", messageList(messages));
        // Nothing waits for this reply. A change shows up as the "updated" event the daemon sends
        // to its subscribers, and a refusal is only logged.
        ask(m, nullptr);
    }
    void deleteMessages(const std::vector<TMKMessage> &messages) override {
        Value m = request("delete");
        m.set("messages", messageList(messages));
        ask(m, nullptr);
    }

  private:
    using Answer = std::function<void(IpcMailService &, const Value &)>;

    void subscribe() {
        ask(request("subscribe"), nullptr);
    }

    // Sends a request and hands the reply to answer, which may be null. The weak pointer lets the
    // client go away while a reply is pending; the reply is then dropped.
    void ask(const Value &m, Answer answer) {
        if (!connection_) return;
        std::weak_ptr<IpcMailService> weak = std::static_pointer_cast<IpcMailService>(shared_from_this());
        const std::string op = m.get("op")->stringValue();
        connection_->sendWithReply(m, queue_, [weak, answer, op](const Value &reply) {
            auto self = weak.lock();
            if (!self) return;
            if (ipc::isErrorEvent(reply) || !reply.get("ok") || !reply.get("ok")->boolValue())
                clientLog().error("The mail service refused \"%s\": %s", op,
                                  ipc::isErrorEvent(reply) ? ipc::errorDescription(reply)
                                                           : reply.get("error") ? reply.get("error")->stringValue()
                                                                                : std::string());
            // Runs after a refusal or connection error too, so an answer must cope with missing
            // keys. requestAccounts() relies on this to report its error.
            if (answer) answer(*self, reply);
        });
    }

    void received(const Value &event) {
        if (ipc::isErrorEvent(event)) {
            // The service went away: its next start hears us again.
            if (event == ipc::kErrorConnectionInterrupted) subscribe();
            // Other error events end here as well, since they are no mailbox news.
            return;
        }
        auto d = delegate();
        const std::string *name = stringAt(event, "event");
        // Without a delegate the whole event is dropped, a "content" event included: its content
        // does not reach the shared store.
        if (!d || !name) return;
        if (*name == "added" || *name == "updated") {
            auto message = event.get("message") ? messageFromValue(*event.get("message")) : std::nullopt;
            if (!message) return;
            if (*name == "added") d->tikoMailServiceDidAddNewMessage(this, *message);
            else d->tikoMailServiceDidUpdateMessage(this, *message);
        } else if (*name == "deleted") {
            if (const std::string *id = stringAt(event, "id")) d->tikoMailServiceDidDeleteMessageWithId(this, *id);
        } else if (*name == "content") {
            auto content = event.get("content") ? contentFromValue(*event.get("content")) : std::nullopt;
            if (!content) return;
            // Stored first, because the delegate is given only the message id and has to fetch the
            // content by it.
            TMKContentStore::sharedStore().setContent(*content);
            d->tikoMailServiceDidReceiveContentForMessageWithId(this, content->messageId);
        } else if (*name == "contentFailed") {
            if (const std::string *id = stringAt(event, "id"))
                d->tikoMailServiceDidReplyWithMessageContentLoadFailedForMessageWithId(this, *id);
        } else if (*name == "account") {
            auto account = event.get("account") ? accountFromValue(*event.get("account")) : std::nullopt;
            if (account) d->tikoMailServiceDidUpdateAccount(this, *account);
        }
    }

    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<ipc::Connection> connection_;
};

}  // namespace

std::shared_ptr<TMKMailService> makeIpcMailService() {
    auto client = std::make_shared<IpcMailService>();
    client->start();
    return client;
}

}  // namespace platform::mailkit
