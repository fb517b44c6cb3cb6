/*
 * Runs the server that relays messages between client services on this device and paired phones.
 * Clients arrive through the relay listener, have to open a service they are entitled to, and then
 * send, cancel and acknowledge; phones arrive through a Unix socket, pass a hello or PIN stage,
 * and their frames go to the peer object of their device. The client table, link table, devices
 * and pending streams are shared state touched on one serial queue, while a separate thread
 * accepts phone sockets and a second queue posts launch events. Messages and outcomes live in a
 * store, so answers and outcome events wait for its commit, and whatever nobody acknowledged is
 * handed out again when a client opens the service. Creation takes the service names first, then
 * the store, then the socket, and activates the listeners last; cancellation undoes this once.
 */
#include "platform/relay/server/relay_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "platform/dispatch/backlog.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/delivery.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/peer_identity.h"
#include "platform/ipc/refusal_log.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/relay/link/link_frame.h"
#include "platform/relay/link/resource_files.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/relay/relay_protocol.h"
#include "platform/relay/server/relay_server_impl.h"
#include "platform/value/plist.h"

namespace platform::relay::server {

namespace p = protocol;
using link::LinkMessage;
using link::PayloadKind;
using link::StoredMessage;

// The handle is built on the first call and shared afterwards; initialisation of a function static
// is thread-safe, which matters because the accept thread logs as well as the queues.
const log::Handle &serverLog() {
    static const log::Handle h("com.ovrin.corvel-relayd", "relay");
    return h;
}

Value errorValue(const Error &e) { return e.toValue(); }

// Puts every code made through here in the relay's own error domain, so a client can tell it from
// an error passed on from another layer.
Error relayError(int64_t code, std::string description) {
    return Error::make(RLYErrorDomain, code, std::move(description));
}

// Builds the reply from the request and lets answer() add the result. The extra entries go in
// first, so a key in them that matches the result or error key is overwritten by the real result.
void replyTo(const std::shared_ptr<ipc::Connection> &peer, const Value &request, const std::optional<Error> &error,
             Value::Dictionary extra) {
    Value reply = ipc::createReply(request);
    if (reply.isNull()) return;  // one-way: nothing to answer
    for (auto &[k, v] : extra) reply.set(k, std::move(v));
    answer(peer, std::move(reply), error);
}

// Completes a reply made earlier, which lets a caller keep just the reply and answer after a
// commit. The null test is repeated here because such callers make the reply themselves, and a
// one-way request gives a null one.
void answer(const std::shared_ptr<ipc::Connection> &peer, Value reply, const std::optional<Error> &error) {
    if (reply.isNull()) return;
    // A failure carries both a false result and the error; a success has no error entry at all.
    reply.set(p::kOk, !error.has_value());
    if (error) reply.set(p::kError, error->toValue());
    peer->send(reply);
}

// Strips the destination prefix: prefix + "A1" gives "A1", while a bare "A1" gives an empty
// string. rfind with position 0 tests the start alone, so a prefix later in the text does not
// count.
std::string deviceFromID(const std::string &id) {
    const std::string prefix = kRLYDeviceDestinationPrefix;
    return id.rfind(prefix, 0) == 0 ? id.substr(prefix.size()) : std::string();
}

namespace {

// Identifiers of taken messages are kept a week; a relay that runs for
// longer forgets them within the hour after, one delete for all.
constexpr std::chrono::hours kSeenPruneInterval{1};

std::string resolvedOr(const std::string &given, const char *devicePath) {
    return given.empty() ? paths::resolve(devicePath) : given;
}

// Gives null both for a missing key and for a value that is not a string, so callers treat a
// wrongly typed entry as an absent one. The pointer reaches into v and is valid only as long as v
// is.
const std::string *stringAt(const Value &v, std::string_view key) {
    const Value *e = v.get(key);
    return e ? e->asString() : nullptr;
}

// The entries a send request may hold, found in one walk along its keys and
// these, both sorted: looked up one by one, each searched the request again.
enum SendEntry { kSendBody, kSendDestination, kSendDict, kSendFile, kSendId, kSendKind, kSendMeta, kSendOptions,
                 kSendPriority, kSendResp, kSendType, kSendEntries };
// The names must stand in the same order as the SendEntry values, since a position found here is
// used as the index there. The assertion below checks that the names are sorted, not that they
// match the enum.
constexpr std::array<std::string_view, kSendEntries> kSendKeys{p::kBody, p::kDestination, p::kDict, p::kFile,
                                                               p::kId,   p::kKind,        p::kMeta, p::kOptions,
                                                               p::kPriority, p::kResp,   p::kType};
static_assert(std::is_sorted(kSendKeys.begin(), kSendKeys.end()));

// Merges two sorted sequences in one pass. The pointers returned point into the request, which
// must outlive them; an entry that is absent stays null, and a request that is no dictionary
// yields nulls throughout.
std::array<const Value *, kSendEntries> sendEntries(const Value &request) {
    std::array<const Value *, kSendEntries> found{};
    const auto *entries = request.asDictionary();
    if (!entries) return found;
    size_t want = 0;
    for (auto it = entries->begin(); it != entries->end() && want < kSendEntries;) {
        // With wanted names b, d and request keys a, b, c: a is smaller and skipped, b matches and
        // both sides advance, c is smaller than d and skipped, and the walk ends with d left null.
        const int order = std::string_view(it->first).compare(kSendKeys[want]);
        if (order < 0) {
            ++it;
        } else if (order > 0) {
            // The request has already gone past this name, so it cannot come later: its slot stays
            // null.
            ++want;
        } else {
            found[want++] = &(it++)->second;
        }
    }
    return found;
}

const std::string *stringIn(const Value *v) { return v ? v->asString() : nullptr; }

// A client's send options, checked.
struct SendOptions {
    // Holds when the client gives no time-out, so a send always has an end.
    double timeout = RLYMaxMessageTimeout;
    std::string queueOne;
    std::string subService;
    std::string peerResponse;
    bool expectsResponse = false;
    bool nonWaking = false;
    bool requireBluetooth = false;
    bool allowCloud = false;
    bool wantsClientAck = false;
    // The one flag that is on by default: a client has to pass false to turn it off.
    bool enforceRemote = true;
};

// Checks the options before anything is built from them. Fields may already be filled when an
// error comes back, so the caller has to drop the whole result then. No options at all means the
// defaults, and unknown keys are ignored.
std::optional<Error> parseOptions(const Value *options, SendOptions *out) {
    if (!options) return std::nullopt;
    if (!options->isDictionary()) return relayError(kRLYErrorInvalidArguments, "options must be a dictionary");
    // Returns false only for a value of the wrong type. A missing key leaves the default in place,
    // and a number is taken as a flag, so 0 is false and 2 is true.
    auto boolOption = [&](const char *key, bool *target) -> bool {
        const Value *v = options->get(key);
        if (!v) return true;
        if (v->isBool()) {
            *target = *v->asBool();
            return true;
        }
        if (v->isNumber()) {
            *target = v->realValue() != 0;
            return true;
        }
        return false;
    };
    if (const Value *t = options->get(RLYSendMessageOptionTimeoutKey)) {
        auto seconds = t->isNumber() ? t->asReal() : std::nullopt;
        // NaN needs its own test: it compares false with everything, so it would pass both the
        // negative test and the limit below.
        if (!seconds || std::isnan(*seconds) || *seconds < 0)
            return relayError(kRLYErrorInvalidArguments, "the time-out must be a number of seconds");
        // Zero means "no limit of my own" and gets the maximum, as does anything above it,
        // infinity included. A value between the two is kept as it is.
        out->timeout = (*seconds == 0 || *seconds > RLYMaxMessageTimeout) ? RLYMaxMessageTimeout : *seconds;
    }
    if (const Value *q = options->get(RLYSendMessageOptionQueueOneIdentifierKey)) {
        if (!q->isString() || q->size() > 512) return relayError(kRLYErrorInvalidArguments, "bad queue-one identifier");
        out->queueOne = *q->asString();
    }
    if (const Value *s = options->get(RLYSendMessageOptionSubServiceKey)) {
        if (!s->isString() || !RLYIsValidServiceName(*s->asString()))
            return relayError(kRLYErrorInvalidArguments, "bad sub-service");
        out->subService = *s->asString();
    }
    if (const Value *r = options->get(RLYSendMessageOptionPeerResponseIdentifierKey)) {
        // Held to the same identifier rule as a message's own identifier, since it names a message
        // on the other side.
        if (!r->isString() || !link::isValidIdentifier(*r->asString()))
            return relayError(kRLYErrorInvalidArguments, "bad peer response identifier");
        out->peerResponse = *r->asString();
    }
    if (!boolOption(RLYSendMessageOptionExpectsPeerResponseKey, &out->expectsResponse) ||
        !boolOption(RLYSendMessageOptionNonWakingKey, &out->nonWaking) ||
        !boolOption(RLYSendMessageOptionRequireBluetoothKey, &out->requireBluetooth) ||
        !boolOption(RLYSendMessageOptionAllowCloudDeliveryKey, &out->allowCloud) ||
        !boolOption(RLYSendMessageOptionWantsClientAcknowledgementKey, &out->wantsClientAck) ||
        !boolOption(RLYSendMessageOptionEnforceRemoteTimeoutsKey, &out->enforceRemote))
        return relayError(kRLYErrorInvalidArguments, "a flag option is not a boolean");
    return std::nullopt;
}

}  // namespace

// ---- creation ---------------------------------------------------------------

RelayServer::RelayServer(Private, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops everything first, while the devices still exist for cancel() to detach, and then drops
// them. The test for the current queue avoids a deadlock: a serial queue that waits for itself
// never goes on.
RelayServer::~RelayServer() {
    cancel();
    // The peers' timers run on the queue: the peers go there too.
    auto drop = [this] { impl_->devices.clear(); };
    if (impl_->queue->isCurrent())
        drop();
    else
        impl_->queue->sync(drop);
}

std::shared_ptr<dispatch::Queue> RelayServer::queue() const { return impl_->queue; }

// Returns null with the error set when a service name, the store or the socket cannot be had.
// Nothing is served until the very end, so the steps before it may fail without a client or phone
// having been taken in.
std::shared_ptr<RelayServer> RelayServer::create(RelayServerOptions options, Error *error) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    // Only empty paths are replaced, so a caller can move one of them and keep the defaults for
    // the rest.
    impl->options.storePath = resolvedOr(impl->options.storePath, kRelayStorePath);
    impl->options.resourceFolder = resolvedOr(impl->options.resourceFolder, kRelayResourceFolder);
    impl->options.registryPath = resolvedOr(impl->options.registryPath, kRegistryPath);
    impl->options.pairingStoreFolder = resolvedOr(impl->options.pairingStoreFolder, kPairingStoreFolder);
    if (!impl->options.obliterate) {
        // The erase service of the system: a request the relay's entitlement allows.
        impl->options.obliterate = [](const std::string &device) {
            serverLog().notice("Obliteration asked (device %s); asking %s", device.empty() ? "none" : device,
                               std::string(kObliterationServiceName));
            auto wipe = ipc::Connection::createForService(kObliterationServiceName, nullptr);
            wipe->setEventHandler([](const Value &) {});
            wipe->activate();
            // The request names no device; the identifier is used for the log line alone. What is
            // erased is the device this runs on.
            wipe->send(Value(Value::Dictionary{{"ObliterationType", Value("ObliterateDataPartition")},
                                               {"ObliterationMessage", Value("Unpaired with erase")}}));
            // The service restarts the device; the connection stays until it has read the request.
            dispatch::Queue::global()->after(std::chrono::seconds(30), [wipe] { wipe->cancel(); });
        };
    }
    // Serial, because the tables in Impl have no locks: running one block at a time is what keeps
    // them consistent.
    impl->queue = dispatch::Queue::createSerial("com.ovrin.corvel-relayd.server");
    impl->notifyQueue = dispatch::Queue::createSerial("com.ovrin.corvel-relayd.notify");

    // The services first: their lock makes this the only relay.
    impl->relayListener = launch::ServiceListener::create(kRelayServiceName, impl->queue, error);
    if (!impl->relayListener) return nullptr;
    impl->registryListener = launch::ServiceListener::create(kRegistryServiceName, impl->queue, error);
    if (!impl->registryListener) {
        // A listener created before the failure has to be cancelled by hand, as no server object
        // exists yet whose destructor would do it.
        impl->relayListener->cancel();
        return nullptr;
    }
    impl->store = link::RelayStore::open(impl->options.storePath, error);
    // The registry is loaded only once the store is open, and either failure takes the same way
    // out, giving both service names back.
    if (!impl->store || !impl->loadRegistry(error)) {
        impl->relayListener->cancel();
        impl->registryListener->cancel();
        return nullptr;
    }
    impl->store->setCommitQueue(impl->queue, impl->options.commitDelay);
    // Sends read together, or arriving while the last commit ran, share one
    // commit: it waits behind them, and each hears "accepted" as it ends.
    impl->store->setCommitTiming([queue = impl->queue] {
        // Two signs that more work is coming: messages still to be handled from the same read, or
        // blocks already waiting on the queue. Either one lets the commit go behind them.
        return ipc::moreMessagesFollow() || dispatch::hasWaitingBlocks(*queue);
    });
    // Runs directly rather than on the queue, since the listeners are not active and no thread has
    // been started yet.
    impl->pruneSeen();
    // A file no message held names was being written or let go of when the
    // relay last stopped: nothing else would ever remove it.
    if (auto kept = impl->store->resourceFiles()) {
        // The clean-up happens before any message can arrive or be sent, so a file still being
        // written by this run cannot be mistaken for a leftover.
        for (const char *sub : {"/Incoming", "/Outgoing"}) {
            const std::string folder = impl->options.resourceFolder + sub;
            std::error_code ec;
            for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::end(it);
                 it.increment(ec)) {
                // Rebuilt from the folder and the bare file name so that it is spelled like the
                // paths it is compared with; the comparison is one of text, not of files.
                const std::string path = folder + "/" + it->path().filename().string();
                std::error_code ignored;
                // Folders and other special entries are left alone, and a file that cannot be
                // removed is skipped without stopping the start.
                if (!kept->count(path) && it->is_regular_file(ignored)) std::filesystem::remove(path, ignored);
            }
        }
    }

