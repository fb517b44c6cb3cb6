/*
 * Keeps the relay's side of one connected process: it takes the client's requests off the
 * connection, records what it registered for, and turns each post into one delivery per matching
 * registration. A post request goes from handleRequest to every client's handlePost, then through
 * deliverPost to the decision whether to send, hold, replace or drop it. The registrar and the
 * suspended flag are touched without a lock and rely on running on the client's queue. lock_
 * guards the connection pointer, the process name, the held messages and the start and
 * invalidation state. A client must come from createWithClientConnection, then be started, and
 * lives until invalidate.
 */
#include "system/services/globalnoticed/client_of_local_note_server.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ipc/lifecycle.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/notify/distributed_protocol.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "system/services/globalnoticed/globalnoticed_trace.h"
#include "system/services/globalnoticed/message_description.h"
#include "system/services/globalnoticed/qfdnnbx_server.h"

namespace sys {
namespace {

using platform::Value;
namespace notify = platform::notify;
namespace ipc = platform::ipc;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.globalnoticed", "client");  // lives through exit
    return *h;
}

// Null stands for an absent key, so callers test the pointer before use unless they built the
// message themselves.
const std::string *stringAt(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v ? v->asString() : nullptr;
}

// An absent key gives nullopt rather than 0, which lets a caller tell a missing token from token
// 0.
std::optional<uint64_t> numberAt(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v ? v->asUInt() : std::nullopt;
}

// What a held message costs, roughly as it goes on the wire.
size_t heldSize(const Value &message) {
    platform::Bytes bytes;
    ipc::wire::Descriptors fds;
    // A message that cannot be encoded counts as 0 bytes, so it moves the queue toward the message
    // limit but not toward the byte limit.
    if (!ipc::wire::encodeValue(message, bytes, fds)) return 0;
    return bytes.size();
}

}  // namespace

// Builds the client and wires its connection before anything is started, so no request can find it
// half set up. Returns null for a null connection.
std::shared_ptr<ClientOfLocalNoteServer> ClientOfLocalNoteServer::createWithClientConnection(
    std::shared_ptr<ipc::Connection> connection, std::weak_ptr<_QFDNNBXServer> server) {
    if (!connection) return nullptr;
    auto c = std::make_shared<ClientOfLocalNoteServer>(Private{}, std::move(server));
    const auto peer = connection->peer();
    c->pid_ = peer.pid();
    // A foreign client keeps the relay from its idle exit while connected.
    if (c->pid_ != getpid()) {
        ipc::beginTransaction();
        // Remembered so that invalidate ends exactly the transaction begun here; a connection from
        // the relay's own process begins none and must end none.
        c->holdsTransaction_ = true;
    }
    // Both sandbox answers are taken once, at connection, and kept for the client's whole life.
    // Only a result of exactly 1 sets a flag.
    c->postingForbidden_ = platform::sandbox::sandboxCheck(c->pid_, "distributed-notification-post") == 1;
    c->registerAllForbidden_ = platform::sandbox::sandboxCheck(c->pid_) == 1;
    c->client_ = _QFDNNBXConnection::createWithPeerConnection(std::move(connection));
    c->dq_ = c->client_->dispatchQueue();
    // The client owns itself from here on, so it outlives the caller's pointer; invalidate is what
    // breaks this cycle.
    c->self_ = c;
    // The connection's handlers hold the client weakly. A strong capture would form a second
    // cycle, client to connection to handler, beside the deliberate one in self_.
    std::weak_ptr<ClientOfLocalNoteServer> weak = c;
    c->client_->addInvalidationHandler([weak] {
        if (auto self = weak.lock()) self->invalidate();
    });
    // This ends the whole relay process, not just this client. _exit skips static destructors and
    // atexit handlers.
    c->client_->addTerminationImminentHandler([] {
        logger().notice("Interruption - exiting now.");
        _exit(0);
    });
    c->client_->setHandleMessage([weak](const Value &message, int64_t) {
        if (auto self = weak.lock()) self->handleRequest(message);
    });
    GLOBALNOTICED_TRACE2_TEXT(client_created, c->pid_, peer.executable.substr(0, 4096));
    return c;
}

