#include "platform/assets/asset_client.h"

#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/ipc/error_event.h"

namespace platform::assets {

std::shared_ptr<AssetClient> AssetClient::create(EventHandler handler, std::shared_ptr<dispatch::Queue> queue) {
    std::shared_ptr<AssetClient> c(new AssetClient);
    c->handler_ = std::move(handler);
    c->connection_ = ipc::Connection::createForService(kServiceName, std::move(queue));
    std::weak_ptr<AssetClient> weak = c;
    c->connection_->setEventHandler([weak](const Value &message) {
        if (auto self = weak.lock()) self->handle(message);
    });
    c->connection_->activate();
    return c;
}

AssetClient::~AssetClient() { cancel(); }

void AssetClient::cancel() {
    if (connection_) connection_->cancel();
}

void AssetClient::handle(const Value &message) {
    if (!handler_) return;
    Event e;
    if (message == ipc::kErrorConnectionInvalid || message == ipc::kErrorConnectionInterrupted) {
        e.type = kEventConnectionLost;
        return handler_(e);
    }
    if (ipc::isErrorEvent(message) || !message.isDictionary()) return;
    const Value *type = message.get("_IPC_TYPE");
    e.type = type ? type->uintValue(0) : 0;
    if (e.type == kMessageProgress) {
        const Value *p = message.get("Progress");
        if (!p || !p->isDictionary()) return;
        e.state = *p;
        if (const Value *op = p->get("Operation")) e.operation = op->stringValue();
        if (const Value *f = p->get("OperationProgress")) e.progress = f->realValue();
    } else if (e.type == kMessageError) {
        const Value *data = message.get("Error");
        const Bytes *bytes = data ? data->asData() : nullptr;
        if (bytes)
            if (auto o = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<archive::QFError>(*bytes))
                e.error = o->error();
        if (!e.error) e.error = Error::make("com.ovrin.platform.assets", 1, "an error message without its error");
    } else if (e.type != kMessageEndOfObservation) {
        return;
    }
    handler_(e);
}

Value AssetClient::send(uint64_t type, Value::Dictionary keys, std::chrono::nanoseconds timeout) {
    keys["_IPC_TYPE"] = Value(type);
    return connection_->sendWithReplySync(Value(std::move(keys)), timeout);
}

bool AssetClient::sendOneWay(uint64_t type, Value::Dictionary keys) {
    keys["_IPC_TYPE"] = Value(type);
    return connection_->send(Value(std::move(keys)));
}

std::optional<int64_t> AssetClient::result(const Value &reply) {
    if (ipc::isErrorEvent(reply)) return std::nullopt;
    const Value *r = reply.get("Result");
    if (!r || !r->isNumber()) return std::nullopt;
    return r->asInt() ? *r->asInt() : int64_t(r->uintValue(0));
}

std::optional<Value> AssetClient::unarchived(const Value &reply, const char *key) {
    const Value *v = reply.get(key);
    const Bytes *bytes = v ? v->asData() : nullptr;
    if (!bytes) return std::nullopt;
    return archive::unarchiveValue(*bytes);
}

}  // namespace platform::assets