    // The link socket.
    ipc::detail::ServiceAddress address;
    if (!address.prepare(link::kLinkSocketName, true, error)) return nullptr;
    ::unlinkat(address.folder(), address.fileName().c_str(), 0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Every read then tells who wrote it (accepted sockets inherit this):
    // only the phone that connected may write on its link.
    const int one = 1;
    // Bound and listening under a passing name, then moved into place: a
    // phone that sees the socket's file can connect at once.
    const ipc::detail::PassingName passing(
        address.path().substr(0, address.path().size() - address.fileName().size() - 1), address.folder());
    ::unlinkat(address.folder(), passing.file.c_str(), 0);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
        ::bind(fd, passing.address(), passing.length()) != 0 || ::listen(fd, 16) != 0 ||
        ::renameat(address.folder(), passing.file.c_str(), address.folder(), address.fileName().c_str()) != 0) {
        // Saved before the clean-up, because unlinkat and close may overwrite errno and the
        // message would then give the wrong cause.
        const int failed = errno;
        ::unlinkat(address.folder(), passing.file.c_str(), 0);
        setError(error, relayError(kRLYErrorServiceUnavailable, std::string("cannot listen for phones: ") + strerror(failed)));
        if (fd >= 0) ::close(fd);
        impl->relayListener->cancel();
        impl->registryListener->cancel();
        return nullptr;
    }
    impl->linkFd = fd;
    impl->linkPath = address.path();

