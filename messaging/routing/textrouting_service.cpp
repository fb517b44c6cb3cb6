/*
 * Serves routing, expire and watchdog requests that arrive over IPC and sends back the
 * controller's answers. Messages are received on the main queue, where the sender's entitlement is
 * checked, and are then dispatched on a serial work queue. The answer returns to the main queue,
 * which fills in and sends the reply. A count of requests in flight, changed only on the main
 * queue, lets the process exit once it has been idle.
 */
#include "messaging/routing/textrouting_service.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "messaging/routing/routing_preferences.h"
#include "messaging/routing/textrouting_agent_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"

namespace messaging {

using platform::Value;

namespace {

const platform::log::Handle &log() { return message_services_log(); }

// Takes the part after the last slash, so /usr/libexec/tool gives tool; a path with no slash is
// returned whole.
std::string processNameOf(const platform::ipc::PeerIdentity &peer) {
    const auto slash = peer.executable.rfind('/');
    return slash == std::string::npos ? peer.executable : peer.executable.substr(slash + 1);
}

}  // namespace

std::optional<int64_t> TextRoutingCallbackInterval(double seconds) {
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // values.
    if (!(seconds > 0)) return std::nullopt;
    // Held to the longest wait the clock takes, so no interval leaves the integer.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(platform::dispatch::waitOfSeconds(seconds));
    // Rounding up keeps the client from asking too early: 200.4 becomes 201. The floor of 1 covers
    // a positive value so small that the clock's wait comes out as zero.
    return std::max<int64_t>(1, wait.count());
}

// Fills in the defaults before construction, because the constructor passes the main queue on to
// the controller. The result has to be owned by a shared_ptr, since later steps call
// weak_from_this().
std::shared_ptr<TextRoutingService> TextRoutingService::create(Options options) {
    if (!options.mainQueue) options.mainQueue = platform::dispatch::Queue::main();
    if (!options.exit) options.exit = [](int status) { std::exit(status); };
    return std::shared_ptr<TextRoutingService>(new TextRoutingService(std::move(options)));
}

TextRoutingService::TextRoutingService(Options options)
    : options_(std::move(options)),
      work_(platform::dispatch::Queue::createSerial("textroutingagentQueue")) {
    textroutingagentController::sharedInstance().setMainQueue(options_.mainQueue);
}

void TextRoutingService::serve(const std::shared_ptr<platform::ipc::Listener> &listener) {
    std::weak_ptr<TextRoutingService> weak = weak_from_this();
    auto main = options_.mainQueue;
    // The handlers hold weak pointers, so the listener does not keep the service alive and a
    // connection does not own itself through its own handler.
    listener->setEventHandler([weak, main](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        std::weak_ptr<platform::ipc::Connection> connection = event.peer;
        // The queue and handler are set before activate() so that the first message already finds
        // both in place.
        event.peer->setTargetQueue(main);
        event.peer->setEventHandler([weak, connection](const Value &message) {
            auto self = weak.lock();
            auto c = connection.lock();
            if (self && c) self->handleEvent(c, message);
        });
        event.peer->activate();
    });
    listener->activate();
}

void TextRoutingService::handleEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
    if (!event.isDictionary() || event.contains(platform::ipc::kErrorKey)) return;
    // The entitlement is checked on each message, not when the peer connects. A refused peer is
    // cancelled before the request is counted, so it never delays the idle exit.
    if (!peer->hasEntitlement(kTextRoutingClientEntitlement)) {
        const auto identity = peer->peer();
        log().error("Denying nbx connection, task does not have entitlement: %s  (%s:%d)", kTextRoutingClientEntitlement,
                    processNameOf(identity), identity.pid());
        peer->cancel();
        return;
    }
    log().info("received message from peer(%d): %s", peer->peer().pid(),
               event.get("command") ? event.get("command")->stringValue() : std::string());
    ++inFlight_;
    auto transaction = std::make_shared<platform::ipc::Transaction>();
    Value reply = platform::ipc::createReply(event);
    std::weak_ptr<TextRoutingService> weak = weak_from_this();
    std::weak_ptr<platform::ipc::Connection> connection = peer;
    auto main = options_.mainQueue;
    // Must run exactly once per request, because it ends the count raised above. A second call
    // would lower inFlight_ again and could let the process exit while another request is still
    // running.
    auto complete = [weak, connection, reply, transaction, main](Value::Dictionary answer) mutable {
        main->async([weak, connection, reply = std::move(reply), answer = std::move(answer), transaction]() mutable {
            if (reply.isDictionary())
                for (auto &[key, value] : answer) reply.set(key, std::move(value));
            // The reply is sent before the count drops, so an idle check cannot see zero while
            // this answer is still unsent.
            if (auto c = connection.lock()) c->send(reply);
            transaction.reset();
            if (auto self = weak.lock()) {
                --self->inFlight_;
                self->scheduleIdleCheck();
            }
        });
    };
    // Database lookups started by the command run on the work queue, which leaves the main queue
    // free to receive messages.
    work_->async([weak, event, complete = std::move(complete)]() mutable {
        if (auto self = weak.lock()) self->dispatchCommand(event, std::move(complete));
    });
}

