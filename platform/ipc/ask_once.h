#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace platform::ipc {

// One request and its reply on a connection of its own, closed once the
// reply is in. Nothing when the service cannot be named (error says why);
// else the reply, an error event when none came in time.
inline std::optional<Value> askOnce(std::string service, const Value &request, std::chrono::nanoseconds timeout,
                                    Error *error = nullptr) {
    auto connection = Connection::createForService(std::move(service), nullptr, error);
    if (!connection) return std::nullopt;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value reply = connection->sendWithReplySync(request, timeout);
    connection->cancel();
    return reply;
}

}  // namespace platform::ipc