    auto server = std::make_shared<RelayServer>(Private{}, std::move(impl));
    Impl *raw = server->impl_.get();
    // Set before the devices start, because the handlers and callbacks made from here on copy this
    // weak reference to find the server again.
    raw->self = server;
    // Waits for the block, so the devices have their peers before the listeners go active and a
    // first send can look for one.
    raw->queue->sync([raw] {
        for (auto &d : raw->devices) raw->startPeer(d);
        // Messages that waited for a client that never came: ask for it again.
        std::set<std::string> waiting;
        // A set, so that five messages waiting for one service ask for its daemon once rather than
        // five times.
        for (const auto &m : raw->store->pendingIncoming()) waiting.insert(m.message.service);
        for (const auto &s : waiting) raw->postNamed(RLYLaunchEventNameForService(s));
    });

    // The handlers hold the server weakly. The server owns the listeners and the timer, so a
    // strong reference in them would form a cycle and keep it alive for good.
    std::weak_ptr<RelayServer> weak = server;
    raw->relayListener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto s = weak.lock();
        if (s && event.peer) s->impl_->serveRelayPeer(event.peer);
    });
    raw->registryListener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto s = weak.lock();
        if (s && event.peer) s->impl_->serveRegistryPeer(event.peer);
    });
    // Does hourly what was done once at the start; the five minutes are leeway for the timer, not
    // an extra delay to count on.
    raw->pruneTimer = dispatch::TimerSource::create(raw->queue, [weak] {
        auto s = weak.lock();
        if (!s || s->impl_->cancelled) return;
        link::RelayStore::Batch batch(*s->impl_->store);
        s->impl_->pruneSeen();
    });
    raw->pruneTimer->schedule(kSeenPruneInterval, kSeenPruneInterval, std::chrono::minutes(5));
    raw->pruneTimer->resume();
    raw->relayListener->activate();
    raw->registryListener->activate();
    // Started last and given the bare pointer: that holds because cancel(), which the destructor
    // calls too, joins this thread before the Impl can go.
    raw->acceptThread = std::thread([raw] { raw->acceptLinks(); });
    serverLog().notice("Serving %s and %s; phones connect at %s", kRelayServiceName, kRegistryServiceName,
                       raw->linkPath);
    return server;
}

// May be called more than once and from any thread, the queue's own included. The part that
// touches shared state runs on the queue; the waiting and closing after it is done only by the
// call that came first.
void RelayServer::cancel() {
    Impl *impl = impl_.get();
    if (!impl) return;
    bool first = false;
    auto stop = [&] {
        if (impl->cancelled) return;
        // Set before anything is closed, so blocks that run later, such as a link accepted a
        // moment ago, see it and do not start new work.
        impl->cancelled = true;
        first = true;
        impl->relayListener->cancel();
        impl->registryListener->cancel();
        for (auto &[raw, client] : impl->relayClients)
            if (auto c = client.connection.lock()) c->cancel();
        for (auto &[raw, client] : impl->registryClients)
            if (auto c = client.connection.lock()) c->cancel();
        for (auto &[raw, state] : impl->links) state.connection->close();
        for (auto &d : impl->devices)
            if (d.peer) d.peer->detach();
        // Without this a switch still waiting for acknowledgements would have its timer fire after
        // the stop.
        if (impl->pendingSwitch && impl->pendingSwitch->timer) impl->pendingSwitch->timer->cancel();
        if (impl->pruneTimer) impl->pruneTimer->cancel();
        ::shutdown(impl->linkFd, SHUT_RDWR);
    };
    // The last reference may go inside one of the server's own blocks.
    if (impl->queue->isCurrent())
        stop();
    else
        impl->queue->sync(stop);
    // A second caller leaves here: joining the thread or closing the descriptor twice could hit a
    // number that has since been given to another file.
    if (!first) return;
    // The shutdown above makes the blocked accept fail, which ends the thread. The descriptor is
    // closed only after the join, or the thread could accept on a reused number.
    if (impl->acceptThread.joinable()) impl->acceptThread.join();
    ::close(impl->linkFd);
    ::unlink(impl->linkPath.c_str());
    // An empty block on a serial queue runs after those queued before it, so launch events already
    // asked for are posted before this returns.
    impl->notifyQueue->sync([] {});
}

// Forgets identifiers older than the longest time a message may live; a message cannot come again
// after that, so remembering it longer serves nothing. Forgetting earlier would let a repeat
// through as new.
void RelayServer::Impl::pruneSeen() {
    const double now = std::chrono::duration<double>(dispatch::currentDate().time_since_epoch()).count();
    // The limit is a point in time in seconds since the epoch. With a maximum of 604800 seconds
    // and a clock at 1000000, identifiers from before 395200 go.
    store->pruneSeen(now - RLYMaxMessageTimeout);
}

// Posts from the second queue, so a slow notification does not hold up messages. A failed post is
// only logged: the message stays in the store, and the next start asks for its service again.
void RelayServer::Impl::postNamed(const std::string &name) {
    notifyQueue->async([name] {
        if (notify::post(name) != notify::kStatusOK) serverLog().error("Cannot post %s", name);
    });
}

// ---- relay clients ----------------------------------------------------------

void RelayServer::Impl::serveRelayPeer(const std::shared_ptr<ipc::Connection> &peer) {
    // Entered with an empty service, which marks a client that has not opened one yet. The table
    // is keyed by address and holds the connection weakly, so the entry has to be erased when the
    // connection ends.
    relayClients[peer.get()] = RelayClient{peer, {}};
    std::weak_ptr<ipc::Connection> weakPeer = peer;
    std::weak_ptr<RelayServer> weakSelf = self;
    peer->setEventHandler([weakPeer, weakSelf](const Value &message) {
        auto s = weakSelf.lock();
        auto c = weakPeer.lock();
        if (!s || !c) return;
        if (message == ipc::kErrorConnectionInvalid) {
            Impl *impl = s->impl_.get();
            // A client that is gone can no longer acknowledge a switch, so its going counts as the
            // acknowledgement; the switch would otherwise wait for it until its timer.
            if (impl->pendingSwitch) impl->switchAcknowledged(c.get(), impl->pendingSwitch->token);
            auto it = impl->relayClients.find(c.get());
            // Copied, not referenced, because the next line destroys the entry it comes from. The
            // erase also has to come before clientsOf() below, so that the client just gone is not
            // counted as still serving.
            const std::string service = it != impl->relayClients.end() ? it->second.service : std::string();
            impl->relayClients.erase(c.get());
            // A client may go (its daemon exiting) with messages handed to it
            // and not acknowledged: they wait in the store, and its daemon is
            // asked for again as when nobody served the service.
            if (!service.empty() && !impl->cancelled && impl->clientsOf(service).empty() &&
                !impl->store->pendingIncoming(service).empty())
                impl->postNamed(RLYLaunchEventNameForService(service));
            return;
        }
        // Other error events do not end the connection here, so the client keeps its entry and its
        // service.
        if (ipc::isErrorEvent(message)) return;
        s->impl_->handleRelayMessage(c, message);
    });
    // Activated after the handler and the table entry are in place, so the first message finds
    // both.
    peer->activate();
}