// Maps a command to a controller call. Each branch must lead to complete, or the request would
// stay in flight and block the idle exit.
void TextRoutingService::dispatchCommand(const Value &request, std::function<void(Value::Dictionary)> complete) {
    auto &controller = textroutingagentController::sharedInstance();
    const std::string command = request.get("command") ? request.get("command")->stringValue() : std::string();
    const std::string guid = request.get("GUID") ? request.get("GUID")->stringValue() : std::string();
    // Makes a controller handler that files its result under the given key. The key is kept as a
    // bare pointer, so pass only constants that outlive the call. An empty result or a zero
    // interval leaves its key out of the reply.
    auto answer = [complete](const char *key) {
        return [complete, key](const std::optional<Value> &result, double interval) {
            Value::Dictionary reply;
            if (result && result->isDictionary() && !result->empty()) reply[key] = *result;
            if (auto rounded = TextRoutingCallbackInterval(interval)) reply[IMDMessageServicesCallbackIntervalKey] = *rounded;
            complete(std::move(reply));
        };
    };
    if (command == "route") {
        const Value *error = request.get("error");
        const uint32_t code = error ? static_cast<uint32_t>(error->intValue()) : 0;
        // A missing error reads as 0, and 0 asks for the sweep of pending messages; the GUID is
        // not used then.
        if (code == 0) {
            controller.checkForPendingRoutingWithHandler(answer(IMDMessageServicesRoutingDictionaryKey));
        } else {
            const std::string chat = request.get("chatGUID") ? request.get("chatGUID")->stringValue() : std::string();
            controller.chooseRouteForMessageWithErrorInChatHandler(guid, code, chat,
                                                                   answer(IMDMessageServicesRoutingDictionaryKey));
        }
    } else if (command == "expire") {
        // The presence of the key, not its value, chooses between checking one message and
        // scanning them all.
        if (request.get("GUID"))
            controller.checkExpireStateForMessageHandler(guid, answer(IMDMessageServicesExpireStateDictionaryKey));
        else
            controller.checkExpireStateWithHandler(answer(IMDMessageServicesExpireStateDictionaryKey));
    } else if (command == "watchdog") {
        if (request.get("GUID"))
            controller.checkWatchdogForMessageHandler(guid, answer(IMDMessageServicesWatchdogDictionaryKey));
        else
            controller.checkWatchdogWithHandler(answer(IMDMessageServicesWatchdogDictionaryKey));
    } else {
        log().notice("Unknown command: %s", command);
        // An unknown command still gets a reply, with nothing added, so the client is not left
        // waiting and the count goes down.
        complete({});
    }
}

// Armed each time a request finishes. Earlier timers are not cancelled: one that fires while a
// newer request is in flight does nothing, and that request arms its own timer when it ends.
void TextRoutingService::scheduleIdleCheck() {
    std::weak_ptr<TextRoutingService> weak = weak_from_this();
    options_.mainQueue->after(options_.idleDelay, [weak] {
        auto self = weak.lock();
        if (!self || self->inFlight_ > 0) return;
        log().notice("Idle exiting, we're done here");
        self->options_.exit(0);
    });
}

}  // namespace messaging
