/*
 * Connects IPC peers to mail body controllers: a peer's operations drive a controller of its own,
 * and what that controller tells its host goes back to the same peer as events. A request goes
 * from the peer's event handler to received, which checks the entitlement, then over the main
 * queue to perform, whose result is sent as the reply. The controller is made at the peer's first
 * request that names an operation and dropped once the connection is invalid. The connection list
 * is guarded by a mutex, while the sessions rely on being touched on the main thread alone.
 */
#include "notifications/mail/inbox_alert_service.h"

#include <map>
#include <mutex>

#include "notifications/mail/tmbc_remote_message_body_server_view_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/ui/application.h"

namespace notifications {

namespace {

namespace ipc = platform::ipc;
using platform::Value;

// Made at first use and never destroyed, so code that still logs while the process exits finds it
// whole.
const platform::log::Handle &serviceLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.InboxAlertHost", "service");
    return *h;
}

// The controller's host, as events to the connected host.
class RemoteHost : public TMBCRemoteMessageBodyHost {
  public:
    // The connection is held weakly: the session must not keep a closed connection alive, and
    // events told after it has gone are dropped in tell.
    explicit RemoteHost(std::weak_ptr<ipc::Connection> peer) : peer_(std::move(peer)) {}
    void messageRendered() override { tell("messageRendered"); }
    void accountAddressesUpdated(const std::vector<std::string> &addresses) override {
        Value list = Value::array();
        for (const auto &a : addresses) list.push(Value(a));
        tell("accountAddressesUpdated", list);
    }
    void dismissIfNotYetShowing() override { tell("dismissIfNotYetShowing"); }
    void quickLookAnimatedIn(bool v) override { tell("quickLookAnimatedIn", Value(v)); }
    void longLookAnimatedIn(bool v) override { tell("longLookAnimatedIn", Value(v)); }
    void animatedToLongLook(bool v) override { tell("animatedToLongLook", Value(v)); }
    void longLookDismissed(bool v) override { tell("longLookDismissed", Value(v)); }
    void longLookSlidDownAndDismissed(bool v) override { tell("longLookSlidDownAndDismissed", Value(v)); }
    void iconTapped() override { tell("iconTapped"); }
    void quickLookTapped() override { tell("quickLookTapped"); }
    void longLookContentTapped() override { tell("longLookContentTapped"); }
    void actionExecuted() override { tell("actionExecuted"); }
    void dismissedInActionMenu() override { tell("dismissedInActionMenu"); }
    void dismissedByDragging() override { tell("dismissedByDragging"); }
    void scrolledToPosition(double y) override { tell("scrolledToPosition", Value(y)); }
    void scrollingEndedAtPosition(double y) override { tell("scrollingEndedAtPosition", Value(y)); }
    void draggingWillBegin() override { tell("draggingWillBegin"); }
    void sendingRelatedToCurrentMessageStarted() override { tell("sendingRelatedToCurrentMessageStarted"); }
    void replyOptionsRequestedForSeveralRecipients() override { tell("replyOptionsRequestedForSeveralRecipients"); }
    void composerCancelled() override { tell("composerCancelled"); }

  private:
    // A null value means the event has no argument and the key is left out; false is an argument,
    // so longLookAnimatedIn(false) goes out as {"event": "longLookAnimatedIn", "value": false}.
    void tell(const char *name, const Value &value = Value()) {
        auto peer = peer_.lock();
        if (!peer) return;
        Value event = Value::dictionary();
        event.set("event", name);
        if (!value.isNull()) event.set("value", value);
        peer->send(event);
    }
    std::weak_ptr<ipc::Connection> peer_;
};

// Owns both ends of one peer's body. Erasing the session in gone releases them, which is why that
// happens on the main thread too.
struct Session {
    std::shared_ptr<RemoteHost> host;
    std::shared_ptr<TMBCRemoteMessageBodyServerViewController> controller;  // main thread only
};

// Null both for a missing key and for a value that is not a string, so callers treat the two
// alike. The result points into v and must not outlive it.
const std::string *stringAt(const Value &v, const char *key) {
    const Value *e = v.get(key);
    return e ? e->asString() : nullptr;
}

}  // namespace

// The service object holds the lasting reference; event handlers and queued blocks hold weak ones,
// so dropping the service lets the state go even while the listener or a peer still has a handler.
struct InboxAlertService::State : std::enable_shared_from_this<InboxAlertService::State> {
    std::shared_ptr<ipc::Listener> listener;
    std::mutex mutex;
    // These references keep the accepted connections alive, as the handlers hold their peer
    // weakly. The raw pointer is the key in both maps.
    std::map<const ipc::Connection *, std::shared_ptr<ipc::Connection>> peers;
    // Main thread only.
    std::map<const ipc::Connection *, Session> sessions;