// Dispatches one request by its op. Opening a service, joining a stream and the cloud ops come
// before the test for an open service; the rest require one. It calls itself for acknowledgements
// carried inside a send.
void RelayServer::Impl::handleRelayMessage(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    auto it = relayClients.find(peer.get());
    if (it == relayClients.end() || cancelled) return;
    // Lives until the end of the call, so what the request changes in the store, the
    // acknowledgements it carries included, falls within one batch.
    link::RelayStore::Batch batch(*store);
    RelayClient &client = it->second;
    const std::string *op = stringAt(message, p::kOp);
    if (!op) {
        replyTo(peer, message, relayError(kRLYErrorInvalidArguments, "a request needs an op"));
        return;
    }
    if (*op == p::kOpOpen) return openService(peer, client, message);
    if (*op == p::kOpStreamJoin) return joinStream(peer, message);
    // Matches by the start of the op, so a name beginning this way never reaches the "unknown op"
    // answer below; the handler gets the op to tell them apart.
    if (op->rfind("cloud", 0) == 0) return handleCloudAccountMessage(peer, *op, message);
    if (client.service.empty()) {
        // The extra entry lets a client tell this case from other bad arguments, for instance when
        // the relay was restarted and has forgotten which service it had opened.
        replyTo(peer, message, relayError(kRLYErrorInvalidArguments, "open a service first"), {{p::kNotOpen, true}});
        return;
    }
    if (*op == p::kOpSend) {
        // The result is not looked at: the acknowledgements below are about earlier messages and
        // count even when this send is refused.
        send(peer, client, message);
        // The acknowledgements that waited for this send; the outcomes'
        // go together.
        if (const auto *acks = message.get(p::kAcks) ? message.get(p::kAcks)->asArray() : nullptr) {
            std::vector<int64_t> heard;
            for (const auto &a : *acks) {
                const std::string *aop = stringAt(a, p::kOp);
                if (!aop) continue;
                if (*aop == p::kOpAck) {
                    // Goes through the normal path and so gets the same checks as one sent alone.
                    // For a list of ack, outcome 5, outcome 6, the ack is handled at once and 5
                    // and 6 are removed together below.
                    handleRelayMessage(peer, a);
                } else if (*aop == p::kOpOutcomeAck) {
                    const Value *seq = a.get(p::kSeq);
                    if (seq && seq->asInt()) heard.push_back(*seq->asInt());
                }
            }
            // The service goes along with the numbers, so a client can give up only outcomes of
            // the service it opened.
            store->removeOutcomes(std::move(heard), client.service);
        }
        return;
    }
    if (*op == p::kOpCancel) return cancelSend(peer, client, message);
    if (*op == p::kOpOpenStream) return openStream(peer, message);
    // An acknowledgement asked as a request is answered once taken: a client
    // that goes knows the next client of its service is not handed it again.
    if (*op == p::kOpAck) {
        acknowledge(client, message);
        // Answered with success even when the identifier was unknown or not the client's:
        // acknowledging twice is harmless, and the client need not repeat it.
        return replyTo(peer, message, std::nullopt);
    }
    if (*op == p::kOpOutcomeAck) {
        const Value *seq = message.get(p::kSeq);
        if (seq && seq->asInt()) store->removeOutcome(*seq->asInt(), client.service);
        return replyTo(peer, message, std::nullopt);
    }
    if (*op == p::kOpSwitchAck) {
        const Value *token = message.get(p::kToken);
        if (token && token->asUInt()) switchAcknowledged(peer.get(), *token->asUInt());
        return;
    }
    if (*op == p::kOpSubServices) return;  // the phone's business; nothing routes by them here
    replyTo(peer, message, relayError(kRLYErrorInvalidArguments, "unknown op " + *op));
}

// Ties the connection to one service after checking the name, the entitlement and that it does not
// already serve another. The name is checked first because it goes into the log and the error
// text.
void RelayServer::Impl::openService(const std::shared_ptr<ipc::Connection> &peer, RelayClient &client,
                                    const Value &request) {
    const std::string *service = stringAt(request, p::kService);
    if (!service || !RLYIsValidServiceName(*service)) {
        replyTo(peer, request, relayError(kRLYErrorInvalidArguments, "bad service name"));
        return;
    }
    // Two things are needed: the general client entitlement and this very name in the list of
    // services. Entries that are not strings are passed over, and there is no wildcard.
    bool allowed = false;
    if (peer->hasEntitlement(kRLYClientEntitlement)) {
        Value list = peer->entitlement(kRLYServicesEntitlement);
        if (const auto *names = list.asArray()) {
            for (const auto &n : *names)
                if (n.asString() && *n.asString() == *service) allowed = true;
        }
    }
    if (!allowed) {
        serverLog().error("Refusing %@ the service %s: not entitled", peer->peer(), *service);
        replyTo(peer, request, relayError(kRLYErrorNotEntitled, "not entitled to " + *service));
        // A peer that has opened nothing has no business here and is cut off. One that already
        // serves an entitled service keeps it and only hears the refusal.
        if (client.service.empty()) peer->cancel();
        return;
    }
    // Opening the same service again (a client's two openings racing after a
    // restart) is harmless: the client tells what it has handled already.
    if (!client.service.empty() && client.service != *service) {
        replyTo(peer, request, relayError(kRLYErrorInvalidArguments, "this connection serves " + client.service));
        return;
    }
    // Set before the backlog is sent, and kept for the life of the connection: sends, cancels and
    // acknowledgements are judged by this field and not by a name in the request.
    client.service = *service;
    // The reply goes out ahead of the waiting messages, so the client knows its devices before it
    // gets an event that names one.
    replyTo(peer, request, std::nullopt, {{p::kDevices, relayDevices()}, {p::kAccounts, accountsFor(*service)}});
    deliverPending(peer, *service);
}

namespace {
Value outcomeEvent(const link::StoredOutcome &o, int64_t store);
}

// Hands out everything stored for the service without removing it; entries go only when
// acknowledged. A client that reconnects can therefore get the same message twice and has to
// recognise it by its identifier.
void RelayServer::Impl::deliverPending(const std::shared_ptr<ipc::Connection> &peer, const std::string &service) {
    for (const auto &m : store->pendingIncoming(service)) peer->send(incomingEvent(m));
    for (const auto &o : store->outcomes(service)) peer->send(outcomeEvent(o, store->identity()));
}

// Returns strong references, so the connections stay alive while the caller sends to them. A
// client whose connection has ended but whose entry is not erased yet is left out.
std::vector<std::shared_ptr<ipc::Connection>> RelayServer::Impl::clientsOf(const std::string &service) {
    std::vector<std::shared_ptr<ipc::Connection>> out;
    for (auto &[raw, client] : relayClients) {
        if (client.service != service) continue;
        if (auto c = client.connection.lock()) out.push_back(c);
    }
    return out;
}

