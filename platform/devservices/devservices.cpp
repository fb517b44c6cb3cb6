#include "platform/devservices/devservices.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace platform::devservices {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.devservices", "checkin");
    return h;
}

}  // namespace

Connection::~Connection() { disconnect(); }

int Connection::socket() const {
    std::lock_guard<std::mutex> lock(sendLock_);
    return socket_;
}

bool Connection::readAll(uint8_t *bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(socket_, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int Connection::receiveMessage(Value *message) {
    if (!message) return kHostgateE_InvalidArgument;
    if (socket_ < 0) return kHostgateE_Disconnected;
    uint8_t header[4];
    if (!readAll(header, sizeof header)) return kHostgateE_ReceiveFailed;
    const uint32_t length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
    if (length == 0 || length > kMaxMessageSize) return kHostgateE_BadMessage;
    Bytes body(length);
    if (!readAll(body.data(), body.size())) return kHostgateE_ReceiveFailed;
    auto parsed = plist::parse(body);
    if (!parsed) return kHostgateE_BadMessage;
    *message = std::move(*parsed);
    return kHostgateE_Success;
}

ssize_t Connection::receive(void *buffer, size_t size) {
    if (socket_ < 0) return -1;
    for (;;) {
        ssize_t n = ::read(socket_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t Connection::send(const void *bytes, size_t size) {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (socket_ < 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(socket_, static_cast<const uint8_t *>(bytes) + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int Connection::sendMessage(const Value &message) {
    auto body = plist::serialize(message, plist::Format::Binary);
    if (!body || body->empty() || body->size() > kMaxMessageSize) return kHostgateE_BadMessage;
    // One write, so a message never waits on the peer's acknowledgement of
    // its length.
    Bytes frame(4 + body->size());
    const uint32_t n = static_cast<uint32_t>(body->size());
    frame[0] = uint8_t(n >> 24), frame[1] = uint8_t(n >> 16), frame[2] = uint8_t(n >> 8), frame[3] = uint8_t(n);
    std::copy(body->begin(), body->end(), frame.begin() + 4);
    return send(frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()) ? kHostgateE_Success
                                                                                   : kHostgateE_SendFailed;
}

void Connection::disconnect() {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (socket_ < 0) return;
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    socket_ = -1;
}

int checkIn(const std::string &serviceName, CheckinHandler handler, Error *error) {
    if (!handler) return kHostgateE_InvalidArgument;
    auto listener = launch::ServiceListener::create(serviceName, nullptr, error);
    if (!listener) return kHostgateE_CheckinFailed;
    // The listeners live as long as the process.
    static auto *kept = new std::vector<std::shared_ptr<launch::ServiceListener>>();
    static std::mutex keptLock;
    {
        std::lock_guard<std::mutex> lock(keptLock);
        kept->push_back(listener);
    }
    listener->setEventHandler([handler](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        // Only hostgated hands host connections over.
        if (!event.peer->hasEntitlement(kHostgateServiceHandoffEntitlement)) {
            logger().error("refusing a hand-over from %@", event.peer->peer().description());
            event.peer->cancel();
            return;
        }
        std::weak_ptr<ipc::Connection> weak = event.peer;
        event.peer->setEventHandler([weak, handler](const Value &message) {
            auto peer = weak.lock();
            if (!peer || ipc::isErrorEvent(message)) return;
            const Value *socket = message.get(kCheckinSocketKey);
            auto fd = socket ? socket->asFd() : nullptr;
            FileDescriptor mine = fd ? fd->duplicate() : FileDescriptor();
            Value reply = ipc::createReply(message);
            reply.set("Status", Value(int64_t(mine.valid() ? kHostgateE_Success : kHostgateE_InvalidArgument)));
            peer->send(reply);
            if (!mine.valid()) return;
            const Value *info = message.get(kCheckinInfoKey);
            Value information = info && info->isDictionary() ? *info : Value::dictionary();
            auto connection = std::make_shared<Connection>(mine.release());
            std::thread([handler, connection, information] { handler(connection, information); }).detach();
        });
        event.peer->activate();
    });
    listener->activate();
    return kHostgateE_Success;
}

bool handOver(const std::string &serviceName, int socket, const Value &info, Error *error) {
    auto fd = std::make_shared<FileDescriptor>(::dup(socket));
    if (!fd->valid()) {
        setError(error, Error::make("com.ovrin.platform.devservices", kHostgateE_InvalidArgument, "no socket"));
        return false;
    }
    auto connection = ipc::Connection::createForService(serviceName, nullptr);
    if (!connection) return false;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value message = Value::dictionary();
    message.set(kCheckinSocketKey, Value(fd));
    message.set(kCheckinInfoKey, info.isDictionary() ? info : Value::dictionary());
    Value reply = connection->sendWithReplySync(message, std::chrono::seconds(30));
    connection->cancel();
    const Value *status = reply.get("Status");
    if (ipc::isErrorEvent(reply) || !status || status->intValue(-1) != kHostgateE_Success) {
        setError(error, Error::make("com.ovrin.platform.devservices", kHostgateE_CheckinFailed,
                                    "the service did not take the connection"));
        return false;
    }
    return true;
}

}  // namespace platform::devservices
