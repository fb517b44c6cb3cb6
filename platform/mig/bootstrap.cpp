/*
 * Carries MIG messages over IPC connections, for the serving side and for the calling side. On the
 * serving side a connection's handler checks the peer, turns the value into a message, stamps it
 * with an audit trailer and pushes it to a PortInbox; the run loop drains the inbox, and a stored
 * closure sends the answer back on the same connection. A full inbox suspends the queue of the
 * peer that filled it until the loop has made room. On the calling side a request is sent
 * synchronously and transport failures become kernel return codes.
 */
#include "platform/mig/bootstrap.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/mig/inbox.h"

namespace platform::mig {

namespace {

const log::Handle &bootstrapLog() {
    static const log::Handle h("com.ovrin.platform.mig", "bootstrap");
    return h;
}

// Marks the answer to something that could not be read as a message; ServiceRight::call turns it
// into kMachSendInvalidData.
constexpr const char *kMalformedKey = "error";

// The peers' queues held while the inbox is full: the IPC layer then stops
// reading those peers, rather than the inbox taking whatever they send.
struct HeldQueues {
    std::mutex mutex;
    std::vector<std::shared_ptr<dispatch::Queue>> held;
    bool ended = false;  // the source is gone: nothing is held again

    // Holds the queue (the caller runs on it) while the inbox is still full.
    void holdWhileFull(PortInbox &inbox, std::shared_ptr<dispatch::Queue> queue) {
        // Lock order is this mutex, then the inbox's. The inbox runs onRoom and onStop after
        // dropping its own lock, so the order is never reversed.
        std::lock_guard lock(mutex);
        if (ended || !queue) return;
        {
            // The loop may have made room since the push.
            std::lock_guard inboxLock(inbox.mutex);
            // Without this second look, the loop could clear full and call release before the
            // queue was listed, leaving it suspended with nobody due to resume it. A release that
            // starts after this check waits for the outer lock and finds the queue in the list.
            if (!inbox.valid || !inbox.full) return;
        }
        queue->suspend();
        held.push_back(std::move(queue));
    }