// Checks a send step by step, builds the outgoing message and gives it to the target device's
// engine. A refusal is answered at once; acceptance is answered only after the commit. The service
// comes from the connection, so a client cannot send in another's name.
void RelayServer::Impl::send(const std::shared_ptr<ipc::Connection> &peer, RelayClient &client,
                             const Value &request) {
    auto refuse = [&](int64_t code, std::string why) { replyTo(peer, request, relayError(code, std::move(why))); };
    const auto entry = sendEntries(request);
    const std::string *id = stringIn(entry[kSendId]);
    if (!id || !link::isValidIdentifier(*id)) return refuse(kRLYErrorInvalidArguments, "bad message identifier");
    // The store keeps one pending send per identifier, whatever its device;
    // a device's engine puts a send on its link before the store has it.
    for (const auto &d : devices)
        if (d.peer && d.peer->isPending(*id)) return refuse(kRLYErrorDuplicateIdentifier, "identifier already pending");
    const Value *kindValue = entry[kSendKind];
    auto kind = kindValue ? kindValue->asInt() : std::nullopt;
    // The range is checked on the wide integer before the cast, as an enum made from an unknown
    // number would match no case in the switch and travel without a payload.
    if (!kind || *kind < 0 || *kind > static_cast<int64_t>(PayloadKind::Resource))
        return refuse(kRLYErrorInvalidArguments, "bad payload kind");

    SendOptions options;
    if (auto e = parseOptions(entry[kSendOptions], &options)) return replyTo(peer, request, e);

    link::OutgoingRequest out;
    LinkMessage &m = out.message;
    m.id = *id;
    m.service = client.service;
    m.kind = static_cast<PayloadKind>(*kind);
    m.subService = options.subService;
    m.peerResponseIdentifier = options.peerResponse;
    m.expectsPeerResponse = options.expectsResponse;
    m.wantsClientAck = options.wantsClientAck;
    m.nonWaking = options.nonWaking;
    switch (m.kind) {
        case PayloadKind::Protobuf:
        case PayloadKind::Data: {
            const Value *body = entry[kSendBody];
            if (!body || !body->isData()) return refuse(kRLYErrorInvalidArguments, "the payload must be data");
            if (body->size() > kRLYMaxPayloadSize) return refuse(kRLYErrorPayloadTooLarge, "payload too large");
            m.body = *body->asData();
            if (m.kind == PayloadKind::Protobuf) {
                const Value *type = entry[kSendType];
                auto t = type ? type->asInt() : std::nullopt;
                // Checked before it is narrowed to 16 bits: 65536 would otherwise turn into type 0
                // and be read as a different message.
                if (!t || *t < 0 || *t > 0xffff) return refuse(kRLYErrorInvalidArguments, "bad protobuf type");
                m.type = static_cast<uint16_t>(*t);
                const Value *resp = entry[kSendResp];
                m.isResponse = resp && resp->boolValue();
            }
            break;
        }
        case PayloadKind::Message: {
            const Value *dict = entry[kSendDict];
            if (!dict || !dict->isDictionary()) return refuse(kRLYErrorInvalidArguments, "the message must be a dictionary");
            Error e;
            // Encoded only to learn whether the dictionary can travel and how large it is; the
            // bytes are dropped and the dictionary itself goes into the message.
            auto encoded = plist::serialize(*dict, plist::Format::Binary, &e);
            if (!encoded) return refuse(kRLYErrorInvalidArguments, "the message cannot travel: " + e.localizedDescription());
            if (encoded->size() > kRLYMaxPayloadSize) return refuse(kRLYErrorPayloadTooLarge, "message too large");
            m.dictionary = *dict;
            break;
        }
        case PayloadKind::Resource: {
            const Value *file = entry[kSendFile];
            auto fd = file ? file->asFd() : nullptr;
            if (!fd || !fd->valid()) return refuse(kRLYErrorInvalidArguments, "a resource needs its file");
            const Value *meta = entry[kSendMeta];
            // A null value counts as no metadata. Anything else has to be a dictionary, and its
            // size is limited separately from that of the file.
            if (meta && !meta->isNull()) {
                auto encoded = meta->isDictionary() ? plist::serialize(*meta, plist::Format::Binary) : std::nullopt;
                if (!encoded) return refuse(kRLYErrorInvalidArguments, "the metadata cannot travel");
                if (encoded->size() > kRLYMaxMetadataSize) return refuse(kRLYErrorPayloadTooLarge, "metadata too large");
                m.metadata = *meta;
            }
            bool tooLarge = false;
            // The content is copied into the relay's own file, so the client may change or delete
            // its file once the send is taken. The flag separates a file over the limit from one
            // that cannot be read.
            auto bytes = link::readResourceFile(fd->get(), kRLYMaxResourceSize, &tooLarge);
            if (!bytes)
                return refuse(tooLarge ? kRLYErrorPayloadTooLarge : kRLYErrorInvalidArguments,
                              tooLarge ? "resource too large" : "the resource cannot be read");
            if (!link::writeNewResourceFile(this->options.resourceFolder + "/Outgoing", *bytes, &out.resourcePath))
                return refuse(kRLYErrorNoSpace, "no room for the resource");
            break;
        }
    }

    // With no destination, or the default one, the send goes to the active device. A destination
    // without the device prefix turns into an empty identifier in deviceFromID() and names no
    // device by itself.
    const std::string *destination = stringIn(entry[kSendDestination]);
    PairedDevice *target = nullptr;
    if (!destination || *destination == RLYDefaultPairedDevice) {
        target = activeDevice();
    } else {
        target = device(deviceFromID(*destination));
    }
    // The resource file is written before the target is known, so a refusal from here on has to
    // remove it; for other payloads the path is empty and nothing happens.
    auto dropResource = [&] {
        if (!out.resourcePath.empty()) ::unlink(out.resourcePath.c_str());
    };
    if (!target || !target->peer) {
        dropResource();
        return refuse(kRLYErrorNoDevice, "no paired device for the destination");
    }
    const Value *priority = entry[kSendPriority];
    // The default stands in both for a missing priority and for an entry that is not a number.
    out.priority = priority ? priority->intValue(RLYMessagePriorityDefault) : RLYMessagePriorityDefault;
    out.queueOne = options.queueOne;
    out.timeout = options.timeout;
    // Packs three options into one word: Bluetooth required and remote time-outs enforced, without
    // cloud delivery, gives the first and third bits together.
    out.flags = (options.requireBluetooth ? uint32_t{link::kOutgoingRequireBluetooth} : 0u) |
                (options.allowCloud ? uint32_t{link::kOutgoingAllowCloud} : 0u) |
                (options.enforceRemote ? uint32_t{link::kOutgoingEnforceRemoteTimeout} : 0u);
    // The sender goes with the pending send and hears its outcome; a send
    // its commit lost is dropped with it.
    out.sender = peer;
    Error error;
    // Accepted once kept: the answer waits for the commit, holding only the
    // reply's address, not the request with its payload.
    auto kept = [peer, reply = ipc::createReply(request)](const std::optional<Error> &e) mutable {
        answer(peer, std::move(reply), e);
    };
    // Nothing is sent to the client here on success; the kept callback does that once the commit
    // has ended, with its error if the commit was lost. A false return is answered directly below.
    if (!target->peer->enqueue(std::move(out), &error, std::move(kept))) {
        dropResource();
        return replyTo(peer, request, error);
    }
}

size_t RelayServer::sendersAwaitingOutcomeForTesting() const {
    size_t n = 0;
    // Waits on the queue to read the devices safely, so it must not be called from a block already
    // running there.
    impl_->queue->sync([&] {
        for (const auto &d : impl_->devices)
            if (d.peer) n += d.peer->pendingWithSender();
    });
    return n;
}