    void accepted(const std::shared_ptr<ipc::Connection> &peer) {
        {
            std::lock_guard lock(mutex);
            peers[peer.get()] = peer;
        }
        // A strong reference here would form a cycle: the state owns the peer, the peer its
        // handler, and the handler the state.
        std::weak_ptr<State> weak = shared_from_this();
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setEventHandler([weak, weakPeer](const Value &message) {
            auto self = weak.lock();
            auto p = weakPeer.lock();
            if (self && p) self->received(p, message);
        });
        // Comes last, so that the handler is set and the peer is listed before its first event; an
        // early invalidation then finds the entry it has to erase.
        peer->activate();
    }

    void received(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
        if (ipc::isErrorEvent(message)) {
            // Other error events are ignored and leave the peer and its session in place.
            if (message == ipc::kErrorConnectionInvalid) gone(peer.get());
            return;
        }
        Value reply = ipc::createReply(message);
        // Used for refusals and results alike. A message that expects no reply gives a null one:
        // its operation still runs, but nothing is sent. The entries of extra become top-level
        // keys next to ok and error, so no operation may use those two names.
        auto answer = [peer, reply](bool ok, const std::string &error, Value extra) mutable {
            if (reply.isNull()) return;
            reply.set("ok", ok);
            if (!error.empty()) reply.set("error", error);
            if (const Value::Dictionary *d = extra.asDictionary())
                for (const auto &entry : *d) reply.set(entry.first, entry.second);
            peer->send(reply);
        };
        // Only the mail notification plug-in drives the body: anyone else could
        // show made-up messages or mark and trash the wearer's mail.
        if (!peer->hasEntitlement(kInboxAlertHostEntitlement)) {
            if (peer->mayLogRefusal())
                serviceLog().error("Refusing a host operation from %@: missing entitlement '%s'", peer->peer(),
                                   kInboxAlertHostEntitlement);
            // Answered before anything reaches the main queue, so a refused peer gets no session
            // and no controller.
            return answer(false, std::string("missing entitlement '") + kInboxAlertHostEntitlement + "'", Value());
        }
        std::weak_ptr<State> weak = shared_from_this();
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        // The controller belongs to the main thread, while this handler may run elsewhere. The
        // queue runs blocks in the order they were added, so one peer's operations keep theirs.
        platform::dispatch::Queue::main()->async([weak, weakPeer, message, answer]() mutable {
            auto self = weak.lock();
            auto p = weakPeer.lock();
            if (!self || !p) return;
            std::string error;
            Value extra = Value::dictionary();
            const bool ok = self->perform(p, message, extra, error);
            answer(ok, error, extra);
        });
    }

    // Finds the peer's session or makes it. A new controller also becomes the root of the key
    // window, in place of the one set for an earlier peer. The reference stays valid while other
    // sessions are added, but not once this one is erased.
    Session &sessionFor(const std::shared_ptr<ipc::Connection> &peer) {
        auto it = sessions.find(peer.get());
        if (it != sessions.end()) return it->second;
        Session s;
        s.host = std::make_shared<RemoteHost>(peer);
        s.controller = TMBCRemoteMessageBodyServerViewController::createWithHost(s.host);
        // The service's own headless window draws the body.
        if (auto window = platform::ui::UIWindow::keyWindow()) window->setRootViewController(s.controller);
        return sessions[peer.get()] = std::move(s);
    }