ClientOfLocalNoteServer::ClientOfLocalNoteServer(Private, std::weak_ptr<_QFDNNBXServer> server)
    : server_(std::move(server)) {}

ClientOfLocalNoteServer::~ClientOfLocalNoteServer() = default;

// Needs no lock, since dq_ is set once during creation and never changed.
std::shared_ptr<platform::dispatch::Queue> ClientOfLocalNoteServer::dispatchQueue() const { return dq_; }

// Returns a copy made under the lock, empty until a register request has carried a process name.
std::string ClientOfLocalNoteServer::processName() const {
    std::lock_guard lock(lock_);
    return processName_ ? *processName_ : std::string();
}

size_t ClientOfLocalNoteServer::heldMessageCount() const {
    std::lock_guard lock(lock_);
    return queue_.size();
}

void ClientOfLocalNoteServer::start() {
    std::shared_ptr<_QFDNNBXConnection> c;
    {
        std::lock_guard lock(lock_);
        // The counter rises only while the client is valid. The first call reads 0 and goes on, a
        // second reads 1 and returns, and after invalidate no call starts anything.
        if (invalid_ || started_++) return;
        c = client_;
    }
    if (c) c->start();
}

// Ends the client once, however often it is called. State is moved out under the lock and acted on
// after it is released, because lock_ is not recursive and a handler may call back into methods
// that take it.
void ClientOfLocalNoteServer::invalidate() {
    std::shared_ptr<_QFDNNBXConnection> c;
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(lock_);
        // The first caller reads 0 and does the work. Later calls, including one made back from
        // the connection's own invalidation handler, return here.
        if (invalid_++) return;
        c = std::move(client_);
        client_.reset();
        handlers = std::move(invalidHandlers_);
        invalidHandlers_.clear();
    }
    GLOBALNOTICED_TRACE1(client_invalidated, pid_);
    if (c) c->invalidate();
    for (auto &h : handlers) h();
    if (holdsTransaction_) ipc::endTransaction();
    // Giving up self_ comes last: once it is moved, the queued block may drop the last reference,
    // so no member may be touched after it.
    holdsTransaction_ = false;
    // Let go of ourselves elsewhere than on our own queue, which we hold.
    platform::dispatch::Queue::global()->async([self = std::move(self_)] {});
}

// Handlers run in the order added. One added after invalidate has taken the list is stored but not
// run.
void ClientOfLocalNoteServer::addInvalidationHandler(std::function<void()> handler) {
    if (!handler) return;
    std::lock_guard lock(lock_);
    invalidHandlers_.push_back(std::move(handler));
}

// Takes lock_ itself, so callers must have released it. The local pointer keeps the connection
// alive through sendMessage even if invalidate clears client_ meanwhile.
void ClientOfLocalNoteServer::send(const Value &message) {
    std::shared_ptr<_QFDNNBXConnection> c;
    {
        std::lock_guard lock(lock_);
        c = client_;
    }
    // A client gone meanwhile gets nothing.
    if (!c) return;
    GLOBALNOTICED_TRACE2_TEXT(notification_sent, pid_, messageDescription(message));
    c->sendMessage(message);
}