// Finds the device that has the identifier pending and cancels there. The first match settles it,
// since an identifier is pending at most once across the devices.
void RelayServer::Impl::cancelSend(const std::shared_ptr<ipc::Connection> &peer, RelayClient &client,
                                   const Value &request) {
    const std::string *id = stringAt(request, p::kId);
    if (!id) return replyTo(peer, request, relayError(kRLYErrorInvalidArguments, "cancel needs an identifier"));
    for (auto &d : devices) {
        if (!d.peer || !d.peer->isPending(*id)) continue;
        auto pending = d.peer->pendingOutgoing();
        for (const auto &m : pending) {
            // A send of another service gets the same error code as an identifier that does not
            // exist.
            if (m.message.id == *id && m.message.service != client.service)
                return replyTo(peer, request, relayError(kRLYErrorUnknownIdentifier, "not a send of this service"));
        }
        Error error;
        if (!d.peer->cancel(*id, &error)) return replyTo(peer, request, error);
        // Answered once the cancellation is on disk: killed before, the relay
        // would send the message after all.
        store->whenDurable([peer, reply = ipc::createReply(request)](int64_t code) mutable {
            std::optional<Error> lost;
            if (code) lost = Error::make(RLYErrorDomain, code, "the cancellation could not be kept");
            answer(peer, std::move(reply), lost);
        });
        // Asks for the commit that the callback above waits for; the callback is registered first
        // so that it belongs to this commit.
        store->commitSoon();
        return;
    }
    replyTo(peer, request, relayError(kRLYErrorUnknownIdentifier, "nothing pending under " + *id));
}

// Takes a message off the relay's hands once a client has handled it. Anything that does not fit,
// such as an unknown device or a message already acknowledged, is ignored without an answer from
// here.
void RelayServer::Impl::acknowledge(RelayClient &client, const Value &request) {
    const std::string *id = stringAt(request, p::kId);
    const std::string *deviceID = stringAt(request, p::kDevice);
    if (!id || !deviceID) return;
    PairedDevice *d = device(*deviceID);
    if (!d || !d->peer) return;
    const std::string *service = d->peer->incomingService(*id);
    if (!service || *service != client.service) return;  // only what it may receive
    d->peer->acknowledgeIncoming(*id);
}

// Builds the event a client gets for a message, both when it arrives and when it is handed out
// again, so the two look alike. Only the entries belonging to the payload kind are set.
Value RelayServer::Impl::incomingEvent(const StoredMessage &s) const {
    const LinkMessage &m = s.message;
    Value event = Value::dictionary();
    event.set(p::kEvent, p::kEventIncoming);
    event.set(p::kId, m.id);
    event.set(p::kDevice, s.device);
    event.set(p::kKind, static_cast<int64_t>(m.kind));
    switch (m.kind) {
        case PayloadKind::Protobuf:
            event.set(p::kType, static_cast<int64_t>(m.type));
            event.set(p::kResp, m.isResponse);
            event.set(p::kBody, m.body);
            break;
        case PayloadKind::Data:
            event.set(p::kBody, m.body);
            break;
        case PayloadKind::Message:
            event.set(p::kDict, m.dictionary);
            break;
        case PayloadKind::Resource:
            // A resource travels as a path and not as bytes, so the file has to stay in place
            // until the message is acknowledged.
            event.set(p::kPath, s.resourcePath);
            if (m.metadata.isDictionary()) event.set(p::kMeta, m.metadata);
            break;
    }
    Value context = Value::dictionary();
    // The sub-service takes the place of the service when there is one: service "a" with
    // sub-service "a.b" is told as "a.b", and the extra entry is set only then.
    context.set(p::kContextService, m.subService.empty() ? m.service : m.subService);
    if (!m.subService.empty()) context.set(p::kContextSubService, m.subService);
    context.set(p::kContextOutgoingResponse, m.id);
    if (!m.peerResponseIdentifier.empty()) context.set(p::kContextIncomingResponse, m.peerResponseIdentifier);
    // Here the device carries the destination prefix, so a client can use it as the destination of
    // an answer and deviceFromID() undoes it. The plain identifier in the device entry above is
    // what an acknowledgement has to name.
    context.set(p::kContextFromID, std::string(kRLYDeviceDestinationPrefix) + s.device);
    context.set(p::kContextDestination, wristID);
    context.set(p::kContextExpectsResponse, m.expectsPeerResponse);
    event.set(p::kContext, std::move(context));
    return event;
}

// Describes the paired devices as clients see them, made anew on each call so that the connection
// state is current. A device whose peer has not been started counts as not connected.
Value RelayServer::Impl::relayDevices() const {
    Value list = Value::array();
    for (const auto &d : devices) {
        Value e = Value::dictionary();
        e.set(p::kDeviceID, d.id);
        e.set(p::kDeviceName, d.name);
        e.set(p::kDeviceModel, d.model);
        e.set(p::kDeviceProductVersion, d.productVersion);
        e.set(p::kDeviceBuildVersion, d.buildVersion);
        e.set(p::kDeviceDefault, d.id == active);
        e.set(p::kDeviceActive, d.id == active);
        const bool connected = d.peer && d.peer->isConnected();
        e.set(p::kDeviceConnected, connected);
        // A device reached through the cloud is connected but not nearby; over the local link it
        // is both.
        e.set(p::kDeviceNearby, connected && !d.peer->isCloud());
        list.push(std::move(e));
    }
    return list;
}

Value RelayServer::Impl::accountsFor(const std::string &service) const {
    Value list = Value::array();
    // Without a paired device there is no account, so a client sees an empty list until a phone is
    // paired.
    if (devices.empty()) return list;
    Value account = Value::dictionary();
    account.set("loginID", "local");
    account.set("serviceName", service);
    account.set("uniqueID", wristID);
    account.set("isActive", true);
    list.push(std::move(account));
    return list;
}

// Tells the clients that have opened a service about a change, with the full list and the names of
// what changed. Those that have not opened one get the list in the reply to their opening instead.
void RelayServer::Impl::broadcastDevices(const std::vector<std::string> &changed) {
    Value what = Value::array();
    for (const auto &c : changed) what.push(c);
    const Value list = relayDevices();
    for (auto &[raw, client] : relayClients) {
        if (client.service.empty()) continue;
        auto c = client.connection.lock();
        if (!c) continue;
        Value event = Value::dictionary();
        event.set(p::kEvent, p::kEventDevices);
        event.set(p::kDevices, list);
        // Made per client because the account carries the client's own service name, while the
        // device list is the same for everyone and built once.
        event.set(p::kAccounts, accountsFor(client.service));
        event.set(p::kChanged, what);
        c->send(event);
    }
}

// ---- link peers --------------------------------------------------------------

void RelayServer::Impl::linkPeerIncoming(link::LinkPeer &, const StoredMessage &message) {
    // The message goes to every client of the service. It stays in the store until acknowledged,
    // so failing to reach one of them here does not lose it.
    auto clients = clientsOf(message.message.service);
    if (clients.empty()) {
        // Nobody serves it now: it waits in the store, and its daemon is asked for.
        postNamed(RLYLaunchEventNameForService(message.message.service));
        return;
    }
    const Value event = incomingEvent(message);
    for (auto &c : clients) c->send(event);
}

namespace {

// A dictionary made of entries given in the order of their keys, as every
// send's context and outcome event are: each entry goes in at the end,
// made in place, with no search among those before it.
class InKeyOrder {
  public:
    template <class T>
    InKeyOrder &add(const char *key, T &&value) {
        // The hint at the end makes the insertion cheap as long as the keys come in ascending
        // order. Callers have to add them so, and a new entry has to be put at its sorted place
        // rather than at the end of the chain.
        entries_.emplace_hint(entries_.end(), std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::forward<T>(value)));
        return *this;
    }
    Value take() { return Value(std::move(entries_)); }