    // Main thread.
    bool perform(const std::shared_ptr<ipc::Connection> &peer, const Value &m, Value &extra, std::string &error) {
        // Gives false so that a branch can set the error and leave in one statement; the refusals
        // below all come before anything is put into extra.
        auto refuse = [&error](std::string why) {
            error = std::move(why);
            return false;
        };
        const std::string *op = stringAt(m, "op");
        if (!op) return refuse("no op");
        auto text = [&](const char *key) {
            const std::string *s = stringAt(m, key);
            return s ? *s : std::string();
        };
        auto number = [&](const char *key) {
            const Value *v = m.get(key);
            return v ? v->realValue() : 0.0;
        };
        // Past this point the session exists even if the operation is then refused; a first
        // request of "state" is enough to create it. The copied pointer keeps the controller alive
        // for the whole operation.
        auto c = sessionFor(peer).controller;
        if (*op == "prepare") c->prepareForBulletin();
        else if (*op == "show") {
            const std::string id = text("id");
            // An empty identifier is how the controller says that it waits for nothing, so it
            // cannot name a message. The other texts may be empty or absent.
            if (id.empty()) return refuse("no message identifier");
            const Value *synced = m.get("contentToBeSynced");
            c->showMessageWithIDFallbackFromFallbackSubjectFallbackMessageSnippetFallbackAccountIdContentToBeSynced(
                id, text("from"), text("subject"), text("snippet"), text("accountId"), synced && synced->boolValue());
        } else if (*op == "showFake") {
            c->showFakeMessageWithIDFromSubjectMessageBody(text("id"), text("from"), text("subject"), text("body"));
        } else if (*op == "mode") {
            const Value *mode = m.get("mode");
            // Tests that a number is there, not that it differs from zero: mode 0 passes.
            if (!mode || !mode->asUInt()) return refuse("no mode");
            c->setPresentationMode(*mode->asUInt());
        } else if (*op == "animateIn") c->animateInLongLookWithDuration(number("duration"));
        else if (*op == "animateDismiss") c->animateDismissLongLook();
        else if (*op == "markRead") c->markMessageAsRead();
        else if (*op == "forceDisplay") c->notifyForcingDisplay();
        else if (*op == "reply") {
            const Value *type = m.get("sendingType");
            if (!type || !type->asInt()) return refuse("no sending type");
            c->respondWithSelectedReplyOption(*type->asInt());
        } else if (*op == "actionItems" || *op == "selectActionItem") {
            auto view = c->contentView();
            // One copy of the list serves both the range check and the choice. Without a view it
            // is empty, so every index is refused below and the view is not used while null.
            const auto items = view ? view->actionItems() : std::vector<std::shared_ptr<platform::ui::KUICActionItem>>{};
            if (*op == "actionItems") {
                Value list = Value::array();
                for (const auto &item : items) {
                    Value entry = Value::dictionary();
                    entry.set("title", item->title());
                    entry.set("action", item->action());
                    list.push(std::move(entry));
                }
                extra.set("items", list);
            } else {
                const Value *index = m.get("index");
                // With 2 items, indexes 0 and 1 pass and 2 is refused; a missing or negative index
                // is refused as well.
                if (!index || !index->asUInt() || *index->asUInt() >= items.size())
                    return refuse("no such action item");
                view->bulletinActionMenuDidSelectItem(items[*index->asUInt()]);
            }
        } else if (*op == "state") {
            // Before a message is stored, the reply simply lacks messageId and status; waitingFor
            // and fallback are there in either case.
            if (const auto &message = c->message()) {
                extra.set("messageId", message->messageId);
                extra.set("status", Value(message->status));
            }
            extra.set("waitingFor", c->messageIdWaitingFor());
            extra.set("fallback", c->renderingFallbackUI());
            if (auto view = c->contentView()) extra.set("textLength", static_cast<int64_t>(view->messageContentText().size()));
        } else {
            return refuse("unknown host operation " + *op);
        }
        // Says that the operation was handed to the controller, not that its effect is complete:
        // the end of an animation or a rendering comes later as an event.
        return true;
    }

    // The pointer is just a key here. The connection may be destroyed before the queued block
    // runs, so the block must not dereference it. Going through the main queue also puts the erase
    // behind operations already queued, which would otherwise create the session anew.
    void gone(const ipc::Connection *peer) {
        {
            std::lock_guard lock(mutex);
            peers.erase(peer);
        }
        std::weak_ptr<State> weak = shared_from_this();
        platform::dispatch::Queue::main()->async([weak, peer] {
            if (auto self = weak.lock()) self->sessions.erase(peer);
        });
    }
};

std::shared_ptr<InboxAlertService> InboxAlertService::createWithListener(std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto state = std::make_shared<State>();
    state->listener = listener;
    std::weak_ptr<State> weak = state;
    listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        // Events that bring no peer have nothing to accept. If the state has gone, the peer is
        // cancelled rather than left waiting for answers.
        if (!event.peer) return;
        if (auto self = weak.lock()) self->accepted(event.peer);
        else event.peer->cancel();
    });
    listener->activate();
    return std::make_shared<InboxAlertService>(state);
}

// Stops the listener first, then takes the whole list under the lock and cancels the peers outside
// it. Cancelling may lead to gone, which locks the same mutex, and that mutex is not recursive.
void InboxAlertService::cancel() {
    s_->listener->cancel();
    std::map<const ipc::Connection *, std::shared_ptr<ipc::Connection>> peers;
    {
        std::lock_guard lock(s_->mutex);
        peers.swap(s_->peers);
    }
    for (auto &entry : peers) entry.second->cancel();
}

}  // namespace notifications