// Dispatches on the method string. A request that is malformed or not permitted is ignored with no
// answer from here, so each check simply returns.
void ClientOfLocalNoteServer::handleRequest(const Value &message) {
    GLOBALNOTICED_TRACE2_TEXT(notification_received, pid_, messageDescription(message));
    const std::string *method = stringAt(message, notify::kDistributedKeyMethod);
    if (!method) return;
    // A missing version compares as nullopt, which equals no number, so it is refused just like a
    // wrong one.
    if (numberAt(message, notify::kDistributedKeyVersion) != notify::kDistributedProtocolVersion) return;

    if (*method == notify::kDistributedMethodRegister) {
        if (const std::string *pn = stringAt(message, notify::kDistributedKeyProcessName)) {
            std::lock_guard lock(lock_);
            // The first name given stays; later register requests cannot rename the client.
            if (!processName_) processName_ = *pn;
        }
        const Value *nameValue = message.get(notify::kDistributedKeyName);
        const Value *objectValue = message.get(notify::kDistributedKeyObject);
        // An absent name or object means any, but one present with another type is refused rather
        // than widened to any.
        if ((nameValue && !nameValue->isString()) || (objectValue && !objectValue->isString())) return;
        const std::string name = nameValue ? nameValue->stringValue() : notify::kNotificationAnyName;
        const std::string object = objectValue ? objectValue->stringValue() : notify::kNotificationAnyObject;
        // Only the fully open registration is refused. A client under this ban may still register
        // for a given name with any object, or for any name with a given object.
        if (registerAllForbidden_ && name == notify::kNotificationAnyName && object == notify::kNotificationAnyObject)
            return;
        const std::optional<uint64_t> token = numberAt(message, notify::kDistributedKeyToken);
        const std::optional<uint64_t> options = numberAt(message, notify::kDistributedKeyOptions);
        if (!token) return;
        // The check comes before the add, so the 10000th registration is accepted and the next one
        // is not. Removing tokens makes room again.
        if (registrar_.count() >= kMaxRegistrations) {
            std::shared_ptr<_QFDNNBXConnection> c;
            {
                std::lock_guard lock(lock_);
                c = client_;
            }
            // The connection decides whether this refusal may be logged, so the request is ignored
            // either way but need not write a record each time.
            auto connection = c ? c->NBXConnection() : nullptr;
            if (connection && connection->mayLogRefusal())
                logger().error("Process %d holds %zu registrations: ignoring more", static_cast<int>(pid_),
                               registrar_.count());
            return;
        }
        // Options default to 0 when absent. Such a registration gets its deliveries while the
        // client runs, but matches none of the keeping cases while it is suspended.
        registrar_.add(name, object, notify::kNotificationAnyObserver,
                       std::make_shared<notify::_CFXNotificationTokenRegistration>(
                           *token, static_cast<uint32_t>(options.value_or(0)), nullptr, nullptr));
        return;
    }
    if (*method == notify::kDistributedMethodUnregister) {
        const Value *tokens = message.get(notify::kDistributedKeyTokens);
        if (!tokens || !tokens->asArray()) return;
        // Entries that are not unsigned integers are skipped and the rest of the array is still
        // handled.
        for (const Value &t : *tokens->asArray())
            if (auto token = t.asUInt()) registrar_.removeToken(*token);
        return;
    }
    if (*method == notify::kDistributedMethodPost) {
        // The ban covers only posts that carry user info; a bare name and object still go out.
        if (postingForbidden_ && message.get(notify::kDistributedKeyUserInfo)) return;
        // The server is held weakly because it outlives no one here by right; once it is gone the
        // post has nowhere to go.
        auto server = server_.lock();
        if (!server) return;
        const auto clients = server->allClients();
        GLOBALNOTICED_TRACE3_TEXT(notification_sent_to_all_clients, pid_, clients.size(), messageDescription(message));
        // Copied only for a client it must wait for, once for all of them.
        std::shared_ptr<const Value> copy;
        for (const auto &client : clients) client->handlePost(message, copy);
        return;
    }
    if (*method == notify::kDistributedMethodSuspend) {
        GLOBALNOTICED_TRACE1(client_suspended, pid_);
        // Suspension changes nothing on the connection. It is only read when a delivery is
        // decided, so registrations and posts keep working.
        suspended_ = true;
        return;
    }
    if (*method == notify::kDistributedMethodUnsuspend) {
        GLOBALNOTICED_TRACE1(client_unsuspended, pid_);
        suspended_ = false;
        std::vector<Value> held;
        {
            std::lock_guard lock(lock_);
            // The swap empties the queue under the lock and the sends follow outside it, since
            // send locks again. Held messages go out in the order they were queued.
            held.swap(queue_);
            queuedSizes_.clear();
            queuedBytes_ = 0;
        }
        for (const Value &m : held) send(m);
        return;
    }
    // Anything else ("ping" among them) does nothing.
}