  private:
    Value::Dictionary entries_;
};

}  // namespace

// Makes the context kept with a send and given back in its outcome event, so the client can match
// the outcome to its message. The destination is the plain device identifier, without the prefix
// used for incoming messages.
Value RelayServer::Impl::linkPeerDeliveryContext(link::LinkPeer &peer, const StoredMessage &s) {
    const LinkMessage &m = s.message;
    InKeyOrder context;
    context.add(p::kContextDestination, peer.device())
        .add(p::kContextOutgoingResponse, m.id)
        .add(p::kContextService, m.subService.empty() ? m.service : m.subService);
    if (!m.subService.empty()) context.add(p::kContextSubService, m.subService);
    return context.take();
}

namespace {

// Copies the outcome, for callers that still need it, such as the replay from the store. The
// number goes out together with the store's identity, so a number from one store is not confused
// with the same number from another.
Value outcomeEvent(const link::StoredOutcome &o, int64_t store) {
    Value event = Value::dictionary();
    event.set(p::kEvent, o.delivered ? p::kEventDelivered : p::kEventOutcome);
    event.set(p::kId, o.identifier);
    event.set(p::kCode, o.code);
    event.set(p::kSeq, o.seq);
    event.set(p::kStore, store);
    event.set(p::kContext, o.context);
    return event;
}

// The same for an outcome that is the caller's to give up: its identifier
// and context move into the event.
Value outcomeEvent(link::StoredOutcome &&o, int64_t store) {
    return InKeyOrder()
        .add(p::kCode, o.code)
        .add(p::kContext, std::move(o.context))
        .add(p::kEvent, o.delivered ? p::kEventDelivered : p::kEventOutcome)
        .add(p::kId, std::move(o.identifier))
        .add(p::kSeq, o.seq)
        .add(p::kStore, store)
        .take();
}

// An outcome a lost batch took has no number to acknowledge or to be told
// again by, and the store may give its number to another after a restart:
// told with it, a client would drop that other outcome as heard.
void unnumberIfLost(Value &event, int64_t code) {
    // Code 0 means the batch was written and the number is good; any other code takes the number
    // out and leaves the rest of the event as it was.
    if (code != 0) event.remove(p::kSeq);
}

}  // namespace

// Clients hear an outcome once it is written: killed before that, the relay
// sends the message again, and they would hear the outcome twice. Written or
// not (a lost batch), the outcome itself is true, so they hear it either way.
void RelayServer::Impl::linkPeerOutcome(link::LinkPeer &, const StoredMessage &s, link::StoredOutcome outcome) {
    // Held weakly while waiting for the commit, so a client that leaves in the meantime is not
    // kept alive by its own outcome.
    std::weak_ptr<void> origin = s.sender;
    // Taken out before the rest of the outcome is moved into the event below, which does not use
    // the service.
    std::string service = std::move(outcome.service);
    store->whenDurable([weak = self, origin = std::move(origin), service = std::move(service),
                        event = outcomeEvent(std::move(outcome), store->identity())](int64_t code) mutable {
        auto server = weak.lock();
        if (!server) return;  // told again from the store when its clients come back
        unnumberIfLost(event, code);
        Impl *impl = server->impl_.get();
        // It stays in the store until a client acknowledges it, so a client that
        // comes later (or again) still hears it.
        auto o = std::static_pointer_cast<ipc::Connection>(origin.lock());
        // The sender alone hears the outcome if it is still registered and the send works. If it
        // has gone, the event goes to the clients now serving the same service, so a restarted
        // daemon still learns of it.
        if (o && impl->relayClients.count(o.get()) && o->send(event)) return;
        for (auto &c : impl->clientsOf(service)) c->send(event);
    });
}

// Like the outcome above, told once it is written, but to every client of the service and not to
// the sender first. The outcome is copied into the event because it belongs to the caller.
void RelayServer::Impl::linkPeerDelivered(link::LinkPeer &, const link::StoredOutcome &outcome) {
    store->whenDurable([weak = self, service = outcome.service,
                        event = outcomeEvent(outcome, store->identity())](int64_t code) mutable {
        auto server = weak.lock();
        if (!server) return;
        unnumberIfLost(event, code);
        for (auto &c : server->impl_->clientsOf(service)) c->send(event);
    });
}

void RelayServer::Impl::linkPeerStateChanged(link::LinkPeer &) { broadcastDevices({"connected", "nearby"}); }

// Handles the control frames a phone sends about itself: a wish to become the active device, and
// its unpairing. The device is taken from the peer, so a phone can speak only for itself; other
// kinds are ignored.
void RelayServer::Impl::linkPeerControl(link::LinkPeer &peer, const Value &frame) {
    const std::string kind = link::frameKind(frame);
    const std::string id = peer.device();
    if (kind == link::kFrameActivate) {
        // The answer to the switch may come after this call has returned, so the callback has its
        // own copy of the identifier.
        startSwitch(id, [id](std::optional<Error> e) {
            if (e) serverLog().error("The phone %s could not become active: %@", id, *e);
        });
    } else if (kind == link::kFrameUnpair) {
        serverLog().notice("The phone %s unpaired", id);
        std::weak_ptr<RelayServer> weak = self;
        queue->async([weak, id] {  // not under the peer's own call
            auto s = weak.lock();
            if (!s) return;
            if (auto e = s->impl_->unpair(id, false, false))
                serverLog().error("The phone %s could not be unpaired: %@", id, *e);
        });
    }
}

// ---- device streams -----------------------------------------------------------

void RelayServer::Impl::openStream(const std::shared_ptr<ipc::Connection> &peer, const Value &request) {
    // Opening a stream takes two steps: the phone is told a token over its link, and the opener's
    // request is kept unanswered until the phone joins with that token or the time runs out.
    const std::string *name = stringAt(request, p::kName);
    if (!name || !link::isValidIdentifier(*name))
        return replyTo(peer, request, relayError(kRLYErrorInvalidArguments, "a stream needs a name"));
    const std::string *destination = stringAt(request, p::kDestination);
    PairedDevice *target =
        !destination || *destination == RLYDefaultPairedDevice ? activeDevice() : device(deviceFromID(*destination));
    // A stream needs the local link, so a device reached through the cloud is refused just like
    // one that is not connected.
    if (!target || !target->peer || !target->peer->isConnected() || target->peer->isCloud())
        return replyTo(peer, request, relayError(kRLYErrorNoDevice, "the device is not connected over the local link"));
    // Random, so that it names this one request: two streams of the same name opened at once do
    // not get mixed up.
    const std::string token = Value::Uuid::random().string();
    Value frame = Value::dictionary();
    frame.set("k", link::kFrameStream);
    frame.set(p::kName, *name);
    frame.set(p::kToken, token);
    const Value *transport = request.get(p::kTransport);
    frame.set(p::kTransport, transport ? transport->intValue(1) : 1);
    const Value *priority = request.get(p::kPriority);
    frame.set(p::kPriority, priority ? priority->intValue(RLYMessagePriorityDefault) : RLYMessagePriorityDefault);
    if (!target->peer->sendControl(frame))
        return replyTo(peer, request, relayError(kRLYErrorNoDevice, "the device's link is closed"));
    // Kept only after the frame has gone out. The phone's join cannot overtake this line, because
    // it is handled on the same queue, after the current block.
    pendingStreams[token] = PendingStream{peer, request, target->id};
    std::weak_ptr<RelayServer> weak = self;
    // The constant is in seconds and is scaled before the cast, so a fraction survives: 2.5
    // becomes 2500 milliseconds, not 2000.
    queue->after(std::chrono::milliseconds(static_cast<int64_t>(kRLYDeviceConnectionOpenTimeout * 1000)),
                 [weak, token] {
                     auto s = weak.lock();
                     if (!s) return;
                     auto &pending = s->impl_->pendingStreams;
                     auto it = pending.find(token);
                     // Nothing under the token means the phone has joined and the opener has its
                     // answer. Whichever comes first, join or time-out, removes the entry, so the
                     // request is answered once.
                     if (it == pending.end()) return;
                     PendingStream stream = std::move(it->second);
                     pending.erase(it);
                     if (auto opener = stream.opener.lock())
                         replyTo(opener, stream.request,
                                 relayError(kRLYErrorTimedOut, "the phone did not take the stream"));
                 });
}

