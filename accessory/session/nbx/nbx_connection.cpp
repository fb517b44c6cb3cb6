#include "accessory/session/nbx/nbx_connection.h"

#include "platform/devicefacts/device_facts.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"

namespace accessory {

using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.accessory", "ACPNBXConnection");
    return h;
}

}  // namespace

std::shared_ptr<ACPNBXConnection> ACPNBXConnection::createWithServiceNameQueueName(std::string_view serviceName,
                                                                                   std::string_view queueName) {
    if (serviceName.empty() || queueName.empty()) return nullptr;
    platform::Error error;
    auto connection = ipc::Connection::createForService(std::string(serviceName), nullptr, &error);
    if (!connection) {
        logger().error("Cannot create a connection to %s: %@", serviceName, error);
        return nullptr;
    }
    return createWithNBXConnectionQueueName(std::move(connection), queueName);
}

std::shared_ptr<ACPNBXConnection> ACPNBXConnection::createWithNBXConnectionQueueName(
    std::shared_ptr<ipc::Connection> connection, std::string_view queueName) {
    if (!connection || queueName.empty()) return nullptr;
    auto self = std::make_shared<ACPNBXConnection>(Private{}, std::move(connection), std::string(queueName));
    self->dispatchQueue_->sync([&] { self->_reloadEventHandler(); });
    self->connection_->activate();
    return self;
}

ACPNBXConnection::ACPNBXConnection(Private, std::shared_ptr<ipc::Connection> connection, std::string queueName)
    : connection_(std::move(connection)), dispatchQueue_(Queue::createSerial(std::move(queueName))) {}

ACPNBXConnection::~ACPNBXConnection() {
    // The handler holds only a weak reference, so nothing is called back.
    connection_->cancel();
}

void ACPNBXConnection::sendMessage(const Value &message) {
    if (!isValid()) return;
    connection_->send(message);
}

void ACPNBXConnection::sendMessageWithReply(const Value &message, ReplyBlock reply) {
    if (!isValid()) return;
    connection_->sendWithReply(message, copyReplyQueue(), std::move(reply));
}

void ACPNBXConnection::sendSynchronousMessageWithReply(const Value &message, const ReplyBlock &reply,
                                                       std::chrono::nanoseconds timeout) {
    if (!isValid()) return;
    Value answer = connection_->sendWithReplySync(message, timeout);
    if (reply) reply(answer);
}

void ACPNBXConnection::setDisconnectBlock(DisconnectBlock block) {
    dispatchQueue_->sync([&] {
        disconnectBlock_ = std::move(block);
        _reloadEventHandler();
    });
}

ACPNBXConnection::DisconnectBlock ACPNBXConnection::disconnectBlock() const {
    DisconnectBlock block;
    dispatchQueue_->sync([&] { block = disconnectBlock_; });
    return block;
}

void ACPNBXConnection::setMessageBlock(MessageBlock block) {
    dispatchQueue_->sync([&] {
        messageBlock_ = std::move(block);
        _reloadEventHandler();
    });
}

ACPNBXConnection::MessageBlock ACPNBXConnection::messageBlock() const {
    MessageBlock block;
    dispatchQueue_->sync([&] { block = messageBlock_; });
    return block;
}

void ACPNBXConnection::setReplyQueue(std::shared_ptr<Queue> queue) {
    dispatchQueue_->sync([&] { replyQueue_ = std::move(queue); });
}

std::shared_ptr<Queue> ACPNBXConnection::copyReplyQueue() const {
    std::shared_ptr<Queue> queue;
    dispatchQueue_->sync([&] { queue = replyQueue_; });
    return queue;
}

void ACPNBXConnection::setTargetQueue(std::shared_ptr<Queue> queue) {
    if (queue) connection_->setTargetQueue(std::move(queue));
}

std::string ACPNBXConnection::description() const {
    return platform::format("<ACPNBXConnection %s valid=%d>", connection_->serviceName(), isValid() ? 1 : 0);
}

// Runs on the guard queue, so the handler always holds the closures in force.
void ACPNBXConnection::_reloadEventHandler() {
    if (auto deviceClass = platform::devicefacts::stringAnswer("DeviceClass");
        deviceClass && *deviceClass == kACPNBXNonUIDeviceClass) {
        retryInvalidConnections_ = false;
    }
    std::weak_ptr<ACPNBXConnection> weak = weak_from_this();
    DisconnectBlock disconnect = disconnectBlock_;
    MessageBlock message = messageBlock_;
    connection_->setEventHandler([weak, disconnect, message](const Value &event) {
        if (auto self = weak.lock()) self->handleEvent(event, disconnect, message);
    });
}

void ACPNBXConnection::handleEvent(const Value &event, const DisconnectBlock &disconnect, const MessageBlock &message) {
    if (event == ipc::kErrorConnectionInvalid || event == ipc::kErrorConnectionInterrupted) {
        if (event == ipc::kErrorConnectionInvalid) isValid_ = false;
        if (retryInvalidConnections() && disconnect) disconnect();
        return;
    }
    if (ipc::isErrorEvent(event)) return;
    if (event.isDictionary() && message) message(event, connection_);
}

}  // namespace accessory