void ClientOfLocalNoteServer::handlePost(const Value &message, std::shared_ptr<const Value> &copy) {
    std::shared_ptr<platform::dispatch::Queue> queue;
    {
        std::lock_guard lock(lock_);
        // A quick refusal before any copy is made. A client invalidated later is still caught by
        // send, which finds no connection.
        if (invalid_ || !client_) return;
        queue = dq_;
    }
    // Every client's queue runs on the one connections' queue: a post handled
    // there (on its poster's queue) is offered to each client at once, in the
    // order posts are handled, rather than in a block that wakes a thread.
    if (const auto target = queue->target(); target && target->isCurrent()) return deliverPost(message);
    // The caller's message is only borrowed and may be gone when the block runs, so the block
    // needs its own. With five waiting clients the first makes the copy and the other four share
    // it.
    if (!copy) copy = std::make_shared<const Value>(message);
    std::weak_ptr<ClientOfLocalNoteServer> weak = weak_from_this();
    queue->async([weak, message = copy] {
        if (auto self = weak.lock()) self->deliverPost(*message);
    });
}

// Turns one post into a delivery per matching registration: two registrations that both match give
// two messages, each with its own token. Unlike a register request, a post must name both name and
// object.
void ClientOfLocalNoteServer::deliverPost(const Value &message) {
    const std::string *name = stringAt(message, notify::kDistributedKeyName);
    const std::string *object = stringAt(message, notify::kDistributedKeyObject);
    if (!name || !object) return;
    const Value *userInfo = message.get(notify::kDistributedKeyUserInfo);
    const bool immediate =
        numberAt(message, notify::kDistributedKeyOptions).value_or(0) & notify::kPostDeliverImmediately;
    // Matches are gathered first and delivered afterwards, so the registrar is not being walked
    // while messages are sent or queued.
    std::vector<std::pair<uint64_t, uint32_t>> matches;
    registrar_.match(*name, *object, notify::kNotificationAnyObserver,
                     [&](const notify::_CFXNotificationRegistrar::Registration &r) {
                         matches.emplace_back(r->token(), r->options());
                     });
    for (const auto &[token, options] : matches)
        postNotificationObjectTokenOptionsImmediateUserInfo(*name, *object, token, options, immediate, userInfo);
}

// Decides what becomes of one delivery. With the client running it is sent. With the client
// suspended it is held, replaces its equals, or is dropped according to the registration's
// options, unless the post or the registration asks for immediate delivery.
void ClientOfLocalNoteServer::postNotificationObjectTokenOptionsImmediateUserInfo(const std::string &name,
                                                                                  const std::string &object,
                                                                                  uint64_t token, uint32_t options,
                                                                                  bool immediate,
                                                                                  const Value *userInfo) {
    // A fresh message is built, so other keys of the poster's request do not reach the receiver.
    Value message = Value::dictionary();
    message.set(notify::kDistributedKeyMethod, notify::kDistributedMethodPostToken);
    message.set(notify::kDistributedKeyVersion, notify::kDistributedProtocolVersion);
    message.set(notify::kDistributedKeyToken, token);
    message.set(notify::kDistributedKeyName, name);
    message.set(notify::kDistributedKeyObject, object);
    if (userInfo) message.set(notify::kDistributedKeyUserInfo, *userInfo);

    const uint32_t kImmediate = static_cast<uint32_t>(notify::SuspensionBehavior::Immediate);
    const uint32_t kDrop = static_cast<uint32_t>(notify::SuspensionBehavior::Drop);
    const uint32_t kCoalesce = static_cast<uint32_t>(notify::SuspensionBehavior::Coalesce);
    const uint32_t kHold = static_cast<uint32_t>(notify::SuspensionBehavior::Hold);
    if (suspended_ && !immediate && !(options & kImmediate)) {
        // Hold is matched by the exact value, while Coalesce below is tested as a bit. Hold
        // combined with Coalesce therefore coalesces, and options 0 end up dropped.
        if (options == kHold) {
            GLOBALNOTICED_TRACE2_TEXT(notification_held, pid_, messageDescription(message));
            enqueuePost(std::move(message));
        } else if (options != kDrop && (options & kCoalesce)) {
            GLOBALNOTICED_TRACE2_TEXT(notification_coalesced, pid_, messageDescription(message));
            {
                // Removes held messages with the same token, name and object, so only the newest
                // survives, and it goes to the end. Held A, B, A' for tokens 1, 2, 1 with a new
                // A'' becomes B, A''. The three fields are rebuilt together, because queuedSizes_
                // must match queue_ index by index and queuedBytes_ must be its sum.
                std::lock_guard lock(lock_);
                std::vector<Value> kept;
                std::vector<size_t> keptSizes;
                size_t keptBytes = 0;
                for (size_t i = 0; i < queue_.size(); ++i) {
                    const Value &held = queue_[i];
                    // The strings are dereferenced unchecked because every held message was built
                    // above with both keys set.
                    const bool same = numberAt(held, notify::kDistributedKeyToken) == token &&
                                      *stringAt(held, notify::kDistributedKeyName) == name &&
                                      *stringAt(held, notify::kDistributedKeyObject) == object;
                    if (same) continue;
                    kept.push_back(std::move(queue_[i]));
                    keptSizes.push_back(queuedSizes_[i]);
                    keptBytes += queuedSizes_[i];
                }
                queue_ = std::move(kept);
                queuedSizes_ = std::move(keptSizes);
                queuedBytes_ = keptBytes;
            }
            enqueuePost(std::move(message));
        } else {
            GLOBALNOTICED_TRACE2_TEXT(notification_dropped, pid_, messageDescription(message));
        }
        return;
    }
    // Held messages always leave before an immediate one.
    if (immediate || (options & kImmediate)) flushQueue();
    // With three messages held, an immediate delivery sends those three and then itself, and the
    // client stays suspended. Without suspension the queue is already empty, since unsuspend
    // drained it.
    send(message);
}