    void release(bool end) {
        std::vector<std::shared_ptr<dispatch::Queue>> queues;
        {
            std::lock_guard lock(mutex);
            // Set under the same lock that holdWhileFull takes, so a handler still running when
            // the source stops cannot suspend its queue afterwards.
            if (end) ended = true;
            queues.swap(held);
        }
        // Swapping the list out pairs each suspend with exactly one resume, and resuming happens
        // outside the lock.
        for (const auto &queue : queues) queue->resume();
    }
};

}  // namespace

ServicePort::ServicePort(Private, std::shared_ptr<launch::ServiceListener> listener, std::string serviceName)
    : listener_(std::move(listener)), serviceName_(std::move(serviceName)), name_(allocatePortName()) {}

ServicePort::~ServicePort() { destroy(); }

std::shared_ptr<ServicePort> ServicePort::checkIn(const std::string &serviceName, Error *error) {
    auto listener = launch::ServiceListener::create(serviceName, nullptr, error);
    if (!listener) return nullptr;
    return std::make_shared<ServicePort>(Private{}, std::move(listener), serviceName);
}

void ServicePort::destroy() {
    if (listener_) listener_->cancel();
}

std::unique_ptr<MigSource> ServicePort::createSource(dispatch::RunLoop &loop, Subsystem subsystem) {
    if (!listener_) return nullptr;
    auto inbox = std::make_shared<PortInbox>(std::move(subsystem));
    // The inbox keeps the source, so a strong capture here would be a cycle that keeps both alive.
    auto source = loop.addSource([weak = std::weak_ptr<PortInbox>(inbox)] {
        if (auto i = weak.lock()) i->drain();
    });
    if (!source) return nullptr;
    inbox->source = source;
    const PortName local = name_;
    // Shared by all the port's connections, hence atomic. The first message gets 0.
    auto sequence = std::make_shared<std::atomic<uint32_t>>(0);
    auto held = std::make_shared<HeldQueues>();
    listener_->setEventHandler([weakInbox = std::weak_ptr<PortInbox>(inbox), local, sequence, held](
                                   const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        std::shared_ptr<ipc::Connection> peer = event.peer;
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setEventHandler([weakInbox, weakPeer, local, sequence, held](const Value &v) {
            if (ipc::isErrorEvent(v)) return;
            auto peer = weakPeer.lock();
            auto inbox = weakInbox.lock();
            if (!peer || !inbox) return;
            // Looked up again for each message, since a process can change its program after
            // connecting.
            const ipc::PeerIdentity identity = peer->peer();
            if (!identity.stillRunsItsExecutable()) {
                bootstrapLog().error("Closing %@: it no longer runs the program it connected with", peer->description());
                peer->cancel();
                return;
            }
            auto m = fromValue(v);
            // Answering at once lets the caller fail right away instead of waiting out its
            // timeout.
            if (!m || !normalizeReceived(*m, local)) {
                Value r = ipc::createReply(v);
                if (!r.isNull()) {
                    r.set(kMalformedKey, "not a message");
                    peer->send(r);
                }
                return;
            }
            // Built from the connection's own identity; fromValue takes no trailer from what the
            // peer sent.
            m->trailer = makeAuditTrailer(identity.auditToken, sequence->fetch_add(1));
            Pending p;
            p.message = std::move(*m);
            // Runs later, on the loop's thread, when the connection may be gone. The request is
            // kept because the answer is created from it.
            p.reply = [weakPeer, request = v](Message &&reply) {
                auto peer = weakPeer.lock();
                Value r = ipc::createReply(request);
                if (!peer || r.isNull()) return;
                Value body = toValue(reply);
                for (const auto &[key, value] : *body.asDictionary()) r.set(key, value);
                peer->send(r);
            };
            // The connection's queue is held off while its peer has too much waiting.
            if (!inbox->push(std::move(p))) held->holdWhileFull(*inbox, peer->queue());
        });
        peer->activate();
    });
    inbox->onRoom = [held] { held->release(false); };
    // Owns the listener, so stopping works even after the ServicePort is gone. Held queues are
    // resumed before the cancel.
    inbox->onStop = [listener = listener_, held] {
        held->release(true);
        listener->cancel();
    };
    // Comes last, so that the first connection finds the handler and both inbox callbacks in
    // place.
    listener_->activate();
    return std::make_unique<MigSource>(MigSource::Private{}, std::move(inbox), std::move(source));
}

std::unique_ptr<ServiceRight> ServiceRight::lookUp(const std::string &serviceName) {
    auto connection = ipc::Connection::createForService(serviceName, nullptr);
    if (!connection) return nullptr;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    return std::make_unique<ServiceRight>(std::move(connection));
}

ServiceRight::~ServiceRight() {
    if (connection_) connection_->cancel();
}

std::optional<Message> ServiceRight::call(const Message &request, std::chrono::milliseconds timeout, KernReturn *error) {
    auto fail = [error](KernReturn code) -> std::optional<Message> {
        if (error) *error = code;
        return std::nullopt;
    };
    if (request.bytes.size() < kHeaderSize) return fail(kMachSendInvalidData);
    Value reply = connection_->sendWithReplySync(toValue(request), timeout);
    // Tested ahead of the general error check, so that a timeout is not reported as an invalid
    // destination.
    if (reply == ipc::kErrorReplyTimedOut) return fail(kMachRcvTimedOut);
    if (ipc::isErrorEvent(reply)) return fail(kMachSendInvalidDest);
    if (reply.get(kMalformedKey)) return fail(kMachSendInvalidData);
    auto m = fromValue(reply);
    // This checks the form of the answer; whether its id belongs to the request is left to
    // replyCode.
    if (!m || !normalizeReceived(*m, 0)) return fail(kMigReplyMismatch);
    if (error) *error = kKernSuccess;
    return m;
}

}  // namespace platform::mig