// Completes a stream: the phone brings the token and one end of a connection, which is passed on
// to the opener as the late answer to its request.
void RelayServer::Impl::joinStream(const std::shared_ptr<ipc::Connection> &peer, const Value &request) {
    if (!peer->hasEntitlement(kRLYPhoneLinkEntitlement))
        return replyTo(peer, request, relayError(kRLYErrorNotEntitled, "only the phone joins streams"));
    const std::string *token = stringAt(request, p::kToken);
    const Value *fd = request.get(p::kFd);
    auto it = token ? pendingStreams.find(*token) : pendingStreams.end();
    // A token is used up only by a join with a valid descriptor entry. Without one the entry
    // stays, and the phone may try again until the time-out.
    if (it == pendingStreams.end() || !fd || !fd->isFd())
        return replyTo(peer, request, relayError(kRLYErrorUnknownIdentifier, "no stream waits for that token"));
    PendingStream stream = std::move(it->second);
    pendingStreams.erase(it);
    replyTo(peer, request, std::nullopt);
    // If the opener has gone there is nobody to give the descriptor to; the phone has been
    // answered already and finds out from the stream itself.
    if (auto opener = stream.opener.lock()) replyTo(opener, stream.request, std::nullopt, {{p::kFd, *fd}});
}

// ---- the link socket ---------------------------------------------------------

void RelayServer::Impl::acceptLinks() {
    // Runs on its own thread so that waiting for phones blocks nothing else. It checks who
    // connected and passes the socket to the queue, touching none of the shared tables itself.
    for (;;) {
        int fd = ::accept4(linkFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the waiting connection stays in the backlog, so accept
            // would fail again at once. The pause of 100 milliseconds keeps the loop from using up
            // the processor.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                ::usleep(100 * 1000);
                continue;
            }
            return;  // shut down
        }
        auto identity = ipc::peerIdentityOfSocket(fd);
        // Judged by the executable of the connecting process, and the entitlement has to be
        // exactly true; a missing identity or an empty path is a refusal.
        const bool entitled =
            identity && !identity->executable.empty() &&
            ipc::EntitlementPolicy::shared().entitlement(identity->executable, kRLYPhoneLinkEntitlement) == Value(true);
        if (!entitled) {
            // A peer that tries again at once would fill the log: its lines
            // are held back as every refusal of a peer is.
            uint64_t skipped = 0;
            // A process that could not be identified is entered under an empty token, so such
            // peers share one allowance of log lines.
            if (ipc::RefusalLog::shared().admit(identity ? identity->auditToken : ipc::AuditToken{}, &skipped)) {
                const std::string who = identity ? identity->description() : std::string("an unknown peer");
                if (skipped)
                    serverLog().error("Refusing a phone link from %@: not entitled (%llu lines like it left out)", who,
                                      static_cast<unsigned long long>(skipped));
                else
                    serverLog().error("Refusing a phone link from %@: not entitled", who);
            }
            ::close(fd);
            continue;
        }
        const std::string who = identity->description();
        const pid_t pid = identity->pid();
        // The server may go before the block runs (its last reference can
        // go inside a block of its own): the link goes with it.
        queue->async([weak = self, fd, who, pid] {
            if (auto s = weak.lock())
                s->impl_->handleNewLink(fd, who, pid);
            else
                ::close(fd);
        });
    }
}

// Takes over an accepted socket on the queue. The cancelled test is needed because the accept
// thread may have queued this block just before the stop, which closes only the links it finds in
// the table.
void RelayServer::Impl::handleNewLink(int fd, const std::string &who, pid_t pid) {
    if (cancelled) {
        ::close(fd);
        return;
    }
    auto connection = link::LinkConnection::create(fd, queue, "phone link (" + who + ")");
    link::LinkConnection *raw = connection.get();
    std::weak_ptr<RelayServer> weak = self;
    // The raw pointer serves as a key into the link table and is looked up there, so a frame that
    // arrives after the link was removed finds nothing and is dropped.
    connection->setFrameHandler([weak, raw](const Value &frame, const Bytes &body) {
        if (auto s = weak.lock()) s->impl_->handleLinkFrame(raw, frame, body);
    });
    connection->setCloseHandler([weak, raw] {
        if (auto s = weak.lock()) s->impl_->handleLinkClosed(raw);
    });
    // Binds the link to the process that was checked on connecting, so another process holding the
    // same socket cannot write frames on it.
    connection->setOnlyWriter(pid);
    LinkState state;
    state.connection = connection;
    links[raw] = std::move(state);
    // Comes last: the first frame may follow at once and needs the handlers, the permitted writer
    // and the table entry.
    connection->start();
}

// Sends a frame on according to the link's stage. Hello and PIN frames are accepted only in their
// own stage, and a wrong kind refuses the link, so no frame reaches a device's peer before the
// link is open.
void RelayServer::Impl::handleLinkFrame(link::LinkConnection *connection, const Value &frame, const Bytes &body) {
    auto it = links.find(connection);
    if (it == links.end()) return;
    link::RelayStore::Batch batch(*store);
    LinkState &state = it->second;
    const std::string kind = link::frameKind(frame);
    switch (state.stage) {
        case LinkState::Stage::Hello:
            if (kind != link::kFrameHello) return refuseLink(state, kRLYErrorInvalidArguments, "expected hello");
            return handleHello(state, frame);
        case LinkState::Stage::Pin:
            if (kind != link::kFramePin) return refuseLink(state, kRLYErrorInvalidArguments, "expected the PIN");
            return handlePin(state, frame);
        case LinkState::Stage::Open: {
            PairedDevice *d = device(state.device);
            // A phone may connect again before its old link has closed. Frames still arriving on
            // the old one are dropped, as the peer already belongs to the newer connection.
            if (!d || !d->peer || d->peer->connection() != state.connection) return;
            d->peer->handleFrame(frame, body);
            return;
        }
    }
}

// Forgets the link and, if it was the one in use, detaches the device's peer from it. Links that
// never got past hello or PIN have no peer to tell.
void RelayServer::Impl::handleLinkClosed(link::LinkConnection *connection) {
    auto it = links.find(connection);
    if (it == links.end()) return;
    // Moved out before the erase so that the connection stays alive for the comparison below and
    // through the detaching.
    LinkState state = std::move(it->second);
    links.erase(it);
    if (state.stage != LinkState::Stage::Open) return;
    PairedDevice *d = device(state.device);
    // If link A was replaced by link B and A closes late, the peer holds B, the comparison fails
    // and the working connection is left alone.
    if (d && d->peer && d->peer->connection() == state.connection) d->peer->detach();
}

}  // namespace platform::relay::server