void ClientOfLocalNoteServer::enqueuePost(Value message) {
    // Measured before the message is moved into the queue, and outside the lock because encoding
    // may take a while.
    const size_t size = heldSize(message);
    bool full;
    {
        std::lock_guard lock(lock_);
        queue_.push_back(std::move(message));
        queuedSizes_.push_back(size);
        queuedBytes_ += size;
        // Checked after adding, so the message that reaches a bound leaves with the rest: the
        // 500th held message sends all 500.
        full = queue_.size() >= kMaxHeldMessages || queuedBytes_ >= kMaxHeldBytes;
    }
    if (full) {
        GLOBALNOTICED_TRACE1(queue_flushed, pid_);
        flushQueue();
    }
}

// Sends everything held, in order, without changing suspended_. The queue is swapped out first
// because send takes lock_ itself.
void ClientOfLocalNoteServer::flushQueue() {
    std::vector<Value> held;
    {
        std::lock_guard lock(lock_);
        held.swap(queue_);
        queuedSizes_.clear();
        queuedBytes_ = 0;
    }
    for (const Value &m : held) send(m);
}

std::vector<std::string> ClientOfLocalNoteServer::dumpLines() {
    std::vector<std::string> lines;
    // Signal 0 delivers nothing and only tests the process. Pid 0 is not probed, as kill would
    // take it for the caller's own process group.
    const bool alive = pid_ == 0 || kill(pid_, 0) == 0;
    const std::string name = processName();
    lines.push_back(platform::format("Registrations: <%s (%d) %s>", name.empty() ? "(unknown)" : name,
                                     static_cast<int>(pid_), alive ? "alive" : "dead"));
    registrar_.enumerate([&](const notify::_CFXNotificationRegistrar::Registration &r) {
        lines.push_back(platform::format("    name: %s object: %s token: %llu options: %lX", r->name(), r->object(),
                                         static_cast<unsigned long long>(r->token()),
                                         static_cast<unsigned long>(r->options())));
    });
    // Held messages are copied under the lock so that the slower conversion to XML runs without
    // it.
    Value held = Value::array();
    {
        std::lock_guard lock(lock_);
        for (const Value &m : queue_) held.push(m);
    }
    if (held.asArray() && !held.asArray()->empty()) {
        std::string text;
        // If serializing fails the queue line is still written, with no text after its label.
        if (auto xml = platform::plist::serialize(held, platform::plist::Format::Xml))
            text.assign(xml->begin(), xml->end());
        lines.push_back("    Message Queue: " + text);
    }
    if (postingForbidden_) lines.push_back("    Broadcasting Forbidden: true");
    if (registerAllForbidden_) lines.push_back("    Register-all Forbidden: true");
    return lines;
}

}  // namespace sys
